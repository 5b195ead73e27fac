// Structural walk of a pickle opcode stream, run before the stream is unpickled.
//
// The unpickler sizes its memo by the largest index a memo write names and its stacks by
// the number of opcodes, before it checks anything else. This walk refuses a stream whose
// memo indices its own memo writes cannot reach, whose opcodes outnumber a bound, or whose
// arguments run past its end, so that unpickling what passes costs memory in proportion to
// the stream's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessivar::pickle {

struct StreamScan {
    std::size_t end = 0;          // offset just past the STOP opcode
    std::size_t opcodes = 0;      // opcodes up to and including STOP
    std::size_t memo_writes = 0;  // PUT, BINPUT, LONG_BINPUT and MEMOIZE
};

// Walks the opcodes of protocols 0 to 5 from the start of `data` up to the first STOP.
// Throws std::invalid_argument for an unknown opcode, an argument that runs past the end or
// has a negative length, an opcode or frame that crosses the end of the frame it starts in,
// a missing STOP, a memo write whose index is not below the stream's number of memo writes,
// or more than `max_opcodes` opcodes.
StreamScan scan(std::span<const std::uint8_t> data, std::size_t max_opcodes);

}  // namespace tessivar::pickle
