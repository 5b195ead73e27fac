#include "tessivar/float_repr.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

namespace tessivar::text {

void append_float_repr(std::string& out, double v) {
    char buf[kFloatReprMax];
    out.append(buf, write_float_repr(buf, v));
}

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
    // The buffers are larger than any text, so that copies of a fixed size (cheaper than
    // copies of the exact size) stay inside them.
    char sci[48];
    const char* end = std::to_chars(sci, sci + 40, v, std::chars_format::scientific).ptr;
    const char* p = sci;
    if (*p == '-') {
        *w++ = '-';
        ++p;
    }
    const char* e = end[-4] == 'e' ? end - 4 : end - 5;  // two or three exponent digits
    int magnitude = 0;
    for (const char* d = e + 2; d < end; ++d) magnitude = magnitude * 10 + (*d - '0');
    // Python writes 0.DIGITS x 10^decpt in exponent form when decpt <= -4 or decpt > 16.
    const int decpt = (e[1] == '-' ? -magnitude : magnitude) + 1;
    if (decpt <= -4 || decpt > 16) {
        std::memcpy(w, p, static_cast<std::size_t>(end - p));
        return w + (end - p);
    }
    char digits[40];  // at most 17 significant digits, room for copies of 16 from any of them
    digits[0] = p[0];
    int n = 1;
    if (p[1] == '.') {
        std::memcpy(digits + 1, p + 2, 16);
        n += static_cast<int>(e - (p + 2));
    }
    if (decpt <= 0) {  // 0.000ddd
        std::memcpy(w, "0.000", 5);
        w += 2 - decpt;
        std::memcpy(w, digits, 17);
        return w + n;
    }
    if (decpt >= n) {  // ddd000.0
        std::memcpy(w, digits, 16);
        std::memset(w + n, '0', static_cast<std::size_t>(decpt - n));
        w += decpt;
        std::memcpy(w, ".0", 2);
        return w + 2;
    }
    std::memcpy(w, digits, 16);  // ddd.ddd
    w += decpt;
    *w++ = '.';
    const auto rest = static_cast<std::size_t>(n - decpt);
    if (decpt <= 14) {
        std::memcpy(w, digits + decpt, 16);
    } else {
        std::memcpy(w, digits + decpt, rest);
    }
    return w + rest;
}

}  // namespace tessivar::text
