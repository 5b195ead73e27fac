"""The "image" mapping of a decoded file, as the pulse-calibration tasks read it."""

import numpy as np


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
