"""How many tests a run ran, from its JUnit report (CTest's --output-junit, pytest's --junitxml).

    python scripts/tests_ran.py LABEL FLOOR REPORT.xml

Prints "LABEL: N tests ran (S skipped), floor FLOOR" and exits with status 1 when fewer than
FLOOR ran: a discovery that found less, or a filter that took more, than it should have.
"""
import sys
import xml.etree.ElementTree as ET


def counts(path):
    root = ET.parse(path).getroot()
    suites = [root] if root.tag == "testsuite" else root.iter("testsuite")
    tests = skipped = 0
    for suite in suites:
        tests += int(suite.get("tests", 0))
        skipped += int(suite.get("skipped", 0)) + int(suite.get("disabled", 0))
    return tests - skipped, skipped


def main(label, floor, path):
    ran, skipped = counts(path)
    print(f"{label}: {ran} tests ran ({skipped} skipped), floor {floor}")
    if ran < int(floor):
        print(f"{label}: fewer tests ran than the floor of {floor}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
