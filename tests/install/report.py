"""The install tests' counts and skips, from pytest's JUnit report (as skip_report.py
gives the end-to-end suite's).

    python3 report.py REPORT.xml

Exit status: 0 when every test ran, 77 when some were skipped, 1 without a readable report.
"""
from __future__ import annotations

import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from skip_report import SKIPPED, read_report  # noqa: E402


def main(argv: list[str]) -> int:
    try:
        counts, skipped = read_report(argv[1])
    except (OSError, ElementTree.ParseError, IndexError) as error:
        print(f"no readable install test report: {error}")
        return 1
    for line in skipped:
        print("SKIPPED " + line)
    print(f"install: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
