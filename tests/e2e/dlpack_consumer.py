"""A DLPack consumer of our own, in ctypes, that takes a capsule the way a framework does:
it asks for it with the keywords of the array API standard, checks its name, reads the
managed tensor at the byte offsets of the DLPack header (written out here, not taken from
the module under test), renames the capsule "used_..." so that the capsule's destructor
leaves the tensor to it, and calls the tensor's deleter when it is done with it."""
from __future__ import annotations

import ctypes
import math
import struct
from dataclasses import dataclass

_api = ctypes.pythonapi
_api.PyCapsule_IsValid.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_IsValid.restype = ctypes.c_int
_api.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_GetPointer.restype = ctypes.c_void_p
_api.PyCapsule_SetName.argtypes = [ctypes.py_object, ctypes.c_char_p]
_api.PyCapsule_SetName.restype = ctypes.c_int

# A renamed capsule keeps the name's pointer: these bytes live as long as the module.
VERSIONED, LEGACY = b"dltensor_versioned", b"dltensor"
USED = {VERSIONED: b"used_dltensor_versioned", LEGACY: b"used_dltensor"}

# DLTensor: data, device {type, id}, ndim, dtype {code, bits, lanes}, shape, strides,
# byte_offset; 48 bytes on a 64-bit host.
TENSOR = struct.Struct("<QiiiBBHQQQ")
# DLManagedTensor: the DLTensor, then manager_ctx and deleter.
LEGACY_TAIL = struct.Struct("<QQ")
# DLManagedTensorVersioned: version {major, minor}, manager_ctx, deleter, flags, then the DLTensor.
VERSIONED_HEAD = struct.Struct("<IIQQQ")

Deleter = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


@dataclass
class Taken:
    capsule_name: bytes
    version: tuple[int, int] | None   # None for a legacy capsule
    flags: int | None
    data: int
    device: tuple[int, int]
    ndim: int
    dtype: tuple[int, int, int]       # code, bits, lanes
    shape: tuple[int, ...]
    strides: tuple[int, ...] | None   # None when the pointer is NULL
    byte_offset: int
    managed: int
    deleter: int
    released: bool = False

    def read(self) -> bytes:
        """The tensor's bytes (the stand-in's device memory is host memory)."""
        size = math.prod(self.shape) * self.dtype[1] * self.dtype[2] // 8
        return ctypes.string_at(self.data + self.byte_offset, size) if size else b""

    def release(self) -> None:
        assert not self.released, "released twice"
        self.released = True
        Deleter(self.deleter)(self.managed)


def _int64s(address: int, count: int) -> tuple[int, ...]:
    return tuple((ctypes.c_int64 * count).from_address(address)) if count else ()


def take(producer, **request) -> Taken:
    """producer.__dlpack__(**request), taken over: the capsule may be dropped at once."""
    capsule = producer.__dlpack__(**request)
    name = next((n for n in (VERSIONED, LEGACY) if _api.PyCapsule_IsValid(capsule, n)), None)
    assert name is not None, "not a DLPack capsule, or one already used"
    managed = _api.PyCapsule_GetPointer(capsule, name)
    if name == VERSIONED:
        major, minor, _context, deleter, flags = VERSIONED_HEAD.unpack(
            ctypes.string_at(managed, VERSIONED_HEAD.size))
        tensor_at, version = managed + VERSIONED_HEAD.size, (major, minor)
    else:
        _context, deleter = LEGACY_TAIL.unpack(
            ctypes.string_at(managed + TENSOR.size, LEGACY_TAIL.size))
        tensor_at, version, flags = managed, None, None
    assert _api.PyCapsule_SetName(capsule, USED[name]) == 0
    taken = Taken(name, version, flags, 0, (0, 0), 0, (0, 0, 0), (), None, 0, managed, deleter)
    if version is not None and version[0] != 1:
        return taken   # another layout: only the deleter may be touched
    (data, device_type, device_id, ndim, code, bits, lanes, shape, strides,
     byte_offset) = TENSOR.unpack(ctypes.string_at(tensor_at, TENSOR.size))
    taken.data, taken.device, taken.ndim = data, (device_type, device_id), ndim
    taken.dtype, taken.byte_offset = (code, bits, lanes), byte_offset
    taken.shape = _int64s(shape, ndim)
    taken.strides = _int64s(strides, ndim) if strides else None
    return taken
