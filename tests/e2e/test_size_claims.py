"""A server's size claims decide nothing: the header decides how large a file's data region
is. A probe, header answer or chunk answer that claims another size fails that file or
chunk with its reason (return 1, the other file loads), never with a device or RAM region
sized from the claim (which would end the whole call with 2, CUDA_OOM)."""
from __future__ import annotations

import json
import re
import struct

import pytest
import tavro
from fixtures import fault_server

CHUNK = 64 * 1024
HUGE = 1 << 50


def probe_claims(size: int):
    """The 8-byte probe answered 200 under a Content-Length of `size` over the small file
    (sent whole, then the connection closes); everything else answered correctly."""
    def make(data):
        good = fault_server.serve(data)

        def behaviour(req, conn):
            if req.header("range") != "bytes=0-7":
                return good(req, conn)
            conn.send_head(200, [("Content-Length", size)])
            conn.send(data)
            return False
        return behaviour
    return make


FILE_FAILS = r"\[File 2\] Error during download: "

# (behaviour for the second file given its bytes, the failure line (regex))
CASES = {
    "probe 200 claiming 2^50 bytes": (
        probe_claims(1 << 50), FILE_FAILS + r"206 answer for a file of \d+ bytes, but the probe found 1125899906842624"),
    "probe 200 claiming 2^63 bytes": (
        probe_claims(1 << 63), FILE_FAILS + r"206 answer for a file of \d+ bytes, but the probe found 9223372036854775808"),
    # A server that tells the same lie in every answer: the header's tensors end where the file does.
    "every answer claiming 2^50 bytes": (
        lambda d: fault_server.reported_total(d, 1 << 50),
        FILE_FAILS + r"the tensors end at \d+, but the data region holds \d+ bytes"),
    "chunks claiming a byte more than the file": (
        lambda d: fault_server.chunks_only(fault_server.reported_total(d, len(d) + 1), d),
        r"\[File 2 \| Task \d+\] error: 206 answer for a file of \d+ bytes, but the probe found \d+"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_size_claim_fails_its_file_and_the_other_file_loads(lib, capfd, two_file_hub, fault_tls, case):
    make_behaviour, line = CASES[case]
    expected, second = two_file_hub("claims/model", "second.safetensors", seed=5)(make_behaviour)
    result = lib.stream("claims/model", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    tavro.flush_c_stdio()
    out, err = capfd.readouterr()
    try:
        assert result.code == 1 and not result.outputs_written, err[-2000:]
        assert "CUDA_OOM" not in err and "cudaMalloc" not in err
        assert re.search(line, err), err[-2000:]
        assert "[File 1] RAM Download Complete!" in out and "[File 1] Warning" not in err
        if line.startswith(FILE_FAILS):
            # Failed at its check: nothing allocated for it, no chunk asked for.
            assert "[GPULoader] File 2:" not in out
            assert len(re.findall(r"Allocated \d+ bytes of raw memory", out)) == 1, out
            assert all(re.fullmatch(r"bytes=(0-7|8-\d+)", r.header("range") or "")
                       for r in fault_tls.requests_for("/claims/model/resolve/main/second.safetensors"))
        else:
            assert re.search(r"\[File 2\] Warning: only 0 / \d+ chunks completed successfully\.", err)
    finally:
        lib.free(result)


def test_a_header_that_really_needs_more_device_memory_than_there_is_ends_the_call_with_2(
        lib, capfd, two_file_hub):
    # Every answer agrees on the size, and the header's one tensor covers it: 2^50 bytes.
    header = json.dumps({"big": {"dtype": "U8", "shape": [HUGE], "data_offsets": [0, HUGE]}}).encode()
    prefix = struct.pack("<Q", len(header)) + header
    two_file_hub("claims/model", "second.safetensors", seed=5)(
        lambda _: fault_server.reported_total(prefix + bytes(64), len(prefix) + HUGE))
    result = lib.stream("claims/model", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    tavro.flush_c_stdio()
    out, err = capfd.readouterr()
    try:
        assert result.code == 2 and not result.outputs_written
        assert "[CUDA Error] cudaMalloc: out of memory (Code 2)" in err
        assert "[Native API] FATAL Error (Memory/Sync): CUDA_OOM" in out + err, (out + err)[-2000:]
    finally:
        lib.free(result)
