"""Steps the two resonator-dip pipelines share.

Both pipelines unpack the file's (frequency, amplitude, phase) records the same way, condition
every phase the same way and gather one (peaks, confs, freqs) entry per qubit; they differ only
in the detector class their own module binds.
"""

import numpy as np

from tessivar import _core
from tessivar._parallel import map_qubits
from tessivar._rows import float_row, real_valued

# Keys of one qubit's dip mapping and of the task's result record, in this order.
DIP_KEYS = ("peaks", "confs", "freqs")
RESULT_KEYS = ("peaks", "confs", "freqs_list")


def _not_a_sweep(values):
    return f"扫描数据必须是一维数组，实际形状为 {values.shape}"


def as_floats(values):
    """A contiguous float64 copy (or view) of a one-dimensional sequence for the core."""
    values = real_valued(values)
    # A cast would keep only the real part of a complex S21, or read numbers out of strings.
    if values.dtype.kind not in "biuf":
        raise TypeError(f"频率、幅度和相位必须是实数数组，收到类型 {values.dtype}")
    return float_row(values, _not_a_sweep)


def condition_phase(phi):
    """The measured phase as the detectors take it: the finite samples unwrapped, non-finite
    samples filled from their finite neighbours, and its straight-line trend over the samples
    removed."""
    return _core.dips.condition_phase(as_floats(phi))


def preprocess(data):
    """``(x_list, amp_list, phi_list)``: every qubit's frequency and amplitude as stored and its
    conditioned phase, in the order of the file's "image" mapping."""
    if isinstance(data, np.ndarray):
        data = data.item()
    image = data["image"]
    x_list, amp_list, phi_list = [], [], []
    for name in image.keys():
        record = image[name]
        x, amp, phi = record[0], record[1], record[2]
        x_list.append(x)
        amp_list.append(amp)
        phi_list.append(condition_phase(phi))
    return x_list, amp_list, phi_list


def dip_mapping(peaks, confs, freqs):
    """One qubit's dips under the keys "peaks", "confs" and "freqs"."""
    return {"peaks": np.array(peaks).tolist(), "confs": confs, "freqs": freqs}


def detect_peaks(pipeline, x_list, amp_list, phi_list):
    """``(peaks_list, confs_list, freqs_list)``, one entry per position of ``x_list``."""
    lists = ([], [], [])
    def one(i):
        return pipeline.detect_single_peak(x_list[i], amp_list[i], phi_list[i])

    for result in map_qubits(one, range(len(x_list))):
        for key, out in zip(DIP_KEYS, lists):
            out.append(result.get(key, None))
    return lists


def run(pipeline, data, single):
    """The task's result record, or with ``single`` the dip mapping of the file's first qubit."""
    x_list, amp_list, phi_list = pipeline.preprocess(data)
    if single:
        if not x_list:
            return {key: [] for key in DIP_KEYS}
        return pipeline.detect_single_peak(x_list[0], amp_list[0], phi_list[0])
    return dict(zip(RESULT_KEYS, pipeline.detect_peaks(x_list, amp_list, phi_list)))


def reported(index, confidence, offset, x):
    """A detector's result tuple from the core's trimmed indices and confidences: indices into
    the sweep as passed in, confidences, and the frequencies read from the trimmed ``x`` (so
    they keep the axis' number type)."""
    return (index + offset).tolist(), confidence.tolist(), x[index].tolist()
