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
    std::string s("\x80\x02}(", 4);
    for (std::int64_t k = 0; k < n; ++k) {
        std::int64_t v = k * b;
        s += std::string("\x8a\x08", 2);
        for (int i = 0; i < 8; ++i, v >>= 8) s += static_cast<char>(v & 0xff);
        s += "N";
    }
    const auto r = scan(bytes(s + "u."), tessivar::pickle::ScanBounds{10000000});
    EXPECT_EQ(r.hash_work, 2u * n);  // each key hashed once, compared with none
}

TEST(PickleScan, TheWalksOwnStackAndMemoAreCharged) {
    // 10**6 None in one tuple: the unpickler's stack, its tuple and the walk's own stack. The
    // pointers alone (16 MB) would pass under 24 MB.
    const std::string nones = "(" + std::string(1000000, 'N') + "t.";
    EXPECT_THROW(scan(bytes(nones), tessivar::pickle::ScanBounds{10000000, 24000000}), std::invalid_argument);
    EXPECT_NO_THROW(scan(bytes(nones), tessivar::pickle::ScanBounds{10000000, 48000000}));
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
