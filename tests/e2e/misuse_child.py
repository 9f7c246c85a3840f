"""A host that misuses the library, run as a child process by test_host_misuse.py:

    python misuse_child.py LIBRARY SCENARIO JSON-ARGUMENTS

The child serves its own models from a FaultServer on loopback (HF_ENDPOINT points to
it), runs the scenario with host threads, and prints one line "RESULT <json>". The
device stand-in must be on LD_LIBRARY_PATH: a device address is a host address, so the
child reads every returned tensor back.
"""
from __future__ import annotations

import ctypes
import json
import os
import sys
import tempfile
import threading
from ctypes import POINTER, byref, c_size_t
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPO / "python"), str(REPO / "tests")]

import tavro  # noqa: E402
from fixtures import fault_server, models  # noqa: E402
from leak_check import LEAK_EXIT, leak_check  # noqa: E402  (beside this file)

CHUNK = 64 * 1024
# How long a held answer waits for its release, so that a library that lets two calls
# in at once does not hang the child; the tests fail on what follows, not on the time.
HOLD_LIMIT = 2.0

sim = ctypes.CDLL("libcudart.so.12")
sim.tavrosim_is_device_range.argtypes = [ctypes.c_void_p, ctypes.c_size_t]


def held(behaviour, release: threading.Event, arrived: threading.Event | None = None):
    """`behaviour`, answered only once `release` is set (or HOLD_LIMIT has passed)."""
    def answer(req, conn):
        if arrived is not None:
            arrived.set()
        release.wait(HOLD_LIMIT)
        return behaviour(req, conn)
    return answer


def publish(server, repo: str, paths) -> dict[str, models.ExpectedTensor]:
    fault_server.publish_model(server, repo, {p.name: fault_server.serve(p.read_bytes()) for p in paths})
    return models.expected_tensors(paths)


def table_matches(result: tavro.StreamResult, expected: dict[str, models.ExpectedTensor]) -> bool:
    """Every row of the table is a tensor of `expected`, inside a live device allocation,
    holding its bytes; and every tensor has its row."""
    rows = result.by_name()
    if sorted(rows) != sorted(expected):
        return False
    for name, tensor in expected.items():
        size = len(tensor.data)
        address = rows[name].data_ptr
        if size and not (sim.tavrosim_is_device_range(address, size) and ctypes.string_at(address, size) == tensor.data):
            return False
    return True


def race(lib: tavro.Library, server, workdir: Path, rounds: int, same_model: bool) -> dict:
    """Two host threads call stream_model at once, round after round. The API answer of
    whichever call gets in is held until the other call has returned."""
    other_returned = threading.Event()
    repos, expected = [], []
    for seed in (1,) if same_model else (1, 2):
        repo = f"race/m{seed}"
        paths = models.write_model(workdir / repo, [3 * CHUNK + 100, 2 * CHUNK + 7], seed=seed)
        expected.append(publish(server, repo, paths))
        names = [p.name for p in paths]
        server.route(f"/api/models/{repo}", held(fault_server.respond(
            200, [("Content-Type", "application/json")], fault_server.siblings(names)), other_returned))
        repos.append(repo)
    if same_model:
        repos, expected = repos * 2, expected * 2
    # The second thread's level would silence the first's lines if a refused call set it.
    levels = [tavro.INFO, tavro.NONE]

    outcome = []
    for _ in range(rounds):
        other_returned.clear()
        start = threading.Barrier(2)
        results: list[tavro.StreamResult | None] = [None, None]

        def run(i: int) -> None:
            start.wait()
            results[i] = lib.stream(repos[i], chunk_size=CHUNK, download_workers=4, gpu_workers=2,
                                    disable_disk_cache=True, log_level=levels[i])
            other_returned.set()

        threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        good = [i for i, r in enumerate(results) if r.code == 0]
        outcome.append({
            "codes": [r.code for r in results],
            "written": [r.outputs_written for r in results],
            "winner": good[0] if len(good) == 1 else None,
            "tables_match": [table_matches(r, expected[i]) for i, r in enumerate(results) if r.code == 0],
            "sticky": sim.tavrosim_sticky_error(),
        })
        for r in results:
            lib.free(r if r.code == 0 else None)
    return {"rounds": outcome, "live_allocations": sim.tavrosim_live_allocations()}


def free_during_call(lib: tavro.Library, server, workdir: Path) -> dict:
    """free_model_memory from a second thread while a call copies: the last chunk of the
    second file is held until that release has returned."""
    paths = models.write_model(workdir / "freed", [3 * CHUNK + 100, 3 * CHUNK + 100], seed=3)
    expected = publish(server, "freed/m", paths)
    arrived, released = threading.Event(), threading.Event()
    data = paths[1].read_bytes()
    data_start = models.read_header(paths[1])[0] + 8
    last = f"bytes={data_start + (len(data) - data_start - 1) // CHUNK * CHUNK}-"
    good = fault_server.serve(data)
    hold = held(good, released, arrived)
    server.route(f"/freed/m/resolve/main/{paths[1].name}",
                 lambda req, conn: (hold if (req.header("range") or "").startswith(last) else good)(req, conn))

    def release() -> None:
        arrived.wait(HOLD_LIMIT)
        lib.free()
        released.set()

    releaser = threading.Thread(target=release)
    releaser.start()
    result = lib.stream("freed/m", chunk_size=CHUNK, download_workers=4, gpu_workers=2, disable_disk_cache=True)
    rows = len(result.tensors)
    releaser.join()
    sticky = sim.tavrosim_sticky_error()
    lib.free(result if result.code == 0 else None)
    return {"code": result.code, "rows": rows, "expected_rows": len(expected), "sticky": sticky,
            "live_allocations": sim.tavrosim_live_allocations()}


def null_argument(lib: tavro.Library, server, workdir: Path, argument: str) -> dict:
    """stream_model of a good model with one pointer argument NULL."""
    paths = models.write_model(workdir / "null", [2 * CHUNK], seed=4)
    publish(server, "null/m", paths)
    config = tavro.StreamConfig(None, CHUNK, 2, 1, True, tavro.INFO)
    table = ctypes.cast(ctypes.c_void_p(tavro.UNSET_TABLE), POINTER(tavro.CTensor))
    count = c_size_t(tavro.UNSET_COUNT)
    arguments = {"modelUrl": b"null/m", "config": byref(config), "outTensors": byref(table), "outCount": byref(count)}
    arguments[argument] = None
    code = lib.handle.stream_model(*arguments.values())
    written = ctypes.cast(table, ctypes.c_void_p).value != tavro.UNSET_TABLE or count.value != tavro.UNSET_COUNT
    lib.free()
    return {"code": code, "written": written, "live_allocations": sim.tavrosim_live_allocations()}


SCENARIOS = {"race": race, "free_during_call": free_during_call, "null_argument": null_argument}


def main() -> None:
    library, scenario, arguments = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
    lib = tavro.Library(library)
    with fault_server.FaultServer() as server, tempfile.TemporaryDirectory() as workdir:
        os.environ["HF_ENDPOINT"] = server.base_url
        result = SCENARIOS[scenario](lib, server, Path(workdir), **arguments)
    tavro.flush_c_stdio()
    print("RESULT " + json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
    # Out here: objects that only a running function's frame holds look leaked to
    # LeakSanitizer, which does not scan the interpreter's frame stack.
    sys.exit(0 if leak_check() else LEAK_EXIT)
