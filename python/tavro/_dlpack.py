"""The rows of a call as framework tensors: DLPack capsules and __cuda_array_interface__.

The structures are the DLPack standard's (dlpack.h, version 1.1), field for field. The
tensors stay where the call put them: nothing here copies or releases device memory.

The capsule and its managed tensor come from numpy's DLPack exporter, run on a stand-in
host view of the row's shape, whose fields are then set to describe the device tensor.
numpy's capsule destructor and its deleter are C: a consumer may call the deleter from any
thread, and a capsule may die while an exception is on its way up, where a ctypes callback
would replace that exception with a SystemError. The deleter frees the managed tensor and
drops the stand-in view, whose buffer holds the one reference to the row (and through it to
the call's result) that the export took.
"""
from __future__ import annotations

import math
import sys
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char_p, c_int32, c_int64, c_uint8, c_uint16,
                    c_uint32, c_uint64, c_void_p, py_object, pythonapi)
from dataclasses import dataclass
from enum import IntEnum

DLPACK_VERSION = (1, 1)   # the header the structures and type codes below follow
DEVICE_ID = 0             # the library always selects device 0
MAX_DIMENSIONS = 64       # numpy's limit, which the stand-in view is held to
MAX_QUOTED = 80           # characters of a header's name or type text that an error shows


class DeviceType(IntEnum):
    CPU = 1
    CUDA = 2


class DLPackVersion(Structure):
    _fields_ = [("major", c_uint32), ("minor", c_uint32)]


class DLDevice(Structure):
    _fields_ = [("device_type", c_int32), ("device_id", c_int32)]


class DLDataType(Structure):
    _fields_ = [("code", c_uint8), ("bits", c_uint8), ("lanes", c_uint16)]


class DLTensor(Structure):
    _fields_ = [
        ("data", c_void_p),
        ("device", DLDevice),
        ("ndim", c_int32),
        ("dtype", DLDataType),
        ("shape", POINTER(c_int64)),
        ("strides", POINTER(c_int64)),
        ("byte_offset", c_uint64),
    ]


# void (*deleter)(DLManagedTensor* self), and the same for the versioned one.
Deleter = CFUNCTYPE(None, c_void_p)


class DLManagedTensor(Structure):
    _fields_ = [("dl_tensor", DLTensor), ("manager_ctx", c_void_p), ("deleter", Deleter)]


class DLManagedTensorVersioned(Structure):
    _fields_ = [
        ("version", DLPackVersion),
        ("manager_ctx", c_void_p),
        ("deleter", Deleter),
        ("flags", c_uint64),
        ("dl_tensor", DLTensor),
    ]


class Code(IntEnum):
    """DLDataTypeCode."""
    INT = 0
    UINT = 1
    FLOAT = 2
    BFLOAT = 4
    BOOL = 6
    FLOAT8_E4M3FN = 10
    FLOAT8_E5M2 = 12


@dataclass(frozen=True)
class ElementType:
    code: Code
    bits: int
    typestr: str | None   # the array interface's type string; None: DLPack only


# The safetensors dtype texts that export, and how. Safetensors data is little-endian.
# Anything else does not export: no guessing. That includes C64, F8_E4M3FNUZ, F8_E5M2FNUZ and
# F8_E8M0, which DLPack names: the library's header check holds the bytes of a row to its
# shape only for the types below, so another type's shape could claim more than its bytes.
ELEMENT_TYPES = {
    "BOOL": ElementType(Code.BOOL, 8, "|b1"),
    "U8": ElementType(Code.UINT, 8, "|u1"),
    "I8": ElementType(Code.INT, 8, "|i1"),
    "U16": ElementType(Code.UINT, 16, "<u2"),
    "I16": ElementType(Code.INT, 16, "<i2"),
    "U32": ElementType(Code.UINT, 32, "<u4"),
    "I32": ElementType(Code.INT, 32, "<i4"),
    "U64": ElementType(Code.UINT, 64, "<u8"),
    "I64": ElementType(Code.INT, 64, "<i8"),
    "F16": ElementType(Code.FLOAT, 16, "<f2"),
    "BF16": ElementType(Code.BFLOAT, 16, None),
    "F32": ElementType(Code.FLOAT, 32, "<f4"),
    "F64": ElementType(Code.FLOAT, 64, "<f8"),
    "F8_E4M3": ElementType(Code.FLOAT8_E4M3FN, 8, None),
    "F8_E5M2": ElementType(Code.FLOAT8_E5M2, 8, None),
}


def quoted(text: str) -> str:
    """A name or type text from the model's header, for an error: escaped, and cut (the
    header may hold megabytes of it)."""
    return repr(text[:MAX_QUOTED]) + ("..." if len(text) > MAX_QUOTED else "")


def element_type(dtype: str) -> ElementType:
    try:
        return ELEMENT_TYPES[dtype]
    except KeyError:
        raise BufferError(f"element type {quoted(dtype)} does not export; these do: "
                          f"{', '.join(ELEMENT_TYPES)}") from None


def compact_strides(shape: tuple[int, ...]) -> tuple[int, ...]:
    """Row-major strides in elements."""
    strides, step = [], 1
    for extent in reversed(shape):
        strides.append(step)
        step *= extent
    return tuple(reversed(strides))


def versioned_for(*, stream, max_version, dl_device, copy) -> bool:
    """Checks a __dlpack__ request; whether the consumer takes a versioned capsule."""
    # The copies into the device are complete when the call returns: no stream waits.
    if stream is not None:
        if isinstance(stream, bool) or not isinstance(stream, int):
            raise TypeError(f"stream must be an int or None, not {type(stream).__name__}")
        if stream == 0:
            raise ValueError("stream 0 is ambiguous on CUDA: pass 1 (legacy default), "
                             "2 (per-thread default), a stream handle or -1")
        if stream < -1:
            raise ValueError(f"stream {stream} is no CUDA stream")
    if dl_device is not None and tuple(dl_device) != (DeviceType.CUDA, DEVICE_ID):
        raise BufferError(f"the tensor is on device {(int(DeviceType.CUDA), DEVICE_ID)}; it cannot "
                          f"be exported to {tuple(dl_device)} without a copy, and none is made")
    if copy:
        raise BufferError("copy=True asks for a copy; tavro exports the tensor in place only")
    if max_version is None:
        return False
    if not (isinstance(max_version, (tuple, list)) and len(max_version) == 2
            and all(isinstance(part, int) for part in max_version)):
        raise TypeError(f"max_version must be a (major, minor) tuple, not {max_version!r}")
    return max_version[0] >= DLPACK_VERSION[0]


_capsule_pointer = pythonapi.PyCapsule_GetPointer
_capsule_pointer.argtypes = [py_object, c_char_p]
_capsule_pointer.restype = c_void_p


class _Holder(bytearray):
    """The stand-in view's one byte of host memory; its `row` attribute is the reference
    the export holds."""


def _numpy():
    import numpy
    if numpy.lib.NumpyVersion(numpy.__version__) < "2.1.0":
        raise ImportError(f"exporting through DLPack needs numpy >= 2.1, not {numpy.__version__}")
    return numpy


def capsule(row, versioned: bool):
    """A DLPack capsule of `row` ("dltensor_versioned" or the legacy "dltensor")."""
    kind = element_type(row.dtype)
    shape = row.shape
    if len(shape) > MAX_DIMENSIONS:
        raise BufferError(f"tensor {quoted(row.name)} has {len(shape)} dimensions; "
                          f"at most {MAX_DIMENSIONS} export")
    if sys.byteorder != "little":   # DLPack data is in the host's byte order
        raise BufferError("safetensors data is little-endian; this host is not")
    numpy = _numpy()
    holder = _Holder(1)
    holder.row = row
    # Every element of the stand-in is the holder's one byte: no host memory of the
    # tensor's size.
    stand_in = numpy.ndarray(shape, numpy.uint8, buffer=holder, strides=(0,) * len(shape))
    made = stand_in.__dlpack__(max_version=(1, 0) if versioned else None)
    name = b"dltensor_versioned" if versioned else b"dltensor"
    managed = (DLManagedTensorVersioned if versioned else DLManagedTensor).from_address(
        _capsule_pointer(made, name))
    if versioned:
        managed.version = DLPackVersion(*DLPACK_VERSION)
        managed.flags = 0   # writable device memory, not a copy
    _describe(managed.dl_tensor, row, kind)
    return made


def _describe(tensor: DLTensor, row, kind: ElementType) -> None:
    """Sets the fields of the stand-in's DLTensor to the device tensor's; its shape (and the
    strides array, for ndim > 0) already hold ndim entries."""
    tensor.data = row.data_ptr if math.prod(row.shape) else None   # NULL when empty
    tensor.device = DLDevice(DeviceType.CUDA, DEVICE_ID)
    tensor.dtype = DLDataType(kind.code, kind.bits, 1)
    for axis, stride in enumerate(compact_strides(row.shape)):
        tensor.strides[axis] = stride
    tensor.byte_offset = 0


def cuda_array_interface(row) -> dict:
    """Version 3 of the CUDA array interface; AttributeError for a type it cannot name."""
    kind = ELEMENT_TYPES.get(row.dtype)
    if kind is None or kind.typestr is None:
        raise AttributeError(f"tensor {quoted(row.name)} of element type {quoted(row.dtype)} has no "
                             "__cuda_array_interface__; export it through DLPack")
    return {
        "shape": row.shape,
        "typestr": kind.typestr,
        "data": (row.data_ptr if math.prod(row.shape) else 0, False),
        "version": 3,
        "strides": None,   # compact row-major
        "stream": None,    # the copies are complete: no synchronisation
    }
