/*
 * Converts colormap messages received from the server into the client's own types, failing on a
 * required field that is missing or out of range. colormap_values_from_proto converts the
 * description first, through colormap_desc_from_proto, because the map type found there decides
 * which of the message's two value lists is read. Messages are taken by value so that their
 * strings can be moved out rather than copied.
 */
#include "tev3_api/colormaps_api/types.hpp"

namespace tev3_api::colormaps_api::types {

namespace {

// The parameter is the protocol message from the global namespace; the result is the client type
// of the same name.
ColorNoAlpha color_from_proto(const ::ColorNoAlpha& c) { return ColorNoAlpha{c.r(), c.g(), c.b()}; }

} // namespace

// Two wire numbers share each kind: 0 and 2 are Continuous, 1 and 3 are Discrete. Any other number
// gives Unknown rather than an error, so the record is still converted.
ColormapKind colormap_kind_from_i32(std::int32_t value) {
    switch (value) {
    case 0:
    case 2: return ColormapKind::Continuous;
    case 1:
    case 3: return ColormapKind::Discrete;
    default: return ColormapKind::Unknown;
    }
}

tev_helper::Result<ColormapDescription> colormap_desc_from_proto(::ColormapDesc message) {
    // The presence checks matter because protobuf getters return a default instance for an unset
    // message field. Without them a missing colour would pass as 0, 0, 0 and a missing time as the
    // epoch.
    if (!message.has_nodata_color()) return tev_helper::fail("nodata_color field is set");
    auto level = web_api::web_user::web_access_level_from_i32(message.web_access_level());
    if (!level) return std::unexpected(std::move(level).error());
    if (!message.has_updated_at()) return tev_helper::fail("Timestamp field is set");
    auto updated_at = tev_helper::utc_from_unix(message.updated_at().seconds(), message.updated_at().nanos());
    // The same calendar checks as every other time, under this record's own text.
    if (!updated_at) return tev_helper::fail("Out of bounds timestamp");

    ColormapDescription out;
    out.id = message.id();
    out.name = std::move(*message.mutable_name());
    // The case is tested first because calling mutable_regex() on a oneof that holds something
    // else would switch it to an empty regex. Without a regex the matcher stays as the struct
    // initialises it.
    if (message.matcher_case() == ::ColormapDesc::kRegex) out.matcher = std::move(*message.mutable_regex());
    out.nodata_color = color_from_proto(message.nodata_color());
    out.nodata_is_transparent = message.nodata_is_transparent();
    out.web_access_level = *level;
    out.map_type = colormap_kind_from_i32(message.map_type());
    out.updated_at = *updated_at;
    return out;
}

tev_helper::Result<ColormapWithValues> colormap_values_from_proto(::GetColormapResponse message) {
    if (!message.has_colormap()) return tev_helper::fail("Field `colormap` is Some.");
    // Only the colormap submessage is moved from; the constraint infos and value lists read
    // further down remain intact.
    auto description = colormap_desc_from_proto(std::move(*message.mutable_colormap()));
    if (!description) return std::unexpected(std::move(description).error());

    ColormapWithValues out;
    if (message.has_constraint_infos()) {
        auto& c = *message.mutable_constraint_infos();
        ColormapConstraintInfos infos;
        switch (c.color_column_case()) {
        case ::ConstraintColormapInfos::kHex: infos.color_column = HexColorColumn{std::move(*c.mutable_hex())}; break;
        case ::ConstraintColormapInfos::kRgb: {
            auto& rgb = *c.mutable_rgb();
            infos.color_column = RgbColorColumns{std::move(*rgb.mutable_color_r_column()),
                                                 std::move(*rgb.mutable_color_g_column()),
                                                 std::move(*rgb.mutable_color_b_column())};
            break;
        }
        // Constraint infos are optional, but once present they must say where the colour comes
        // from: one hex column or three separate r, g and b columns. Having neither fails the
        // whole colormap.
        case ::ConstraintColormapInfos::COLOR_COLUMN_NOT_SET: return tev_helper::fail("Field is set.");
        }
        infos.constraint_table_name = std::move(*c.mutable_constraint_table_name());
        infos.constraint_schema_name = std::move(*c.mutable_constraint_schema_name());
        infos.constraint_url = c.constraint_url();
        infos.value_column = std::move(*c.mutable_value_column());
        infos.label_column = std::move(*c.mutable_label_column());
        infos.order_column = std::move(*c.mutable_order_column());
        out.constraint_infos = std::move(infos);
    }

    // Map type 3 is Discrete, so quanta are read and segments ignored. Type 0 reads segments, and
    // so does an Unknown type such as 7, since everything but Discrete takes the second branch. An
    // empty list is accepted and gives an empty set of values.
    if (description->map_type == ColormapKind::Discrete) {
        ColormapQuanta quanta;
        quanta.reserve(static_cast<std::size_t>(message.quanta_size()));
        for (auto& q : *message.mutable_quanta()) {
            if (!q.has_color()) return tev_helper::fail("color field is set");
            quanta.push_back(ColormapValueQuantum{q.id(), std::move(*q.mutable_label()), std::move(*q.mutable_value()),
                                                  color_from_proto(q.color()), q.ordering()});
        }
        out.values = std::move(quanta);
    } else {
        ColormapIntervals intervals;
        intervals.reserve(static_cast<std::size_t>(message.segments_size()));
        for (auto& s : *message.mutable_segments()) {
            if (!s.has_to_color()) return tev_helper::fail("to_color field is set");
            intervals.push_back(
                ColormapValueInterval{s.id(), s.to_value(), color_from_proto(s.to_color()), std::move(*s.mutable_label())});
        }
        out.values = std::move(intervals);
    }
    // Moved only now, after map_type has been used for the choice above.
    out.description = std::move(*description);
    return out;
}

} // namespace tev3_api::colormaps_api::types
