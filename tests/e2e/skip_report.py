"""Lists the end-to-end tests that the last run skipped, from pytest's JUnit report.

    python3 skip_report.py REPORT.xml

Exit status: 0 when every test ran, SKIPPED (ctest's SKIP_RETURN_CODE) when some did not,
1 when the report is missing or unreadable. ctest then shows "Skipped" beside the suite's
"Passed", and this output (ctest -V, or Testing/Temporary/LastTest.log) says which and why.
"""
from __future__ import annotations

import sys
import xml.etree.ElementTree as ElementTree

SKIPPED = 77


def skipped_tests(report_path: str) -> list[str]:
    lines = []
    for case in ElementTree.parse(report_path).iter("testcase"):
        skip = case.find("skipped")
        if skip is not None:
            lines.append(f"{case.get('classname')}::{case.get('name')}: {skip.get('message', '')}")
    return lines


def main(argv: list[str]) -> int:
    try:
        skipped = skipped_tests(argv[1])
    except (OSError, ElementTree.ParseError, IndexError) as error:
        print(f"no readable end-to-end report: {error}")
        return 1
    for line in skipped:
        print("SKIPPED " + line)
    print(f"{len(skipped)} end-to-end test(s) skipped")
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
