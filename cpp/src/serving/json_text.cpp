#include "tessivar/json_text.hpp"

#include <algorithm>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "tessivar/cancel.hpp"
#include "tessivar/parallel.hpp"

namespace tessivar::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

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

void FloatedTexts::clear() {
    repr.clear();
    json.clear();
    with_json = true;
    floats.clear();
    runs.clear();
}

namespace {

// Floats below this many per thread are formatted on fewer threads: a helper thread costs
// about as much as formatting a few thousand floats.
constexpr std::size_t kFloatsPerChunk = 4096;

// Copies n characters, with one fixed-size copy where the buffers have room for it: short
// copies of a varying size cost more than the few bytes saved.
inline char* put(char* out, const char* out_end, const char* from, const char* from_end, std::size_t n) {
    constexpr std::size_t kWide = 32;
    if (n <= kWide && out + kWide <= out_end && from + kWide <= from_end) {
        std::memcpy(out, from, kWide);
    } else {
        std::memcpy(out, from, n);
    }
    return out + n;
}

}  // namespace

void FloatFill::prepare(const FloatedTexts& texts, std::size_t threads) {
    texts_ = &texts;
    const std::size_t n = texts.floats.size();
    const std::size_t parts = std::clamp<std::size_t>(n / kFloatsPerChunk, 1, std::max<std::size_t>(threads, 1));
    // Runs are dealt to chunks in order, a chunk closing once it holds its share of floats.
    const std::size_t share = (n + parts - 1) / parts;
    if (chunks_.size() < parts) chunks_.resize(parts);
    used_ = 0;
    std::size_t run = 0;
    while (run < texts.runs.size() || used_ == 0) {
        Chunk& chunk = chunks_[used_++];
        chunk.run_begin = run;
        std::size_t held = 0;
        while (run < texts.runs.size() && (held < share || used_ == parts)) held += texts.runs[run++].count;
        chunk.run_end = run;
    }
    threads_ = std::min(used_, std::max<std::size_t>(threads, 1));
    parallel_for(used_, [&](std::size_t c) {
        Chunk& chunk = chunks_[c];
        std::size_t count = 0;
        for (std::size_t r = chunk.run_begin; r < chunk.run_end; ++r) count += texts.runs[r].count;
        // Grown, never shrunk: a kept buffer is not filled with zeros again on every call.
        if (chunk.chars.size() < count * kFloatReprMax) chunk.chars.resize(count * kFloatReprMax);
        chunk.sizes.resize(count);
        chunk.used = 0;
        if (count == 0) return;
        const double* value = texts.floats.data() + texts.runs[chunk.run_begin].first;
        char* w = chunk.chars.data();
        const CancelPoll cancelled;
        for (std::size_t i = 0; i < count; ++i) {
            if (i % kFloatsPerChunk == 0) cancelled();
            char* end = write_float_repr(w, value[i]);
            chunk.sizes[i] = static_cast<unsigned char>(end - w);
            w = end;
        }
        chunk.used = static_cast<std::size_t>(w - chunk.chars.data());
    }, threads_);
    // Where each chunk starts in the finished texts.
    std::size_t repr_floats = 0, json_floats = 0;  // characters the floats add before a chunk
    for (std::size_t c = 0; c < used_; ++c) {
        Chunk& chunk = chunks_[c];
        const std::size_t from = chunk.run_begin;
        chunk.repr_out = (from == 0 ? 0 : texts.runs[from - 1].repr_at) + repr_floats;
        chunk.json_out = (from == 0 ? 0 : texts.runs[from - 1].json_at) + json_floats;
        std::size_t separators = 0;
        for (std::size_t r = chunk.run_begin; r < chunk.run_end; ++r) separators += texts.runs[r].count - 1;
        repr_floats += chunk.used + separators * kReprSeparator.size();
        json_floats += chunk.used + separators * kJsonSeparator.size();
    }
    repr_size_ = texts.repr.size() + repr_floats;
    json_size_ = texts.json.size() + json_floats;
}

void FloatFill::write_chunk(std::size_t c, char* repr_out, char* json_out) const {
    const FloatedTexts& texts = *texts_;
    const std::vector<FloatRun>& runs = texts.runs;
    const Chunk& chunk = chunks_[c];
    const bool last = c + 1 == used_;
    // A chunk writes only up to where the next one starts: the others write side by side.
    const char* repr_end = repr_out + (last ? repr_size_ : chunks_[c + 1].repr_out);
    const char* json_end = json_out == nullptr ? nullptr : json_out + (last ? json_size_ : chunks_[c + 1].json_out);
    char* r = repr_out + chunk.repr_out;
    char* j = json_out == nullptr ? nullptr : json_out + chunk.json_out;
    const char* fixed_r = texts.repr.data();
    const char* fixed_r_end = fixed_r + texts.repr.size();
    const char* fixed_j = texts.json.data();
    const char* fixed_j_end = fixed_j + texts.json.size();
    std::size_t repr_from = chunk.run_begin == 0 ? 0 : runs[chunk.run_begin - 1].repr_at;
    std::size_t json_from = chunk.run_begin == 0 ? 0 : runs[chunk.run_begin - 1].json_at;
    const char* chars = chunk.chars.data();
    const char* chars_end = chars + chunk.used;
    const unsigned char* size = chunk.sizes.data();
    const CancelPoll cancelled;
    for (std::size_t k = chunk.run_begin; k < chunk.run_end; ++k) {
        cancelled();  // once per run: a run holds at most a thousand or so floats
        const FloatRun& run = runs[k];
        r = put(r, repr_end, fixed_r + repr_from, fixed_r_end, run.repr_at - repr_from);
        repr_from = run.repr_at;
        if (j != nullptr) {
            j = put(j, json_end, fixed_j + json_from, fixed_j_end, run.json_at - json_from);
            json_from = run.json_at;
        }
        for (std::uint32_t i = 0; i < run.count; ++i) {
            if (i > 0) {
                std::memcpy(r, kReprSeparator.data(), kReprSeparator.size());
                r += kReprSeparator.size();
                if (j != nullptr) *j++ = kJsonSeparator[0];
            }
            const std::size_t n = *size++;
            r = put(r, repr_end, chars, chars_end, n);
            if (j != nullptr) j = put(j, json_end, chars, chars_end, n);
            chars += n;
        }
    }
    if (last) {
        std::memcpy(r, fixed_r + repr_from, texts.repr.size() - repr_from);
        if (j != nullptr) std::memcpy(j, fixed_j + json_from, texts.json.size() - json_from);
    }
}

void FloatFill::write(char* repr_out, char* json_out) const {
    if (!texts_->with_json) json_out = nullptr;
    parallel_for(used_, [&](std::size_t c) { write_chunk(c, repr_out, json_out); },
                 threads_);
}

}  // namespace tessivar::text
