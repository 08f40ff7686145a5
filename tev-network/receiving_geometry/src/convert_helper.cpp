/*
 * Turns received protobuf messages for attributes and colormaps into their tev_geometry
 * counterparts. An attribute entry gets its key from the stored name and its value from
 * attribute_value_from_proto. The two colormap overloads differ only in how they build the segment
 * list, then both finish in colormap_of, which checks the matcher. Failures come back as the error
 * side of a Result, and no state is kept between calls.
 */
#include "tev_network/convert_helper.hpp"

#include "tev_helper/log.hpp"
#include "tev_helper/time.hpp"

namespace tev_network::convert_helper {

using tev_helper::Result;

namespace {
constexpr const char* kTarget = "tev_network::convert_helper";

// Null stands for an unset message field and gives a default-constructed colour, so callers test
// has_...() and pass null when it is false.
tev_geometry::ColorNoAlpha color_of(const ::ColorNoAlpha* c) {
    if (c == nullptr) return {};
    return {c->r(), c->g(), c->b()};
}

Result<tev_geometry::Colormap> colormap_of(const ::ColormapDesc& d, tev_geometry::ColormapSegments segments) {
    // The regex is the one matcher accepted; this check must precede d.regex() below, which would
    // read as an empty string if another case were set.
    if (d.matcher_case() != ::ColormapDesc::kRegex) return tev_helper::fail("Expect matcher to be provided");
    return tev_geometry::Colormap(d.id(), d.name(), color_of(d.has_nodata_color() ? &d.nodata_color() : nullptr),
                                  d.regex(), static_cast<std::int32_t>(d.web_access_level()),
                                  d.nodata_is_transparent(), std::move(segments));
}
} // namespace

Result<tev_geometry::ObjectAttributeValue> attribute_value_from_proto(const ::AttributeValue* value) {
    using V = tev_geometry::ObjectAttributeValue;
    if (value == nullptr) return V{};
    switch (value->value_case()) {
    // in_place_type names the alternative outright, so the variant's conversion rules cannot pick
    // another one.
    case ::AttributeValue::kIntValue: return V{std::in_place_type<std::int64_t>, value->int_value()};
    case ::AttributeValue::kFloatValue: return V{std::in_place_type<double>, value->float_value()};
    case ::AttributeValue::kBoolValue: return V{std::in_place_type<bool>, value->bool_value()};
    case ::AttributeValue::kStringValue: return V{std::in_place_type<std::string>, value->string_value()};
    case ::AttributeValue::kColorValue: {
        const auto& c = value->color_value();
        // Alpha goes first here, unlike the r, g, b order of color_of.
        return V{tev_geometry::Color{c.a(), c.r(), c.g(), c.b()}};
    }
    case ::AttributeValue::kTimeValue: {
        auto t = tev_helper::utc_from_unix(value->time_value().seconds(), value->time_value().nanos());
        // An unconvertible time is the only case that yields an error.
        if (!t) return std::unexpected(std::move(t).error());
        return V{*t};
    }
    case ::AttributeValue::kNotSet: return V{};
    case ::AttributeValue::VALUE_NOT_SET: break;
    }
    // Reached when no case is set or the case is unknown: the value becomes empty with a warning,
    // while an explicit kNotSet is silent.
    TEV_WARN(kTarget, "Received a unknown value for `AttributeValue`");
    return V{};
}

Result<tev_geometry::AttributeEntry> attribute_entry_from_proto(::FeatureAttribute entry) {
    auto key = tev_geometry::ObjectAttributeKey::from_stored_name(entry.name());
    // An attribute without a value keeps its key and is not dropped.
    if (!entry.has_value()) return tev_geometry::AttributeEntry{std::move(key), tev_geometry::ObjectAttributeValue{}};
    auto value = attribute_value_from_proto(&entry.value());
    if (!value) return std::unexpected(std::move(value.error()));
    return tev_geometry::AttributeEntry{std::move(key), std::move(*value)};
}

Result<tev_geometry::Colormap> colormap_from_proto(const ::ColormapDesc& desc,
                                                   const std::vector<::ColormapQuantum>& quanta) {
    std::vector<tev_geometry::ColormapQuantum> out;
    out.reserve(quanta.size());
    for (const auto& q : quanta)
        out.push_back({q.value(), color_of(q.has_color() ? &q.color() : nullptr), q.ordering(), q.label()});
    return colormap_of(desc, tev_geometry::ColormapSegments{std::move(out)});
}

Result<tev_geometry::Colormap> colormap_from_proto(const ::ColormapDesc& desc,
                                                   const std::vector<::ColormapSegment>& segments) {
    std::vector<tev_geometry::ColormapInterval> out;
    out.reserve(segments.size());
    // Only the upper end is carried over, in received order: segments ending at 10 and 20 give
    // intervals holding 10 and 20.
    for (const auto& s : segments)
        out.push_back({s.to_value(), color_of(s.has_to_color() ? &s.to_color() : nullptr)});
    return colormap_of(desc, tev_geometry::ColormapSegments{std::move(out)});
}

} // namespace tev_network::convert_helper
