"""One stream_model call in a process of its own, so that its peak RSS and CPU time
are the call's (the parent reads them with wait4).

    stream_once.py RESULT_JSON TABLE_JSON LIBRARY DEVICE MODEL CHUNK WORKERS GPU_WORKERS CACHE(0|1)

Writes to RESULT_JSON: the call's wall time (resolution included), its return code,
the rows returned and the outcome of the check: every tensor's name, dtype, shape and
three 4 KiB samples of its bytes (start, middle, end) against the served file. The
library's progress lines go to this process's stdout.
"""
from __future__ import annotations

import ctypes
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import tavro  # noqa: E402

SAMPLE = 4096


def check(result, table: list[dict]) -> list[str]:
    rows = result.by_name()
    problems = []
    files: dict[str, int] = {}
    try:
        for t in table:
            row = rows.get(t["name"])
            if row is None:
                problems.append(f"{t['name']}: missing")
                continue
            if row.dtype != t["dtype"] or list(row.shape) != t["shape"]:
                problems.append(f"{t['name']}: {row.dtype}{list(row.shape)}")
                continue
            size = t["end"] - t["begin"]
            if t["file"] not in files:
                files[t["file"]] = os.open(t["file"], os.O_RDONLY)
            fd = files[t["file"]]
            for at in {0, max(size // 2 - SAMPLE // 2, 0), max(size - SAMPLE, 0)}:
                n = min(SAMPLE, size - at)
                if n > 0 and ctypes.string_at(row.data_ptr + at, n) != os.pread(fd, n, t["begin"] + at):
                    problems.append(f"{t['name']}: bytes differ at {at}")
                    break
        if len(rows) != len(table):
            problems.append(f"{len(rows)} rows for {len(table)} tensors")
    finally:
        for fd in files.values():
            os.close(fd)
    return problems


def main(argv: list[str]) -> int:
    result_path, table_path, library, device, model, chunk, workers, gpu_workers, cache = argv
    table = json.loads(Path(table_path).read_text())
    ctypes.CDLL(device)  # satisfies libtavro's libcudart.so.12 by soname
    lib = tavro.Library(library)
    started = time.perf_counter()
    result = lib.stream(model, chunk_size=int(chunk), download_workers=int(workers),
                        gpu_workers=int(gpu_workers), disable_disk_cache=cache == "0")
    seconds = time.perf_counter() - started
    tavro.flush_c_stdio()
    problems = check(result, table) if result.code == 0 else ["stream_model returned %d" % result.code]
    lib.free(result if result.code == 0 else None)
    tavro.flush_c_stdio()
    Path(result_path).write_text(json.dumps({"seconds": seconds, "code": result.code,
                                             "rows": result.count, "problems": problems[:5]}))
    return 0 if not problems else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
