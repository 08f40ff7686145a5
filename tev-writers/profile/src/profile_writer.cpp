/*
 * Turns one geological profile into files: its parts are sorted by their subfeature kind, the
 * position line is written first, then every other kind goes through the writer registered for it,
 * and posts with reference lines may close the output. A single FileWriter is moved into each step
 * and handed back, so the steps run strictly one after another. For kinds in Paper2d, points are
 * first converted to station along the position line and height. A height range shared by these
 * conversions grows from kind to kind and later sets how tall the posts are. The registered
 * writers are used up by the first write that gets past the position line.
 */
#include "tev_writers/profile/profile_writer.hpp"

#include <cmath>
#include <limits>
#include <typeindex>
#include <utility>

#include <fmt/format.h>

#include "tev_geometry/attribute_slot.hpp"
#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/file.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_writers/multigeometry.hpp"

namespace tev_writers::profile {
namespace profile_writer {

constexpr const char* kTarget = "tev_writers::profile";
// Start value for height ranges. A range of {kLargest, -kLargest} is inverted, so the first height
// seen replaces both ends, and first > second later tells that no height was seen at all.
constexpr double kLargest = std::numeric_limits<double>::max();

using tev_geometry::GeometryKind;
using tev_geometry::LineMesh;
using tev_geometry::Point;

std::vector<Point2> plan_points(const BufferedPointSet& line) {
    std::vector<Point2> out;
    out.reserve(line.points.size());
    for (const Point& p : line.points) out.push_back({p.x, p.y});
    return out;
}

// One segment between each pair of consecutive vertices.
LineMesh segments_of(tev_geometry::CommonData metadata, std::vector<Point> points) {
    // The pairs index into points, so points may only be moved away after they have been made.
    const auto pairs = tev_geometry::primitive_based::segment_index_pairs(
        tev_geometry::primitive_based::PolylineRange{0, points.size(), false, 0});
    std::vector<tev_geometry::LineSegment> segments;
    segments.reserve(pairs.size());
    for (const auto& [a, b] : pairs) segments.push_back(tev_geometry::LineSegment{{a, b}});
    return tev_geometry::buffered_geometry::mesh::from_segments(std::move(metadata), std::move(points),
                                                                std::move(segments));
}

// Converts the points in place. A null heights pointer means that the caller doesn't want the
// height range.
Result<void> project_points(std::vector<Point>& points, std::span<const Point2> line, std::span<const double> lengths,
                            HeightRange* heights) {
    return project_onto_position_line(points, line, lengths, heights);
}

// The position line: a multi-line of one continuous line, or a collection
// of exactly one such multi-line.
Result<BufferedPointSet> position_line_of(BufferedGeometry part) {
    // Only one level is unwrapped: a collection whose single part is again a collection fails
    // here, because that part isn't a MultiLine.
    if (part.kind() == GeometryKind::SubdividedGeometry) {
        auto& collection = *part.get_if<GeometryKind::SubdividedGeometry>();
        if (collection.parts.size() != 1 || collection.parts.front().kind() != GeometryKind::MultiLine) {
            return tev_helper::fail("Position line is no line");
        }
        // The part goes through a local because it lives inside the collection that the assignment
        // to part replaces. Assigning it directly would destroy the source while it is being moved
        // from.
        BufferedGeometry only = std::move(collection.parts.front());
        part = std::move(only);
    }
    if (part.kind() != GeometryKind::MultiLine) return tev_helper::fail("Position line is no line");
    // Segments that don't join up come back as several polylines. Segments 0-1 and 2-3 of four
    // vertices, for example, give two, and the size check below refuses them.
    auto lines = tev_geometry::buffered_geometry::mesh::multiline_to_polylines(std::move(*part.get_if<GeometryKind::MultiLine>()));
    if (!lines) return std::unexpected(std::move(lines.error()));
    if (lines->size() != 1) return tev_helper::fail("Position line isn't a single continuous linestring");
    return std::move(lines->front());
}

} // namespace profile_writer

using namespace profile_writer;

// Registering the same kind twice keeps only the later writer. The lock covers this map alone, so
// a writer registered after a write has taken the map waits for the next write.
void ProfileWriter::register_writer(SubfeatureKindName kind, std::unique_ptr<MultigeometryWriter> writer,
                                    CoordinateSpace space, std::optional<GdalLayerOptions> layer_options) {
    std::lock_guard lock(mutex_);
    writers_.insert_or_assign(std::move(kind), KindWriter{std::move(writer), space, std::move(layer_options)});
}

// Hands over the whole map under the lock, so two writes can't both get the same writer. A
// moved-from map has no specified content, which is why it is cleared explicitly: the next caller
// then surely gets an empty one.
KindWriters ProfileWriter::take_writers() {
    std::lock_guard lock(mutex_);
    KindWriters out = std::move(writers_);
    writers_.clear();
    return out;
}

// Joins the words of name with single underscores and appends the space, so "  two   words " with
// prefix "P" in Paper2d gives "P_two_words_2d". The prefix is taken over unchanged, blanks
// included.
std::string suffixed_path(std::string_view prefix, std::string_view name, CoordinateSpace space) {
    std::string joined;
    std::size_t i = 0;
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (i < name.size()) {
        while (i < name.size() && blank(name[i])) ++i;
        const std::size_t start = i;
        while (i < name.size() && !blank(name[i])) ++i;
        if (i > start) {
            if (!joined.empty()) joined += '_';
            joined.append(name.substr(start, i - start));
        }
    }
    // Replacing comes after joining, so a word made of a special character keeps its place: "Fault
    // / A" becomes "Fault_/_A" and then "Fault___A".
    joined = tev_helper::file::replace_special_chars(std::move(joined));
    return fmt::format("{}_{}_{}", prefix, joined, space == CoordinateSpace::Paper2d ? "2d" : "3d");
}

// Converts all points of a geometry, however deeply nested, in place. It stops at the first
// failure, and whatever was converted before that stays converted, so a geometry is not fit for
// further use after an error.
Result<void> project_geometry_onto_position_line(BufferedGeometry& geometry, std::span<const Point2> position_line,
                                                 std::span<const double> lengths, HeightRange* heights) {
    // Collections nest; they are walked from a list, not by recursion.
    std::vector<BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        BufferedGeometry* g = pending.back();
        pending.pop_back();
        switch (g->kind()) {
        case GeometryKind::PointSet: {
            auto r = project_points(g->get_if<GeometryKind::PointSet>()->points, position_line, lengths, heights);
            if (!r) return r;
            break;
        }
        case GeometryKind::MultiLine:
        case GeometryKind::Segy2D: {
            LineMesh* mesh = g->kind() == GeometryKind::MultiLine ? g->get_if<GeometryKind::MultiLine>()
                                                                  : g->get_if<GeometryKind::Segy2D>();
            // With no points there is nothing to convert, so mutable access isn't requested.
            if (mesh->points.empty()) break;
            auto r = project_points(mesh->points.make_mut(), position_line, lengths, heights);
            if (!r) return r;
            break;
        }
        case GeometryKind::SubdividedGeometry: {
            auto& parts = g->get_if<GeometryKind::SubdividedGeometry>()->parts;
            // The list is taken from its back, so the parts are pushed in reverse to be visited
            // first to last. This decides which point an error names when several are off the
            // line. The pointers stay valid because the walk changes points but never resizes a
            // parts vector.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(&*it);
            break;
        }
        default: return tev_helper::fail("Unsupported geometry type");
        }
    }
    return {};
}

// Gives the path of the GeoPackage that the position line went into, so that later kinds can be
// offered it as a target. Any other writer type gives no target.
std::optional<std::filesystem::path> single_gdal_target(const BoxedWriter<BufferedGeometry>& position_line_writer,
                                                        const FileWriter& files) {
    using GpkgEntry = tev_writers::detail::Entry<BufferedGeometry, multigeometry_writer::GpkgSettings,
                                                 tev_writers::detail::GpkgTag>;
    if (position_line_writer.type_id() != std::type_index(typeid(GpkgEntry))) return std::nullopt;
    const auto open = files.open_files();
    const auto& written = files.written_files();
    // Open and finished files are counted together, as the one file may be in either state. Both 1
    // + 0 and 0 + 1 pass, while no file or two files leave the target undecided.
    if (open.size() + written.size() != 1) return std::nullopt;
    const std::filesystem::path& name = open.empty() ? written.front() : open.front();
    return files.output_directory() / name;
}

// A true result means that the writer puts its geometries into a layer, and write_profile_lines
// then skips both set_geometry_kind and begin_archive.
bool lookup_entry_name(MultigeometryWriter& writer, const std::optional<std::filesystem::path>& target,
                       std::string_view layer_name, const std::optional<GdalLayerOptions>& layer_options) {
    return writer.accept_gdal_layer(target, layer_name, layer_options);
}

bool is_shapefile_writer(const BoxedWriter<BufferedGeometry>& writer) {
    using ShpEntry = tev_writers::detail::Entry<BufferedGeometry, multigeometry_writer::ShpSettings,
                                                tev_writers::detail::ShpTag>;
    return writer.type_id() == std::type_index(typeid(ShpEntry));
}

// Writes all geometries of one kind and finishes its writer. Everything but heights is taken by
// value, so it lives in the coroutine's own frame; heights must outlive the call, which holds
// because the callers await it while their own range is still in scope.
asio::awaitable<Result<FileWriter>> write_profile_lines(std::vector<BufferedGeometry> geometries, std::string kind_text,
                                                        FileWriter files, KindWriter entry, std::string prefix,
                                                        std::vector<double> lengths, std::vector<Point2> position_line,
                                                        std::optional<std::filesystem::path> target,
                                                        HeightRange* heights) {
    const std::string name = suffixed_path(prefix, kind_text, entry.space);
    const bool gdal_layer = lookup_entry_name(*entry.writer, target, name, entry.layer_options);
    bool first = true;
    for (auto& geometry : geometries) {
        // Only Paper2d geometries are converted, so kinds in RealWorld3d add nothing to heights.
        // Conversion precedes any call that sets up the archive: if the first geometry is off the
        // line, no archive has been begun.
        if (entry.space == CoordinateSpace::Paper2d) {
            if (auto r = project_geometry_onto_position_line(geometry, position_line, lengths, heights); !r) {
                co_return std::unexpected(std::move(r.error()));
            }
        }
        // The first geometry settles the kind for the whole archive, so this runs once. An empty
        // collection passes the conversion above, having no points, but has no leaf kind and is
        // refused here.
        if (first && !gdal_layer) {
            auto leaf = leaf_kind(geometry);
            if (!leaf) co_return tev_helper::failf("Profile kind {} has an empty collection", kind_text);
            if (auto r = entry.writer->set_geometry_kind(*leaf); !r) co_return std::unexpected(std::move(r.error()));
            auto begun = entry.writer->begin_archive(std::move(files), name);
            if (!begun) co_return std::unexpected(std::move(begun.error()));
            files = std::move(*begun);
        }
        first = false;
        BufferedGeometry part = std::move(geometry);
        auto written = co_await entry.writer->write_boxed(std::move(files), std::move(part));
        if (!written) co_return std::unexpected(std::move(written.error()));
        files = std::move(*written);
    }
    // Reached only when every geometry was written. An early return above drops the writer without
    // finishing it.
    auto finished = co_await finish_writer(std::move(entry.writer), files);
    if (!finished) co_return std::unexpected(std::move(finished.error()));
    co_return files;
}

// Makes a vertical line of two points at the vertex's x and y, running from heights.first to
// heights.second. The vertex's own z is ignored.
BufferedGeometry build_post(const Point& vertex, std::string_view prefix, std::string_view post_name,
                            bool temporal_z_axis, HeightRange heights) {
    tev_geometry::CommonData metadata{fmt::format("{}_{}", prefix, post_name), {}, Point{0.0, 0.0, 0.0}, {},
                                      temporal_z_axis};
    std::vector<Point> points{Point{vertex.x, vertex.y, heights.first}, Point{vertex.x, vertex.y, heights.second}};
    return BufferedGeometry::make<GeometryKind::MultiLine>(segments_of(std::move(metadata), std::move(points)));
}

// Builds the posts, the zero line if needed and the position line itself, in that order, and
// writes them as one kind. The posts still have real-world x and y here; if the entry is in
// Paper2d, write_profile_lines converts them like any other line.
asio::awaitable<Result<FileWriter>> write_posts(FileWriter files, KindWriter entry, BufferedPointSet position_line,
                                                std::string prefix, HeightRange heights, std::string position_line_kind,
                                                std::vector<double> lengths,
                                                std::optional<std::filesystem::path> target) {
    const auto& vertices = position_line.points;
    if (heights.first > heights.second) {
        // Nothing was converted before the posts: they span the position
        // line's own heights.
        heights = {kLargest, -kLargest};
        // Vertices with z of 5, 0 and 0 give the range {0, 5}. A z that is not a number fails both
        // comparisons and leaves the range as it is.
        for (const Point& v : vertices) {
            heights.first = std::min(heights.first, v.z);
            heights.second = std::max(heights.second, v.z);
        }
        // Still inverted if no vertex had a usable height, so the posts shrink to zero length
        // instead of spanning the largest doubles.
        if (heights.first > heights.second) heights = {0.0, 0.0};
    }
    std::vector<BufferedGeometry> lines;
    lines.reserve(vertices.size() + 2);
    const bool temporal = position_line.metadata.temporal_z_axis;
    for (std::size_t i = 0; i < vertices.size(); ++i) {
        // The first vertex is tested before the last, so a lone vertex would be a start_post.
        // Three vertices give start_post, bend_1 and end_post.
        const std::string post = i == 0                       ? std::string("start_post")
                                 : i + 1 == vertices.size()   ? std::string("end_post")
                                                              : fmt::format("bend_{}", i);
        lines.push_back(build_post(vertices[i], prefix, post, temporal, heights));
    }
    bool off_zero = false;
    // Written as a negated equality so that a z that is not a number also counts as off zero. A
    // line lying wholly at zero would coincide with its own zero line, so none is added for it.
    for (const Point& v : vertices) off_zero = off_zero || !(v.z == 0.0);
    if (off_zero) {
        tev_geometry::CommonData metadata = position_line.metadata;
        metadata.name = prefix + "_zero_line";
        // The metadata is a copy of the position line's, and its attributes, such as the
        // subfeature kind, don't describe the zero line.
        metadata.attributes.clear();
        std::vector<Point> flat(vertices.begin(), vertices.end());
        for (Point& p : flat) p.z = 0.0;
        lines.push_back(BufferedGeometry::make<GeometryKind::MultiLine>(segments_of(std::move(metadata), std::move(flat))));
    }
    // The name ends in "2d" whatever space the entry has, so it can differ from the suffix of the
    // archive.
    const std::string line_name = suffixed_path(prefix, position_line_kind, CoordinateSpace::Paper2d);
    position_line.metadata.name = line_name;
    tev_geometry::get_or_insert(position_line.metadata.attributes, tev_geometry::ObjectAttributeKey::Kind::Oname) =
        line_name;
    std::vector<Point> copy(vertices.begin(), vertices.end());
    lines.push_back(BufferedGeometry::make<GeometryKind::MultiLine>(segments_of(position_line.metadata, std::move(copy))));
    // Taken from the real vertices before they are given up; the conversion needs plan and lengths
    // to describe the same vertices in the same order.
    std::vector<Point2> plan = plan_points(position_line);
    // The pointer is to this coroutine's own copy of the range. The posts already carry its
    // values, so widening it now changes neither them nor the caller's range.
    co_return co_await write_profile_lines(std::move(lines), std::string("additional_lines"), std::move(files),
                                           std::move(entry), std::move(prefix), std::move(lengths), std::move(plan),
                                           std::move(target), &heights);
}

namespace profile_writer {

// Sorts and checks the parts first, so a missing classification or a bad position line is reported
// before anything is written. A kind without a writer shows only later, when the position line is
// already out.
asio::awaitable<Result<FileWriter>> write_file_body(std::shared_ptr<ProfileWriter> state, FileWriter files,
                                                    BufferedGeometry geometry) {
    if (geometry.kind() != GeometryKind::Profile) co_return tev_helper::fail("Unsupported geometry type");
    auto& profile = *geometry.get_if<GeometryKind::Profile>();
    const std::string prefix = profile.metadata.name;
    // An ordered map fixes the order of output by byte value, not by the order of the parts:
    // "Fault", then "Horizon", then "fault".
    std::map<std::string, std::vector<BufferedGeometry>> groups;
    for (auto& part : profile.parts) {
        auto buffered = co_await tev_geometry::into_buffered(std::move(part));
        if (!buffered) co_return std::unexpected(std::move(buffered.error()));
        // Null both when the attribute is absent and when it holds another type, such as an
        // integer.
        const auto* kind =
            std::get_if<std::string>(&buffered->attribute(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind));
        if (kind == nullptr) co_return tev_helper::fail("Geological profile is missing line classification");
        // Copied because kind points into the geometry that the next line moves away.
        const std::string key = *kind;
        groups[key].push_back(std::move(*buffered));
    }
    profile.parts.clear();

    const std::string line_kind = state->position_line_kind();
    auto found = groups.find(line_kind);
    if (found == groups.end()) co_return tev_helper::fail("No position line found");
    if (found->second.size() != 1) {
        co_return tev_helper::fail("Found no position line or found more than one position line");
    }
    BufferedGeometry line_part = std::move(found->second.front());
    // Without this the loop below would look for a subfeature writer for the position line too.
    groups.erase(found);
    auto line = position_line_of(std::move(line_part));
    if (!line) co_return std::unexpected(std::move(line.error()));

    const auto& line_writer = state->position_line_writer();
    if (is_shapefile_writer(line_writer)) {
        line->metadata.name = suffixed_path(prefix, line_kind, CoordinateSpace::RealWorld3d);
    }
    {
        // The points are copied because the line is still needed for the lengths, the plan and the
        // posts.
        std::vector<Point> points(line->points.begin(), line->points.end());
        BufferedGeometry mesh = BufferedGeometry::make<GeometryKind::MultiLine>(segments_of(line->metadata, std::move(points)));
        auto written = co_await line_writer.write_boxed(std::move(files), std::move(mesh));
        if (!written) co_return std::unexpected(std::move(written.error()));
        files = std::move(*written);
    }
    // Has to follow the write above, since only then does files know the file of the position
    // line.
    const std::optional<std::filesystem::path> target = single_gdal_target(line_writer, files);
    // One length per vertex, measured in plan: (0,0), (10,0), (10,10) gives 0, 10, 20.
    const std::vector<double> lengths = cumulative_lengths(line->points);
    const std::vector<Point2> plan = plan_points(*line);
    HeightRange heights{kLargest, -kLargest};

    // From here on the state has no kind writers left, even if this write fails further down.
    KindWriters writers = state->take_writers();
    for (auto& [kind, parts] : groups) {
        auto entry = writers.find(SubfeatureKindName(kind));
        if (entry == writers.end()) co_return tev_helper::fail("Did not find a subfeature writer for " + kind);
        KindWriter writer = std::move(entry->second);
        writers.erase(entry);
        // The arguments that later kinds need are copied, while heights is shared so that it
        // collects the range over all of them.
        auto written = co_await write_profile_lines(std::move(parts), kind, std::move(files), std::move(writer), prefix,
                                                    lengths, plan, target, &heights);
        if (!written) co_return written;
        files = std::move(*written);
    }
    // Comes after the loop because the posts span the heights gathered there. The key is a value
    // of its own: a part whose kind reads "additional_lines" doesn't match it.
    auto extra = writers.find(SubfeatureKindName::additional_lines());
    if (extra != writers.end()) {
        KindWriter writer = std::move(extra->second);
        writers.erase(extra);
        auto written = co_await write_posts(std::move(files), std::move(writer), std::move(*line), prefix, heights,
                                            line_kind, lengths, target);
        if (!written) co_return written;
        files = std::move(*written);
    }
    // Writers of kinds the profile lacks are dropped unfinished.
    co_return files;
}

// Lets a profile writer stand wherever a boxed geometry writer is expected. write_boxed is const,
// yet it empties the shared state's writers, so copies of the box don't each have their own set.
struct ProfileEntry final : BoxedWriter<BufferedGeometry>::Interface {
    explicit ProfileEntry(std::shared_ptr<ProfileWriter> s) : state(std::move(s)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(ProfileEntry); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        co_return co_await write_file(state, std::move(files), std::move(geometry));
    }
    std::shared_ptr<ProfileWriter> state;
};

} // namespace profile_writer

asio::awaitable<Result<FileWriter>> write_file(std::shared_ptr<ProfileWriter> state, FileWriter files,
                                               BufferedGeometry geometry) {
    // The span runner needs a default-constructible result.
    auto body = [](std::shared_ptr<ProfileWriter> s, FileWriter f,
                   BufferedGeometry g) -> asio::awaitable<std::optional<Result<FileWriter>>> {
        co_return co_await write_file_body(std::move(s), std::move(f), std::move(g));
    };
    auto span = tev_helper::log::make_span(tev_helper::log::Level::Info, kTarget, "write_file");
    // The lambda captures nothing and takes its arguments by value, so they live in the coroutine
    // frame and not in the lambda object.
    auto done =
        co_await tev_helper::log::in_span(std::move(span), body(std::move(state), std::move(files), std::move(geometry)));
    // The body returns a value on its only path, so the optional is filled here.
    co_return std::move(*done);
}

BoxedWriter<BufferedGeometry> boxed_profile_writer(std::shared_ptr<ProfileWriter> state) {
    return BoxedWriter<BufferedGeometry>(std::make_shared<const ProfileEntry>(std::move(state)));
}

} // namespace tev_writers::profile
