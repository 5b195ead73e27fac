// tessivar._imaging: the image steps of the power-shift line detector. A module of its own so
// that only the line detector loads OpenCV.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <tuple>
#include <utility>
#include <vector>

#include "bindings.hpp"
#include "tessivar/line_image.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using tessivar::bindings::InMatrix;
using tessivar::bindings::InVector;
using tessivar::bindings::released;
using tessivar::bindings::to_numpy;
using tessivar::bindings::view;

namespace {

using InFloatImage = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using InBinaryImage = nb::ndarray<const std::uint8_t, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// Flattens the vertices pairwise and gives them back their pairs through the shape: (3, 7), (4, 7)
// become 3, 7, 4, 7 with shape (2, 2). An empty contour still gives a two-dimensional array, of
// shape (0, 2), because the shape is passed explicitly.
nb::object contour_array(tessivar::line_image::Contour contour) {
    std::vector<int> flat;
    flat.reserve(2 * contour.size());
    for (const auto& p : contour) flat.insert(flat.end(), {p[0], p[1]});
    return nb::cast(to_numpy(std::move(flat), {contour.size(), 2}));
}

}  // namespace

NB_MODULE(_imaging, m) {
    m.doc() = "Image steps of the power-shift line detector (OpenCV)";

    m.def(
        "row_filter",
        [](const InMatrix& image, const InVector& kernel) {
            const std::size_t rows = image.shape(0), cols = image.shape(1);
            // The spans borrow the input arrays, which the call's arguments keep alive while the
            // GIL is released. The hand-over to NumPy stays outside released() because it makes
            // Python objects. to_numpy does not compare the shape with the vector's length, so the
            // filter has to return rows * cols values.
            return to_numpy(released([&] { return tessivar::line_image::row_filter(view(image), rows, cols, view(kernel)); }),
                            {rows, cols});
        },
        "image"_a, "kernel"_a, "Correlates every row with the kernel, completing short windows with an outer value.");

    m.def(
        "threshold_above",
        [](const InFloatImage& image, double threshold) {
            const std::size_t rows = image.shape(0), cols = image.shape(1);
            // The shared view() overloads take only double and complex arrays, so the span is
            // built by hand; the c_contig constraint is what lets rows * cols elements be read in
            // one stretch.
            std::span<const float> pixels(image.data(), rows * cols);
            return to_numpy(released([&] { return tessivar::line_image::threshold_above(pixels, threshold); }),
                            {rows, cols});
        },
        "image"_a, "threshold"_a, "255 where a pixel is strictly above the threshold, else 0 (uint8).");

    m.def(
        "clean_and_trace",
        [](const InBinaryImage& binary) {
            const std::size_t rows = binary.shape(0), cols = binary.shape(1);
            std::span<const std::uint8_t> pixels(binary.data(), rows * cols);
            auto traced = released([&] { return tessivar::line_image::clean_and_trace(pixels, rows, cols); });
            nb::list contours, extents;
            for (auto& c : traced.contours) {
                // The extent is taken before the contour is moved away on the next line; in the
                // other order it would be read from an emptied contour. Both lists grow together,
                // so extents[i] belongs to contours[i].
                extents.append(tessivar::line_image::row_extent(c));
                contours.append(contour_array(std::move(c)));
            }
            return std::make_tuple(to_numpy(std::move(traced.morph), {rows, cols}), contours, extents);
        },
        "binary"_a,
        "Morphological clean-up of a binary image and its outer contours: (image, contours as (column, row) "
        "vertices, row extent of each contour).");
}
