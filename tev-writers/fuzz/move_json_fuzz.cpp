// Fuzz target: the move-style text of a `ShapeStyle` attribute (it comes
// from the storage) through the move-style reader, and the same bytes as a
// Qt colour text. Besides "no crash, no sanitizer report":
//
// * the reader refuses text that the JSON library refuses (the text is
//   malformed), and never with the neither-form message unless it nests
//   deeper than the limit;
// * a colour read from a Qt text has every channel in 0 to 1.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tev_writers/writer_helper/move_helper.hpp"
#include "fuzz_target.hpp"

namespace move_json_fuzz {

namespace mh = tev_writers::writer_helper::move_helper;

namespace {

bool in_unit(float v) { return v >= 0.0F && v <= 1.0F; }

std::size_t max_depth(std::string_view text) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if ((c == ']' || c == '}') && depth > 0) --depth;
    }
    return deepest;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto style = mh::parse_move_json(text);
    if (max_depth(text) <= mh::kMaxDepth) {
        const bool valid = nlohmann::json::accept(text);
        if (!valid && style) std::abort();
        if (!valid && style.error().message() == mh::kNeitherForm) std::abort();
    }
    if (style) {
        const auto& c = style->shared().colour;
        if (!in_unit(c.a) || !in_unit(c.r) || !in_unit(c.g) || !in_unit(c.b)) std::abort();
    }
    if (auto c = mh::parse_qt_colour(text)) {
        if (!in_unit(c->a) || !in_unit(c->r) || !in_unit(c->g) || !in_unit(c->b)) std::abort();
    }
    return 0;
}

} // namespace move_json_fuzz

FERROX_FUZZ_TARGET(move_json, move_json_fuzz::test_one_input);
