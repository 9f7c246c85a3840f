"""A host that breaks the rules: calls from two threads at once, a release during a call,
NULL pointers. Each runs in a child host (misuse_child.py), bounded in time, since a
library that lets them through corrupts memory or loses the device."""
from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

from host_child import child_environment, fail_on_leak

CHILD = Path(__file__).with_name("misuse_child.py")
REFUSED = "[Native API] Refused: another stream_model call is running in this process"


def run_child(build_dir: Path, scenario: str, timeout: float = 180, **arguments) -> tuple[dict, str]:
    run = subprocess.run([sys.executable, str(CHILD), str(build_dir / "lib" / "libtavro.so"), scenario,
                          json.dumps(arguments)],
                         env=child_environment(build_dir), timeout=timeout, text=True,
                         errors="replace", stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    fail_on_leak(run.returncode, run.stdout)
    results = [line[len("RESULT "):] for line in run.stdout.splitlines() if line.startswith("RESULT ")]
    assert run.returncode == 0 and results, run.stdout[-4000:]
    return json.loads(results[-1]), run.stdout


@pytest.mark.parametrize("same_model", [True, False], ids=["same model", "two models"])
def test_calls_from_two_threads_at_once_refuse_all_but_one(build_dir, same_model):
    rounds = 16
    result, out = run_child(build_dir, "race", rounds=rounds, same_model=same_model)
    for n, r in enumerate(result["rounds"]):
        assert sorted(r["codes"]) == [0, 1], f"round {n}: {r}"
        assert r["tables_match"] == [True], f"round {n}: a table with wrong bytes"
        assert r["written"][1 - r["winner"]] is False, f"round {n}: the refused call wrote its out-parameters"
        assert r["sticky"] == 0, f"round {n}: the device was lost"
    assert result["live_allocations"] == 0
    # A refused call prints its one line and nothing else, and leaves the log level of
    # the running call alone (the second thread asks for none at all).
    assert out.count(REFUSED) == rounds
    assert out.count("[Native API] stream_model entered") == rounds
    won_by_first = sum(r["winner"] == 0 for r in result["rounds"])
    assert out.count("[Manager] System completely loaded!") == won_by_first


def test_a_release_during_a_call_waits_for_its_end(build_dir):
    result, out = run_child(build_dir, "free_during_call")
    assert result["code"] == 0 and result["rows"] == result["expected_rows"], out[-4000:]
    assert result["sticky"] == 0, "the release freed a region the call was still copying into"
    assert out.index("[Native API] stream_model finished") < out.index("[Native API] free_model_memory entered")
    assert result["live_allocations"] == 0


@pytest.mark.parametrize("argument, line", [
    ("modelUrl", "[Native API] Invalid argument: modelUrl is NULL"),
    ("config", "[Native API] Invalid argument: config is NULL"),
    ("outTensors", "[Native API] Invalid argument: outTensors is NULL"),
    ("outCount", "[Native API] Invalid argument: outCount is NULL"),
])
def test_a_null_pointer_is_refused_before_anything_starts(build_dir, argument, line):
    result, out = run_child(build_dir, "null_argument", timeout=60, argument=argument)
    assert result == {"code": 1, "written": False, "live_allocations": 0}
    assert line in out
    assert "[Native API] stream_model entered" not in out
