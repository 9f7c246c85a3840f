"""Calls of the library in a child host process, bounded in time: for failures that could
abort or hang the host, or leave state behind that the test session must not share.

The child streams each call of the list in turn, then prints one line
"RESULT <json>" with, per call, the code, whether the out-parameters changed, the row
count and the SHA-256 of each row's bytes for the tensors whose lengths the call names.
A call's "env" entries are set before it (None removes one); a call that returned 0
is freed with its table, any other with free_model_memory(NULL, 0).
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]

CHILD = r"""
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
print("RESULT " + json.dumps(results), flush=True)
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
    paths = [str(library_path_first)] if library_path_first else []
    paths += [str(build_dir / "sim")] + [p for p in os.environ.get("LD_LIBRARY_PATH", "").split(":") if p]
    child_env = dict(os.environ, LD_LIBRARY_PATH=":".join(paths))
    for name, value in (env or {}).items():
        if value is None:
            child_env.pop(name, None)
        else:
            child_env[name] = value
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
    return ChildRun(run.returncode, out, err, results)
