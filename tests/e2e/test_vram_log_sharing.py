"""Several host processes on one machine with one VRAM allocation log path, as the ranks
of one multi-GPU job have: the process that holds the log writes it, each other one its
own "<path>.<pid>" beside it, and no record of any of them is lost or torn.

Each child streams the model once (its first allocation opens its log), then waits at a
barrier until every child has done so, so that all of them hold their logs at once;
then it streams the model again and reports its pid and each call's rows."""
from __future__ import annotations

import json
import re
import subprocess
import sys

from host_child import LEAK_CHECK, REPO, child_environment, fail_on_leak

CHUNK = 64 * 1024
RANKS = 4

CHILD = LEAK_CHECK + r"""
import json, os, sys, time
sys.path[:0] = [sys.argv[1]]
import tavro
lib = tavro.Library(sys.argv[2])
model, barrier, ranks = sys.argv[3], sys.argv[4], int(sys.argv[5])
options = dict(chunk_size=65536, download_workers=2, gpu_workers=1, disable_disk_cache=True,
               log_level=tavro.WARNING)


def stream_once():
    r = lib.stream(model, **options)
    rows = {t.name: t.data_ptr for t in r.tensors}
    lib.free(r if r.code == 0 else None)
    return {"code": r.code, "rows": rows}


def arrive_and_wait():
    open(os.path.join(barrier, str(os.getpid())), "w").close()
    deadline = time.monotonic() + 60
    while len(os.listdir(barrier)) < ranks:
        if time.monotonic() > deadline:
            sys.exit(3)
        time.sleep(0.01)


calls = [stream_once()]
arrive_and_wait()
calls.append(stream_once())
tavro.flush_c_stdio()
leak_free = leak_check()
print("RESULT " + json.dumps({"pid": os.getpid(), "calls": calls}), flush=True)
sys.exit(0 if leak_free else LEAK_EXIT)
"""

HEADER = "TIMESTAMP,API,PTR,SIZE,BACKTRACE"
RECORD = re.compile(r"(\d+),(cudaMalloc|cudaFree|cuMemAlloc|cuMemFree),(0x[0-9a-f]+),(\d+),(?:[^;\n]+;){1,6}")


def records_of(path):
    """The file's records as (api, address, size); every line must be a whole record."""
    lines = path.read_text().split("\n")
    assert lines[0] == HEADER and lines[-1] == "", path
    records = []
    for number, line in enumerate(lines[1:-1], 2):
        match = RECORD.fullmatch(line)
        assert match, f"{path.name} line {number} is not a whole record: {line[:200]!r}"
        records.append((match[2], int(match[3], 16), int(match[4])))
    return records


def check_pairs(name, records):
    """Every release follows an allocation of its address; nothing stays allocated.
    Returns the allocated regions as (address, size)."""
    live, regions = {}, []
    for api, address, size in records:
        if api == "cudaMalloc":
            assert address not in live, f"{name}: {address:#x} allocated twice"
            live[address] = size
            regions.append((address, size))
        else:
            assert api == "cudaFree" and live.pop(address, None) is not None, \
                f"{name}: {api} of {address:#x} without its allocation"
    assert not live, f"{name}: never released: {sorted(map(hex, live))}"
    return regions


def test_processes_sharing_the_log_path_each_keep_every_record(build_dir, make_model, workdir):
    model = make_model([3 * CHUNK + 5, 2 * CHUNK])
    lengths = {name: len(t.data) for name, t in model.expected.items()}
    log = workdir / "vram" / "allocs.csv"
    log.parent.mkdir()
    barrier = workdir / "barrier"
    barrier.mkdir()
    env = child_environment(build_dir, {"TAVRO_VRAM_LOG": str(log)})
    command = [sys.executable, "-c", CHILD, str(REPO / "python"), str(build_dir / "lib" / "libtavro.so"),
               model.repo_id, str(barrier), str(RANKS)]
    children = [subprocess.Popen(command, env=env, cwd=workdir, text=True, errors="replace",
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(RANKS)]
    reports, notes = {}, {}
    try:
        for child in children:
            out, err = child.communicate(timeout=120)
            fail_on_leak(child.returncode, out + err)
            assert child.returncode == 0, err[-2000:]
            [report] = [json.loads(line[len("RESULT "):]) for line in out.splitlines() if line.startswith("RESULT ")]
            reports[report["pid"]] = report
            notes[report["pid"]] = [line for line in err.splitlines() if line.startswith("[VRAM log]")]
    finally:
        for child in children:
            child.kill()
            child.wait()

    # One process wrote the log; each other one said once where its records went.
    owners = [pid for pid, lines in notes.items() if not lines]
    assert len(owners) == 1, notes
    files = {owners[0]: log}
    for pid, lines in notes.items():
        if pid != owners[0]:
            files[pid] = log.with_name(f"{log.name}.{pid}")
            assert lines == [f"[VRAM log] {log} is in use by another process; this process logs to {files[pid]}"]
    assert sorted(log.parent.iterdir()) == sorted(files.values())

    for pid, path in files.items():
        calls = reports[pid]["calls"]
        assert [c["code"] for c in calls] == [0, 0]
        regions = check_pairs(path.name, records_of(path))
        assert len(regions) == len(calls) * len(model.paths), f"{path.name}: an allocation went unrecorded"
        # The rows of this process lie in regions its own file records.
        for c in calls:
            assert set(c["rows"]) == set(lengths)
            for name, pointer in c["rows"].items():
                assert any(a <= pointer and pointer + lengths[name] <= a + size for a, size in regions), \
                    f"{path.name}: row {name} at {pointer:#x} outside every recorded region"
