"""Hostile model files and file answers, played by the fault server as the hub: each
fails its own file with one line (the call returns 1), or, when it is harmless, loads;
none crashes the host, hangs, or lists a tensor outside its file's device allocation."""
from __future__ import annotations

import json
import re
import struct

import pytest
import tavro
from fixtures import fault_server, models

CHUNK = 64 * 1024
HUGE = 1 << 50


def output(capfd) -> tuple[str, str]:
    tavro.flush_c_stdio()
    return capfd.readouterr()


def split(data: bytes) -> tuple[dict, bytes]:
    """(header, data region) of a safetensors file."""
    (length,) = struct.unpack("<Q", data[:8])
    return json.loads(data[8:8 + length]), data[8 + length:]


def join(header: dict | str, region: bytes) -> bytes:
    text = (header if isinstance(header, str) else json.dumps(header)).encode()
    return struct.pack("<Q", len(text)) + text + region


def last_tensor(header: dict) -> str:
    """The tensor whose bytes end the data region."""
    return max((k for k in header if k != "__metadata__"), key=lambda k: header[k]["data_offsets"][1])


def edited(change):
    """A file whose header `change(header, region)` rewrote, served correctly."""
    def make(data):
        header, region = split(data)
        new_header, new_region = change(header, region)
        return fault_server.serve(join(new_header, new_region))
    return make


def offsets_beyond(header, region):
    name = last_tensor(header)
    header[name]["data_offsets"][1] = len(region) + 8
    return header, region


def offsets_reversed(header, region):
    info = header[last_tensor(header)]
    info["data_offsets"].reverse()
    return header, region


def dtype_mismatch(header, region):
    name = next(k for k in header if header.get(k, {}).get("dtype") == "F16" and header[k]["shape"][0])
    header[name]["dtype"] = "F32"
    return header, region


def ends_after_header(header, region):
    return header, b""


def deep_brackets(header, region):
    return '{"a":' + "[" * 150_000 + "]" * 150_000 + "}", region


def metadata_40_deep(header, region):
    nested = "x"
    for _ in range(40):
        nested = {"n": nested}
    header.pop("__metadata__", None)
    text = json.dumps(header)
    return '{"__metadata__":' + json.dumps(nested) + "," + text[1:], region


def for_chunks(behaviour):
    """Probe and header served well; `behaviour(data)` answers the chunks."""
    def make(data):
        serve, chunk = fault_server.serve(data), behaviour(data)

        def dispatch(req, conn):
            wanted = req.header("range") or ""
            head = wanted == "bytes=0-7" or wanted.startswith("bytes=8-")
            return (serve if head else chunk)(req, conn)
        return dispatch
    return make


def header_length(data) -> int:
    return struct.unpack("<Q", data[:8])[0]


FILE_FAILS = r"\[File 2\] Error during download: "
CHUNK_FAILS = r"\[File 2 \| Task \d+\] error: "

# (behaviour for the second file's URL given its bytes, log line (regex) or None when it loads)
CASES = {
    "data_offsets beyond the data region": (
        edited(offsets_beyond), FILE_FAILS + r'tensor "[^"]+": "data_offsets" end \d+ lies beyond the data region'),
    "data_offsets reversed": (
        edited(offsets_reversed), FILE_FAILS + r'tensor "[^"]+": "data_offsets" \[\d+, \d+\] are reversed'),
    "a probe whose size is short of the real file": (
        lambda d: fault_server.reported_total(d, len(d) - 100),
        FILE_FAILS + r'tensor "[^"]+": "data_offsets" end \d+ lies beyond the data region of \d+ bytes'),
    "a file ending right after its header": (
        edited(ends_after_header),
        FILE_FAILS + r'tensor "[^"]+": "data_offsets" end \d+ lies beyond the data region of 0 bytes'),
    "a header length of 2^40 on a huge reported size": (
        lambda d: fault_server.respond(206, [("Content-Range", f"bytes 0-7/{HUGE}")], struct.pack("<Q", 1 << 40)),
        FILE_FAILS + r"The header length 1099511627776 exceeds the limit of 100000000 bytes"),
    "a probe answered 200 with an endless body": (
        lambda d: fault_server.endless_body(d[:8]), FILE_FAILS + r"The server reported no file size"),
    "a header answered 200 with an endless body under a huge length": (
        lambda d: fault_server.endless_body(d[:8], content_length=HUGE),
        FILE_FAILS + r"The header answer is longer than the \d+ bytes asked for"),
    "a 206 for another range": (
        for_chunks(lambda d: fault_server.other_range(d, 1)),
        CHUNK_FAILS + r"206 answer for bytes \d+-\d+ instead of the bytes \d+-\d+ asked for"),
    "a content-coded chunk": (
        for_chunks(fault_server.gzip_coded),
        CHUNK_FAILS + re.escape("The answer is content-coded ('gzip'), so its bytes are not the file's")),
    "a few hundred KB of nested brackets in the header": (
        edited(deep_brackets), FILE_FAILS + r"malformed JSON: too deep"),
    "a dtype that does not match the shape": (
        edited(dtype_mismatch), FILE_FAILS + r'tensor "[^"]+": holds \d+ bytes, but its dtype F32 and shape need \d+'),
    "__metadata__ nested 40 deep, valid": (edited(metadata_40_deep), None),
}


@pytest.fixture
def hostile_hub(two_file_hub):
    return two_file_hub("hostile/model", "second.safetensors", seed=11)


@pytest.mark.parametrize("case", list(CASES))
def test_hostile_file(lib, capfd, hostile_hub, fault_tls, case):
    make_behaviour, line = CASES[case]
    expected, second = hostile_hub(make_behaviour)
    result = lib.stream("hostile/model", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    out, err = output(capfd)
    try:
        assert "[File 1] RAM Download Complete!" in out and "[File 1] Warning" not in err
        assert "[Manager] System completely loaded! GPU inference could start RIGHT NOW." in out
        if line is None:
            assert result.code == 0, err
            expected.update(models.expected_tensors(second))
            models.assert_on_device(result, expected)
            assert err == ""
            return
        assert result.code == 1 and not result.outputs_written
        assert re.search(line, err), err[-2000:]
        if line.startswith(FILE_FAILS):
            # The file ends at its check: the consumers never hear of it, no chunk is asked for.
            assert len(re.findall(r"\[File 2\]", err)) == 1
            assert "[File 2] Parsed JSON Header successfully." not in out
            assert "[GPULoader] File 2:" not in out
            assert not [r for r in fault_tls.requests_for("/hostile/model/resolve/main/second.safetensors")
                        if not re.fullmatch(r"bytes=(0-7|8-\d+)", r.header("range") or "")]
        else:
            assert re.search(r"\[File 2\] Warning: only 0 / \d+ chunks completed successfully\.", err)
    finally:
        lib.free(result)


def test_header_length_of_2_40_asks_for_no_header(lib, capfd, hostile_hub, fault_tls):
    make_behaviour, _ = CASES["a header length of 2^40 on a huge reported size"]
    hostile_hub(make_behaviour)
    result = lib.stream("hostile/model", chunk_size=CHUNK, download_workers=2, gpu_workers=1)
    output(capfd)
    lib.free(result)
    assert [r.header("range") for r in fault_tls.requests_for("/hostile/model/resolve/main/second.safetensors")] == [
        "bytes=0-7"]
