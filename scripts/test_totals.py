"""Counts of the test steps of scripts/test.sh, from the JUnit XML files their runners write.

Usage: python scripts/test_totals.py STEPS_FILE [--last]

STEPS_FILE has one tab-separated line per finished step: stage, label, exit code, XML path ("-" for
a step that is a single check, like the documentation build). With --last only the newest step is
printed; otherwise every step, then the overall line ``total: N passed, N failed, N skipped``.

GoogleTest, CTest and pytest all write <testcase> elements; a case fails when it holds <failure>
or <error>, is skipped when it holds <skipped> or its status says it did not run, and passes
otherwise. A step whose runner died before writing its file (a sanitizer abort, say) counts as one
failure, and so does a step that exited non-zero with no failing case in its file, so that the
total never reads clean when the run was not.
"""

from __future__ import annotations

import sys
import xml.etree.ElementTree as ET
from pathlib import Path

NOT_RUN = {"notrun", "disabled", "skipped"}


def count_cases(xml_path):
    """(passed, failed, skipped) over every <testcase> of a JUnit XML file."""
    passed = failed = skipped = 0
    for case in ET.parse(xml_path).getroot().iter("testcase"):
        tags = {child.tag for child in case}
        if tags & {"failure", "error"}:
            failed += 1
        elif "skipped" in tags or case.get("status") in NOT_RUN or case.get("result") == "skipped":
            skipped += 1
        else:
            passed += 1
    return passed, failed, skipped


def count_step(exit_code, xml_path):
    """Counts of one step and a note when they come from its exit code rather than its file."""
    if xml_path == "-":
        return ((1, 0, 0) if exit_code == 0 else (0, 1, 0)), ""
    if not Path(xml_path).is_file():
        return (0, 1, 0), f" (exit code {exit_code}, no results written)"
    passed, failed, skipped = count_cases(xml_path)
    if exit_code != 0 and failed == 0:
        return (passed, 1, skipped), f" (exit code {exit_code})"
    return (passed, failed, skipped), ""


def fmt(counts):
    return "{} passed, {} failed, {} skipped".format(*counts)


def main(argv):
    steps = [line.split("\t") for line in Path(argv[1]).read_text().splitlines() if line.strip()]
    if "--last" in argv[2:]:
        steps = steps[-1:]
    width = max(len(f"{stage} {label}") for stage, label, _, _ in steps)
    total = [0, 0, 0]
    for stage, label, exit_code, xml_path in steps:
        counts, note = count_step(int(exit_code), xml_path)
        total = [a + b for a, b in zip(total, counts)]
        print(f"[test] {f'{stage} {label}':<{width}}  {fmt(counts)}{note}", flush=True)
    if "--last" not in argv[2:]:
        print(f"total: {fmt(total)}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
