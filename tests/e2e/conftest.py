"""Fixtures of the end-to-end tests: the built library, the device stand-in, a local hub
(nginx over HTTPS with a throw-away CA), fault servers and generated models.

Run from the repository root:

    LD_LIBRARY_PATH=<build>/sim python -m pytest tests/e2e

<build> is $TAVRO_BUILD_DIR, default build-test (the test command's). The dynamic linker reads
LD_LIBRARY_PATH only at process start, so it must be set outside Python. The `device`
fixture also loads <build>/sim/libcudart.so.12 by path before the library, which satisfies
the library's libcudart.so.12 dependency on its own, and fails if any other CUDA runtime
ended up in the process.

The session's environment, set before the library is loaded (the library may read it
once): HF_ENDPOINT = the local hub's https base URL, SSL_CERT_FILE = the test CA,
TAVRO_VRAM_LOG = a file in the session's temp dir; HF_TOKEN and AWS credentials removed.
Each test runs in a fresh temporary working directory (the disk cache is written to
./cache). The library's progress lines sit in C stdio's buffer: call
tavro.flush_c_stdio() before reading them through capfd.
"""
from __future__ import annotations

import ctypes
import os
import re
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "python"), str(REPO / "tests")]

import tavro  # noqa: E402
from fixtures import fault_server, models  # noqa: E402
from fixtures.hub_fixtures import hub, test_ca  # noqa: E402,F401  (fixtures)


def _send_ubsan_reports_to_file() -> None:
    """The sanitized run (sanitized.cmake) writes reports to files, since pytest captures
    stderr and an abort loses it. libubsan, loaded beside the ASan runtime, does not take
    log_path from UBSAN_OPTIONS, so it is told here, before any library runs."""
    options = dict(item.split("=", 1) for item in os.environ.get("UBSAN_OPTIONS", "").split(":") if "=" in item)
    if "log_path" in options:
        set_path = getattr(ctypes.CDLL("libubsan.so.1"), "__sanitizer_set_report_path")
        set_path(options["log_path"].encode())


_send_ubsan_reports_to_file()

REMOVED_ENV = ("HF_TOKEN", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
               "AWS_PROFILE")


@pytest.fixture(scope="session")
def build_dir() -> Path:
    return Path(os.environ.get("TAVRO_BUILD_DIR", REPO / "build-test")).resolve()




@pytest.fixture(scope="session", autouse=True)
def session_env(hub, test_ca, tmp_path_factory):
    saved = dict(os.environ)
    for name in REMOVED_ENV:
        os.environ.pop(name, None)
    os.environ.update(HF_ENDPOINT=hub.base_url, SSL_CERT_FILE=str(test_ca.ca_file),
                      TAVRO_VRAM_LOG=str(tmp_path_factory.mktemp("vram") / "allocs.csv"))
    yield os.environ
    os.environ.clear()
    os.environ.update(saved)


@pytest.fixture(scope="session")
def vram_log(session_env) -> Path:
    return Path(session_env["TAVRO_VRAM_LOG"])


def _mapped_cuda_runtimes() -> set[str]:
    with open("/proc/self/maps") as maps:
        return {line.split()[-1] for line in maps if re.search(r"/libcudart\.so[^/]*$", line)}


@pytest.fixture(scope="session")
def device(build_dir) -> ctypes.CDLL:
    """The device stand-in (tavrosim_* introspection functions are reached through it)."""
    path = build_dir / "sim" / "libcudart.so.12"
    if not path.exists():
        pytest.fail(f"device stand-in not built: {path}")
    # RTLD_LOCAL (ctypes' default): loaded globally, the stand-in's cudaMalloc would take
    # precedence over the library's own interposer for the library's own calls.
    return ctypes.CDLL(str(path))


@pytest.fixture(scope="session")
def lib(build_dir, device, session_env) -> tavro.Library:
    path = build_dir / "lib" / "libtavro.so"
    if not path.exists():
        pytest.fail(f"library not built: {path}")
    library = tavro.Library(path)
    others = _mapped_cuda_runtimes() - {os.path.realpath(build_dir / "sim" / "libcudart.so.12")}
    if others:
        pytest.fail(f"a CUDA runtime other than the stand-in was loaded: {sorted(others)}")
    return library


@pytest.fixture(autouse=True)
def workdir(tmp_path, monkeypatch) -> Path:
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.fixture
def fault():
    """A plain-HTTP FaultServer, fresh for the test."""
    with fault_server.FaultServer() as server:
        yield server


@pytest.fixture
def fault_tls(test_ca):
    """A FaultServer over HTTPS with the test CA's certificate."""
    with fault_server.FaultServer(tls_context=test_ca.server_context()) as server:
        yield server


@pytest.fixture
def two_file_hub(fault_tls, tmp_path, monkeypatch):
    """The fault server as the hub, holding a good file and a second one that a case's
    behaviour answers: two_file_hub(repo, second_name, seed) -> publish(make_behaviour) ->
    (expected tensors of the good file, the second file's path). Both files hold three
    64 KiB chunks and a short fourth."""
    monkeypatch.setenv("HF_ENDPOINT", fault_tls.base_url)

    def hub_for(repo: str, second_name: str, seed: int):
        good, second = models.write_model(tmp_path, [3 * 65536 + 100] * 2, seed=seed)

        def publish(make_behaviour):
            fault_server.publish_model(fault_tls, repo, {
                "good.safetensors": fault_server.serve(good.read_bytes()),
                second_name: make_behaviour(second.read_bytes())})
            return models.expected_tensors(good), second
        return publish
    return hub_for


@dataclass
class PublishedModel:
    repo_id: str
    paths: list[Path]
    urls: list[str]                              # hub file URLs, in file order
    expected: dict[str, models.ExpectedTensor]   # by tensor name


@pytest.fixture
def make_model(hub, tmp_path_factory, request):
    """make_model(sizes, redirect=None, seed=0, siblings=None) -> PublishedModel: writes a
    model of files of exactly these sizes and publishes it on the hub under a repo id
    unique to the test ("tavro-test/<test>-<n>"). redirect 302/307 sends downloads to
    the CDN."""
    count = 0

    def make(sizes, *, redirect=None, seed=0, siblings=None) -> PublishedModel:
        nonlocal count
        count += 1
        name = re.sub(r"[^A-Za-z0-9._-]+", "-", request.node.name)[-60:].strip("-")
        repo_id = f"tavro-test/{name}-{count}"
        paths = models.write_model(tmp_path_factory.mktemp("model"), sizes, seed=seed)
        urls = hub.add_model(repo_id, paths, siblings=siblings, redirect=redirect)
        return PublishedModel(repo_id, paths, urls, models.expected_tensors(paths))

    return make


@pytest.fixture(scope="session")
def fault_hooks(build_dir) -> None:
    """Skips a test that forces faults (TAVRO_TEST_FAULT) when the library was built
    without TAVRO_TEST_HOOKS: such a library does not even hold the variable's name."""
    if b"TAVRO_TEST_FAULT" not in (build_dir / "lib" / "libtavro.so").read_bytes():
        pytest.skip("the library was built without TAVRO_TEST_HOOKS")


def pytest_sessionfinish(session, exitstatus):
    """Under the sanitized build (sanitized.cmake: ASan runtime preloaded, PYTHONMALLOC=malloc,
    leak_check_at_exit=0) leaks are looked for once, here, while the interpreter still holds
    its own memory: a block no one can reach now was lost by the library."""
    check = getattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check", None)
    if check is not None and check() != 0:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
        print("\nLeakSanitizer found leaks", file=sys.stderr)
