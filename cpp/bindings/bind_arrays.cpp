// _core.arrays: array operations, covariance and inverse with NumPy's names and keywords.
#include "bindings.hpp"

#include <nanobind/eigen/dense.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>

#include <cmath>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tessivar/array_ops.hpp"
#include "tessivar/covariance.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// A C-contiguous float64 array of one or two dimensions (others are converted on the way in).
using InArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

// The row-by-column view the array kernels are given, with the caller's own dimension count beside
// it so that a result can go back in the shape it came in. Five values in a 1-D array give {1, 5,
// 1}, while a 1 x 5 array gives {1, 5, 2}: the same data to a kernel, but returned differently by
// shaped().
struct Shape2 {
    std::size_t rows, cols;
    std::size_t ndim;
};

// A 1-D array becomes one row. Zero dimensions (a bare scalar) and three or more raise ValueError,
// so code after this call can rely on rows * cols being the number of values.
Shape2 shape2(const InArray& a) {
    if (a.ndim() == 1) return {1, a.shape(0), 1};
    if (a.ndim() == 2) return {a.shape(0), a.shape(1), 2};
    throw nb::value_error("expected a 1-D or 2-D array");
}

// Borrows the array's memory without a copy, so the InArray has to outlive the span. Reading
// size() doubles in sequence is valid because the InArray type demands C order.
std::span<const double> flat(const InArray& a) { return {a.data(), a.size()}; }

// Gives a flat row-major result the dimensions of the input it came from. v must hold rows * cols
// values; callers move their buffer in, which spares a copy of a large map.
NumpyArray<double> shaped(std::vector<double> v, const Shape2& s) {
    if (s.ndim == 1) return to_numpy(std::move(v));
    return to_numpy(std::move(v), {s.rows, s.cols});
}

// The axis in the (rows, cols) view: a 1-D array is one row, so its axis 0 is the columns.
int view_axis(long axis, std::size_t ndim) {
    // The count is made signed before the comparison. Against an unsigned ndim, an axis of -1
    // would turn into a huge number and be refused.
    const long n = static_cast<long>(ndim);
    if (axis < -n || axis >= n)
        throw nb::value_error(("axis " + std::to_string(axis) + " is out of bounds for array of dimension " +
                               std::to_string(ndim)).c_str());
    // Negative axes count from the end: for two dimensions -1 becomes 1 and -2 becomes 0, while -3
    // and 2 have already raised.
    const long a = axis < 0 ? axis + n : axis;
    // Both valid axes of a 1-D array, 0 and -1, lead here to 1, since its values lie along the
    // columns of the single row.
    return ndim == 1 ? 1 : static_cast<int>(a);
}

using Gradient = OneOf<NumpyArray<>, Tuple<NumpyArray<>, nb::ellipsis>>;

// Works in three steps: list the axes, read one spacing per axis, then run the kernel once per
// axis. One axis returns the bare array, also when it was given as a one-element tuple; two axes
// return a tuple in the order asked for.
Gradient gradient_py(nb::handle values, nb::args varargs, nb::handle axis, int edge_order) {
    const InArray f = as_float64<InArray>(values);
    if (edge_order != 1) throw nb::value_error("only edge_order 1 is supported");
    const Shape2 s = shape2(f);
    std::vector<long> axes;
    // None means each axis in turn, so a 2-D array gives the derivative along rows first and along
    // columns second.
    if (axis.is_none()) {
        for (std::size_t d = 0; d < s.ndim; ++d) axes.push_back(static_cast<long>(d));
    } else if (nb::isinstance<nb::tuple>(axis) || nb::isinstance<nb::list>(axis)) {
        for (nb::handle h : axis) axes.push_back(nb::cast<long>(h));
    } else {
        axes.push_back(nb::cast<long>(axis));
    }
    // one spacing for every axis, or one per axis: a scalar step or the sample coordinates
    const std::size_t n = nb::len(varargs);
    // For a 2-D array with axis None, zero, one or two spacings pass and three raise TypeError.
    // The count is compared with the axes asked for, not with the dimensions of the array.
    if (n != 0 && n != 1 && n != axes.size()) throw nb::type_error("invalid number of arguments");
    // Owns the sample coordinates until the last kernel call. It gets its full size here and does
    // not grow afterwards, so its vectors stay in place while the spacings are filled from them.
    std::vector<std::vector<double>> coords(axes.size());
    std::vector<Spacing> spacing(axes.size());
    // Without spacing arguments the loop is skipped and each Spacing keeps its default.
    for (std::size_t i = 0; i < axes.size() && n > 0; ++i) {
        // A single argument serves all axes, so index 0 is read again for each of them; otherwise
        // argument i belongs to axes[i], not to dimension i.
        nb::handle h = varargs[n == 1 ? 0 : i];
        // Going through asarray lets the number of dimensions tell a step from coordinates: 0.5
        // has none and becomes dx, [0, 1, 3] has one and becomes coords. It also accepts lists and
        // NumPy scalars alike.
        nb::object arr = nb::module_::import_("numpy").attr("asarray")(h, "dtype"_a = "float64");
        const int nd = nb::cast<int>(arr.attr("ndim"));
        if (nd == 0) {
            spacing[i].dx = nb::cast<double>(arr.attr("item")());
        } else if (nd == 1) {
            coords[i] = as_vector(arr);
            spacing[i].coords = coords[i];
        } else {
            throw nb::value_error("distances must be either scalars or 1d");
        }
    }
    nb::list out;
    for (std::size_t i = 0; i < axes.size(); ++i) {
        // The axis is checked when its turn comes, so an invalid second axis raises after the
        // first gradient has been computed.
        const int ax = view_axis(axes[i], s.ndim);
        std::vector<double> g(f.size());
        // Only C++ buffers and the input's memory are touched while the GIL is released; the
        // Python array is made after it has been taken back.
        released([&] { gradient(flat(f), s.rows, s.cols, ax, spacing[i], g); });
        out.append(shaped(std::move(g), s));
    }
    if (axes.size() == 1) return Gradient(nb::object(out[0]));
    return Gradient(nb::tuple(out));
}

// Flattens the values, computes one result per entry of q, and looks at q once more to decide
// between a float and an array.
OneOf<double, NumpyArray<>> percentile_py(nb::handle values, nb::handle q) {
    const InArray a = as_float64<InArray>(values);
    std::vector<double> qs = as_vector(q);
    std::vector<double> out(qs.size()), scratch;
    released([&] { percentile(flat(a), qs, out, scratch); });
    // The vector qs no longer tells a scalar from a list of one, so the dimensions are read from q
    // itself: 50 returns a float, [50] an array of one value.
    nb::object arr = nb::module_::import_("numpy").attr("asarray")(q);
    if (nb::cast<int>(arr.attr("ndim")) == 0) return OneOf<double, NumpyArray<>>(nb::float_(out[0]));
    return OneOf<double, NumpyArray<>>(nb::cast(to_numpy(std::move(out))));
}

// Variables in rows (rowvar) or columns; y adds its variables after those of m, as numpy.cov.
std::pair<std::vector<double>, Shape2> variables(nb::handle m, nb::handle y, bool rowvar) {
    // Brings one input into row-major order with a variable per row. It serves m and y alike, so
    // both follow the same rowvar rule before they are joined.
    auto rows_of = [&](nb::handle obj) {
        const InArray a = as_float64<InArray>(obj);
        Shape2 s = shape2(a);
        std::vector<double> v(flat(a).begin(), flat(a).end());
        // With rowvar false a 2-D array is transposed unless it has a single row: a 1 x 5 array
        // stays one variable of five observations. A 1-D array is one variable in either case.
        if (!rowvar && s.ndim == 2 && s.rows != 1) {
            std::vector<double> t(v.size());
            // Value (i, j) moves to row j, column i. The 3 x 2 data 1 2 3 4 5 6 becomes 1 3 5 2 4
            // 6, read as 2 x 3 once the two sizes are swapped.
            for (std::size_t i = 0; i < s.rows; ++i)
                for (std::size_t j = 0; j < s.cols; ++j) t[j * s.rows + i] = v[i * s.cols + j];
            v.swap(t);
            std::swap(s.rows, s.cols);
        }
        return std::make_pair(std::move(v), s);
    };
    auto [v, s] = rows_of(m);
    if (!y.is_none()) {
        auto [w, t] = rows_of(y);
        // After rows_of the columns are the observations, so both inputs need the same number of
        // them, whatever rowvar says.
        if (t.cols != s.cols)
            throw nb::value_error(
                "all the input array dimensions except for the concatenation axis must match exactly");
        // In row-major order appending the values is the same as adding rows: 2 x 5 followed by 1
        // x 5 is a 3 x 5 block. The row count must grow with it.
        v.insert(v.end(), w.begin(), w.end());
        s.rows += t.rows;
    }
    // The move has to be written out, because a name from a structured binding is not moved from
    // by itself and the data would be copied.
    return {std::move(v), s};
}

// numpy squeezes a single variable's 1x1 result to a scalar.
OneOf<double, NumpyArray<>> squeezed(Eigen::MatrixXd c) {
    if (c.rows() == 1 && c.cols() == 1) return OneOf<double, NumpyArray<>>(nb::float_(c(0, 0)));
    return OneOf<double, NumpyArray<>>(nb::cast(std::move(c)));
}

// Must run while the GIL is held, so callers place it before the released computation. When a
// warnings filter turns the warning into an exception, PyErr_WarnEx returns -1 and that exception
// is passed on.
void warn_dof(std::size_t cols, int ddof) {
    // The cast comes before the subtraction so that the result can be negative: no columns with
    // ddof 1 gives -1 and warns, where unsigned arithmetic would wrap. One column also warns (0),
    // two do not.
    if (static_cast<long>(cols) - ddof <= 0 &&
        PyErr_WarnEx(PyExc_RuntimeWarning, "Degrees of freedom <= 0 for slice", 1) < 0)
        throw nb::python_error();
}

}  // namespace

void bind_arrays(nb::module_& m) {
    nb::module_ sub = m.def_submodule("arrays", "Array operations, covariance and inverse with NumPy semantics");

    sub.def(
        "unwrap",
        [](nb::handle phases, std::optional<double> discont, long axis, double period) {
            const InArray p = as_float64<InArray>(phases);
            const Shape2 s = shape2(p);
            const int ax = view_axis(axis, s.ndim);
            std::vector<double> out(p.size());
            released([&] { unwrap(flat(p), s.rows, s.cols, ax, discont, period, out); });
            return shaped(std::move(out), s);
        },
        "p"_a, "discont"_a = nb::none(), "axis"_a = -1, "period"_a = 2.0 * std::numbers::pi,
        "Phase unwrapping as numpy.unwrap.");
    sub.def(
        "nan_to_num",
        [](nb::handle values, double nan, std::optional<double> posinf, std::optional<double> neginf) {
            const InArray x = as_float64<InArray>(values);
            const Shape2 s = shape2(x);
            return shaped(released([&] { return nan_to_num(flat(x), nan, posinf, neginf); }), s);
        },
        "x"_a, "nan"_a = 0.0, "posinf"_a = nb::none(), "neginf"_a = nb::none(),
        "NaN and infinities replaced as numpy.nan_to_num (always a copy).");
    sub.def("gradient", &gradient_py, "f"_a, "varargs"_a, "axis"_a = nb::none(), "edge_order"_a = 1,
            "Central-difference gradient as numpy.gradient with edge_order 1.");
    sub.def("percentile", &percentile_py, "a"_a, "q"_a,
            "Linear-method percentile(s) of the flattened array, NaN when it holds NaN.");
    sub.def("round_half_even", &round_half_even, "value"_a, "ndigits"_a = 0,
            "Python's round(value, ndigits) of a float.");
    sub.def("numpy_round", &numpy_round, "value"_a, "decimals"_a = 0, "numpy.round(value, decimals) of a float.");
    sub.def(
        "cov",
        [](nb::handle m, nb::handle y, bool rowvar, std::optional<int> ddof) {
            auto [v, s] = variables(m, y, rowvar);
            // The test is on whether ddof was given, not on its value, so an explicit 0 is kept
            // and only None becomes 1.
            const int d = ddof ? *ddof : 1;
            warn_dof(s.cols, d);
            return squeezed(released([&] { return cov(v, s.rows, s.cols, d); }));
        },
        "m"_a, "y"_a = nb::none(), "rowvar"_a = true, "ddof"_a = nb::none(),
        "Covariance matrix as numpy.cov (rows are variables unless rowvar is false).");
    sub.def(
        "corrcoef",
        [](nb::handle x, nb::handle y, bool rowvar) {
            auto [v, s] = variables(x, y, rowvar);
            // No ddof is offered here; the check uses 1, so a warning comes with fewer than two
            // observations.
            warn_dof(s.cols, 1);
            return squeezed(released([&] { return corrcoef(v, s.rows, s.cols); }));
        },
        "x"_a, "y"_a = nb::none(), "rowvar"_a = true,
        "Pearson correlation matrix as numpy.corrcoef, clipped to [-1, 1].");
    sub.def(
        "inv",
        [](nb::handle matrix) {
            const InArray a = as_float64<InArray>(matrix);
            // Too few dimensions raise LinAlgError and too many raise ValueError, so callers that
            // catch only one of them see a difference.
            if (a.ndim() < 2)
                throw LinAlgError(std::to_string(a.ndim()) +
                                  "-dimensional array given. Array must be at least two-dimensional");
            if (a.ndim() > 2) throw nb::value_error("expected a 2-D array");
            using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
            const auto n = static_cast<Eigen::Index>(a.shape(0)), c = static_cast<Eigen::Index>(a.shape(1));
            std::vector<double> out(a.size());
            // The maps let Eigen read and write NumPy's row order in place; its default is column
            // order. The output is viewed as c x n, the input's sizes exchanged, which matches the
            // shape given to the returned array.
            released([&] { Eigen::Map<RowMajor>(out.data(), c, n) = inv(Eigen::Map<const RowMajor>(a.data(), n, c)); });
            return to_numpy(std::move(out), {a.shape(1), a.shape(0)});
        },
        "a"_a,
        "Matrix inverse as numpy.linalg.inv; LinAlgError('Singular matrix') for a singular matrix.");
}

}  // namespace tessivar::bindings
