"""The kit's fitter objects done the SciPy way, for benchmarks that drive the task workers.

Thin adapters over the one NumPy/SciPy reference of the kit (tests/reference/kit.py): each
class has the fit member and return tuple that its worker reads, so a worker can run with
it in place of the compiled fitter.
"""

from tests.reference import kit as ref


class T1_Fit:
    def __init__(self, b_lim=0.0):
        self.b_lim = b_lim

    def func(self, x, paras):
        return ref.t1_model(x, paras, self.b_lim)

    def fitT1(self, x, y, s=None):
        return ref.fit_t1(x, y, b_lim=self.b_lim), self.func, 0


class Rabi_Fit:
    def fitRabi(self, x, y):
        res, xi, yi = ref.fit_rabi(x, y)
        return res, ref.rabi_model, x, y, xi, yi


class T2_Fit:
    def fitT2(self, x, y):
        res, xi, yi = ref.fit_t2(x, y)
        return res, ref.t2_model, x, y, xi, yi


class RB_Fit:
    def fitRB(self, x, y):
        return ref.fit_rb(x, y), ref.rb_model
