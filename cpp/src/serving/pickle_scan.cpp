#include "tessivar/pickle_scan.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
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

std::uint64_t times_256_plus(std::uint64_t r, std::uint64_t b) {
    return static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) * 256 + b) % kHashModulus);
}

// hash() of the int LONG1 and LONG4 store: little-endian two's complement.
std::int64_t twos_complement_hash(std::span<const std::uint8_t> bytes) {
    std::uint64_t r = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) r = times_256_plus(r, bytes[i]);
    if (bytes.empty() || bytes.back() < 0x80) return signed_hash(r, false);
    // -(2**(8n) - r): 2**61 is 1 modulo the modulus.
    const std::uint64_t power = (std::uint64_t{1} << ((8 * bytes.size()) % 61)) % kHashModulus;
    return signed_hash((power + kHashModulus - r) % kHashModulus, true);
}

// hash() of the int a decimal line of INT or LONG holds ("01" and "00" are True and False).
std::int64_t decimal_hash(std::span<const std::uint8_t> text) {
    if (text.size() == 2 && text[0] == '0' && (text[1] == '0' || text[1] == '1')) return text[1] - '0';
    bool negative = false;
    std::uint64_t r = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t c = text[i];
        if (i == 0 && (c == '-' || c == '+')) negative = c == '-';
        else if (c >= '0' && c <= '9') r = static_cast<std::uint64_t>((static_cast<unsigned __int128>(r) * 10 + (c - '0')) % kHashModulus);
    }
    return signed_hash(r, negative);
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

// What the unpickler will make of the stream, followed opcode by opcode without building it:
// the stack and the marks, the memo, what each pushed object costs to hash and what the objects
// cost in memory. Hashing is the one step of unpickling whose work is not bounded by the
// stream's length (a tuple that holds the same part many times over, memoized and nested, is
// hashed as the tree it stands for), so the work of hashing every dict key and set member is
// summed here, each shared part as often as it is hashed.
class Machine {
public:
    Machine(std::span<const std::uint8_t> data, const ScanBounds& bounds) : data_(data), bounds_(bounds) {}

    // Applies the opcode at `at`, whose argument ends at `end`.
    void apply(std::size_t at, std::size_t end) {
        at_ = at;
        const std::uint8_t code = data_[at];
        switch (code) {
            case '(': marks_.push_back(stack_.size()), peak(); return;
            case '.': pop(at); return;
            case '0':
                if (!marks_.empty() && marks_.back() == stack_.size()) marks_.pop_back();
                else pop(at);
                return;
            case '1': to_mark(at), marks_.pop_back(); return;
            case '2': push(top(at), 0); return;
            case 'N': push(scalar(), 0); return;
            case 0x88: case 0x89: push(number(code == 0x88), 0); return;
            case ')': push(scalar(), 0); return;  // the empty tuple is shared
            case 'I': case 'J': case 'K': case 'M': push(number(int_hash(at, end)), 32); return;
            case 'F': case 'G': push(number(float_hash(at, end)), 24); return;
            case 'L': case 0x8a: case 0x8b: {  // an int is hashed digit by digit, never cached
                const std::uint64_t n = payload(at, end);
                Item item = number(int_hash(at, end));
                item.hash = saturated(1 + n / 8);
                push(item, 32 + n);
                return;
            }
            // Text and bytes hash with a per-process key: their collisions cannot be planned.
            case 'S': case 'T': case 'U': case 'V': case 'X': case 0x8c: case 0x8d:
                push(keyed(), 80 + text_bytes(at, end));
                return;
            // Raw bytes may be copied once more into the array they are the data of.
            case 'B': case 'C': case 0x8e: push(keyed(), 40 + 2 * payload(at, end)); return;
            case 0x96: push(unhashable(), 64 + 2 * payload(at, end)); return;
            case ']': push(unhashable(), 56); return;
            case '}': push(unhashable(), 64); return;
            case 0x8f: push(unhashable(), 216); return;
            case 't': case 0x85: case 0x86: case 0x87: {
                const std::size_t n = code == 't' ? to_mark(at) : code - 0x84u;
                if (code == 't') marks_.pop_back();
                push(tuple_of(n, at), 40 + 8 * n);
                return;
            }
            case 'l': {
                const std::size_t n = to_mark(at);
                marks_.pop_back();
                push(unhashable(), 56 + 16 * n);
                return;
            }
            case 'd': {
                const std::size_t n = to_mark(at);
                hash_pairs(n, at);
                marks_.pop_back();
                push(unhashable(), 64 + kPairBytes * (n / 2));
                return;
            }
            case 0x91: {
                const std::size_t n = to_mark(at);
                hash_all(n, at);
                marks_.pop_back();
                push(Item{saturated(1 + n), 1, Kind::hashable}, 216 + kMemberBytes * n);
                return;
            }
            case 'a': pop(at), top(at), grow(16); return;
            case 'e': grow(16 * to_mark(at)), marks_.pop_back(), top(at); return;
            case 's': pop(at), hash(pop(at), at), top(at), grow(kPairBytes); return;
            case 'u': {
                const std::size_t n = to_mark(at);
                hash_pairs(n, at);
                marks_.pop_back();
                top(at);
                grow(kPairBytes * (n / 2));
                return;
            }
            case 0x90: {
                const std::size_t n = to_mark(at);
                hash_all(n, at);
                marks_.pop_back();
                top(at);
                grow(kMemberBytes * n);
                return;
            }
            case 'b': pop(at), top(at); return;
            case 'R': case 0x81: case 0x93: pop(at), pop(at), push(scalar(), kObjectBytes); return;
            case 0x92: pop(at), pop(at), pop(at), push(scalar(), kObjectBytes); return;
            case 'o': case 'i':
                to_mark(at), marks_.pop_back();
                push(scalar(), kObjectBytes);
                return;
            case 'c': case 'P': case 0x82: case 0x83: case 0x84: case 0x97: push(scalar(), 0); return;
            case 'Q': pop(at), push(scalar(), 0); return;
            case 0x98: top(at); return;
            case 'g': case 'h': case 'j': push(recall(at, end), 0); return;
            case 'p': case 'q': case 'r': case 0x94: remember(at, end); return;
            default: return;  // PROTO, FRAME
        }
    }

    std::uint64_t hash_work() const { return hash_work_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    enum class Kind : std::uint8_t { empty, hashable, unhashable };
    // How the hash of an object can be told before it is made: a number's is its value's, which
    // anyone can plan to collide; a str's or bytes' is keyed per process; anything else is
    // taken to collide with everything else of its sort.
    enum class Sort : std::uint8_t { other, number, keyed };
    // One object on the stack or in the memo: what hashing it costs (element hashes), how
    // deeply it nests tuples, whose hashing recurses on the C stack, and what it hashes to.
    struct Item {
        std::uint32_t hash = 1;
        std::uint16_t depth = 1;
        Kind kind = Kind::empty;
        Sort sort = Sort::other;
        std::int64_t value = 0;  // a number's hash
    };

    // Estimated bytes of a dict pair, a set member and an object a helper makes.
    static constexpr std::uint64_t kPairBytes = 104;
    static constexpr std::uint64_t kMemberBytes = 64;
    static constexpr std::uint64_t kObjectBytes = 128;
    // Tuples nested deeper as a key or member would overflow the C stack when hashed; values
    // nest less deeply than this anyway.
    static constexpr std::uint16_t kMaxHashDepth = 1000;

    static Item scalar() { return Item{1, 1, Kind::hashable}; }
    static Item keyed() { return Item{1, 1, Kind::hashable, Sort::keyed}; }
    static Item number(std::int64_t hash) { return Item{1, 1, Kind::hashable, Sort::number, hash}; }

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
        for (std::size_t i = end - n; i < end; ++i) widest = std::max(widest, data_[i]);
        // UNICODE writes its wide characters as escapes.
        if (data_[at] == 'V' || widest >= 0xf0) return 4 * n;
        return n * (widest >= 0xc4 ? 2 : 1);
    }

    void grow(std::uint64_t n) {
        bytes_ += n;
        check_bytes();
    }

    // The objects made so far, the stacks at their largest and the unpickler's memo table, which
    // it sizes by the largest index written.
    void check_bytes(std::size_t memo_slots = 0) const {
        const std::uint64_t total =
            bytes_ + 8 * (peak_stack_ + peak_marks_) + 16 * std::max(memo_slots, memo_.size());
        if (total > bounds_.max_bytes)
            refuse("unpickling exceeds the limit of " + std::to_string(bounds_.max_bytes) + " bytes", at_);
    }

    void peak() {
        if (marks_.size() > peak_marks_) peak_marks_ = marks_.size(), check_bytes();
    }

    void push(Item item, std::uint64_t bytes) {
        stack_.push_back(item);
        bytes_ += bytes;
        if (stack_.size() > peak_stack_) peak_stack_ = stack_.size();
        check_bytes();
    }

    std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

    Item top(std::size_t at) const {
        if (stack_.size() <= fence()) refuse("pickle stack underflow", at);
        return stack_.back();
    }

    Item pop(std::size_t at) {
        const Item item = top(at);
        stack_.pop_back();
        return item;
    }

    // Number of items above the innermost mark, which are taken off the stack (the mark stays).
    std::size_t to_mark(std::size_t at) {
        if (marks_.empty()) refuse("could not find MARK", at);
        const std::size_t n = stack_.size() - marks_.back();
        taken_.assign(stack_.end() - static_cast<std::ptrdiff_t>(n), stack_.end());
        stack_.resize(marks_.back());
        return n;
    }

    // A tuple of the items the opcode took: those above the mark (TUPLE) or the top n.
    Item tuple_of(std::size_t n, std::size_t at) {
        Item t{1, 1, Kind::hashable};
        std::uint64_t hash = 1;
        const auto add = [&](const Item& part) {
            // Hashing a tuple stops at its first unhashable item; counting all is an upper bound.
            hash += part.hash;
            if (part.kind == Kind::hashable && part.depth >= t.depth)
                t.depth = static_cast<std::uint16_t>(std::min<int>(part.depth + 1, UINT16_MAX));
        };
        if (data_[at] == 't') {
            for (const Item& part : taken_) add(part);
        } else {
            for (std::size_t i = 0; i < n; ++i) add(pop(at));
        }
        t.hash = saturated(hash);
        return t;
    }

    // A key or member is compared with every key before it of the same hash: numbers of equal
    // hash and the objects of other sorts count as colliding, across the whole stream (an upper
    // bound on what one dict or set sees).
    void hash(const Item& item, std::size_t at) {
        if (item.depth > kMaxHashDepth) refuse("key nested too deeply to be hashed", at);
        std::uint64_t before = 0;
        if (item.sort == Sort::number) {
            auto [slot, added] = numbers_.try_emplace(item.value, 0);
            before = slot->second++;
            if (added) grow(kPairBytes);  // what keeping the hash here costs, at most
        } else if (item.sort == Sort::other) {
            before = others_++;
        }
        hash_work_ += item.hash * (1 + before);
        if (hash_work_ > bounds_.max_elements)
            refuse("hashing its keys and set members exceeds the limit of " +
                       std::to_string(bounds_.max_elements) + " element hashes",
                   at);
    }

    void hash_all(std::size_t n, std::size_t at) {
        for (std::size_t i = 0; i < n; ++i) hash(taken_[i], at);
    }

    void hash_pairs(std::size_t n, std::size_t at) {
        if (n % 2 != 0) refuse("odd number of items for a mapping", at);
        for (std::size_t i = 0; i < n; i += 2) hash(taken_[i], at);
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
    // In blocks, not one buffer: a buffer's growth would hold its old and new copies at once,
    // and a stream can fill the stack with millions of items before its bytes are refused.
    std::deque<Item> stack_;
    std::vector<std::size_t> marks_;
    std::vector<Item> taken_;  // the items the last pop to a mark took off
    std::deque<Item> memo_;
    std::size_t memo_len_ = 0;
    std::size_t peak_stack_ = 0;
    std::size_t peak_marks_ = 0;
    std::uint64_t hash_work_ = 0;
    std::uint64_t bytes_ = 0;
    std::unordered_map<std::int64_t, std::uint64_t> numbers_;  // keys so far of each number hash
    std::uint64_t others_ = 0;                                   // keys so far of the other sort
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
            return result;
        }
    }
    refuse("pickle stream without STOP", data.size());
}

StreamScan scan(std::span<const std::uint8_t> data, std::size_t max_opcodes) {
    return scan(data, ScanBounds{max_opcodes});
}

}  // namespace tessivar::pickle
