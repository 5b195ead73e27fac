// Text of numbers and strings as Python writes them: repr() of ints and ASCII strings (floats in
// float_repr.hpp), and the string literals of json.dumps(..., ensure_ascii=False). Appends to a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessivar/float_repr.hpp"

namespace tessivar::text {

// repr(int) of a machine integer.
void append_int(std::string& out, long long v);

// repr(str) of ASCII text: single quotes unless the text holds ' and no ", the quote and
// backslash escaped, \t \n \r, other control characters and DEL as \xhh.
void append_ascii_repr(std::string& out, std::string_view ascii);

// A JSON string literal of UTF-8 text as json.dumps writes it with ensure_ascii=False: the quote
// and the backslash escaped, \n \r \t \b \f, other control characters as \u00hh, everything
// else as it is.
void append_json_string(std::string& out, std::string_view utf8);

// ---- texts whose floats are written in afterwards -------------------------------------------

// The separators between two floats of one stretch: repr() writes lists and tuples with ", ",
// compact JSON with ",".
inline constexpr std::string_view kReprSeparator = ", ";
inline constexpr std::string_view kJsonSeparator = ",";

// Floats left out of the fixed texts: floats[first, first + count), separated, go at repr_at in
// the repr text and at json_at in the JSON text.
struct FloatRun {
    std::size_t repr_at = 0, json_at = 0;
    std::size_t first = 0;
    std::uint32_t count = 0;
};

// repr() and JSON of one value as a walk writes them: the fixed characters, and every float
// noted (in order) instead of written. A walk starts a new run where the fixed text goes on
// between two floats.
struct FloatedTexts {
    std::string repr, json;
    bool with_json = true;  // false once the walk gave the JSON text up
    std::vector<double> floats;
    std::vector<FloatRun> runs;

    void clear();
};

// The finished texts of a FloatedTexts: its floats formatted side by side, then both texts
// written side by side into buffers the caller sized. Kept between calls, it keeps its memory.
// Both steps throw Cancelled once this thread's file is cancelled; a fill stopped so is
// prepared afresh for the next texts.
class FloatFill {
public:
    // Formats the floats of `texts` on up to `threads` threads; `texts` must outlive the writes.
    void prepare(const FloatedTexts& texts, std::size_t threads);
    std::size_t repr_size() const { return repr_size_; }
    std::size_t json_size() const { return json_size_; }
    // Writes repr_size() characters at repr_out and, where json_out is not null and the texts
    // keep their JSON, json_size() at json_out.
    void write(char* repr_out, char* json_out) const;

private:
    struct Chunk {
        std::size_t run_begin = 0, run_end = 0;
        std::size_t repr_out = 0, json_out = 0;  // where the chunk starts in each finished text
        std::string chars;                       // its floats' text, one after another,
        std::size_t used = 0;                    // in the first `used` characters
        std::vector<unsigned char> sizes;        // and the size of each
    };
    void write_chunk(std::size_t c, char* repr_out, char* json_out) const;

    const FloatedTexts* texts_ = nullptr;
    std::vector<Chunk> chunks_;
    std::size_t used_ = 0;  // chunks of the current texts
    std::size_t threads_ = 1;
    std::size_t repr_size_ = 0, json_size_ = 0;
};

}  // namespace tessivar::text
