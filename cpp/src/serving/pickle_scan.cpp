#include "tessivar/pickle_scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <initializer_list>
#include <optional>
#include <random>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tessivar/cancel.hpp"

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

std::uint64_t big_endian(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

[[noreturn]] void refuse(const std::string& what, std::size_t at) {
    throw std::invalid_argument(what + " at byte " + std::to_string(at));
}

// Python hashes numbers modulo this prime, so that equal ints and floats hash alike.
constexpr std::uint64_t kHashModulus = (std::uint64_t{1} << 61) - 1;

std::int64_t signed_hash(std::uint64_t magnitude, bool negative) {
    auto h = static_cast<std::int64_t>(magnitude);
    if (negative) h = -h;
    return h == -1 ? -2 : h;  // -1 is CPython's error value
}

std::int64_t python_int_hash(std::int64_t v) {
    const std::uint64_t magnitude = v < 0 ? -static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    return signed_hash(magnitude % kHashModulus, v < 0);
}

std::int64_t python_uint_hash(std::uint64_t v) { return signed_hash(v % kHashModulus, false); }

std::uint64_t times_256_plus(std::uint64_t r, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) * 256 + b) % kHashModulus);
}

// hash() of the int LONG1 and LONG4 store: little-endian two's complement.
std::int64_t twos_complement_hash(std::span<const std::uint8_t> bytes) {
    const CancelPoll cancelled;
    std::uint64_t r = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) {
        if ((i & 0xfffff) == 0) cancelled();
        r = times_256_plus(r, bytes[i]);
    }
    if (bytes.empty() || bytes.back() < 0x80) return signed_hash(r, false);
    // -(2**(8n) - r): 2**61 is 1 modulo the modulus.
    const std::uint64_t power = (std::uint64_t{1} << ((8 * bytes.size()) % 61)) % kHashModulus;
    return signed_hash((power + kHashModulus - r) % kHashModulus, true);
}

// hash() of the int a decimal line of INT or LONG holds ("01" and "00" are True and False).
std::int64_t decimal_hash(std::span<const std::uint8_t> text) {
    if (text.size() == 2 && text[0] == '0' && (text[1] == '0' || text[1] == '1')) return text[1] - '0';
    const CancelPoll cancelled;
    bool negative = false;
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((i & 0xfffff) == 0xfffff) cancelled();
        const std::uint8_t c = text[i];
        if (i == 0 && (c == '-' || c == '+')) negative = c == '-';
        else if (c >= '0' && c <= '9') r = static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) * 10 + (c - '0')) % kHashModulus);
    }
    return signed_hash(r, negative);
}

[[noreturn]] void refuse_long_integer(std::size_t at) {
    refuse("integer line of more than " + std::to_string(kMaxIntDigits) + " digits", at);
}

// The digits of an INT or LONG line as picklers write it: decimal, after an optional minus sign,
// without leading zeros ("00" and "01" are INT's False and True), LONG's with a trailing L or
// without. The unpickler reads the forms Python's int(text, 0) and C's strtol read as well (hex,
// octal, binary, leading-zero octal, underscores, spaces, a plus sign, a text cut at a NUL byte),
// whose values the walk would have to know to count their hashes; no pickler writes them.
std::span<const std::uint8_t> integer_line(std::span<const std::uint8_t> line, bool is_long, std::size_t at) {
    if (is_long && !line.empty() && line.back() == 'L') line = line.first(line.size() - 1);
    if (!is_long && line.size() == 2 && line[0] == '0' && (line[1] == '0' || line[1] == '1')) return line;
    const auto digits = !line.empty() && line[0] == '-' ? line.subspan(1) : line;
    if (digits.size() > kMaxIntDigits) refuse_long_integer(at);
    const bool decimal = !digits.empty() && (digits[0] != '0' || digits.size() == 1) &&
                         std::all_of(digits.begin(), digits.end(), [](std::uint8_t c) { return c >= '0' && c <= '9'; });
    if (!decimal) refuse("integer line not in decimal", at);
    return line;
}

// hash() of a float, as CPython computes it.
std::int64_t python_float_hash(double v) {
    if (std::isinf(v)) return v > 0 ? 314159 : -314159;
    if (std::isnan(v)) return 0;  // hashed by identity: a collision here is only assumed
    int e = 0;
    double m = std::frexp(v, &e);
    const bool negative = m < 0;
    if (negative) m = -m;
    std::uint64_t x = 0;
    while (m != 0) {
        x = ((x << 28) & kHashModulus) | x >> (61 - 28);
        m *= 268435456.0;
        e -= 28;
        const auto y = static_cast<std::uint64_t>(m);
        m -= static_cast<double>(y);
        x += y;
        if (x >= kHashModulus) x -= kHashModulus;
    }
    e = e >= 0 ? e % 61 : 61 - 1 - ((-1 - e) % 61);
    x = ((x << e) & kHashModulus) | x >> (61 - e);
    return signed_hash(x, negative);
}

// hash() of complex(re, im), from the hashes of its parts.
std::int64_t python_complex_hash(std::int64_t re, std::int64_t im) {
    const std::uint64_t h = static_cast<std::uint64_t>(re) + 1000003u * static_cast<std::uint64_t>(im);
    return h == ~std::uint64_t{0} ? -2 : static_cast<std::int64_t>(h);
}

// The value of an IEEE half-precision number.
double half_to_double(std::uint16_t bits) {
    const int exponent = (bits >> 10) & 0x1f;
    const double fraction = bits & 0x3ff;
    double v = 0;
    if (exponent == 0) v = std::ldexp(fraction, -24);
    else if (exponent == 31) v = fraction == 0 ? INFINITY : NAN;
    else v = std::ldexp(1024 + fraction, exponent - 25);
    return (bits & 0x8000) ? -v : v;
}

// How many keys of each number hash the walk has met. Python's hash of a number is the number
// itself: a table that placed it by that value would let a stream put every key in one run of
// slots. Here it is placed by a mix of the value with a key drawn once per process, so which
// keys meet in the table cannot be planned from outside. Open addressing: one slot of 16 bytes
// per entry, at most half of them used.
class HashCounts {
public:
    // Keys of hash `h` met before this one, which is counted; `added` tells a new hash.
    std::uint64_t count(std::int64_t h, bool& added) {
        if (2 * (used_ + 1) > slots_.size()) grow();
        Slot& slot = find(h);
        added = slot.count == 0;
        if (added) slot.key = h, ++used_;
        return slot.count++;
    }

private:
    struct Slot {
        std::int64_t key = 0;
        std::uint64_t count = 0;  // 0: free
    };

    static std::uint64_t seed() {
        static const std::uint64_t k = [] {
            std::random_device device;
            return (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }();
        return k;
    }

    static std::uint64_t mix(std::int64_t v) {
        std::uint64_t x = static_cast<std::uint64_t>(v) + seed();
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
        return x ^ (x >> 31);
    }

    Slot& find(std::int64_t h) {
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix(h) & mask;; i = (i + 1) & mask)
            if (slots_[i].count == 0 || slots_[i].key == h) return slots_[i];
    }

    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(64, 2 * slots_.size()));
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.count != 0) find(slot.key) = slot;
    }

    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// Longer module or class names than this are no module's.
constexpr std::size_t kMaxNameLength = 256;

[[noreturn]] void refuse_long_name(std::size_t at) {
    refuse("global name of more than " + std::to_string(kMaxNameLength) + " characters", at);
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
        const void* nl = std::memchr(data_.data() + pos, '\n', data_.size() - pos);
        if (nl == nullptr) refuse("pickle line not terminated", pos);
        return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data_.data()) + 1;
    }

    // Offset after a line of at most `longest` characters of the opcode at `at`: a longer one
    // is refused by `too_long` before the rest of the stream is searched for its newline.
    std::size_t short_line_end(std::size_t pos, std::size_t at, std::size_t longest, void (*too_long)(std::size_t)) const {
        const std::size_t span = std::min(data_.size() - pos, longest + 1);
        const void* nl = std::memchr(data_.data() + pos, '\n', span);
        if (nl != nullptr)
            return static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - data_.data()) + 1;
        if (span > longest) too_long(at);
        refuse("pickle line not terminated", pos);
    }

    // A module or class name line, of a name no longer than any module's.
    std::size_t name_line_end(std::size_t pos, std::size_t at) const {
        return short_line_end(pos, at, kMaxNameLength, refuse_long_name);
    }

    // Offset after the argument of the opcode at `at`, whose argument starts at `pos`.
    std::size_t skip(Arg arg, std::size_t at, std::size_t pos) const {
        switch (arg) {
            case Arg::none: return pos;
            case Arg::fixed1: return need(pos, 1);
            case Arg::fixed2: return need(pos, 2);
            case Arg::fixed4: return need(pos, 4);
            case Arg::fixed8: return need(pos, 8);
            case Arg::line:
                // an integer line of no more digits than Python reads, with its sign and L
                if (data_[at] == 'I' || data_[at] == 'L')
                    return short_line_end(pos, at, kMaxIntDigits + 2, refuse_long_integer);
                return line_end(pos);
            case Arg::two_lines: return name_line_end(name_line_end(pos, at), at);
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

// What the unpickler will make of the stream, followed opcode by opcode without building it:
// the stack and the marks, the memo, what each pushed object costs to hash and what the objects
// cost in memory. Hashing is the one step of unpickling whose work is not bounded by the
// stream's length (a tuple that holds the same part many times over, memoized and nested, is
// hashed as the tree it stands for), so the work of hashing every dict key and set member is
// summed here, each shared part as often as it is hashed. The hash of a number is known from
// the stream, and so is that of a NumPy scalar or complex number the stream rebuilds from its
// raw bytes or parts: keys of those sorts are compared only with keys of the same hash.
class Machine {
public:
    Machine(std::span<const std::uint8_t> data, const ScanBounds& bounds) : data_(data), bounds_(bounds) {}

    // Applies the opcode at `at`, whose argument ends at `end`.
    void apply(std::size_t at, std::size_t end) {
        at_ = at;
        const std::uint8_t code = data_[at];
        switch (code) {
            case '(': marks_.push_back(stack_.size()), peak(); return;
            case '.':
                if (!unused_texts_.empty()) refuse_long_text(unused_texts_.front());
                pop(at);
                return;
            case '0':
                if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
                else pop(at);
                return;
            case '1': above_mark(at), drop_mark(); return;
            case '2': push(top(at), 0); return;
            case 'N': push(scalar(), 0); return;
            case 0x88: case 0x89: push(number(code == 0x88), 0); return;
            case ')': push(scalar(), 0); return;  // the empty tuple is shared
            case 'J': case 'K': case 'M': push(number(int_hash(at, end)), 32); return;
            case 'I': case 'L': {  // an int is hashed digit by digit, never cached
                const std::uint64_t n = integer_line(data_.subspan(at + 1, end - at - 2), code == 'L', at).size();
                Item item = number(int_hash(at, end), n <= 15);
                item.hash = saturated(1 + n / 19);  // 19 decimal digits to 8 bytes, as LONG1's
                push(item, 32 + n);
                return;
            }
            case 'F':
                // Python parses the whole text, however long, with its lock held.
                if (end - at - 2 > kMaxFloatText)
                    refuse("float text of more than " + std::to_string(kMaxFloatText) + " characters", at);
                push(number(float_hash(at, end)), 24);
                return;
            case 'G': push(number(float_hash(at, end)), 24); return;
            case 0x8a: case 0x8b: {
                const std::uint64_t n = payload(at, end);
                Item item = number(int_hash(at, end), n <= 6);
                item.hash = saturated(1 + n / 8);
                push(item, 32 + n);
                return;
            }
            // Text and bytes hash with a per-process key: their collisions cannot be planned.
            case 'S': case 'T': case 'U': case 'V': case 'X': case 0x8c: case 0x8d:
                text(at, end);
                return;
            // Raw bytes may be copied once more into the array they are the data of.
            case 'B': case 'C': case 0x8e: push(keyed(at), 40 + 2 * payload(at, end)); return;
            case 0x96: push(unhashable(), 64 + 2 * payload(at, end)); return;
            case ']': push(unhashable(), 56); return;
            case '}': push(unhashable(), 64); return;
            case 0x8f: push(unhashable(), 216); return;
            case 't': {
                const std::size_t n = above_mark(at);
                const Item t = tuple_of(stack_.size() - n, n);
                drop_mark();
                push(t, 40 + 8 * n);
                return;
            }
            case 0x85: case 0x86: case 0x87: {
                const std::size_t n = code - 0x84u;
                if (stack_.size() - fence() < n) refuse("pickle stack underflow", at);
                const Item t = tuple_of(stack_.size() - n, n);
                shrink(stack_.size() - n);
                push(t, 40 + 8 * n);
                return;
            }
            case 'l': {
                const std::size_t n = above_mark(at);
                drop_mark();
                push(unhashable(), 56 + 16 * n);
                return;
            }
            case 'd': {
                const std::size_t n = above_mark(at);
                hash_pairs(n, at);
                drop_mark();
                push(unhashable(), 64 + kPairBytes * (n / 2));
                return;
            }
            case 0x91: {
                const std::size_t n = above_mark(at);
                hash_all(n, at);
                drop_mark();
                push(Item{saturated(1 + n), 1, Kind::hashable}, 216 + kMemberBytes * n);
                return;
            }
            case 'a': pop(at), top(at), grow(16); return;
            case 'e': {
                const std::size_t n = above_mark(at);
                drop_mark();
                top(at), grow(16 * n);
                return;
            }
            case 's': pop(at), hash(pop(at), at), top(at), grow(kPairBytes); return;
            case 'u': {
                const std::size_t n = above_mark(at);
                hash_pairs(n, at);
                drop_mark();
                top(at);
                grow(kPairBytes * (n / 2));
                return;
            }
            case 0x90: {
                const std::size_t n = above_mark(at);
                hash_all(n, at);
                drop_mark();
                top(at);
                grow(kMemberBytes * n);
                return;
            }
            case 'b': {
                const Item state = pop(at);
                build(top(at), state);
                return;
            }
            case 'R': {
                const Item args = pop(at);
                push(reduced(pop(at), args), kObjectBytes);
                return;
            }
            case 0x81: pop(at), pop(at), push(scalar(), kObjectBytes); return;
            case 0x92: pop(at), pop(at), pop(at), push(scalar(), kObjectBytes); return;
            case 'c': push(helper(global_lines(at)), kObjectBytes); return;
            case 'i':
                global_lines(at);
                above_mark(at), drop_mark();
                push(scalar(), kObjectBytes);
                return;
            case 0x93: {
                const Item name = pop(at);
                const Item module = pop(at);
                push(helper(stack_global(module, name, at)), kObjectBytes);
                return;
            }
            case 'o': above_mark(at), drop_mark(), push(scalar(), kObjectBytes); return;
            case 'P': case 0x82: case 0x83: case 0x84: case 0x97: push(scalar(), 0); return;
            case 'Q': pop(at), push(scalar(), 0); return;
            case 0x98: top(at); return;
            case 'g': case 'h': case 'j': push(recall(at, end), 0); return;
            case 'p': case 'q': case 'r': case 0x94: remember(at, end); return;
            default: return;  // PROTO, FRAME
        }
    }

    std::uint64_t hash_work() const { return hash_work_; }
    std::uint64_t bytes() const { return bytes_; }
    std::size_t peak_stack() const { return peak_stack_; }
    std::vector<std::pair<std::size_t, std::size_t>> long_texts() const { return long_texts_; }

private:
    enum class Kind : std::uint8_t { empty, hashable, unhashable };
    // How the hash of an object can be told before it is made. A number's is its value's,
    // which anyone can plan to collide (`exact` numbers are also exactly what complex() takes
    // them for); a str's or bytes' is keyed per process; anything else is taken to collide
    // with everything else of its sort. The others name what the rebuild of a NumPy scalar or
    // a complex number needs to tell the value: the helper it calls, an element type, and the
    // argument and state tuples of each.
    enum class Sort : std::uint8_t {
        other, number, exact, keyed, helper, dtype, dtype_args, dtype_state, scalar_args, complex_args
    };
    // One object on the stack or in the memo: what hashing it costs (element hashes), how
    // deeply it nests tuples, whose hashing recurses on the C stack, and, by its sort, a
    // number's hash, the offset of a text or bytes opcode, a helper, an element type's index,
    // or what an argument tuple holds.
    struct Item {
        std::uint32_t hash = 1;
        std::uint16_t depth = 1;
        Kind kind = Kind::empty;
        Sort sort = Sort::other;
        std::int64_t value = 0;
    };
    enum Helper : std::int64_t { kOtherGlobal, kScalar, kDtype, kComplex, kEncode };

    // Estimated bytes of a dict pair, a set member and an object a helper makes.
    static constexpr std::uint64_t kPairBytes = 104;
    static constexpr std::uint64_t kMemberBytes = 64;
    static constexpr std::uint64_t kObjectBytes = 128;
    static constexpr std::uint64_t kBytesObject = 33;  // a bytes object's header
    // Bytes of a slot of the stack, of a mark and of the memo table: the unpickler's (a pointer,
    // its array grown by reallocation, so twice that while it moves; the memo array is sized
    // twice the largest index) and this walk's own copy.
    static constexpr std::uint64_t kStackSlotBytes = 16 + sizeof(Item);
    static constexpr std::uint64_t kMarkBytes = 16 + sizeof(std::size_t);
    static constexpr std::uint64_t kMemoSlotBytes = 24 + sizeof(Item);
    // Tuples nested deeper as a key or member would overflow the C stack when hashed; values
    // nest less deeply than this anyway.
    static constexpr std::uint16_t kMaxHashDepth = 1000;
    // Longer float text than this is no pickler's (Python's repr of a float takes 24 at most).
    static constexpr std::size_t kMaxFloatText = 256;
    // Line texts up to this long are not looked up by their length.
    static constexpr std::size_t kShortLine = 256;
    // Loops over the items of one opcode poll the file's token this often.
    static constexpr std::size_t kPollEvery = 1 << 16;
    // Packing of a scalar's argument tuple: element type index, then the offset of the bytes.
    static constexpr int kOffsetBits = 40;

    static Item scalar() { return Item{1, 1, Kind::hashable}; }
    static Item keyed(std::size_t at) {
        return Item{1, 1, Kind::hashable, Sort::keyed, static_cast<std::int64_t>(at)};
    }
    static Item number(std::int64_t hash, bool exact = true) {
        return Item{1, 1, Kind::hashable, exact ? Sort::exact : Sort::number, hash};
    }
    static Item helper(Helper which) { return Item{1, 1, Kind::hashable, Sort::helper, which}; }
    static bool is_number(const Item& item) { return item.sort == Sort::number || item.sort == Sort::exact; }

    // Python's hash of the int or float argument of the opcode at `at`.
    std::int64_t int_hash(std::size_t at, std::size_t end) const {
        const std::uint8_t* arg = &data_[at + 1];
        switch (data_[at]) {
            case 'K': return arg[0];
            case 'M': return static_cast<std::int64_t>(little_endian(arg, 2));
            case 'J': return python_int_hash(static_cast<std::int32_t>(little_endian(arg, 4)));
            case 0x8a: case 0x8b: {
                const std::size_t n = payload(at, end);
                return twos_complement_hash(data_.subspan(end - n, n));
            }
            default: return decimal_hash(data_.subspan(at + 1, end - at - 2));  // INT, LONG
        }
    }

    std::int64_t float_hash(std::size_t at, std::size_t end) const {
        double v = 0;
        if (data_[at] == 'G') {
            const std::uint64_t bits = big_endian(&data_[at + 1], 8);
            std::memcpy(&v, &bits, sizeof v);
        } else {
            const std::string text(reinterpret_cast<const char*>(&data_[at + 1]), end - at - 2);
            v = std::strtod(text.c_str(), nullptr);
        }
        return python_float_hash(v);
    }

    // A text opcode: a str of its decoded size. Decoding holds the interpreter's lock for the
    // whole text, so one longer than kMaxText is refused, unless it holds only latin-1
    // characters: then it may be an array's raw data given to _codecs.encode, and it is refused
    // at the STOP if it was not. Such a text is decoded a slice at a time, its slices and the
    // joined str held at once.
    void text(std::size_t at, std::size_t end) {
        const bool line = kOps[data_[at]].arg == Arg::line;
        const std::uint64_t n = payload(at, end) - line;
        if (line && n > kShortLine) line_texts_.emplace_back(at, n);
        const std::uint64_t bytes = text_bytes(at, end);
        if (n > kMaxText) {
            if (!latin1(at, end)) refuse_long_text(at);
            unused_texts_.push_back(at);
            long_texts_.emplace_back(at, end);
            grow(bytes);
        }
        push(keyed(at), 80 + bytes);
    }

    [[noreturn]] static void refuse_long_text(std::size_t at) {
        refuse("text of more than " + std::to_string(kMaxText) + " bytes", at);
    }

    // Whether the text opcode at `at` decodes to latin-1 characters only: UTF-8 of code points
    // below 256, or raw-unicode-escape without escapes of wider ones.
    bool latin1(std::size_t at, std::size_t end) const {
        const std::uint8_t op = data_[at];
        if (op != 'X' && op != 0x8d && op != 'V') return false;
        const std::uint64_t n = payload(at, end) - (op == 'V');
        const std::size_t first = op == 'V' ? at + 1 : end - n;
        for (std::size_t i = first; i < first + n; ++i) {
            if ((i & 0xfffff) == 0) cancelled_();
            const std::uint8_t c = data_[i];
            if (op != 'V') {
                if (c >= 0xc4) return false;
            } else if (c == '\\' && i + 1 < first + n && data_[i + 1] == 'U') {
                return false;
            } else if (c == '\\' && i + 5 < first + n && data_[i + 1] == 'u' &&
                       (data_[i + 2] != '0' || data_[i + 3] != '0')) {
                return false;
            }
        }
        return true;
    }

    // Bytes of the payload of the text or bytes opcode at `at` (for a line, without its newline),
    // in constant time: the length of each line text longer than kShortLine is kept.
    std::uint64_t text_size(std::size_t at) const {
        const Arg arg = kOps[data_[at]].arg;
        if (arg != Arg::line) return payload(at, Walker(data_).skip(arg, at, at + 1));
        const auto it = std::lower_bound(line_texts_.begin(), line_texts_.end(), std::pair<std::size_t, std::uint64_t>{at, 0});
        return it != line_texts_.end() && it->first == at ? it->second : kShortLine;
    }

    // Hashing fails at once on a list, dict, set or bytearray.
    static Item unhashable() { return Item{1, 1, Kind::unhashable}; }

    std::uint32_t saturated(std::uint64_t n) const {
        return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, UINT32_MAX));
    }

    std::uint64_t payload(std::size_t at, std::size_t end) const {
        const Arg arg = kOps[data_[at]].arg;
        const std::size_t width = arg == Arg::counted1 ? 1 : arg == Arg::counted8 ? 8 : arg == Arg::line ? 0 : 4;
        return end - at - 1 - width;
    }

    // Bytes of the str a text payload decodes to: one, two or four bytes per character as its
    // widest character needs.
    std::uint64_t text_bytes(std::size_t at, std::size_t end) const {
        const std::uint64_t n = payload(at, end);
        std::uint8_t widest = 0;
        for (std::size_t i = end - n; i < end; ++i) {
            if ((i & 0xfffff) == 0) cancelled_();
            widest = std::max(widest, data_[i]);
        }
        // UNICODE writes its wide characters as escapes.
        if (data_[at] == 'V' || widest >= 0xf0) return 4 * n;
        return n * (widest >= 0xc4 ? 2 : 1);
    }

    // The payload of the text or bytes opcode at `at` as the stream holds it (UTF-8 for text),
    // if it has at most `limit` bytes and stands for itself: none for the quoted STRING, for
    // UNICODE with escapes, or for a longer payload.
    std::optional<std::string_view> raw(std::size_t at, std::size_t limit, bool escaped = false) const {
        const auto view = [&](std::size_t start, std::uint64_t n) -> std::optional<std::string_view> {
            if (n > limit) return std::nullopt;
            return std::string_view(reinterpret_cast<const char*>(&data_[start]), static_cast<std::size_t>(n));
        };
        switch (data_[at]) {
            case 0x8c: case 'C': case 'U': return view(at + 2, data_[at + 1]);
            case 'X': case 'B': case 'T': return view(at + 5, little_endian(&data_[at + 1], 4));
            case 0x8d: case 0x8e: return view(at + 9, little_endian(&data_[at + 1], 8));
            case 'V': {
                const std::size_t rest = data_.size() - at - 1;
                const void* nl = std::memchr(&data_[at + 1], '\n', std::min(rest, limit + 1));
                if (nl == nullptr) return std::nullopt;
                const std::size_t n = static_cast<const std::uint8_t*>(nl) - &data_[at + 1];
                const auto text = view(at + 1, n);
                if (text && !escaped && text->find('\\') != std::string_view::npos) return std::nullopt;
                return text;
            }
            default: return std::nullopt;
        }
    }

    static Helper helper_of(std::string_view module, std::string_view name) {
        if ((module == "numpy.core.multiarray" || module == "numpy._core.multiarray") && name == "scalar")
            return kScalar;
        if (module == "numpy" && name == "dtype") return kDtype;
        if ((module == "builtins" || module == "__builtin__") && name == "complex") return kComplex;
        if (module == "_codecs" && name == "encode") return kEncode;
        return kOtherGlobal;
    }

    // The module and name lines of GLOBAL or INST at `at`: refused when longer than any
    // module's, and charged as the two str the unpickler makes of them.
    Helper global_lines(std::size_t at) {
        const std::size_t module_end = line_end(at + 1);
        const std::size_t name_end = line_end(module_end);
        const auto text = [&](std::size_t start, std::size_t end) {
            return std::string_view(reinterpret_cast<const char*>(&data_[start]), end - start - 1);
        };
        const std::string_view module = text(at + 1, module_end), name = text(module_end, name_end);
        if (module.size() > kMaxNameLength || name.size() > kMaxNameLength) refuse_long_name(at);
        grow(2 * (80 + module.size() + name.size()));
        return helper_of(module, name);
    }

    std::size_t line_end(std::size_t pos) const {
        const void* nl = std::memchr(&data_[pos], '\n', data_.size() - pos);
        return static_cast<const std::uint8_t*>(nl) - data_.data() + 1;  // the walk found it
    }

    // What STACK_GLOBAL names with the two str on the stack; a longer name than any module's
    // is refused.
    Helper stack_global(const Item& module, const Item& name, std::size_t at) const {
        if (module.sort != Sort::keyed || name.sort != Sort::keyed) return kOtherGlobal;
        const auto m = raw(static_cast<std::size_t>(module.value), kMaxNameLength);
        const auto n = raw(static_cast<std::size_t>(name.value), kMaxNameLength);
        const auto too_long = [&](const Item& item, const std::optional<std::string_view>& text) {
            return !text && text_size(static_cast<std::size_t>(item.value)) > kMaxNameLength;
        };
        if (too_long(module, m) || too_long(name, n)) refuse_long_name(at);
        return m && n ? helper_of(*m, *n) : kOtherGlobal;
    }

    // An element type as NumPy writes it for a pickle: a byte order, then kind and size.
    std::uint32_t parse_dtype(std::string_view spec) const {
        std::uint32_t order = std::endian::native == std::endian::big ? 1 : 0;
        if (!spec.empty() && (spec[0] == '<' || spec[0] == '>' || spec[0] == '=' || spec[0] == '|')) {
            if (spec[0] == '<' || spec[0] == '>') order = spec[0] == '>';
            spec.remove_prefix(1);
        }
        if (spec.size() < 2 || spec.size() > 3) return kUnknownDtype;
        const char kind = spec[0];
        unsigned size = 0;
        for (char c : spec.substr(1)) {
            if (c < '0' || c > '9') return kUnknownDtype;
            size = size * 10 + static_cast<unsigned>(c - '0');
        }
        const bool known = (kind == 'b' && size == 1) ||
                           ((kind == 'i' || kind == 'u') && (size == 1 || size == 2 || size == 4 || size == 8)) ||
                           (kind == 'f' && (size == 2 || size == 4 || size == 8)) ||
                           (kind == 'c' && (size == 8 || size == 16));
        return known ? static_cast<std::uint32_t>(kind) | size << 8 | order << 16 : kUnknownDtype;
    }
    static constexpr std::uint32_t kUnknownDtype = 0;

    Item new_dtype(std::uint32_t code) {
        dtypes_.push_back(code);
        return Item{1, 1, Kind::hashable, Sort::dtype, static_cast<std::int64_t>(dtypes_.size() - 1)};
    }

    // What REDUCE makes: a NumPy scalar, an element type or a complex number the walk can tell
    // the value of, or an object of unknown hash.
    Item reduced(const Item& fn, const Item& args) {
        if (fn.sort != Sort::helper) return scalar();
        if (fn.value == kDtype && args.sort == Sort::dtype_args) {
            const auto spec = raw(static_cast<std::size_t>(args.value), 8);
            return new_dtype(spec ? parse_dtype(*spec) : kUnknownDtype);
        }
        if (fn.value == kComplex && args.sort == Sort::complex_args) return number(args.value, false);
        // Protocols 0 to 2 write raw bytes as their latin-1 text: the bytes stand for the text,
        // and each call makes them anew.
        if (fn.value == kEncode && args.sort == Sort::dtype_args) {
            const auto text = static_cast<std::size_t>(args.value);
            const auto unused = std::lower_bound(unused_texts_.begin(), unused_texts_.end(), text);
            if (unused != unused_texts_.end() && *unused == text) unused_texts_.erase(unused);
            grow(kBytesObject + text_size(text));
            return keyed(text);
        }
        if (fn.value == kScalar && args.sort == Sort::scalar_args) {
            if (const auto h = scalar_hash(args.value)) return number(*h, false);
        }
        return scalar();
    }

    // BUILD of an element type sets its byte order; one the walk cannot read leaves it unknown.
    void build(const Item& target, const Item& state) {
        if (target.sort != Sort::dtype) return;
        std::uint32_t& code = dtypes_[static_cast<std::size_t>(target.value)];
        const auto text = state.sort == Sort::dtype_state ? raw(static_cast<std::size_t>(state.value), 1)
                                                          : std::nullopt;
        const char order = text && text->size() == 1 ? (*text)[0] : '?';
        if (std::string_view("<>|=").find(order) == std::string_view::npos) {
            code = kUnknownDtype;
            return;
        }
        if (order == '|' || code == kUnknownDtype) return;
        const bool big = order == '>' || (order == '=' && std::endian::native == std::endian::big);
        code = (code & 0xffff) | static_cast<std::uint32_t>(big) << 16;
    }

    // Python's hash of the NumPy scalar of a packed (element type, raw bytes) argument tuple.
    std::optional<std::int64_t> scalar_hash(std::int64_t packed) const {
        const std::uint32_t code = dtypes_[static_cast<std::size_t>(packed >> kOffsetBits)];
        const std::size_t at = static_cast<std::size_t>(packed & ((std::int64_t{1} << kOffsetBits) - 1));
        if (code == kUnknownDtype) return std::nullopt;
        const unsigned size = (code >> 8) & 0xff;
        std::array<std::uint8_t, 16> b{};
        if (!raw_bytes(at, size, b)) return std::nullopt;
        const bool big = (code >> 16) != 0;
        const auto word = [&](unsigned offset, unsigned n) {
            return big ? big_endian(&b[offset], n) : little_endian(&b[offset], n);
        };
        const auto real = [&](unsigned offset, unsigned n) {
            if (n == 2) return half_to_double(static_cast<std::uint16_t>(word(offset, 2)));
            if (n == 4) {
                float f = 0;
                const auto bits = static_cast<std::uint32_t>(word(offset, 4));
                std::memcpy(&f, &bits, 4);
                return static_cast<double>(f);
            }
            double d = 0;
            const std::uint64_t bits = word(offset, 8);
            std::memcpy(&d, &bits, 8);
            return d;
        };
        switch (static_cast<char>(code & 0xff)) {
            case 'b':
                if (b[0] > 1) return std::nullopt;
                return b[0];
            case 'u': return python_uint_hash(word(0, size));
            case 'i': {
                const unsigned shift = 64 - 8 * size;
                return python_int_hash(static_cast<std::int64_t>(word(0, size) << shift) >> shift);
            }
            case 'f': return python_float_hash(real(0, size));
            default: {  // 'c'
                const double re = real(0, size / 2), im = real(size / 2, size / 2);
                if (std::isnan(re) || std::isnan(im)) return std::nullopt;  // hashed by identity
                return python_complex_hash(python_float_hash(re), python_float_hash(im));
            }
        }
    }

    // The `size` bytes of the bytes opcode at `at`, or of the text opcode whose latin-1 encoding
    // they are, into `out`; false if it holds another number of bytes or the walk cannot tell.
    bool raw_bytes(std::size_t at, unsigned size, std::array<std::uint8_t, 16>& out) const {
        const std::uint8_t op = data_[at];
        const bool bytes = op == 'B' || op == 'C' || op == 0x8e;
        // A latin-1 character takes at most two bytes of UTF-8, or six as an escape of UNICODE.
        const auto text = raw(at, bytes ? size : 6 * size, true);
        if (!text) return false;
        if (bytes) {
            if (text->size() != size) return false;
            std::memcpy(out.data(), text->data(), size);
            return true;
        }
        unsigned n = 0;
        for (std::size_t i = 0; i < text->size(); ++i, ++n) {
            if (n == size) return false;
            const auto c = static_cast<std::uint8_t>((*text)[i]);
            const std::size_t rest = text->size() - i - 1;
            if (op == 'V' && c == '\\' && rest >= 5 && (*text)[i + 1] == 'u') {
                // raw-unicode-escape: \uXXXX, here of a character below 256
                unsigned v = 0;
                for (std::size_t k = i + 2; k < i + 6; ++k) {
                    const char h = (*text)[k];
                    const int d = h >= '0' && h <= '9' ? h - '0' : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                  : h >= 'A' && h <= 'F' ? h - 'A' + 10 : -1;
                    if (d < 0) return false;
                    v = v * 16 + static_cast<unsigned>(d);
                }
                if (v > 0xff) return false;
                out[n] = static_cast<std::uint8_t>(v);
                i += 5;
            } else if (op == 'V' && c == '\\' && rest >= 1 && (*text)[i + 1] == 'U') {
                return false;
            } else if (c < 0x80 || op == 'V') {
                out[n] = c;  // UNICODE holds the other latin-1 characters as themselves
            } else if ((c == 0xc2 || c == 0xc3) && rest >= 1) {
                out[n] = static_cast<std::uint8_t>((c & 0x03) << 6 | (static_cast<std::uint8_t>((*text)[++i]) & 0x3f));
            } else {
                return false;
            }
        }
        return n == size;
    }

    void grow(std::uint64_t n) {
        bytes_ += n;
        check_bytes();
    }

    // The objects made so far, the stacks at their largest and the memo table, which the
    // unpickler sizes by the largest index written.
    void check_bytes(std::size_t memo_slots = 0) const {
        const std::uint64_t total = bytes_ + kStackSlotBytes * peak_stack_ + kMarkBytes * peak_marks_ +
                                    kMemoSlotBytes * std::max(memo_slots, memo_.size());
        if (total > bounds_.max_bytes)
            refuse("unpickling exceeds the limit of " + std::to_string(bounds_.max_bytes) + " bytes", at_);
    }

    void peak() {
        if (marks_.size() > peak_marks_) peak_marks_ = marks_.size(), check_bytes();
    }

    void push(Item item, std::uint64_t bytes) {
        stack_.push_back(item);
        bytes_ += bytes;
        // Freeing a stack of millions of objects at the end holds the interpreter as long; a
        // tuple of numbers needs as many as it has, and they are counted in bytes.
        if (!is_number(item) && ++objects_ > kMaxStackItems)
            refuse("pickle stack of more than " + std::to_string(kMaxStackItems) + " items", at_);
        peak_stack_ = std::max(peak_stack_, stack_.size());
        check_bytes();
    }

    // Takes the stack down to `size` items.
    void shrink(std::size_t size) {
        for (auto it = stack_.begin() + static_cast<std::ptrdiff_t>(size); it != stack_.end(); ++it)
            objects_ -= is_number(*it) ? 0 : 1;
        stack_.resize(size);
    }

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    Item top(std::size_t at) const {
        if (stack_.size() <= fence()) refuse("pickle stack underflow", at);
        return stack_.back();
    }

    Item pop(std::size_t at) {
        const Item item = top(at);
        objects_ -= is_number(item) ? 0 : 1;
        stack_.pop_back();
        return item;
    }

    // Number of items above the innermost mark; they stay on the stack until drop_mark.
    std::size_t above_mark(std::size_t at) const {
        if (marks_.empty()) refuse("could not find MARK", at);
        return stack_.size() - marks_.back();
    }

    // Takes the items above the innermost mark off the stack, and the mark.
    void drop_mark() {
        shrink(marks_.back());
        marks_.pop_back();
    }

    // A tuple of the n items from `first` on the stack.
    Item tuple_of(std::size_t first, std::size_t n) const {
        Item t{1, 1, Kind::hashable};
        std::uint64_t hash = 1;
        for (std::size_t i = 0; i < n; ++i) {
            if (i % kPollEvery == kPollEvery - 1) cancelled_();
            // Hashing a tuple stops at its first unhashable item; counting all is an upper bound.
            const Item& part = stack_[first + i];
            hash += part.hash;
            if (part.kind == Kind::hashable && part.depth >= t.depth)
                t.depth = static_cast<std::uint16_t>(std::min<int>(part.depth + 1, UINT16_MAX));
        }
        t.hash = saturated(hash);
        describe_arguments(t, first, n);
        return t;
    }

    // What a short tuple says as the arguments or state of a rebuild: np.dtype(spec, ...),
    // scalar(dtype, raw), complex(re, im) and an element type's state (3, order, ...).
    void describe_arguments(Item& t, std::size_t first, std::size_t n) const {
        if (n == 0 || (n > 3 && n != 8)) return;
        const Item& a = stack_[first];
        if (n == 8) {
            if (stack_[first + 1].sort == Sort::keyed) t.sort = Sort::dtype_state, t.value = stack_[first + 1].value;
        } else if (a.sort == Sort::keyed) {
            t.sort = Sort::dtype_args, t.value = a.value;
        } else if (n == 2 && a.sort == Sort::dtype && stack_[first + 1].sort == Sort::keyed) {
            const auto index = static_cast<std::uint64_t>(a.value);
            const auto offset = static_cast<std::uint64_t>(stack_[first + 1].value);
            if (index < (std::uint64_t{1} << (63 - kOffsetBits)) && offset < (std::uint64_t{1} << kOffsetBits))
                t.sort = Sort::scalar_args, t.value = static_cast<std::int64_t>(index << kOffsetBits | offset);
        } else if (n <= 2 && a.sort == Sort::exact && (n == 1 || stack_[first + 1].sort == Sort::exact)) {
            // An int exactly a float hashes as that float does.
            t.sort = Sort::complex_args;
            t.value = python_complex_hash(a.value, n == 2 ? stack_[first + 1].value : 0);
        }
    }

    // A key or member is compared with every key before it of the same hash: numbers of equal
    // hash and the objects of other sorts count as colliding, across the whole stream (an upper
    // bound on what one dict or set sees).
    void hash(const Item& item, std::size_t at) {
        if (item.depth > kMaxHashDepth) refuse("key nested too deeply to be hashed", at);
        std::uint64_t before = 0;
        if (is_number(item)) {
            bool added = false;
            before = numbers_.count(item.value, added);
            if (added) grow(kPairBytes);  // what keeping the hash here costs, at most
        } else if (item.sort != Sort::keyed) {
            before = others_++;
        }
        hash_work_ += item.hash * (1 + before);
        if (hash_work_ > bounds_.max_elements)
            refuse("hashing its keys and set members exceeds the limit of " +
                       std::to_string(bounds_.max_elements) + " element hashes",
                   at);
    }

    // Hashes the n items above the innermost mark (every second one for a mapping's keys).
    void hash_all(std::size_t n, std::size_t at, std::size_t step = 1) {
        const std::size_t first = stack_.size() - n;
        for (std::size_t i = 0; i < n; i += step) {
            if ((i / step) % kPollEvery == kPollEvery - 1) cancelled_();
            hash(stack_[first + i], at);
        }
    }

    void hash_pairs(std::size_t n, std::size_t at) {
        if (n % 2 != 0) refuse("odd number of items for a mapping", at);
        hash_all(n, at, 2);
    }

    std::uint64_t memo_index(std::size_t at, std::size_t end) const {
        switch (data_[at]) {
            case 'g': case 'p': return decimal_index(data_.subspan(at + 1, end - at - 2), at);
            case 'h': case 'q': return data_[at + 1];
            case 'j': case 'r': return little_endian(&data_[at + 1], 4);
            default: return memo_len_;  // MEMOIZE: the next index after those written
        }
    }

    Item recall(std::size_t at, std::size_t end) const {
        const std::uint64_t index = memo_index(at, end);
        if (index >= memo_.size() || memo_[index].kind == Kind::empty)
            refuse("memo index " + std::to_string(index) + " read before it is written", at);
        return memo_[index];
    }

    void remember(std::size_t at, std::size_t end) {
        const std::uint64_t index = memo_index(at, end);
        // Each memo write takes a byte of the stream at least: a larger index is never reached.
        if (index >= data_.size()) refuse("memo index " + std::to_string(index) + " beyond the stream", at);
        const Item item = top(at);
        if (index >= memo_.size()) check_bytes(index + 1), memo_.resize(index + 1);
        if (memo_[index].kind == Kind::empty) ++memo_len_;
        memo_[index] = item;
    }

    std::span<const std::uint8_t> data_;
    ScanBounds bounds_;
    const CancelPoll cancelled_;
    // In blocks, not one buffer: a buffer's growth would hold its old and new copies at once,
    // and a stream can fill the stack with millions of items before its bytes are refused.
    std::deque<Item> stack_;
    std::deque<std::size_t> marks_;
    std::deque<Item> memo_;
    std::vector<std::uint32_t> dtypes_;  // element types the stream made, by index
    // The latin-1 texts longer than kMaxText (their opcode's offset and the offset after it), the
    // offsets of those not yet given to _codecs.encode, and the offsets and lengths of the line
    // texts longer than kShortLine, all ascending.
    std::vector<std::pair<std::size_t, std::size_t>> long_texts_;
    std::vector<std::size_t> unused_texts_;
    std::vector<std::pair<std::size_t, std::uint64_t>> line_texts_;
    std::size_t memo_len_ = 0;
    std::size_t peak_stack_ = 0;
    std::size_t objects_ = 0;  // items on the stack other than numbers
    std::size_t peak_marks_ = 0;
    std::uint64_t hash_work_ = 0;
    std::uint64_t bytes_ = 0;
    HashCounts numbers_;       // keys so far of each number hash
    std::uint64_t others_ = 0;  // keys so far of the other sort
    std::size_t at_ = 0;  // the opcode being applied
};

}  // namespace

StreamScan scan(std::span<const std::uint8_t> data, const ScanBounds& bounds) {
    const Walker walker(data);
    Machine machine(data, bounds);
    const CancelPoll cancelled;
    StreamScan result;
    std::uint64_t largest_index = 0;
    std::size_t largest_at = 0;
    std::size_t frame_end = 0;  // end of the frame the walk is in; 0 before the first
    std::size_t pos = 0;
    while (pos < data.size()) {
        const std::size_t at = pos;
        const Op op = kOps[data[at]];
        if (++result.opcodes > bounds.max_elements)
            refuse("pickle stream of more than " + std::to_string(bounds.max_elements) + " opcodes", at);
        if (result.opcodes % 65536 == 0) cancelled();
        pos = walker.skip(op.arg, at, at + 1);
        // The unpickler buffers a frame and drops what is left of it when a read runs past
        // its end, so an opcode across the end would be read from other bytes than these.
        if (at < frame_end && pos > frame_end) refuse("opcode across the end of its frame", at);
        if (data[at] == 0x95) {
            const std::size_t end = walker.need(pos, little_endian(&data[at + 1], 8));
            if (at < frame_end && end > frame_end) refuse("frame across the end of its frame", at);
            if (at >= frame_end) frame_end = end;
            if (end - pos > kLongFrame) result.long_frames.push_back(at);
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
        }
        machine.apply(at, pos);
        if (data[at] == '.') {
            result.end = pos;
            result.hash_work = machine.hash_work();
            result.bytes = machine.bytes();
            result.peak_stack = machine.peak_stack();
            result.long_texts = machine.long_texts();
            return result;
        }
    }
    refuse("pickle stream without STOP", data.size());
}

StreamScan scan(std::span<const std::uint8_t> data, std::size_t max_opcodes) {
    return scan(data, ScanBounds{max_opcodes});
}

}  // namespace tessivar::pickle
