#include "tessivar/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tessivar::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void append_float_repr(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e±XX.
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::size_t pos = 0;
    if (sci[0] == '-') {
        out += '-';
        pos = 1;
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    digits.reserve(20);
    for (std::size_t i = pos; i < e; ++i) {
        if (sci[i] != '.') digits += sci[i];
    }
    const char* exp_begin = sci.data() + e + 1;
    if (*exp_begin == '+') ++exp_begin;
    int exponent = 0;
    std::from_chars(exp_begin, sci.data() + sci.size(), exponent);
    // Python writes 0.DIGITS x 10^decpt in exponent form when decpt <= -4 or decpt > 16.
    const int decpt = exponent + 1;
    const int n = static_cast<int>(digits.size());
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        append_int(out, magnitude);
    } else if (decpt <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-decpt), '0');
        out += digits;
    } else if (decpt >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(decpt - n), '0');
        out += ".0";
    } else {
        out.append(digits, 0, static_cast<std::size_t>(decpt));
        out += '.';
        out.append(digits, static_cast<std::size_t>(decpt), std::string::npos);
    }
}

void append_int(std::string& out, long long v) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_ascii_repr(std::string& out, std::string_view ascii) {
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
        if (u >= 0x20 && u != '"' && u != '\\') continue;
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
