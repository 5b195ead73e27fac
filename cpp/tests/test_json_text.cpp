/*
 * Checks how floats and strings are spelled in Python-style repr and in JSON, and how long float
 * lists are filled into both texts in parallel. The fill tests build a text without its floats
 * plus a list of runs saying where floats belong, and beside it the full text written one float at
 * a time. FloatFill must reproduce the full text for each run length and thread count tried. Its
 * calls have an order: prepare formats and fixes the sizes, the caller allocates buffers of those
 * sizes, and write fills them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tessivar/cancel.hpp"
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
    // With both kinds of quote in the text the repr stays in single quotes and escapes the inner
    // one; with only a single quote, as in the call before, it switches to double quotes.
    tessivar::text::append_ascii_repr(out, "say \"hi\" it's\\");
    tessivar::text::append_ascii_repr(out, "t\tn\nr\rc\x01\x7f");
    EXPECT_EQ(out, "\"it's\"'say \"hi\" it\\'s\\\\''t\\tn\\nr\\rc\\x01\\x7f'");
}

TEST(JsonText, JsonStringsKeepNonAsciiAndEscapeControls) {
    std::string out;
    // The byte 0x7f passes through raw here, while the ASCII repr above writes it as an escape.
    tessivar::text::append_json_string(out, "q\"b\\ \n\r\t\b\f\x01\x7f \xe4\xb8\xad");
    EXPECT_EQ(out, "\"q\\\"b\\\\ \\n\\r\\t\\b\\f\\u0001\x7f \xe4\xb8\xad\"");
}

namespace {

using tessivar::text::FloatedTexts;

// A list of lists of floats as a walk notes it: "{'k': [[f, f], [f], ...]}" and its JSON, with
// one run per inner list (split at `max_run`), and the texts written directly for comparison.
struct Nested {
    // Holds brackets and the separators between runs, but no float text; the two strings below
    // hold the finished result expected from it.
    FloatedTexts texts;
    std::string repr, json;
};

Nested nested_lists(const std::vector<std::vector<double>>& rows, std::uint32_t max_run) {
    Nested n;
    FloatedTexts& t = n.texts;
    t.repr = "results:{'k': [";
    t.json = "{\"k\":[";
    n.repr = t.repr;
    n.json = t.json;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const char* open_repr = r > 0 ? ", [" : "[";
        const char* open_json = r > 0 ? ",[" : "[";
        t.repr += open_repr;
        t.json += open_json;
        n.repr += open_repr;
        n.json += open_json;
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            // A separator between two runs belongs to the float-free text, one inside a run is
            // left to the fill. With max_run 7, a row of 10 floats gives runs of 7 and 3 with a
            // single separator noted here.
            if (i % max_run == 0) {
                if (i > 0) {
                    t.repr += ", ";
                    t.json += ',';
                }
                // The offsets count in the float-free texts, not in the finished ones, so they
                // must be taken after the bracket or separator is appended. An empty row gets no
                // run and stays "[]".
                t.runs.push_back({t.repr.size(), t.json.size(), t.floats.size(), 0});
            }
            ++t.runs.back().count;
            t.floats.push_back(rows[r][i]);
            if (i > 0) {
                n.repr += ", ";
                n.json += ',';
            }
            std::string text;
            tessivar::text::append_float_repr(text, rows[r][i]);
            // The same spelling goes into both texts, so nan and -inf appear in the JSON as they
            // do in the repr.
            n.repr += text;
            n.json += text;
        }
        t.repr += ']';
        t.json += ']';
        n.repr += ']';
        n.json += ']';
    }
    t.repr += "]}";
    t.json += "],\"status\":\"success\"}";
    n.repr += "]}";
    n.json += "],\"status\":\"success\"}";
    return n;
}

std::pair<std::string, std::string> filled(const FloatedTexts& texts, std::size_t threads) {
    tessivar::text::FloatFill fill;
    fill.prepare(texts, threads);
    std::string repr(fill.repr_size(), '\0'), json(fill.json_size(), '\0');
    fill.write(repr.data(), json.data());
    return {repr, json};
}

}  // namespace

TEST(FloatFill, WritesEveryRunInPlaceOnAnyNumberOfThreads) {
    std::vector<std::vector<double>> rows;
    double v = 0.1;
    for (int r = 0; r < 300; ++r) {  // rows of 0..160 floats: runs of every length, across chunks
        rows.emplace_back();
        // The factor flips the sign and alters the digits at each step, so the float texts differ
        // in length and a misplaced run shows up.
        for (int i = 0; i < (r * 37) % 161; ++i) rows.back().push_back(v *= -1.0000731);
    }
    rows[5] = {1e16, -0.0, 5e-324, std::nan(""), -std::numeric_limits<double>::infinity(), 1.0};
    // 1 makes each float a run of its own, 7 splits most rows, and 1024 exceeds the longest row of
    // 160, leaving one run per row.
    for (const std::uint32_t max_run : {1u, 7u, 1024u}) {
        const Nested n = nested_lists(rows, max_run);
        for (const std::size_t threads : {1u, 3u, 8u}) {
            const auto [repr, json] = filled(n.texts, threads);
            EXPECT_EQ(repr, n.repr) << max_run << " " << threads;
            EXPECT_EQ(json, n.json) << max_run << " " << threads;
        }
    }
}

TEST(FloatFill, TextsWithoutFloatsOrWithoutJson) {
    FloatedTexts texts;
    texts.repr = "results:{}";
    texts.json = "{}";
    EXPECT_EQ(filled(texts, 4), std::make_pair(std::string("results:{}"), std::string("{}")));
    Nested n = nested_lists({{1.5, 2.5}, {}, {3.0}}, 1024);
    n.texts.with_json = false;
    tessivar::text::FloatFill fill;
    fill.prepare(n.texts, 2);
    std::string repr(fill.repr_size(), '\0');
    // With with_json off there is no JSON buffer to fill, so a null pointer is passed for it.
    fill.write(repr.data(), nullptr);
    EXPECT_EQ(repr, "results:{'k': [[1.5, 2.5], [], [3.0]]}");
}

TEST(FloatFill, StopsWhenCancelledAndIsPreparedAfreshAfter) {
    std::vector<std::vector<double>> rows(40, std::vector<double>(1000));
    double v = 0.3;
    for (auto& row : rows)
        for (double& x : row) x = v *= -1.0000917;
    const Nested n = nested_lists(rows, 1024);
    tessivar::text::FloatFill fill;
    std::string repr, json;
    tessivar::CancelFlag flag{true};
    {
        // The flag counts only while this scope is alive. It is still true when the block ends,
        // yet the prepare and write after it must run to the end.
        const tessivar::CancelScope scope(&flag);
        EXPECT_THROW(fill.prepare(n.texts, 4), tessivar::Cancelled);
        flag = false;
        fill.prepare(n.texts, 4);
        repr.resize(fill.repr_size());
        json.resize(fill.json_size());
        flag = true;  // cancelled between formatting and writing
        EXPECT_THROW(fill.write(repr.data(), json.data()), tessivar::Cancelled);
    }
    // The same fill, kept for the next texts, writes them whole.
    fill.prepare(n.texts, 4);
    // The buffers keep the sizes set inside the scope; that fits because the same texts are
    // prepared again.
    fill.write(repr.data(), json.data());
    EXPECT_EQ(repr, n.repr);
    EXPECT_EQ(json, n.json);
}
