"""Input helpers of the pulse-calibration tasks: the "image" mapping of a decoded file and
float rows for the core."""

import numpy as np

from tessivar._rows import real_valued


def unwrap(data):
    """The mapping inside a decoded file: an array gives its single item (NumPy refuses an
    array of any other size); anything else is taken as it is."""
    if isinstance(data, np.ndarray):
        return data.item()
    return data


def image_mapping(data):
    """The value of "image"; the content must be a dict that has it."""
    data = unwrap(data)
    if not isinstance(data, dict) or "image" not in data:
        raise ValueError("数据格式无效，缺少 'image' 键")
    return data["image"]


def real_array(a):
    """``a`` as an array of real numbers; a float cast would read numbers out of strings and
    drop the imaginary part of complex values, so those are refused."""
    a = real_valued(a)
    if a.dtype.kind not in "biuf":
        raise TypeError(f"数据必须是实数数组，收到类型 {a.dtype}")
    return a


def float_row(a):
    """``a`` as a contiguous one-dimensional float64 array (any shape flattened)."""
    return np.ascontiguousarray(real_array(a), dtype=np.float64).reshape(-1)
