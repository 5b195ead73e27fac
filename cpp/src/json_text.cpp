/*
 * Turns floats, integers and strings into text appended to a caller's string, in Python's repr
 * style or as JSON string literals. Float formatting is done by a writer on a raw character
 * buffer, which the string version calls with a local array before appending the result. The
 * string escapers walk the input byte by byte and share one table of hex digits. Nothing is
 * cleared first, so successive calls build up one longer text.
 */
#include "tessivar/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace tessivar::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_float_repr(std::string& out, double v) {
    char buf[kFloatReprMax];
    out.append(buf, write_float_repr(buf, v));
}

// Writes at w without a terminating NUL and returns the position just past the last character. The
// caller provides the room, kFloatReprMax characters in append_float_repr. The sign of a NaN is
// dropped.
char* write_float_repr(char* w, double v) {
    if (std::isnan(v)) {
        std::memcpy(w, "nan", 3);
        return w + 3;
    }
    if (std::isinf(v)) {
        const std::string_view text = v < 0 ? "-inf" : "inf";
        std::memcpy(w, text.data(), text.size());
        return w + text.size();
    }
    // Shortest round-trip digits in scientific form, [-]d[.ddd]e±XX: Python's exponent form.
    char sci[40];
    // The shortest form needs at most 24 characters, as in -1.2345678901234567e-308, so the buffer
    // cannot run out and the error code is not looked at.
    const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;  // two or three exponent digits
    int magnitude = 0;
    for (const char* p = e + 2; p < end; ++p) magnitude = magnitude * 10 + (*p - '0');
    const int exponent = e[1] == '-' ? -magnitude : magnitude;
    // Python writes 0.DIGITS x 10^decpt in exponent form when decpt <= -4 or decpt > 16.
    const int decpt = exponent + 1;
    // 0.0001 has exponent -4 and decpt -3, so it stays positional; 0.00001 has decpt -4 and is
    // copied as 1e-05.
    if (decpt <= -4 || decpt > 16) {
        std::memcpy(w, sci, static_cast<std::size_t>(end - sci));
        return w + (end - sci);
    }
    const char* mant = sci[0] == '-' ? sci + 1 : sci;
    const char* rest = mant + 2;  // the digits after the first, when there are any
    // For 1.25e+00 the two digits in rest plus the leading one give n = 3. Without a point, rest
    // already lies past the 'e', but n = 1 makes the copies below zero bytes long.
    const int n = mant[1] == '.' ? static_cast<int>(e - rest) + 1 : 1;
    if (mant != sci) *w++ = '-';
    if (decpt <= 0) {
        *w++ = '0';
        *w++ = '.';
        // 0.00125 has decpt -2, so two zeros go between the point and 125.
        for (int i = 0; i < -decpt; ++i) *w++ = '0';
        *w++ = mant[0];
        std::memcpy(w, rest, static_cast<std::size_t>(n - 1));
        w += n - 1;
    } else if (decpt >= n) {
        *w++ = mant[0];
        std::memcpy(w, rest, static_cast<std::size_t>(n - 1));
        w += n - 1;
        // 1500 arrives as 1.5e+03 with n = 2 and decpt = 4, so two zeros pad it before the closing
        // .0.
        for (int i = n; i < decpt; ++i) *w++ = '0';
        *w++ = '.';
        *w++ = '0';
    } else {
        *w++ = mant[0];
        // 12.5 has decpt 2: one digit of rest goes before the point and the remaining n - decpt =
        // 1 after it.
        std::memcpy(w, rest, static_cast<std::size_t>(decpt - 1));
        w += decpt - 1;
        *w++ = '.';
        std::memcpy(w, rest + decpt - 1, static_cast<std::size_t>(n - decpt));
        w += n - decpt;
    }
    return w;
}

void append_int(std::string& out, long long v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_ascii_repr(std::string& out, std::string_view ascii) {
    // As in Python, double quotes are chosen only when the text has a single quote and no double
    // one; with both present, the single quotes get escaped.
    const char quote =
        (ascii.find('\'') != std::string_view::npos && ascii.find('"') == std::string_view::npos) ? '"'
                                                                                                  : '\'';
    out += quote;
    for (const char c : ascii) {
        const auto u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (u < 0x20 || u == 0x7f) {
            out += "\\x";
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        } else {
            out += c;
        }
    }
    out += quote;
}

void append_json_string(std::string& out, std::string_view utf8) {
    out += '"';
    std::size_t run = 0;  // start of the pending stretch of characters written as they are
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto u = static_cast<unsigned char>(utf8[i]);
        // Bytes from 0x80 up count as plain, so multi-byte UTF-8 sequences are copied whole.
        if (u >= 0x20 && u != '"' && u != '\\') continue;
        // Flushes the plain stretch before the escape and restarts after it: for a"b this writes
        // a, then the escaped quote, and b is left for the final append.
        out.append(utf8.data() + run, i - run);
        run = i + 1;
        switch (u) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
        }
    }
    out.append(utf8.data() + run, utf8.size() - run);
    out += '"';
}

}  // namespace tessivar::text
