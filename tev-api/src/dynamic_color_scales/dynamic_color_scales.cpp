/*
 * Converts protobuf messages about colour scales into the API's own types. The converters take
 * their messages by value so that strings can be moved out, and return an error instead of a
 * partial result when a colour is absent. An unlisted scale type is no error and becomes Unknown.
 */
#include "tev3_api/dynamic_color_scales.hpp"

namespace tev3_api::dynamic_color_scales {

namespace {

Color color_from_proto(const ::Color& c) { return Color{c.a(), c.r(), c.g(), c.b()}; }

} // namespace

ColorScaleKind color_scale_kind_from_i32(std::int32_t value) {
    // Four wire numbers collapse into two kinds, so the original number cannot be recovered from
    // the result.
    switch (value) {
    case 0:
    case 2: return ColorScaleKind::Continuous;
    case 1:
    case 3: return ColorScaleKind::Discrete;
    default: return ColorScaleKind::Unknown;
    }
}

tev_helper::Result<ColorScaleDescription> colorscale_from_proto(::DynamicColorScale message) {
    if (!message.has_ndv_color()) return tev_helper::fail("ndv_color field is set");
    auto level = web_api::web_user::web_access_level_from_i32(message.access_level());
    if (!level) return std::unexpected(std::move(level).error());
    ColorScaleDescription out;
    // The case is tested first because mutable_regex() would itself switch the oneof to regex.
    // With another case, or none, matcher keeps its default.
    if (message.matcher_case() == ::DynamicColorScale::kRegex) out.matcher = std::move(*message.mutable_regex());
    out.access_level = *level;
    out.scale_type = color_scale_kind_from_i32(message.scale_type());
    out.id = message.id();
    out.label = std::move(*message.mutable_label());
    out.ndv_color = color_from_proto(message.ndv_color());
    out.ndv_color_dominates = message.ndv_color_dominates();
    out.ndv_label = std::move(*message.mutable_ndv_label());
    return out;
}

tev_helper::Result<std::vector<ColorScaleValueInterval>> intervals_from_proto(
    google::protobuf::RepeatedPtrField<::DynamicColorValueInterval> items) {
    std::vector<ColorScaleValueInterval> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (auto& i : items) {
        // One item without a colour fails the whole list. The test is needed because color() on an
        // unset field returns a default message, which would pass for a real colour.
        if (!i.has_color()) return tev_helper::fail("color field is set");
        out.push_back(ColorScaleValueInterval{i.id(), std::move(*i.mutable_label()), color_from_proto(i.color()), i.to_value()});
    }
    return out;
}

tev_helper::Result<std::vector<ColorScaleValueQuantum>> quanta_from_proto(
    google::protobuf::RepeatedPtrField<::DynamicColorValueQuantum> items) {
    std::vector<ColorScaleValueQuantum> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (auto& q : items) {
        if (!q.has_color()) return tev_helper::fail("color field is set");
        // order() is only carried along; the result keeps the sequence of the message and is not
        // sorted by it.
        out.push_back(ColorScaleValueQuantum{q.id(), std::move(*q.mutable_label()), color_from_proto(q.color()),
                                             std::move(*q.mutable_value()), q.order()});
    }
    return out;
}

} // namespace tev3_api::dynamic_color_scales
