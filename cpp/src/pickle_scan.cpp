#include "tessivar/pickle_scan.hpp"

#include <array>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace tessivar::pickle {

namespace {

// How an opcode's argument is laid out after the opcode byte.
enum class Arg : std::uint8_t {
    invalid,
    none,
    fixed1,
    fixed2,
    fixed4,
    fixed8,
    line,       // text up to a newline
    two_lines,  // module and name lines of GLOBAL and INST
    counted1,   // 1-byte length, then that many bytes
    counted4,   // 4-byte unsigned length, then data
    counted4s,  // 4-byte signed length (negative refused), then data
    counted8,   // 8-byte length, then data
};

enum class Memo : std::uint8_t { none, put_line, put1, put4, memoize };

struct Op {
    Arg arg = Arg::invalid;
    Memo memo = Memo::none;
};

constexpr std::array<Op, 256> make_table() {
    std::array<Op, 256> t{};
    // MARK STOP POP POP_MARK DUP NONE NEWTRUE NEWFALSE EMPTY_DICT EMPTY_LIST EMPTY_TUPLE
    // TUPLE TUPLE1-3 LIST DICT APPEND APPENDS SETITEM SETITEMS BUILD REDUCE NEWOBJ
    // NEWOBJ_EX OBJ EMPTY_SET ADDITEMS FROZENSET STACK_GLOBAL BINPERSID NEXT_BUFFER
    // READONLY_BUFFER
    for (int c : std::initializer_list<int>{'(', '.', '0', '1', '2', 'N', 0x88, 0x89, '}', ']', ')', 't', 0x85, 0x86,
                  0x87, 'l', 'd', 'a', 'e', 's', 'u', 'b', 'R', 0x81, 0x92, 'o', 0x8f, 0x90,
                  0x91, 0x93, 'Q', 0x97, 0x98})
        t[c].arg = Arg::none;
    t[0x94] = {Arg::none, Memo::memoize};  // MEMOIZE
    // BININT1 BINGET EXT1 PROTO
    for (int c : std::initializer_list<int>{'K', 'h', 0x82, 0x80}) t[c].arg = Arg::fixed1;
    t['q'] = {Arg::fixed1, Memo::put1};  // BINPUT
    // BININT2 EXT2
    for (int c : std::initializer_list<int>{'M', 0x83}) t[c].arg = Arg::fixed2;
    // BININT LONG_BINGET EXT4
    for (int c : std::initializer_list<int>{'J', 'j', 0x84}) t[c].arg = Arg::fixed4;
    t['r'] = {Arg::fixed4, Memo::put4};  // LONG_BINPUT
    // BINFLOAT; FRAME, whose length is only a hint: its opcodes follow as usual
    for (int c : std::initializer_list<int>{'G', 0x95}) t[c].arg = Arg::fixed8;
    // INT LONG FLOAT STRING UNICODE PERSID GET
    for (int c : std::initializer_list<int>{'I', 'L', 'F', 'S', 'V', 'P', 'g'}) t[c].arg = Arg::line;
    t['p'] = {Arg::line, Memo::put_line};  // PUT
    // GLOBAL INST
    for (int c : std::initializer_list<int>{'c', 'i'}) t[c].arg = Arg::two_lines;
    // LONG1 SHORT_BINSTRING SHORT_BINBYTES SHORT_BINUNICODE
    for (int c : std::initializer_list<int>{0x8a, 'U', 'C', 0x8c}) t[c].arg = Arg::counted1;
    // BINUNICODE BINBYTES
    for (int c : std::initializer_list<int>{'X', 'B'}) t[c].arg = Arg::counted4;
    // LONG4 BINSTRING
    for (int c : std::initializer_list<int>{0x8b, 'T'}) t[c].arg = Arg::counted4s;
    // BINUNICODE8 BINBYTES8 BYTEARRAY8
    for (int c : std::initializer_list<int>{0x8d, 0x8e, 0x96}) t[c].arg = Arg::counted8;
    return t;
}

constexpr std::array<Op, 256> kOps = make_table();

std::uint64_t little_endian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
    return v;
}

[[noreturn]] void refuse(const std::string& what, std::size_t at) {
    throw std::invalid_argument(what + " at byte " + std::to_string(at));
}

// A decimal memo index as the pickler writes it; anything else is refused.
std::uint64_t decimal_index(std::span<const std::uint8_t> text, std::size_t at) {
    if (text.empty() || text.size() > 19) refuse("malformed memo index", at);
    std::uint64_t v = 0;
    for (std::uint8_t c : text) {
        if (c < '0' || c > '9') refuse("malformed memo index", at);
        v = v * 10 + (c - '0');
    }
    return v;
}

class Walker {
public:
    explicit Walker(std::span<const std::uint8_t> data) : data_(data) {}

    // Offset of the byte after `n` argument bytes that start at `pos`.
    std::size_t need(std::size_t pos, std::uint64_t n) const {
        if (n > data_.size() - pos) refuse("pickle data truncated", pos);
        return pos + static_cast<std::size_t>(n);
    }

    // Offset after a length field of `width` bytes at `pos` and the payload it counts. The
    // field is bounds-checked before it is read: one call taking both as arguments would
    // leave their order to the compiler.
    std::size_t counted(std::size_t pos, std::size_t width) const {
        const std::size_t start = need(pos, width);
        return need(start, width == 1 ? data_[pos] : little_endian(&data_[pos], width));
    }

    // Offset after the newline that ends the line starting at `pos`.
    std::size_t line_end(std::size_t pos) const {
        for (std::size_t i = pos; i < data_.size(); ++i)
            if (data_[i] == '\n') return i + 1;
        refuse("pickle line not terminated", pos);
    }

    // Offset after the argument of the opcode at `at`, whose argument starts at `pos`.
    std::size_t skip(Arg arg, std::size_t at, std::size_t pos) const {
        switch (arg) {
            case Arg::none: return pos;
            case Arg::fixed1: return need(pos, 1);
            case Arg::fixed2: return need(pos, 2);
            case Arg::fixed4: return need(pos, 4);
            case Arg::fixed8: return need(pos, 8);
            case Arg::line: return line_end(pos);
            case Arg::two_lines: return line_end(line_end(pos));
            case Arg::counted1: return counted(pos, 1);
            case Arg::counted4: return counted(pos, 4);
            case Arg::counted4s: {
                const std::size_t start = need(pos, 4);
                const auto n = static_cast<std::int32_t>(little_endian(&data_[pos], 4));
                if (n < 0) refuse("negative length in pickle", at);
                return need(start, static_cast<std::uint64_t>(n));
            }
            case Arg::counted8: return counted(pos, 8);
            case Arg::invalid: break;
        }
        refuse("invalid pickle opcode", at);
    }

    // Index named by a memo write (MEMOIZE names the next free slot, always reachable).
    std::uint64_t memo_index(Memo memo, std::size_t at, std::size_t end) const {
        switch (memo) {
            case Memo::put1: return data_[at + 1];
            case Memo::put4: return little_endian(&data_[at + 1], 4);
            case Memo::put_line: return decimal_index(data_.subspan(at + 1, end - at - 2), at);
            default: return 0;
        }
    }

private:
    std::span<const std::uint8_t> data_;
};

}  // namespace

StreamScan scan(std::span<const std::uint8_t> data, std::size_t max_opcodes) {
    const Walker walker(data);
    StreamScan result;
    std::uint64_t largest_index = 0;
    std::size_t largest_at = 0;
    std::size_t frame_end = 0;  // end of the frame the walk is in; 0 before the first
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t at = pos;
        const Op op = kOps[data[at]];
        if (++result.opcodes > max_opcodes)
            refuse("pickle stream of more than " + std::to_string(max_opcodes) + " opcodes", at);
        pos = walker.skip(op.arg, at, at + 1);
        // The unpickler buffers a frame and drops what is left of it when a read runs past
        // its end, so an opcode across the end would be read from other bytes than these.
        if (at < frame_end && pos > frame_end) refuse("opcode across the end of its frame", at);
        if (data[at] == 0x95) {
            const std::size_t end = walker.need(pos, little_endian(&data[at + 1], 8));
            if (at < frame_end && end > frame_end) refuse("frame across the end of its frame", at);
            if (at >= frame_end) frame_end = end;
        }
        if (op.memo != Memo::none) {
            ++result.memo_writes;
            const std::uint64_t index = walker.memo_index(op.memo, at, pos);
            if (index >= largest_index) largest_index = index, largest_at = at;
        }
        if (data[at] == '.') {
            if (result.memo_writes > 0 && largest_index >= result.memo_writes)
                refuse("memo index " + std::to_string(largest_index) + " beyond the stream's " +
                           std::to_string(result.memo_writes) + " memo writes",
                       largest_at);
            result.end = pos;
            return result;
        }
    }
    refuse("pickle stream without STOP", data.size());
}

}  // namespace tessivar::pickle
