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

} // namespace tev_helper
