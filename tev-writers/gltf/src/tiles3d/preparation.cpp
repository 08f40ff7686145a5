/*
 * Turns polylines into surfaces: a ribbon 100 metres wide along the line, or a triangulated mesh
 * over the ring the line encloses. The ribbon needs a horizontal direction to widen in, which
 * comes from the line's own end-to-end chord or else from the caller, in the form profile_normal
 * returns. It also needs the per-axis scales that ribbon_units derives from the SRS. Input that
 * yields no surface comes back as plain line segments with a warning, except that the polygon path
 * returns an error when told to enforce.
 */
#include <tev_writers/gltf/tiles3d/preparation.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <ogr_srs_api.h>

#include <tev_algorithms/triangulation.hpp>
#include <tev_geometry/attributes.hpp>
#include <tev_geometry/buffered_geometry.hpp>
#include <tev_geometry/transformator/srs.hpp>
#include <tev_helper/log.hpp>
#include <tev_writers/writer_helper/segy_helper.hpp>

namespace tev_writers::gltf::tiles3d {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_geometry::Vec3;

namespace {

constexpr const char* kPreparationTarget = "tev_writers::gltf::tiles3d";
constexpr double kMachineEpsilon = 2.220446049250313e-16;

// The normal of the chord from a to b: horizontal, counter-clockwise from
// the chord seen from above.
std::optional<std::pair<double, Vec3>> chord_normal(const Point& a, const Point& b) {
    const double dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
    // Written as a negated comparison so that a NaN length is refused along with coinciding ends.
    if (!(d >= kMachineEpsilon)) return std::nullopt;
    const double h = std::sqrt(dx * dx + dy * dy);
    // h / d is the cosine of the chord's dip, so chords steeper than about 85 degrees have no
    // usable direction. 10 across and 100 down gives 0.0995 and passes; 5 across and 100 down
    // gives 0.0499 and is refused.
    if (!(h / d >= 0.087)) return std::nullopt;
    return std::pair<double, Vec3>(h, Vec3{-dy / h, dx / h, 0.0});
}

std::int64_t id_of(const tev_geometry::CommonData& metadata) {
    const auto& v = tev_geometry::attribute_lookup(metadata.attributes, ObjectAttributeKey(ObjectAttributeKey::Kind::Id));
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    // -1 stands for an id that is absent or held as another type than a 64-bit integer.
    return -1;
}

void warn(const char* message, const tev_geometry::CommonData& metadata) {
    TEV_WARN(kPreparationTarget, message, tev_helper::log::field("desktop", true),
             tev_helper::log::field("id", id_of(metadata)), tev_helper::log::field("name", metadata.name));
}

std::vector<Point> kept_positions(tev_algorithms::point_filter::LinePositions positions) {
    std::vector<Point> out;
    while (auto item = positions.next()) out.push_back(item->point);
    return out;
}

} // namespace

BufferedGeometry polyline_as_lines(tev_geometry::CommonData metadata, std::vector<Point> points) {
    std::vector<tev_geometry::LineSegment> segments;
    // Testing i + 1 rather than size() - 1 keeps the unsigned arithmetic from wrapping on an empty
    // list; zero or one point gives no segments.
    for (std::uint64_t i = 0; i + 1 < points.size(); ++i) segments.push_back(tev_geometry::LineSegment{{i, i + 1}});
    return BufferedGeometry::make<GeometryKind::MultiLine>(
        tev_geometry::LineMesh::from_parts(std::move(metadata), std::move(points), std::move(segments)));
}

std::optional<std::pair<double, Vec3>> line_normal(BufferedGeometry& geometry) {
    auto* lines = geometry.get_if<GeometryKind::MultiLine>();
    if (lines == nullptr || lines->primitives.get().empty()) return std::nullopt;
    // This changes the caller's geometry, hence the non-const parameter. It has to run before the
    // ends are read, because the first segment's start and the last segment's end are taken as the
    // ends of the whole line.
    tev_geometry::buffered_geometry::mesh::connect_line_segments(*lines);
    const auto& segments = lines->primitives.get();
    const auto& points = lines->points.get();
    const auto first = segments.front().vertices[0], last = segments.back().vertices[1];
    if (first >= points.size() || last >= points.size()) return std::nullopt;
    return chord_normal(points[first], points[last]);
}

std::optional<Vec3> profile_normal(std::vector<BufferedGeometry>& parts) {
    for (auto& part : parts) {
        const auto& kind = tev_geometry::attribute_lookup(part.metadata().attributes,
                                                          ObjectAttributeKey(ObjectAttributeKey::Kind::SubfeatureKind));
        const auto* text = std::get_if<std::string>(&kind);
        if (text == nullptr || *text != "Position Line") continue;
        // A position line without a usable chord does not end the search; later ones still get
        // their turn.
        if (auto n = line_normal(part)) return n->second;
    }
    std::optional<std::pair<double, Vec3>> best;
    for (auto& part : parts) {
        auto n = line_normal(part);
        // With no position line to go by, the normal of the shortest horizontal chord wins, and
        // the earlier part wins a tie.
        if (n && (!best || n->first < best->first)) best = n;
    }
    if (best) return best->second;
    return std::nullopt;
}

BufferedGeometry line_to_ribbon(tev_geometry::BufferedPointSet polyline, std::optional<Vec3> normal,
                                UnitsPerMetre units) {
    auto positions = writer_helper::segy_helper::line_positions(polyline.points, false);
    if (!positions) {
        warn("Not enough points to turn geometry into a ribbon", polyline.metadata);
        return polyline_as_lines(std::move(polyline.metadata), std::move(polyline.points));
    }
    auto p = kept_positions(std::move(*positions));
    const std::size_t n = p.size();
    if (n < 2) {
        warn("Not enough points after simplification to turn geometry into a ribbon", polyline.metadata);
        return polyline_as_lines(std::move(polyline.metadata), std::move(polyline.points));
    }
    // The line's own chord takes precedence; the normal passed in matters only when that chord is
    // too short or too steep, as for a vertical line.
    if (auto own = chord_normal(p.front(), p.back())) normal = own->second;
    if (!normal) {
        warn("Couldn't get normal for extruding geometry into a ribbon", polyline.metadata);
        // Unlike the two fallbacks above, this one draws the filtered points.
        return polyline_as_lines(std::move(polyline.metadata), std::move(p));
    }
    // Half of 100 metres on each side, in the SRS's units per axis.
    const Vec3 o{50.0 * normal->u * units[0], 50.0 * normal->v * units[1], 50.0 * normal->w};
    // The vertices built below no longer match the input points one for one, so the properties are
    // not carried over.
    polyline.metadata.properties.clear();
    p.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        // A copy, since p[i] is overwritten below. Afterwards vertices 0 to n-1 hold the side
        // against the normal and n to 2n-1 the side along it, so i and i + n face each other.
        const Point q = p[i];
        p.push_back(Point{q.x + o.u, q.y + o.v, q.z + o.w});
        p[i] = Point{q.x - o.u, q.y - o.v, q.z - o.w};
    }
    std::vector<tev_geometry::Triangle> triangles;
    triangles.reserve(2 * (n - 1));
    for (std::uint64_t j = 0; j + 1 < n; ++j) {
        // Two triangles per segment, sharing the edge from j + n to j + 1 and wound the same way.
        // With n = 3 the first segment gives (0, 3, 1) and (3, 4, 1), the second (1, 4, 2) and (4,
        // 5, 2).
        triangles.push_back(tev_geometry::Triangle{{j, j + n, j + 1}});
        triangles.push_back(tev_geometry::Triangle{{j + n, j + n + 1, j + 1}});
    }
    return BufferedGeometry::make<GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(polyline.metadata), std::move(p), std::move(triangles)));
}

tev_helper::Result<BufferedGeometry> triangulate_polygon(tev_geometry::BufferedPointSet polyline, bool enforce,
                                                         std::int64_t id) {
    auto positions = writer_helper::segy_helper::line_positions(polyline.points, true);
    if (!positions) {
        if (enforce) return tev_helper::failf("Not enough points to triangulate the geometry: {}", id);
        warn("Not enough points to triangulate geometry", polyline.metadata);
        return polyline_as_lines(std::move(polyline.metadata), std::move(polyline.points));
    }
    auto p = kept_positions(std::move(*positions));
    // Sharp spikes make slivers nobody drew on purpose; the first point stays.
    // The points that stay are moved down in place (one pass however many
    // go); a point is measured against the last one kept.
    constexpr double kSharpest = 0.09817477042468103;
    std::size_t kept = 1;
    for (std::size_t j = 1; j < p.size(); ++j) {
        const Point here = p[j];
        const Point& prev = p[kept - 1];
        // The last point's neighbour is the first, which closes the ring. kept never exceeds j, so
        // p[j + 1] has not been overwritten yet.
        const Point& next = j + 1 == p.size() ? p[0] : p[j + 1];
        const Vec3 a{prev.x - here.x, prev.y - here.y, prev.z - here.z};
        const Vec3 b{next.x - here.x, next.y - here.y, next.z - here.z};
        const double la = std::sqrt(a.u * a.u + a.v * a.v + a.w * a.w);
        const double lb = std::sqrt(b.u * b.u + b.v * b.v + b.w * b.w);
        const double angle = std::acos((a.u * b.u + a.v * b.v + a.w * b.w) / (la * lb));
        // The angle at this point between the directions to its neighbours: pi on a straight run,
        // near zero where the line doubles back. From (0, 0) to (100, 0) to (0, 5) it is about
        // 0.05, so the middle point goes.
        if (angle < kSharpest) {
            TEV_INFO(kPreparationTarget, fmt::format("removed point {} with very sharp angle {}", kept, angle),
                     tev_helper::log::field("name", polyline.metadata.name), tev_helper::log::field("id", id));
            continue;
        }
        p[kept++] = here;
    }
    // kept starts at 1, so the minimum stops an empty list from growing by a default point.
    p.resize(std::min(kept, p.size()));
    namespace tri = tev_algorithms::triangulation;
    auto generator = tri::generator_for_ring(p);
    auto triangles = tri::triangulate(p, tri::PlaneRule::named({tri::Axis::X, tri::Axis::Y}), generator);
    if (!triangles) {
        if (enforce) return tev_helper::fail(std::move(triangles).error());
        TEV_WARN(kPreparationTarget, fmt::format("Couldn't triangulate geometry: {}", triangles.error().full()),
                 tev_helper::log::field("desktop", true), tev_helper::log::field("subfeature_id", id),
                 tev_helper::log::field("profile_name", polyline.metadata.name));
        // Falls back to the points as they came in, including those dropped as spikes; the
        // properties are still in place because they are cleared only after success.
        return polyline_as_lines(std::move(polyline.metadata), std::move(polyline.points));
    }
    std::vector<tev_geometry::Triangle> out;
    out.reserve(triangles->size());
    // Swapping the first two corners reverses each triangle's winding. The indices refer to p,
    // which must go into the mesh unchanged.
    for (const auto& t : *triangles) out.push_back(tev_geometry::Triangle{{t.q, t.p, t.r}});
    polyline.metadata.properties.clear();
    return BufferedGeometry::make<GeometryKind::Tin>(
        tev_geometry::TinMesh::from_parts(std::move(polyline.metadata), std::move(p), std::move(out)));
}

tev_helper::Result<UnitsPerMetre> ribbon_units(const tev_geometry::transformator::srs::SrsDescription& definition, std::span<const Point> points) {
    auto ref = tev_geometry::transformator::srs::spatial_ref_from_definition(definition);
    if (!ref) return tev_helper::fail(std::move(ref).error());
    auto* handle = static_cast<OGRSpatialReferenceH>(ref->get());
    if (OSRIsGeographic(handle) == 0) {
        const double metres = OSRGetLinearUnits(handle, nullptr);
        // A unit size that is zero, negative, NaN or infinite counts as one metre.
        if (!(metres > 0) || !std::isfinite(metres)) return UnitsPerMetre{1.0, 1.0};
        // With a foot of 0.3048 metres this is 3.2808, so the ribbon's 50 metres a side become
        // 164.04 units.
        return UnitsPerMetre{1.0 / metres, 1.0 / metres};
    }
    OGRErr error = OGRERR_NONE;
    const double a = OSRGetSemiMajor(handle, &error);
    const double inverse_flattening = OSRGetInvFlattening(handle, &error);
    // An inverse flattening of 0 denotes a sphere; f and e2 are then 0 and both radii below reduce
    // to the semi-major axis.
    const double f = inverse_flattening > 0 ? 1.0 / inverse_flattening : 0.0;
    const double e2 = f * (2.0 - f);
    const double radians_per_unit = OSRGetAngularUnits(handle, nullptr);
    double mean = 0.0;
    // Takes y as the latitude. Without points the loop never divides, and the mean stays at the
    // equator.
    for (const auto& p : points) mean += p.y / static_cast<double>(points.size());
    const double latitude = mean * radians_per_unit;
    const double s = std::sin(latitude);
    const double w = std::sqrt(1.0 - e2 * s * s);
    // The ellipsoid's radius of curvature along the meridian. On WGS 84 at 60 degrees a degree of
    // latitude is about 111.4 km and one of longitude about 55.8 km, so 50 metres are about
    // 0.00045 and 0.00090 degrees.
    const double per_radian_lat = a * (1.0 - e2) / (w * w * w);
    // Near a pole a degree of longitude shrinks to nothing: the latitude's
    // scale keeps the band finite there.
    const double per_radian_lon = std::max(a * std::cos(latitude) / w, per_radian_lat * 1e-6);
    return UnitsPerMetre{1.0 / (per_radian_lon * radians_per_unit), 1.0 / (per_radian_lat * radians_per_unit)};
}

} // namespace tev_writers::gltf::tiles3d
