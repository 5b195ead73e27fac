"""Segment walks and shape classes of the power-shift task on hand-made column patterns."""

import pytest

from tessivar.task.powershift.shiftdetect import (
    Point,
    clusterpeak,
    filter_points,
    process_downward,
    process_upward,
)


def column_points(columns, rows=None):
    rows = range(len(columns)) if rows is None else rows
    return [Point(r, c) for r, c in zip(rows, columns)]


def pairs(points):
    return [(p.x, p.y) for p in points]


def test_point_equality_text_and_sharing():
    p = Point(3, 17)
    assert repr(p) == "Point(x=3, y=17)"
    assert p == Point(3, 17) and p != Point(3, 18)
    assert p != (3, 17) and (p == "Point") is False
    assert Point.__doc__ == "点类，包含行号(x)和列号(y)"
    assert pairs(filter_points(column_points([5, 5, 5, 5]))) == [(2, 5), (3, 5)]


@pytest.mark.parametrize(
    "columns, down, direction, turn_idx",
    [
        ([], [], None, -1),
        ([4], [(0, 4)], None, -1),
        ([3, 3, 3], [(0, 3), (1, 3), (2, 3)], None, -1),
        ([10, 10, 12, 10, 10], [(0, 10), (1, 10), (2, 10), (3, 10), (4, 10)], None, -1),
        ([10, 10, 8, 8, 6], [(0, 10), (1, 10)], "left", 2),
        ([10, 10, 8, 12], [(0, 10), (1, 10)], "right", 2),
        ([10, 10, 8, 9], [(0, 10), (1, 10)], "left", 2),
        ([10, 10, 10, 7, 7], [(r, 10) for r in range(5)], None, -1),
        ([10, 7, 7, 7], [(r, 7) for r in range(4)], None, -1),
        ([10, 10, 7, 7], [(r, 10) for r in range(4)], None, -1),
    ],
)
def test_downward_walk(columns, down, direction, turn_idx):
    points = column_points(columns)
    got_down, got_direction, got_turn = process_downward(points)
    assert (pairs(got_down), got_direction, got_turn) == (down, direction, turn_idx)


def test_downward_walk_flattens_copies_and_merges_tails_in_place():
    points = column_points([10, 10, 12, 10, 10])
    down, _, _ = process_downward(points)
    assert down[2] is not points[2] and points[2].y == 12  # the detour's own point keeps its column
    assert all(a is b for a, b in zip(down[:2] + down[3:], points[:2] + points[3:]))

    points = column_points([10, 10, 10, 7, 7])
    down, _, _ = process_downward(points)
    assert [p.y for p in points] == [10] * 5 and all(a is b for a, b in zip(down, points))

    points = column_points([10, 7, 7, 7])
    process_downward(points)
    assert [p.y for p in points] == [7] * 4


@pytest.mark.parametrize(
    "columns, top",
    [
        ([], []),
        ([4], [(0, 4)]),
        ([3, 3, 3], [(2, 3), (1, 3), (0, 3)]),
        ([5, 5, 9, 9, 9], [(4, 9), (3, 9), (2, 9)]),
        ([9, 4, 9, 9], [(3, 9), (2, 9), (1, 9), (0, 9)]),
    ],
)
def test_upward_walk(columns, top):
    assert pairs(process_upward(column_points(columns), None, 0)) == top


def test_upward_walk_keeps_the_callers_points():
    points = column_points([9, 4, 9, 9])
    top = process_upward(points, "left", 9)
    assert top[0] is points[3] and top[3] is points[0] and top[2] is not points[1]


@pytest.mark.parametrize(
    "columns, rows_total, cols_total, class_num, keypoints",
    [
        ([], 10, 20, 5, []),
        ([4], 10, 20, 1, [(0, 4), (0, 4)]),
        ([10] * 5 + [6] * 5, 10, 20, 1, [(9, 10), (0, 10)]),
        ([10, 10, 10, 8, 6, 6, 6], 10, 20, 2, [(6, 6), (4, 6), (2, 10), (0, 10)]),
        ([10, 10, 8, 12, 12], 10, 20, 2, [(4, 12), (3, 12), (1, 10), (0, 10)]),
        ([10, 6, 10, 6, 8, 6, 6], 10, 20, 2, [(6, 6), (1, 6), (2, 10), (0, 10)]),
        ([10, 10, 8, 6, 12], 10, 20, 3, [(6, 0), (1, 10), (0, 10)]),
    ],
)
def test_shape_classes(columns, rows_total, cols_total, class_num, keypoints):
    points = column_points(columns)
    got_class, got_keypoints = clusterpeak(points, [0] * rows_total, [0] * cols_total, None, "q")
    assert (got_class, pairs(got_keypoints)) == (class_num, keypoints)


def test_class_three_rounds_halves_to_even():
    # The turn at (2, 11) after (0, 10) gives slope 0.5: 10.5 -> 10, 11.5 and 12.5 -> 12.
    points = [Point(0, 10), Point(2, 11), Point(3, 13), Point(4, 10)]
    class_num, keypoints = clusterpeak(points, [0] * 6, [0] * 20, None, "q")
    assert class_num == 3 and pairs(keypoints) == [(5, 12), (0, 10), (0, 10)]


def test_clusterpeak_sorts_in_place_and_returns_the_callers_points():
    points = column_points([10, 10, 10], rows=[2, 0, 1])
    original = list(points)
    class_num, keypoints = clusterpeak(points, [0] * 3, [0] * 20, None, "q")
    assert [p.x for p in points] == [0, 1, 2]
    assert class_num == 1 and keypoints[0] is original[0] and keypoints[1] is original[1]
