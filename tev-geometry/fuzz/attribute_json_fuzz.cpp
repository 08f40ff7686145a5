// Fuzz target: JSON texts of storage attributes: one attribute value as
// JSON, and the image metadata of a textured surface.
//
// The whole input is the text, given to both readers. Checked besides "no
// crash, no sanitizer report, no leak": a value read from JSON is of a
// kind JSON has (no colour, no time), and a refusal's message is bounded
// by the text it quotes. A deeply nested text is refused like any other,
// without running out of stack.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "../../fuzz/fuzz_target.hpp"
#include "tev_geometry/attributes.hpp"

namespace attribute_json_fuzz {

namespace {

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "attribute_json: %s\n", what);
    std::abort();
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = tev_geometry::attribute_value_from_json(text);
    if (value) {
        if (std::holds_alternative<tev_geometry::Color>(*value) ||
            std::holds_alternative<tev_helper::UtcDateTime>(*value))
            fault("a JSON value read as a colour or a time");
    } else if (value.error().message().size() > 2 * size + 1024) {
        fault("a refusal longer than its text");
    }
    auto image = tev_geometry::ImageMetadata::from_attribute(tev_geometry::ObjectAttributeValue{std::string(text)});
    if (!image && image.error().message().size() > 2 * size + 1024) fault("a refusal longer than its text");
    return 0;
}

using ferrox_fuzz::Seed;

std::vector<Seed> seeds() {
    return {
        {"integer", "-5"},
        {"float", "1e3"},
        {"string", "\"x \\u00e9\""},
        {"array", "[1, 2]"},
        {"image-object",
         R"({"x": 1, "end_image_coordinates": [1, 2], "depth_extension": 0.5, "begin_image_coordinates": null})"},
        {"image-array", "[[0, 4294967295], null, 2]"},
        {"image-duplicate", R"({"depth_extension": 1, "depth_extension": 2})"},
        {"image-bad-coordinate", R"({"begin_image_coordinates": [[[1]], 2], "depth_extension": 1})"},
    };
}

} // namespace attribute_json_fuzz

FERROX_FUZZ_TARGET(attribute_json, attribute_json_fuzz::test_one_input, attribute_json_fuzz::seeds);
