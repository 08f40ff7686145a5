/*
 * Turns values of a property column into section colours through a colour map. section_color
 * switches on the column type and reads one value, then interpolates numbers on a continuous map
 * or looks the value up on a discrete one; a missing value becomes the no-data colour.
 * section_colors repeats this over a list of indices and gives up at the first error.
 */
#include "tev_intersection/section_color.hpp"

#include <string>

namespace tev_intersection::helper {
namespace section_colours {

using tev_geometry::Color;
using tev_geometry::PropertyType;

constexpr const char* kNotDiscrete =
    "Boolean and String properties are not supported for the creation of sections with discrete colour maps.";
constexpr const char* kVector = "Vector properties are not supported for the creation of sections.";

// The value at the index, or none when it is missing or past the end.
template <PropertyType T>
std::optional<tev_geometry::ElementOf<T>> read(const tev_geometry::Property& column, std::uint64_t index) {
    auto v = tev_geometry::value_at_checked(column.data(), index);
    if (!v) return std::nullopt;
    // T doubles as the index into the variant, so the PropertyType values must follow the order of
    // its alternatives. T must also match the type the column holds, as std::get throws on a
    // mismatch.
    return std::get<static_cast<std::size_t>(T)>(v->value);
}

} // namespace section_colours

tev_helper::Result<tev_geometry::Color> section_color(const tev_geometry::Colormap& map,
                                                      const tev_geometry::Property& column, std::uint64_t index) {
    using namespace section_colours;
    const bool continuous = map.segments_optimised_.is_continuous();
    switch (column.type()) {
    case PropertyType::Integer: {
        const auto v = read<PropertyType::Integer>(column, index);
        if (!v) return map.nodata_color();
        // A discrete map finds integers by their decimal text, so -7 is looked up as "-7".
        return continuous ? map.interpolate_color(static_cast<double>(*v))
                          : map.discrete_color_of_string(std::to_string(*v));
    }
    case PropertyType::Float64: {
        const auto v = read<PropertyType::Float64>(column, index);
        if (!v) return map.nodata_color();
        return continuous ? map.interpolate_color(*v) : map.discrete_color_of_value(*v);
    }
    case PropertyType::Float32: {
        const auto v = read<PropertyType::Float32>(column, index);
        if (!v) return map.nodata_color();
        // Widening is exact but keeps the float's rounding: 0.1f arrives as about 0.1000000015,
        // not as the double 0.1.
        const auto wide = static_cast<double>(*v);
        return continuous ? map.interpolate_color(wide) : map.discrete_color_of_value(wide);
    }
    case PropertyType::Bool: {
        // The map is checked before the read, so on a continuous map even a missing value gives
        // the error, not the no-data colour.
        if (continuous) return tev_helper::fail(kNotDiscrete);
        const auto v = read<PropertyType::Bool>(column, index);
        if (!v) return map.nodata_color();
        return map.discrete_color_of_string(*v ? "true" : "false");
    }
    case PropertyType::String: {
        if (continuous) return tev_helper::fail(kNotDiscrete);
        const auto v = read<PropertyType::String>(column, index);
        if (!v) return map.nodata_color();
        return map.discrete_color_of_string(*v);
    }
    case PropertyType::Timestamp:
        return tev_helper::fail(continuous ? kNotDiscrete : kVector);
    case PropertyType::VecInt:
    case PropertyType::VecFloat64:
    case PropertyType::VecFloat32:
    case PropertyType::VecBool:
        return tev_helper::fail(kVector);
    }
    return tev_helper::fail(kVector);
}

// Gives one colour per index in the same order, colouring repeated indices again; an empty span
// gives an empty vector. On an error the colours gathered so far are dropped.
tev_helper::Result<std::vector<tev_geometry::Color>> section_colors(const tev_geometry::Colormap& map,
                                                                    const tev_geometry::Property& column,
                                                                    std::span<const std::uint64_t> indices) {
    std::vector<tev_geometry::Color> out;
    out.reserve(indices.size());
    for (const std::uint64_t i : indices) {
        auto c = section_color(map, column, i);
        if (!c) return std::unexpected(std::move(c.error()));
        out.push_back(*c);
    }
    return out;
}

} // namespace tev_intersection::helper
