"""A Ctrl-C in the host while stream_model runs: Python raises KeyboardInterrupt only
once the foreign call has returned, so the host module must hand back what the call
wrote before the exception goes on, and the process must be able to stream again.

Runs in a child host process: the interrupt is a real SIGINT to it."""
from __future__ import annotations

import hashlib
import json
import subprocess
import sys

from host_child import LEAK_CHECK, REPO, child_environment, fail_on_leak

CHUNK = 64 * 1024

# The child interrupts itself, as a terminal's Ctrl-C would, once the call holds device
# memory; every copy to the device then takes long enough that the call is still
# running when the signal arrives. After the interrupt it reports what stayed
# allocated, streams again without the delay and checks the bytes.
CHILD = LEAK_CHECK + r"""
import ctypes, hashlib, json, os, signal, sys, threading, time
sys.path[:0] = [sys.argv[1]]
import tavro
lib = tavro.Library(sys.argv[2])
model, expected = sys.argv[3], json.loads(sys.argv[4])
device = ctypes.CDLL("libcudart.so.12")
device.tavrosim_live_allocations.restype = ctypes.c_size_t
options = dict(chunk_size=int(sys.argv[5]), download_workers=2, gpu_workers=1, disable_disk_cache=True)


def interrupt_once_loading():
    while device.tavrosim_live_allocations() == 0:
        time.sleep(0.001)
    os.kill(os.getpid(), signal.SIGINT)


# Inside a function: CPython 3.11 loses the frame object of an exception caught at a
# script's top level, which LeakSanitizer would report.
def interrupted_then_again():
    report = {}
    threading.Thread(target=interrupt_once_loading, daemon=True).start()
    try:
        lib.stream(model, **options)
        report["interrupted"] = False
    except KeyboardInterrupt:
        report["interrupted"] = True
    report["left_allocated"] = device.tavrosim_live_allocations()

    os.environ.pop("TAVRO_SIM_COPY_DELAY_US")
    again = lib.stream(model, **options)
    report["code"] = again.code
    report["digests"] = {t.name: hashlib.sha256(ctypes.string_at(t.data_ptr, expected[t.name][0])).hexdigest()
                         for t in again.tensors}
    report["expected"] = {name: digest for name, (length, digest) in expected.items()}
    lib.free(again)
    report["after_free"] = device.tavrosim_live_allocations()
    return report


report = interrupted_then_again()
tavro.flush_c_stdio()
leak_free = leak_check()
print("RESULT " + json.dumps(report), flush=True)
sys.exit(0 if leak_free else LEAK_EXIT)
"""


def test_a_ctrl_c_during_a_call_leaves_nothing_allocated_and_the_next_call_works(build_dir, make_model, workdir):
    model = make_model([3 * CHUNK + 10, 2 * CHUNK])
    expected = {name: (len(t.data), hashlib.sha256(t.data).hexdigest()) for name, t in model.expected.items()}
    env = child_environment(build_dir, {"TAVRO_SIM_COPY_DELAY_US": "200000",
                                        "TAVRO_VRAM_LOG": str(workdir / "allocs.csv")})
    run = subprocess.run([sys.executable, "-c", CHILD, str(REPO / "python"), str(build_dir / "lib" / "libtavro.so"),
                          model.repo_id, json.dumps(expected), str(CHUNK)],
                         env=env, cwd=workdir, timeout=120, text=True, errors="replace", capture_output=True)
    fail_on_leak(run.returncode, run.stdout + run.stderr)
    assert run.returncode == 0, run.stderr[-3000:]
    [report] = [json.loads(line[len("RESULT "):]) for line in run.stdout.splitlines() if line.startswith("RESULT ")]
    assert report["interrupted"], "the interrupt surfaced from the call"
    assert report["left_allocated"] == 0, "the interrupted call's device regions were handed back"
    assert report["code"] == 0 and report["digests"] == report["expected"]
    assert report["after_free"] == 0
