// _core.pickle: the structural walk of pickle streams that precedes their decoding.
#include "bindings.hpp"

#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <span>
#include <stdexcept>
#include <tuple>

#include "tessivar/pickle_scan.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessivar::bindings {

void bind_pickle(nb::module_& m) {
    nb::module_ sub = m.def_submodule("pickle", "Structural checks of pickle streams");
    sub.def(
        "scan",
        [](nb::bytes data, std::size_t start, std::size_t max_opcodes) {
            // A start equal to the size is let through and gives an empty stream. A larger one
            // would wrap the unsigned subtraction below into a huge length. nanobind turns this
            // exception into ValueError.
            if (start > data.size()) throw std::invalid_argument("start beyond the data");
            // The span borrows the bytes object's memory, which the data argument keeps alive for
            // the whole call.
            const std::span<const std::uint8_t> stream(
                static_cast<const std::uint8_t*>(data.data()) + start, data.size() - start);
            // bytes are immutable: the walk needs no lock
            const pickle::StreamScan s = released([&] { return pickle::scan(stream, max_opcodes); });
            // The scan counts from the start of the span, so the offset is added back: a walk from
            // 100 that ends 40 bytes in returns 140, an index into data itself.
            return std::make_tuple(start + s.end, s.opcodes, s.memo_writes);
        },
        "data"_a, "start"_a, "max_opcodes"_a,
        "Walks the pickle stream at data[start:] to its STOP; returns (end, opcodes, memo_writes) "
        "or raises ValueError.");
}

}  // namespace tessivar::bindings
