"""Which file Library() takes, and the files it refuses before loading them: each refusal
names the path and the cause, and the refused file is never mapped into the process."""
from __future__ import annotations

import shutil
import traceback
from pathlib import Path

import pytest
import tavro
from tavro import _loading

MARK = b"@(#)libtavro "


def elf_header(e_type: int) -> bytes:
    """The first 64 bytes of a little-endian 64-bit ELF file of this type."""
    return b"\x7fELF\x02\x01\x01" + bytes(9) + e_type.to_bytes(2, "little") + bytes(46)


def other_version(library: Path, directory: Path) -> Path:
    """A copy of the library whose what-string says 9.9.9."""
    data = library.read_bytes()
    mark = MARK + tavro.__version__.encode() + b"\0"
    assert data.count(mark) == 1
    copy = directory / "libtavro-other.so"
    copy.write_bytes(data.replace(mark, MARK + b"9.9.9\0".ljust(len(mark) - len(MARK), b"\0")))
    return copy


def mapped(path: Path) -> bool:
    with open("/proc/self/maps") as maps:
        return any(line.rstrip().endswith(str(path)) for line in maps)


@pytest.mark.parametrize("case, reasons", [
    ("missing", ["no file at"]),
    ("directory", ["is not a file"]),
    ("text file", ["is not a shared library"]),
    ("relocatable object", ["is not a shared library"]),
    ("another shared library", ["holds no libtavro version mark", f"older than this module ({tavro.__version__})"]),
    ("another version", ["is version 9.9.9", f"module is version {tavro.__version__}"]),
])
def test_tavro_lib_naming_a_wrong_file_is_refused_before_loading(build_dir, stand_in, tmp_path, monkeypatch,
                                                                 case, reasons):
    path = {"missing": lambda: tmp_path / "absent.so",
            "directory": lambda: tmp_path,
            "text file": lambda: tmp_path / "notes.so",
            "relocatable object": lambda: tmp_path / "object.o",
            "another shared library": lambda: stand_in,
            "another version": lambda: other_version(build_dir / "lib" / "libtavro.so", tmp_path)}[case]()
    (tmp_path / "notes.so").write_text("not a library\n")
    (tmp_path / "object.o").write_bytes(elf_header(1))
    monkeypatch.setenv("TAVRO_LIB", str(path))
    with pytest.raises(tavro.LibraryError) as raised:
        tavro.Library()
    message = str(raised.value)
    assert f"{path} (from TAVRO_LIB)" in message
    for reason in reasons:
        assert reason in message
    assert not mapped(path)


def test_the_public_classes_read_as_the_packages_own(tmp_path):
    for name in tavro.__all__:
        if isinstance(public := getattr(tavro, name), type):
            assert repr(public) == f"<class 'tavro.{name}'>"
    with pytest.raises(tavro.LibraryError) as raised:
        tavro.Library(tmp_path / "absent.so")
    assert traceback.format_exception_only(raised.value)[0].startswith("tavro.LibraryError: libtavro: no file at")


def test_a_given_path_goes_before_tavro_lib_and_tavro_lib_before_the_installed_copy(tmp_path, monkeypatch):
    given, configured = tmp_path / "given.so", tmp_path / "configured.so"
    monkeypatch.setenv("TAVRO_LIB", str(configured))
    with pytest.raises(tavro.LibraryError, match=f"no file at {given} \\(given\\)"):
        tavro.Library(given)
    with pytest.raises(tavro.LibraryError, match=f"no file at {configured} \\(from TAVRO_LIB\\)"):
        tavro.Library()
    # Imported from the checkout, the module has no library beside it.
    monkeypatch.delenv("TAVRO_LIB")
    beside = Path(tavro.__file__).with_name("libtavro.so")
    with pytest.raises(tavro.LibraryError, match="set TAVRO_LIB, or install the package with pip") as raised:
        tavro.Library()
    assert str(beside) in str(raised.value)


@pytest.mark.parametrize("before, after, version", [
    (b"", b"1.2.3\0", "1.2.3"),
    # The mark split across two blocks of the read, and a mark that ends a block.
    (bytes(_loading.BLOCK_BYTES - 5), b"1.2.3\0", "1.2.3"),
    (bytes(_loading.BLOCK_BYTES - len(MARK)), b"1.2.3\0", "1.2.3"),
    # Past the search bound.
    (bytes(_loading.BLOCK_BYTES * 2), b"1.2.3\0", None),
    # A version of the longest length; one that does not end within it, or holds what no
    # version holds.
    (b"", b"1" * _loading.MAX_VERSION_BYTES + b"\0", "1" * _loading.MAX_VERSION_BYTES),
    (b"", b"1" * (_loading.MAX_VERSION_BYTES + 1) + b"\0", None),
    (b"", b"1.2 3\0", None),
])
def test_the_version_is_read_from_the_file_within_its_bounds(tmp_path, monkeypatch, before, after, version):
    monkeypatch.setattr(_loading, "MAX_SEARCH_BYTES", 2 * _loading.BLOCK_BYTES)
    path = tmp_path / "library"
    path.write_bytes(before + MARK + after + bytes(16))
    with open(path, "rb") as file:
        assert _loading.version_in(file) == version
