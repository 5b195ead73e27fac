"""Single-shot readout task: separation score and threshold information of every qubit."""

import numpy as np

from tessivar import _core
from tessivar.task import BaseAnalysis
from tessivar.task._docs import run_doc
# The scorer and the threshold routine are offered here as well; a qubit's analysis computes
# both in one call of the core (analyse_shots), which shares the clouds' statistics.
from .complexclassify import ComplexSignalClassify
from .threshold import analyse_shots, get_threshold_info

KEYS = ("sep_score", "threshold", "phi", "signal", "idle", "center", "params", "std", "cdf")
# The record of run leaves the centres out.
RESULT_KEYS = tuple(f"{key}_list" for key in KEYS if key != "center")


def _plain(value):
    """A NumPy scalar or zero-dimensional array as the plain Python value it holds."""
    if isinstance(value, np.generic) or (isinstance(value, np.ndarray) and value.ndim == 0):
        return value.item()
    return value


def _std_entry(value):
    if isinstance(value, (float, np.floating)):
        return float(value)
    if isinstance(value, np.ndarray):
        return value.tolist()
    return _plain(value)


class ComplexSignalClassifyPipeline(BaseAnalysis):
    """Scores the separation of every qubit's two readout clouds and adds their threshold
    information."""

    def __init__(self):
        super().__init__()

    def preprocess(self, data):
        """(s0_list, s1_list): each qubit's state-0 and state-1 shots, in file order."""
        image = data.item()["image"]
        s0_list, s1_list = [], []
        for name in image:
            record = image[name]
            s0_list.append(record[0])
            s1_list.append(record[1])
        return s0_list, s1_list

    def classify_single_signals(self, s0, s1):
        """The nine-key result of one qubit: its separation score and threshold information,
        NumPy values turned into plain ones."""
        sep_score, info = analyse_shots(s0, s1)
        threshold, phi = info["threshold"], info["phi"]
        signal = [v.tolist() for v in info["signal"]]
        idle = [v.tolist() for v in info["idle"]]
        center = [_plain(v) for v in info["center"]]
        params = [v.tolist() for v in info["params"]]
        std = [_std_entry(v) for v in info["std"]]
        threshold, phi = _plain(threshold), _plain(phi)
        cdf = [v.tolist() for v in info["cdf"]]
        return {"sep_score": sep_score, "threshold": threshold, "phi": phi, "signal": signal,
                "idle": idle, "center": center, "params": params, "std": std, "cdf": cdf}

    def classify_signals(self, s0_list, s1_list):
        """Nine lists, one entry per qubit, in the order of the single-qubit keys."""
        lists = tuple([] for _ in KEYS)
        for i in range(len(s0_list)):
            _core.cancel.check()  # qubits are analysed one by one: a cancelled file stops here
            result = self.classify_single_signals(s0_list[i], s1_list[i])
            for key, out in zip(KEYS, lists):
                out.append(result.get(key))
        return lists

    def run(self, data, single=False, *args, **kwargs):
        s0_list, s1_list = self.preprocess(data)
        if single:
            if not s0_list:
                raise ValueError("文件中没有量子比特数据")
            return self.classify_single_signals(s0_list[0], s1_list[0])
        lists = self.classify_signals(s0_list, s1_list)
        return dict(zip(RESULT_KEYS, (v for key, v in zip(KEYS, lists) if key != "center")))

    run.__doc__ = run_doc(
        'Separation score and threshold information of every qubit.',
        """
        0. ``s0``, complex, shape (N0,): one IQ point (I + 1j*Q) per shot with the
           qubit prepared in state 0.
        1. ``s1``, complex, shape (N1,): the same in state 1.
        Real shots fail with "Singular matrix", an (N, 2) array of I and Q
        columns with a shape error; any malformed record fails the file.
        """,
        """
        ``{"sep_score_list", "threshold_list", "phi_list", "signal_list",
        "idle_list", "params_list", "std_list", "cdf_list"}``: one entry per
        qubit in file order: the separation score (0 to 1), the readout
        threshold along the rotation angle ``phi``, and the threshold analysis
        (projected shots of both states, fitted parameters, widths, cumulative
        distributions). With `single`, the nine-key result of the first qubit
        (the same values and "center").

        For qubit q, ``signal_list[q]`` and ``idle_list[q]`` are two rows, the
        shots of state 0 then of state 1 projected on the axis at angle
        ``phi_list[q]`` from the state-0 centre to the state-1 centre
        (Re(z·e^(-i·phi))) and across it (Im(z·e^(-i·phi))); a shot at or below
        ``threshold_list[q]`` reads 0. ``sep_score`` is 1 - exp(-d/5) for the
        distance d of the two centres in standard deviations of the clouds:
        d = -5·ln(1 - sep_score), and two round Gaussian clouds read at the best
        threshold give the fidelity (P(0|0) + P(1|1))/2 = Φ(d/2) (a score of
        0.45 means 0.93, 0.63 means 0.994). The fidelity measured on the shots is
        the largest value of the fourth row of ``cdf_list[q]``.

        ``params_list[q]`` is 2 × 7, in the frame turned by ``phi`` (along the
        axis, across it): columns 0 and 1 the centres of clouds 0 and 1 (row 0
        along, row 1 across); columns 2 and 3 the half-widths of cloud 0 and
        cloud 1 along their own major (row 0) and minor (row 1) axes; columns
        4 and 5 their widths along (row 0) and across (row 1) the axis; column
        6 the angle of the major axis in the frame, of cloud 0 (row 0) and
        cloud 1 (row 1). ``std_list[q]`` is columns 4 and 5 alone, as 2 × 2.
        """,
        """
        ValueError
            With `single`, when the file holds no qubit.
        """)
