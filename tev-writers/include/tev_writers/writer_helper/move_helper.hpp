#pragma once

// The move style: a geometry's drawing style as JSON text in its
// `ShapeStyle` attribute, read (never written) into `LineStyleJson`, a
// line or a polygon style around a shared part (colour, line width, point
// size, line style). Colours inside it are Qt colour texts (#RRGGBB,
// #AARRGGBB).
//
// The two forms are told apart by their keys alone: the line form is tried
// first, the polygon form only when the line form failed. Well-formed JSON
// that fits neither form (missing, repeated or mistyped keys, unknown
// names, bad colours, or nesting deeper than 64 levels) fails with one
// fixed message; malformed JSON fails with the JSON reader's message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"

namespace tev_writers::writer_helper::move_helper {

using tev_geometry::Color;

// The message of well-formed JSON that fits neither form.
inline constexpr std::string_view kNeitherForm = "data did not match any form of LineStyleJson";
// Nesting levels the reader accepts; deeper text fits neither form.
inline constexpr std::size_t kMaxDepth = 64;

enum class FillPattern : std::uint8_t {
    Horizontal, Vertical, ForwardDiagonal, BackDiagonal, Cross, CrossDiagonal, Limestone, Granite, Coal,
    Sandstone, Shale, Basalt, SeatEarth, IgneousRock, Siltstone, Conglomerate, Solid,
};
enum class LineStyle : std::uint8_t { Solid, Dashed, Dotted, DashDot, DashDotDot, Wavy };
enum class GeoLineStyle : std::uint8_t { Empty, Undefined, NormalSlip, ReverseSlip, Polyphase, StrikeSlip };
enum class PatternDisplay : std::uint8_t {
    PolygonColourBackgroundPatternColourForeground,
    PolygonColourBackgroundBlackForeground,
    TransparencyBackgroundPolygonColourForeground,
    TransparencyBackgroundPatternColourForeground,
    PatternColourBackgroundPolygonColourForeground,
    PatternColourBackgroundBlackForeground,
    PatternColourSolid,
    PolygonColourSolid,
};
enum class LateralMovement : std::uint8_t { Off, Right, Left };

struct LineStyleJsonShared {
    Color colour;
    std::uint32_t line_width = 0;
    std::uint32_t point_size = 0;
    LineStyle line_style = LineStyle::Solid;
    friend bool operator==(const LineStyleJsonShared&, const LineStyleJsonShared&) = default;
};

struct LineStyleJsonLine {
    GeoLineStyle geo_line_style = GeoLineStyle::Empty;
    double geo_line_style_interval = 0.0;
    bool closed = false;
    std::optional<Color> geo_structure_symbol_colour;  // key "geo_structure_sumbol_colour"
    std::optional<bool> geo_structure_first_side;
    std::optional<LateralMovement> lateral_movement;    // key "lateral movement"
    LineStyleJsonShared shared;
    friend bool operator==(const LineStyleJsonLine&, const LineStyleJsonLine&) = default;
};

struct LineStyleJsonPolygon {
    PatternDisplay pattern_display = PatternDisplay::PolygonColourSolid;
    double transparency = 0.0;  // key "$transparency": 0 opaque, 1 fully transparent
    FillPattern pattern = FillPattern::Solid;
    bool use_polygon_outline = false;            // key "use polygon out line"
    std::optional<Color> background_colour;
    Color polygon_line_colour;                   // key "polygon line colour"
    LineStyleJsonShared shared;
    friend bool operator==(const LineStyleJsonPolygon&, const LineStyleJsonPolygon&) = default;
};

struct LineStyleJson {
    std::variant<LineStyleJsonLine, LineStyleJsonPolygon> form;

    [[nodiscard]] bool is_line() const { return form.index() == 0; }
    [[nodiscard]] const LineStyleJsonShared& shared() const {
        return std::visit([](const auto& f) -> const LineStyleJsonShared& { return f.shared; }, form);
    }
    friend bool operator==(const LineStyleJson&, const LineStyleJson&) = default;
};

// A JSON value as the move-style reader holds it: object members keep
// their order and repeats, numbers keep their kind.
struct JsonValue {
    using Members = std::vector<std::pair<std::string, JsonValue>>;
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, std::vector<JsonValue>, Members>
        value = nullptr;
};

// Reads one JSON text (at most `kMaxDepth` levels deep, without recursion
// over the input's depth). Malformed text fails with the JSON reader's
// message; too deep text with `kNeitherForm`.
tev_helper::Result<JsonValue> read_json(std::string_view text);

// "#RRGGBB" or "#AARRGGBB" (white space around it is dropped); each field
// two hex digits, or "+" and one digit.
tev_helper::Result<Color> parse_qt_colour(std::string_view text);

// An optional colour field: null gives none, a string a colour, anything
// else an error.
tev_helper::Result<std::optional<Color>> deserialize_optional_qt_colour(const JsonValue& value);

// The move-style text read into `LineStyleJson`. A failure is logged (info,
// "Failed to parse move json" with the text and the error) and returned.
tev_helper::Result<LineStyleJson> parse_move_json(std::string_view text);

namespace detail {
inline const tev_geometry::ObjectAttributeValue& lookup(const tev_geometry::AttributeList& list,
                                                        const tev_geometry::ObjectAttributeKey& key) {
    return tev_geometry::attribute_lookup(list, key);
}
// CommonData, BufferedGeometry and anything else that answers a lookup.
template <typename Holder>
    requires requires(const Holder& h, const tev_geometry::ObjectAttributeKey& k) { h.attribute(k); }
const tev_geometry::ObjectAttributeValue& lookup(const Holder& holder, const tev_geometry::ObjectAttributeKey& key) {
    return holder.attribute(key);
}
} // namespace detail

// The style in the holder's `ShapeStyle` text; none when it is absent, not
// a text, or does not parse (that failure is logged).
template <typename Holder>
std::optional<LineStyleJson> move_style_from_attributes(const Holder& holder) {
    const auto& v = detail::lookup(holder, tev_geometry::ObjectAttributeKey::Kind::ShapeStyle);
    const auto* text = std::get_if<std::string>(&v);
    if (text == nullptr) return std::nullopt;
    auto style = parse_move_json(*text);
    if (!style) return std::nullopt;
    return std::move(*style);
}

// Whether the holder's `ShapeType` is exactly the text "polygon".
template <typename Holder>
bool is_polygon_shape(const Holder& holder) {
    const auto& v = detail::lookup(holder, tev_geometry::ObjectAttributeKey::Kind::ShapeType);
    const auto* text = std::get_if<std::string>(&v);
    return text != nullptr && *text == "polygon";
}

} // namespace tev_writers::writer_helper::move_helper
