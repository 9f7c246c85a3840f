"""Lists the tests of a pytest suite (the end-to-end tests, the install tests) that the
last run skipped, from its JUnit report, and the run's counts.

    python3 skip_report.py REPORT.xml [SUITE]      (SUITE names the counts' line; e2e)

Exit status: 0 when every test ran, SKIPPED (ctest's SKIP_RETURN_CODE) when some did not,
1 when the report is missing or unreadable. ctest then shows "Skipped" beside the suite's
"Passed", and this output (ctest -V, or Testing/Temporary/LastTest.log) says which and why.
"""
from __future__ import annotations

import sys
import xml.etree.ElementTree as ElementTree

SKIPPED = 77


def read_report(report_path: str) -> tuple[dict[str, int], list[str]]:
    """The counts of the run and a line per skipped test with its reason."""
    counts = {"passed": 0, "failed": 0, "skipped": 0}
    skipped = []
    for case in ElementTree.parse(report_path).iter("testcase"):
        skip = case.find("skipped")
        if skip is not None:
            counts["skipped"] += 1
            skipped.append(f"{case.get('classname')}::{case.get('name')}: {skip.get('message', '')}")
        elif case.find("failure") is not None or case.find("error") is not None:
            counts["failed"] += 1
        else:
            counts["passed"] += 1
    return counts, skipped


def main(argv: list[str]) -> int:
    suite = argv[2] if len(argv) > 2 else "e2e"
    try:
        counts, skipped = read_report(argv[1])
    except (OSError, ElementTree.ParseError, IndexError) as error:
        print(f"no readable {suite} report: {error}")
        return 1
    for line in skipped:
        print("SKIPPED " + line)
    print(f"{suite}: {counts['passed']} passed, {counts['failed']} failed, {counts['skipped']} skipped")
    return SKIPPED if skipped else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
