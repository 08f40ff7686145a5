#pragma once

// Text forms of values that other parts of the program own: file format
// names, RESQML property kind names, the text of a feature attribute value,
// and the coordinate space of a profile parser setting.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace dak::text_forms {

// The name of a file format number ("SFS", "TEVWEB", ...); the numbers that
// name no format (2, 3, 8, 9, 21, 24 and everything past 38) have none.
std::optional<std::string_view> file_format_text(int value);

enum class ResqmlPropertyKindName { Continuous, Discrete, Categorical };
// "ContinuousProperty", "DiscreteProperty", "CategoricalProperty".
std::string_view resqml_property_kind_text(ResqmlPropertyKindName kind);

// "Paper2d" for 0, "RealWorld3d" for 1.
std::optional<std::string_view> coordinate_space_text(int value);

// A colour stored in a feature attribute, in the storage's order.
struct ArgbColor {
    float a = 0;
    float r = 0;
    float g = 0;
    float b = 0;

    friend bool operator==(const ArgbColor&, const ArgbColor&) = default;
};

struct AttributeTimestamp {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;

    friend bool operator==(const AttributeTimestamp&, const AttributeTimestamp&) = default;
};

// One attribute value of a feature: no value, integer, float, text,
// boolean, colour or time stamp.
using AttributeValueData =
    std::variant<std::monostate, std::int64_t, double, std::string, bool, ArgbColor, AttributeTimestamp>;

// The empty text for no value, decimal digits for integers, the shortest
// positional form for floats, the text itself, "true" or "false"; a colour
// or a time stamp has no text.
std::optional<std::string> attribute_value_text(const AttributeValueData& value);

} // namespace dak::text_forms
