/*
 * Places profile data along a position line and pushes the result through `Ops`.
 * read_composite_profile derives the shared PositionLineData from the line's file, then sends each
 * part of the sub-feature files to place_point_set or place_multi_line. Paper2d input is read as
 * station and depth and placed by arc length; other input is taken as plan coordinates and snapped
 * to the nearest segment. Both helpers push geometry while recording how often each input row was
 * used, and push_counted_values then replays those counts so that values line up with it. The
 * position line goes out last.
 */
#pragma once

// The body of the composite profile reader, one template over its output.
// `Ops` opens the collection and pushes parts, points, elements and values
// (see MemoryProfileOps in src/parser.cpp, and the upload's UploadProfileOps
// in src/upload.cpp). Include only where the reader is instantiated.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/common/property.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/profile_parser/position_line.hpp"

namespace tev_parsers::profile_parser::read_impl {

inline constexpr const char* kTarget = "tev_parsers::profile_parser";

// What one run keeps of the position line.
struct PositionLineData {
    // Each entry holds a stretch of the line and the arc length at its start. `windows` and
    // `nearest` view this vector's elements, so it must not change once they are made.
    std::vector<PositionLineSegment> segments;
    PositionWindows windows;
    // Plan-view points are snapped through it; made once the segments have
    // their final place.
    std::optional<NearestSegments> nearest;
    Box box;
    // Arc length in plan, and so the highest station that can be placed.
    double total = 0.0;
};

// The index of a push that first has to send a full chunk. A push that
// completed at once is read without a coroutine of its own: the in-memory
// output's every push, and all but one in 4096 of an upload's.
template <typename Outcome>
asio::awaitable<tev_helper::Result<std::uint64_t>> settle(Outcome outcome) {
    if (outcome.is_ready()) co_return outcome.ready_index();
    co_return co_await std::move(outcome).resolve();
}

inline const char* kMismatch = "Points and properties not matching for profile part import";

// Pushes, per property column k, the value of input row i `counts[i]`
// times.
template <typename Ops, typename Part, typename Count>
asio::awaitable<tev_helper::Result<void>> push_counted_values(Ops& ops, Part* part, const tev_geometry::Property& p,
                                                              std::size_t k, const std::vector<Count>& counts) {
    // A column shorter than the counts would be read past its end below, a longer one would
    // silently lose values. The test runs after the part's geometry has been pushed.
    if (p.len() != counts.size()) co_return tev_helper::fail(kMismatch);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (counts[i] == 0) continue;
        const tev_geometry::PropertyValue value = tev_geometry::value_at(p, i);
        // Values {a, b, c} with counts {2, 1, 0} give the column a, a, b. This matches the
        // geometry because the callers push points and elements in ascending input row order;
        // another order would attach values to the wrong rows.
        for (Count n = 0; n < counts[i]; ++n) {
            auto pushed = ops.push_value(part, k, value);
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
            if (!pushed->is_ready()) {
                auto sent = co_await std::move(*pushed).resolve();
                if (!sent) co_return std::unexpected(std::move(sent.error()));
            }
        }
    }
    co_return tev_helper::Result<void>{};
}

// Places one point set, then its property values. In Paper2d space x is the station and y the
// depth, and the input's z is not read; otherwise the point is snapped in plan and keeps its z. A
// set whose points are all dropped still yields an empty part. `line` is not const because the
// nearest-segment lookup is a non-const call.
template <typename Ops>
asio::awaitable<tev_helper::Result<void>> place_point_set(Ops& ops, typename Ops::Collection& out,
                                                          tev_geometry::BufferedPointSet input,
                                                          const ProfileSubfeatureReader* entry,
                                                          const CompositeProfileOptions* options,
                                                          PositionLineData* line) {
    if (input.points.empty()) {
        TEV_INFO(kTarget, "Skipping empty pointset");
        co_return tev_helper::Result<void>{};
    }
    const std::vector<tev_geometry::Point>& points = input.points;
    const Box input_box = box_of(points);
    tev_geometry::AttributeList attributes = input.metadata.attributes;
    set_subfeature_kind_attribute(attributes, entry->subfeature_kind);
    // The columns start empty but follow the input's, so output column k takes the values of input
    // property k.
    auto part = co_await ops.push_point_set(out, std::move(attributes), tev_geometry::empty_like(input.metadata.properties));
    if (!part) co_return std::unexpected(std::move(part.error()));
    // Every point is placed or dropped, never multiplied: room for all of
    // them at once, and one byte per point for what was kept.
    ops.reserve_points(*part, points.size());
    std::vector<std::uint8_t> kept(points.size(), 0);
    const double ex = options->exaggeration;
    if (entry->coordinate_space == ProfileCoordinateSpace::Paper2d) {
        // Starting at minus infinity gives the true maximum of an all-negative set. A NaN x does
        // not replace `largest`, since std::max keeps its first argument when the comparison is
        // false; that point fails later in windows.find.
        double largest = -std::numeric_limits<double>::infinity();
        for (const auto& p : points) largest = std::max(largest, p.x);
        // One gating serves the whole set, so its points share one scale factor.
        const LengthGating gating = LengthGating::resolve(options->gating, line->total, largest);
        for (std::size_t i = 0; i < points.size(); ++i) {
            auto station = gating.apply(points[i].x);
            if (!station) co_return std::unexpected(std::move(station.error()));
            if (!*station) continue;
            const auto window = line->windows.find(**station);
            // Gating limits the upper end alone, so a negative station gets this far and is
            // refused here.
            if (!window) co_return tev_helper::fail("Start of profile line outside of position line.");
            const Point2 at = point_at_station(line->segments[*window], **station);
            // On a line (0,0), (3,4), (3,10) with exaggeration 2, input (8, -20) lies halfway
            // along the second segment, which runs from station 5 to 11, and becomes (3, 7, -40).
            auto pushed_outcome = ops.push_point(*part, tev_geometry::Point{at.x, at.y, points[i].y * ex});
            // The 0 is a placeholder for a push that has not completed; settle's result replaces
            // it before `pushed` is tested.
            tev_helper::Result<std::uint64_t> pushed(pushed_outcome.is_ready() ? pushed_outcome.ready_index() : 0);
            if (!pushed_outcome.is_ready()) pushed = co_await settle(std::move(pushed_outcome));
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
            kept[i] = 1;
        }
    } else {
        auto fit = ProfileInputFit::create(options->gating, line->segments, line->box, input_box);
        if (!fit) co_return std::unexpected(std::move(fit.error()));
        for (std::size_t i = 0; i < points.size(); ++i) {
            auto snapped = fit->snap_point(points[i], *line->nearest);
            if (!snapped) co_return std::unexpected(std::move(snapped.error()));
            if (!*snapped) continue;
            const tev_geometry::Point& s = **snapped;
            auto pushed_outcome = ops.push_point(*part, tev_geometry::Point{s.x, s.y, s.z * ex});
            tev_helper::Result<std::uint64_t> pushed(pushed_outcome.is_ready() ? pushed_outcome.ready_index() : 0);
            if (!pushed_outcome.is_ready()) pushed = co_await settle(std::move(pushed_outcome));
            if (!pushed) co_return std::unexpected(std::move(pushed.error()));
            kept[i] = 1;
        }
    }
    const auto& properties = input.metadata.properties;
    for (std::size_t k = 0; k < properties.size(); ++k) {
        auto done = co_await push_counted_values(ops, *part, properties[k], k, kept);
        if (!done) co_return done;
    }
    co_return tev_helper::Result<void>{};
}

// Rebuilds a multi line and counts in `vertex_use` and `element_use` how many output rows came
// from each input row. In Paper2d space an input segment can bend around corners of the position
// line, so a row may be used several times; in map space it is used once or not at all. Every push
// of a point or element must keep its matching count, or the property columns no longer fit.
template <typename Ops>
asio::awaitable<tev_helper::Result<void>> place_multi_line(Ops& ops, typename Ops::Collection& out,
                                                           tev_geometry::LineMesh input, std::size_t part_index,
                                                           const ProfileSubfeatureReader* entry,
                                                           const CompositeProfileOptions* options,
                                                           PositionLineData* line) {
    if (input.points.empty()) {
        TEV_INFO(kTarget, "Skipping empty multiline");
        co_return tev_helper::Result<void>{};
    }
    const Box input_box = box_of(input.points.span());
    const auto lines = tev_geometry::buffered_geometry::mesh::linestrings(input);
    tev_geometry::AttributeList attributes = input.metadata.attributes;
    set_subfeature_kind_attribute(attributes, entry->subfeature_kind);
    auto part = co_await ops.push_multi_line(out, std::move(attributes),
                                             tev_geometry::empty_like(input.metadata.properties));
    if (!part) co_return std::unexpected(std::move(part.error()));
    ops.reserve_points(*part, input.points.size());
    std::vector<std::uint64_t> vertex_use(input.points.size(), 0);
    std::vector<std::uint64_t> element_use(input.primitives.size(), 0);
    const double ex = options->exaggeration;
    const auto misnumbered = [&] {
        return tev_helper::failf("Profile part {} is not stored line after line", part_index);
    };
    // Made on the first map-space line and shared by the rest, so the lines of a part are fitted
    // together by the bounds of the whole part. Paper2d lines get a gating each, from their own
    // largest station.
    std::optional<ProfileInputFit> fit;
    // Input row numbers of the current line's first vertex and first element. They are right only
    // when lines are stored one after the other, with n points and n - 1 elements apiece.
    std::uint64_t V = 0, E = 0;
    for (const auto& pts : lines) {
        const std::size_t n = pts.size();
        // Declared inside the loop so that no element joins the end of one line to the start of
        // the next.
        std::optional<std::uint64_t> last_index;
        // Keeps the count arrays from being indexed past their end. With 5 stored points and two
        // lines of 3, the second line would need 6 rows, so the part is refused.
        if (V + n > vertex_use.size() || (n > 0 && E + (n - 1) > element_use.size())) co_return misnumbered();
        if (entry->coordinate_space == ProfileCoordinateSpace::Paper2d) {
            if (n >= 2) {
                double largest = -std::numeric_limits<double>::infinity();
                for (const auto& p : pts) largest = std::max(largest, p.x);
                const LengthGating gating = LengthGating::resolve(options->gating, line->total, largest);
                std::optional<tev_geometry::Point> last;
                for (std::size_t k = 0; k + 1 < n; ++k) {
                    auto pieces = project_point_to_position_line(line->segments, pts[k].x, pts[k].y, pts[k + 1].x,
                                                                 pts[k + 1].y, line->windows, gating);
                    if (!pieces) co_return std::unexpected(std::move(pieces.error()));
                    const std::size_t m = pieces->size();
                    for (std::size_t j = 0; j < m; ++j) {
                        const tev_geometry::Point& q = (*pieces)[j];
                        // One piece ends where the next starts, and both compute that point from
                        // the same numbers, so exact comparison finds the repeat. Without the
                        // skip, inner vertices would appear twice, joined by an element of zero
                        // length. `last` holds the depth before exaggeration, as `q` does.
                        if (last && last->x == q.x && last->y == q.y && last->z == q.z) continue;
                        // The last point of a piece belongs to input vertex k + 1, the ones before
                        // it to vertex k, so a corner takes the values of the piece's start. If
                        // segment 0 of a three-vertex line crosses one corner and segment 1 none,
                        // vertex_use becomes {2, 1, 1} and element_use {2, 1}.
                        const std::uint64_t vertex = V + k + (j + 1 < m ? 0 : 1);
                        ++vertex_use[vertex];
                        auto index_outcome = ops.push_point(*part, tev_geometry::Point{q.x, q.y, q.z * ex});
                        tev_helper::Result<std::uint64_t> index(index_outcome.is_ready() ? index_outcome.ready_index() : 0);
                        if (!index_outcome.is_ready()) index = co_await settle(std::move(index_outcome));
                        if (!index) co_return std::unexpected(std::move(index.error()));
                        if (last_index) {
                            ++element_use[E + k];
                            auto e_outcome = ops.push_element(*part, tev_geometry::LineSegment{{*last_index, *index}});
                            tev_helper::Result<std::uint64_t> e(e_outcome.is_ready() ? e_outcome.ready_index() : 0);
                            if (!e_outcome.is_ready()) e = co_await settle(std::move(e_outcome));
                            if (!e) co_return std::unexpected(std::move(e.error()));
                        }
                        last = q;
                        last_index = *index;
                    }
                }
            }
        } else {
            if (!fit) {
                auto made = ProfileInputFit::create(options->gating, line->segments, line->box, input_box);
                if (!made) co_return std::unexpected(std::move(made.error()));
                fit = *made;
            }
            std::optional<tev_geometry::Point> last_seen;
            std::uint64_t last_line_index = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const tev_geometry::Point& p = pts[i];
                // Exact repeats in the input are passed over before snapping, so they leave no
                // zero-length element and their counts stay 0.
                if (last_seen && last_seen->x == p.x && last_seen->y == p.y && last_seen->z == p.z) continue;
                last_seen = p;
                auto snapped = fit->snap_point(p, *line->nearest);
                if (!snapped) co_return std::unexpected(std::move(snapped.error()));
                if (!*snapped) continue;
                const tev_geometry::Point& s = **snapped;
                auto index_outcome = ops.push_point(*part, tev_geometry::Point{s.x, s.y, s.z * ex});
                tev_helper::Result<std::uint64_t> index(index_outcome.is_ready() ? index_outcome.ready_index() : 0);
                if (!index_outcome.is_ready()) index = co_await settle(std::move(index_outcome));
                if (!index) co_return std::unexpected(std::move(index.error()));
                vertex_use[V + i] = 1;
                if (last_index) {
                    // The new element takes the values of the input element that leaves the last
                    // kept vertex. If the middle one of three vertices is dropped, one element
                    // joins the outer two and element_use is {1, 0}.
                    element_use[E + last_line_index] = 1;
                    auto e_outcome = ops.push_element(*part, tev_geometry::LineSegment{{*last_index, *index}});
                    tev_helper::Result<std::uint64_t> e(e_outcome.is_ready() ? e_outcome.ready_index() : 0);
                    if (!e_outcome.is_ready()) e = co_await settle(std::move(e_outcome));
                    if (!e) co_return std::unexpected(std::move(e.error()));
                }
                last_index = *index;
                last_line_index = i;
            }
        }
        V += n;
        E += n > 0 ? n - 1 : 0;
    }
    const auto& properties = input.metadata.properties;
    for (std::size_t k = 0; k < properties.size(); ++k) {
        // Per-element columns are replayed by element counts, all others by vertex counts.
        const bool cells = properties[k].alignment == tev_geometry::MeshPropertyAlignment::Primitive;
        auto done = co_await push_counted_values(ops, *part, properties[k], k, cells ? element_use : vertex_use);
        if (!done) co_return done;
    }
    co_return tev_helper::Result<void>{};
}

// Reads the position line file and derives the run's line data; the part
// itself is kept for the last output part.
inline asio::awaitable<tev_helper::Result<std::pair<tev_geometry::LineMesh, PositionLineData>>> read_position_line(
    std::shared_ptr<const CompositeProfileSetup> setup, std::filesystem::path dir, std::string file_name) {
    auto read = co_await setup->position_line_reader->parse(std::move(dir), std::move(file_name), MemorySink{});
    if (!read) co_return std::unexpected(std::move(read.error()));
    const std::uint64_t idx = setup->options.position_line_idx;
    if (idx >= read->parts.size()) {
        co_return tev_helper::failf("Did not receive {} geometries in the position line file", idx);
    }
    tev_geometry::BufferedGeometry chosen = std::move(read->parts[idx]);
    read->parts.clear();
    if (chosen.kind() != tev_geometry::GeometryKind::MultiLine) {
        co_return tev_helper::fail("Expected a line as position line geometry");
    }
    tev_geometry::LineMesh mesh = std::move(*chosen.get_if<tev_geometry::GeometryKind::MultiLine>());
    const auto lines = tev_geometry::buffered_geometry::mesh::linestrings(mesh);
    // Stations are measured along one unbroken run, so a line in several pieces is refused, and so
    // is none at all; lines.front() below relies on this.
    if (lines.size() != 1) co_return tev_helper::fail("Expect a single continuous position line");
    PositionLineData data;
    data.box = box_of(mesh.points.span());
    data.segments = position_line_segments(lines.front());
    data.total = total_length(data.segments);
    co_return std::pair<tev_geometry::LineMesh, PositionLineData>{std::move(mesh), std::move(data)};
}

// Runs the whole read and returns the open collection. `setup` is held by value in the coroutine,
// so the options and sub-feature entries passed on by address stay alive until the end.
template <typename Ops>
asio::awaitable<tev_helper::Result<typename Ops::Collection>> read_composite_profile(
    std::shared_ptr<const CompositeProfileSetup> setup, std::filesystem::path dir, std::string file_name, Ops ops) {
    const CompositeProfileOptions* options = &setup->options;
    auto position = co_await read_position_line(setup, dir, std::move(file_name));
    if (!position) co_return std::unexpected(std::move(position.error()));
    tev_geometry::LineMesh line_part = std::move(position->first);
    PositionLineData line = std::move(position->second);
    // Both objects view line.segments, so they are built after the last move of `line`.
    line.windows = PositionWindows(line.segments);
    line.nearest.emplace(line.segments);

    auto opened = co_await ops.open(options->model_name);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    typename Ops::Collection out = std::move(*opened);

    for (const auto& entry : setup->subfeature_readers) {
        auto read = co_await entry.reader->parse(dir, entry.file_name, MemorySink{});
        if (!read) co_return std::unexpected(std::move(read.error()));
        std::vector<tev_geometry::BufferedGeometry> parts = std::move(read->parts);
        read->parts.clear();
        for (std::size_t i = 0; i < parts.size(); ++i) {
            tev_helper::Result<void> placed;
            switch (parts[i].kind()) {
            case tev_geometry::GeometryKind::PointSet: {
                tev_geometry::BufferedPointSet points = std::move(*parts[i].get_if<tev_geometry::GeometryKind::PointSet>());
                placed = co_await place_point_set(ops, out, std::move(points), &entry, options, &line);
                break;
            }
            case tev_geometry::GeometryKind::MultiLine: {
                tev_geometry::LineMesh mesh = std::move(*parts[i].get_if<tev_geometry::GeometryKind::MultiLine>());
                placed = co_await place_multi_line(ops, out, std::move(mesh), i, &entry, options, &line);
                break;
            }
            default: co_return tev_helper::fail("Got a unsupported geometry kind for profile subfeatures");
            }
            if (!placed) co_return std::unexpected(std::move(placed.error()));
            // Each part's memory goes once it is placed.
            parts[i] = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::PointSet>({});
        }
    }

    tev_geometry::AttributeList attributes = line_part.metadata.attributes;
    set_subfeature_kind_attribute(attributes, options->position_line_subfeature_kind);
    auto part = co_await ops.push_multi_line(out, std::move(attributes), std::nullopt);
    if (!part) co_return std::unexpected(std::move(part.error()));
    // Pushed as read: exaggeration applies to the sub-features and not to the line itself.
    for (const auto& p : line_part.points) {
        auto pushed_outcome = ops.push_point(*part, p);
        tev_helper::Result<std::uint64_t> pushed(pushed_outcome.is_ready() ? pushed_outcome.ready_index() : 0);
        if (!pushed_outcome.is_ready()) pushed = co_await settle(std::move(pushed_outcome));
        if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    }
    // Elements name vertices by index. They can go out unchanged because the new part received the
    // same points in the same order, and they come second so that those points exist.
    for (const auto& e : line_part.primitives) {
        auto pushed_outcome = ops.push_element(*part, e);
        tev_helper::Result<std::uint64_t> pushed(pushed_outcome.is_ready() ? pushed_outcome.ready_index() : 0);
        if (!pushed_outcome.is_ready()) pushed = co_await settle(std::move(pushed_outcome));
        if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    }
    co_return out;
}

} // namespace tev_parsers::profile_parser::read_impl
