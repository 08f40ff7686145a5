/*
 * Prepares what the section drawing needs from a feature: styles and drawing settings, a flat list
 * of parts, the position line, triangle corners and views of the points. The functions keep no
 * shared state; the writers call them in order, the position line first, because finding it may
 * take a part out of the feature before the rest are flattened and styled. Bad input comes back as
 * a failed Result. The point views borrow from the geometry, so they have to be dropped before it
 * is moved.
 */
#include "tev_writers/svg/draw.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"
#include "tev_writers/writer_helper/move_helper.hpp"

namespace tev_writers::svg {
namespace svg_draw {

namespace mh = tev_writers::writer_helper::move_helper;
namespace ch = tev_writers::writer_helper::colour_helper;
using Key = tev_geometry::ObjectAttributeKey::Kind;

// Maps a colour part from 0..1 to 0..255 by cutting off the fraction: 0.5 gives 127.5 and so 127.
// The clamping comes before the cast because casting an out-of-range float to an integer is
// undefined.
std::uint8_t channel(float v) {
    float scaled = v * 255.0F;
    if (!(scaled > 0.0F)) return 0;  // NaN too
    if (scaled > 255.0F) scaled = 255.0F;
    return static_cast<std::uint8_t>(scaled);
}

drawing::Rgb rgb_of(const tev_geometry::Color& c) { return {channel(c.r), channel(c.g), channel(c.b)}; }

// A string in the setting is taken as the font source itself; the other alternative names a
// default family, used in its regular style. Text is opaque black in both cases.
drawing::FontSpec font_of(const FontSetting& font, double size) {
    drawing::FontSpec spec;
    if (const auto* path = std::get_if<std::string>(&font)) {
        spec.source = *path;
    } else {
        spec.source = drawing::DefaultFont{std::get<DefaultFontFamily>(font), drawing::DefaultFontStyle::Regular};
    }
    spec.color = drawing::DrawColor{{0, 0, 0}, 1.0};
    spec.size = size;
    return spec;
}

} // namespace svg_draw

// Name i belongs to the sector from i·π/8 to (i+1)·π/8 in drawing_config, so the order of this
// list is the meaning of the angles: entry 0 covers 0 to π/8, entry 4 starts at π/2.
std::span<const std::string_view> compass_names() {
    static constexpr std::string_view kNames[16] = {"S", "SWS", "SW", "WSW", "W", "WNW", "NW", "NWN",
                                                    "N", "NEN", "NE", "ENE", "E", "ESE", "SE", "SES"};
    return kNames;
}

// Builds the style of one part from its attributes; `id` must be the id its section item gets,
// since the two are separate lists. Without a move style, width, point size and pattern stay at
// the defaults of FeatureStyle.
drawing::FeatureStyle feature_style(const tev_geometry::CommonData& metadata, std::int64_t id) {
    using namespace svg_draw;
    const auto& attributes = metadata.attributes;
    drawing::FeatureStyle style;
    style.feature_id = id;
    const auto colour = ch::pick_preferred_color(
        {ch::PreferredColor::Move, ch::PreferredColor::Constrained, ch::PreferredColor::Feature}, attributes);
    style.color = rgb_of(colour);
    style.line_color = style.color;
    const auto& kind = mh::detail::lookup(attributes, Key::SubfeatureKind);
    // A subfeature kind that is text wins over the part's own name; a missing one or one of
    // another type falls back to the name.
    if (const auto* text = std::get_if<std::string>(&kind)) {
        style.name = *text;
    } else {
        style.name = metadata.name;
    }
    if (auto move = mh::move_style_from_attributes(attributes)) {
        const auto& shared = move->shared();
        const std::uint32_t w = shared.line_width;
        style.line_width = w;
        style.point_size = shared.point_size;
        // Four broken styles share two patterns: DashDot is drawn like Dashed, and DashDotDot like
        // Dotted.
        switch (shared.line_style) {
        case mh::LineStyle::Dashed:
        case mh::LineStyle::DashDot: style.line_style = drawing::line_pattern(1, w); break;
        case mh::LineStyle::Dotted:
        case mh::LineStyle::DashDotDot: style.line_style = drawing::line_pattern(2, w); break;
        default: style.line_style = drawing::Solid{}; break;
        }
        // Only the polygon form sets a fill. Opacity is one minus transparency, so 0.25 gives
        // 0.75, and the outline gets its own colour while style.color keeps the feature's.
        if (const auto* polygon = std::get_if<mh::LineStyleJsonPolygon>(&move->form)) {
            style.fill = drawing::DrawColor{style.color, 1.0 - polygon->transparency};
            style.line_color = rgb_of(polygon->polygon_line_colour);
        }
    }
    return style;
}

// Lengths, widths and font sizes are multiples of the scale, rounded where whole units are needed:
// at scale 2 the labels have size 20 and the ticks length 6. The colours, the fill opacity and the
// tick count do not scale.
drawing::DrawingConfig drawing_config(const SvgDrawingSettings& settings, const std::string& name,
                                      std::optional<double> min_height, std::optional<double> max_height) {
    using namespace svg_draw;
    using drawing::ceil_i32;
    using drawing::ceil_u32;
    const double s = settings.scale;
    drawing::DrawingConfig c;
    c.height_tick_count = settings.height_ticks;
    const drawing::StrokeStyle line{drawing::DrawColor{{0, 0, 0}, 1.0}, ceil_u32(s), false};
    c.tick_style = line;
    c.frame_style = line;
    c.marker_label = "Bend";
    c.label_font = font_of(settings.font, 10 * s);
    c.decimal_places = 0;
    c.tick_length = ceil_i32(3 * s);
    c.label_gap = ceil_u32(3 * s);
    c.marker_offset = ceil_i32(-10 * s);
    c.outer_gap = ceil_i32(10 * s);
    // These are the heights as given, possibly unset; run_frame replaces both with the rounded
    // ends before drawing.
    c.max_height = max_height;
    c.min_height = min_height;
    c.default_fill_opacity = 0.5;
    if (settings.draw_legend) {
        drawing::LegendConfig legend;
        legend.title_font = font_of(settings.font, 7.5 * s);
        legend.entry_font = font_of(settings.font, 5 * s);
        legend.title = name;
        legend.swatch_width = ceil_u32(2.5 * s);
        legend.swatch_height = ceil_u32(2.5 * s);
        legend.spacing = ceil_u32(5 * s);
        c.legend = std::move(legend);
    }
    std::vector<drawing::DirectionSector> sectors;
    constexpr double kStep = 0.39269908169872414;  // π/8
    const auto names = compass_names();
    // Sixteen steps of π/8 close the full circle without a gap, as each sector ends at the value
    // where the next one starts.
    for (std::size_t i = 0; i < names.size(); ++i)
        sectors.push_back({double(i) * kStep, double(i + 1) * kStep, std::string(names[i])});
    c.directions = std::move(sectors);
    c.default_line_pattern = {};
    c.default_line_width = ceil_u32(s);
    c.default_point_size = ceil_u32(0.5 * s);
    c.default_points_filled = false;
    c.show_end_coordinates = true;
    c.background = {255, 255, 255};
    return c;
}

// Returns three corners per triangle, lowest mean height first, so that higher triangles come
// later in the list. The mean uses the original z, also when y and z are exchanged in the output.
// Triangles with equal means keep their mesh order.
tev_helper::Result<std::vector<Point>> mesh_to_triangles(tev_geometry::TinMesh mesh, bool swap_yz) {
    auto parts = std::move(mesh).into_parts();
    // A NaN mean would compare false with everything and break the strict weak ordering the sort
    // relies on.
    for (const auto& p : parts.points) {
        if (std::isnan(p.x) || std::isnan(p.y) || std::isnan(p.z)) return tev_helper::fail("Found NaNs in coordinates");
    }
    const auto& points = parts.points;
    auto& triangles = parts.primitives;
    // Has to come before the means are computed, because `mean` indexes the points without a
    // bounds check.
    if (auto r = tev_geometry::check_element_points(std::span<const tev_geometry::Triangle>(triangles), points.size());
        !r) {
        return std::unexpected(std::move(r).error());
    }
    // Sort indices by mean height, not corner copies.
    const auto mean = [&](const tev_geometry::Triangle& t) {
        // Corners at heights 0, 3 and 6 give 3.
        return (0.0 + points[t.vertices[0]].z + points[t.vertices[1]].z + points[t.vertices[2]].z) / 3;
    };
    std::vector<std::size_t> index(triangles.size());
    std::iota(index.begin(), index.end(), std::size_t{0});
    std::vector<double> means(triangles.size());
    for (std::size_t i = 0; i < triangles.size(); ++i) means[i] = mean(triangles[i]);
    std::stable_sort(index.begin(), index.end(), [&](std::size_t a, std::size_t b) { return means[a] < means[b]; });
    // Swapping with an empty vector gives the memory back before the larger corner list is
    // reserved; clear() would keep the capacity.
    std::vector<double>().swap(means);
    std::vector<Point> out;
    out.reserve(3 * triangles.size());
    for (std::size_t i : index) {
        for (int c = 0; c < 3; ++c) {
            const Point& p = points[triangles[i].vertices[c]];
            out.push_back(swap_yz ? Point{p.x, p.z, p.y} : p);
        }
    }
    return out;
}

// Parts that are no collection pass through unchanged, and the order of the input is kept. A
// failed grouping drops the whole result.
tev_helper::Result<std::vector<BufferedGeometry>> flatten_parts(std::vector<BufferedGeometry> geometries) {
    using tev_geometry::GeometryKind;
    std::vector<BufferedGeometry> out;
    out.reserve(geometries.size());
    for (auto& g : geometries) {
        tev_geometry::ReadableSubdividedGeometry* collection = nullptr;
        if (g.kind() == GeometryKind::Profile) collection = g.get_if<GeometryKind::Profile>();
        if (g.kind() == GeometryKind::SubdividedGeometry) collection = g.get_if<GeometryKind::SubdividedGeometry>();
        if (collection == nullptr) {
            out.push_back(std::move(g));
            continue;
        }
        // A nested collection's groups take its place, each drawn whole.
        auto groups = tev_geometry::group_parts(std::move(*collection));
        if (!groups) return std::unexpected(std::move(groups).error());
        for (auto& group : *groups) out.push_back(std::move(group));
    }
    return out;
}

// Settles the line the section runs along. Explicit points leave the feature untouched and give no
// drawable line; detection needs a profile and takes the matching part out of it, which is why the
// feature is passed by mutable reference.
tev_helper::Result<FoundPositionLine> find_position_line(const PositionLineSetting& setting,
                                                         BufferedGeometry& feature) {
    using tev_geometry::GeometryKind;
    if (const auto* given = std::get_if<Explicit>(&setting)) {
        if (given->points.size() < 2) return tev_helper::fail("Position line needs at least two points");
        return FoundPositionLine{given->points, std::nullopt};
    }
    const auto& detect = std::get<Detect>(setting);
    auto* profile = feature.get_if<GeometryKind::Profile>();
    if (feature.kind() != GeometryKind::Profile || profile == nullptr)
    {
        // A download hands a single geometry over as a collection of it:
        // the refusal names what the collection holds, as from memory.
        std::string given(tev_geometry::kind_name(feature.kind()));
        const auto* collection = feature.get_if<GeometryKind::SubdividedGeometry>();
        if (collection != nullptr && !collection->parts.empty()) {
            given = tev_geometry::kind_name(collection->parts.front().kind());
        }
        return tev_helper::failf("Position line detection for the SVG writer requires a profile as the input (a {} given)",
                                 given);
    }
    const auto matches = [&](const BufferedGeometry& part) {
        // By name, the metadata name must be equal. By kind, the attribute must be text equal to
        // the wanted kind, or to "Position Line" if none is set.
        if (const auto* by_name = std::get_if<ByName>(&detect.detect_by)) return part.metadata().name == by_name->name;
        const auto& wanted = std::get<BySubfeatureKind>(detect.detect_by).kind;
        const auto* text = std::get_if<std::string>(
            &part.attribute(tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind)));
        return text != nullptr && *text == wanted.value_or("Position Line");
    };
    // The first match wins; later matches stay in the profile and are drawn as ordinary parts.
    auto found = std::find_if(profile->parts.begin(), profile->parts.end(), matches);
    if (found == profile->parts.end()) return tev_helper::fail("Couldn't find position line in profile for the SVG writer");
    BufferedGeometry part = std::move(*found);
    // Erased so that run_frame does not draw the line a second time as a part, and so that it
    // stays out of the drawing when `draw` is false.
    profile->parts.erase(found);
    auto* lines = part.get_if<GeometryKind::MultiLine>();
    if (part.kind() != GeometryKind::MultiLine || lines == nullptr)
        return tev_helper::fail("Position line in SVG writer wasn't a multiline");
    // Copied now, because the conversion to polylines consumes the line mesh.
    tev_geometry::CommonData metadata = lines->metadata;
    auto polylines = tev_geometry::buffered_geometry::mesh::multiline_to_polylines(std::move(*lines));
    if (!polylines) return std::unexpected(std::move(polylines).error());
    if (polylines->size() != 1)
        return tev_helper::fail("Position line in SVG writer wasn't a single continuous linestring");
    const auto& points = polylines->front().points;
    FoundPositionLine out;
    out.points.reserve(points.size());
    // The position line lives in the map plane, so z is dropped here; the drawable segments below
    // keep it.
    for (const auto& p : points) out.points.push_back({p.x, p.y});
    // Also keeps `points.size() - 1` below from wrapping around on an empty polyline.
    if (out.points.size() < 2) return tev_helper::fail("Position line needs at least two points");
    if (detect.draw) {
        PositionLineFeature f{std::move(metadata), {}};
        f.segments.reserve(points.size() - 1);
        // One segment per stretch between neighbouring points: four points give three segments.
        for (std::size_t k = 0; k + 1 < points.size(); ++k) f.segments.push_back({{points[k], points[k + 1]}});
        out.feature = std::move(f);
    }
    return out;
}

// Collects views of the points without copying them, for measuring the extent. The geometry must
// outlive the result and stay unchanged while the views are used.
tev_helper::Result<PointSlices> collect_point_slices(const BufferedGeometry& geometry) {
    using tev_geometry::GeometryKind;
    PointSlices out;
    // A list, not recursion: collections nest as deep as their input says.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        switch (g->kind()) {
        case GeometryKind::PointSet: out.slices.emplace_back(g->get_if<GeometryKind::PointSet>()->points); break;
        case GeometryKind::Tin: out.slices.emplace_back(g->get_if<GeometryKind::Tin>()->points.get()); break;
        case GeometryKind::MultiLine: out.slices.emplace_back(g->get_if<GeometryKind::MultiLine>()->points.get()); break;
        case GeometryKind::Segy2D: out.slices.emplace_back(g->get_if<GeometryKind::Segy2D>()->points.get()); break;
        case GeometryKind::Tetrahedral: out.slices.emplace_back(g->get_if<GeometryKind::Tetrahedral>()->points.get()); break;
        case GeometryKind::SGrid: out.slices.emplace_back(g->get_if<GeometryKind::SGrid>()->points.get()); break;
        case GeometryKind::Voxet:
        case GeometryKind::ElevationGrid:
        // Grids store no point list, so the corners of their bounding box stand for them. The
        // result owns these corners, and earlier slices must stay valid while `corners` grows.
        case GeometryKind::Segy3D: {
            const tev_geometry::BufferedVoxet* grid = g->kind() == GeometryKind::Voxet ? g->get_if<GeometryKind::Voxet>()
                                                      : g->kind() == GeometryKind::ElevationGrid
                                                          ? g->get_if<GeometryKind::ElevationGrid>()
                                                          : g->get_if<GeometryKind::Segy3D>();
            auto box = tev_geometry::grid_bounding_box(grid->bounds, grid->orientation, grid->metadata.origin,
                                                       grid->elevation);
            if (!box) return std::unexpected(std::move(box).error());
            out.corners.push_back(box->vertices());
            out.slices.emplace_back(out.corners.back());
            break;
        }
        case GeometryKind::Profile:
        case GeometryKind::SubdividedGeometry: {
            const auto* c = g->kind() == GeometryKind::Profile ? g->get_if<GeometryKind::Profile>()
                                                               : g->get_if<GeometryKind::SubdividedGeometry>();
            // Pushed in reverse because the list is popped from the back: for parts A and B, B
            // goes in first and A is visited first.
            for (auto it = c->parts.rbegin(); it != c->parts.rend(); ++it) pending.push_back(&*it);
            break;
        }
        }
    }
    return out;
}

} // namespace tev_writers::svg
