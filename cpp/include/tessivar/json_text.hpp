// Text of numbers and strings as Python writes them: repr() of floats and ASCII strings, and
// the string literals of json.dumps(..., ensure_ascii=False). Appends to a caller's buffer.
#pragma once

#include <string>
#include <string_view>

namespace tessivar::text {

// repr(float): the shortest digits that read back to v; fixed notation (with ".0" for whole
// numbers) for decimal exponents from -4 to 15, otherwise d.ddde±XX; "nan", "inf", "-inf".
void append_float_repr(std::string& out, double v);

// The same text written at w, which has room for kFloatReprMax characters; returns its end.
inline constexpr int kFloatReprMax = 32;
char* write_float_repr(char* w, double v);

// repr(int) of a machine integer.
void append_int(std::string& out, long long v);

// repr(str) of ASCII text: single quotes unless the text holds ' and no ", the quote and
// backslash escaped, \t \n \r, other control characters and DEL as \xhh.
void append_ascii_repr(std::string& out, std::string_view ascii);

// A JSON string literal of UTF-8 text as json.dumps writes it with ensure_ascii=False: the quote
// and the backslash escaped, \n \r \t \b \f, other control characters as \u00hh, everything
// else as it is.
void append_json_string(std::string& out, std::string_view utf8);

}  // namespace tessivar::text
