/*
 * Turns numbers, kinds and attribute values into their text forms. Most lookups return an empty
 * optional when there is no text, which callers must keep apart from an empty string. Format names
 * come from a table built at compile time; the other texts are fixed in a switch or chosen by the
 * type a variant holds.
 */
#include "dak/records/text_forms.hpp"

#include <array>

#include "tev3_api/file_format.hpp"
#include "tev_helper/number_text.hpp"

namespace dak::text_forms {

namespace {

// The page's names of the formats, by number: the registered names
// (generated from the format folders' registrations).
constexpr auto kFileFormats = [] {
    // Value-initialised, so a number without a registered format keeps an empty view, which
    // file_format_text reports as nullopt.
    std::array<std::string_view, 256> names{};
    for (const auto& format : tev3_api::client_helper::kFileFormatNames) {
        names[static_cast<std::uint8_t>(format.format)] = format.name;
    }
    return names;
}();

} // namespace

std::optional<std::string_view> file_format_text(int value) {
    // The range tests must come before the indexing: 256 stops at the second test, an unregistered
    // number at the third.
    if (value < 0 || static_cast<std::size_t>(value) >= kFileFormats.size() || kFileFormats[value].empty()) {
        return std::nullopt;
    }
    return kFileFormats[value];
}

std::string_view resqml_property_kind_text(ResqmlPropertyKindName kind) {
    switch (kind) {
    case ResqmlPropertyKindName::Continuous: return "ContinuousProperty";
    case ResqmlPropertyKindName::Discrete: return "DiscreteProperty";
    case ResqmlPropertyKindName::Categorical: return "CategoricalProperty";
    }
    // Reached when the enum holds a number outside the three named kinds.
    return "CategoricalProperty";
}

std::optional<std::string_view> coordinate_space_text(int value) {
    switch (value) {
    case 0: return "Paper2d";
    case 1: return "RealWorld3d";
    default: return std::nullopt;
    }
}

std::optional<std::string> attribute_value_text(const AttributeValueData& value) {
    struct Visitor {
        // An unset value has a text, the empty one; colours and timestamps give nullopt instead.
        std::optional<std::string> operator()(std::monostate) const { return std::string(); }
        std::optional<std::string> operator()(std::int64_t v) const { return tev_helper::integer_text(v); }
        std::optional<std::string> operator()(double v) const { return tev_helper::number_text(v); }
        std::optional<std::string> operator()(const std::string& v) const { return v; }
        std::optional<std::string> operator()(bool v) const { return std::string(v ? "true" : "false"); }
        std::optional<std::string> operator()(const ArgbColor&) const { return std::nullopt; }
        std::optional<std::string> operator()(const AttributeTimestamp&) const { return std::nullopt; }
    };
    return std::visit(Visitor{}, value);
}

} // namespace dak::text_forms
