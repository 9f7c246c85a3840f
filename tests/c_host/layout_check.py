"""The public C header against the Python module's ctypes mirror: the struct sizes, every
field's name, order, offset and size (and an integer's signedness), and the log levels, as the c_layout program (C99)
prints them. Exits 1 naming each difference.

    layout_check.py PATH-OF-c_layout
"""
from __future__ import annotations

import ctypes
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "python"))
import tavro  # noqa: E402

STRUCTS = (tavro.StreamConfig, tavro.CTensor)
LOG_PREFIX = "TAVRO_LOG_"


def c_layout(program: str) -> tuple[list[tuple], dict[str, int]]:
    """(struct and field lines in order, constants by name) as the C compiler sees them."""
    out = subprocess.run([program], check=True, capture_output=True, text=True).stdout
    layout, constants = [], {}
    for line in out.splitlines():
        kind, name, *values = line.split()
        if kind == "constant":
            constants[name] = int(values[0])
        else:
            layout.append((kind, name, *(int(v) if v.isdigit() else v for v in values)))
    return layout, constants


def signedness(ctype) -> tuple[str, ...]:
    """("signed",) or ("unsigned",) for an integer type, () for pointers and bool."""
    if ctype._type_ not in tuple("bBhHiIlLqQ"):
        return ()
    return ("signed",) if ctype(-1).value < 0 else ("unsigned",)


def ctypes_layout() -> list[tuple]:
    layout = []
    for struct in STRUCTS:
        layout.append(("struct", struct.__name__, ctypes.sizeof(struct)))
        for name, ctype in struct._fields_:
            member = getattr(struct, name)
            line = ("field", f"{struct.__name__}.{name}", member.offset, member.size)
            layout.append(line + signedness(ctype))
    return layout


def differences(program: str) -> list[str]:
    c, constants = c_layout(program)
    python = ctypes_layout()
    found = [f"C has {line}, ctypes has {mirror}" for line, mirror in zip(c, python) if line != mirror]
    if len(c) != len(python):
        found.append(f"C lists {len(c)} structs and fields, ctypes {len(python)}: {c} vs {python}")
    levels = {name.removeprefix(LOG_PREFIX): value for name, value in constants.items()
              if name.startswith(LOG_PREFIX)}
    if not levels:
        found.append("C printed no log level")
    for name, value in levels.items():
        if getattr(tavro, name, None) != value:
            found.append(f"{LOG_PREFIX}{name} is {value} in C, tavro.{name} is {getattr(tavro, name, None)!r}")
    return found


def main() -> int:
    found = differences(sys.argv[1])
    for difference in found:
        print(f"layout: {difference}", file=sys.stderr)
    if not found:
        print(f"layout: {', '.join(s.__name__ for s in STRUCTS)} and the log levels match")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
