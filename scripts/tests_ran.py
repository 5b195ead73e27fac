"""Whether a run ran what it means to, by name, from its JUnit report (CTest's --output-junit,
pytest's --junitxml).

    python scripts/tests_ran.py LABEL REPORT.xml --files TEST_FILE...
    python scripts/tests_ran.py LABEL REPORT.xml --suites-in SOURCE_DIR

With --files (pytest), every test file given must have tests in the report, not all of them
skipped; with --suites-in (CTest), every GoogleTest suite that the TEST, TEST_F and TEST_P
macros of SOURCE_DIR/*.cpp define must. Prints "LABEL: N tests ran (S skipped)" and exits with
status 1, naming them, where a file or suite is missing or skipped whole: a discovery that
found less, or a filter that took more, than it should have.
"""
import re
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

_SUITE = re.compile(r"^\s*TEST(?:_F|_P)?\(\s*(\w+)\s*,", re.MULTILINE)


def cases(path):
    """``(classname, name, skipped)`` of each test case of the report."""
    for case in ET.parse(path).getroot().iter("testcase"):
        skipped = (case.find("skipped") is not None
                   or case.get("status") in ("notrun", "disabled"))
        yield case.get("classname") or "", case.get("name") or "", skipped


def file_of(classname, files):
    """The test file (of ``files``, paths as given to pytest) that a pytest classname comes
    from: its module's dotted path ends the leading part of the classname."""
    parts = classname.split(".")
    for file in files:
        module = Path(file).with_suffix("").parts
        for end in range(len(module), len(parts) + 1):
            if tuple(parts[end - len(module):end]) == module:
                return file
    return None


def suite_of(name):
    """The GoogleTest suite of a CTest test name: Suite.Test, or Prefix/Suite.Test/Index."""
    return name.split(".", 1)[0].split("/")[-1]


def defined_suites(source_dir):
    """The suites that the test sources of ``source_dir`` define."""
    found = set()
    for source in sorted(Path(source_dir).glob("*.cpp")):
        found.update(_SUITE.findall(source.read_text()))
    return found


def main(argv):
    if len(argv) < 4 or argv[2] not in ("--files", "--suites-in"):
        sys.exit(__doc__)
    label, report, kind, names = argv[0], argv[1], argv[2], argv[3:]
    ran, skipped, seen = 0, 0, set()
    if kind == "--files":
        expected, named = set(names), (lambda classname, name: file_of(classname, names))
    else:
        expected, named = defined_suites(names[0]), (lambda classname, name: suite_of(name))
    for classname, name, was_skipped in cases(report):
        if was_skipped:
            skipped += 1
            continue
        ran += 1
        seen.add(named(classname, name))
    print(f"{label}: {ran} tests ran ({skipped} skipped)")
    missing = sorted(expected - seen)
    if missing:
        what = "test files" if kind == "--files" else "test suites"
        print(f"{label}: no test ran of the {what} {', '.join(missing)}", file=sys.stderr)
        return 1
    if not expected:
        print(f"{label}: no test files or suites named", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
