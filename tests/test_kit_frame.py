"""The kit's class tree, constructors, revisions and bounds accept test."""

import importlib

import numpy as np
import pytest

REVISIONS = {
    "delta": "A", "opt_pipulse": "A", "rabi_cos_peak": "A",
    "rabi": "B", "ramsy": "B", "t2": "B",
    "rb": "C", "t1": "C",
}
CLASSES = ["MyBounds", "RowToRipe", "Exp_Fit", "Cos_Fit", "T1_Fit", "T2_Fit", "T2Envelope_Fit",
           "Rabi_Fit"]


def kit(package):
    return importlib.import_module(f"tessivar.task.{package}.optimize")


@pytest.mark.parametrize("package", sorted(REVISIONS))
def test_each_module_exposes_its_revision(package):
    m = kit(package)
    for name in CLASSES:
        assert getattr(m, name).__module__ == m.__name__
    assert hasattr(m, "RB_Fit") == (package == "rb")
    assert hasattr(m.RowToRipe, "safe_log_data") == (REVISIONS[package] != "A")
    # The member lookup order of the class tree.
    assert [c.__name__ for c in m.Rabi_Fit.__mro__] == [
        "Rabi_Fit", "T2_Fit", "Exp_Fit", "Cos_Fit", "RowToRipe", "object"]
    assert [c.__name__ for c in m.T2Envelope_Fit.__mro__] == [
        "T2Envelope_Fit", "Exp_Fit", "Cos_Fit", "RowToRipe", "object"]
    assert m.T1_Fit.__bases__ == (object,)
    assert m.T2_Fit.func is m.Exp_Fit.func


def test_modules_do_not_share_classes():
    assert kit("t1").T1_Fit is not kit("rb").T1_Fit
    assert kit("rabi").Rabi_Fit is not kit("ramsy").Rabi_Fit


def test_constructors_store_their_arguments():
    m = kit("rabi")
    r = m.Rabi_Fit()
    assert (r.T1, r.phi, r.responsetime, r.funcname, r.envelopemethod) == (
        20000, np.pi / 2, 100, None, None)
    t = m.T2_Fit()
    assert (t.T1, t.phi, t.responsetime, t.envelopemethod) == (35000, 0, 100, None)
    env = m.T2Envelope_Fit()
    assert not hasattr(env, "phi") and not hasattr(env, "T1")
    t1 = kit("t1").T1_Fit()
    assert (t1.T1_limt, t1.b_lim) == (100000.0, 0.0)
    rb = kit("rb").RB_Fit(1, 2)
    assert (rb.A, rb.B) == (1, 2)
    assert m.Cos_Fit().phi is None and m.Cos_Fit(0.5).phi == 0.5
    assert m.Exp_Fit("gauss").funcname == "gauss"
    c = m.T2_Fit(1, 2, 3, "plain", "hilbert")
    assert (c.responsetime, c.T1, c.phi, c.funcname, c.envelopemethod) == (1, 2, 3, "plain", "hilbert")


def test_t2_fitters_default_to_the_gauss_decay():
    # Built with their defaults they must be able to fit: only "gauss" gives four decay values.
    m = kit("t2")
    assert m.T2_Fit().funcname == "gauss"
    assert m.T2Envelope_Fit().funcname == "gauss"
    assert m.Rabi_Fit().funcname is None


@pytest.mark.parametrize("xmin, xmax, x_new, expected", [
    ([0, 0], [1, 1], [1, 0], True),
    ([0, 0], [1, 1], [1.0000001, 0.5], False),
    ([0, 0], [1, 1], [np.nan, 0.5], False),
    ([0, -np.inf], [1, np.inf], [0.5, 1e300], True),
    (None, None, [1.1, -1.1], True),
    (None, None, [1.2, 0], False),
])
def test_bounds_accept_test(xmin, xmax, x_new, expected):
    from tessivar import _core
    m = kit("t1")
    b = m.MyBounds() if xmin is None else m.MyBounds(xmin=xmin, xmax=xmax)
    x = np.array(x_new)
    assert b(x_new=x, f_new=1.0, x_old=x, f_old=2.0) is expected
    # The core's accept test judges alike.
    assert _core.kit.bounds_test(x, b.xmin.astype(float), b.xmax.astype(float)) is expected


def test_bounds_needs_the_candidate():
    with pytest.raises(KeyError):
        kit("t1").MyBounds()(f_new=1.0)


def test_native_bounds_test_refuses_bounds_of_another_length():
    from tessivar import _core
    with pytest.raises(ValueError):
        _core.kit.bounds_test(np.zeros(3), np.zeros(2), np.ones(3))
    with pytest.raises(ValueError):
        _core.kit.bounds_test(np.zeros(2), np.zeros(2), np.ones(5))
