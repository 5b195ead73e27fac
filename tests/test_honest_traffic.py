"""The honest-traffic bench's comparison of two builds' answers: what it calls alike, what it
calls different, and how it groups failures."""

import pytest

from bench.honest_traffic import Run, agreement, outcome

FIT = {"status": "success", "T1": 15000.0, "fit": [0.95, 0.05]}
REFUSED = {"status": "failed", "error": "memory of this file, about 1324000000 bytes, exceeds"}


def run_of(answers, route="t1fit"):
    run = Run()
    run.answers = {key: (route, entry) for key, entry in answers.items()}
    return run


@pytest.mark.parametrize("this, baseline, expected", [
    ({"a": FIT, "b": REFUSED}, {"a": FIT, "b": REFUSED}, "2 of 2 alike (1 successes here)"),
    ({"a": FIT}, {"a": {**FIT, "T1": 15000.0 * (1 + 1e-9)}}, "1 of 1 alike (1 successes here)"),
    ({"a": FIT}, {"a": {**FIT, "T1": 15100.0}}, "0 of 1 alike (1 successes here); differ: a"),
    ({"a": FIT}, {"a": REFUSED}, "0 of 1 alike (1 successes here); differ: a"),
    ({"a": FIT, "b": FIT}, {"a": FIT},
     "1 of 1 alike (1 successes here), 1 answered by one build only"),
    ({"a": FIT}, {"b": FIT}, "nothing to compare"),
])
def test_answers_of_two_builds_compared(this, baseline, expected):
    assert agreement(run_of(this), run_of(baseline)) == expected


def test_fits_landing_in_other_minima_compared_by_their_shape():
    other = {**FIT, "T1": 91000.0}
    assert agreement(run_of({"a": FIT}, "rabi"), run_of({"a": other}, "rabi")).startswith("1 of 1")
    refused = run_of({"a": REFUSED}, "rabi")
    assert agreement(run_of({"a": FIT}, "rabi"), refused).startswith("0 of 1")


def test_failures_alike_but_for_their_figures_count_together():
    other = {**REFUSED, "error": REFUSED["error"].replace("1324000000", "1109000000")}
    assert outcome(REFUSED) == outcome(other) != outcome({**REFUSED, "error": "no thread"})
    assert outcome(FIT) == "success"
