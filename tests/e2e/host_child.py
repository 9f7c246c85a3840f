"""Calls of the library in a child host process, bounded in time: for failures that could
abort or hang the host, or leave state behind that the test session must not share.

The child streams each call of the list in turn, then prints one line
"RESULT <json>" with, per call, the code, whether the out-parameters changed, the row
count and the SHA-256 of each row's bytes for the tensors whose lengths the call names.
A call's "env" entries are set before it (None removes one); a call that returned 0
is freed with its table, any other with free_model_memory(NULL, 0).

Under the sanitized build (sanitized.cmake preloads the ASan runtime) the child runs
LeakSanitizer's check before it reports, as the test session does at its end: a leak
ends the child with LEAK_EXIT, and run_calls fails the test.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

from leak_check import LEAK_EXIT, LEAK_LINE

REPO = Path(__file__).resolve().parents[2]

# The prelude of a child script that leak-checks itself (leak_check.py).
LEAK_CHECK = (f"import sys\nsys.path.insert(0, {str(Path(__file__).parent)!r})\n"
              "from leak_check import LEAK_EXIT, leak_check\n")

CHILD = LEAK_CHECK + r"""
import ctypes, hashlib, json, os, sys
sys.path[:0] = [sys.argv[1]]
import tavro
lib = tavro.Library(sys.argv[2])
results = []
for call in json.loads(sys.argv[3]):
    for name, value in call.get("env", {}).items():
        if value is None:
            os.environ.pop(name, None)
        else:
            os.environ[name] = value
    r = lib.stream(call["model"], **call.get("options", {}))
    lengths = call.get("lengths", {})
    digests = {t.name: hashlib.sha256(ctypes.string_at(t.data_ptr, lengths[t.name])).hexdigest()
               for t in r.tensors if t.name in lengths}
    results.append({"code": r.code, "written": r.outputs_written, "rows": len(r.tensors), "digests": digests})
    lib.free(r if r.code == 0 else None)
tavro.flush_c_stdio()
leak_free = leak_check()
print("RESULT " + json.dumps(results), flush=True)
sys.exit(0 if leak_free else LEAK_EXIT)
"""


@dataclass
class ChildRun:
    returncode: int
    out: str
    err: str
    results: list[dict]


def call(model: str, lengths: dict[str, int] | None = None, env: dict | None = None, **options) -> dict:
    return {"model": model, "options": options, "lengths": lengths or {}, "env": env or {}}


def model_call(model, **options) -> dict:
    """A call of a PublishedModel whose rows are checked byte for byte (see digests_match)."""
    return call(model.repo_id, {name: len(t.data) for name, t in model.expected.items()}, **options)


def digests_match(result: dict, model) -> bool:
    import hashlib
    return result["digests"] == {name: hashlib.sha256(t.data).hexdigest() for name, t in model.expected.items()}


def run_calls(build_dir: Path, calls: list[dict], *, env: dict | None = None, cwd=None, timeout: float = 60,
              merged: bool = False, library_path_first: Path | None = None) -> ChildRun:
    """Runs the calls in a child. merged: C stdio line-buffered and standard error sent
    into standard output, so the two kinds of line keep the order they were written in."""
    child_env = child_environment(build_dir, env, library_path_first)
    command = [sys.executable, "-c", CHILD, str(REPO / "python"), str(build_dir / "lib" / "libtavro.so"),
               json.dumps(calls)]
    if merged:
        command = ["stdbuf", "-oL"] + command
    run = subprocess.run(command, env=child_env, cwd=cwd, timeout=timeout, text=True, errors="replace",
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT if merged else subprocess.PIPE)
    out, err = run.stdout, run.stderr or ""
    results = []
    for line in out.splitlines():
        if line.startswith("RESULT "):
            results = json.loads(line[len("RESULT "):])
    fail_on_leak(run.returncode, out + err)
    return ChildRun(run.returncode, out, err, results)


def child_environment(build_dir: Path, env: dict | None = None, library_path_first: Path | None = None) -> dict:
    """The session's environment with the stand-in on the library path and `env` applied
    (None removes a variable)."""
    paths = [str(library_path_first)] if library_path_first else []
    paths += [str(build_dir / "sim")] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(":") if p]
    child_env = dict(os.environ, LD_LIBRARY_PATH=":".join(paths))
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
    return child_env


def fail_on_leak(returncode: int, output: str) -> None:
    if returncode == LEAK_EXIT and LEAK_LINE in output:
        import pytest
        pytest.fail("LeakSanitizer found leaks in the child host process (the report is among the "
                    "sanitizer reports of the run)\n" + output[-2000:], pytrace=False)
