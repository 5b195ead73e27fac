#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "tessivar/json_text.hpp"

namespace {

std::string float_repr(double v) {
    std::string out;
    tessivar::text::append_float_repr(out, v);
    return out;
}

}  // namespace

TEST(JsonText, FloatsAsPythonWritesThem) {
    // Fixed notation for decimal exponents -4..15, the exponent form with two digits beyond.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"},          {-0.0, "-0.0"},        {1.0, "1.0"},
        {-2.5, "-2.5"},        {0.1, "0.1"},          {1e-05, "1e-05"},
        {1.5e-07, "1.5e-07"},  {0.0001, "0.0001"},    {0.00012, "0.00012"},
        {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
        {123456789.125, "123456789.125"},            {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {9007199254740992.0, "9007199254740992.0"},  {1.0 / 3.0, "0.3333333333333333"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(float_repr(value), text) << text;
    EXPECT_EQ(float_repr(std::nan("")), "nan");
    EXPECT_EQ(float_repr(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(JsonText, AsciiReprQuotesAndEscapes) {
    std::string out;
    tessivar::text::append_ascii_repr(out, "it's");
    tessivar::text::append_ascii_repr(out, "say \"hi\" it's\\");
    tessivar::text::append_ascii_repr(out, "t\tn\nr\rc\x01\x7f");
    EXPECT_EQ(out, "\"it's\"'say \"hi\" it\\'s\\\\''t\\tn\\nr\\rc\\x01\\x7f'");
}

TEST(JsonText, JsonStringsKeepNonAsciiAndEscapeControls) {
    std::string out;
    tessivar::text::append_json_string(out, "q\"b\\ \n\r\t\b\f\x01\x7f \xe4\xb8\xad");
    EXPECT_EQ(out, "\"q\\\"b\\\\ \\n\\r\\t\\b\\f\\u0001\x7f \xe4\xb8\xad\"");
}
