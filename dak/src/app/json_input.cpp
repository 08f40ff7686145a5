/*
 * Measures JSON text with a plain byte scan before parsing it, so text nested too deep is refused
 * before the parser sees it. Both public parse functions share one template and differ only in
 * whether the resulting type keeps the order of object keys.
 */
#include "dak/app/json_input.hpp"

#include <fmt/format.h>

namespace dak::app {

JsonShape scan_json_shape(std::string_view text) {
    JsonShape shape;
    std::size_t depth = 0;
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        switch (text[i]) {
        case '"':
            ++shape.strings;
            // Skip to the closing quote; a backslash always takes the next
            // byte with it, so "\\" ends where it should.
            ++i;
            while (i < n && text[i] != '"') {
                // If a lone backslash ends the text, i lands past n; the i < n tests still stop
                // both loops.
                i += text[i] == '\\' ? 2 : 1;
            }
            break;
        case '[':
        case '{':
            ++shape.containers;
            // The deepest level is kept, not the last: [{"a":[]}] counts 1, 2, 3 and reports 3.
            if (++depth > shape.depth) shape.depth = depth;
            break;
        case ']':
        case '}':
            // A stray closer must not wrap the unsigned counter.
            if (depth > 0) --depth;
            break;
        case ',':
        case ':':
            ++shape.separators;
            break;
        default:
            break;
        }
        ++i;
    }
    return shape;
}

std::string too_deep_text(std::size_t max_depth) {
    return fmt::format("JSON nested deeper than {} levels", max_depth);
}

namespace {

template <typename J>
tev_helper::Result<J> parse_limited(std::string_view text, std::size_t max_depth) {
    if (scan_json_shape(text).depth > max_depth) {
        return tev_helper::fail(too_deep_text(max_depth));
    }
    // With exceptions turned off, bad text comes back as a discarded value.
    auto value = J::parse(text, nullptr, false);
    if (value.is_discarded()) {
        return tev_helper::fail("not valid JSON");
    }
    return value;
}

} // namespace

tev_helper::Result<nlohmann::json> parse_json_input(std::string_view text, std::size_t max_depth) {
    return parse_limited<nlohmann::json>(text, max_depth);
}

tev_helper::Result<nlohmann::ordered_json> parse_ordered_json_input(std::string_view text, std::size_t max_depth) {
    return parse_limited<nlohmann::ordered_json>(text, max_depth);
}

} // namespace dak::app
