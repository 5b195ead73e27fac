"""Image line detector for power-shift maps.

The map is treated as an image: pixels clearly below their row neighbourhood form the line,
which is cleaned with morphology, traced into contours, merged and reduced to the x position
of its two ends, a shape class, key points and a confidence. The image steps run in the
OpenCV-linked module ``tessivar._imaging``; the bookkeeping on points stays here.
"""

import numpy as np

from tessivar import _imaging

# Two x positions within this distance are the same column.
SAME_X = 1e-06


def _column(points, x_position):
    return [p for p in points if abs(p[0] - x_position) < SAME_X]


class LineDetector:
    """核心线条检测与分析类"""

    def gaussian_kernel(self, kernel_size, sigma):
        """创建高斯核"""
        offsets = np.linspace(-(kernel_size // 2), kernel_size // 2, kernel_size)
        kernel = np.exp(-(offsets**2) / (2 * sigma**2))
        return kernel / np.sum(kernel)

    def apply_horizontal_gaussian_filter(self, data, kernel_size=3, sigma=1.0):
        """应用横向高斯滤波"""
        if kernel_size % 2 == 0:
            kernel_size += 1
        kernel = self.gaussian_kernel(kernel_size, sigma)
        data = np.asarray(data)
        filtered = _imaging.row_filter(
            np.ascontiguousarray(data, dtype=np.float64), np.ascontiguousarray(kernel, dtype=np.float64)
        )
        return filtered.astype(data.dtype)

    def find_closest_valid_x(self, target_x, candidate_points, white_regions, max_attempts=10):
        """寻找最接近目标x且在白色区域有对应点的x值"""
        white_x = [p[0] for p in white_regions]
        if not white_x:
            return None
        candidate_x = sorted(set(p[0] for p in candidate_points))
        if not candidate_x:
            return None
        candidate_distances = sorted(((x, abs(x - target_x)) for x in candidate_x), key=lambda c: c[1])
        for x, _ in candidate_distances[:max_attempts]:
            if _column(white_regions, x):
                return x
        closest_white_x = min(white_x, key=lambda wx: abs(wx - target_x))
        return closest_white_x

    def detect_lines(self, x, y, value, q_name, kernel_size=7, sigma=1.5, min_line_length=7,
                     edge_percent=15, nearby_pixels=3, max_adjust_attempts=10):
        """检测线条并计算x均值，确保调整后的x均值必须位于白色区域

        Parameters
        ----------
        x, y : ndarray
            Axes of the image's columns and rows.
        value : array_like
            The image, rows by columns.
        q_name : str
            The qubit's name; not used.
        kernel_size, sigma : optional
            Horizontal Gaussian filter of the high-pass step.
        min_line_length : int, optional
            Fewest rows a traced contour must span to count as a line.
        edge_percent : float, optional
            Width, in percent of the x range, of the edge bands.
        nearby_pixels : int, optional
            Distance within which an edge line joins a central one.
        max_adjust_attempts : int, optional
            Tries at moving an end's mean x onto a white column.

        Returns
        -------
        lines : list
            The merged line as one list of ``(x, y)`` points, or empty.
        high_pass : ndarray
            The horizontal high-pass image.
        high_pass_morph : ndarray
            Its thresholded and cleaned binary image.
        x_mean_results : dict or None
            The mean x at both ends of the line, moved onto white columns.
        white_regions : list
            The ``(x, y)`` points of the thresholded image.
        """
        original = np.asarray(value).astype(np.float32)
        filtered = self.apply_horizontal_gaussian_filter(original, kernel_size, sigma)
        high_pass = filtered - original
        if np.max(high_pass) == 0:
            return [], high_pass, np.zeros(high_pass.shape, dtype=np.float32), None, []

        threshold = np.mean(high_pass) + 0.6 * np.std(high_pass)
        high_pass_binary = _imaging.threshold_above(np.ascontiguousarray(high_pass), float(threshold))
        rows, cols = np.nonzero(high_pass_binary[: len(y), : len(x)] == 255)
        white_regions = [(x[j], y[i]) for i, j in zip(rows.tolist(), cols.tolist())]

        high_pass_morph, contours, extents = _imaging.clean_and_trace(high_pass_binary)
        lines = []
        for contour, extent in zip(contours, extents):
            # Judged by how many rows it spans: a straight stripe has only two vertices.
            if extent < min_line_length:
                continue
            line_points = [(x[c], y[r]) for c, r in contour.tolist() if 0 <= r < len(y) and 0 <= c < len(x)]
            if line_points:
                lines.append(line_points)

        x_mean_results = None
        if lines:
            lines, x_mean_results = self._merge_central_lines(
                x, lines, white_regions, edge_percent, nearby_pixels, max_adjust_attempts
            )
        return lines, high_pass, high_pass_morph, x_mean_results, white_regions

    def _merge_central_lines(self, x, lines, white_regions, edge_percent, nearby_pixels,
                             max_adjust_attempts):
        x_min, x_max = x.min(), x.max()
        x_range = x_max - x_min
        left_edge = x_min + x_range * edge_percent / 100
        right_edge = x_max - x_range * edge_percent / 100

        def is_in_center_region(point):
            px, py = point
            return left_edge <= px <= right_edge

        def has_center_points(line):
            return any(is_in_center_region(p) for p in line)

        def distance(point1, point2):
            return np.sqrt((point1[0] - point2[0]) ** 2 + (point1[1] - point2[1]) ** 2)

        def are_lines_nearby(line1, line2, threshold):
            return any(distance(p1, p2) < threshold for p1 in line1 for p2 in line2)

        valid_lines = []
        for line in lines:
            if has_center_points(line) or any(
                other_line is not line and has_center_points(other_line)
                and are_lines_nearby(line, other_line, nearby_pixels)
                for other_line in lines
            ):
                valid_lines.append(line)
        if not valid_lines:
            return [], None

        merged_points = sorted((p for line in valid_lines for p in line), key=lambda p: (p[0], p[1]))
        unique_points = [merged_points[0]]
        for p in merged_points[1:]:
            if distance(p, unique_points[-1]) > 1e-6:
                unique_points.append(p)
        return [unique_points], self._end_positions(x, unique_points, white_regions, max_adjust_attempts)

    def _end_positions(self, x, points, white_regions, max_adjust_attempts):
        ys = [p[1] for p in points]
        y_min, y_max = min(ys), max(ys)
        y_range = y_max - y_min
        y_min_threshold = y_min + 0.05 * y_range
        y_max_threshold = y_max - 0.05 * y_range
        ymin_points = [p for p in points if p[1] <= y_min_threshold]
        ymax_points = [p for p in points if p[1] >= y_max_threshold]
        x_minavg = np.mean([p[0] for p in ymin_points]) if ymin_points else None
        x_maxavg = np.mean([p[0] for p in ymax_points]) if ymax_points else None
        adjusted_min, min_white = self._snap(x_minavg, ymin_points, white_regions, max_adjust_attempts)
        adjusted_max, max_white = self._snap(x_maxavg, ymax_points, white_regions, max_adjust_attempts)
        if adjusted_min is None and adjusted_max is None:
            return None
        return {
            "y_min": y_min,
            "y_max": y_max,
            "y_min_threshold": y_min_threshold,
            "y_max_threshold": y_max_threshold,
            "original_x_minavg": x_minavg,
            "original_x_maxavg": x_maxavg,
            "adjusted_x_minavg": adjusted_min,
            "adjusted_x_maxavg": adjusted_max,
            "x_minavg_white_points": min_white,
            "x_maxavg_white_points": max_white,
            "ymin_points_count": len(ymin_points),
            "ymax_points_count": len(ymax_points),
            "x": x,
        }

    def _snap(self, x_avg, end_points, white_regions, max_adjust_attempts):
        """Moves an end's mean x onto a column with white pixels: (adjusted x, its white points)."""
        if x_avg is None or not white_regions:
            return None, []
        white_points = _column(white_regions, x_avg)
        if white_points:
            return x_avg, white_points
        adjusted = self.find_closest_valid_x(x_avg, end_points, white_regions, max_attempts=max_adjust_attempts)
        if adjusted is None:
            return None, []
        return adjusted, _column(white_regions, adjusted)

    def classify_image(self, x, x_mean_results, vertical_length_threshold=0.3):
        """根据x均值结果对图像进行分类"""
        if not x_mean_results:
            return "class5", "无有效x均值结果，默认分类为class5"
        x_minavg = x_mean_results.get("adjusted_x_minavg")
        x_maxavg = x_mean_results.get("adjusted_x_maxavg")
        if x_minavg is None or x_maxavg is None:
            return "class5", "x_minavg或x_maxavg无法调整到白色区域内"
        x_min_pts = x_mean_results["x_minavg_white_points"]
        x_max_pts = x_mean_results["x_maxavg_white_points"]
        x_min, x_max = np.min(x), np.max(x)
        x_range = x_max - x_min
        mid20_low, mid20_high = x_min + 0.3 * x_range, x_min + 0.7 * x_range

        y_total_length = _line_height(x_mean_results, x_min_pts, x_max_pts)
        x_min_ratio = _vertical_ratio(x_min_pts, y_total_length)
        x_max_ratio = _vertical_ratio(x_max_pts, y_total_length)
        is_much_right = (x_maxavg - x_minavg) > 0.15 * x_range
        is_xmin_in_mid20 = mid20_low <= x_minavg <= mid20_high

        threshold = vertical_length_threshold
        if not is_xmin_in_mid20 or is_much_right:
            return "class5", (
                f"x_minavg不在中间20%区域（{mid20_low:.2f}-{mid20_high:.2f}）或x_maxavg比x_minavg靠右很多: "
                f"{x_maxavg - x_minavg:.2f} > {0.15 * x_range:.2f}"
            )
        if abs(x_maxavg - x_minavg) < 0.05 * x_range:
            return "class1", (
                f"x_minavg（{x_minavg:.2f}）与x_maxavg（{x_maxavg:.2f}）相差较小: "
                f"{abs(x_maxavg - x_minavg):.2f} < {0.05 * x_range:.2f}，判定为垂直于x轴"
            )
        if x_min_ratio >= threshold and x_max_ratio >= threshold:
            return "class2", (
                f"底部垂直占比{_percent(x_min_ratio)}%和顶部垂直占比{_percent(x_max_ratio)}% "
                f"均超过{_percent(threshold)}%，判定为两端都有垂直部分"
            )
        if x_min_ratio >= threshold:
            return "class3", (
                f"仅底部垂直占比{_percent(x_min_ratio)}%超过{_percent(threshold)}%，判定为底部垂直倾斜向上"
            )
        return "class4", (
            f"底部垂直占比{_percent(x_min_ratio)}% < {_percent(threshold)}%，判定为整体倾斜向上"
        )

    def select_special_points(self, class_name, x_mean_results, lines):
        """根据分类结果选择特殊点"""
        if not x_mean_results or not lines:
            return []
        adjusted_x_minavg = x_mean_results.get("adjusted_x_minavg")
        adjusted_x_maxavg = x_mean_results.get("adjusted_x_maxavg")
        y_max = x_mean_results.get("y_max", 0)
        # The bottom end lies at the line's lowest y, like the top end at its highest.
        y_min = x_mean_results.get("y_min", 0)
        special_points = []
        if adjusted_x_minavg is None:
            return special_points
        all_line_points = [p for line in lines for p in line]

        ends = [[adjusted_x_minavg, y_min], [adjusted_x_maxavg, y_max]]
        if class_name == "class1":
            special_points += [[adjusted_x_minavg, y_min], [adjusted_x_minavg, y_max]]
        elif class_name in ("class2", "class3", "class4") and adjusted_x_maxavg is not None:
            special_points += ends
            if class_name in ("class2", "class3"):
                special_points += _column_end(all_line_points, adjusted_x_minavg, top=True)
            if class_name == "class2":
                special_points += _column_end(all_line_points, adjusted_x_maxavg, top=False)

        seen, unique_points = set(), []
        for point in special_points:
            key = (round(point[0], 6), round(point[1], 6))
            if key not in seen:
                seen.add(key)
                unique_points.append(point)
        return sorted(unique_points, key=lambda p: p[0])

    def calculate_confidence(self, keypoints, lines):
        """计算可信度：关键点连接后代表lines中点的程度"""
        if keypoints is None or len(keypoints) < 2 or not lines:
            return 0.0
        sorted_keypoints = sorted(keypoints, key=lambda p: (-p[1], p[0]))
        all_line_points = [p for line in lines for p in line]
        if not all_line_points:
            return 0.0
        segments = []
        for (x1, y1), (x2, y2) in zip(sorted_keypoints, sorted_keypoints[1:]):
            line_len = np.sqrt((x2 - x1) ** 2 + (y2 - y1) ** 2)
            if line_len >= 1e-06:
                segments.append((x1, y1, x2, y2, line_len))

        # Each point counts with its distance to the nearest segment of the polyline.
        total_min_distances = 0.0
        if segments:
            for px, py in all_line_points:
                total_min_distances += min(_segment_distance(px, py, s) for s in segments)
        avg_distance = total_min_distances / len(all_line_points)

        pxs = [p[0] for p in all_line_points]
        pys = [p[1] for p in all_line_points]
        max_possible_dist = np.sqrt((max(pxs) - min(pxs)) ** 2 + (max(pys) - min(pys)) ** 2)
        if max_possible_dist < 1e-06:
            return 1.0
        confidence = max(0.0, 1.0 - avg_distance / max_possible_dist)
        return round(float(confidence), 4)


def _segment_distance(px, py, segment):
    x1, y1, x2, y2, line_len = segment
    t = ((px - x1) * (x2 - x1) + (py - y1) * (y2 - y1)) / line_len**2
    t = max(0, min(1, t))
    proj_x, proj_y = x1 + t * (x2 - x1), y1 + t * (y2 - y1)
    return np.sqrt((px - proj_x) ** 2 + (py - proj_y) ** 2)


def _column_end(points, x_position, top):
    """[[x, y]] of the column's top (largest y) or bottom point; [] for an empty column."""
    column = _column(points, x_position)
    if not column:
        return []
    pick = max if top else min
    end = pick(column, key=lambda p: p[1])  # the first of equal y wins
    return [[end[0], end[1]]]


def _line_height(x_mean_results, x_min_pts, x_max_pts):
    if "y_max" in x_mean_results and "y_min" in x_mean_results:
        return x_mean_results["y_max"] - x_mean_results["y_min"]
    y_vals = [p[1] for p in list(x_min_pts) + list(x_max_pts)]
    return max(y_vals) - min(y_vals) if len(y_vals) > 1 else 1


def _vertical_ratio(points, y_total_length):
    y_vals = [p[1] for p in points]
    length = max(y_vals) - min(y_vals) if len(y_vals) > 1 else 0
    return 0 if y_total_length == 0 else length / y_total_length


def _percent(value):
    return int(value * 100)
