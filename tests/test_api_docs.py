"""The public API documents its parameters and results, and the examples in it hold."""

import doctest
import importlib
import inspect

import pytest

# Modules whose classes show examples.
WITH_EXAMPLES = ["tessivar.task.t1.optimize", "tessivar.task.rabi.optimize",
                 "tessivar.task.rabi_cos_peak.optimize", "tessivar.task.t1.pipeline",
                 "tessivar.task.rabi_cos_peak.peakdetector"]

# Whose documentation a reader opens first: the fitters, the pipelines' run and each
# detector's main method.
DOCUMENTED = [
    ("tessivar.task.t1.optimize", "T1_Fit.fitT1"),
    ("tessivar.task.rabi.optimize", "Rabi_Fit.fitRabi"),
    ("tessivar.task.t2.optimize", "T2_Fit.fitT2"),
    ("tessivar.task.rabi_cos_peak.optimize", "Cos_Fit.fitCos"),
    ("tessivar.task.rb.optimize", "RB_Fit.fitRB"),
    ("tessivar.task.rabi.pipeline", "RabiFitPipeline.run"),
    ("tessivar.task.t1.pipeline", "T1FitPipeline.run"),
    ("tessivar.task.s21peak.pipeline", "SharpPeakDetectPipeline.run"),
    ("tessivar.task.opt_pipulse.pipeline", "CommonPeakDetectPipeline.run"),
    ("tessivar.task.powershift.pipeline", "LineProcessingPipeline.run"),
    ("tessivar.task.s21peak.peakdetect", "SharpPeakDetector.detect_sharp_peaks"),
    ("tessivar.task.s21peakmulti.peakdetect", "SharpPeakDetector.detect_sharp_peaks"),
    ("tessivar.task.s21vflux.peakdetect", "SharpPeakDetector.detect_sharp_peaks"),
    ("tessivar.task.spectrum.peakdetector", "PeakDetector.detect"),
    ("tessivar.task.rabi_cos_peak.peakdetector", "PeakDetector.detect_first_peak"),
    ("tessivar.task.delta.peakdetector", "PeakDetector.find_common_peaks"),
    ("tessivar.task.opt_pipulse.peakdetector", "PeakDetector.find_common_peaks"),
    ("tessivar.task.powershift.shiftdetect", "ShiftDetector.detect_shift"),
    ("tessivar.task.powershift.linemark", "LineDetector.detect_lines"),
    ("tessivar.task.singleshot.complexclassify", "ComplexSignalClassify.classify_complex_signals"),
]


def _member(module, dotted):
    owner = importlib.import_module(module)
    for name in dotted.split("."):
        owner = getattr(owner, name)
    return owner


@pytest.mark.parametrize("module, dotted", DOCUMENTED, ids=[f"{m}:{d}" for m, d in DOCUMENTED])
def test_main_methods_document_parameters_and_results(module, dotted):
    doc = inspect.getdoc(_member(module, dotted))
    sections = [s for s in ("Parameters\n----------", "Returns\n-------") if s in (doc or "")]
    # A method that takes nothing but self has no parameters to list.
    takes = len(inspect.signature(_member(module, dotted)).parameters) > 1
    assert sections == (["Parameters\n----------"] if takes else []) + ["Returns\n-------"]


@pytest.mark.parametrize("module", WITH_EXAMPLES)
def test_examples_in_the_documentation_hold(module):
    mod = importlib.import_module(module)
    finder, runner = doctest.DocTestFinder(), doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    for obj in vars(mod).values():
        if isinstance(obj, type) and obj.__module__ == mod.__name__:
            for test in finder.find(obj, module=False, globs={}):
                runner.run(test)
    results = runner.summarize(verbose=False)
    assert results.attempted > 0 and results.failed == 0
