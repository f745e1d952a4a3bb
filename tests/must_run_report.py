#!/usr/bin/env python3
"""Judges the GoogleTest reports a road's command left (see must_run_lib.sh).

  must_run_report.py <runner> <exit code> <gtest filter> <CI> <report folder>

Exits with the run's verdict: the command's own failure stands; otherwise a
filter pattern that selected no test, or a report that shows no test at all,
fails; a skipped test fails under CI=true with its reason; where every test
skipped (not under CI) the verdict is 77, "not run".
"""
import fnmatch
import pathlib
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    runner, code, gtest_filter, ci, folder = sys.argv[1:6]
    code = int(code)
    say = lambda line: print(f"{runner}: {line}", file=sys.stderr)

    selected, skipped, unreadable = [], [], []
    for path in sorted(pathlib.Path(folder).glob("*.xml")):
        try:
            root = ET.parse(path).getroot()
        except ET.ParseError as err:
            unreadable.append(f"{path.name}: {err}")
            continue
        for case in root.iter("testcase"):
            name = f"{case.get('classname')}.{case.get('name')}"
            if case.get("status") != "run":
                continue  # DISABLED_
            selected.append(name)
            if case.get("result") == "skipped":
                node = case.find("skipped")
                why = (node.get("message") if node is not None else None) or "no reason given"
                skipped.append((name, why.strip().splitlines()[-1]))

    if code != 0:
        return code
    if unreadable:
        for line in unreadable:
            say(f"unreadable test report {line}")
        return 1
    if not selected:
        say(f"the test program ran no test (--gtest_filter={gtest_filter or '*'}, or no report was written)")
        return 1
    positive = gtest_filter.split("-", 1)[0] or "*"
    unmatched = [p for p in positive.split(":") if p and not any(fnmatch.fnmatchcase(n, p) for n in selected)]
    if unmatched:
        say(f"--gtest_filter pattern(s) that select no test: {', '.join(unmatched)}")
        return 1
    for name, why in skipped:
        say(f"{name} skipped: {why}")
    if skipped and ci == "true":
        say(f"{len(skipped)} of {len(selected)} tests skipped; under CI=true a test on its road must run")
        return 1
    if len(skipped) == len(selected):
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
