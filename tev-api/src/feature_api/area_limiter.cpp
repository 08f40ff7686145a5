/*
 * Turns a caller's area selection into the AreaLimiter message, and a navigation line given as a
 * file path into its points. resolve_area_limiter sets the reference system first, then either the
 * four box corners or the polygon rings. Rings handed in directly are only closed; those from a
 * file or a feature are read into geometries and pass through rings_from_geometries, which also
 * settles their direction by nesting depth. resolve_navigation_line uses the same file reader and
 * replaces its argument in place. Failures travel up as Result errors, so a message comes back
 * only when every step it needed succeeded.
 */
#include "tev3_api/feature_api/area_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <memory>

#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>

#include <fmt/format.h>

#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev3_api/stable_api/sfs.hpp"
#include "tev_geometry/buffered_geometry.hpp"
#include "tev_parsers/sfs/parser.hpp"
#include "tev_helper/utf8.hpp"

namespace tev3_api::feature_api::intern {

using client_helper::FileFormat;
using tev_geometry::GeometryKind;
using tev_helper::Result;

namespace {


::Point to_proto(const Point& p) {
    ::Point out;
    // The leading :: picks the protobuf message, the bare name the plain point type. The height is
    // kept here, whereas closed_ring drops it.
    out.set_x(p.x);
    out.set_y(p.y);
    out.set_z(p.z);
    return out;
}

Result<::RequestSrs> selection_srs(const srs_api::SrsChoice& choice, std::optional<srs_api::AxisMapping> mapping) {
    return srs_api::srs_request_from_login_srs(srs_api::SrsRequest{choice, mapping});
}

// The formats whose default reader may hold a polygon.
bool polygon_format(FileFormat f) {
    // A format without a registered reader counts as unable to hold polygons, so
    // resolve_area_limiter refuses it before any file is read.
    const auto* reader = formats::reader(f);
    return reader != nullptr && reader->may_hold_polygons;
}

// Reads `file_name` in `directory` with the format's reader in its default
// configuration; the geometries read, in order.
asio::awaitable<Result<std::vector<tev_geometry::BufferedGeometry>>> read_with_default_reader(
    FileFormat format, std::filesystem::path directory, std::string file_name) {
    // Arguments are named values: GCC 12 destroys braced temporaries of a
    // co_await expression twice.
    boxed_parser_helper::FileParsingOptions defaults;
    auto parser = co_await boxed_parser_helper::construct_parser(format, std::move(defaults), std::nullopt);
    if (!parser) co_return std::unexpected(std::move(parser.error()));
    // The sink is a local of the coroutine, so it stays alive while the read is suspended.
    tev_parsers::MemorySink sink;
    auto read = co_await tev_parsers::run_parser(std::move(directory), **parser, std::move(file_name), sink);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->parts);
}

// The polygon feature's first geometry text, read as SFS with nets.
asio::awaitable<Result<std::vector<tev_geometry::BufferedGeometry>>> download_polygon(stable_api::TevStableApi& api,
                                                                                      const AreaLimiterArgs& args,
                                                                                      std::int64_t feature_id) {
    stable_api::SfsDownloadOptions options;
    // The polygon is requested in the same system that resolve_area_limiter writes into the
    // message, so ring coordinates and limiter agree. Without a selection system no target is set.
    if (args.selection_srs) options.target_srs = srs_api::SrsRequest{*args.selection_srs, args.selection_axis_mapping};
    options.flag_5 = true;
    // Held apart: the SFS download of a feature may itself resolve a
    // limiter, and the two operations call each other.
    auto nested = std::make_unique<asio::awaitable<common::ApiResult<stable_api::SfsDownload>>>(
        stable_api::download_feature_as_sfs(api, feature_id, std::move(options)));
    auto downloaded = co_await std::move(*nested);
    if (!downloaded) co_return std::unexpected(downloaded.error().to_error());
    // An answer without error can still hold no text, and front() on an empty vector would be
    // undefined. Only the first text is used.
    if (downloaded->geometry_texts.empty()) co_return tev_helper::fail("No polygon data returned from server.");
    tev_parsers::FileCache cache;
    // The text is parsed from memory: the name is just the key under which parse_cached finds it
    // again, so both places must use the same one.
    cache.insert("polyline.sfsp", std::move(downloaded->geometry_texts.front()));
    const tev_parsers::sfs::SfsPlusParser reader({});
    auto read = co_await reader.parse_cached(std::move(cache), "polyline.sfsp");
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return std::move(read->parts);
}

} // namespace

::Polygon2 closed_ring(const std::vector<Point>& points) {
    ::Polygon2 ring;
    // One place more than the input has, for the closing point that may be added below.
    ring.mutable_points()->Reserve(static_cast<int>(points.size() + 1));
    for (const auto& p : points) {
        auto* q = ring.add_points();
        q->set_x(p.x);
        q->set_y(p.y);
    }
    // Guards front() and back(): an empty input gives an empty ring. Four distinct corners come
    // out as five points, while five points that already end on the first stay five. Only x and y
    // are compared, as the height is not part of the ring.
    if (!points.empty()) {
        const Point& first = points.front();
        const Point& last = points.back();
        // `!=` is true for NaN, which therefore always closes the ring.
        if (last.x != first.x || last.y != first.y) {
            auto* q = ring.add_points();
            q->set_x(first.x);
            q->set_y(first.y);
        }
    }
    return ring;
}

namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
using Corner = bg::model::point<double, 2, bg::cs::cartesian>;
using Box2 = bg::model::box<Corner>;

// The plane box of a ring; none for an empty ring or one with a NaN.
std::optional<Box2> plane_box(const std::vector<Point>& ring) {
    if (ring.empty()) return std::nullopt;
    // Starting from the first point instead of zero keeps the origin out of the box: (1,5) and
    // (3,2) give the box from (1,2) to (3,5).
    double x0 = ring.front().x, x1 = x0, y0 = ring.front().y, y1 = y0;
    for (const auto& p : ring) {
        // NaN has to be caught before min and max, whose comparisons with it are false, so that it
        // would be passed over silently and leave a box that looks valid.
        if (std::isnan(p.x) || std::isnan(p.y)) return std::nullopt;
        x0 = std::min(x0, p.x);
        x1 = std::max(x1, p.x);
        y0 = std::min(y0, p.y);
        y1 = std::max(y1, p.y);
    }
    return Box2(Corner(x0, y0), Corner(x1, y1));
}

// Whether box `a` holds box `b`, edges included.
bool covers(const Box2& a, const Box2& b) {
    // A ring inside another has its box inside the other's box, so this cheap test can rule out
    // candidates before ring_inside walks their points. Equal edges must pass, or a hole touching
    // its outer ring would be lost.
    return a.min_corner().get<0>() <= b.min_corner().get<0>() && a.min_corner().get<1>() <= b.min_corner().get<1>() &&
           b.max_corner().get<0>() <= a.max_corner().get<0>() && b.max_corner().get<1>() <= a.max_corner().get<1>();
}

// Where a point lies against a ring (closed from its last point back to
// its first), in the plane: even-odd crossings, the boundary told apart.
enum class Place : std::uint8_t { Outside, Inside, OnBoundary };
Place place_of(const Point& p, const std::vector<Point>& ring) {
    bool inside = false;
    const std::size_t n = ring.size();
    // j trails i by one and starts at the last point, so the first edge tested is the closing one.
    // For an empty ring n - 1 wraps around, but the loop body never runs and the answer is
    // Outside.
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) {
        const Point& a = ring[i];
        const Point& b = ring[j];
        // The cross product is zero when p lies on the endless line through a and b; the range
        // tests below then limit that to the edge itself. The comparison is exact, without a
        // tolerance.
        const double cross = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        if (cross == 0 && std::min(a.x, b.x) <= p.x && p.x <= std::max(a.x, b.x) && std::min(a.y, b.y) <= p.y &&
            p.y <= std::max(a.y, b.y)) {
            return Place::OnBoundary;
        }
        // An end at the height of p counts as below it, so a vertex shared by two edges is not
        // counted twice. Level edges never pass, which keeps the division below from dividing by
        // zero.
        if ((a.y > p.y) != (b.y > p.y)) {
            const double x = a.x + (p.y - a.y) / (b.y - a.y) * (b.x - a.x);
            // Only crossings to the right of p count. For the square from (0,0) to (4,4) and p =
            // (1,2), the left edge crosses at x = 0 and is ignored, the right one at x = 4 flips
            // the flag once: Inside.
            if (p.x < x) inside = !inside;
        }
    }
    return inside ? Place::Inside : Place::Outside;
}

// Whether `inner` lies inside `outer`: its first point off the boundary of
// `outer` decides (rings of a polygon do not cross); a ring lying wholly on
// the other's boundary is not inside it.
bool ring_inside(const std::vector<Point>& inner, const std::vector<Point>& outer) {
    // Points on the boundary say nothing, so a hole that touches its outer ring at its first
    // corner is judged by its next one.
    for (const auto& p : inner) {
        const Place at = place_of(p, outer);
        if (at != Place::OnBoundary) return at == Place::Inside;
    }
    return false;
}

// Twice the signed area in the plane: positive counter-clockwise.
double signed_area2(const std::vector<Point>& ring) {
    double sum = 0;
    const std::size_t n = ring.size();
    // Summed over the edges from j to i, including the closing one. The unit square (0,0), (1,0),
    // (1,1), (0,1) gets its only non-zero term from the top edge, (1 - 0) * (1 + 1) = 2, twice its
    // area and positive.
    for (std::size_t i = 0, j = n - 1; i < n; j = i++) sum += (ring[j].x - ring[i].x) * (ring[j].y + ring[i].y);
    return sum;
}

} // namespace

Result<std::vector<::Polygon2>> rings_from_geometries(const std::vector<tev_geometry::BufferedGeometry>& parts) {
    std::vector<std::vector<Point>> lines;
    for (const auto& g : parts) {
        if (const auto* ps = g.get_if<GeometryKind::PointSet>()) {
            lines.push_back(ps->points);
        } else if (const auto* mesh = g.get_if<GeometryKind::MultiLine>()) {
            // Each line of the multi-line is a ring of its own; a
            // multi-line without segments has its vertex list as one.
            if (mesh->primitives.size() == 0) {
                lines.emplace_back(mesh->points.begin(), mesh->points.end());
                continue;
            }
            auto strings = tev_geometry::buffered_geometry::mesh::linestrings(*mesh);
            std::move(strings.begin(), strings.end(), std::back_inserter(lines));
        } else {
            // One part of another kind fails the whole selection; the rings gathered so far are
            // dropped.
            return tev_helper::fail("Unsupported geometry selected as polygon");
        }
    }
    if (lines.empty()) return tev_helper::fail("Empty geometry selected for polygon");

    // Holes by containment: a ring inside an odd number of other rings is a
    // hole and runs clockwise, every other ring counter-clockwise, so that
    // the rings say the same under the even-odd and the winding rule. Only
    // rings whose boxes hold a ring's box are tested against it.
    using Entry = std::pair<Box2, std::size_t>;
    std::vector<Entry> boxes;
    boxes.reserve(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The index is stored with the box because rings without a box are left out, so positions
        // in boxes and lines can differ.
        if (auto b = plane_box(lines[i])) boxes.emplace_back(*b, i);
    }
    const bgi::rtree<Entry, bgi::rstar<16>> tree(boxes.begin(), boxes.end());
    std::vector<::Polygon2> rings;
    rings.reserve(lines.size());
    std::vector<Entry> around;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        auto& line = lines[i];
        const auto box = plane_box(line);
        if (box) {
            around.clear();
            // The tree returns boxes that merely overlap, and the ring's own entry too; the
            // condition in the loop below sorts both out.
            tree.query(bgi::intersects(*box), std::back_inserter(around));
            std::size_t depth = 0;
            for (const auto& entry : around) {
                // Two identical rings do not count for each other, since all their points lie on
                // the other's boundary. Rings reversed earlier in this loop can still be tested
                // against, as even-odd counting does not depend on direction.
                if (entry.second != i && covers(entry.first, *box) && ring_inside(line, lines[entry.second])) ++depth;
            }
            const double area = signed_area2(line);
            // With three nested squares the depths are 0, 1 and 2: the outer runs
            // counter-clockwise, the middle clockwise as a hole, the innermost counter-clockwise
            // again. A ring of zero area keeps its order.
            if ((depth % 2 == 0 && area < 0) || (depth % 2 == 1 && area > 0)) std::reverse(line.begin(), line.end());
        }
        // Rings that are empty or hold a NaN have no box; they are still passed on, in their given
        // order, so the output has one ring per input line.
        rings.push_back(closed_ring(line));
    }
    return rings;
}

// Both parameters are references held across suspensions, so the caller must keep api and args
// alive until the coroutine has finished.
asio::awaitable<Result<::AreaLimiter>> resolve_area_limiter(stable_api::TevStableApi& api, const AreaLimiterArgs& args) {
    ::AreaLimiter out;
    if (args.selection_srs) {
        auto srs = selection_srs(*args.selection_srs, args.selection_axis_mapping);
        if (!srs) co_return std::unexpected(std::move(srs.error()));
        *out.mutable_selection_srs() = std::move(*srs);
    }
    if (const auto* box = std::get_if<SelectionBox>(&args.selection)) {
        auto* b = out.mutable_bounding_box();
        *b->mutable_o() = to_proto(box->corners[0]);
        *b->mutable_u() = to_proto(box->corners[1]);
        *b->mutable_v() = to_proto(box->corners[2]);
        *b->mutable_w() = to_proto(box->corners[3]);
    } else {
        const auto& polygon = std::get<SelectionPolygon>(args.selection);
        std::vector<::Polygon2> rings;
        // Rings given directly take precedence over the source and keep the caller's direction; no
        // containment test is run on them.
        if (!polygon.rings.empty()) {
            rings.reserve(polygon.rings.size());
            for (const auto& r : polygon.rings) rings.push_back(closed_ring(r));
        } else {
            Result<std::vector<tev_geometry::BufferedGeometry>> read;
            if (const auto* file = std::get_if<PolygonFile>(&polygon.source)) {
                if (!polygon_format(file->format)) {
                    co_return tev_helper::failf("{} is an unsupported input format for a polygon",
                                                client_helper::name(file->format));
                }
                read = co_await read_with_default_reader(file->format, file->directory, file->file_name);
            } else {
                read = co_await download_polygon(api, args, std::get<PolygonFeature>(polygon.source).feature_id);
            }
            if (!read) co_return std::unexpected(std::move(read.error()));
            auto built = rings_from_geometries(*read);
            if (!built) co_return std::unexpected(std::move(built.error()));
            rings = std::move(*built);
        }
        auto* e = out.mutable_extensible_polygon();
        // The height limits go out only as a pair; with just one of them set the message carries
        // no limitation.
        if (polygon.z_min && polygon.z_max) {
            e->mutable_limitation()->set_z_min(*polygon.z_min);
            e->mutable_limitation()->set_z_max(*polygon.z_max);
        }
        for (auto& r : rings) *e->add_polygons() = std::move(r);
    }
    out.set_load_mode(args.load_mode == LoadMode::First ? 1 : 0);
    out.set_load_threshold(args.load_threshold == LoadThreshold::First ? 1 : 0);
    // Left unset in the message when the caller gave no width, which stays distinct from a width
    // of zero on the caller's side.
    if (args.safe_area_width) out.set_safe_area_width(*args.safe_area_width);
    out.set_load_primitives_touching_selection(args.load_primitives_touching_selection);
    co_return out;
}

// Decides by the file name alone, without opening the file.
Result<FileFormat> navigation_format(const std::filesystem::path& path) {
    const auto undetermined = [&] {
        return tev_helper::failf("File format for navigation line ({}) could not be determined.", path.string());
    };
    if (!path.has_filename()) return undetermined();
    const std::string name = path.filename().string();
    if (name == "..") return undetermined();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file name, not an extension, and this also covers the name ".".
    // Because the last dot counts, "a.b.ext" yields "ext".
    if (dot == std::string::npos || dot == 0) return undetermined();
    const std::string ext = name.substr(dot + 1);
    if (!tev_helper::valid_utf8(ext)) return undetermined();
    for (const formats::ReaderDescriptor* reader : formats::readers()) {
        for (const std::string_view known : reader->extensions) {
            // The comparison is exact, so upper and lower case differ. If two readers list the
            // same extension, the first in registry order is taken.
            if (ext == known) return reader->format;
        }
    }
    return tev_helper::fail("Navigation file must be in the Gocad, Shapefile, X3dom or Ifc format.");
}

// On success line always holds points; on failure it still holds the path. A line that already
// holds points is left as it is, so a second call does nothing.
asio::awaitable<Result<void>> resolve_navigation_line(NavigationLine& line) {
    const auto* path = std::get_if<std::filesystem::path>(&line);
    if (path == nullptr) co_return Result<void>{};
    auto format = navigation_format(*path);
    if (!format) co_return std::unexpected(std::move(format.error()));
    const std::string name = path->filename().string();
    if (!tev_helper::valid_utf8(name)) co_return tev_helper::fail("Invalid navigation file.");
    auto read = co_await read_with_default_reader(*format, path->parent_path(), name);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (read->empty()) co_return tev_helper::fail("Empty geometry selected for navigation line.");
    // Only the first geometry of the file is used; further ones are ignored.
    const auto& first = read->front();
    std::vector<Point> points;
    if (const auto* ps = first.get_if<GeometryKind::PointSet>()) {
        points = ps->points;
    } else if (const auto* lines = first.get_if<GeometryKind::MultiLine>()) {
        // The separate runs of a multi-line are joined end to end in their order, so breaks
        // between them are no longer visible in the result.
        for (auto& run : tev_geometry::buffered_geometry::mesh::linestrings(*lines)) {
            points.insert(points.end(), run.begin(), run.end());
        }
    } else {
        co_return tev_helper::fail("Unsupported geometry selected as navigation line.");
    }
    // This assignment destroys the path that the pointer above refers to, so it must stay after
    // the last use of path.
    line = std::move(points);
    co_return Result<void>{};
}

} // namespace tev3_api::feature_api::intern
