"""ctypes host module for libtavro.

    lib = Library()                       # the installed library (or a path, $TAVRO_LIB)
    result = lib.stream("owner/name", chunk_size=8 << 20)
    if result.code == 0:
        for t in result.tensors: ...      # name, dtype, shape, data_ptr
    lib.free(result)

Library() loads, in order: the path it is given, $TAVRO_LIB, the libtavro.so that pip
installed beside this module; a library of another version than `__version__` is
refused before it is loaded. The library needs libcudart.so.12: the one the dynamic
loader finds (a CUDA 12 installation, LD_LIBRARY_PATH, a runtime loaded earlier, such as
the device stand-in loaded by path), else the nvidia-cuda-runtime-cu12 wheel's
(pip install nvidia-cuda-runtime-cu12, or the [cuda] extra). See _loading.py.
"""
from __future__ import annotations

import ctypes
import os
from ctypes import (POINTER, Structure, byref, c_bool, c_char, c_char_p, c_int, c_int32,
                    c_int64, c_size_t, c_uint32, c_uint64, c_void_p)
from dataclasses import dataclass, field

from ._loading import LibraryError, load, module_version

__all__ = ["StreamConfig", "CTensor", "Tensor", "StreamResult", "Library", "LibraryError",
           "flush_c_stdio"]

__version__ = module_version()

# Log levels of the library's logger.
TRACE, VERBOSE, DEBUG, DIAGNOSTIC, INFO, WARNING, ERROR, CRITICAL, FATAL, NONE = range(10)


class StreamConfig(Structure):
    _fields_ = [
        ("authToken", c_char_p),
        ("chunkSize", c_uint64),
        ("downloadWorkers", c_uint32),
        ("gpuWorkers", c_int32),
        ("disableDiskCache", c_bool),
        ("logLevel", c_int32),
    ]


class CTensor(Structure):
    # POINTER(c_char) rather than c_char_p: c_char_p would hand back a bytes copy and
    # hide whether the library stored NULL.
    _fields_ = [
        ("name", POINTER(c_char)),
        ("dataPtr", c_void_p),
        ("shape", POINTER(c_int64)),
        ("ndim", c_uint64),
        ("dtype", POINTER(c_char)),
    ]


from . import _dlpack  # noqa: E402  (the rows' export to frameworks)


@dataclass(frozen=True)
class Tensor:
    """One row of a call's table. A row of a successful call exports itself to frameworks
    (torch.from_dlpack(row), cupy.from_dlpack(row), ...) without a copy, until the next free
    or stream call releases or replaces its device memory: drop (or copy) the framework
    tensors before that."""
    name: str
    dtype: str
    shape: tuple[int, ...]
    data_ptr: int
    # The result the row belongs to (None: not a row of a successful call).
    _owner: StreamResult | None = field(default=None, compare=False, repr=False)

    def __dlpack_device__(self) -> tuple[_dlpack.DeviceType, int]:
        return _dlpack.DeviceType.CUDA, _dlpack.DEVICE_ID

    def __dlpack__(self, *, stream=None, max_version=None, dl_device=None, copy=None):
        versioned = _dlpack.versioned_for(stream=stream, max_version=max_version,
                                          dl_device=dl_device, copy=copy)
        self._check_exportable()
        return _dlpack.capsule(self, versioned)

    @property
    def __cuda_array_interface__(self) -> dict:
        self._check_exportable()
        return _dlpack.cuda_array_interface(self)

    def _check_exportable(self) -> None:
        owner = self._owner
        if owner is None:
            raise BufferError(f"tensor {_dlpack.quoted(self.name)} is not a row of a successful stream call")
        if owner.freed:
            raise BufferError(f"tensor {_dlpack.quoted(self.name)}: its result was freed, and its device "
                              "memory with it")
        if owner._generation != _device_generation:
            raise BufferError(f"tensor {_dlpack.quoted(self.name)}: a later free() or stream call released or "
                              "replaced its device memory")


# Values the out-parameters hold before the call, so a caller can tell whether the
# library wrote them. The pointer is never dereferenced.
UNSET_COUNT = 0x7A7A7A7A
UNSET_TABLE = 0x7A70


@dataclass
class StreamResult:
    code: int
    tensors: list[Tensor] = field(default_factory=list)
    count: int = 0                     # rows the library reported (0 unless code == 0)
    table: object = None               # the raw POINTER(CTensor), None when NULL
    outputs_written: bool = False      # whether outTensors/outCount changed at all
    freed: bool = False
    _generation: int = field(default=-1, compare=False, repr=False)

    def by_name(self) -> dict[str, Tensor]:
        return {t.name: t for t in self.tensors}


# Counts the stream calls and frees of the process. One made after a result released or
# replaced the device memory its rows point into: any free releases every call's memory
# (whatever table it is given), and a call replaces the regions of the files it loads.
_device_generation = 0


def _next_device_generation() -> int:
    global _device_generation
    _device_generation += 1
    return _device_generation


def _text(ptr) -> str:
    return ctypes.string_at(ptr).decode("utf-8", "surrogateescape")


def _as_bytes(value) -> bytes | None:
    if value is None or isinstance(value, bytes):
        return value
    return str(value).encode("utf-8", "surrogateescape")


def read_rows(table, count: int, owner: StreamResult | None = None) -> list[Tensor]:
    rows = []
    for i in range(count):
        row = table[i]
        shape = tuple(row.shape[j] for j in range(row.ndim)) if row.shape else ()
        rows.append(Tensor(_text(row.name), _text(row.dtype), shape, row.dataPtr or 0, owner))
    return rows


def flush_c_stdio() -> None:
    """Flush the C library's stdout buffer (the library's progress lines live there)."""
    ctypes.CDLL(None).fflush(None)


def _written(table, count: int) -> bool:
    return ctypes.cast(table, c_void_p).value != UNSET_TABLE or count != UNSET_COUNT


def _table_written(table, count: int) -> bool:
    return ctypes.cast(table, c_void_p).value != UNSET_TABLE and count != UNSET_COUNT


def _result(code: int, table, count: int) -> StreamResult:
    address = ctypes.cast(table, c_void_p).value
    result = StreamResult(code, outputs_written=_written(table, count),
                          _generation=_next_device_generation())
    if code == 0 and _table_written(table, count):
        result.count = count
        result.table = table if address else None
        if address:
            result.tensors = read_rows(table, count, owner=result)
    return result


class Library:
    def __init__(self, path: str | os.PathLike | None = None):
        """Raises LibraryError (an OSError) naming the file and the cause."""
        self.path, lib = load(path, __version__)
        self._lib = lib
        lib.stream_model.argtypes = [c_char_p, POINTER(StreamConfig),
                                     POINTER(POINTER(CTensor)), POINTER(c_size_t)]
        lib.stream_model.restype = c_int
        lib.free_model_memory.argtypes = [POINTER(CTensor), c_size_t]
        lib.free_model_memory.restype = None
        for name in ("tavro_teardown", "tavro_tracker_pause", "tavro_tracker_resume"):
            getattr(lib, name).argtypes = []
            getattr(lib, name).restype = None

    @property
    def handle(self) -> ctypes.CDLL:
        return self._lib

    def stream(self, model: str | bytes | None, *, chunk_size: int = 8 << 20,
               download_workers: int = 16, gpu_workers: int = 4,
               disable_disk_cache: bool = False, log_level: int = INFO,
               token: str | bytes | None = None) -> StreamResult:
        """stream_model. An exception raised while it runs (a KeyboardInterrupt waits until
        the foreign call returns) hands a table the call wrote to free_model_memory first;
        what a failed call left is released by free() with no result, as always."""
        config = StreamConfig(_as_bytes(token), chunk_size, download_workers, gpu_workers,
                              disable_disk_cache, log_level)
        table = ctypes.cast(c_void_p(UNSET_TABLE), POINTER(CTensor))
        count = c_size_t(UNSET_COUNT)
        try:
            code = self._lib.stream_model(_as_bytes(model), byref(config), byref(table), byref(count))
            return _result(code, table, count.value)
        except BaseException:
            # A Ctrl-C during the call is raised only once it has returned, before its
            # code is even stored: a table it wrote would be lost with its rows.
            if _table_written(table, count.value):
                _next_device_generation()   # every earlier row's memory goes with it
                self._lib.free_model_memory(table, count.value)
            raise

    def free(self, result: StreamResult | None = None, count: int | None = None) -> None:
        """free_model_memory with the result's table, or with NULL when result is None.

        `count` overrides the row count (e.g. NULL with a nonzero count)."""
        if result is not None:
            if result.freed:
                raise ValueError("result was already freed")
            result.freed = True
        _next_device_generation()
        table = result.table if result is not None else None
        rows = count if count is not None else (result.count if result is not None else 0)
        self._lib.free_model_memory(table, rows)

    def teardown(self) -> None:
        self._lib.tavro_teardown()

    def tracker_pause(self) -> None:
        self._lib.tavro_tracker_pause()

    def tracker_resume(self) -> None:
        self._lib.tavro_tracker_resume()


# The public names read as this package's in a traceback and a repr, wherever they are defined.
for _public in __all__:
    if isinstance(globals()[_public], type):
        globals()[_public].__module__ = __name__
del _public
