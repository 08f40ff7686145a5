#include "tev_helper/json_writer.hpp"

#include <charconv>

namespace tev_helper {

namespace {

// The windows are those of the common shortest-float printers that JSON
// writers use: whole values up to 16 (f64) or 13 (f32) digits stay
// positional with ".0", small values down to 1e-5 (f64) or 1e-6 (f32).
constexpr NumberForm json_form(int plain_min, int plain_max, JsonExponent exponent) {
    return NumberForm{plain_min, plain_max, true, 'e', exponent == JsonExponent::signed_plus, true};
}

// The length of the well-formed UTF-8 sequence at `i` (lead byte 0x80 or
// above), or, negated, the length of its maximal ill-formed prefix (at
// least 1): the bytes one U+FFFD stands for.
int utf8_sequence(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    int need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k <= need; ++k) {
        if (i + k >= text.size()) return -k;
        const auto c = static_cast<unsigned char>(text[i + k]);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) return -k;
    }
    return need + 1;
}

} // namespace

void append_json_number(std::string& out, double value, JsonExponent exponent) {
    append_number(out, value, json_form(-5, 15, exponent));
}

void append_json_number(std::string& out, float value, JsonExponent exponent) {
    append_number(out, value, json_form(-6, 12, exponent));
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

void append_json_signed(std::string& out, std::int64_t value) {
    char buffer[24];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    // Runs of characters that need no escape go out in one piece: a feature
    // tree answer holds hundreds of thousands of names and values.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if (u >= 0x80) {
            const int length = utf8_sequence(text, i);
            if (length > 0) {
                i += static_cast<std::size_t>(length) - 1;
                continue;
            }
            out.append(text.data() + run, i - run);
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-length) - 1;
            run = i + 1;
            continue;
        }
        if (u >= 0x20 && u != '"' && u != '\\') continue;
        out.append(text.data() + run, i - run);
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
            out += kHex[u & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

// ---------------------------------------------------------------- token writer

void JsonTextWriter::newline_indent(std::size_t depth) {
    out_ += '\n';
    out_.append(2 * depth, ' ');
}

void JsonTextWriter::separate() {
    if (has_value_.empty()) return;
    if (has_value_.back()) out_ += ',';
    has_value_.back() = true;
    if (mode_ == JsonMode::pretty) newline_indent(has_value_.size());
}

void JsonTextWriter::key(std::string_view name) {
    separate();
    append_json_string(out_, name);
    out_ += mode_ == JsonMode::pretty ? ": " : ":";
    pending_key_ = true;
}

void JsonTextWriter::open(char bracket) {
    before_value();
    out_ += bracket;
    has_value_.push_back(false);
}

void JsonTextWriter::close(char bracket) {
    const bool had = !has_value_.empty() && has_value_.back();
    if (!has_value_.empty()) has_value_.pop_back();
    if (mode_ == JsonMode::pretty && had) newline_indent(has_value_.size());
    out_ += bracket;
    after_value();
}

Result<void> JsonTextWriter::flush() {
    if (!failure_ && sink_ && !out_.empty()) {
        if (auto written = sink_(out_); !written) {
            failure_ = std::move(written.error()).context(std::string(kJsonWriterError));
        }
    }
    // After a failure nothing more reaches the sink, and nothing piles up.
    if (sink_) out_.clear();
    if (failure_) return std::unexpected(*failure_);
    return {};
}

} // namespace tev_helper
