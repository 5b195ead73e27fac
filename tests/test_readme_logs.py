"""The README's "Logs" section says what a server writes where: its log (standard error) at
`--log-level info` and `warning`, the pipelines' printed lines on standard output at every
level, and failed files in the answer only. A real server is run on ordinary s21vflux and DRAG
files, its two streams kept apart, and the section's statements are checked against them."""

import subprocess
import sys
import time

import httpx
import pytest

from conftest import free_port, package_env
from test_readme_formats import EXAMPLES, build_image, section

LOGS = section("Logs")
FILE_LOOP_LINES = ["Called by function: ", "Processing file: ", "results:",
                   "Successfully processed file: ", "Finished processing all files"]


def serve_and_post(cwd, level, files):
    """Runs a server at ``level``, posts each (route, content) and stops it: returns
    (answers, standard output, standard error)."""
    port = free_port()
    out, err = cwd / "stdout", cwd / "stderr"
    with open(out, "wb") as o, open(err, "wb") as e:
        proc = subprocess.Popen(
            [sys.executable, "-m", "brenmoor", "run", "--host", "127.0.0.1", "--port", str(port),
             "-m", "tessivar_serving.api.router.ROUTERS", "--log-level", level],
            stdout=o, stderr=e, cwd=cwd, env=package_env())
    try:
        base = f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + 60
        while True:
            assert proc.poll() is None, err.read_text()
            try:
                if httpx.get(f"{base}/demo/1", timeout=2).status_code == 200:
                    break
            except httpx.TransportError:
                assert time.monotonic() < deadline, err.read_text()
                time.sleep(0.1)
        answers = []
        for route, name, content in files:
            response = httpx.post(f"{base}/orrel/{route}", files=[("files", (name, content))],
                                  timeout=120)
            answers.append(response.json()["results"][0])
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    return answers, out.read_text(), err.read_text()


def example(route, tmp_path):
    code = next(code for routes, code in EXAMPLES if route in routes)
    return build_image(code, tmp_path)[1]


@pytest.mark.parametrize("level", ["info", "warning"])
def test_log_level_holds_what_the_readme_says(tmp_path, level):
    for line in FILE_LOOP_LINES + ["StandardOutput=null", "> /dev/null"]:
        assert line.rstrip(": ") in LOGS
    s21vflux, drag = example("s21vflux", tmp_path), example("drag", tmp_path)
    answers, out, err = serve_and_post(tmp_path, level, [
        ("s21vflux", "flux.npy", s21vflux),
        ("drag", "drag.npy", drag),
        ("drag", "broken.npy", b"not a task file"),
    ])

    assert [a["status"] for a in answers] == ["success", "success", "failed"]
    # The pipelines print at every level, onto standard output and never into the log.
    assert "cos loss:" in out and "cos loss:" not in err
    assert 50_000 < len(out.encode()) < 400_000  # "about 100 KB" with the DRAG file's lines
    # The failed file's error is in its answer alone.
    assert answers[2]["error"] not in out + err
    if level == "info":
        assert all(line in err for line in FILE_LOOP_LINES)
        assert "Processing file: broken.npy" in err
        assert "Successfully processed file: broken.npy" not in err
    else:
        assert not any(line in err for line in FILE_LOOP_LINES)
        assert "INFO" not in err and "INFO" not in out
