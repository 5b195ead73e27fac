"""The test lanes' check that what they mean to run ran, by name: real pytest and CTest runs of
small projects, their JUnit reports read by scripts/tests_ran.py."""

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "tests_ran.py"


def checked(report, *how, cwd):
    return subprocess.run([sys.executable, str(CHECK), "lane", str(report), *how], cwd=cwd,
                          capture_output=True, text=True)


def test_a_test_file_collected_with_nothing_run_fails_the_pytest_check_by_name(tmp_path):
    """Of three files, one runs, one is skipped whole and one has its only test deselected:
    the check names the two, whatever the number of tests that ran."""
    (tmp_path / "test_runs.py").write_text("def test_one():\n    pass\n\ndef test_two():\n    pass\n")
    (tmp_path / "test_skipped.py").write_text(
        "import pytest\npytest.skip('not here', allow_module_level=True)\n\ndef test_x():\n    pass\n")
    (tmp_path / "test_filtered.py").write_text("def test_gone():\n    pass\n")
    files = ["test_runs.py", "test_skipped.py", "test_filtered.py"]
    subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-k", "not gone",
                    "--junitxml=report.xml", "--rootdir", str(tmp_path), *files],
                   cwd=tmp_path, capture_output=True, check=True)
    failed = checked("report.xml", "--files", *files, cwd=tmp_path)
    assert failed.returncode == 1
    assert failed.stdout == "lane: 2 tests ran (1 skipped)\n"
    assert failed.stderr == "lane: no test ran of the test files test_filtered.py, test_skipped.py\n"
    passed = checked("report.xml", "--files", "test_runs.py", cwd=tmp_path)
    assert passed.returncode == 0 and passed.stderr == ""


@pytest.mark.skipif(shutil.which("ctest", path=str(Path(sys.executable).parent)) is None,
                    reason="CMake's ctest is installed with the build's venv")
def test_a_suite_a_filter_took_whole_fails_the_ctest_check_by_name(tmp_path):
    """Suites by their TEST macros in the sources; a test the run filtered out leaves its suite
    without a test that ran, a parametrized suite is read through its prefix and index."""
    bin_dir = Path(sys.executable).parent
    sources = tmp_path / "tests"
    sources.mkdir()
    (sources / "test_a.cpp").write_text(
        "TEST(Kept, Runs) {}\nTEST_P(Table, Row) {}\nTEST(Fork, ChildRuns) {}\n")
    (tmp_path / "CMakeLists.txt").write_text(
        "cmake_minimum_required(VERSION 3.20)\nproject(lanes NONE)\nenable_testing()\n"
        "add_test(NAME Kept.Runs COMMAND true)\n"
        "add_test(NAME Cases/Table.Row/0 COMMAND true)\n"
        "add_test(NAME Fork.ChildRuns COMMAND true)\n")
    subprocess.run([str(bin_dir / "cmake"), "-S", ".", "-B", "build"], cwd=tmp_path,
                   capture_output=True, check=True)

    def run(*options):
        subprocess.run([str(bin_dir / "ctest"), "--test-dir", "build", "--no-tests=error",
                        "--output-junit", str(tmp_path / "ctest.xml"), *options],
                       cwd=tmp_path, capture_output=True, check=True)
        return checked(tmp_path / "ctest.xml", "--suites-in", str(sources), cwd=tmp_path)

    whole = run()
    assert whole.returncode == 0, whole.stderr
    assert whole.stdout == "lane: 3 tests ran (0 skipped)\n"
    filtered = run("-E", "Fork")
    assert filtered.returncode == 1
    assert filtered.stderr == "lane: no test ran of the test suites Fork\n"
