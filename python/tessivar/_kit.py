"""The fitting kit, built once for the ``optimize`` modules of the task packages.

The classes are written once below, their revision-dependent members reading the
class attribute ``_revision``. Each task package's ``optimize`` module binds its own
copies in one of three revisions (A, B or C) through ``bind_kit``; the revisions
differ only in ``safe_log_data``, ``guessExp``, ``guessT1`` and the presence of
``RB_Fit``. Every model, cost, guess and fit is
computed by ``tessivar._core.kit``; these classes check and unpack Python
values, keep the class tree and member signatures, and build result records.
"""

import operator

import numpy as np

from tessivar import _core
from tessivar._rows import float_row

_k = _core.kit
Revision = _k.Revision

__all__ = ["OptimizeResult", "Revision", "bind_kit", "seed"]


def seed(value):
    """Seed the process-wide generator of the basin hopping (for reproducible tests)."""
    _k.seed(int(value))


class OptimizeResult(dict):
    """Result record of a fit: a mapping whose keys are also attributes."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError as e:
            raise AttributeError(name) from e

    __setattr__ = dict.__setitem__
    __delattr__ = dict.__delitem__

    def __dir__(self):
        return list(self.keys())

    def __repr__(self):
        if not self:
            return self.__class__.__name__ + "()"
        width = max(map(len, self.keys())) + 1
        return "\n".join(f"{k.rjust(width)}: {v!r}" for k, v in self.items())


def _hopping_record(d):
    # The fields of a basin-hopping result that callers read, under SciPy's names.
    return OptimizeResult(
        message=[d["message"]],
        success=bool(d["success"]),
        fun=np.float64(d["fun"]),
        x=d["x"],
        nit=int(d["nit"]),
        nfev=int(d["nfev"]),
        njev=int(d["njev"]),
    )


def _least_squares_record(d):
    fvec = d["fvec"]
    jac = d.get("jac")
    grad = jac.T @ fvec if jac is not None else None
    return OptimizeResult(
        x=d["x"],
        cost=np.float64(d["fun"]),
        fun=fvec,
        jac=jac,
        grad=grad,
        optimality=np.float64(d.get("optimality", np.nan)),
        active_mask=np.zeros(d["x"].shape, dtype=int),
        nfev=int(d["nfev"]),
        njev=int(d["njev"]) if d["njev"] else None,
        status=int(d["status"]),
        message=d["message"],
        success=bool(d["success"]),
    )


def _not_a_row(arr):
    return f"expected a one-dimensional array, got {arr.ndim} dimensions"


def _row(a):
    """A measured row or axis as a contiguous one-dimensional float array."""
    return float_row(a, _not_a_row)


def _params(p):
    return np.ascontiguousarray(p, dtype=np.float64).reshape(-1)


def _rows_last(y, axis):
    """y with `axis` moved last, as a contiguous 2-D block of rows, and the moved shape."""
    moved = np.moveaxis(np.asarray(y, dtype=np.float64), axis, -1)
    return np.ascontiguousarray(moved.reshape(-1, moved.shape[-1])), moved.shape


def _model(core_fn, x, paras, *extra):
    """Evaluate a core model on an x of any shape; a scalar x gives a scalar."""
    xa = np.asarray(x, dtype=np.float64)
    out = core_fn(np.ascontiguousarray(xa.reshape(-1)), _params(paras), *extra)
    return out.reshape(xa.shape)[()]


def _is(value, text):
    return isinstance(value, str) and value == text


def _optional_float(value):
    return None if value is None else float(value)


class MyBounds(object):
    """Inclusive bounds accept test of the basin hopping.

    Parameters
    ----------
    xmax, xmin : sequence of float, optional
        Upper and lower bound of every parameter.

    Called with the keyword ``x_new``, it returns True when every parameter lies
    within its bounds.
    """

    def __init__(self, xmax=[1.1, 1.1], xmin=[-1.1, -1.1]):
        self.xmax = np.array(xmax)
        self.xmin = np.array(xmin)

    def __call__(self, **kwargs):
        x = kwargs["x_new"]
        tmax = bool(np.all(x <= self.xmax))
        tmin = bool(np.all(x >= self.xmin))
        return tmax and tmin


class RowToRipe:
    """Conditioning of one measured row before a fit: smoothing, frequency estimate,
    envelopes and densifying. It holds no state."""

    def space(self, y):
        """Number of samples that carry signal, with a margin.

        Parameters
        ----------
        y : array_like
            One measured row of n samples.

        Returns
        -------
        int
            n, or the count of samples further than 5 % of the row's range from
            its mean plus ``int(0.1 * n)`` when that count is below ``0.9 * n``.

        Raises
        ------
        ValueError
            For an empty row.
        """
        return int(_k.space(_row(y)))

    def smooth(self, y, f0=0.1, axis=-1):
        """Zero-phase third-order Butterworth low-pass along one axis.

        Parameters
        ----------
        y : array_like
            Measured values; every row along `axis` is smoothed on its own.
        f0 : float, optional
            Cut-off as a fraction of the Nyquist frequency.
        axis : int, optional
            Axis along which to filter.

        Returns
        -------
        ndarray
            The smoothed values, of the shape of `y`.

        Raises
        ------
        ValueError
            For 12 samples or fewer along `axis`, or `f0` outside (0, 1).
        """
        rows, shape = _rows_last(y, axis)
        out = _k.smooth(rows, float(f0)).reshape(shape)
        return np.moveaxis(out, -1, axis)

    def fourier(self, x, y, axis=-1, detrend=True, zeroPadding=0, cycleExtension=1,
                window="boxcar", printinfo=False):
        """Dominant frequency of a row from its real FFT.

        Parameters
        ----------
        x : array_like or float
            The sample axis, or the sample spacing itself.
        y : array_like
            Measured values; every row along `axis` is analysed on its own.
        axis : int, optional
            Axis of the samples.
        detrend : bool, optional
            Subtract the row's mean first.
        zeroPadding : int, optional
            Zeros appended after the repeated row.
        cycleExtension : int, optional
            How many times the row is repeated before the transform.
        window : str, optional
            Window name, as ``scipy.signal.get_window`` knows it.
        printinfo : bool, optional
            Print the frequency resolution before and after padding.

        Returns
        -------
        f : float or ndarray
            Frequency of the largest-magnitude bin (zero frequency included) of
            each row, in cycles per unit of `x`.
        w : ndarray
            The frequency axis of the one-sided spectrum.
        yt : ndarray
            The complex one-sided spectrum, along `axis`.

        Raises
        ------
        ValueError
            For an unknown window name.
        """
        rows, shape = _rows_last(y, axis)
        n = shape[-1]
        if np.iterable(x):
            xs = np.asarray(x)
            sample = (np.max(xs) - np.min(xs)) / (len(xs) - 1)
        else:
            sample = x
        if printinfo:
            # An unknown window is refused before anything is printed.
            _core.signal.get_window(str(window), n)
            print(f"Computation resolution:{sample / n}")
        padding = operator.index(zeroPadding)
        cycles = operator.index(cycleExtension)
        f, w, yt = _k.fourier(float(sample), rows, bool(detrend), padding, cycles, str(window))
        if printinfo:
            length0 = n * cycles
            length = length0 + padding
            print(f"Computation resolution after zeroPadding:{sample / (length - length0 + n)}")
            print(f"Computation resolution after resample:{sample / length}")
        yt = np.moveaxis(yt.reshape(shape[:-1] + (w.size,)), -1, axis)
        f = f.reshape(shape[:-1])[()]
        return f, w, yt

    def envelope(self, y, responsetime=100):
        """Peak-hold envelope of a row.

        Parameters
        ----------
        y : array_like
            One measured row.
        responsetime : float, optional
            The held peak decays by ``responsetime / (responsetime + 1)`` per sample.

        Returns
        -------
        ndarray
            The envelope, as long as `y`.
        """
        return _k.envelope(_row(y), float(responsetime))

    def envelope_Hilbert(self, y, axis=0):
        """Envelope of a row from its analytic signal.

        Parameters
        ----------
        y : array_like
            Measured values; every row along `axis` is treated on its own.
        axis : int, optional
            Axis of the samples.

        Returns
        -------
        ndarray
            ``|ym + 1j * hilbert(ym)| + mean(y)`` with ``ym`` the mean-free row,
            of the shape of `y`.
        """
        # Modulus of the analytic signal of the mean-free row, lifted by the row's mean.
        rows, shape = _rows_last(y, axis)
        return np.moveaxis(_k.envelope_hilbert(rows).reshape(shape), -1, axis)

    def poly(self, x, y, num=1):
        """Least-squares polynomial through a row, as ``numpy.polyfit`` fits it.

        Parameters
        ----------
        x, y : array_like
            Sample axis and values.
        num : int, optional
            Degree of the polynomial.

        Returns
        -------
        coefficients : ndarray
            Highest power first.
        poly : numpy.poly1d
            The polynomial itself.

        Raises
        ------
        ValueError
            For a negative degree.
        """
        # numpy.polyfit truncates a fractional degree and rejects a negative one.
        degree = int(num)
        if num < 0:
            raise ValueError("expected deg >= 0")
        coefficients = _k.polyfit(_row(x), _row(y), degree)
        return coefficients, np.poly1d(coefficients)

    def interpolate(self, x, y, num_points=100):
        """Row densified by a not-a-knot cubic spline.

        Parameters
        ----------
        x, y : array_like
            Sample positions and values.
        num_points : int, optional
            Points per measured sample in the dense axis.

        Returns
        -------
        x_new : ndarray
            ``len(x) * num_points`` evenly spaced points from ``min(x)`` to ``max(x)``.
        y_new : ndarray
            The spline at `x_new`.

        Raises
        ------
        ValueError
            For repeated positions or fewer than four samples.
        """
        operator.index(len(x) * num_points)  # linspace accepts whole counts only
        return _k.interpolate(_row(x), _row(y), operator.index(num_points))

    # Revisions B and C only; the classes of revision A are bound without it.
    def safe_log_data(self, y, epsilon=1e-10):
        """Row clipped below at `epsilon`, ready for a logarithm.

        Parameters
        ----------
        y : array_like
            Values of any shape.
        epsilon : float, optional
            The floor.

        Returns
        -------
        ndarray
            Revision B: the natural logarithm of the clipped values; revision C:
            the clipped values themselves. NaN stays NaN.
        """
        arr = np.asarray(y, dtype=np.float64)
        out = _k.safe_log_data(np.ascontiguousarray(arr.reshape(-1)), float(epsilon), self._revision)
        return out.reshape(arr.shape)


class Exp_Fit(RowToRipe):
    """Decay A*exp(-x*T1) + B, or A*exp(-T2*x**2 - x*T1) + B with funcname "gauss".

    Parameters
    ----------
    funcname : str, optional
        Exactly "gauss" selects the Gaussian form; anything else the plain one.
    """

    def __init__(self, funcname=None):
        self.funcname = funcname

    def func(self, x, paras):
        """Decay model at `x`.

        Parameters
        ----------
        x : array_like or float
            Where to evaluate.
        paras : sequence of float
            ``[A, B, T1]``, or ``[A, B, T1, T2]`` with funcname "gauss"; T1 and T2
            are rates, not times.

        Returns
        -------
        ndarray or float
            Model values, of the shape of `x`.
        """
        return _model(_k.exp_model, x, paras, _is(self.funcname, "gauss"))

    def errExp(self, paras, x, y):
        """Squared-error cost of the decay model.

        Parameters
        ----------
        paras : sequence of float
            Model parameters, as `func` takes them.
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        float
            Sum of squared residuals.
        """
        return _k.exp_cost(_params(paras), _row(x), _row(y), _is(self.funcname, "gauss"))

    def guessExp(self, x, y):
        """Start values of the decay fit.

        Parameters
        ----------
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        list of float
            Start parameters, as `func` takes them.
        """
        return _k.exp_guess(_row(x), _row(y), _is(self.funcname, "gauss"), self._revision).tolist()

    def fitExp(self, x, y):
        """Fit the decay model by basin hopping.

        Parameters
        ----------
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        res : OptimizeResult
            The fit; ``res.x`` holds the parameters.
        func : callable
            The model, ``func(x, res.x)``.
        """
        d = _k.exp_fit(_row(x), _row(y), _is(self.funcname, "gauss"), self._revision)
        return _hopping_record(d), self.func


class Cos_Fit(RowToRipe):
    """Undamped cosine A*cos(2*pi*W*x + phi) + C, paras [A, C, W, phi].

    Parameters
    ----------
    phi : float, optional
        Fixed start phase in radians; None starts from the guessed phase.
    """

    def __init__(self, phi=None):
        self.phi = phi

    def func(self, x, paras):
        """Cosine model at `x`.

        Parameters
        ----------
        x : array_like or float
            Where to evaluate.
        paras : sequence of float
            ``[A, C, W, phi]``.

        Returns
        -------
        ndarray or float
            Model values, of the shape of `x`.
        """
        return _model(_k.cos_model, x, paras)

    def errCos(self, paras, x, y, kind):
        """Cost or residuals of the cosine model.

        Parameters
        ----------
        paras : sequence of float
            ``[A, C, W, phi]``.
        x, y : array_like
            Sample axis and measured values.
        kind : {"bh", "ls"}
            "bh" for the summed squared error, "ls" for the residual vector.

        Returns
        -------
        float or ndarray or None
            The cost, the residuals, or None for any other `kind`.
        """
        if kind == "bh":
            return _k.cos_cost(_params(paras), _row(x), _row(y))
        if kind == "ls":
            return _k.cos_residuals(_params(paras), _row(x), _row(y))
        return None

    def guessCos(self, x, y):
        """Start values and bounds of the cosine fit.

        Parameters
        ----------
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        tuple
            ``(A, C, W, 0)``; the trailing 0 is the start phase.
        """
        return _k.cos_guess(_row(np.array(x)), _row(np.array(y)))

    def fitCos(self, volt, s):
        """Fit the cosine model by bounded least squares.

        Parameters
        ----------
        volt, s : array_like
            Sample axis and measured values.

        Returns
        -------
        res : OptimizeResult
            The fit; ``res.x`` holds ``[A, C, W, phi]``, ``res.success`` its status.
        func : callable
            The model, ``func(x, res.x)``.

        Examples
        --------
        >>> import numpy as np
        >>> from tessivar.task.rabi_cos_peak.optimize import Cos_Fit
        >>> x = np.linspace(0, 1, 101)
        >>> res, func = Cos_Fit().fitCos(x, 0.5 * np.cos(2 * np.pi * 3 * x) + 1)
        >>> bool(res.success)
        True
        """
        d = _k.cos_fit(_row(volt), _row(s), _optional_float(self.phi))
        return _least_squares_record(d), self.func


class T1_Fit:
    """T1 decay A*exp(-x/T1) + B*b_lim, paras [A, T1, B].

    Parameters
    ----------
    T1_limt : float, optional
        Upper bound of the fitted T1, in the unit of x.
    b_lim : float, optional
        Scale of the offset; 0 fits a decay to zero.
    """

    def __init__(self, T1_limt=100000.0, b_lim=0.0):
        self.T1_limt = T1_limt
        self.b_lim = b_lim

    def func(self, x, paras):
        """T1 decay model at `x`.

        Parameters
        ----------
        x : array_like or float
            Where to evaluate.
        paras : sequence of float
            ``[A, T1, B]``.

        Returns
        -------
        ndarray or float
            ``A * exp(-x / T1) + B * b_lim``, of the shape of `x`.
        """
        return _model(_k.t1_model, x, paras, float(self.b_lim))

    def errT1(self, paras, x, y):
        """Squared-error cost of the T1 model.

        Parameters
        ----------
        paras : sequence of float
            ``[A, T1, B]``.
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        float
            Sum of squared residuals.
        """
        return _k.t1_cost(_params(paras), _row(x), _row(y), float(self.b_lim))

    def errT1_ls(self, paras, x, y):
        """Residuals of the T1 model.

        Parameters
        ----------
        paras : sequence of float
            ``[A, T1, B]``.
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        ndarray
            Model minus measurement.
        """
        return self.func(x, paras) - np.asarray(y, dtype=np.float64)

    def errT1_cf(self, x, A, T1, B):
        """The T1 model with its parameters as separate arguments.

        Parameters
        ----------
        x : array_like
            Where to evaluate.
        A, T1, B : float
            Model parameters.

        Returns
        -------
        ndarray
            Model values.
        """
        return self.func(x, (A, T1, B))

    def guessT1(self, x, y):
        """Start values of the T1 fit.

        Parameters
        ----------
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        list of float
            ``[A, T1, B]``.
        """
        return _k.t1_guess(_row(x), _row(y), float(self.T1_limt), self._revision).tolist()

    def fitT1(self, x, y, s=None):
        """Fit the T1 decay by basin hopping within the bounds accept test.

        Parameters
        ----------
        x, y : array_like
            Delay axis and measured values; with `s`, `x` only gives the number
            of rows to fit and `y` the delay axis.
        s : array_like, optional
            Two-dimensional map whose first ``len(x)`` rows are fitted one by one.

        Returns
        -------
        res : OptimizeResult
            The fit; ``res.x`` holds ``[A, T1, B]``.
        func : callable
            The model, ``func(x, res.x)``.
        zero : int
            Always 0.

        When `s` is given, instead:

        T1_lst : list of float
            The fitted T1 of each row.
        pcov_lst : list
            Per row, the final cost followed by the success flag.

        Raises
        ------
        IndexError
            When `s` has fewer rows than `x` has entries.

        Examples
        --------
        >>> import numpy as np
        >>> from tessivar.task.t1.optimize import T1_Fit
        >>> x = np.linspace(0, 50000, 60)
        >>> res, func, _ = T1_Fit().fitT1(x, 0.8 * np.exp(-x / 12000) + 0.1)
        >>> func(x, res.x).shape
        (60,)
        """
        if s is None:
            d = _k.t1_fit(_row(x), _row(y), float(self.T1_limt), float(self.b_lim), self._revision)
            return _hopping_record(d), self.func, 0
        s = np.asarray(s, dtype=np.float64)
        rows = len(x)
        if s.ndim != 2 or s.shape[0] < rows:
            raise IndexError(f"index {min(rows, s.shape[0]) if s.ndim else 0} is out of "
                             f"bounds for axis 0 with size {s.shape[0] if s.ndim else 0}")
        fits = _k.t1_fit_map(_row(y), np.ascontiguousarray(s[:rows]), float(self.T1_limt),
                             float(self.b_lim), self._revision)
        T1_lst, pcov_lst = [], []
        for d in fits:
            res = _hopping_record(d)
            T1_lst.append(res.x[1])
            pcov_lst.append(res.fun)
            pcov_lst.append(res.success)
        return T1_lst, pcov_lst


def _oscillation_args(fitter):
    return (_is(fitter.funcname, "gauss"), fitter._revision, _optional_float(fitter.T1))


class T2_Fit(Exp_Fit, Cos_Fit):
    """Dephasing A*exp(-(x/T2)**2 - (x/T1)/2)*cos(2*pi*w*x + phi) + B.

    Parameters
    ----------
    responsetime : float, optional
        Stored only; the peak-hold envelope keeps its own default.
    T1 : float, optional
        Fixed T1 of the start values; None estimates it from the envelope.
    phi : float, optional
        Start phase of the fit.
    funcname : str, optional
        Decay form of the envelope fit; the T2 task passes "gauss".
    envelopemethod : str, optional
        "hilbert" for the analytic-signal envelope, anything else for peak hold.
    """

    # "gauss" is the only decay form the T2 model can start from.
    def __init__(self, responsetime=100, T1=35000, phi=0, funcname="gauss",
                 envelopemethod=None):
        Exp_Fit.__init__(self, funcname)
        self.responsetime = responsetime
        self.T1 = T1
        self.phi = phi
        self.envelopemethod = envelopemethod

    def guessT2(self, x, y_new, y):
        """Start values of the T2 fit.

        Parameters
        ----------
        x : array_like
            Sample axis.
        y_new : array_like
            The row's envelope.
        y : array_like
            Measured values.

        Returns
        -------
        tuple
            ``(A, B, T1, T2, w, 0)``; the trailing 0 is a place holder for phi.
        """
        g = _k.t2_guess(_row(x), _row(y_new), _row(y), *_oscillation_args(self))
        return tuple(g[:5].tolist()) + (0,)

    def func_T2(self, x, para):
        """T2 model at `x`.

        Parameters
        ----------
        x : array_like or float
            Where to evaluate.
        para : sequence of float
            ``[A, B, T1, T2, w, phi]``.

        Returns
        -------
        ndarray or float
            Model values, of the shape of `x`.
        """
        return _model(_k.t2_model, x, para)

    def errT2(self, para, x, y):
        """Squared-error cost of the T2 model.

        Parameters
        ----------
        para : sequence of float
            ``[A, B, T1, T2, w, phi]``.
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        float
            Sum of squared residuals.
        """
        return _k.t2_cost(_params(para), _row(x), _row(y))

    def fitT2(self, x, y):
        """Fit the T2 model by basin hopping on the densified row, once from the start phase
        `phi` and once from `phi` moved by pi; the fit of lower cost is returned.

        Parameters
        ----------
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        res : OptimizeResult
            The fit; ``res.x`` holds ``[A, B, T1, T2, w, phi]``.
        func : callable
            The model, ``func(x, res.x)``.
        x, y : array_like
            The arguments, as given.
        x_interp, y_interp : ndarray
            The densified axis and row that were fitted.
        """
        d, x_interp, y_interp = _k.t2_fit(
            _row(x), _row(y), *_oscillation_args(self), float(self.phi),
            _is(self.envelopemethod, "hilbert"))
        return _hopping_record(d), self.func_T2, x, y, x_interp, y_interp


class T2Envelope_Fit(Exp_Fit, Cos_Fit):
    """Decay envelope A*exp(-(x/T2)**2 - (x/T1)/2) + B of a T2 curve.

    Parameters
    ----------
    funcname : str, optional
        Decay form of the start-value fit.
    """

    # "gauss" is the only decay form the envelope model can start from.
    def __init__(self, funcname="gauss"):
        Exp_Fit.__init__(self, funcname)

    def guessT2Envelope(self, x, y):
        """Start values of the envelope fit.

        Parameters
        ----------
        x, y : array_like
            Sample axis and the envelope.

        Returns
        -------
        tuple of float
            ``(A, B, T1, T2)``.
        """
        g = _k.t2_envelope_guess(_row(x), _row(y), _is(self.funcname, "gauss"), self._revision)
        return tuple(g.tolist())

    def func_T2Envelope(self, x, para):
        """Envelope model at `x`.

        Parameters
        ----------
        x : array_like or float
            Where to evaluate.
        para : sequence of float
            ``[A, B, T1, T2]``.

        Returns
        -------
        ndarray or float
            Model values, of the shape of `x`.
        """
        return _model(_k.t2_envelope_model, x, para)

    def errT2Envelope(self, para, x, y):
        """Squared-error cost of the envelope model.

        Parameters
        ----------
        para : sequence of float
            ``[A, B, T1, T2]``.
        x, y : array_like
            Sample axis and envelope values.

        Returns
        -------
        float
            Sum of squared residuals.
        """
        return _k.t2_envelope_cost(_params(para), _row(x), _row(y))

    def fitT2Envelope(self, x, y):
        """Fit the envelope model by basin hopping.

        Parameters
        ----------
        x, y : array_like
            Sample axis and envelope values.

        Returns
        -------
        res : OptimizeResult
            The fit; ``res.x`` holds ``[A, B, T1, T2]``.
        func : callable
            The model, ``func(x, res.x)``.
        """
        d = _k.t2_envelope_fit(_row(x), _row(y), _is(self.funcname, "gauss"), self._revision)
        return _hopping_record(d), self.func_T2Envelope


class Rabi_Fit(T2_Fit):
    """Damped oscillation A*exp(-x/T1)*cos(2*pi*w*x + phi) + B.

    Parameters
    ----------
    responsetime, T1, phi, funcname, envelopemethod
        As for `T2_Fit`; here `phi` defaults to pi/2 and `T1` to 20000.
    """

    def __init__(self, responsetime=100, T1=20000, phi=np.pi / 2, funcname=None,
                 envelopemethod=None):
        T2_Fit.__init__(self, responsetime, T1, phi, funcname, envelopemethod)

    def guessRabi(self, x, y_new, y):
        """Start values of the Rabi fit.

        Parameters
        ----------
        x : array_like
            Sample axis.
        y_new : array_like
            The row's envelope.
        y : array_like
            Measured values.

        Returns
        -------
        tuple
            ``(A, B, T1, w, 0)``; the trailing 0 is a place holder for phi.
        """
        g = _k.rabi_guess(_row(x), _row(y_new), _row(y), *_oscillation_args(self))
        return tuple(g[:4].tolist()) + (0,)

    def func_Rabi(self, x, paras):
        """Rabi model at `x`.

        Parameters
        ----------
        x : array_like or float
            Where to evaluate.
        paras : sequence of float
            ``[A, B, T1, w, phi]``.

        Returns
        -------
        ndarray or float
            Model values, of the shape of `x`.
        """
        return _model(_k.rabi_model, x, paras)

    def errRabi(self, paras, x, y):
        """Squared-error cost of the Rabi model.

        Parameters
        ----------
        paras : sequence of float
            ``[A, B, T1, w, phi]``.
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        float
            Sum of squared residuals.
        """
        return _k.rabi_cost(_params(paras), _row(x), _row(y))

    def fitRabi(self, x, y):
        """Fit the Rabi model by basin hopping on the densified row.

        Parameters
        ----------
        x, y : array_like
            Sample axis and measured values.

        Returns
        -------
        res : OptimizeResult
            The fit; ``res.x`` holds ``[A, B, T1, w, phi]``.
        func : callable
            The model, ``func(x, res.x)``.
        x, y : array_like
            The arguments, as given.
        x_interp, y_interp : ndarray
            The densified axis and row that were fitted.

        Examples
        --------
        >>> import numpy as np
        >>> from tessivar.task.rabi.optimize import Rabi_Fit
        >>> x = np.linspace(0, 400, 81)
        >>> y = 0.4 * np.exp(-x / 3000) * np.cos(2 * np.pi * 0.01 * x + np.pi / 2) + 0.5
        >>> res, func, *_ = Rabi_Fit().fitRabi(x, y)
        >>> len(res.x)
        5
        """
        d, x_interp, y_interp = _k.rabi_fit(
            _row(x), _row(y), *_oscillation_args(self), float(self.phi),
            _is(self.envelopemethod, "hilbert"))
        return _hopping_record(d), self.func_Rabi, x, y, x_interp, y_interp


class RB_Fit:
    """Randomized benchmarking A*p**x + B; a fixed B replaces the fitted offset.

    Parameters
    ----------
    A : float, optional
        Kept for callers; not used.
    B : float, optional
        Fixed offset; None leaves the offset free.
    """

    def __init__(self, A=None, B=None):
        self.A = A
        self.B = B

    def func_rb(self, x, paras):
        """Randomized-benchmarking model at `x`.

        Parameters
        ----------
        x : array_like or float
            Sequence lengths.
        paras : sequence of float
            ``[A, B, p]``; a fixed `B` of the fitter replaces ``paras[1]``.

        Returns
        -------
        ndarray or float
            ``A * p**x + B``, of the shape of `x`.
        """
        return _model(_k.rb_model, x, paras, _optional_float(self.B))

    def err(self, paras, x, y):
        """Residuals of the randomized-benchmarking model.

        Parameters
        ----------
        paras : sequence of float
            ``[A, B, p]``.
        x, y : array_like
            Sequence lengths and measured values.

        Returns
        -------
        ndarray
            Model minus measurement.
        """
        return _k.rb_residuals(_params(paras), _row(x), _row(y), _optional_float(self.B))

    def guess(self, x, y):
        """Start values and bounds of the randomized-benchmarking fit.

        Parameters
        ----------
        x, y : array_like
            Sequence lengths and measured values.

        Returns
        -------
        tuple
            ``(A, B, p)``.
        """
        return _k.rb_guess(_row(x), _row(y), _optional_float(self.B))

    def fitRB(self, x, y):
        """Fit the randomized-benchmarking model by bounded least squares.

        Parameters
        ----------
        x, y : array_like
            Sequence lengths and measured values.

        Returns
        -------
        res : OptimizeResult
            The fit; ``res.x`` holds ``[A, B, p]``.
        func : callable
            The model, ``func(x, res.x)``.
        """
        d = _k.rb_fit(_row(x), _row(y), _optional_float(self.B))
        return _least_squares_record(d), self.func_rb


# The classes a kit module binds, in their order of definition.
KIT_CLASSES = (MyBounds, RowToRipe, Exp_Fit, Cos_Fit, T1_Fit, T2_Fit, T2Envelope_Fit, Rabi_Fit)


def bind_kit(module, revision, with_rb=False):
    """The kit classes of one revision as classes of `module`, in their order of definition
    (with `with_rb`, RB_Fit last).

    Every kit module gets classes of its own, with the same bases among them, members and
    lookup order as the classes above; revision A's RowToRipe has no safe_log_data.
    """
    bound = {}
    for template in KIT_CLASSES + ((RB_Fit,) if with_rb else ()):
        namespace = {k: v for k, v in vars(template).items() if k not in ("__dict__", "__weakref__")}
        if revision == Revision.A:
            namespace.pop("safe_log_data", None)
        namespace.update(__module__=module, __qualname__=template.__name__, _revision=revision)
        bases = tuple(bound.get(b.__name__, b) for b in template.__bases__)
        bound[template.__name__] = type(template.__name__, bases, namespace)
    return tuple(bound.values())
