"""README's examples run as README.md writes them, against scripts/serve.sh and the device
stand-in, and serve.sh does what README says of it.

The examples are read from README.md itself: the Python example of "Using it from
Python", the C example of "C and C++ hosts" and the shell lines there that build and run
it. Only README's placeholders are replaced:
- "owner/name", the model id: the one serve.sh prints;
- "/opt/tavro", the install prefix: this build, installed into a temporary prefix;
- "DIR", the directory of libcudart.so.12: the stand-in's.
The Python example runs as README's "Try it here" runs it: PYTHONPATH holds the checkout's
module and TAVRO_LIB names the library (this build's), with serve.sh's variables set.

Run from the repository root with TAVRO_BUILD_DIR naming a build that has the library and
the stand-in (serve.sh then builds nothing)."""
from __future__ import annotations

import os
import re
import shlex
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests"))

from fixtures import models  # noqa: E402

README = ROOT / "README.md"
SERVE = ROOT / "scripts" / "serve.sh"
BUILD = Path(os.environ.get("TAVRO_BUILD_DIR", ROOT / "build-test")).resolve()
PREFIX, DIR, MODEL_ID = "/opt/tavro", "DIR", "owner/name"
HUB_VARIABLES = ["HF_ENDPOINT", "SSL_CERT_FILE", "LD_LIBRARY_PATH"]
S3_VARIABLES = ["AWS_ENDPOINT_URL", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_REGION", "LD_LIBRARY_PATH"]


def section(title: str) -> str:
    """README's text under the heading `title`, up to the next heading of its level or above
    (a line in a code block that begins with "#" is no heading)."""
    lines = README.read_text().splitlines(keepends=True)
    fenced, level, found = False, 0, []
    for line in lines:
        heading = None if fenced else re.match(r"(#+) (.*)\n", line)
        fenced ^= line.startswith("```")
        if level and heading and len(heading[1]) <= level:
            break
        if level:
            found.append(line)
        elif heading and heading[2] == title:
            level = len(heading[1])
    assert level, f"README.md has no heading {title!r}"
    return "".join(found)


def code_blocks(text: str, language: str) -> list[str]:
    return [body for lang, body in re.findall(r"^```(\w*)\n(.*?)^```", text, re.M | re.S) if lang == language]


def python_example() -> str:
    block = code_blocks(section("Using it from Python"), "python")[0]
    assert MODEL_ID in block
    return block


def c_example() -> tuple[str, str]:
    """(the host's source, the shell lines that build and run it)"""
    text = section("C and C++ hosts")
    (source,) = code_blocks(text, "c")
    (commands,) = [block for block in code_blocks(text, "sh") if block.startswith("cc ")]
    assert MODEL_ID in source and PREFIX in commands and DIR in commands
    return source, commands


# --- scripts/serve.sh ---------------------------------------------------------------------

def descendants(pid: int) -> set[int]:
    children: dict[int, list[int]] = {}
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(stat.parent.name))
    found, todo = set(), [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.add(child)
            todo.append(child)
    return found


def alive(pid: int) -> bool:
    try:
        return Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class Served:
    """scripts/serve.sh running in a session of its own, as in a terminal of its own."""

    def __init__(self, work: Path, *args: str):
        self.stderr_path = work / "serve.err"
        self.lines: list[str] = []
        self.ready = threading.Event()
        self.process = subprocess.Popen([str(SERVE), *args], cwd=work, env=dict(os.environ, TAVRO_BUILD_DIR=str(BUILD)),
                                        stdout=subprocess.PIPE, stderr=self.stderr_path.open("w"), text=True,
                                        start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not self.ready.wait(120):
            self.stop(signal.SIGKILL)
            pytest.fail(f"serve.sh printed no model line:\n{self.stdout()}\n{self.stderr()}")

    def _read(self) -> None:
        for line in self.process.stdout:
            self.lines.append(line)
            if line.startswith("model: "):
                self.ready.set()
        self.ready.set()

    def stdout(self) -> str:
        return "".join(self.lines)

    def stderr(self) -> str:
        return self.stderr_path.read_text()

    @property
    def exports(self) -> dict[str, str]:
        """The export lines, read as sh reads them."""
        exports = {}
        for line in self.lines[:-1]:
            assert line.startswith("export "), self.stdout()
            name, value = shlex.split(line[len("export "):])[0].split("=", 1)
            exports[name] = value
        return exports

    @property
    def model(self) -> str:
        assert self.lines[-1].startswith("model: "), self.stdout()
        return self.lines[-1][len("model: "):].rstrip("\n")

    def stop(self, how: signal.Signals, group: bool = True) -> int:
        """Sends `how` to serve.sh (to its whole process group, as Ctrl-C does, with `group`);
        its exit status once it and every process it started have ended."""
        started = descendants(self.process.pid)
        (os.killpg if group else os.kill)(self.process.pid, how)
        code = self.process.wait(15)
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in started) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not [pid for pid in started if alive(pid)], f"left running:\n{self.stderr()}"
        self.reader.join(5)
        return code


@pytest.fixture(scope="module")
def model_dir(tmp_path_factory) -> Path:
    """A two-file model in a folder whose name holds a blank."""
    directory = tmp_path_factory.mktemp("models") / "my model"
    models.write_model(directory, [3 * 65536 + 100, 70000], seed=7)
    (directory / "README.txt").write_text("not served\n")
    return directory


# Streams the model in argv[2] with the checkout's module and the library in argv[1], with
# only serve.sh's variables in its environment; checks every tensor against the files in argv[3].
ONLY_THOSE_VARIABLES = """
import ctypes, sys
sys.path[:0] = [sys.argv[4] + "/python", sys.argv[4] + "/tests"]
import tavro
from fixtures import models
lib = tavro.Library(sys.argv[1])
result = lib.stream(sys.argv[2], chunk_size=65536, disable_disk_cache=True)
assert result.code == 0, result.code
models.assert_on_device(result, models.expected_tensors(sorted(__import__("pathlib").Path(sys.argv[3]).glob("*.safetensors"))))
lib.free(result)
print("STREAMED", len(result.tensors))
"""


def stream_with_only(exports: dict[str, str], model: str, model_dir: Path, work: Path) -> str:
    run = subprocess.run([sys.executable, "-c", ONLY_THOSE_VARIABLES, str(BUILD / "lib" / "libtavro.so"), model,
                          str(model_dir), str(ROOT)], env=exports, cwd=work, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
    return run.stdout


def test_readme_examples_stream_a_model_that_serve_sh_serves_as_a_hub(model_dir, tmp_path):
    served = Served(tmp_path, str(model_dir))
    try:
        assert list(served.exports) == HUB_VARIABLES and served.model == "local/my-model", served.stdout()
        assert served.exports["LD_LIBRARY_PATH"] == str(BUILD / "sim")
        expected = models.expected_tensors(sorted(model_dir.glob("*.safetensors")))
        assert f"STREAMED {len(expected)}" in stream_with_only(served.exports, served.model, model_dir, tmp_path)

        # The Python example.
        (tmp_path / "py").mkdir()
        (tmp_path / "py" / "example.py").write_text(python_example().replace(MODEL_ID, served.model))
        env = dict(os.environ, **served.exports, PYTHONPATH=str(ROOT / "python"),
                   TAVRO_LIB=str(BUILD / "lib" / "libtavro.so"))
        run = subprocess.run([sys.executable, "example.py"], cwd=tmp_path / "py", env=env, capture_output=True,
                             text=True, timeout=120)
        assert run.returncode == 0, run.stdout[-3000:] + run.stderr[-3000:]
        for name, tensor in expected.items():
            assert re.search(rf"^{re.escape(name)} {tensor.dtype} \S", run.stdout, re.M), (name, run.stdout[-3000:])
        # README: the disk cache is on by default, under ./cache.
        assert sorted(p.name for p in (tmp_path / "py" / "cache").iterdir()) == [
            "model-00001.safetensors", "model-00002.safetensors"]

        # The C example, built and run with README's lines.
        source, commands = c_example()
        prefix = tmp_path / "prefix"
        subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True)
        (tmp_path / "c").mkdir()
        (tmp_path / "c" / "host.c").write_text(source.replace(MODEL_ID, served.model))
        commands = commands.replace(PREFIX, str(prefix)).replace(DIR, str(BUILD / "sim"))
        # The lines themselves say where libcudart.so.12 is, to the linker and at run time.
        env = {name: value for name, value in dict(os.environ, **served.exports).items() if name != "LD_LIBRARY_PATH"}
        run = subprocess.run(["sh", "-ec", commands], cwd=tmp_path / "c", env=env,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, commands + run.stdout[-3000:] + run.stderr[-3000:]
        for name, tensor in expected.items():
            assert f"{name} {tensor.dtype} at 0x" in run.stdout, (name, run.stdout[-3000:])
    finally:
        scratch = Path(served.exports["SSL_CERT_FILE"]).parents[1]
        assert served.stop(signal.SIGINT) == 0
    assert not scratch.exists()


def test_serve_sh_serves_a_bucket_until_sigterm(model_dir, tmp_path):
    served = Served(tmp_path, "--s3", str(model_dir))
    try:
        assert list(served.exports) == S3_VARIABLES and served.model == "s3://tavro-local/my-model/", served.stdout()
        assert "STREAMED" in stream_with_only(served.exports, served.model, model_dir, tmp_path)
    finally:
        assert served.stop(signal.SIGTERM, group=False) == 0


def python_without_moto(work: Path) -> dict:
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(work / "venv")], check=True)
    return dict(os.environ, PATH=f"{work / 'venv' / 'bin'}{os.pathsep}{os.environ['PATH']}")


@pytest.mark.parametrize("case, line", [
    ("missing", "{dir}: no such directory"),
    ("missing, its name with a line break", "{dir!r}: no such directory"),
    ("a file", "{dir}: not a directory"),
    ("no model file", "{dir}: holds no .safetensors file"),
    ("no moto", "the pip package moto[server] is missing; scripts/setup.sh installs it"),
])
def test_serve_sh_refuses_to_start(model_dir, tmp_path, case, line):
    directory = {"missing": tmp_path / "absent", "missing, its name with a line break": f"{tmp_path}/ab\r\nsent",
                 "a file": tmp_path / "notes.txt",
                 "no model file": tmp_path, "no moto": model_dir}[case]
    (tmp_path / "notes.txt").write_text("not a model\n")
    env = python_without_moto(tmp_path) if case == "no moto" else dict(os.environ)
    run = subprocess.run([str(SERVE), "--s3", str(directory)], env=dict(env, TAVRO_BUILD_DIR=str(BUILD)),
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stdout) == (1, "")
    (error,) = run.stderr.splitlines()
    assert line.format(dir=str(directory)) in error
