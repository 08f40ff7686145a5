/*
 * Turns geometries of many kinds into glTF content for a 3D Tiles tileset, with a record per file
 * that says where it sits on the earth. write_glb_tiles passes a geometry to write_geometry, which
 * picks a road by kind: a tree of tiles, a grid written whole, or surfaces and ribbons made from
 * it first. Coordinates go from the source SRS to OGC:CRS84, where the regions are read, and on to
 * earth-centred metres around a tile's centre. The set of written files is moved into each step
 * and handed back, so steps run one after another. Results gather in the shared writer, and
 * finalise must come last because it takes that writer over.
 */
#include <tev_writers/gltf/tiles3d/tiles3d.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <typeindex>

#include <fmt/format.h>

#include <tev_algorithms/mesh_simplification.hpp>
#include <tev_geometry/buffered_geometry.hpp>
#include <tev_geometry/collection.hpp>
#include <tev_helper/log.hpp>
#include <tev_writers/gltf/gltf.hpp>
#include <tev_writers/gltf/gltf_point_and_mesh.hpp>
#include <tev_writers/gltf/gltf_segy2d.hpp>
#include <tev_algorithms/segmentation.hpp>
#include <tev_writers/gltf/tiles3d/preparation.hpp>
#include <tev_writers/gltf/tiles3d/slices.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

namespace tev_writers::gltf::tiles3d {

using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::Point;
using tev_geometry::Vec3;
using tev_helper::Result;
namespace srs = tev_geometry::transformator::srs;
namespace tiling = writer_helper::tiling_helper;

namespace {

constexpr const char* kTarget = "tev_writers::gltf::tiles3d";

// Builds the map between two reference systems by resolving both definitions first. A definition
// that cannot be resolved fails here, before a geometry is touched.
Result<std::shared_ptr<tev_geometry::PointTransformation>> gdal_transformation(
    const srs::SrsDescription& from, const srs::SrsDescription& to,
    std::shared_ptr<tev_geometry::RecordCheck> check = nullptr) {
    auto source = srs::spatial_ref_from_definition(from);
    if (!source) return tev_helper::fail(std::move(source).error());
    auto target = srs::spatial_ref_from_definition(to);
    if (!target) return tev_helper::fail(std::move(target).error());
    auto out = std::make_shared<tev_geometry::GdalTransformation>(srs::GdalSpatialRefWrapper(std::move(*source)),
                                                                 srs::GdalSpatialRefWrapper(std::move(*target)), false);
    // A check handed in by the caller wins. Without one, a source description that has both a
    // PROJ.4 text and a code is itself set as the record to check against; with neither, the
    // transformation goes without a check.
    if (check) {
        out->check_record(std::move(check));
    } else if (from.proj4_param && !from.code_value.empty()) {
        out->check_record(from);
    }
    return out;
}

// CRS84 is the longitude-first form of WGS 84, so after this step x is longitude and y is latitude
// in degrees. The regions and the tiling grid in this code rely on that order.
srs::SrsDescription crs84_definition() { return srs::SrsDescription{"WGS 84 (CRS84)", "OGC", "CRS84", std::nullopt, std::nullopt}; }
// EPSG:4978 is the earth-centred, earth-fixed frame in metres, with its origin at the earth's
// centre of mass.
srs::SrsDescription ecef_definition() { return srs::SrsDescription{"WGS 84", "EPSG", "4978", std::nullopt, std::nullopt}; }

} // namespace

// Transforms the points in place, block by block. For 70,000 points the blocks hold 32,768, 32,768
// and 4,464. When a block fails, the blocks before it are already transformed and the rest are
// not, so the points are of no use after an error. An empty span succeeds without calling the
// transformation.
Result<void> transform_points_in_blocks(const tev_geometry::PointTransformation& t, std::span<Point> points) {
    // The transformation is built once, so blocks can be small enough for
    // their coordinate lists to stay in the cache between the copy in, the
    // transformation and the copy out.
    constexpr std::size_t kBlock = std::size_t{1} << 15;
    // The lists are no longer than the input, so a call for one point allocates three single
    // doubles rather than three full blocks.
    const std::size_t n = std::min(points.size(), kBlock);
    // The lists start uninitialised. That works because the copy in fills the first m slots of
    // each, and the transformation and the copy out are given those m slots alone.
    auto x = std::make_unique_for_overwrite<double[]>(n);
    auto y = std::make_unique_for_overwrite<double[]>(n);
    auto z = std::make_unique_for_overwrite<double[]>(n);
    for (std::size_t start = 0; start < points.size(); start += kBlock) {
        const std::size_t m = std::min(kBlock, points.size() - start);
        for (std::size_t i = 0; i < m; ++i) {
            const Point& p = points[start + i];
            x[i] = p.x;
            y[i] = p.y;
            z[i] = p.z;
        }
        if (auto r = t.transform_points({x.get(), m}, {y.get(), m}, {z.get(), m}); !r) return r;
        for (std::size_t i = 0; i < m; ++i) points[start + i] = Point{x[i], y[i], z[i]};
    }
    return {};
}

namespace {

// Gives the point vector to edit in place, or null for kinds that need the general road,
// structured grids among them. The pointer leads into g, so it must not be used once g has been
// moved or replaced.
std::vector<Point>* mutable_points(BufferedGeometry& g) {
    switch (g.kind()) {
    case GeometryKind::PointSet: return &g.get_if<GeometryKind::PointSet>()->points;
    case GeometryKind::Tin: return &g.get_if<GeometryKind::Tin>()->points.mut();
    case GeometryKind::MultiLine: return &g.get_if<GeometryKind::MultiLine>()->points.mut();
    case GeometryKind::Segy2D: return &g.get_if<GeometryKind::Segy2D>()->points.mut();
    case GeometryKind::Tetrahedral: return &g.get_if<GeometryKind::Tetrahedral>()->points.mut();
    default: return nullptr;
    }
}

// Kinds with a plain point vector take the block-wise road. The rest, such as grids described by
// an origin and direction vectors, go through transform_geometry, which knows how to move them.
Result<void> apply_transformation(const std::shared_ptr<tev_geometry::PointTransformation>& t, BufferedGeometry& geometry) {
    if (auto* points = mutable_points(geometry)) return transform_points_in_blocks(*t, *points);
    return tev_geometry::transform_geometry(tev_geometry::GeometryTransformation{t}, geometry);
}

Result<void> apply_custom_transform(const tev_geometry::CustomTransform& t, BufferedGeometry& geometry) {
    return tev_geometry::transform_geometry(tev_geometry::new_transform_pass(t), geometry);
}

// Adds the three edge vectors component by component, which gives the vector from the box's origin
// to the opposite corner. It also holds for a box whose edges do not run along the axes.
Vec3 edge_sum(const BoundingBox& b) { return Vec3{b.u.u + b.v.u + b.w.u, b.u.v + b.v.v + b.w.v, b.u.w + b.v.w + b.w.w}; }

double diagonal(const BoundingBox& b) {
    const Vec3 s = edge_sum(b);
    return std::sqrt(s.u * s.u + s.v * s.v + s.w * s.w);
}

// The centre is the origin plus half of the summed edges. A box at (10, 20, 0) with edges (4, 0,
// 0), (0, 6, 0) and (0, 0, 2) has its centre at (12, 23, 1).
std::array<double, 3> centre_of(const BoundingBox& b) {
    const Vec3 s = edge_sum(b);
    return {b.o.x + s.u / 2, b.o.y + s.v / 2, b.o.z + s.w / 2};
}

// Converts to a whole count by cutting off the fraction, so 2.9 becomes 2 and 0.4 becomes 0. The
// range is checked first because casting a double that does not fit the integer type is undefined
// behaviour.
std::uint64_t saturating_count(double value) {
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // up as 0.
    if (!(value > 0)) return 0;
    // As a double this literal rounds up to 2^64, so the test catches the values that would not
    // fit, and the largest double below it still converts exactly.
    if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

// The points of the kinds that carry them; none for grids and collections.
std::span<const Point> points_of(const BufferedGeometry& g) {
    // The span borrows from g without copying. It ends with g, and a change to the vector's size
    // makes it stale.
    switch (g.kind()) {
    case GeometryKind::PointSet: return g.get_if<GeometryKind::PointSet>()->points;
    case GeometryKind::Tin: return g.get_if<GeometryKind::Tin>()->points.get();
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D: {
        // Multi-lines and 2-D seismic lines share one mesh type, so both accessors yield the same
        // pointer type and one return serves the two.
        const auto* lines = g.kind() == GeometryKind::MultiLine ? g.get_if<GeometryKind::MultiLine>()
                                                                 : g.get_if<GeometryKind::Segy2D>();
        return lines->points.get();
    }
    case GeometryKind::Tetrahedral: return g.get_if<GeometryKind::Tetrahedral>()->points.get();
    default: return {};
    }
}

// Moves the geometry, already in OGC:CRS84, into earth-centred metres
// around the centre of its box.
Result<TilePlacement> place_geometry(BufferedGeometry& geometry, const TilesetTransforms& transforms,
                                     std::optional<std::uint32_t> parent) {
    // Read before the move to earth-centred metres, since the tile's region is wanted in
    // geographic coordinates and those are gone after the next step.
    auto crs84 = geometry.bounding_box();
    if (!crs84) return tev_helper::fail(std::move(crs84).error());
    if (auto r = apply_transformation(transforms.to_ecef, geometry); !r) return tev_helper::fail(std::move(r).error());
    auto ecef = geometry.bounding_box();
    if (!ecef) return tev_helper::fail(std::move(ecef).error());
    const auto centre = centre_of(*ecef);
    // Earth-centred coordinates run to about 6.4 million metres, where neighbouring 32-bit floats,
    // the type of glTF positions, lie half a metre apart. Centring keeps the numbers small, and
    // the placement carries the centre in doubles to put the tile back.
    if (auto r = apply_custom_transform(centring_transform(centre), geometry); !r)
        return tev_helper::fail(std::move(r).error());
    // The move is a plain shift, so shifting the box's origin gives the box of the centred
    // geometry without going over its points again.
    BoundingBox relative = *ecef;
    relative.o = Point{relative.o.x - centre[0], relative.o.y - centre[1], relative.o.z - centre[2]};
    // The geometric error is 0 because the geometry is placed in full detail; a simplified copy
    // gets its own figure in lod::decide.
    return TilePlacement{parent, *crs84, relative, 0.0, centre};
}

} // namespace

// Two separate steps rather than one direct map, because callers read the geographic box between
// them. The record check belongs to the caller's SRS and so goes to the first step alone.
Result<TilesetTransforms> tileset_transforms(const srs::SrsDescription& source,
                                             std::shared_ptr<tev_geometry::RecordCheck> check) {
    auto to_crs84 = gdal_transformation(source, crs84_definition(), std::move(check));
    if (!to_crs84) return tev_helper::fail(std::move(to_crs84).error());
    auto to_ecef = gdal_transformation(crs84_definition(), ecef_definition());
    if (!to_ecef) return tev_helper::fail(std::move(to_ecef).error());
    return TilesetTransforms{std::move(*to_crs84), std::move(*to_ecef)};
}

// The straight drawing is the affine map A that agrees with the point-by-
// point map F (SRS → OGC:CRS84 → EPSG:4978) at the grid's origin corner and
// at the three corners along its axes: the frame transformed once. Their
// difference e = A − F vanishes there, and e'' = −F''. Over a grid F is an
// affine map plus the earth's curvature and the projection's change of
// scale: second-order terms of size d²/R (each face sags from the plane of
// its corners, each side leans with depth) and third-order ones of size
// d³/R². A quadratic is fixed by its values on the 3 × 3 × 3 lattice of the
// box (corners, edge midpoints, face centres, centre): the triquadratic
// interpolant through them is the function itself, and on the box it is at
// most (5/4)³ times its largest value on the lattice (5/4 is the largest sum
// of the three-node Lagrange weights' sizes on [0, 1]). Corners and edge
// midpoints alone are not enough: a face drawn through three of its corners
// misses the ellipsoid most at its centre (d²/4R), twice as much as at an
// edge midpoint. Third-order terms are measured, not assumed: the
// interpolant's largest miss at eight points between the lattice nodes,
// four times over, is added to the bound. The straight road holds only for
// grids of some 25 m across and 6 m deep (d²/4R and depth × d / R against
// 1e-6 d), where third-order terms are below a nanometre.
Result<StraightGridFit> straight_grid_fit(const tev_geometry::BufferedVoxet& grid, const TilesetTransforms& transforms) {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    // A grid with an elevation column is not an affine lattice: never straight.
    if (grid.elevation) return StraightGridFit{kInfinity, 0.0};
    // The frame as the straight road places it.
    auto header = BufferedGeometry::make<GeometryKind::Voxet>(tev_geometry::BufferedVoxet::create(
        grid.metadata.name, grid.metadata.origin, grid.bounds, grid.orientation, {}, {}, grid.metadata.temporal_z_axis,
        std::nullopt, std::nullopt));
    // The header holds the frame and the bounds without cell values, so this moves an origin and
    // three directions and costs the same for a small grid as for a huge one. The two steps are
    // the ones a grid written whole goes through, so the frame measured here is the frame it would
    // be drawn with.
    if (auto r = apply_transformation(transforms.to_crs84, header); !r) return tev_helper::fail(std::move(r).error());
    if (auto r = apply_transformation(transforms.to_ecef, header); !r) return tev_helper::fail(std::move(r).error());
    const auto& straight = *header.get_if<GeometryKind::Voxet>();
    const std::array<double, 3> low{static_cast<double>(grid.bounds.lower.x), static_cast<double>(grid.bounds.lower.y),
                                    static_cast<double>(grid.bounds.lower.z)};
    const std::array<double, 3> high{static_cast<double>(grid.bounds.upper.x), static_cast<double>(grid.bounds.upper.y),
                                     static_cast<double>(grid.bounds.upper.z)};
    // The point at box parameters t (each in [0, 1]) of a frame.
    auto at = [&](const Point& o, const tev_geometry::GridOrientation& f, const std::array<double, 3>& t) {
        // Box parameters become grid indices, which then scale the direction vectors. With bounds
        // from 10 to 20, a parameter of 0.25 stands for index 12.5, so a position between samples
        // is allowed.
        const double a = low[0] + t[0] * (high[0] - low[0]);
        const double b = low[1] + t[1] * (high[1] - low[1]);
        const double c = low[2] + t[2] * (high[2] - low[2]);
        const Vec3 &u = f.u_direction, &v = f.v_direction, &w = f.w_direction;
        return Point{o.x + a * u.u + b * v.u + c * w.u, o.y + a * u.v + b * v.v + c * w.v,
                     o.z + a * u.w + b * v.w + c * w.w};
    };
    std::vector<std::array<double, 3>> params;
    // The first parameter runs fastest, so node (i, j, k) has the index i + 3j + 9k. The
    // interpolation below takes indices apart by the same rule, and the two must change together.
    for (int k = 0; k < 3; ++k) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 3; ++i) params.push_back({i / 2.0, j / 2.0, k / 2.0});
        }
    }
    // The count of lattice nodes pushed so far. Entries below it are nodes of the interpolant, and
    // the eight entries pushed next are the probes between the nodes.
    constexpr std::size_t kLattice = 27;
    for (const double c : {0.25, 0.75}) {
        for (const double b : {0.25, 0.75}) {
            for (const double a : {0.25, 0.75}) params.push_back({a, b, c});
        }
    }
    std::vector<Point> points;
    points.reserve(params.size());
    // These points start in the source SRS and go through the full transformation one by one. They
    // are the reference that the straight frame is held against.
    for (const auto& t : params) points.push_back(at(grid.metadata.origin, grid.orientation, t));
    if (auto r = transform_points_in_blocks(*transforms.to_crs84, points); !r) return tev_helper::fail(std::move(r).error());
    // The corners brought down to the ellipsoid: the horizontal extent.
    std::vector<Point> ground;
    for (std::size_t n = 0; n < kLattice; ++n) {
        const auto& t = params[n];
        // A node is a corner when none of its parameters is 0.5, which leaves 8 of the 27. The
        // exact comparison works because 0, 0.5 and 1 are represented exactly. The corners are
        // taken while the points are still in degrees, since the second transformation below
        // overwrites them.
        if (t[0] != 0.5 && t[1] != 0.5 && t[2] != 0.5) ground.push_back(Point{points[n].x, points[n].y, 0.0});
    }
    if (auto r = transform_points_in_blocks(*transforms.to_ecef, ground); !r) return tev_helper::fail(std::move(r).error());
    if (auto r = transform_points_in_blocks(*transforms.to_ecef, points); !r) return tev_helper::fail(std::move(r).error());
    double extent = 0;
    for (const auto& p : ground) {
        // The largest distance between two ground corners. With the heights set to 0, a deep grid
        // does not earn a wider tolerance through its depth.
        for (const auto& q : ground) extent = std::max(extent, std::hypot(p.x - q.x, p.y - q.y, p.z - q.z));
    }
    std::vector<std::array<double, 3>> error;
    error.reserve(points.size());
    for (std::size_t n = 0; n < points.size(); ++n) {
        // The same box parameters are evaluated in the straight frame, so the two points belong to
        // one place in the grid and their difference, in metres, is the error made there.
        const Point s = at(straight.metadata.origin, straight.orientation, params[n]);
        error.push_back({s.x - points[n].x, s.y - points[n].y, s.z - points[n].z});
    }
    std::array<double, 3> largest{};
    for (std::size_t n = 0; n < kLattice; ++n) {
        // The largest size is kept for each axis on its own, perhaps from different nodes. Their
        // combined length is therefore at least as long as the error at a single node.
        for (std::size_t c = 0; c < 3; ++c) largest[c] = std::max(largest[c], std::abs(error[n][c]));
    }
    // The quadratic Lagrange weights for nodes at 0, 0.5 and 1. At t = 0.25 they are 0.375, 0.75
    // and -0.125, which add up to 1; at a node its own weight is 1 and the others are 0.
    auto weights = [](double t) { return std::array<double, 3>{2 * (t - 0.5) * (t - 1), -4 * t * (t - 1), 2 * t * (t - 0.5)}; };
    double miss = 0;
    // At each probe the error predicted from the lattice is compared with the error measured
    // there. For a purely quadratic error they agree, so what remains shows the higher-order
    // terms.
    for (std::size_t n = kLattice; n < params.size(); ++n) {
        const auto li = weights(params[n][0]);
        const auto lj = weights(params[n][1]);
        const auto lk = weights(params[n][2]);
        std::array<double, 3> interpolated{};
        for (std::size_t m = 0; m < kLattice; ++m) {
            // Takes the node index apart again: m = 14 gives i = 2, j = 1 and k = 1, the node at
            // parameters (1, 0.5, 0.5).
            const double weight = li[m % 3] * lj[(m / 3) % 3] * lk[m / 9];
            for (std::size_t c = 0; c < 3; ++c) interpolated[c] += weight * error[m][c];
        }
        miss = std::max(miss, std::hypot(interpolated[0] - error[n][0], interpolated[1] - error[n][1],
                                         interpolated[2] - error[n][2]));
    }
    constexpr double kLebesgue = 125.0 / 64.0;
    // Lattice errors of at most 3, 4 and 0 micrometres with no miss at the probes give 1.953 × 5,
    // about 9.8 micrometres. A grid 25 m across is allowed 25 micrometres by the tolerance
    // returned below.
    const double off = kLebesgue * std::hypot(largest[0], largest[1], largest[2]) + 4 * miss;
    if (!std::isfinite(off) || !std::isfinite(extent)) return StraightGridFit{kInfinity, 0.0};
    return StraightGridFit{off, 1e-6 * extent};
}

// Logs both figures along with the outcome, so the log shows by how much a grid kept to or missed
// the tolerance.
void log_grid_road(const std::string& name, const StraightGridFit& fit) {
    TEV_DEBUG(kTarget, fit.holds() ? "Grid drawn straight" : "Grid drawn vertex by vertex",
              tev_helper::log::field("name", name), tev_helper::log::field("straight_off_m", fit.off),
              tev_helper::log::field("tolerance_m", fit.tolerance),
              tev_helper::log::field("vertex_by_vertex", !fit.holds()));
}

// Only ever widens the extent, so points may come in any order and over any number of calls.
void Extent::add(const Point& p) {
    low = Point{std::min(low.x, p.x), std::min(low.y, p.y), std::min(low.z, p.z)};
    high = Point{std::max(high.x, p.x), std::max(high.y, p.y), std::max(high.z, p.z)};
}

// The box means something only once at least one point has been added.
BoundingBox Extent::box() const { return BoundingBox::from_min_max({low, high}); }

// Works on its own copy of the point and takes the same two steps as VertexPlacement::place, so a
// centre found here lies in the frame from which that method subtracts it.
Result<Point> placed_point(const TilesetTransforms& transforms, Point point) {
    if (auto r = transform_points_in_blocks(*transforms.to_crs84, std::span<Point>(&point, 1)); !r)
        return tev_helper::fail(std::move(r).error());
    if (auto r = transform_points_in_blocks(*transforms.to_ecef, std::span<Point>(&point, 1)); !r)
        return tev_helper::fail(std::move(r).error());
    return point;
}

// Places one batch of grid vertices in place and widens both extents on the way. It can be called
// many times for one geometry, and the extents then cover the batches so far. They are complete
// only when the whole grid has been drawn.
Result<void> VertexPlacement::place(std::span<Point> points) {
    if (auto r = transform_points_in_blocks(*transforms.to_crs84, points); !r) return r;
    // The geographic extent has to be taken here, between the two transformations, as the points
    // are in degrees at no other moment.
    for (const auto& p : points) crs84.add(p);
    if (auto r = transform_points_in_blocks(*transforms.to_ecef, points); !r) return r;
    for (auto& p : points) {
        const Point relative{p.x - centre.x, p.y - centre.y, p.z - centre.z};
        // Recorded before the axes are swapped, so the box stays in earth-centred axes like the
        // boxes place_geometry makes.
        ecef.add(relative);
        // Into the content's y-up frame, as every tile's content goes.
        p = Point{relative.x, relative.z, -relative.y};
    }
    return {};
}

// A pure shift by the negated centre, with unit scale and the axes left in order. Subtracting it
// is undone by adding the centre, which simplified_region relies on.
tev_geometry::CustomTransform centring_transform(const std::array<double, 3>& centre) {
    return tev_geometry::CustomTransform(Point{}, Vec3{-centre[0], -centre[1], -centre[2]}, Vec3{1, 1, 1},
                                         tev_geometry::Axis::X, tev_geometry::Axis::Y, tev_geometry::Axis::Z);
}

// Gives the size that tiling thresholds are compared with. For meshes and lines it counts points,
// not triangles or segments; for collections it sums the parts, going down into nested ones.
std::uint64_t element_count(const BufferedGeometry& g) {
    // Grid bounds count samples: |upper - lower| cells per axis.
    auto cells = [](const tev_geometry::GridBound& b) -> std::uint64_t {
        const auto e = b.extents();
        // Bounds without computable extents count as the largest number, so they are treated as
        // too big rather than as empty.
        if (!e) return std::numeric_limits<std::uint64_t>::max();
        std::uint64_t n = 1;
        for (const auto x : *e) {
            // Checks by division before multiplying, since an overflowing product would wrap round
            // to a small count. Extents of 100, 50 and 20 give 100,000. The test for zero keeps
            // the division valid, and a zero extent then makes the count 0.
            if (x != 0 && n > std::numeric_limits<std::uint64_t>::max() / x) return std::numeric_limits<std::uint64_t>::max();
            n *= x;
        }
        return n;
    };
    switch (g.kind()) {
    case GeometryKind::Voxet: return cells(g.get_if<GeometryKind::Voxet>()->bounds);
    case GeometryKind::ElevationGrid: return cells(g.get_if<GeometryKind::ElevationGrid>()->bounds);
    case GeometryKind::Segy3D: return cells(g.get_if<GeometryKind::Segy3D>()->bounds);
    case GeometryKind::SGrid: return g.get_if<GeometryKind::SGrid>()->points.get().size();
    case GeometryKind::Profile:
    case GeometryKind::SubdividedGeometry: {
        const auto* c = g.kind() == GeometryKind::Profile ? g.get_if<GeometryKind::Profile>()
                                                          : g.get_if<GeometryKind::SubdividedGeometry>();
        std::uint64_t n = 0;
        for (const auto& part : c->parts) n += element_count(part);
        return n;
    }
    default: return points_of(g).size();
    }
}

// ---------------------------------------------------------------- levels

namespace lod {

// Fixes the plan of one geometry's tree from its size at the root. One million points, a threshold
// of 10,000 and 3 levels give a ratio of 100 and a factor of about 4.64, so the targets are about
// 215,000, 46,000 and 10,000 points per tile.
LodSettings LodSettings::make(const BufferedGeometry& geometry, std::optional<std::uint64_t> tiling_threshold,
                              std::optional<std::uint8_t> max_lod, std::optional<std::string> texture_path,
                              bool write_normals, bool refine) {
    LodSettings s;
    s.name = geometry.metadata().name;
    s.texture_path = std::move(texture_path);
    s.threshold = tiling_threshold.value_or(kDefaultThreshold);
    s.root_count = element_count(geometry);
    s.write_normals = write_normals;
    // Levels of detail need a mesh that can be simplified, so a geometry other than a TIN gets a
    // flat tree: one cut into tiles and no coarser copies.
    s.flat = !(refine && geometry.kind() == GeometryKind::Tin);
    s.levels = max_lod.value_or(kDefaultLevels);
    const double ratio = static_cast<double>(s.root_count) / static_cast<double>(s.threshold);
    // The geometry already fits one tile. The negated form also takes in NaN, the result when
    // count and threshold are both 0.
    if (!(ratio > 1.0)) {
        s.levels = 0;
        s.factor = 2.0;
    } else if (s.levels == 0) {
        // No refinement at all: the factor is never used.
        s.factor = 2.0;
    } else {
        // The factor is at least 2, so each level at least halves the target. With a ratio of 100
        // and 10 levels the root would be 1.58; it is raised to 2, and the threshold is then
        // reached after about 7 levels, with the later ones left unused.
        s.factor = std::max(std::pow(ratio, 1.0 / static_cast<double>(s.levels)), 2.0);
    }
    return s;
}

// Decides for one node whether it is written as it stands or cut further, and whether it also gets
// a simplified copy to show from afar. The geometry must be in OGC:CRS84 and is left unchanged,
// because the children are cut from it afterwards.
Result<LodDecision> decide(const LodSettings& settings, const BufferedGeometry& geometry, std::uint64_t count,
                           std::uint8_t level, std::optional<std::uint32_t> parent,
                           const tev_geometry::PointTransformation& to_ecef) {
    // In a flat tree the root is cut once, even when it is below the threshold, and its tiles are
    // leaves. The root has no content of its own.
    if (settings.flat) {
        if (level == 0) return LodDecision{Split{std::nullopt, settings.threshold}};
        return LodDecision{Leaf{}};
    }
    // A node is a leaf once its points fit the threshold or the last level is reached. A leaf at
    // the last level may therefore hold more points than the threshold.
    if (!(settings.threshold < count && level < settings.levels)) return LodDecision{Leaf{}};
    // Measured from the root's count and not the node's, so nodes on one level aim at the same
    // tile size however unevenly the points are spread.
    const std::uint64_t target =
        saturating_count(static_cast<double>(settings.root_count) / std::pow(settings.factor, level + 1));
    const auto* tin = geometry.get_if<GeometryKind::Tin>();
    if (tin == nullptr) return LodDecision{Split{std::nullopt, target}};

    // The copy is simplified in earth-centred metres around its centre, not
    // in degrees: quadric errors of mixed degrees and metres make every
    // collapse look wrong, and the geometric error must be in metres.
    namespace ms = tev_algorithms::mesh_simplification;
    // A copy, because simplifying destroys detail that the children still need.
    auto copy = BufferedGeometry::make<GeometryKind::Tin>(*tin);
    auto crs84 = geometry.bounding_box();
    if (!crs84) return tev_helper::fail(std::move(crs84).error());
    if (auto r = transform_points_in_blocks(to_ecef, copy.get_if<GeometryKind::Tin>()->points.mut()); !r)
        return tev_helper::fail(std::move(r).error());
    auto ecef = copy.bounding_box();
    if (!ecef) return tev_helper::fail(std::move(ecef).error());
    auto centre = centre_of(*ecef);
    if (auto r = apply_custom_transform(centring_transform(centre), copy); !r)
        return tev_helper::fail(std::move(r).error());
    auto state = ms::prepare(std::move(*copy.get_if<GeometryKind::Tin>()), false);
    if (!state) return tev_helper::fail(std::move(state).error());
    // The copy aims at the threshold itself, so a coarse tile is about as heavy as a full leaf
    // whatever the size of the node.
    if (auto r = ms::simplify(*state, settings.threshold, 0, 10.0); !r) return tev_helper::fail(std::move(r).error());
    // Has to be read before the next statement, which moves the state away to build the mesh.
    const double error = state->max_error;
    auto simplified = BufferedGeometry::make<GeometryKind::Tin>(ms::into_mesh(std::move(*state)));
    // When not one point was removed, the copy would only repeat the full mesh. The node then goes
    // without content and is just split.
    if (simplified.get_if<GeometryKind::Tin>()->points.get().size() == tin->points.get().size())
        return LodDecision{Split{std::nullopt, target}};

    // The simplified mesh about the centre of its own box.
    auto relative = simplified.bounding_box();
    if (!relative) return tev_helper::fail(std::move(relative).error());
    // Simplifying can shift the box, so the copy is centred a second time about its own middle.
    const auto shift = centre_of(*relative);
    if (auto r = apply_custom_transform(centring_transform(shift), simplified); !r)
        return tev_helper::fail(std::move(r).error());
    relative->o = Point{relative->o.x - shift[0], relative->o.y - shift[1], relative->o.z - shift[2]};
    // Both shifts add up in the stored centre. With a first centre of 100 and a shift of 2, a
    // vertex at 105 is stored as 3, and 102 + 3 gives 105 again.
    for (std::size_t i = 0; i < 3; ++i) centre[i] += shift[i];
    // The simplifier's error is a squared distance, so its root gives metres: an error of 4 stands
    // for 2 m.
    double geometric_error = std::sqrt(error);
    const double diag = diagonal(*relative);
    // The error is held to the diagonal of the copy's box. A diagonal that is NaN is skipped and
    // leaves the simplifier's figure as it is.
    if (!std::isnan(diag)) geometric_error = std::min(geometric_error, diag);
    // The region is the node's: it bounds the simplified copy and every child.
    return LodDecision{
        Split{OwnContent{std::move(simplified), TilePlacement{parent, *crs84, *relative, geometric_error, centre}},
              target}};
}

} // namespace lod

// ---------------------------------------------------------------- tree write

namespace {

// What every node of one geometry's tree shares. Nodes run one after the
// other, so the id counter needs no lock, and ids follow the walk order.
struct TreeContext {
    lod::LodSettings settings;
    TilesetTransforms transforms;
    // Earth-centred back to geographic, for the regions of simplified copies.
    std::shared_ptr<tev_geometry::PointTransformation> from_ecef;
    // Left empty for the surfaces of colour classes, which are written without a property name.
    std::optional<std::string> property_name;
    // The attributes of the geometry as a whole, which child_job puts on each tile cut from it.
    tev_geometry::AttributeList attributes;
    std::uint32_t next_id = 0;
};

// What a finished subtree hands up: the files it wrote and their records. The parent node joins
// the files into its own set and appends the records to its list.
struct NodeOutput {
    FileWriter files;
    std::vector<TileRecord> records;
};

// One tile that is ready to become a node. Its geometry is still in OGC:CRS84, and its position is
// the path of walk numbers from the root, such as "3-0" for tile 0 inside tile 3.
struct ChildInput {
    BufferedGeometry geometry;
    std::string position;
};

// For a geometry called "top" the root is "top", a tile of a flat tree "top_tile_3" and a refined
// one "top_lod_2_tile_3-0". The position differs between the nodes of one tree, which keeps these
// names apart.
std::string content_name(const TreeContext& ctx, std::uint8_t level, const std::string& position) {
    if (level == 0) return ctx.settings.name;
    if (ctx.settings.flat) return fmt::format("{}_tile_{}", ctx.settings.name, position);
    return fmt::format("{}_lod_{}_tile_{}", ctx.settings.name, level, position);
}

// Writes one tile's content and notes its record. The geometry must already be centred as the
// placement says. The records pointer leads to a vector in the caller's coroutine frame, which
// stays alive because the caller awaits this call.
asio::awaitable<Result<FileWriter>> write_content(std::shared_ptr<TreeContext> ctx, BufferedGeometry geometry,
                                                  std::string name, TilePlacement placement, std::uint32_t id,
                                                  FileWriter files, std::vector<TileRecord>* records) {
    geometry.metadata().name = std::move(name);
    GltfFileSettings settings;
    settings.texture_path = ctx->settings.texture_path;
    settings.maximal_free_ram_ratio = 0.75F;
    // The same axis settings as in whole_geometry_settings, so the content of tree tiles and of
    // whole grids lies in one kind of frame.
    settings.z_axis_is_up = false;
    settings.axis_flip = false;
    settings.write_normals = ctx->settings.write_normals;
    settings.property_name = ctx->property_name;
    auto written = co_await write_file_intern(std::move(geometry), files.clone_settings(), std::move(settings));
    if (!written) co_return tev_helper::fail(std::move(written).error());
    // The record below takes the first path, and front() on an empty list would be undefined
    // behaviour.
    tev_helper::invariant(!written->written_files().empty(), "`gltf::write_file_intern` always writes exactly one file");
    // The path is read before the join, which moves the written set away.
    records->push_back(TileRecord{written->written_files().front().generic_string(), std::nullopt, placement, id});
    if (auto r = files.join(std::move(*written)); !r) co_return tev_helper::fail(std::move(r).error());
    co_return std::move(files);
}

// Declared ahead because nodes and children call each other: write_lod_node starts write_child for
// a tile, and that comes back here one level deeper.
asio::awaitable<Result<NodeOutput>> write_lod_node(std::shared_ptr<TreeContext> ctx, BufferedGeometry geometry,
                                                   std::uint8_t level, std::optional<std::uint32_t> parent,
                                                   std::string position, FileWriter files, double parent_error);

// Takes the child by value so that its geometry lives in this coroutine's frame. The sink that
// starts it returns at once, and its own input is gone by the time the work goes on.
asio::awaitable<Result<NodeOutput>> write_child(std::shared_ptr<TreeContext> ctx, ChildInput input, std::uint8_t level,
                                                std::optional<std::uint32_t> parent, FileWriter files,
                                                double parent_error) {
    co_return co_await write_lod_node(std::move(ctx), std::move(input.geometry), level, parent,
                                      std::move(input.position), std::move(files), parent_error);
}

// The geographic box of a simplified copy's own vertices (relative to its
// centre in earth-centred metres).
Result<BoundingBox> simplified_region(const TreeContext& ctx, const BufferedGeometry& simplified,
                                      const std::array<double, 3>& centre) {
    // Works on a copy of the vertices, because the content itself must stay centred for writing.
    const auto own = points_of(simplified);
    std::vector<Point> points(own.begin(), own.end());
    // Undoes the centring first, since the way back to degrees starts from true earth-centred
    // positions.
    for (auto& p : points) p = Point{p.x + centre[0], p.y + centre[1], p.z + centre[2]};
    if (auto r = transform_points_in_blocks(*ctx.from_ecef, points); !r) return tev_helper::fail(std::move(r).error());
    const auto mm = BoundingBox::from_points(points);
    if (!mm) return tev_helper::fail("A simplified tile has no points");
    return BoundingBox::from_min_max(*mm);
}

// Turns one tile of the grid into a child's geometry; none for a tile that
// holds nothing.
Result<std::optional<ChildInput>> child_job(const TreeContext& ctx, tiling::TileGeometry tile, std::string position) {
    // The primitives are held either as a plain number, empty at 0, or as a list with its own
    // empty(). The visitor tells them apart at compile time.
    const bool empty = std::visit(
        [](const auto& p) {
            if constexpr (std::is_same_v<std::decay_t<decltype(p)>, std::uint16_t>) {
                return p == 0;
            } else {
                return p.empty();
            }
        },
        tile.primitives);
    // An empty tile is a success without a value, not an error. The sink then writes no file for
    // it.
    if (empty) return std::optional<ChildInput>();
    // The name set here is the whole geometry's; write_content replaces it with the tile's own.
    tile.set_metadata(ctx.settings.name, ctx.attributes);
    switch (tile.kind) {
    case tiling::TileKind::Triangles:
        return std::optional<ChildInput>(
            ChildInput{BufferedGeometry::make<GeometryKind::Tin>(std::move(tile).into_tin()), std::move(position)});
    case tiling::TileKind::Lines:
        return std::optional<ChildInput>(ChildInput{
            BufferedGeometry::make<GeometryKind::MultiLine>(std::move(tile).into_multi_line()), std::move(position)});
    case tiling::TileKind::Tetrahedra:
        return std::optional<ChildInput>(ChildInput{
            BufferedGeometry::make<GeometryKind::Tetrahedral>(std::move(tile).into_tetrahedral()), std::move(position)});
    case tiling::TileKind::Points: break;
    }
    return std::optional<ChildInput>(
        ChildInput{BufferedGeometry::make<GeometryKind::PointSet>(std::move(tile).into_point_set()), std::move(position)});
}

// Writes one node and everything below it. A leaf is placed and written at once. A node that is
// cut writes its children first and its own simplified copy last, because the copy's region has to
// cover theirs. The geometry comes in OGC:CRS84 and is used up.
asio::awaitable<Result<NodeOutput>> write_lod_node(std::shared_ptr<TreeContext> ctx, BufferedGeometry geometry,
                                                   std::uint8_t level, std::optional<std::uint32_t> parent,
                                                   std::string position, FileWriter files, double parent_error) {
    const std::uint64_t count = element_count(geometry);
    auto decision = lod::decide(ctx->settings, geometry, count, level, parent, *ctx->transforms.to_ecef);
    if (!decision) co_return tev_helper::fail(std::move(decision).error());
    std::vector<TileRecord> records;
    if (std::holds_alternative<lod::Leaf>(*decision)) {
        auto placement = place_geometry(geometry, ctx->transforms, parent);
        if (!placement) co_return tev_helper::fail(std::move(placement).error());
        // The id is taken only after the placement has succeeded. The shared counter moves on for
        // each tile, so ids are unique within the tree.
        const std::uint32_t id = ctx->next_id++;
        auto name = content_name(*ctx, level, position);
        auto written = co_await write_content(ctx, std::move(geometry), std::move(name), *placement, id,
                                              std::move(files), &records);
        if (!written) co_return tev_helper::fail(std::move(written).error());
        co_return NodeOutput{std::move(*written), std::move(records)};
    }
    auto& split = std::get<lod::Split>(*decision);
    // Refinement never coarsens: a child's error is at most its parent's.
    double own_error = parent_error;
    if (split.content) {
        auto& error = split.content->placement.geometric_error;
        // With a parent error of 2 m, an own error of 3 m is lowered to 2 m. The root is given
        // infinity, so its error stays as measured.
        error = std::min(error, parent_error);
        own_error = error;
    }
    // Box and count are taken now because the tiling below moves the geometry away.
    auto box = geometry.bounding_box();
    if (!box) co_return tev_helper::fail(std::move(box).error());
    const auto [lo, hi] = box->envelope();
    std::optional<std::uint32_t> own_id;
    // The id is drawn before the children are written, since their records name it as their
    // parent. A node without content draws none.
    if (split.content) own_id = ctx->next_id++;
    // Without this the next line would divide by zero, or give tiles of infinite size for a count
    // of 0. The target can be 0 when the root's count is divided down below 1.
    if (count == 0 || split.child_target == 0)
        co_return tev_helper::fail("Cannot calculate square params for an empty geometry or zero tiles.");
    // The number of tiles along each side, on the view that points are spread evenly. With 40,000
    // points and a target of 10,000 it is 2, so a tile is half the box wide and high. It need not
    // be whole: at 2.15 the third tile reaches past the box.
    const double n = std::sqrt(static_cast<double>(count) / static_cast<double>(split.child_target));

    using Settings = tiling::TilingSettings<std::optional<ChildInput>, NodeOutput>;
    Settings settings;
    // The grid starts at the west and north edges of the box, and its tile sizes are in degrees.
    // Where n is below 1, a tile is larger than the box.
    settings.mode = tiling::GridMode{lo.x, hi.y, (hi.x - lo.x) / n, (hi.y - lo.y) / n};
    // One child at a time: the walk holds one root-to-leaf path of copies
    // and one tile, whatever the depth, and ids follow the walk.
    settings.sequential = true;
    // The counter, the prefix and the context are captured by reference. They live in this
    // coroutine's frame, which waits for write_tiled to finish, so the callback must not be kept
    // beyond that.
    std::uint64_t walk_index = 0;
    const std::string prefix = position.empty() ? std::string() : position + "-";
    const TreeContext& context = *ctx;
    settings.tile_callback = [&context, &walk_index, &prefix](tiling::TileGeometry tile) {
        // The number goes up for empty tiles too, so the positions of written tiles may have gaps.
        return child_job(context, std::move(tile), prefix + std::to_string(walk_index++));
    };
    const std::uint8_t child_level = static_cast<std::uint8_t>(level + 1);
    const std::optional<std::uint32_t> child_parent = own_id;
    // The children's sets share this one's ledger: a tile written before a
    // later one fails is still this write's own.
    auto seed = std::make_shared<const FileWriter>(files.clone_settings());
    settings = tiling::with_tile_sink<std::optional<ChildInput>, NodeOutput>(
        std::move(settings),
        [ctx, child_level, child_parent, seed, own_error](std::optional<ChildInput> input) -> asio::awaitable<Result<NodeOutput>> {
            // An empty tile still yields an output, one with no records, so the loop over the
            // children needs no special case.
            if (!input) return tiling::ready_write<NodeOutput>(NodeOutput{seed->clone_settings(), {}});
            return write_child(ctx, std::move(*input), child_level, child_parent, seed->clone_settings(), own_error);
        });
    // The geometry is given up here. From now on the node has its box, its count and, if it was
    // simplified, its own copy.
    auto children = co_await tiling::write_tiled<std::optional<ChildInput>, NodeOutput>(std::move(settings),
                                                                                          std::move(geometry));
    if (!children) co_return tev_helper::fail(std::move(children).error());
    for (auto& child : *children) {
        records.insert(records.end(), std::make_move_iterator(child.records.begin()),
                       std::make_move_iterator(child.records.end()));
        // The child's records are taken out before its files are joined, and each join makes the
        // child's files part of this node's set.
        if (auto r = files.join(std::move(child.files)); !r) co_return tev_helper::fail(std::move(r).error());
    }
    if (split.content) {
        // The region holds the simplified copy, which the simplifier may move
        // out of the node's own box, and every child's region, written
        // first: loaders cull by it.
        auto region = simplified_region(*ctx, split.content->geometry, split.content->placement.centre);
        if (!region) co_return tev_helper::fail(std::move(region).error());
        // Only direct children name this id as their parent; records from deeper levels carry
        // other ids and are passed over.
        for (const auto& record : records) {
            if (record.placement.parent == own_id) *region = BoundingBox::union_of(*region, record.placement.crs84_bounds);
        }
        // Has to be set before the placement is copied for write_content, because the record keeps
        // that copy.
        split.content->placement.crs84_bounds = *region;
        auto name = content_name(*ctx, level, position);
        auto placement = split.content->placement;
        // The node's own record lands behind those of its children although its id is lower, so
        // the order of the list is not the order of the ids.
        auto written = co_await write_content(ctx, std::move(split.content->geometry), std::move(name), placement,
                                              *own_id, std::move(files), &records);
        if (!written) co_return tev_helper::fail(std::move(written).error());
        co_return NodeOutput{std::move(*written), std::move(records)};
    }
    co_return NodeOutput{std::move(files), std::move(records)};
}

// For grids and collections points_of gives an empty span, so this looks only at kinds that carry
// points.
Result<void> check_finite_geometry(const BufferedGeometry& geometry) {
    return gltf_point_and_mesh::check_finite(geometry.metadata().name, points_of(geometry));
}

// The name and attributes are copies, needed for the result after the geometry has been moved into
// the writer.
struct Prepared {
    TilesetTransforms transforms;
    std::string name;
    tev_geometry::AttributeList attributes;
};

// Brings a geometry into the state that place_geometry and write_lod_node expect, with its
// coordinates in OGC:CRS84. The finite check comes first, so bad input is reported before a
// coordinate is transformed.
Result<Prepared> prepare_geometry(const Tiles3dWriter& writer, BufferedGeometry& geometry) {
    if (auto r = check_finite_geometry(geometry); !r) return tev_helper::fail(std::move(r).error());
    auto transforms = tileset_transforms(writer.srs, writer.srs_check);
    if (!transforms) return tev_helper::fail(std::move(transforms).error());
    if (auto r = apply_transformation(transforms->to_crs84, geometry); !r) return tev_helper::fail(std::move(r).error());
    return Prepared{std::move(*transforms), geometry.metadata().name, geometry.metadata().attributes};
}

// Writes one geometry as a tree of its own, with its own context and ids from 0. The result lists
// the records of the whole tree, and the joined file set goes back to the caller for the next
// geometry.
asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_lod_tiles(std::shared_ptr<Tiles3dWriter> writer,
                                                                              FileWriter files,
                                                                              BufferedGeometry geometry,
                                                                              bool segment) {
    auto prepared = prepare_geometry(*writer, geometry);
    if (!prepared) co_return tev_helper::fail(std::move(prepared).error());
    auto ctx = std::make_shared<TreeContext>();
    // The factory's writer has no colour map: TINs are always refined.
    (void)segment;
    ctx->settings = lod::LodSettings::make(geometry, writer->tiling_threshold, writer->max_lod, writer->texture_path,
                                           writer->write_normals, true);
    ctx->transforms = prepared->transforms;
    auto from_ecef = gdal_transformation(ecef_definition(), crs84_definition());
    if (!from_ecef) co_return tev_helper::fail(std::move(from_ecef).error());
    ctx->from_ecef = std::move(*from_ecef);
    // A colour class surface is written without the property name; its caller passes segment as
    // true.
    if (!segment) ctx->property_name = writer->property_name;
    ctx->attributes = prepared->attributes;
    // The root starts at level 0 with an empty position, which gives it the plain name, and
    // without a parent. The infinite parent error sets no limit on its own.
    auto root = co_await write_lod_node(ctx, std::move(geometry), 0, std::nullopt, std::string(), std::move(files),
                                        std::numeric_limits<double>::infinity());
    if (!root) co_return tev_helper::fail(std::move(root).error());
    WrittenGeometry result{WrittenGeometry::Kind::Tiles, std::move(prepared->name), std::move(prepared->attributes),
                           std::move(root->records), {}};
    co_return std::pair<WrittenGeometry, FileWriter>(std::move(result), std::move(root->files));
}

// The glTF settings of a grid written whole into one tile: the writer's
// texture, normals and colouring, the axes as the tileset's own transform
// expects them.
// An upper bound of what the tileset adds for a geometry written whole:
// its frame once, and for each of its files (a voxet's three at most) a
// record of the file's URI, its placement's numbers and the geometry's
// name and attributes (texts escaped at most six bytes a byte).
std::uint64_t tileset_entry_bound(const tev_geometry::CommonData& metadata) {
    // A name of 10 bytes gives 6 × 74 = 444. Without attributes the function then returns 16,384 +
    // 3 × (4,096 + 444) = 30,004 bytes.
    std::uint64_t named = 6 * (metadata.name.size() + 64);
    for (const auto& [key, value] : metadata.attributes) {
        const auto* text = std::get_if<std::string>(&value);
        // Text values count with their length. Other values have to fit into the flat 128 bytes
        // per attribute: a key of 5 bytes with a text of 20 adds 6 × 25 + 128 = 278.
        named += 6 * (key.to_string().size() + (text != nullptr ? text->size() : 0)) + 128;
    }
    return 16 * 1024 + 3 * (4096 + named);
}

// Shared by the straight and the vertex-by-vertex road, so a grid gets the same look whichever one
// it takes.
GltfFileSettings whole_geometry_settings(const Tiles3dWriter& writer) {
    GltfFileSettings settings;
    settings.texture_path = writer.texture_path;
    settings.z_axis_is_up = false;
    settings.axis_flip = false;
    settings.write_normals = writer.write_normals;
    settings.property_name = writer.property_name;
    settings.colour_map = writer.colour_map;
    return settings;
}

// A voxet or SEG-Y cube without colour map: the glTF writer's three files,
// every section drawn with vertices of its own and each vertex taken from
// the SRS through OGC:CRS84 into earth-centred metres one by one. A grid
// kept straight in earth-centred metres parts from the earth it stands on:
// its far side leans by about depth × extent / R and its middle sags by
// extent² / 8R (1.5 m at 200 km depth over 50 m, 8 m over 20 km).
asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_grid_vertex_by_vertex(
    std::shared_ptr<Tiles3dWriter> writer, FileWriter files, BufferedGeometry geometry) {
    // The geometry is not transformed here and stays in its source SRS. The glTF writer makes the
    // vertices, and the callback below places them, so a transformation beforehand would be
    // applied twice.
    auto transforms = tileset_transforms(writer->srs, writer->srs_check);
    if (!transforms) co_return tev_helper::fail(std::move(transforms).error());
    std::string name = geometry.metadata().name;
    tev_geometry::AttributeList attributes = geometry.metadata().attributes;
    // The tile's centre: the grid box's centre, placed.
    auto box = geometry.bounding_box();
    if (!box) co_return tev_helper::fail(std::move(box).error());
    // The centre is found in the source SRS and then placed as a single point. It need not be the
    // exact middle of the placed vertices; it only has to lie near them to keep the numbers small.
    const auto middle = centre_of(*box);
    auto centre = placed_point(*transforms, Point{middle[0], middle[1], middle[2]});
    if (!centre) co_return tev_helper::fail(std::move(centre).error());
    // Shared between the callback, which fills the extents while the file is written, and this
    // function, which reads them afterwards.
    auto placement_state = std::make_shared<VertexPlacement>(VertexPlacement{*transforms, *centre, {}, {}});
    GltfFileSettings settings = whole_geometry_settings(*writer);
    // Read from the metadata before the geometry is moved into the writer.
    settings.reserved_bytes = tileset_entry_bound(geometry.metadata());
    settings.place_grid_vertices = [placement_state](std::span<Point> points) -> Result<void> {
        return placement_state->place(points);
    };
    auto written = co_await write_file_intern(std::move(geometry), files.clone_settings(), std::move(settings));
    if (!written) co_return tev_helper::fail(std::move(written).error());
    // The boxes are taken only after the write has finished, since before that the extents do not
    // yet cover the grid. The error is 0 because the grid is drawn in full.
    const TilePlacement placement{std::nullopt, placement_state->crs84.box(), placement_state->ecef.box(), 0.0,
                                  {centre->x, centre->y, centre->z}};
    WrittenGeometry result{WrittenGeometry::Kind::Tiles, std::move(name), std::move(attributes), {}, {}};
    std::uint32_t id = 0;
    // The files of one grid share one centre and therefore one placement. They get the ids 0, 1, 2
    // in the order written and have no parent.
    for (const auto& path : written->written_files())
        result.tile_records.push_back(TileRecord{path.generic_string(), std::nullopt, placement, id++});
    if (auto r = files.join(std::move(*written)); !r) co_return tev_helper::fail(std::move(r).error());
    co_return std::pair<WrittenGeometry, FileWriter>(std::move(result), std::move(files));
}

// Voxets and SEG-Y lines and cubes without colour map: the glTF writer's
// files of the whole geometry, all placed alike. A voxet or cube whose
// straight drawing would part from the earth by more than the tolerance is
// drawn vertex by vertex instead.
asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_whole(std::shared_ptr<Tiles3dWriter> writer,
                                                                          FileWriter files, BufferedGeometry geometry) {
    // The fit is measured for lattices alone. A 2-D line skips it, because its points are
    // transformed one by one in any case.
    if (geometry.kind() == GeometryKind::Voxet || geometry.kind() == GeometryKind::Segy3D) {
        auto transforms = tileset_transforms(writer->srs, writer->srs_check);
        if (!transforms) co_return tev_helper::fail(std::move(transforms).error());
        const auto* grid = geometry.kind() == GeometryKind::Voxet ? geometry.get_if<GeometryKind::Voxet>()
                                                                  : geometry.get_if<GeometryKind::Segy3D>();
        auto fit = straight_grid_fit(*grid, *transforms);
        if (!fit) co_return tev_helper::fail(std::move(fit).error());
        log_grid_road(geometry.metadata().name, *fit);
        // The geometry has not been transformed up to this point, which the vertex-by-vertex road
        // needs.
        if (!fit->holds()) {
            co_return co_await write_grid_vertex_by_vertex(std::move(writer), std::move(files), std::move(geometry));
        }
    }
    auto prepared = prepare_geometry(*writer, geometry);
    if (!prepared) co_return tev_helper::fail(std::move(prepared).error());
    // Afterwards the geometry is centred in earth-centred metres, so the glTF writer below gets it
    // ready to draw and needs no vertex callback.
    auto placement = place_geometry(geometry, prepared->transforms, std::nullopt);
    if (!placement) co_return tev_helper::fail(std::move(placement).error());
    GltfFileSettings settings = whole_geometry_settings(*writer);
    settings.reserved_bytes = tileset_entry_bound(geometry.metadata());
    auto written = co_await write_file_intern(std::move(geometry), files.clone_settings(), std::move(settings));
    if (!written) co_return tev_helper::fail(std::move(written).error());
    WrittenGeometry result{WrittenGeometry::Kind::Tiles, std::move(prepared->name), std::move(prepared->attributes),
                           {}, {}};
    std::uint32_t id = 0;
    // The paths are read before the join takes the written set away. The files get the same
    // placement and differ in their id.
    for (const auto& path : written->written_files())
        result.tile_records.push_back(TileRecord{path.generic_string(), std::nullopt, *placement, id++});
    if (auto r = files.join(std::move(*written)); !r) co_return tev_helper::fail(std::move(r).error());
    co_return std::pair<WrittenGeometry, FileWriter>(std::move(result), std::move(files));
}

// A grid cut into one surface per colour class; each surface is a refined
// TIN tree of its own.
asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_colour_segments(
    std::shared_ptr<Tiles3dWriter> writer, FileWriter files, BufferedGeometry grid, tev_geometry::Colormap map) {
    auto segmentable = tev_algorithms::segmentation::segmentable(grid);
    if (!segmentable) co_return tev_helper::fail("Unsupported segmentation for fuzzy grid");
    auto segments = segmentable->convert_to_property_isofaces(std::move(map), true, 0.5F);
    if (!segments) co_return tev_helper::fail(std::move(segments).error());
    // The conversion can succeed and still have no segmentation to offer for the grid; that is
    // reported like an unsupported kind.
    if (!*segments) co_return tev_helper::fail("Unsupported segmentation for fuzzy grid");
    WrittenGeometry group{WrittenGeometry::Kind::Group, grid.metadata().name, grid.metadata().attributes, {}, {}};
    for (auto& segment : **segments) {
        // The file set goes into each surface's tree and comes back with its files added, so the
        // segments are written strictly one after the other. One failure ends the whole group.
        auto written = co_await write_lod_tiles(writer, std::move(files),
                                                BufferedGeometry::make<GeometryKind::Tin>(std::move(segment)), true);
        if (!written) co_return tev_helper::fail(std::move(written).error());
        group.children.push_back(std::move(written->first));
        files = std::move(written->second);
    }
    co_return std::pair<WrittenGeometry, FileWriter>(std::move(group), std::move(files));
}

// A coloured SEG-Y 2-D section: the ribbon textured with its traces,
// placed like any tile.
asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_coloured_section(
    std::shared_ptr<Tiles3dWriter> writer, FileWriter files, BufferedGeometry section) {
    // Checked before the ribbon is made, as the section's own points are what it is built from.
    if (auto r = check_finite_geometry(section); !r) co_return tev_helper::fail(std::move(r).error());
    // Name and attributes are copied first because the section is moved away when the ribbon is
    // built.
    std::string name = section.metadata().name;
    tev_geometry::AttributeList attributes = section.metadata().attributes;
    // The ribbon is made in the source SRS, and its surface is then transformed like a mesh.
    // Texture coordinates and image do not depend on the position and are passed on unchanged.
    auto ribbon = gltf_segy2d::segy2d_ribbon(std::move(*section.get_if<GeometryKind::Segy2D>()), *writer->colour_map,
                                             writer->property_name);
    if (!ribbon) co_return tev_helper::fail(std::move(ribbon).error());
    auto surface = BufferedGeometry::make<GeometryKind::Tin>(std::move(ribbon->surface));
    auto transforms = tileset_transforms(writer->srs, writer->srs_check);
    if (!transforms) co_return tev_helper::fail(std::move(transforms).error());
    if (auto r = apply_transformation(transforms->to_crs84, surface); !r) co_return tev_helper::fail(std::move(r).error());
    auto placement = place_geometry(surface, *transforms, std::nullopt);
    if (!placement) co_return tev_helper::fail(std::move(placement).error());
    // The surface is turned to y-up here because it goes straight to write_textured_surface and
    // not through write_file_intern. The placement was made before the turn, so its box keeps the
    // earth-centred axes.
    if (auto r = apply_custom_transform(*y_up_transform(), surface); !r) co_return tev_helper::fail(std::move(r).error());
    auto written = co_await gltf_helper::write_textured_surface(std::move(*surface.get_if<GeometryKind::Tin>()),
                                                                std::move(ribbon->texture_coordinates),
                                                                std::move(ribbon->image), files.clone_settings());
    if (!written) co_return tev_helper::fail(std::move(written).error());
    tev_helper::invariant(!written->files.written_files().empty(), "a textured surface is one file");
    WrittenGeometry result{WrittenGeometry::Kind::Tiles, std::move(name), std::move(attributes), {}, {}};
    result.tile_records.push_back(
        TileRecord{written->files.written_files().front().generic_string(), std::nullopt, *placement, 0});
    if (auto r = files.join(std::move(written->files)); !r) co_return tev_helper::fail(std::move(r).error());
    co_return std::pair<WrittenGeometry, FileWriter>(std::move(result), std::move(files));
}

asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_geometry(std::shared_ptr<Tiles3dWriter> writer,
                                                                             FileWriter files,
                                                                             BufferedGeometry geometry,
                                                                             bool in_profile,
                                                                             std::optional<Vec3> normal);

// A polygon-marked multi-line, or a line of a profile: each connected
// polyline becomes a surface or a ribbon, written as a tree of its own.
asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_polylines(std::shared_ptr<Tiles3dWriter> writer,
                                                                              FileWriter files,
                                                                              tev_geometry::LineMesh lines,
                                                                              bool polygon,
                                                                              std::optional<Vec3> normal) {
    // This reference may lead into the metadata of lines, so the number is copied out before lines
    // is moved below.
    const auto& id_value =
        tev_geometry::attribute_lookup(lines.metadata.attributes, ObjectAttributeKey(ObjectAttributeKey::Kind::Id));
    // Without a whole-number id the value -1 is passed on to the triangulation.
    const std::int64_t id = std::holds_alternative<std::int64_t>(id_value) ? std::get<std::int64_t>(id_value) : -1;
    WrittenGeometry group{WrittenGeometry::Kind::Group, lines.metadata.name, lines.metadata.attributes, {}, {}};
    auto polylines = tev_geometry::buffered_geometry::mesh::multiline_to_polylines(std::move(lines));
    if (!polylines) co_return tev_helper::fail(std::move(polylines).error());
    for (auto& polyline : *polylines) {
        // Only a starting value, as the shape needs some content; both branches below replace it.
        BufferedGeometry shape = BufferedGeometry::make<GeometryKind::PointSet>(tev_geometry::BufferedPointSet{});
        if (polygon) {
            auto surface = triangulate_polygon(std::move(polyline), writer->enforce_triangulation, id);
            if (!surface) co_return tev_helper::fail(std::move(surface).error());
            shape = std::move(*surface);
        } else {
            // Needs the points, so it has to run before the polyline is moved into the ribbon.
            auto units = ribbon_units(writer->srs, polyline.points);
            if (!units) co_return tev_helper::fail(std::move(units).error());
            shape = line_to_ribbon(std::move(polyline), normal, *units);
        }
        // Every polyline is a tree of its own, so its ids start again at 0 and its result becomes
        // one child of the group.
        auto written = co_await write_lod_tiles(writer, std::move(files), std::move(shape), false);
        if (!written) co_return tev_helper::fail(std::move(written).error());
        group.children.push_back(std::move(written->first));
        files = std::move(written->second);
    }
    co_return std::pair<WrittenGeometry, FileWriter>(std::move(group), std::move(files));
}

// Chooses the road by kind and by the colour settings. Kinds that cannot be tiled directly are
// turned into a mesh first, and collections call back into this function for their members. The
// flag in_profile and the normal matter only for lines.
asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_geometry(std::shared_ptr<Tiles3dWriter> writer,
                                                                             FileWriter files,
                                                                             BufferedGeometry geometry,
                                                                             bool in_profile,
                                                                             std::optional<Vec3> normal) {
    switch (geometry.kind()) {
    case GeometryKind::ElevationGrid: {
        // An elevation grid becomes a TIN, which gives it levels of detail like any other mesh.
        auto tin = tev_geometry::buffered_geometry::convert_to_tin(
            std::move(*geometry.get_if<GeometryKind::ElevationGrid>()));
        if (!tin) co_return tev_helper::fail(std::move(tin).error());
        co_return co_await write_lod_tiles(std::move(writer), std::move(files), std::move(*tin), false);
    }
    case GeometryKind::SGrid: {
        if (writer->colour_map) {
            // The map is copied before the call. Within one argument list the writer could be
            // moved from before its map is read.
            auto map = *writer->colour_map;
            co_return co_await write_colour_segments(std::move(writer), std::move(files), std::move(geometry),
                                                     std::move(map));
        }
        // Without colours a structured grid shows as its outer surface.
        auto surface = tev_algorithms::segmentation::segment_grid(*geometry.get_if<GeometryKind::SGrid>(), false, 0);
        if (!surface) co_return tev_helper::fail(std::move(surface).error());
        co_return co_await write_lod_tiles(std::move(writer), std::move(files), std::move(*surface), false);
    }
    case GeometryKind::Voxet:
        // A voxet has three roads: cut into one surface per colour class when segmentation is
        // asked for, textured slices with a colour map alone, and the whole grid without one.
        if (writer->colour_map && writer->voxet_segmentation) {
            auto map = *writer->colour_map;
            co_return co_await write_colour_segments(std::move(writer), std::move(files), std::move(geometry),
                                                     std::move(map));
        }
        if (writer->colour_map)
            co_return co_await write_textured_slices(std::move(writer), std::move(files), std::move(geometry));
        co_return co_await write_whole(std::move(writer), std::move(files), std::move(geometry));
    case GeometryKind::Segy2D:
        if (writer->colour_map)
            co_return co_await write_coloured_section(std::move(writer), std::move(files), std::move(geometry));
        co_return co_await write_whole(std::move(writer), std::move(files), std::move(geometry));
    case GeometryKind::Segy3D:
        if (writer->colour_map)
            co_return co_await write_textured_slices(std::move(writer), std::move(files), std::move(geometry));
        co_return co_await write_whole(std::move(writer), std::move(files), std::move(geometry));
    case GeometryKind::Profile:
    case GeometryKind::SubdividedGeometry: {
        // The two collection kinds share one type. The accessor for the kind that does not apply
        // gives null, so the other one is used.
        auto* parts = geometry.get_if<GeometryKind::Profile>() != nullptr
                          ? geometry.get_if<GeometryKind::Profile>()
                          : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // Copied because the parts are moved into objects_to_write, while a group may still need
        // the name and attributes.
        const std::string name = parts->metadata.name;
        const auto attributes = parts->metadata.attributes;
        auto objects = tev_geometry::objects_to_write(std::move(*parts), {"3D Tiles", "glb", files.column_ledger()});
        if (!objects) co_return tev_helper::fail(std::move(objects).error());
        // A single object is written in place of the collection, without a group around it. It
        // keeps the profile flag and the normal.
        if (objects->size() == 1) {
            co_return co_await write_geometry(std::move(writer), std::move(files), std::move(objects->front()),
                                              in_profile, normal);
        }
        // Different grids: a group of tiles each, as a profile's parts.
        WrittenGeometry group{WrittenGeometry::Kind::Group, name, attributes, {}, {}};
        for (auto& object : *objects) {
            // The writer is passed as a copy of the shared pointer, because the next object needs
            // it too.
            auto written = co_await write_geometry(writer, std::move(files), std::move(object), in_profile, normal);
            if (!written) co_return tev_helper::fail(std::move(written).error());
            group.children.push_back(std::move(written->first));
            files = std::move(written->second);
        }
        co_return std::pair<WrittenGeometry, FileWriter>(std::move(group), std::move(files));
    }
    case GeometryKind::MultiLine: {
        // Exactly "polygon": any other spelling or value is written as lines.
        const auto& shape = geometry.metadata().attribute(ObjectAttributeKey(ObjectAttributeKey::Kind::ShapeType));
        const auto* text = std::get_if<std::string>(&shape);
        const bool polygon = text != nullptr && *text == "polygon";
        // Within a profile, plain lines are drawn as ribbons too. Elsewhere they leave the switch
        // and are tiled as lines.
        if (polygon || in_profile) {
            co_return co_await write_polylines(std::move(writer), std::move(files),
                                               std::move(*geometry.get_if<GeometryKind::MultiLine>()), polygon, normal);
        }
        break;
    }
    default: break;
    }
    // Reached by points, TINs, tetrahedral meshes and plain lines, which the tiling can cut
    // directly.
    co_return co_await write_lod_tiles(std::move(writer), std::move(files), std::move(geometry), false);
}

} // namespace

// Writes one geometry and adds one result to the shared writer. The writer is changed on the way,
// so calls that share it must follow one another. On an error no result is added.
asio::awaitable<Result<FileWriter>> write_glb_tiles(std::shared_ptr<Tiles3dWriter> writer, FileWriter files,
                                                    BufferedGeometry geometry) {
    report_no_place(files, "3D Tiles hold glTF meshes of positions, colours and normals, and each object's "
                           "attributes as tile metadata, not its vertex or cell values");
    if (auto* profile = geometry.get_if<GeometryKind::Profile>()) {
        // A name set beforehand stays; the profile's name only fills a gap.
        if (!writer->tileset_name) writer->tileset_name = profile->metadata.name;
        WrittenGeometry group{WrittenGeometry::Kind::Group, profile->metadata.name, profile->metadata.attributes, {}, {}};
        // One normal for every line of the profile: its position line's.
        const auto normal = profile_normal(profile->parts);
        // The parts are moved out one by one, so the normal above has to be worked out while they
        // are still whole.
        for (auto& part : profile->parts) {
            auto written = co_await write_geometry(writer, std::move(files), std::move(part), true, normal);
            if (!written) co_return tev_helper::fail(std::move(written).error());
            group.children.push_back(std::move(written->first));
            files = std::move(written->second);
        }
        // The group is added once every part has been written, so the results never hold half a
        // profile.
        writer->results.push_back(std::move(group));
        co_return std::move(files);
    }
    auto written = co_await write_geometry(writer, std::move(files), std::move(geometry), false, std::nullopt);
    if (!written) co_return tev_helper::fail(std::move(written).error());
    writer->results.push_back(std::move(written->first));
    co_return std::move(written->second);
}

// Carries over just the fields named here. The rest, such as the texture, the colour map and the
// tileset name, stay as the constructor leaves them.
Tiles3dWriter make_writer(srs::SrsDescription srs, Tiles3dSettings settings) {
    Tiles3dWriter writer(std::move(srs), std::move(settings.base_uri));
    writer.tiling_threshold = settings.tiling_threshold;
    writer.geometric_error_exaggeration = settings.geometric_error_exaggeration;
    writer.max_lod = settings.max_lod;
    writer.write_normals = settings.write_normals;
    writer.enforce_triangulation = settings.enforce_triangulation;
    writer.voxet_segmentation = settings.voxet_segmentation;
    return writer;
}

namespace {

// Writes a tileset that holds a single geometry, from naming to finalise. The writer comes by
// value, so the results gathered here belong to this call alone.
asio::awaitable<Result<FileWriter>> write_single_tileset(Tiles3dWriter writer, FileWriter files,
                                                         BufferedGeometry geometry) {
    auto copy = std::make_shared<Tiles3dWriter>(std::move(writer));
    if (!copy->tileset_name) copy->tileset_name = geometry.metadata().name;
    auto written = co_await write_glb_tiles(copy, std::move(files), std::move(geometry));
    if (!written) co_return tev_helper::fail(std::move(written).error());
    files = std::move(*written);
    // Runs after the content is written, as it needs the collected results. It takes the writer
    // over and works on the joined file set.
    if (auto r = finalise(std::move(*copy), files); !r) co_return tev_helper::fail(std::move(r).error());
    co_return std::move(files);
}

// Wraps the writer as a reusable template. Each write copies it, so one object can write many
// tilesets without mixing their results.
class SingleTilesetWriter final : public BoxedWriter<BufferedGeometry>::Interface {
public:
    explicit SingleTilesetWriter(Tiles3dWriter writer) : writer_(std::move(writer)) {}
    // Reports the type of the wrapped writer, not of this wrapper, so callers that compare types
    // see Tiles3dWriter.
    [[nodiscard]] std::type_index type_id() const override { return typeid(Tiles3dWriter); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        return write_single_tileset(writer_, std::move(files), std::move(geometry));
    }

private:
    Tiles3dWriter writer_;
};

// Collects many geometries in one tileset. All writes share one writer, whose results grow with
// each call: begin_archive may name the tileset, write_boxed adds geometries, and finish closes
// it.
class TilesetArchiveWriter final : public MultigeometryWriter {
public:
    explicit TilesetArchiveWriter(Tiles3dWriter writer) : writer_(std::make_shared<Tiles3dWriter>(std::move(writer))) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(Tiles3dWriter); }
    // Every kind is accepted, since write_geometry picks the road for each geometry on its own.
    Result<void> set_geometry_kind(GeometryKind) override { return {}; }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        // The archive's name is used only when the settings gave none.
        if (!writer_->tileset_name) writer_->tileset_name = std::string(name);
        return files;
    }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        // The coroutine gets its own share of the writer, so the results end up in the one that
        // finish reads.
        return write_glb_tiles(writer_, std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        // The writer is moved from here, so finish is to be called once, after the last write.
        co_return finalise(std::move(*writer_), files);
    }

private:
    std::shared_ptr<Tiles3dWriter> writer_;
};

} // namespace

// For callers that write one geometry per tileset; the writer is held as const and copied for each
// write.
BoxedWriter<BufferedGeometry> boxed_tiles3d_writer(Tiles3dWriter writer) {
    return BoxedWriter<BufferedGeometry>(std::make_shared<const SingleTilesetWriter>(std::move(writer)));
}

// For callers that put several geometries into one tileset; the object returned carries state and
// serves one archive.
std::unique_ptr<MultigeometryWriter> tiles3d_archive_writer(Tiles3dWriter writer) {
    return std::make_unique<TilesetArchiveWriter>(std::move(writer));
}

} // namespace tev_writers::gltf::tiles3d
