// _core.pickle: the structural walk of pickle streams that precedes their decoding.
#include "bindings.hpp"

#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "tessivar/pickle_scan.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

namespace {

// The bytes of a read-only buffer (bytes, or a file mapped for reading), held while it is
// walked: neither can change under the walk, so it needs no lock.
class ReadOnlyBytes {
public:
    explicit ReadOnlyBytes(nb::handle data) {
        // On failure CPython has set the exception, which python_error carries on, and there is no
        // view to release.
        if (PyObject_GetBuffer(data.ptr(), &view_, PyBUF_SIMPLE) != 0) throw nb::python_error();
        if (!view_.readonly) {
            // A constructor that throws leaves its destructor unrun, so the view is released by
            // hand before a writable buffer, such as a bytearray, is refused.
            PyBuffer_Release(&view_);
            throw nb::type_error("data must be bytes or a read-only buffer");
        }
    }
    // A copy would release the same view a second time.
    ReadOnlyBytes(const ReadOnlyBytes&) = delete;
    ReadOnlyBytes& operator=(const ReadOnlyBytes&) = delete;
    // Releasing a buffer needs the GIL, so the object has to outlive the released() block, not end
    // inside it.
    ~ReadOnlyBytes() { PyBuffer_Release(&view_); }

    const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

}  // namespace

void bind_pickle(nb::module_& m) {
    nb::module_ sub = m.def_submodule("pickle", "Structural checks of pickle streams");
    sub.def(
        "scan",
        [](nb::handle content, std::size_t start, std::uint64_t max_elements,
           std::optional<std::uint64_t> max_bytes) {
            const ReadOnlyBytes data(content);
            // Checked before the subtraction below, which is unsigned: start 12 in 10 bytes would
            // wrap to a huge length. A start equal to the size passes and gives an empty stream.
            if (start > data.size()) throw std::invalid_argument("start beyond the data");
            const std::span<const std::uint8_t> stream(data.data() + start, data.size() - start);
            pickle::ScanBounds bounds{max_elements};
            // With None, the bound keeps the default that ScanBounds gives it.
            if (max_bytes) bounds.max_bytes = *max_bytes;
            pickle::StreamScan s = released([&] { return pickle::scan(stream, bounds); });
            // The scan counts offsets from the start of its span, while the caller counts from the
            // start of data: with start 100, a frame found at 20 is reported at 120. Text ranges
            // shift at both ends, and the end of the stream likewise in the tuple; the counts stay
            // as they are.
            for (std::size_t& at : s.long_frames) at += start;
            for (auto& [at, end] : s.long_texts) at += start, end += start;
            return std::make_tuple(start + s.end, s.opcodes, s.memo_writes, s.hash_work, s.bytes,
                                   s.peak_stack, std::move(s.long_frames), std::move(s.long_texts));
        },
        "data"_a, "start"_a, "max_elements"_a, "max_bytes"_a = nb::none(),
        "Walks the pickle stream at data[start:] (bytes or a read-only buffer) to its STOP, following the unpickler's stack and "
        "memo; returns (end, opcodes, memo_writes, hash_work, bytes, peak_stack, long_frames, long_texts) "
        "or raises ValueError; peak_stack is the most items on the unpickler's stack at once; long_texts the "
        "(start, end) offsets of the text opcodes longer than MAX_TEXT, latin-1 raw data given to "
        "_codecs.encode; long_frames are the offsets of the FRAME opcodes longer than LONG_FRAME. "
        "max_elements bounds the opcodes and the element hashes of dict keys and set members, "
        "max_bytes the estimated memory of the objects unpickling makes.");
    // The scanner's own constants are exported, so Python code can read the limits in force
    // instead of repeating their values.
    sub.attr("LONG_FRAME") = pickle::kLongFrame;
    sub.attr("MAX_TEXT") = pickle::kMaxText;
    sub.attr("MAX_STACK_ITEMS") = pickle::kMaxStackItems;
    sub.attr("MAX_INT_DIGITS") = pickle::kMaxIntDigits;
}

}  // namespace tessivar::bindings
