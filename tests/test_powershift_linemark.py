"""The image line detector of the power-shift package."""

import subprocess
import sys

import numpy as np
import pytest

from conftest import package_env
from tessivar.task.powershift.linemark import LineDetector


@pytest.fixture
def det():
    return LineDetector()


def test_opencv_is_linked_and_loaded_only_by_the_line_detector():
    code = (
        "import sys, tessivar.task.powershift\n"
        "assert 'tessivar._imaging' not in sys.modules\n"
        "import tessivar.task.powershift.linemark\n"
        "maps = open('/proc/self/maps').read()\n"
        "assert 'libopencv_imgproc' in maps and 'libopencv_core' in maps, 'OpenCV not linked'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, env=package_env())


def test_row_filter_matches_the_per_pixel_definition(det):
    rng = np.random.default_rng(0)
    data = rng.normal(size=(4, 11)).astype(np.float32)
    for size in (3, 7, 15):
        kernel = det.gaussian_kernel(size, 1.5)
        half = size // 2
        expected = np.zeros_like(data)
        for i in range(data.shape[0]):
            for j in range(data.shape[1]):
                start, end = max(0, j - half), min(data.shape[1], j + half + 1)
                window = data[i, start:end]
                pad = size - len(window)
                if pad:
                    window = np.pad(window, (pad, 0) if start == 0 else (0, pad), mode="edge")
                expected[i, j] = np.sum(window * kernel)
        got = det.apply_horizontal_gaussian_filter(data, size, 1.5)
        assert got.dtype == np.float32
        np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(det.apply_horizontal_gaussian_filter(data, 6, 1.5),
                                  det.apply_horizontal_gaussian_filter(data, 7, 1.5))
    constant_rows = np.repeat(np.arange(4, dtype=np.float32)[:, None], 9, axis=1)
    np.testing.assert_allclose(det.apply_horizontal_gaussian_filter(constant_rows, 7, 1.5), constant_rows,
                               rtol=1e-6)


def test_constant_map_exits_early(det):
    x, y = np.arange(10.0), np.arange(8.0)
    lines, high_pass, morph, results, white = det.detect_lines(x, y, np.ones((8, 10)), None)
    assert lines == [] and results is None and white == []
    assert morph.dtype == np.float32 and not morph.any() and not high_pass.any()


def synthetic_image(rng):
    """A dip stripe at column 30 (rows 0-29), a band slanting to column 39, noise blobs."""
    value = np.ones((60, 80)) + 0.01 * rng.normal(size=(60, 80))
    value[0:30, 30] -= 1.0
    for r in range(30, 60):
        value[r, 30 + (r - 30) // 3] -= 1.0
    value[5:7, 70] -= 1.0   # blobs: two rows tall, removed by the opening
    value[50, 5] -= 1.0
    return value


def test_stripe_and_band_kept_blobs_dropped(det):
    rng = np.random.default_rng(4)
    x, y = np.arange(80.0), np.arange(60.0)
    lines, _, morph, results, white = det.detect_lines(x, y, synthetic_image(rng), "q", min_line_length=7)
    assert len(lines) == 1
    xs = {p[0] for p in lines[0]}
    assert 30 in xs and max(xs) >= 39 and 70 not in xs and 5 not in xs
    assert (70.0, 5.0) in white  # blobs are white pixels, just not line points
    assert results["adjusted_x_minavg"] == 30 and 30 in {p[0] for p in results["x_minavg_white_points"]}
    assert list(results) == [
        "y_min", "y_max", "y_min_threshold", "y_max_threshold", "original_x_minavg", "original_x_maxavg",
        "adjusted_x_minavg", "adjusted_x_maxavg", "x_minavg_white_points", "x_maxavg_white_points",
        "ymin_points_count", "ymax_points_count", "x"]
    name, _ = det.classify_image(x, results)
    keypoints = det.select_special_points(name, results, lines)
    assert name == "class3" and keypoints[0] == [30, 0.0]
    assert 0.5 < det.calculate_confidence(keypoints, lines) <= 1.0


def test_straight_stripe_is_kept_by_its_height(det):
    value = np.ones((40, 20))
    value[5:35, 10] = 0.0
    lines, _, _, results, white = det.detect_lines(np.arange(20.0), np.arange(40.0), value, None)
    assert len(lines) == 1 and {p[0] for p in lines[0]} == {10.0}
    short = np.ones((40, 20))
    short[5:8, 10] = 0.0  # three rows, grown by two at each end: spans 7 rows
    lines, _, _, results, white = det.detect_lines(np.arange(20.0), np.arange(40.0), short, None,
                                                   min_line_length=8)
    assert lines == [] and results is None and (10.0, 6.0) in white


def test_pixels_beyond_the_axes_never_become_points(det):
    value = np.ones((40, 20))
    value[:, 10] = 0.0
    value[:, 18] = 0.0
    lines, _, _, _, white = det.detect_lines(np.arange(15.0), np.arange(30.0), value, None)
    assert all(px < 15 and py < 30 for px, py in white + lines[0])


@pytest.mark.parametrize(
    "target, candidates, white, attempts, expected",
    [
        (3.0, [(2.0, 0), (4.0, 0)], [(2.0, 1), (4.0, 1)], 10, 2.0),
        (3.0, [(2.0, 0), (4.0, 0), (9.0, 0)], [(9.0, 1), (8.0, 1)], 2, 8.0),
        (3.0, [(2.0, 0)], [(2.0, 1)], 0, 2.0),
        (3.0, [(2.0, 0)], [(2.0 + 5e-7, 1)], 10, 2.0),
        (3.0, [(2.0, 0)], [(2.0 + 2e-6, 1)], 10, 2.0 + 2e-6),
        (3.0, [(2.0, 0)], [], 10, None),
        (3.0, [], [(1.0, 0)], 10, None),
    ],
)
def test_find_closest_valid_x(det, target, candidates, white, attempts, expected):
    assert det.find_closest_valid_x(target, candidates, white, max_attempts=attempts) == expected


def results_with(x_min, x_max, min_pts=(), max_pts=(), **extra):
    return {"adjusted_x_minavg": x_min, "adjusted_x_maxavg": x_max,
            "x_minavg_white_points": list(min_pts), "x_maxavg_white_points": list(max_pts), **extra}


@pytest.mark.parametrize(
    "results, name",
    [
        (None, "class5"),
        ({}, "class5"),
        (results_with(3.0, None), "class5"),
        (results_with(2.99, 3.0), "class5"),
        (results_with(3.0, 4.51), "class5"),
        (results_with(3.0, 4.5, y_min=0, y_max=10), "class4"),
        (results_with(5.0, 5.49), "class1"),
        (results_with(5.0, 4.0, [(5, 0), (5, 3)], [(4, 7), (4, 10)], y_min=0, y_max=10), "class2"),
        (results_with(5.0, 4.0, [(5, 0), (5, 3)], [], y_min=0, y_max=10), "class3"),
        (results_with(5.0, 4.0, [(5, 0)], [(4, 0), (4, 9)], y_min=0, y_max=10), "class4"),
        (results_with(5.0, 4.0, [(5, 0), (5, 1)], [(4, 0)]), "class3"),
    ],
)
def test_classify_image(det, results, name):
    assert det.classify_image(np.linspace(0, 10, 11), results)[0] == name


def test_classify_messages(det):
    x = np.linspace(0, 10, 11)
    assert det.classify_image(x, None) == ("class5", "无有效x均值结果，默认分类为class5")
    assert det.classify_image(x, results_with(3.0, None)) == ("class5", "x_minavg或x_maxavg无法调整到白色区域内")
    assert det.classify_image(x, results_with(5.0, 5.2))[1] == (
        "x_minavg（5.00）与x_maxavg（5.20）相差较小: 0.20 < 0.50，判定为垂直于x轴")
    two = results_with(5.0, 4.0, [(5, 0), (5, 4.56)], [(4, 5), (4, 10)], y_min=0, y_max=10)
    assert det.classify_image(x, two)[1] == "底部垂直占比45%和顶部垂直占比50% 均超过30%，判定为两端都有垂直部分"
    assert det.classify_image(x, results_with(2.0, 4.0))[1] == (
        "x_minavg不在中间20%区域（3.00-7.00）或x_maxavg比x_minavg靠右很多: 2.00 > 1.50")


def test_select_special_points(det):
    lines = [[(4.0, 1.0), (4.0, 5.0), (6.0, 7.5), (6.0, 2.0)]]
    res = results_with(4.0, 6.0, y_min=1.0, y_max=7.5)
    assert det.select_special_points("class1", res, lines) == [[4.0, 1.0], [4.0, 7.5]]
    assert det.select_special_points("class2", res, lines) == [[4.0, 1.0], [4.0, 5.0], [6.0, 7.5], [6.0, 2.0]]
    assert det.select_special_points("class3", res, lines) == [[4.0, 1.0], [4.0, 5.0], [6.0, 7.5]]
    assert det.select_special_points("class5", res, lines) == []
    assert det.select_special_points("class4", results_with(4.0, None, y_max=7.5), lines) == []
    assert det.select_special_points("class1", res, []) == []
    dup = results_with(4.0, 4.0000000001, y_min=0, y_max=0)
    assert det.select_special_points("class4", dup, lines) == [[4.0, 0]]


@pytest.mark.parametrize(
    "keypoints, lines, expected",
    [
        ([[0, 0]], [[(0, 1)]], 0.0),
        ([[0, 0], [0, 10]], [], 0.0),
        ([[0, 0], [0, 10]], [[(0, 0), (0, 5), (0, 10)]], 1.0),
        ([[0, 0], [0, 10]], [[(3, 3), (3, 3)]], 1.0),
        ([[1, 1], [1, 1]], [[(0, 0), (5, 5)]], 1.0),
        # A perfect polyline through three key points scores 1, whatever its number of segments.
        ([[0, 0], [0, 10], [5, 15]], [[(0, 0), (0, 5), (0, 10), (2.5, 12.5), (5, 15)]], 1.0),
        ([[0, 0], [0, 10]], [[(0, 0), (10, 0)]], 0.5),
    ],
)
def test_calculate_confidence(det, keypoints, lines, expected):
    assert det.calculate_confidence(keypoints, lines) == expected
