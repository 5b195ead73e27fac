#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "tessivar/pickle_scan.hpp"

using tessivar::pickle::scan;

namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

tessivar::pickle::StreamScan scan_text(const std::string& s, std::size_t max_ops = 1000) {
    const auto b = bytes(s);
    return scan(b, max_ops);
}

}  // namespace

TEST(PickleScan, WalksToTheFirstStop) {
    // protocol 2: [None, 1, 'ab'] memoized, then trailing bytes after STOP
    const std::string s(std::string("\x80\x02]q\x00(NK\x01X\x02\x00\x00\x00", 14) + "abe.junk");
    const auto r = scan_text(s);
    EXPECT_EQ(r.end, 18u);
    EXPECT_EQ(r.opcodes, 9u);
    EXPECT_EQ(r.memo_writes, 1u);
}

TEST(PickleScan, TextOpcodesAndMemoLines) {
    // protocol 0: (lp0\nI1\naV\u00e9\np1\na.
    const auto r = scan_text("(lp0\nI1\naVx\np1\na.");
    EXPECT_EQ(r.memo_writes, 2u);
    EXPECT_EQ(r.end, 17u);
}

TEST(PickleScan, MemoIndexBeyondTheStreamsWritesIsRefused) {
    // The nine-byte memo bomb: LONG_BINPUT with an index near 2**31.
    EXPECT_THROW(scan_text(std::string("\x80\x02N\x72\xff\xff\xff\x7f.", 9)), std::invalid_argument);
    EXPECT_THROW(scan_text("Np99\n."), std::invalid_argument);
    EXPECT_THROW(scan_text("Np-1\n."), std::invalid_argument);
    EXPECT_THROW(scan_text(std::string("Nq\x02N\x94.", 6)), std::invalid_argument);
    // Indices the stream's own writes reach pass, in any order.
    EXPECT_NO_THROW(scan_text(std::string("Nq\x01Nq\x00.", 7)));
}

TEST(PickleScan, TruncatedAndNegativeArgumentsAreRefused) {
    for (const std::string s : {
             std::string("\x80\x04\x8e\x00\x00\x00\x00\x00\x00\x00\x40xx.", 13),  // BINBYTES8
             std::string("\x80\x04\x95\xff\xff\xff\xff\xff\xff\xff", 11),          // FRAME cut
             std::string("\x8b\xff\xff\xff\xff.", 6),                              // LONG4 < 0
             std::string("T\x05\x00\x00\x00" "ab.", 8),                            // BINSTRING
             std::string("cos\nsystem", 10),                                       // GLOBAL line
             std::string("\x80\x02N", 3),                                          // no STOP
             std::string("", 0),
         })
        EXPECT_THROW(scan_text(s), std::invalid_argument) << s.size();
}

namespace {

// Every opcode whose argument is a length and the bytes it counts, and FRAME, whose length the
// scan holds against the stream too.
struct Counted {
    const char* name;
    std::uint8_t opcode;
    std::size_t width;  // bytes of the little-endian length field
};

constexpr Counted kCounted[] = {
    {"LONG1", 0x8a, 1}, {"SHORT_BINSTRING", 'U', 1}, {"SHORT_BINBYTES", 'C', 1}, {"SHORT_BINUNICODE", 0x8c, 1},
    {"BINUNICODE", 'X', 4}, {"BINBYTES", 'B', 4}, {"LONG4", 0x8b, 4}, {"BINSTRING", 'T', 4},
    {"BINUNICODE8", 0x8d, 8}, {"BINBYTES8", 0x8e, 8}, {"BYTEARRAY8", 0x96, 8}, {"FRAME", 0x95, 8},
};

// The opcode, its length field holding `length`, then `rest`.
std::vector<std::uint8_t> counted(const Counted& op, std::uint64_t length, const std::string& rest) {
    std::vector<std::uint8_t> b{op.opcode};
    for (std::size_t i = 0; i < op.width; ++i) b.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

void expect_truncated(const std::vector<std::uint8_t>& stream) {
    // A buffer of exactly the stream's size, so that a read past its end is a heap overflow
    // under AddressSanitizer rather than a read of spare capacity.
    const std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), exact.get());
    try {
        scan({exact.get(), stream.size()}, 1000);
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("truncated"), std::string::npos) << e.what();
    }
}

}  // namespace

TEST(PickleScan, LengthsThatPromiseMoreThanTheStreamHoldsAreRefused) {
    for (const Counted& op : kCounted) {
        SCOPED_TRACE(op.name);
        // two NONEs, as bytes of the argument or, for FRAME, as opcodes of the frame
        const std::vector<std::uint8_t> whole = counted(op, 2, "NN.");
        EXPECT_EQ(scan(whole, 1000).end, whole.size());
        // cut inside the length field: after the opcode and each of its bytes but the last
        for (std::size_t kept = 0; kept < op.width; ++kept) {
            SCOPED_TRACE(kept);
            expect_truncated({whole.begin(), whole.begin() + 1 + static_cast<std::ptrdiff_t>(kept)});
        }
        // cut inside the counted bytes: at the stream's end, and with a STOP that the length
        // takes in as one of them
        expect_truncated(counted(op, 5, "NN"));
        expect_truncated(counted(op, 5, "NN."));
    }
}

TEST(PickleScan, UnknownOpcodesAndTheOpcodeBound) {
    EXPECT_THROW(scan_text(std::string("\x80\x02\xff.", 4)), std::invalid_argument);
    EXPECT_NO_THROW(scan_text(std::string(100, ']') + ".", 101));
    EXPECT_THROW(scan_text(std::string(100, ']') + ".", 100), std::invalid_argument);
}

TEST(PickleScan, OpcodesMayNotCrossTheEndOfTheirFrame) {
    const std::string frame4("\x80\x04\x95\x04\x00\x00\x00\x00\x00\x00\x00", 11);
    // BYTEARRAY8 whose length starts in the frame and ends after it
    EXPECT_THROW(scan_text(frame4 + std::string("N\x96\x01\x00", 4) + std::string(7, '\0') + "."),
                 std::invalid_argument);
    // a frame announced inside a frame that reaches beyond it
    EXPECT_THROW(scan_text(frame4 + std::string("\x95\x09\x00\x00", 4) + std::string(20, 'N') + "."),
                 std::invalid_argument);
    // opcodes that end with the frame, then more outside any frame, as the pickler writes
    // large data
    EXPECT_NO_THROW(scan_text(frame4 + std::string("NNN0", 4) + "N."));
    EXPECT_NO_THROW(scan_text(frame4 + "NNNN" + "\x95" + std::string("\x02\0\0\0\0\0\0\0", 8) + "N."));
}

namespace {

// Protocol 4 tuples nested `depth` deep, each holding the one below `fanout` times through the
// memo, then used as a dict key (or, with `as_member`, added to a set).
std::string shared_tuples(int depth, int fanout, bool as_member) {
    std::string s("\x80\x04", 2);
    s += as_member ? "\x8f" : "}";
    s += ")\x94";  // memo 0: the empty tuple
    for (int k = 1; k <= depth; ++k) {
        s += "(";
        for (int i = 0; i < fanout; ++i) s += std::string("h") + static_cast<char>(k - 1);
        s += "t\x94" "0";  // memo k, then off the stack
    }
    const std::string key = std::string("h") + static_cast<char>(depth);
    s += as_member ? "(" + key + "\x90." : key + "Ns.";
    return s;
}

}  // namespace

TEST(PickleScan, HashingOfKeysAndMembersIsCountedAsOftenAsItHappens) {
    for (const bool member : {false, true}) {
        // 10**9 element hashes in about 250 bytes; 10**4 pass under a bound of 10**5.
        const std::string bomb = shared_tuples(9, 10, member), fine = shared_tuples(4, 10, member);
        const auto b = bytes(bomb), f = bytes(fine);
        EXPECT_THROW(scan(b, tessivar::pickle::ScanBounds{100000}), std::invalid_argument) << member;
        const auto r = scan(f, tessivar::pickle::ScanBounds{100000});
        EXPECT_GT(r.hash_work, 10000u) << member;
        EXPECT_LT(r.hash_work, 20000u) << member;
    }
}

TEST(PickleScan, StackAndObjectsAreCountedInBytes) {
    // 10**5 empty sets left on the stack: some 20 MB of sets.
    const auto sets = bytes(std::string("\x80\x04", 2) + std::string(100000, '\x8f') + ".");
    EXPECT_THROW(scan(sets, tessivar::pickle::ScanBounds{1000000, 10000000}), std::invalid_argument);
    EXPECT_GT(scan(sets, tessivar::pickle::ScanBounds{1000000}).bytes, 20000000u);
    // A tuple nested deeper than hashing may recurse, as a key.
    const std::string nested = "}" + std::string(")") + std::string(5000, '\x85') + "Ns.";
    EXPECT_THROW(scan_text(nested, 100000), std::invalid_argument);
    EXPECT_NO_THROW(scan_text("}" + std::string(")") + std::string(50, '\x85') + "Ns.", 100000));
}

TEST(PickleScan, StackUnderflowAndMemoReadsBeforeWritesAreRefused) {
    for (const std::string s : {std::string("a."), std::string("(."), std::string("N(s."),
                                std::string("h\x00.", 3), std::string("Nh\x01q\x00.", 6)})
        EXPECT_THROW(scan_text(s), std::invalid_argument) << s;
}

TEST(PickleScan, NumericKeysOfOneHashAreComparedWithEachOther) {
    // LONG1 keys k * (2**61 - 1) + 3, all of Python hash 3, against k + 3, all distinct.
    const auto dict = [](bool colliding) {
        std::string s("\x80\x02}(", 4);
        for (unsigned __int128 k = 0; k < 2000; ++k) {
            unsigned __int128 v = colliding ? k * ((static_cast<unsigned __int128>(1) << 61) - 1) + 3 : k + 3;
            std::string digits;
            for (int i = 0; i < 9; ++i, v >>= 8) digits += static_cast<char>(static_cast<std::uint8_t>(v));
            s += std::string("\x8a\x09", 2) + digits + "N";
        }
        return bytes(s + "u.");
    };
    const auto colliding = dict(true), distinct = dict(false);
    EXPECT_THROW(scan(colliding, tessivar::pickle::ScanBounds{1000000}), std::invalid_argument);
    EXPECT_LT(scan(distinct, tessivar::pickle::ScanBounds{1000000}).hash_work, 10000u);
    EXPECT_GT(scan(colliding, tessivar::pickle::ScanBounds{10000000}).hash_work, 2000000u);
}

TEST(PickleScan, NumericKeysOfOneIdentityBucketAreDistinctKeys) {
    // Keys k * B, B the bucket count a table of this many keys placed by their value ends
    // with: all in one bucket there (n**2 / 2 steps), distinct hashes to Python.
    constexpr std::int64_t n = 200000;
    std::unordered_map<std::int64_t, int> identity;
    for (std::int64_t k = 0; k < n; ++k) identity.emplace(k, 0);
    const auto b = static_cast<std::int64_t>(identity.bucket_count());
    std::string s("\x80\x02}", 3);
    for (std::int64_t k = 0; k < n; ++k) {
        if (k % 1000 == 0) s += k == 0 ? "(" : "u(";  // in batches, as picklers write them
        std::int64_t v = k * b;
        s += std::string("\x8a\x08", 2);
        for (int i = 0; i < 8; ++i, v >>= 8) s += static_cast<char>(v & 0xff);
        s += "N";
    }
    const auto r = scan(bytes(s + "u."), tessivar::pickle::ScanBounds{10000000});
    EXPECT_EQ(r.hash_work, 2u * n);  // each key hashed once, compared with none
}

TEST(PickleScan, TheWalksOwnStackAndMemoAreCharged) {
    // 2 * 10**5 None in one tuple: the unpickler's stack, its tuple and the walk's own stack.
    // The pointers alone (3.2 MB) would pass under 4.8 MB.
    const std::string nones = "(" + std::string(200000, 'N') + "t.";
    EXPECT_THROW(scan(bytes(nones), tessivar::pickle::ScanBounds{10000000, 4800000}), std::invalid_argument);
    EXPECT_NO_THROW(scan(bytes(nones), tessivar::pickle::ScanBounds{10000000, 9600000}));
    // A memo of 10**5 slots, each written: its table and the walk's copy.
    std::string memo("\x80\x04N", 3);
    for (int i = 0; i < 100000; ++i) memo += "\x94";
    EXPECT_THROW(scan(bytes(memo + "."), tessivar::pickle::ScanBounds{10000000, 3000000}), std::invalid_argument);
}

TEST(PickleScan, NamesAndFloatTextLongerThanAnyPicklersAreRefused) {
    const std::string long_name(257, 'm'), longest(256, 'm');
    const auto utf8 = [](const std::string& text) {  // BINUNICODE
        const auto n = static_cast<std::uint32_t>(text.size());
        return std::string("X") + static_cast<char>(n & 0xff) + static_cast<char>(n >> 8 & 0xff) +
               std::string(2, '\0') + text;
    };
    for (const std::string& s : {"c" + long_name + "\nname\n.", "cmodule\n" + long_name + "\n.",
                                 "(i" + long_name + "\nname\n.",
                                 "\x80\x04" + utf8(long_name) + utf8("name") + "\x93."})
        EXPECT_THROW(scan_text(s), std::invalid_argument) << s.substr(0, 12);
    EXPECT_NO_THROW(scan_text("c" + longest + "\n" + longest + "\n."));
    // Float text, which Python parses whole with its lock held.
    EXPECT_THROW(scan_text("F1." + std::string(255, '5') + "\n."), std::invalid_argument);
    EXPECT_NO_THROW(scan_text("F1." + std::string(254, '5') + "\n."));
    EXPECT_NO_THROW(scan_text("\x80\x04" + utf8(longest) + utf8("name") + "\x93."));
}

TEST(PickleScan, LongFramesAreListed) {
    // A frame of `pairs` lists, each dropped at once, then None and the STOP.
    const auto framed = [](std::size_t pairs) {
        std::string s("\x80\x04\x95", 3);
        const std::uint64_t len = 2 * pairs + 2;
        for (int i = 0; i < 8; ++i) s += static_cast<char>(len >> (8 * i) & 0xff);
        for (std::size_t i = 0; i < pairs; ++i) s += "]0";
        return s + "N.";
    };
    const std::size_t longest = tessivar::pickle::kLongFrame / 2 - 1;  // a frame of 2**16 bytes
    EXPECT_TRUE(scan(bytes(framed(longest)), 1u << 20).long_frames.empty());
    EXPECT_EQ(scan(bytes(framed(longest + 1)), 1u << 20).long_frames, std::vector<std::size_t>{2});
}

namespace {

// A protocol 0 dict of `keys`, each a line of `opcode` ('I' or 'L'), each mapped to None.
std::string line_dict(char opcode, const std::vector<std::string>& keys) {
    std::string s = "(dp0\n";
    for (const std::string& key : keys) s += opcode + key + "\nNs";
    return s + ".";
}

std::string binunicode(const std::string& text) {
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string s("X");
    for (int i = 0; i < 4; ++i) s += static_cast<char>(n >> (8 * i) & 0xff);
    return s + text;
}

}  // namespace

TEST(PickleScan, IntegerLinesAreReadOnlyInDecimal) {
    // Forms the unpickler reads with int(text, 0) or strtol, whose values the walk would misread:
    // 0x1fffffffffffffff is 2**61 - 1, which hashes to 0 as Python hashes ints.
    for (const char opcode : {'I', 'L'}) {
        for (const std::string key : {"0x1fffffffffffffff", "0X1F", "0o17", "0b101", "017", "00017", "1_000",
                                      "+5", " 5", "5 ", "\t5", "5\v", "-0x5", "", "-", "5L5", "0x", "１２"})
            EXPECT_THROW(scan_text(line_dict(opcode, {key}), 100), std::invalid_argument)
                << opcode << key;
        // A text cut at a NUL byte, which both read as 12.
        EXPECT_THROW(scan_text(line_dict(opcode, {std::string("12\0" "34", 5)}), 100), std::invalid_argument);
        for (const std::string key : {"0", "5", "-5", "2147483647", "-2147483648", "9223372036854775807"})
            EXPECT_NO_THROW(scan_text(line_dict(opcode, {key}), 100)) << opcode << key;
    }
    // What picklers write: INT's False and True, LONG's trailing L.
    for (const std::string s : {"I00\n.", "I01\n.", "L12L\n.", "L-12L\n.", "L0L\n."})
        EXPECT_NO_THROW(scan_text(s)) << s;
    EXPECT_THROW(scan_text("L01\n."), std::invalid_argument);
    EXPECT_THROW(scan_text("I02\n."), std::invalid_argument);
    // No more digits than Python reads.
    const std::string longest(tessivar::pickle::kMaxIntDigits, '7');
    EXPECT_NO_THROW(scan_text("L-" + longest + "L\n."));
    EXPECT_THROW(scan_text("L" + longest + "7\n."), std::invalid_argument);
    EXPECT_THROW(scan_text("I" + std::string(200000000 / 1000, 'f') + "\n."), std::invalid_argument);
}

TEST(PickleScan, IntegerLinesAreChargedByTheirLength) {
    // A memoized int as the key of 900 dicts: each SETITEM hashes it anew, its 4300 digits as
    // a LONG1 of their 1786 bytes.
    const auto keyed_dicts = [](const std::string& digits) {
        std::string s = "(L" + digits + "L\np0\n0";
        for (int i = 0; i < 900; ++i) s += "}g0\nNs";
        return bytes(s + "l.");
    };
    const auto one = scan(keyed_dicts("9"), tessivar::pickle::ScanBounds{100000000}).hash_work;
    const auto longest = scan(keyed_dicts(std::string(tessivar::pickle::kMaxIntDigits, '9')),
                              tessivar::pickle::ScanBounds{100000000}).hash_work;
    EXPECT_EQ(longest, one * (1 + tessivar::pickle::kMaxIntDigits / 19));
    EXPECT_GE(longest, one * (1 + 1786 / 8));
    EXPECT_GT(scan_text("I" + std::string(4000, '9') + "\n.").bytes, 4000u);
}

TEST(PickleScan, TextLongerThanAnyNameIsRefusedUnlessItIsArrayData) {
    const std::size_t longest = tessivar::pickle::kMaxText;
    const std::string ascii(longest + 1, 'a');
    std::string wide;
    for (std::size_t i = 0; i < longest / 3 + 1; ++i) wide += "\xe9\x87\x8f";  // U+91CF
    const std::string encode = "c_codecs\nencode\n";
    EXPECT_NO_THROW(scan_text("\x80\x02" + binunicode(std::string(longest, 'a')) + "."));
    for (const std::string& text : {ascii, wide}) EXPECT_THROW(scan_text("\x80\x02" + binunicode(text) + "."), std::invalid_argument);
    // The raw data of protocols 0 to 2: latin-1 text given to _codecs.encode.
    std::string utf8_latin1;
    for (std::size_t i = 0; i < longest; ++i) utf8_latin1 += "\xc3\xa9";
    for (const std::string& text : {ascii, utf8_latin1}) {
        const auto r = scan_text("\x80\x02" + encode + binunicode(text) + binunicode("latin1") + "\x86R.");
        // listed, to be decoded a slice at a time
        const std::size_t at = 2 + encode.size();
        EXPECT_EQ(r.long_texts, (std::vector<std::pair<std::size_t, std::size_t>>{{at, at + 5 + text.size()}}));
    }
    EXPECT_THROW(scan_text("\x80\x02" + encode + binunicode(wide) + binunicode("latin1") + "\x86R."), std::invalid_argument);
    // ... and as raw-unicode-escape lines, whose escapes may hold no wider character.
    EXPECT_NO_THROW(scan_text(encode + "(V" + ascii + "\\u00e9\nVlatin1\ntR."));
    EXPECT_THROW(scan_text(encode + "(V" + ascii + "\\u0100\nVlatin1\ntR."), std::invalid_argument);
    EXPECT_THROW(scan_text(encode + "(V" + ascii + "\\U000000e9\nVlatin1\ntR."), std::invalid_argument);
    EXPECT_THROW(scan_text("V" + ascii + "\n."), std::invalid_argument);
    EXPECT_THROW(scan_text("S'" + ascii + "'\n."), std::invalid_argument);
}

TEST(PickleScan, EachEncodeOfATextMakesItsBytesAnew) {
    // A text of 1 MB encoded 2000 times from the memo: 2 GB of bytes from a 1 MB stream.
    const std::string text(1 << 20, 'a');
    const auto stream = [&](int calls) {
        const std::string zero(1, '\0');
        std::string s = "\x80\x02" "c_codecs\nencode\nq" + zero + binunicode(text) + binunicode("latin1") +
                        "\x86q\x01]q\x02(";
        for (int i = 0; i < calls; ++i) s += std::string("h\x00h\x01R", 5);
        return bytes(s + "e.");
    };
    const auto once = scan(stream(1), tessivar::pickle::ScanBounds{1000000}).bytes;
    EXPECT_GT(scan(stream(11), tessivar::pickle::ScanBounds{1000000}).bytes, once + 10 * text.size());
    EXPECT_THROW(scan(stream(2000), tessivar::pickle::ScanBounds{1000000, 1u << 30}), std::invalid_argument);
}

TEST(PickleScan, TheStackHoldsABoundedNumberOfItems) {
    const std::size_t most = tessivar::pickle::kMaxStackItems;
    const auto lists = [](std::size_t n) { return bytes("\x80\x04" + std::string(n, ']') + "."); };
    EXPECT_EQ(scan(lists(most), tessivar::pickle::ScanBounds{100000000}).peak_stack, most);
    EXPECT_THROW(scan(lists(most + 1), tessivar::pickle::ScanBounds{100000000}), std::invalid_argument);
    EXPECT_THROW(scan(lists(10000000), tessivar::pickle::ScanBounds{100000000}), std::invalid_argument);
    // A tuple of numbers puts them all there, as many as its bytes allow.
    const std::string number("G\x40\x09\x21\xfb\x54\x44\x2d\x18", 9);
    std::string tuple("\x80\x04(", 3);
    for (std::size_t i = 0; i <= most; ++i) tuple += number;
    EXPECT_EQ(scan(bytes(tuple + "t."), tessivar::pickle::ScanBounds{100000000}).peak_stack, most + 1);
    EXPECT_THROW(scan(bytes(tuple + "t."), tessivar::pickle::ScanBounds{100000000, 1u << 20}), std::invalid_argument);
    // Numbers beside them leave the bound on the others as it was.
    EXPECT_THROW(scan(bytes("\x80\x04(" + number + std::string(most + 1, ']') + "t."),
                      tessivar::pickle::ScanBounds{100000000}),
                 std::invalid_argument);
    // A list built in batches keeps few items there, however long.
    std::string batched("\x80\x04]", 3);
    for (int batch = 0; batch < 1000; ++batch) batched += "(" + std::string(1000, 'N') + "e";
    EXPECT_EQ(scan(bytes(batched + "."), tessivar::pickle::ScanBounds{100000000}).peak_stack, 1001u);
}
