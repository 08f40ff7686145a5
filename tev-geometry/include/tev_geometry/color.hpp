#pragma once

// Colours (channels are 32-bit floats from 0 to 1) and colour maps: a
// discrete list of value entries ("quanta") or a continuous ramp of
// intervals, each with an optimised lookup form built once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"

namespace tev_geometry {

struct Color {
    float a = 0.0F;
    float r = 0.0F;
    float g = 0.0F;
    float b = 0.0F;
    friend bool operator==(const Color&, const Color&) = default;
};

struct ColorNoAlpha {
    float r = 0.0F;
    float g = 0.0F;
    float b = 0.0F;
    friend bool operator==(const ColorNoAlpha&, const ColorNoAlpha&) = default;

    [[nodiscard]] Color opaque() const { return Color{1.0F, r, g, b}; }
    // "#" and six hex digits; anything else fails with InvalidHex.
    static tev_helper::Result<ColorNoAlpha> from_hex(std::string_view text);
};

struct ColormapQuantum {
    std::string value;
    ColorNoAlpha color;
    std::int64_t ordering = 0;
    std::string label;
    friend bool operator==(const ColormapQuantum&, const ColormapQuantum&) = default;
};

struct ColormapInterval {
    double to_value = 0.0;
    ColorNoAlpha to_color;
    friend bool operator==(const ColormapInterval&, const ColormapInterval&) = default;
};

struct ColormapSegments {
    std::variant<std::vector<ColormapQuantum>, std::vector<ColormapInterval>> value;
    [[nodiscard]] bool is_intervals() const { return value.index() == 1; }
};

struct Continuum {
    std::vector<ColorNoAlpha> segment_colors;
    std::vector<double> segment_values;  // ascending, same length, at least 1
};

struct OptimisedQuantum {
    ColorNoAlpha color;
    std::int64_t order = 0;
    std::string label;
    std::size_t index = 0;  // position in the quanta list
};

struct OptimisedSegments {
    std::variant<Continuum, std::unordered_map<std::string, OptimisedQuantum>> value;
    [[nodiscard]] bool is_continuous() const { return value.index() == 0; }
};

// The lookup interface the column-wise colouring takes.
class ColorMapping {
public:
    virtual ~ColorMapping() = default;
    [[nodiscard]] virtual std::string debug() const = 0;
    [[nodiscard]] virtual std::int64_t id() const = 0;
    [[nodiscard]] virtual Color nodata_color() const = 0;
    [[nodiscard]] virtual std::optional<std::vector<ColormapInterval>> intervals() const = 0;
    [[nodiscard]] virtual std::optional<std::vector<ColormapQuantum>> quanta() const = 0;
    [[nodiscard]] virtual ColormapSegments segments() const = 0;
    [[nodiscard]] virtual OptimisedSegments segments_optimised() const = 0;
    [[nodiscard]] virtual const std::string& regex() const = 0;
    [[nodiscard]] virtual const std::string& name() const = 0;
    [[nodiscard]] virtual Color discrete_color_of_string(std::string_view text) const = 0;
    [[nodiscard]] virtual Color discrete_color_of_value(double x) const = 0;
    [[nodiscard]] virtual Color interpolate_color(double x) const = 0;
    [[nodiscard]] virtual std::size_t segment_index(const PropertyValue& value) const = 0;
    [[nodiscard]] virtual const void* as_any() const = 0;
};

class Colormap final : public ColorMapping {
public:
    std::int64_t id_ = 0;
    std::string name_;
    ColorNoAlpha nodata_color_;
    std::string regex_;
    std::int32_t web_access_level = 0;
    bool nodata_is_transparent = false;
    ColormapSegments segments_;
    OptimisedSegments segments_optimised_;

    // Every constructor ends with `optimise`.
    Colormap(std::int64_t id, std::string name, ColorNoAlpha nodata, std::string regex, std::int32_t web_access_level,
             bool nodata_is_transparent, ColormapSegments segments);
    // The scene writers' default: -1000 blue to 1000 red, grey no-data,
    // transparent no-data, empty name.
    static Colormap default_scene(std::string regex);

    // Rebuilds the lookup form. Intervals are sorted (stable) by bound; an
    // interval whose bound is NaN has no place in that order and is dropped
    // with a WARN.
    void optimise();

    std::string debug() const override;
    std::int64_t id() const override { return id_; }
    Color nodata_color() const override;
    std::optional<std::vector<ColormapInterval>> intervals() const override;
    std::optional<std::vector<ColormapQuantum>> quanta() const override;
    ColormapSegments segments() const override { return segments_; }
    OptimisedSegments segments_optimised() const override { return segments_optimised_; }
    const std::string& regex() const override { return regex_; }
    const std::string& name() const override { return name_; }
    Color discrete_color_of_string(std::string_view text) const override;
    // Of several keys within 1e-6 the one of the lowest quantum position
    // wins, whatever the hash order.
    Color discrete_color_of_value(double x) const override;
    // A NaN gets the no-data colour.
    Color interpolate_color(double x) const override;
    std::size_t segment_index(const PropertyValue& value) const override;
    const void* as_any() const override { return this; }

private:
    [[nodiscard]] const Continuum& continuum() const;
    [[nodiscard]] const std::unordered_map<std::string, OptimisedQuantum>& discrete() const;
};

// Whether a name matches a colour map's name pattern: a ";"-separated
// list of wildcard patterns (`*` any run, `?` one character), each matching
// the whole name, case-sensitive ("poro*" finds porosity_2, "poro" does not).
bool matches_pattern(std::string_view patterns, std::string_view name);

// The colour of one property value, or none when its kind cannot be
// coloured with this map.
std::optional<Color> color_for_value(const Colormap& map, const PropertyValue& value);

// Shortest decimal form that reads back to the same number, never with an
// exponent ("2", "0.5", "100000000000000000000").
std::string plain_number_text(double v);
std::string plain_number_text(float v);

} // namespace tev_geometry
