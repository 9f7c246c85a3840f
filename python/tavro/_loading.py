"""Finding, checking and loading libtavro.so, and the CUDA runtime it needs.

The library comes from, in order: the path given to Library(), $TAVRO_LIB, the
libtavro.so that pip installed beside this module. Before it is loaded the file must
be a shared library holding the version mark of this module's version: the module's
structures are only known to match the library of its own version.

The library needs libcudart.so.12 when it is loaded. Whatever the dynamic loader finds
comes first (a CUDA 12 installation, LD_LIBRARY_PATH, a runtime already loaded in the
process); then the copy that the nvidia-cuda-runtime-cu12 wheel installs
(pip install nvidia-cuda-runtime-cu12, or the [cuda] extra), loaded by its path.
"""
from __future__ import annotations

import ctypes
import os
import re
import sys
import tomllib
from pathlib import Path

RUNTIME = "libcudart.so.12"
# Where the nvidia-cuda-runtime-cu12 wheel puts the runtime, under a directory on sys.path.
WHEEL_RUNTIME = Path("nvidia", "cuda_runtime", "lib", RUNTIME)

# The library's what-string: this prefix, the version, a NUL.
VERSION_MARK = b"@(#)libtavro "
MAX_VERSION_BYTES = 64
VERSION_TEXT = re.compile(rb"([0-9A-Za-z.+-]{1,%d})\0" % MAX_VERSION_BYTES)
# How much of a file is searched for the mark: the library is a few MiB, and the mark
# lies in its read-only data, ahead of any debug sections.
MAX_SEARCH_BYTES = 256 << 20
BLOCK_BYTES = 1 << 20

ELF_MAGIC = b"\x7fELF"
ELF_SHARED_OBJECT = 3  # e_type ET_DYN

# Runtimes loaded here stay loaded for as long as the libraries that use them.
_runtimes: list[ctypes.CDLL] = []


class LibraryError(OSError):
    """libtavro.so was not found, is not the library this module expects, or could not
    be loaded (the message names the file and the cause)."""


def module_version() -> str:
    """This module's version: the one pip wrote at install, else (the module imported from
    a checkout) the CMake project's, read by the rule that gives the package its version."""
    try:
        from ._version import __version__
    except ImportError:
        return _checkout_version(Path(__file__).resolve().parents[2])
    return __version__


def _checkout_version(root: Path) -> str:
    try:
        with open(root / "pyproject.toml", "rb") as file:
            rule = tomllib.load(file)["tool"]["scikit-build"]["metadata"]["version"]
        text = (root / rule["input"]).read_text(encoding="utf-8")
        return re.search(rule["regex"], text, re.MULTILINE)["value"]
    except (OSError, KeyError, TypeError, tomllib.TOMLDecodeError) as error:
        raise ImportError(f"tavro: no _version.py (pip writes it at install) and no project "
                          f"version readable in {root}: {error}") from error


def load(path: str | os.PathLike | None, version: str) -> tuple[str, ctypes.CDLL]:
    """The library's path and handle, once its file is checked against `version`."""
    chosen, origin = library_path(path)
    check_library_file(chosen, origin, version)
    return chosen, open_library(chosen)


def library_path(path: str | os.PathLike | None) -> tuple[str, str]:
    """(the path, where it came from): the argument, else $TAVRO_LIB, else the installed copy."""
    if path:
        return os.fspath(path), "given"
    configured = os.environ.get("TAVRO_LIB")
    if configured:
        return configured, "from TAVRO_LIB"
    return str(Path(__file__).with_name("libtavro.so")), "beside the tavro module"


def check_library_file(path: str, origin: str, version: str) -> None:
    """Raises LibraryError unless `path` is a shared library of this `version`. Nothing of
    the file runs: the version is read from its bytes."""
    where = f"{path} ({origin})"
    if not os.path.exists(path):
        hint = (": pass Library(path) or set TAVRO_LIB, or install the package with pip"
                if origin == "beside the tavro module" else "")
        raise LibraryError(f"libtavro: no file at {where}{hint}")
    if not os.path.isfile(path):
        raise LibraryError(f"libtavro: {where} is not a file")
    try:
        with open(path, "rb") as file:
            shared = is_shared_library(file.read(64))
            found = version_in(file) if shared else None
    except OSError as error:
        raise LibraryError(f"libtavro: cannot read {where}: {error}") from error
    if not shared:
        raise LibraryError(f"libtavro: {where} is not a shared library (not an ELF shared object)")
    if found is None:
        raise LibraryError(f"libtavro: {where} holds no libtavro version mark: "
                           f"not libtavro, or one older than this module ({version})")
    if found != version:
        raise LibraryError(f"libtavro: {where} is version {found}, this tavro module is "
                           f"version {version}: load the library of the module's version")


def is_shared_library(header: bytes) -> bool:
    if len(header) < 18 or not header.startswith(ELF_MAGIC):
        return False
    byte_order = {1: "little", 2: "big"}.get(header[5])
    return byte_order is not None and int.from_bytes(header[16:18], byte_order) == ELF_SHARED_OBJECT


def version_in(file) -> str | None:
    """The version that the library's what-string gives, None without one. Reads at most
    MAX_SEARCH_BYTES."""
    file.seek(0)
    carried = b""   # the end of the last block, where a mark may begin
    searched = 0
    while searched < MAX_SEARCH_BYTES:
        block = file.read(min(BLOCK_BYTES, MAX_SEARCH_BYTES - searched))
        if not block:
            return None
        searched += len(block)
        data = carried + block
        at = data.find(VERSION_MARK)
        if at >= 0:
            file.seek(searched - len(data) + at + len(VERSION_MARK))
            text = VERSION_TEXT.match(file.read(MAX_VERSION_BYTES + 1))
            return text[1].decode("ascii") if text else None
        carried = data[-(len(VERSION_MARK) - 1):]
    return None


def open_library(path: str) -> ctypes.CDLL:
    """Loads the library; when the loader finds no libcudart.so.12, the nvidia wheel's."""
    try:
        return ctypes.CDLL(path)
    except OSError as error:
        if f"{RUNTIME}: cannot open shared object file" not in str(error):
            raise LibraryError(f"libtavro: cannot load {path}: {error}") from error
        missing = error
    runtime = wheel_runtime()
    if runtime is None:
        raise LibraryError(
            f"libtavro: {path} needs the CUDA runtime {RUNTIME}, and there is none: not on the "
            f"dynamic loader's path and not from the nvidia-cuda-runtime-cu12 wheel. Install "
            f"CUDA 12 (its {RUNTIME} on the loader's path, e.g. LD_LIBRARY_PATH), or its runtime "
            f"wheel: pip install nvidia-cuda-runtime-cu12 (the [cuda] extra of an installed "
            f"libtavro installs it too)") from missing
    # Loaded by path and local (ctypes' default), as the dependency it is: the library's
    # own libcudart.so.12 entry is met by this loaded object, and its allocation tracker
    # reaches the runtime's cudaMalloc through dlsym(RTLD_NEXT), which searches the
    # library's own dependencies. Global, the runtime's symbols would go ahead of those of
    # everything loaded later, the library's interposers included.
    try:
        _runtimes.append(ctypes.CDLL(str(runtime)))
        return ctypes.CDLL(path)
    except OSError as error:
        raise LibraryError(f"libtavro: cannot load {path} with the CUDA runtime {runtime}: "
                           f"{error}") from error


def wheel_runtime() -> Path | None:
    """The nvidia-cuda-runtime-cu12 wheel's libcudart.so.12, in sys.path order. Only
    absolute entries count: a relative one names whatever the working directory holds."""
    for entry in sys.path:
        if os.path.isabs(entry):
            candidate = Path(entry, WHEEL_RUNTIME)
            if candidate.is_file():
                return candidate
    return None
