// _core.pickle: the structural walk of pickle streams that precedes their decoding.
#include "bindings.hpp"

#include <nanobind/stl/optional.h>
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

void bind_pickle(nb::module_& m) {
    nb::module_ sub = m.def_submodule("pickle", "Structural checks of pickle streams");
    sub.def(
        "scan",
        [](nb::bytes data, std::size_t start, std::uint64_t max_elements, std::optional<std::uint64_t> max_bytes) {
            if (start > data.size()) throw std::invalid_argument("start beyond the data");
            const std::span<const std::uint8_t> stream(
                static_cast<const std::uint8_t*>(data.data()) + start, data.size() - start);
            pickle::ScanBounds bounds{max_elements};
            if (max_bytes) bounds.max_bytes = *max_bytes;
            // bytes are immutable: the walk needs no lock
            pickle::StreamScan s = released([&] { return pickle::scan(stream, bounds); });
            for (std::size_t& at : s.long_frames) at += start;
            return std::make_tuple(start + s.end, s.opcodes, s.memo_writes, s.hash_work, s.bytes,
                                   std::move(s.long_frames));
        },
        "data"_a, "start"_a, "max_elements"_a, "max_bytes"_a = nb::none(),
        "Walks the pickle stream at data[start:] to its STOP, following the unpickler's stack and "
        "memo; returns (end, opcodes, memo_writes, hash_work, bytes, long_frames) or raises "
        "ValueError; long_frames are the offsets of the FRAME opcodes longer than LONG_FRAME. "
        "max_elements bounds the opcodes and the element hashes of dict keys and set members, "
        "max_bytes the estimated memory of the objects unpickling makes.");
    sub.attr("LONG_FRAME") = pickle::kLongFrame;
}

}  // namespace tessivar::bindings
