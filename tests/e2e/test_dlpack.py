"""The rows of a call handed to frameworks: DLPack capsules (both protocol versions) read by
a consumer of our own the way a framework reads them, the lifetime of what an export holds,
the requests and rows that are refused, and __cuda_array_interface__."""
from __future__ import annotations

import ctypes
import dataclasses
import json
import math
import re
import struct
import sys
import threading

import numpy as np
import pytest
import tavro
from dlpack_consumer import LEGACY, VERSIONED, take

CHUNK = 64 * 1024
CUDA = 2

# dtype text, shape, and what the DLPack header and the array interface call it:
# (type code, bits) and the type string (None: DLPack only).
EXPORTED = [
    ("BOOL", (5,), (6, 8), "|b1"),
    ("U8", (3, 2), (1, 8), "|u1"),
    ("I8", (7,), (0, 8), "|i1"),
    ("U16", (2, 2), (1, 16), "<u2"),
    ("I16", (3,), (0, 16), "<i2"),
    ("U32", (2, 1, 3), (1, 32), "<u4"),
    ("I32", (4,), (0, 32), "<i4"),
    ("U64", (2,), (1, 64), "<u8"),
    ("I64", (2, 3), (0, 64), "<i8"),
    ("F16", (0, 4), (2, 16), "<f2"),           # zero-size
    ("BF16", (2, 3, 4, 5), (4, 16), None),     # 4-D
    ("F32", (), (2, 32), "<f4"),               # scalar
    ("F64", (3, 0, 2), (2, 64), "<f8"),        # zero-size inside
    ("F8_E4M3", (1, 2, 2, 3), (10, 8), None),
    ("F8_E5M2", (2, 5), (12, 8), None),
]
# Rows that do not export. The library keeps any dtype text; it holds the bytes of a row to
# its shape only for the types above, so a type it does not check never exports, even one
# DLPack names: this C64 row claims 1000 elements over 4 bytes.
REFUSED = [   # dtype, shape, bytes, what the refusal says
    ("F4", (8,), 4, "element type 'F4' does not export"),
    ("float32", (1,), 4, "element type 'float32' does not export"),
    ("C64", (1000,), 4, "element type 'C64' does not export"),
    ("F8_E8M0", (4,), 4, "element type 'F8_E8M0' does not export"),
    ("U8", (1,) * 65, 1, "65 dimensions; at most 64"),
]


def name_of(dtype, shape) -> str:
    return f"{dtype}:{'x'.join(map(str, shape)) or 'scalar'}"[:60]


def table_file() -> tuple[bytes, dict[str, bytes]]:
    """A safetensors file of every EXPORTED and REFUSED row; the bytes of each by name."""
    rng = np.random.default_rng(31)
    header, region, data = {}, bytearray(), {}
    rows = [(d, s, math.prod(s) * bits // 8) for d, s, (_, bits), _ in EXPORTED] + \
        [(d, s, length) for d, s, length, _ in REFUSED]
    for dtype, shape, length in rows:
        name = name_of(dtype, shape)
        data[name] = rng.integers(0, 256, length, dtype=np.uint8).tobytes()
        header[name] = {"dtype": dtype, "shape": list(shape),
                        "data_offsets": [len(region), len(region) + length]}
        region += data[name]
    text = json.dumps(header).encode()
    return struct.pack("<Q", len(text)) + text + bytes(region), data


@pytest.fixture
def sim(device):
    device.tavrosim_live_allocations.restype = ctypes.c_size_t
    return device


@pytest.fixture
def streamed(lib, hub, request):
    """stream(): the table file published and streamed -> (result, bytes by row name); a
    result still holding its memory at the end is freed."""
    results = []

    def stream():
        test = re.sub(r"[^A-Za-z0-9._-]+", "-", request.node.name)[-50:]
        repo = f"tavro-test/{test}-{len(results)}"
        blob, data = table_file()
        hub.add_model(repo, {"model.safetensors": blob})
        result = lib.stream(repo, chunk_size=CHUNK, download_workers=2, gpu_workers=1)
        assert result.code == 0
        results.append(result)
        return result, data

    yield stream
    for result in results:
        if not result.freed:
            lib.free(result)


def exported_rows(result):
    rows = result.by_name()
    return [(rows[name_of(d, s)], code_bits, typestr) for d, s, code_bits, typestr in EXPORTED]


@pytest.mark.parametrize("max_version, capsule_name", [
    (None, LEGACY), ((0, 8), LEGACY), ((1, 0), VERSIONED), ((1, 7), VERSIONED),
    ((2, 0), VERSIONED)])   # a consumer of a later major version still gets 1.x, and checks
def test_every_field_of_the_capsule(streamed, max_version, capsule_name):
    result, data = streamed()
    for row, (code, bits), _ in exported_rows(result):
        before = sys.getrefcount(row)
        taken = take(row, max_version=max_version)
        assert taken.capsule_name == capsule_name, row.name
        # The versioned capsule says which header it follows; it is read-write, not a copy.
        versioned = capsule_name == VERSIONED
        assert (taken.version, taken.flags) == (((1, 1), 0) if versioned else (None, None))
        assert row.__dlpack_device__() == (CUDA, 0) and taken.device == (CUDA, 0)
        empty = math.prod(row.shape) == 0
        assert taken.data == (0 if empty else row.data_ptr), row.name
        assert (taken.ndim, taken.shape) == (len(row.shape), row.shape), row.name
        expected_strides = tuple(math.prod(row.shape[axis + 1:]) for axis in range(len(row.shape)))
        assert taken.strides == (expected_strides if row.shape else None), row.name
        assert (taken.dtype, taken.byte_offset) == ((code, bits, 1), 0), row.name
        assert taken.read() == data[row.name], row.name
        assert sys.getrefcount(row) == before + 1, "the export holds the row"
        taken.release()
        assert sys.getrefcount(row) == before, "the deleter dropped that one reference"


def test_the_deleter_runs_once_whoever_calls_it_and_the_model_stays_loaded(streamed, sim):
    result, data = streamed()
    row = result.by_name()[name_of("I64", (2, 3))]
    allocations = sim.tavrosim_live_allocations()
    before = sys.getrefcount(row)

    for max_version in (None, (1, 0)):
        # Not taken: the capsule's destructor calls the deleter.
        capsule = row.__dlpack__(max_version=max_version)
        assert sys.getrefcount(row) == before + 1
        del capsule
        assert sys.getrefcount(row) == before
        # Taken: the renamed capsule leaves it to the consumer, who may call it later, from
        # another thread.
        takers = [take(row, max_version=max_version) for _ in range(3)]
        assert sys.getrefcount(row) == before + 3
        takers[0].release()
        worker = threading.Thread(target=takers[1].release)
        worker.start()
        worker.join()
        assert sys.getrefcount(row) == before + 1
        takers[2].release()
        assert sys.getrefcount(row) == before
        # A capsule that dies while an exception is on its way up keeps the exception.
        with pytest.raises(ZeroDivisionError):
            [row.__dlpack__(max_version=max_version), 1 / 0]
        assert sys.getrefcount(row) == before

    assert sim.tavrosim_live_allocations() == allocations
    assert ctypes.string_at(row.data_ptr, len(data[row.name])) == data[row.name]
    assert not result.freed


@pytest.mark.parametrize("request_, error, message", [
    ({"stream": 0}, ValueError, "stream 0 is ambiguous"),
    ({"stream": -2}, ValueError, "no CUDA stream"),
    ({"stream": "1"}, TypeError, "stream must be an int"),
    ({"stream": True}, TypeError, "stream must be an int"),
    ({"dl_device": (1, 0)}, BufferError, r"cannot be exported to \(1, 0\)"),
    ({"dl_device": (CUDA, 1)}, BufferError, r"cannot be exported to \(2, 1\)"),
    ({"copy": True}, BufferError, "copy=True"),
    ({"max_version": "1.0"}, TypeError, "max_version must be"),
    ({"max_version": (1,)}, TypeError, "max_version must be"),
])
def test_refused_requests(streamed, request_, error, message):
    result, _ = streamed()
    row = exported_rows(result)[0][0]
    before = sys.getrefcount(row)
    with pytest.raises(error, match=message):
        row.__dlpack__(**request_)
    assert sys.getrefcount(row) == before


@pytest.mark.parametrize("request_", [
    {"stream": None}, {"stream": -1}, {"stream": 1}, {"stream": 2}, {"stream": 0x7F00DEAD},
    {"dl_device": (CUDA, 0)}, {"copy": False}, {"copy": None}])
def test_accepted_requests(streamed, request_):
    result, data = streamed()
    row = exported_rows(result)[0][0]
    taken = take(row, max_version=(1, 0), **request_)
    assert taken.read() == data[row.name]
    taken.release()


def test_rows_that_do_not_export(streamed):
    result, _ = streamed()
    rows = result.by_name()
    for dtype, shape, _, message in REFUSED:
        row = rows[name_of(dtype, shape)]
        assert row.dtype == dtype and row.shape == shape, "the library keeps the header's claims"
        for max_version in (None, (1, 0)):
            with pytest.raises(BufferError, match=re.escape(message)):
                row.__dlpack__(max_version=max_version)
    # What an error shows of the header's text is escaped and cut.
    long_text = "Q\r\n" * 100_000
    row = rows[name_of("F32", ())]
    for export in (lambda r: r.__dlpack__(), lambda r: r.__cuda_array_interface__):
        with pytest.raises((BufferError, AttributeError)) as refused:
            export(dataclasses.replace(row, name=long_text, dtype=long_text))
        assert len(str(refused.value)) < 1000 and "\n" not in str(refused.value)
    # Only a row of a call exports.
    with pytest.raises(BufferError, match="not a row of a successful stream call"):
        tavro.Tensor("loose", "F32", (1,), rows[name_of("F32", ())].data_ptr).__dlpack__()


def test_a_row_refuses_to_export_once_its_memory_is_released(lib, streamed, monkeypatch):
    stale = "a later free\\(\\) or stream call released"
    exports = [lambda r: r.__dlpack__(), lambda r: r.__dlpack__(max_version=(1, 0)),
               lambda r: r.__cuda_array_interface__]
    first, _ = streamed()
    row = first.by_name()[name_of("U8", (3, 2))]
    taken = take(row)
    # A later call replaces the regions of the files it loads: the earlier rows are stale.
    second, data = streamed()
    for export in exports:
        with pytest.raises(BufferError, match=stale):
            export(row)
    taken.release()   # what was taken before stays the consumer's to release
    fresh = second.by_name()[row.name]
    taken = take(fresh)
    assert taken.read() == data[fresh.name]
    taken.release()
    # Any free releases the memory of every call, whatever table it is given.
    lib.free(first)
    with pytest.raises(BufferError, match=stale):
        fresh.__dlpack__()
    lib.free(second)
    for export in exports:
        with pytest.raises(BufferError, match="its result was freed"):
            export(fresh)
    third, _ = streamed()
    lib.free()
    with pytest.raises(BufferError, match=stale):
        third.tensors[0].__dlpack__()
    # A failed call has no rows at all.
    failed = lib.stream("tavro-test/no-such-model", chunk_size=CHUNK, download_workers=1,
                        gpu_workers=1)
    assert failed.code != 0 and failed.tensors == []
    lib.free()
    # A Ctrl-C as a call returns hands its table to free_model_memory: that frees the
    # earlier rows' memory too.
    fourth, _ = streamed()

    def interrupted(*_):
        raise KeyboardInterrupt

    monkeypatch.setattr(tavro, "_result", interrupted)
    with pytest.raises(KeyboardInterrupt):
        streamed()
    with pytest.raises(BufferError, match=stale):
        fourth.tensors[0].__dlpack__()


def test_cuda_array_interface(streamed):
    result, _ = streamed()
    for row, (code, bits), typestr in exported_rows(result):
        if typestr is None:
            # Absent, so that a consumer falls back to DLPack.
            assert not hasattr(row, "__cuda_array_interface__"), row.name
            continue
        interface = row.__cuda_array_interface__
        assert interface == {
            "shape": row.shape, "typestr": typestr,
            "data": (row.data_ptr if math.prod(row.shape) else 0, False),
            "version": 3, "strides": None, "stream": None}, row.name
        assert np.dtype(typestr).itemsize * 8 == bits
    unknown = result.by_name()[name_of("F4", (8,))]
    with pytest.raises(AttributeError, match="element type 'F4' has no __cuda_array_interface__"):
        unknown.__cuda_array_interface__
