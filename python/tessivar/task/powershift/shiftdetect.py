"""Power-shift detection: one resonator dip per power row, traced into segments.

The dip search of every row runs in the core in one call per qubit; the segment walks and
the shape classes stay here, because they work on the caller's own `Point` objects (the
tail merge moves points in place and the key points are references to them).
"""

from dataclasses import dataclass

import numpy as np

from tessivar._core import powershift as _core
from tessivar._rows import real_valued


@dataclass
class Point:
    """点类，包含行号(x)和列号(y)"""

    x: int
    y: int


def filter_points(points):
    """第一步：去掉行号是0或者1的点"""
    return [p for p in points if p.x > 1]


def _run_end(points, start, column, step):
    """Index just past the run of points in `column` that starts at `start`."""
    k = start
    while 0 <= k < len(points) and points[k].y == column:
        k += step
    return k


def _flattened(points, column):
    return [Point(p.x, column) for p in points]


def _turn_direction(diff1, second_move_direct):
    if diff1 < 0:
        return "left" if second_move_direct else "right"
    if diff1 > 0:
        return "right" if second_move_direct else "left"
    return None


def _tail_merge(vpoints_down, temp_points):
    """An excursion that lasts to the last point: the longer run gives the column."""
    down_last, top_last = vpoints_down[-1], temp_points[-1]
    if len(vpoints_down) >= len(temp_points):
        for p in temp_points:
            p.y = down_last.y
    else:
        for p in vpoints_down:
            p.y = top_last.y
    vpoints_down.extend(temp_points)


def process_downward(points):
    """第二步：从最低行号开始向下处理

    返回：(vpoints_down, 转折方向, 转折点的索引)
    """
    n = len(points)
    if n == 0:
        return [], None, -1
    vpoints_down, i, direction, turn_idx = [points[0]], 1, None, -1
    while i < n:
        current_col, prev_col = points[i].y, vpoints_down[-1].y
        if current_col == prev_col:
            vpoints_down.append(points[i])
            i += 1
            continue
        diff1 = current_col - prev_col
        j = _run_end(points, i + 1, current_col, 1)
        temp_points = points[i:j]
        second_move_direct = True
        if j < n:
            return_col = points[j].y
            k = _run_end(points, j, return_col, 1)
            if return_col == prev_col:
                vpoints_down.extend(_flattened(temp_points, prev_col))
                vpoints_down.extend(points[j:k])
                i = k
                continue
            diff2 = return_col - temp_points[0].y
            diff3 = return_col - prev_col
            if diff2 * diff1 < 0 and diff3 * diff1 < 0:
                second_move_direct = False
            direction = _turn_direction(diff1, second_move_direct)
            turn_idx = i
            break
        _tail_merge(vpoints_down, temp_points)
        i = j
    return vpoints_down, direction, turn_idx


def process_upward(points, direction, down_last_y):
    """第三步：从最高行号开始向上处理"""
    n = len(points)
    if n == 0:
        return []
    vpoints_top, i = [points[n - 1]], n - 2
    while i >= 0:
        current_y, prev_y = points[i].y, vpoints_top[-1].y
        if current_y == prev_y:
            vpoints_top.append(points[i])
            i -= 1
            continue
        j = _run_end(points, i - 1, current_y, -1)
        if j < 0 or points[j].y != prev_y:
            break
        temp_points = points[j + 1:i + 1][::-1]
        k = _run_end(points, j, points[j].y, -1)
        vpoints_top.extend(_flattened(temp_points, prev_y))
        vpoints_top.extend(points[m] for m in range(j, k, -1))
        i = k
    return vpoints_top


def _extrapolate(result, down_last, prev_point, max_row, max_col):
    """Continues the line through `prev_point` and `down_last` one row at a time."""
    delta_y = down_last.y - prev_point.y
    delta_x = down_last.x - prev_point.x
    next_row = down_last.x + 1
    if delta_x == 0:
        while next_row <= max_row:
            result.append(Point(next_row, down_last.y))
            next_row += 1
        return
    slope = delta_y / delta_x
    while next_row <= max_row:
        # round() sends halves to the even neighbour, as the line's columns need.
        new_col_rounded = round(down_last.y + slope * (next_row - down_last.x))
        if new_col_rounded < 0 or new_col_rounded > max_col:
            break
        result.append(Point(next_row, new_col_rounded))
        next_row += 1


def connect_segments(vpoints_down, vpoints_top, direction, all_points, turn_idx, amp, freq):
    down_last, top_last = vpoints_down[-1], vpoints_top[-1]
    result = list(vpoints_down)
    if direction == "left":
        on_turn_side = top_last.y < down_last.y
    else:
        on_turn_side = top_last.y > down_last.y
    if on_turn_side:
        result.extend(reversed(vpoints_top))
        keypoints = [vpoints_top[0], vpoints_top[-1], vpoints_down[-1], vpoints_down[0]]
        return result, 2, keypoints
    _extrapolate(result, down_last, all_points[turn_idx], len(amp) - 1, len(freq) - 1)
    keypoints = [result[-1], vpoints_down[-1], vpoints_down[0]]
    return result, 3, keypoints


def clusterpeak(original_points, amp, freq, iq_amp_ori, q):
    original_points.sort(key=lambda p: p.x)
    vpoints_down, direction, turn_idx = process_downward(original_points)
    vpoints_top = []
    if direction is not None and turn_idx != -1:
        down_last_y = vpoints_down[-1].y
        vpoints_top = process_upward(original_points, direction, down_last_y)
    if vpoints_down and not vpoints_top:
        class_num, keypoints = 1, [vpoints_down[-1], vpoints_down[0]]
    if vpoints_down and vpoints_top:
        _, class_num, keypoints = connect_segments(
            vpoints_down, vpoints_top, direction, original_points, turn_idx, amp, freq
        )
    if not vpoints_down and not vpoints_top:
        class_num, keypoints = 5, []
    return class_num, keypoints


class ShiftDetector:
    def __init__(self, freq, amp, iq_avg_amp, iq_avg_phy, q):
        self.freq = freq
        self.amp = amp
        self.iq_avg_amp = iq_avg_amp
        self.iq_avg_phy = iq_avg_phy
        self.q = q

    def smooth_data(self, y, smooth_window=3):
        """四阶巴特沃斯低通（截止 0.5）零相位滤波；不足 16 点时用末点补足后再截回。"""
        return _core.smooth_trace(np.ascontiguousarray(y, dtype=np.float64))

    def remove_continuous_edges_xyz_vectorized(self, x, y, z, threshold_ratio=0):
        """去掉 y 两端连续相等的样点，x、z 按同一区间截取；返回 (offset, x, y, z)。"""
        if len(x) <= 1:
            return 0, x, y, z
        start, end = _core.trim_flat_edges(np.ascontiguousarray(y, dtype=np.float64), threshold_ratio)
        return start, x[start:end + 1], y[start:end + 1], z[start:end + 1]

    def normalize_data(self, y):
        return (y - np.min(y)) / (np.max(y) - np.min(y))

    def detect_shift(self):
        """逐个功率行寻找谐振谷，连成竖直线段并分类；返回 (class_num, keypoints_ori, conf)。

        Returns
        -------
        class_num : int
            Shape class of the line: 1, 2, 3 or 5.
        keypoints_ori : list of [float, float]
            The key points as ``[frequency, power]``.
        conf : float
            Mean confidence of the row dips, or -1 when there is none.

        Raises
        ------
        ValueError
            When the two maps differ in shape or do not match the axes.
        """
        magnitude, phase = _checked_maps(self.freq, self.amp, self.iq_avg_amp, self.iq_avg_phy)
        rows, columns, peak_conf = _core.detect_shift_rows(
            np.ascontiguousarray(self.freq, dtype=np.float64), magnitude, phase
        )
        points = [Point(int(x), int(y)) for x, y in zip(rows, columns)]
        class_num, keypoints = clusterpeak(points, self.amp, self.freq, self.iq_avg_amp, self.q)
        keypoints_ori = [[float(self.freq[kp.y]), float(self.amp[kp.x])] for kp in keypoints]
        conf = float(np.mean(peak_conf)) if len(peak_conf) else -1
        return class_num, keypoints_ori, conf


def _checked_maps(freq, amp, iq_avg_amp, iq_avg_phy):
    """The two maps as contiguous float64 power x frequency arrays (no copy for the pipeline's
    own), after checking them against the axes."""
    for name, axis in (("频率轴", freq), ("功率轴", amp)):
        dtype = real_valued(axis).dtype
        if dtype.kind not in "biuf":  # a float cast would read numbers out of strings
            raise TypeError(f"{name}必须是实数数组，收到类型 {dtype}")
    magnitude = np.ascontiguousarray(np.asarray(iq_avg_amp, dtype=np.float64).T)
    phase = np.ascontiguousarray(np.asarray(iq_avg_phy, dtype=np.float64).T)
    if magnitude.ndim != 2 or phase.shape != magnitude.shape:
        raise ValueError(f"S21 幅度与相位矩阵必须是形状相同的二维数组: {magnitude.shape} 与 {phase.shape}")
    n_power, n_freq = magnitude.shape
    if len(freq) != n_freq or len(amp) != n_power:
        raise ValueError(
            f"频率轴长度 {len(freq)} 与功率轴长度 {len(amp)} 与 S21 矩阵形状 "
            f"({n_power}, {n_freq}) 不一致"
        )
    return magnitude, phase
