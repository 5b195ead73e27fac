"""Power-shift task: how the resonator dip moves with readout power, per qubit."""

import numpy as np

from tessivar.task.powershift.shiftdetect import ShiftDetector
from tessivar._parallel import map_qubits
from tessivar.task import BaseAnalysis
from tessivar.task._docs import run_doc


class LineProcessingPipeline(BaseAnalysis):
    def __init__(self, *args, **kwargs):
        super().__init__()

    def preprocess(self, data):
        if isinstance(data, np.ndarray):
            data = data.item()
        image = data["image"]
        q_list = image.keys()
        freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list = [], [], [], []
        for q in q_list:
            record = image[q]
            freq, amp, iq_avg = record[0], record[1], record[2].T
            freq_list.append(freq)
            amp_list.append(amp)
            iq_avg_amp_list.append(np.abs(iq_avg))
            iq_avg_phy_list.append(np.angle(iq_avg))
        return freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list

    def detect_shifts(self, freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list):
        class_num_list, keypoints_list, confs = [], [], []
        q_list = list(q_list)

        def one(i):
            return self.detect_single_shift(freq_list[i], amp_list[i], iq_avg_amp_list[i],
                                            iq_avg_phy_list[i], q_list[i])

        results = map_qubits(one, range(len(freq_list)))
        for result in results:
            class_num_list.append(result.get("class_num"))
            keypoints_list.append(result.get("keypoints"))
            confs.append(result.get("conf"))
        return class_num_list, keypoints_list, confs, q_list

    def detect_single_shift(self, freq, amp, iq_avg_amp, iq_avg_phy, q):
        detector = ShiftDetector(freq, amp, iq_avg_amp, iq_avg_phy, q)
        class_num, keypoints, conf = detector.detect_shift()
        return {"class_num": class_num, "keypoints": keypoints, "conf": conf}

    def run(self, data, single=False, *args, **kwargs):
        freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list = self.preprocess(data)
        if single:
            # One qubit: the first of the file, answered as its single-qubit mapping.
            return self.detect_single_shift(
                freq_list[0], amp_list[0], iq_avg_amp_list[0], iq_avg_phy_list[0], list(q_list)[0]
            )
        class_num_list, keypoints_list, confs, q_names = self.detect_shifts(
            freq_list, amp_list, iq_avg_amp_list, iq_avg_phy_list, q_list
        )
        return {
            "q_list": q_names,
            "confs": confs,
            "class_num_list": class_num_list,
            "keypoints_list": keypoints_list,
        }

    run.__doc__ = run_doc(
        'How the resonator dip of every qubit moves with readout power.',
        """
        0. ``freq``, shape (F,): the frequency axis in Hz.
        1. ``amp``, shape (P,): the readout power settings.
        2. ``iq``, complex, shape (P, F): row i is the sweep at power ``amp[i]``.
           A real map finds no line (class 5, confidence -1), nor does a dip
           spanning 10 or less in |iq| (each power row's smoothed maximum less
           its minimum, in the file's own units: linear |S21| or volts): send
           the digitiser's raw units, or |S21| scaled so that the dip is tens
           deep.
        A record of another form fails the file.
        """,
        """
        ``{"q_list", "confs", "class_num_list", "keypoints_list"}``: per qubit, in
        file order, its name, confidence, shape class (1, 2, 3 or 5) and key
        points [Hz, power]. With `single`, the first qubit's result.

        The class names the shape of the dip's path down the rows of ``iq``, in
        the file's row order; a line's first and last rows are key points:

        - 1: one line at one frequency (a jump between two rows is not a
          shift: the shorter run is taken at the longer run's frequency); key
          points its last row, then its first.
        - 2: the dip moves away over at least two rows and its last rows lie
          on the side it moved to: two lines; key points the later line's
          (that of the later rows, whatever its frequency) last and first
          rows, then the earlier line's last and first rows.
        - 3: the dip moves away, but its last rows lie back at its first
          frequency or beyond: the first line continued by a straight line
          along the move to the last row or the sweep's edge; key points the
          straight line's end, then the first line's last and first rows.
        - 5: no dip in any row, no key points, confidence -1.
        """)
