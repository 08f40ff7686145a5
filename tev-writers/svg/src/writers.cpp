/*
 * Draws a feature as an SVG section and stores it through the FileWriter. The three write
 * functions check the element indices, settle the position line and choose a Conversion, which
 * turns one part into section items; run_frame then does the shared work from splitting the
 * feature to writing the file. Cutting, projecting onto the line and projecting from above differ
 * only in that conversion and in the frame input. Failures travel up as Results, while broken
 * internal assumptions throw. The conversions borrow the line points of their caller, so they must
 * not outlive the write.
 */
#include "tev_writers/svg/writers.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_intersection_drawing/fonts.hpp"
#include "tev_intersection_drawing/section_drawing.hpp"
#include "tev_writers/profile/paper_coordinates.hpp"
#include "tev_writers/svg/draw.hpp"
#include "tev_writers/svg/frame.hpp"
#include "tev_writers/writer_helper/move_helper.hpp"
#include "tev_writers/writer_helper/unwritten_columns.hpp"

namespace tev_writers::svg {
namespace svg_writers {

using tev_geometry::GeometryKind;
using drawing::SectionItem;
using drawing::SectionKind;
using Segments = std::vector<std::vector<std::vector<Point>>>;
// Turns one part into its item geometry (kind, pieces, projected).
using Conversion = std::function<tev_helper::Result<SectionItem>(BufferedGeometry part)>;

// The drawing settings are borrowed and must outlive run_frame. A height left unset is measured
// from the items.
struct FrameInput {
    const SvgDrawingSettings* drawing = nullptr;
    std::optional<double> min_height, max_height;
    double zero_height = 0.0;  // the height of the zero line
};

// An id stored as another type, such as text, counts as no id, and the part gets a generated one.
std::optional<std::int64_t> integer_id(const tev_geometry::AttributeList& attributes) {
    const auto& v = tev_geometry::attribute_lookup(
        attributes, tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::Id));
    if (const auto* id = std::get_if<std::int64_t>(&v)) return *id;
    return std::nullopt;
}

// Takes the files by value and hands them back only on success, so a failed write gives the caller
// an error and no writer.
tev_helper::Result<FileWriter> write_svg(FileWriter files, const std::string& name, const std::string& svg) {
    {
        // The inner block ends the life of `file` before the entry is closed.
        auto file = files.file_for_single_extension(name, "svg");
        if (!file) return std::unexpected(std::move(file).error());
        if (auto written = file->stream->write(svg); !written) return std::unexpected(std::move(written).error());
    }
    if (auto closed = files.close_entry(name, "svg"); !closed) return std::unexpected(std::move(closed).error());
    return files;
}

// Order matters here: ids are assigned over the whole list first, then items and styles are built
// side by side, and only then can the height range, the margins and the canvas size be worked out.
// The position line comes first, the zero line next, then the parts in their order.
tev_helper::Result<FileWriter> run_frame(FileWriter files, BufferedGeometry feature, FoundPositionLine line,
                                         const FrameInput& input, const Conversion& convert) {
    // Copied before the feature is taken apart, since the branches below move out of it.
    const std::string name = feature.metadata().name;

    std::vector<BufferedGeometry> parts;
    if (feature.kind() == GeometryKind::Profile) {
        auto flat = flatten_parts(std::move(feature.get_if<GeometryKind::Profile>()->parts));
        if (!flat) return std::unexpected(std::move(flat).error());
        parts = std::move(*flat);
    } else if (feature.kind() == GeometryKind::SubdividedGeometry) {
        // Every kind is drawn: one part, colour and legend entry per group.
        auto groups = tev_geometry::group_parts(std::move(*feature.get_if<GeometryKind::SubdividedGeometry>()),
                                                {"SVG", "svg", files.column_ledger()});
        if (!groups) return std::unexpected(std::move(groups).error());
        parts = std::move(*groups);
    } else {
        parts.push_back(std::move(feature));
    }

    std::vector<std::optional<std::int64_t>> attribute_ids;
    attribute_ids.reserve(parts.size() + 1);
    // The drawn position line, if there is one, takes the first place in this list. The ids are
    // handed out below through next_id in the same order, so both passes must visit the line and
    // the parts alike.
    if (line.feature) attribute_ids.push_back(integer_id(line.feature->metadata.attributes));
    for (const auto& p : parts) attribute_ids.push_back(integer_id(p.metadata().attributes));
    const std::vector<std::int64_t> ids = assign_feature_ids(attribute_ids);
    std::size_t next_id = 0;

    std::vector<SectionItem> items;
    std::vector<drawing::FeatureStyle> styles;
    items.reserve(parts.size() + 2);
    styles.reserve(parts.size() + 2);
    if (line.feature) {
        const std::int64_t id = ids[next_id++];
        styles.push_back(feature_style(line.feature->metadata, id));
        items.push_back(SectionItem{SectionKind::Lines, drawing::SectionPieces::from_nested(std::move(line.feature->segments)),
                                    id, false, false});
    }
    // The length in the map plane is the range of stations: the zero line spans it, and the canvas
    // ratio is computed from it.
    const double length = position_line_length(line.points);
    {
        // The zero line gets id -1, which the counter in assign_feature_ids never hands out, as it
        // starts at 0. It carries the name of the whole feature and lies at the zero height of the
        // input.
        SectionItem zero{SectionKind::Lines, {}, -1, true, true};
        zero.pieces = drawing::SectionPieces::single({Point{0.0, 0.0, input.zero_height}, Point{length, 0.0, input.zero_height}});
        items.push_back(std::move(zero));
        drawing::FeatureStyle style;
        style.feature_id = -1;
        style.zero_line = true;
        style.name = name;
        styles.push_back(std::move(style));
    }
    for (auto& part : parts) {
        const std::int64_t id = ids[next_id++];
        // The style has to be read before the part is moved into the conversion.
        styles.push_back(feature_style(part.metadata(), id));
        auto item = convert(std::move(part));
        if (!item) return std::unexpected(std::move(item).error());
        // Conversions know nothing of ids; without this the item would not match the style pushed
        // just above.
        item->feature_id = id;
        items.push_back(std::move(*item));
    }
    parts.clear();

    auto config = drawing_config(*input.drawing, name, input.min_height, input.max_height);
    double h_min = 0.0, h_max = 0.0;
    // Measured as soon as one end is missing, but a given end still wins in height_ends: a minimum
    // of 15 with items up to 230 gives 15 to 300.
    if (!input.min_height || !input.max_height) {
        const auto range = drawing::height_range(items);  // the zero line is always there
        if (range) std::tie(h_min, h_max) = *range;
    }
    const auto [lower, upper] = height_ends(input.min_height, input.max_height, h_min, h_max);
    // The margins and the drawing must both see the rounded ends, so they are set before
    // layout_margins runs.
    config.min_height = lower;
    config.max_height = upper;

    std::uint32_t width = 0, height = 0;
    // An exact size is used as it stands; margins are measured only for the automatic ratio.
    if (const auto* exact = std::get_if<Exact>(&input.drawing->size)) {
        width = exact->x_size;
        height = exact->y_size;
    } else {
        const auto ratio = std::get<AutomaticRatio>(input.drawing->size);
        drawing::DrawingMargins margins;
        // The same threshold as in automatic_canvas, which ignores the margins for a line without
        // length. In that case neither fonts nor layout are needed for the size.
        if (std::abs(length) > 2.220446049250313e-14) {
            if (auto ready = drawing::fonts::ensure_fonts(); !ready) return std::unexpected(std::move(ready).error());
            auto m = drawing::layout_margins(config, lower, upper, styles, line.points);
            if (!m) return std::unexpected(std::move(m).error());
            margins = *m;
        }
        auto canvas = automatic_canvas(ratio, lower, upper, length, margins);
        if (!canvas) return std::unexpected(std::move(canvas).error());
        width = canvas->width;
        height = canvas->height;
    }
    auto svg = drawing::draw_section(width, height, line.points, std::move(items), styles, config);
    if (!svg) return std::unexpected(std::move(svg).error());
    return write_svg(std::move(files), name, *svg);
}

// Sorts the result of a cut into the matching item kind. A part the cut does not meet gives an
// item without pieces, which still gets its id and style in run_frame.
SectionItem from_cut(std::optional<tev_intersection::sections::cross::CrossSectionResult> cut) {
    namespace cross = tev_intersection::sections::cross;
    SectionItem item;
    if (!cut) return item;
    if (auto* points = std::get_if<cross::Points>(&*cut)) {
        // The points of a segment are its one piece.
        item.kind = SectionKind::Points;
        std::size_t count = 0;
        for (const auto& seg : points->segments) count += seg.size();
        item.pieces.reserve(count);
        for (auto& seg : points->segments) {
            item.pieces.open_segment();
            item.pieces.add_piece(seg);
            // Frees the memory of each segment as soon as it has been added, so the cut and the
            // item are not both held in full.
            std::vector<Point>().swap(seg);
        }
    } else if (auto* lines = std::get_if<cross::Linestrings>(&*cut)) {
        item.kind = SectionKind::Lines;
        item.pieces = drawing::SectionPieces::from_nested(std::move(lines->segments));
    } else {
        item.kind = SectionKind::Polygons;
        item.pieces = drawing::SectionPieces::from_nested(std::move(std::get<cross::Polygons>(*cut).segments));
    }
    return item;
}

// The returned function keeps its own copy of the parameters but only a view of the line, so the
// points must live as long as it is called.
Conversion cut_along(std::span<const Point2D> line, const CrossSectionParams& params) {
    return [line, params](BufferedGeometry part) -> tev_helper::Result<SectionItem> {
        auto cut = tev_intersection::sections::cross::cross_section(std::move(part), line, params);
        if (!cut) return std::unexpected(std::move(cut).error());
        return from_cut(std::move(*cut));
    };
}

bool is_polygon(const BufferedGeometry& part) {
    return tev_writers::writer_helper::move_helper::is_polygon_shape(part);
}

// Line strings of a line mesh as one item: polygons or lines by its shape.
SectionItem line_item(const tev_geometry::LineMesh& mesh, bool polygon, double x_shift, bool swap_yz) {
    SectionItem item;
    item.kind = polygon ? SectionKind::Polygons : SectionKind::Lines;
    item.projected = true;
    auto strings = tev_geometry::buffered_geometry::mesh::linestrings(mesh);
    // With a shift of 100 and the exchange on, the point (105, 20, -3) becomes (5, -3, 20):
    // station 5 at drawing height 20.
    for (auto& s : strings)
        for (auto& p : s) p = swap_yz ? Point{p.x - x_shift, p.z, p.y} : Point{p.x - x_shift, p.y, p.z};
    // All strings go into one segment, each as a piece of its own.
    std::vector<std::vector<std::vector<Point>>> one_segment(1);
    one_segment[0] = std::move(strings);
    item.pieces = drawing::SectionPieces::from_nested(std::move(one_segment));
    return item;
}

// Turns a mesh into triangles seen from above: y becomes the drawing height and x the station. The
// triangles keep the order by original height that mesh_to_triangles gives them, and the corners
// stay in groups of three, as the uniform pieces need.
tev_helper::Result<SectionItem> triangles_item(tev_geometry::TinMesh mesh, double x_shift) {
    auto corners = mesh_to_triangles(std::move(mesh), true);
    if (!corners) return std::unexpected(std::move(corners).error());
    if (x_shift != 0.0)
        for (auto& p : *corners) p.x -= x_shift;
    SectionItem item;
    item.kind = SectionKind::Triangles;
    item.projected = true;
    item.pieces = drawing::SectionPieces::uniform(std::move(*corners), 3);
    return item;
}

// For states the code before rules out; it throws instead of returning a failed Result, so it does
// not read as bad input.
[[noreturn]] void unreachable(const char* what) {
    throw tev_helper::InvariantError(std::string("internal error: entered unreachable code: ") + what);
}

// Draws one part from above. Points and lines are converted directly, while solids and elevation
// grids are first turned into a triangle mesh, so that triangles_item serves them all. The part is
// consumed.
tev_helper::Result<SectionItem> project_part(BufferedGeometry part, double x_min) {
    namespace bg = tev_geometry::buffered_geometry;
    switch (part.kind()) {
    case GeometryKind::PointSet: {
        SectionItem item;
        item.kind = SectionKind::Points;
        item.projected = true;
        std::vector<Point> points = std::move(part.get_if<GeometryKind::PointSet>()->points);
        // The old z ends up in the y place, and the old y becomes the height of the drawing.
        for (auto& p : points) p = Point{p.x - x_min, p.z, p.y};
        item.pieces = drawing::SectionPieces::single(std::move(points));
        return item;
    }
    case GeometryKind::Tin: return triangles_item(std::move(*part.get_if<GeometryKind::Tin>()), x_min);
    case GeometryKind::MultiLine:
        // The shape is asked of the whole part, as it decides between closed polygons and plain
        // lines.
        return line_item(*part.get_if<GeometryKind::MultiLine>(), is_polygon(part), x_min, true);
    case GeometryKind::Segy2D: return line_item(*part.get_if<GeometryKind::Segy2D>(), false, x_min, true);
    case GeometryKind::Tetrahedral: {
        // The triangle mesh built here goes through the same path as a plain one.
        auto tin = bg::mesh::dedup_and_rebuild(std::move(*part.get_if<GeometryKind::Tetrahedral>()));
        if (!tin) return std::unexpected(std::move(tin).error());
        return triangles_item(std::move(*tin), x_min);
    }
    case GeometryKind::SGrid: {
        auto& grid = *part.get_if<GeometryKind::SGrid>();
        // No values are drawn, and point-aligned columns would be refused.
        grid.metadata.properties.clear();
        auto solid = bg::s_grid::convert_to_solid(std::move(grid), false, true);
        if (!solid) return std::unexpected(std::move(solid).error());
        auto* tetra = solid->get_if<GeometryKind::Tetrahedral>();
        if (solid->kind() != GeometryKind::Tetrahedral || tetra == nullptr) unreachable("`convert_to_solid` returns a tetra");
        auto tin = bg::mesh::dedup_and_rebuild(std::move(*tetra));
        if (!tin) return std::unexpected(std::move(tin).error());
        return triangles_item(std::move(*tin), x_min);
    }
    case GeometryKind::ElevationGrid: {
        auto converted = bg::convert_to_tin(std::move(*part.get_if<GeometryKind::ElevationGrid>()));
        if (!converted) return std::unexpected(std::move(converted).error());
        auto* tin = converted->get_if<GeometryKind::Tin>();
        if (converted->kind() != GeometryKind::Tin || tin == nullptr)
            unreachable("`convert_elevation_grid_to_tin` returns a tin");
        return triangles_item(std::move(*tin), x_min);
    }
    // These grids have no projected form: the empty item keeps the id and style of the part in
    // step with the others without drawing any piece.
    case GeometryKind::Voxet:
    case GeometryKind::Segy3D: {
        SectionItem item;
        item.projected = true;
        return item;
    }
    // run_frame has split collections into parts before the conversion is called, so arriving here
    // is an internal error.
    case GeometryKind::Profile:
    case GeometryKind::SubdividedGeometry: unreachable("Already split up");
    }
    unreachable("Already split up");
}

// Projects the points of a mesh lying in the section onto the position line:
// (station, 0, z) each.
tev_helper::Result<std::vector<Point>> projected_points(tev_geometry::SharedList<Point>& shared,
                                                        std::span<const Point2D> line,
                                                        const std::vector<double>& lengths) {
    // Takes the points out of the mesh, so the caller must read what it needs from them before, or
    // put the result back after.
    std::vector<Point> points = shared.take();
    if (auto placed = tev_writers::profile::project_onto_position_line(points, line, lengths, nullptr); !placed)
        return std::unexpected(std::move(placed).error());
    // The projection leaves the height in y; the exchange puts it into z, where the section items
    // carry it.
    for (auto& p : points) std::swap(p.y, p.z);
    return points;
}

// Triangle and line meshes are projected onto the position line, other kinds are cut along it.
// `lengths` belongs to the caller: the first projected part fills it and later ones reuse it, so
// it must be used with one line only.
tev_helper::Result<SectionItem> profile_part(BufferedGeometry part, std::span<const Point2D> line,
                                             const CrossSectionParams& params, std::optional<std::vector<double>>& lengths) {
    const auto ensure_lengths = [&] {
        if (lengths) return;
        std::vector<Point> vertices;
        vertices.reserve(line.size());
        // z is 0 so that the lengths run in the map plane, like the stations.
        for (const auto& p : line) vertices.push_back({p.x, p.y, 0.0});
        lengths = tev_writers::profile::cumulative_lengths(vertices);
    };
    if (part.kind() == GeometryKind::Tin) {
        ensure_lengths();
        auto& mesh = *part.get_if<GeometryKind::Tin>();
        auto points = projected_points(mesh.points, line, *lengths);
        if (!points) return std::unexpected(std::move(points).error());
        SectionItem item;
        item.kind = SectionKind::Triangles;
        item.projected = true;
        std::vector<Point> corners;
        corners.reserve(3 * mesh.primitives.size());
        // Corners are looked up after the projection, and the triangles stay in mesh order; no
        // sorting by height happens here.
        for (const auto& t : mesh.primitives.get()) {
            // Indices were checked by the writer's entry.
            for (auto v : t.vertices) corners.push_back((*points)[v]);
        }
        item.pieces = drawing::SectionPieces::uniform(std::move(corners), 3);
        return item;
    }
    if (part.kind() == GeometryKind::MultiLine) {
        ensure_lengths();
        // Asked before projected_points takes the point list out of the mesh.
        const bool polygon = is_polygon(part);
        auto& mesh = *part.get_if<GeometryKind::MultiLine>();
        auto points = projected_points(mesh.points, line, *lengths);
        if (!points) return std::unexpected(std::move(points).error());
        // The line elements refer to points by index, so the projected points go back in place for
        // line_item to read.
        mesh.points = tev_geometry::SharedList<Point>(std::move(*points));
        // No shift and no exchange: x already holds the station and z the height.
        return line_item(mesh, polygon, 0.0, false);
    }
    return cut_along(line, params)(std::move(part));
}

} // namespace svg_writers

tev_helper::Result<drawing::SectionItem> projection_item(BufferedGeometry part, double x_min) {
    return svg_writers::project_part(std::move(part), x_min);
}

// Cuts each part along the position line. The zero line lies at height 0, and the height limits of
// the cut parameters also bound the drawing.
tev_helper::Result<FileWriter> write_intersection(const SvgIntersectionWriter& writer, FileWriter files,
                                                  BufferedGeometry feature) {
    using namespace svg_writers;
    // Comes first, as later steps index points through the elements without checking.
    if (auto r = tev_geometry::check_element_points(feature); !r) return std::unexpected(std::move(r).error());
    auto line = find_position_line(writer.position_line, feature);
    if (!line) return std::unexpected(std::move(line).error());
    const FrameInput input{&writer.drawing, writer.params.min_height, writer.params.max_height, 0.0};
    // A copy, because the line itself is moved into run_frame while the conversion still views
    // these points.
    const std::vector<Point2D> points = line->points;
    return run_frame(std::move(files), std::move(feature), std::move(*line), input, cut_along(points, writer.params));
}

// Like write_intersection, but triangle and line meshes are laid onto the position line whole
// instead of being cut.
tev_helper::Result<FileWriter> write_profile(const SvgProfileWriter& writer, FileWriter files,
                                             BufferedGeometry feature) {
    using namespace svg_writers;
    if (auto r = tev_geometry::check_element_points(feature); !r) return std::unexpected(std::move(r).error());
    auto line = find_position_line(writer.position_line, feature);
    if (!line) return std::unexpected(std::move(line).error());
    const FrameInput input{&writer.drawing, writer.params.min_height, writer.params.max_height, 0.0};
    const std::vector<Point2D> points = line->points;
    std::optional<std::vector<double>> lengths;  // once per write, when first needed
    // Captures by reference are enough: run_frame calls the conversion before it returns, while
    // these locals still live.
    const Conversion convert = [&](BufferedGeometry part) {
        return profile_part(std::move(part), points, writer.params, lengths);
    };
    return run_frame(std::move(files), std::move(feature), std::move(*line), input, convert);
}

// Draws the feature from above, with x as the station and y as the height. For x from 100 to 350
// and y from 40 to 90 the base line is 250 long, the zero line lies at 40 and the height range is
// rounded to 0 to 100.
tev_helper::Result<FileWriter> write_projection(const SvgProjectionWriter& writer, FileWriter files,
                                                BufferedGeometry feature) {
    using namespace svg_writers;
    if (auto r = tev_geometry::check_element_points(feature); !r) return std::unexpected(std::move(r).error());
    report_no_place(files, "the projection draws each part from above in its style, not its values");
    // It draws no columns: they are no reason to refuse a merge of parts.
    if (auto* c = feature.get_if<GeometryKind::SubdividedGeometry>()) writer_helper::drop_part_columns(*c);
    if (auto* c = feature.get_if<GeometryKind::Profile>()) writer_helper::drop_part_columns(*c);
    auto slices = collect_point_slices(feature);
    if (!slices) return std::unexpected(std::move(slices).error());
    // Stays empty if the feature has no points at all, which the fallbacks below rely on.
    std::optional<std::array<double, 4>> box;  // x min, x max, y min, y max
    for (const auto& slice : slices->slices) {
        for (const auto& p : slice) {
            if (!box) box = std::array<double, 4>{p.x, p.x, p.y, p.y};
            auto& b = *box;
            b[0] = std::min(b[0], p.x);
            b[1] = std::max(b[1], p.x);
            b[2] = std::min(b[2], p.y);
            b[3] = std::max(b[3], p.y);
        }
    }
    // The slices view points of the feature, which is moved into run_frame below.
    slices->slices.clear();
    // Stations count from the smallest x, and the base line lies at the
    // smallest y, so that a feature far from the origin fills the drawing.
    const double x_min = box ? (*box)[0] : 0.0;
    // Without points the base line runs from 0 to 1, so that it still has a length.
    const double x_max = box ? (*box)[1] : 1.0;
    const double y_min = box ? (*box)[2] : 0.0;
    // The drawn base line in world coordinates: its ends label the drawing
    // with where it lies, while every item is already given by station (x
    // from x_min), so the stations still run from 0 to its length.
    FoundPositionLine line{{{x_min, y_min}, {x_max, y_min}}, std::nullopt};
    // Unlike x, y is not shifted, so the zero line has to be placed at the smallest y. No height
    // limits are given; both are measured.
    const FrameInput input{&writer.drawing, std::nullopt, std::nullopt, box ? (*box)[2] : 0.0};
    const Conversion convert = [x_min](BufferedGeometry part) { return projection_item(std::move(part), x_min); };
    return run_frame(std::move(files), std::move(feature), std::move(line), input, convert);
}

namespace svg_writers {

// Wraps a plain write function as a writer entry; the function is a template argument, so each
// pair of writer and function is a type of its own.
template <typename Writer, auto Write>
struct ValueEntry : BoxedWriter<BufferedGeometry>::Interface {
    explicit ValueEntry(Writer w) : writer(std::move(w)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(ValueEntry); }
    asio::awaitable<tev_helper::Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        // Runs the whole write in one go without suspending. The writer is read through `this`, so
        // the entry must live until the awaitable has finished.
        co_return Write(writer, std::move(files), std::move(geometry));
    }
    Writer writer;
};

} // namespace svg_writers

// The settings move into an entry held as const, so a write cannot change them.
BoxedWriter<BufferedGeometry> boxed_svg_intersection_writer(SvgIntersectionWriter writer) {
    return BoxedWriter<BufferedGeometry>(
        std::make_shared<const svg_writers::ValueEntry<SvgIntersectionWriter, write_intersection>>(std::move(writer)));
}
BoxedWriter<BufferedGeometry> boxed_svg_profile_writer(SvgProfileWriter writer) {
    return BoxedWriter<BufferedGeometry>(
        std::make_shared<const svg_writers::ValueEntry<SvgProfileWriter, write_profile>>(std::move(writer)));
}
BoxedWriter<BufferedGeometry> boxed_svg_projection_writer(SvgProjectionWriter writer) {
    return BoxedWriter<BufferedGeometry>(
        std::make_shared<const svg_writers::ValueEntry<SvgProjectionWriter, write_projection>>(std::move(writer)));
}

} // namespace tev_writers::svg
