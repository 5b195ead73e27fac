// Structural walk of a pickle opcode stream, run before the stream is unpickled.
//
// The unpickler sizes its memo by the largest index a memo write names and its stacks by
// the number of opcodes, before it checks anything else. This walk refuses a stream whose
// memo indices its own memo writes cannot reach, whose opcodes outnumber a bound, or whose
// arguments run past its end, so that unpickling what passes costs memory in proportion to
// the stream's length; and one whose dict keys and set members would take more hashing than
// a bound, or whose objects more memory than another. It also refuses what the unpickler would
// read with its lock held for long or make in one piece: integer lines in other forms than
// decimal or longer than Python reads, text opcodes longer than any name or key, and more
// items on the unpickler's stack at once than a value is built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

namespace tessivar::pickle {

struct StreamScan {
    std::size_t end = 0;          // offset just past the STOP opcode
    std::size_t opcodes = 0;      // opcodes up to and including STOP
    std::size_t memo_writes = 0;  // PUT, BINPUT, LONG_BINPUT and MEMOIZE
    std::uint64_t hash_work = 0;  // element hashes of the dict keys and set members
    std::uint64_t bytes = 0;      // estimated bytes of the objects unpickling makes
    std::size_t peak_stack = 0;   // the most items on the unpickler's stack at once
    // Offsets of the FRAME opcodes whose frame is longer than kLongFrame: the unpickler reads
    // a frame at once and makes all its objects before it reads again.
    std::vector<std::size_t> long_frames;
    // Offsets of the text opcodes longer than kMaxText (latin-1 raw data given to
    // _codecs.encode) and of the byte after each: decoded at once, one would hold the
    // interpreter's lock for as long as it takes, so they are decoded a slice at a time.
    std::vector<std::pair<std::size_t, std::size_t>> long_texts;
};

inline constexpr std::size_t kLongFrame = std::size_t{1} << 16;

// The longest text opcode (bytes of its payload) that may become a str: names and keys are
// short. Protocols 0 to 2 write raw array data as latin-1 text given to _codecs.encode; such
// text may be longer, and is listed in StreamScan::long_texts.
inline constexpr std::size_t kMaxText = std::size_t{1} << 16;

// The most items other than numbers the unpickler's stack may hold at once: it lets them all go
// at the end with the interpreter's lock held (a million empty sets take 0.2 s). Picklers build
// lists, dicts and sets in batches of a thousand items, so a value of any size keeps about two
// thousand there; only a tuple puts all its items on the stack, and a tuple of numbers, as long
// as the byte budget allows, is bounded by its bytes alone.
inline constexpr std::size_t kMaxStackItems = std::size_t{1} << 18;

// The most digits of an integer line: what Python itself reads by default.
inline constexpr std::size_t kMaxIntDigits = 4300;

struct ScanBounds {
    // Opcodes, and element hashes of the dict keys and set members (a shared part counted
    // as often as it is hashed).
    std::uint64_t max_elements = 0;
    // Estimated bytes of the objects unpickling makes, its stacks and its memo table.
    std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max();
};

// Walks the opcodes of protocols 0 to 5 from the start of `data` up to the first STOP.
// Throws std::invalid_argument for an unknown opcode, an argument that runs past the end or
// has a negative length, an opcode or frame that crosses the end of the frame it starts in,
// a missing STOP, a memo write whose index is not below the stream's number of memo writes,
// a module or class name or a float's text of more than 256 characters, an INT or LONG line that
// is not decimal (hexadecimal, octal, binary, leading zeros, underscores, spaces or a plus sign,
// which the unpickler reads too) or has more than kMaxIntDigits digits, a text opcode longer than
// kMaxText that is not the latin-1 argument of _codecs.encode, or more than
// `bounds.max_elements` opcodes. It also follows the unpickler's stack, marks and memo, and throws for a stack
// underflow, more than kMaxStackItems items other than numbers on it, a missing MARK, a memo read before its write, a key or set member whose hashing
// would take more than `bounds.max_elements` element hashes in all or recurse too deeply, and
// objects (with the unpickler's stacks and memo, and the walk's own copies of them) beyond
// `bounds.max_bytes`. Loops over the items of one opcode poll the thread's cancel flag.
StreamScan scan(std::span<const std::uint8_t> data, const ScanBounds& bounds);
StreamScan scan(std::span<const std::uint8_t> data, std::size_t max_opcodes);

}  // namespace tessivar::pickle
