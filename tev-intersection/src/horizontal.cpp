#include "tev_intersection/property_sections/horizontal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/geometry/core/cs.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tev_algorithms/segmentation.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"
#include "tev_intersection/sections/general.hpp"

namespace tev_intersection::property_sections::horizontal {
namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
namespace sg = tev_geometry::buffered_geometry::s_grid;
using tev_geometry::primitive_based::plane_through;
using tev_geometryhelper::checks::Point2D;

using BoxPoint = bg::model::point<double, 3, bg::cs::cartesian>;
using Box = bg::model::box<BoxPoint>;
using CellBox = std::pair<Box, std::uint64_t>;
using CellTree = bgi::rtree<CellBox, bgi::quadratic<16>>;

// The six tetrahedra around the diagonal from corner 0 to corner 7, as the
// grid's solid conversion splits a cell. Neighbouring cells split the face
// they share along the same diagonal, so the tetrahedra of all cells fill
// the grid without gaps or overlaps.
constexpr std::array<std::array<std::uint8_t, 4>, 6> kTetrahedra{
    {{0, 1, 5, 7}, {0, 5, 4, 7}, {0, 2, 3, 7}, {0, 3, 1, 7}, {0, 4, 6, 7}, {0, 6, 2, 7}}};
// Each face of a tetrahedron (t0, t1, t2, t3) by its corners' positions, and
// the position of the corner opposite it.
constexpr std::array<std::array<std::uint8_t, 4>, 4> kTetraFaces{{{0, 1, 2, 3}, {0, 1, 3, 2}, {1, 2, 3, 0}, {0, 2, 3, 1}}};
// Distances up to this share of the coordinates' size count as zero:
// far above the rounding of a lowered surface or a tilted face, far below
// any layer a grid holds.
constexpr double kRelativeTolerance = 1e-12;

bool finite_point(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

// The box of the eight corners; none when a corner is not a number, so that
// such a cell never becomes a candidate.
std::optional<Box> corner_box(const std::array<Point, 8>& corners) {
    Point lo = corners[0];
    Point hi = corners[0];
    for (const Point& p : corners) {
        if (!finite_point(p)) return std::nullopt;
        lo = Point{std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = Point{std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    return Box{BoxPoint{lo.x, lo.y, lo.z}, BoxPoint{hi.x, hi.y, hi.z}};
}

double max_abs(std::span<const Point> points) {
    double m = 1.0;
    for (const Point& p : points) m = std::max({m, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    return m;
}

bool coordinate_less(const Point& a, const Point& b) {
    if (a.x != b.x) return a.x < b.x;
    if (a.y != b.y) return a.y < b.y;
    return a.z < b.z;
}

// One face of a tetrahedron as a plane, its normal pointing inwards. The
// plane is computed from the face's corners in coordinate order, so the two
// cells on either side of a face get it bit for bit, only turned: a point's
// signed distance is then exactly the negative in the other cell, and both
// cells agree on which points lie on the face.
// Distances are taken from the face's first corner, so that coordinates
// far from the origin do not round them away.
struct FacePlane {
    double nx = 0.0, ny = 0.0, nz = 0.0;
    Point anchor{};
    double tolerance = 0.0;

    [[nodiscard]] double distance(const Point& p) const {
        return nx * (p.x - anchor.x) + ny * (p.y - anchor.y) + nz * (p.z - anchor.z);
    }
    // A piece lying in a face shared with a live neighbour belongs to the
    // cell above it; for an upright face, to the cell on its greater x, then y.
    [[nodiscard]] bool inside_looks_up() const {
        if (nz != 0.0) return nz > 0.0;
        if (nx != 0.0) return nx > 0.0;
        return ny > 0.0;
    }
};

// None for a face without a plane or a flat tetrahedron (its opposite
// corner on the face's plane): such a tetrahedron holds nothing.
std::optional<FacePlane> face_plane(std::array<Point, 3> f, const Point& opposite, double scale) {
    std::sort(f.begin(), f.end(), coordinate_less);
    const double ux = f[1].x - f[0].x, uy = f[1].y - f[0].y, uz = f[1].z - f[0].z;
    const double vx = f[2].x - f[0].x, vy = f[2].y - f[0].y, vz = f[2].z - f[0].z;
    double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
    const double length = std::sqrt(nx * nx + ny * ny + nz * nz);
    if (!(length > 0.0) || !std::isfinite(length)) return std::nullopt;
    nx /= length;
    ny /= length;
    nz /= length;
    FacePlane plane{nx, ny, nz, f[0], kRelativeTolerance * std::max(scale, max_abs(f))};
    const double side = plane.distance(opposite);
    if (!(std::fabs(side) > plane.tolerance)) return std::nullopt;
    if (side < 0.0) {
        plane.nx = -nx;
        plane.ny = -ny;
        plane.nz = -nz;
    }
    return plane;
}

// Everything one task reuses from candidate to candidate.
struct Scratch {
    std::vector<CellBox> candidates;
    std::vector<Point> polygon;
    std::vector<Point> clipped;
    std::vector<double> distances;
    std::vector<Point2D> points;
    std::vector<Point2D> hull;
    std::vector<std::array<Point, 3>> fan;
};

// Cuts `polygon` (convex, on the triangle's plane) to the inner side of
// `plane`. Points within the tolerance count as on it and stay. A polygon
// lying wholly in the plane stays when `keep_on_plane` says so, else goes.
template <typename KeepOnPlane>
void clip(std::vector<Point>& polygon, const FacePlane& plane, Scratch& s, KeepOnPlane&& keep_on_plane) {
    s.distances.clear();
    bool all_on = true;
    bool any_out = false;
    for (const Point& p : polygon) {
        double dist = plane.distance(p);
        if (std::fabs(dist) <= plane.tolerance) dist = 0.0;
        all_on = all_on && dist == 0.0;
        any_out = any_out || dist < 0.0;
        s.distances.push_back(dist);
    }
    if (all_on) {
        if (!keep_on_plane()) polygon.clear();
        return;
    }
    if (!any_out) return;
    s.clipped.clear();
    const std::size_t n = polygon.size();
    for (std::size_t i = 0; i < n; ++i) {
        const Point& a = polygon[i];
        const Point& b = polygon[(i + 1) % n];
        const double da = s.distances[i];
        const double db = s.distances[(i + 1) % n];
        if (da >= 0.0) s.clipped.push_back(a);
        if ((da > 0.0 && db < 0.0) || (da < 0.0 && db > 0.0)) {
            const double t = da / (da - db);
            s.clipped.push_back(Point{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y), a.z + t * (b.z - a.z)});
        }
    }
    std::swap(polygon, s.clipped);
}

double cross2(const Point2D& o, const Point2D& a, const Point2D& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Twice the area of a polygon seen from above, and its largest extent.
bool thinner_than(std::span<const Point> polygon, double tolerance) {
    double twice_area = 0.0;
    double extent = 0.0;
    // About the first corner: far from the origin the products of the
    // coordinates themselves would drown the area in their rounding.
    const Point& o = polygon[0];
    for (std::size_t i = 1; i + 1 < polygon.size(); ++i) {
        const Point& a = polygon[i];
        const Point& b = polygon[i + 1];
        twice_area += (a.x - o.x) * (b.y - o.y) - (b.x - o.x) * (a.y - o.y);
    }
    for (const Point& p : polygon) extent = std::max({extent, std::fabs(p.x - o.x), std::fabs(p.y - o.y)});
    // A strip of width w and length l has twice the area 2·w·l.
    return !(std::fabs(twice_area) > 2.0 * tolerance * extent);
}

// The convex outline of `points`, counter-clockwise from its lowest point
// (the leftmost of equal ones), corners that lie on the line through their
// neighbours (to the tolerance) left out: they would only add slivers to
// the fan.
void convex_outline(std::vector<Point2D>& points, std::vector<Point2D>& hull, double tolerance) {
    std::sort(points.begin(), points.end(), [](const Point2D& a, const Point2D& b) {
        return a.x != b.x ? a.x < b.x : a.y < b.y;
    });
    points.erase(std::unique(points.begin(), points.end()), points.end());
    hull.clear();
    if (points.size() < 3) return;
    hull.resize(2 * points.size());
    std::size_t k = 0;
    for (const Point2D& p : points) {
        while (k >= 2 && cross2(hull[k - 2], hull[k - 1], p) <= 0.0) --k;
        hull[k++] = p;
    }
    for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
        while (k >= lower && cross2(hull[k - 2], hull[k - 1], points[i]) <= 0.0) --k;
        hull[k++] = points[i];
    }
    hull.resize(k - 1);
    for (bool changed = true; changed && hull.size() >= 3;) {
        changed = false;
        for (std::size_t i = 0; i < hull.size() && hull.size() >= 3; ++i) {
            const Point2D& prev = hull[(i + hull.size() - 1) % hull.size()];
            const Point2D& next = hull[(i + 1) % hull.size()];
            const double chord = std::hypot(next.x - prev.x, next.y - prev.y);
            const bool near_prev = std::hypot(hull[i].x - prev.x, hull[i].y - prev.y) <= tolerance;
            if (near_prev || std::fabs(cross2(prev, hull[i], next)) <= tolerance * chord) {
                hull.erase(hull.begin() + static_cast<std::ptrdiff_t>(i));
                changed = true;
                --i;
            }
        }
    }
    if (hull.size() < 3) {
        hull.clear();
        return;
    }
    const auto lowest = std::min_element(hull.begin(), hull.end(), [](const Point2D& a, const Point2D& b) {
        return a.y != b.y ? a.y < b.y : a.x < b.x;
    });
    std::rotate(hull.begin(), lowest, hull.end());
}

class Sectioner {
public:
    Sectioner(const tev_geometry::BufferedSGrid& grid, std::span<const std::uint8_t> dead, const CellTree& tree)
        : grid_(grid), dead_(dead), tree_(tree) {
        if (const auto nodes = grid.bounds.extents()) {
            const auto cells_along = [&](std::size_t axis) { return (*nodes)[axis] > 0 ? (*nodes)[axis] - 1 : 0; };
            cu_ = cells_along(0);
            cv_ = cells_along(1);
            cw_ = cells_along(2);
            if (cu_ * cv_ * cw_ != dead.size()) cu_ = cv_ = cw_ = 0;
        }
    }

    void pieces(const std::array<Point, 3>& corners, double height, Scratch& s, std::vector<SectionTriangle>& out) const {
        std::array<Point, 3> tri = corners;
        for (Point& p : tri) p.z -= height;
        // Decided here: a triangle with a coordinate that is not a finite
        // number has no place among the cells.
        if (!std::all_of(tri.begin(), tri.end(), finite_point)) return;
        const auto plane = plane_through(tri[0], tri[1], tri[2]);
        if (!plane) return;
        // A vertical triangle (the sides of a grid's hull) cannot carry 2-D
        // points back up onto its plane: it gives no pieces.
        if (approximately_zero(plane->n.w)) return;
        if (tree_.empty()) return;
        const std::array<Point, 3> tri_points = tri;
        const double scale = max_abs(tri_points);
        // Widened by the tolerance: a surface on a face, lowered with a
        // rounding, still finds the cells on both sides of the face.
        const double grow = kRelativeTolerance * scale;
        const Box box{BoxPoint{std::min({tri[0].x, tri[1].x, tri[2].x}) - grow,
                               std::min({tri[0].y, tri[1].y, tri[2].y}) - grow,
                               std::min({tri[0].z, tri[1].z, tri[2].z}) - grow},
                      BoxPoint{std::max({tri[0].x, tri[1].x, tri[2].x}) + grow,
                               std::max({tri[0].y, tri[1].y, tri[2].y}) + grow,
                               std::max({tri[0].z, tri[1].z, tri[2].z}) + grow}};
        s.candidates.clear();
        // Depth first through the nodes whose envelopes meet the box, closed
        // intervals: touching cells are candidates too.
        tree_.query(bgi::intersects(box), std::back_inserter(s.candidates));
        const sections::general::PlaneCoefficients coefficients{plane->n.u, plane->n.v, plane->n.w, plane->d};
        for (const CellBox& candidate : s.candidates) {
            const std::uint64_t cell = candidate.second;
            const auto c = sg::cell_corners(grid_, cell, dead_);
            // Only included cells went into the tree.
            tev_helper::invariant(c.has_value(), "we skipped collapsed cells before");
            const double tolerance = kRelativeTolerance * std::max(scale, max_abs(*c));
            cell_points(tri, cell, *c, scale, tolerance, s);
            convex_outline(s.points, s.hull, tolerance);
            if (s.hull.size() < 3) continue;
            const std::vector<Point> lifted = sections::general::lift_to_plane(s.hull, coefficients);
            s.fan.clear();
            for (std::size_t i = 1; i + 1 < lifted.size(); ++i) s.fan.push_back({lifted[0], lifted[i], lifted[i + 1]});
            const auto kept = sections::general::non_degenerate_triangles(s.fan, cell);
            // Huge coordinates can overflow on the way (lifting, areas): a
            // piece that is not all finite numbers has no place to be drawn.
            for (const SectionTriangle& t : kept) {
                if (!finite_point(t.a) || !finite_point(t.b) || !finite_point(t.c)) continue;
                out.push_back(t);
            }
        }
    }

private:
    // The corners (seen from above) of the triangle's parts inside the
    // cell's tetrahedra. Each part is the triangle cut to the inner side of
    // the tetrahedron's four faces; parts thinner than the tolerance (the
    // triangle only touching an edge or a face) add nothing. The triangle's
    // own corners stand for points within the tolerance of them, so that a
    // triangle inside one cell comes back with its own corners.
    void cell_points(const std::array<Point, 3>& tri, std::uint64_t cell, const std::array<Point, 8>& c, double scale,
                     double tolerance, Scratch& s) const {
        s.points.clear();
        for (const auto& t : kTetrahedra) {
            s.polygon.assign(tri.begin(), tri.end());
            for (const auto& f : kTetraFaces) {
                const std::array<std::uint8_t, 3> face{t[f[0]], t[f[1]], t[f[2]]};
                const auto plane = face_plane({c[face[0]], c[face[1]], c[face[2]]}, c[t[f[3]]], scale);
                if (!plane) {
                    s.polygon.clear();
                    break;
                }
                clip(s.polygon, *plane, s, [&] { return keeps_piece_on_face(cell, c, face, *plane); });
                if (s.polygon.size() < 3) break;
            }
            if (s.polygon.size() < 3 || thinner_than(s.polygon, tolerance)) continue;
            for (const Point& p : s.polygon) {
                Point2D q{p.x, p.y};
                for (const Point& corner : tri) {
                    if (std::fabs(corner.x - q.x) <= tolerance && std::fabs(corner.y - q.y) <= tolerance) {
                        q = Point2D{corner.x, corner.y};
                    }
                }
                s.points.push_back(q);
            }
        }
    }

    // A piece lying in one of the cell's faces touches the cells on both
    // sides: exactly one of them keeps it, so that each point of the plan is
    // covered once. Faces inside the cell and faces without a live cell
    // across them that shares their corners (the grid's outside, a dead
    // cell, a split of the nodes) keep it; between two live cells the one
    // above the face does (across an upright face, the one on its greater
    // x, then y). Both cells compute the face's plane alike, so they
    // decide alike.
    [[nodiscard]] bool keeps_piece_on_face(std::uint64_t cell, const std::array<Point, 8>& c,
                                           const std::array<std::uint8_t, 3>& face, const FacePlane& plane) const {
        if (cu_ * cv_ * cw_ == 0) return true;
        const unsigned all = face[0] & face[1] & face[2];
        const unsigned any = face[0] | face[1] | face[2];
        const std::array<std::uint64_t, 3> index{cell % cu_, cell / cu_ % cv_, cell / (cu_ * cv_)};
        const std::array<std::uint64_t, 3> count{cu_, cv_, cw_};
        const std::array<std::uint64_t, 3> stride{1, cu_, cu_ * cv_};
        for (unsigned axis = 0; axis < 3; ++axis) {
            const unsigned bit = 1U << axis;
            const bool upper = (all & bit) != 0;
            if (!upper && (any & bit) != 0) continue;
            if (upper ? index[axis] + 1 >= count[axis] : index[axis] == 0) return true;
            const std::uint64_t across = upper ? cell + stride[axis] : cell - stride[axis];
            const auto a = sg::cell_corners(grid_, across, dead_);
            if (!a) return true;
            for (unsigned k = 0; k < 8; ++k) {
                if (((k & bit) != 0) != upper) continue;
                const Point& ours = c[k];
                const Point& theirs = (*a)[k ^ bit];
                if (ours.x != theirs.x || ours.y != theirs.y || ours.z != theirs.z) return true;
            }
            return plane.inside_looks_up();
        }
        // A face through the cell's diagonal lies inside the cell.
        return true;
    }

    const tev_geometry::BufferedSGrid& grid_;
    std::span<const std::uint8_t> dead_;
    const CellTree& tree_;
    std::uint64_t cu_ = 0, cv_ = 0, cw_ = 0;
};

// The included cells of a grid in an R-tree, with the dead mask the corner
// lookups need; built once per grid.
struct CellIndex {
    std::vector<std::uint8_t> dead;
    CellTree tree;
};

tev_helper::Result<CellIndex> build_cell_index(const tev_geometry::BufferedSGrid& grid) {
    auto dead = sg::dead_cells(grid);
    if (!dead) return std::unexpected(std::move(dead.error()));
    std::vector<CellBox> boxes;
    for (std::uint64_t cell = 0; cell < dead->size(); ++cell) {
        const auto corners = sg::cell_corners(grid, cell, *dead);
        if (!corners) continue;
        if (auto box = corner_box(*corners)) boxes.emplace_back(*box, cell);
    }
    // Bulk loading packs the tree once, far better than insertion one by one.
    return CellIndex{std::move(*dead), CellTree(boxes.begin(), boxes.end())};
}

std::vector<SectionTriangle> cut_by_cells(const tev_geometry::BufferedSGrid& grid, const CellIndex& index,
                                          const tev_geometry::TinMesh& surface, double height) {
    const auto& points = surface.points.get();
    const auto& triangles = surface.primitives.get();
    const Sectioner sectioner(grid, index.dead, index.tree);
    // Fixed ranges, each filling its own list, so the result keeps triangle
    // order whatever the pool does.
    constexpr std::size_t kRange = 256;
    const std::size_t ranges = (triangles.size() + kRange - 1) / kRange;
    std::vector<std::vector<SectionTriangle>> per_range(ranges);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ranges, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        Scratch scratch;
        for (std::size_t k = r.begin(); k != r.end(); ++k) {
            const std::size_t end = std::min(triangles.size(), (k + 1) * kRange);
            for (std::size_t i = k * kRange; i < end; ++i) {
                const auto& v = triangles[i].vertices;
                // A surface from outside may name points it does not have.
                if (v[0] >= points.size() || v[1] >= points.size() || v[2] >= points.size()) continue;
                sectioner.pieces({points[v[0]], points[v[1]], points[v[2]]}, height, scratch, per_range[k]);
            }
        }
    });
    std::size_t total = 0;
    for (const auto& r : per_range) total += r.size();
    std::vector<SectionTriangle> out;
    out.reserve(total);
    for (auto& r : per_range) out.insert(out.end(), r.begin(), r.end());
    return out;
}

} // namespace

tev_helper::Result<std::vector<SectionTriangle>> surface_section(const tev_geometry::BufferedSGrid& grid,
                                                                 const tev_geometry::TinMesh& surface, double height) {
    auto index = build_cell_index(grid);
    if (!index) return std::unexpected(std::move(index.error()));
    return cut_by_cells(grid, *index, surface, height);
}

namespace detail {
tev_geometry::TinMesh take_hull_tin(tev_geometry::BufferedGeometry hull) {
    auto* tin = hull.get_if<tev_geometry::GeometryKind::Tin>();
    tev_helper::invariant(tin != nullptr,
                          "internal error: entered unreachable code: `convert_to_hull_mesh` creates a TIN");
    return std::move(*tin);
}
} // namespace detail

struct HorizontalSection::Impl {
    const tev_geometry::BufferedSGrid* grid = nullptr;
    tev_geometry::TinMesh hull;
    CellIndex index;
};

HorizontalSection::HorizontalSection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HorizontalSection::HorizontalSection(HorizontalSection&&) noexcept = default;
HorizontalSection& HorizontalSection::operator=(HorizontalSection&&) noexcept = default;
HorizontalSection::~HorizontalSection() = default;

namespace {

// The grid's top in world z when its w axis points up: the upper-w face of
// the highest live cell of every (u, v) column, as the lower-w faces are a
// w-down grid's top. The w axis points up when the mean z of the live
// cells' corners 4–7 lies above that of their corners 0–3; otherwise (w
// down, flat, nothing live) none.
std::optional<tev_geometry::TinMesh> upper_w_top(const tev_geometry::BufferedSGrid& grid,
                                                 std::span<const std::uint8_t> dead) {
    const auto nodes = grid.bounds.extents();
    if (!nodes) return std::nullopt;
    const auto cells_along = [&](std::size_t axis) { return (*nodes)[axis] > 0 ? (*nodes)[axis] - 1 : 0; };
    const std::uint64_t cu = cells_along(0), cv = cells_along(1), cw = cells_along(2);
    if (cu * cv * cw != dead.size()) return std::nullopt;
    // Both sums run over the same cells, so they compare as the means do.
    double lower = 0.0, upper = 0.0;
    for (std::uint64_t cell = 0; cell < dead.size(); ++cell) {
        const auto c = sg::cell_corners(grid, cell, dead);
        if (!c) continue;
        for (int k = 0; k < 4; ++k) {
            lower += (*c)[static_cast<std::size_t>(k)].z;
            upper += (*c)[static_cast<std::size_t>(k) + 4].z;
        }
    }
    if (!(upper > lower)) return std::nullopt;
    std::vector<Point> corners;
    for (std::uint64_t v = 0; v < cv; ++v) {
        for (std::uint64_t u = 0; u < cu; ++u) {
            for (std::uint64_t w = cw; w-- > 0;) {
                const auto c = sg::cell_corners(grid, u + cu * (v + cv * w), dead);
                if (!c) continue;
                // Corners 4–7 are (0, 0), (1, 0), (0, 1), (1, 1) on the face;
                // split along 4–7 as the lower-w faces are along 0–3, so
                // that a grid and its mirror give the same pieces.
                corners.insert(corners.end(), {(*c)[4], (*c)[5], (*c)[7], (*c)[4], (*c)[7], (*c)[6]});
                break;
            }
        }
    }
    return tev_geometry::TinMesh::from_triangle_soup(grid.metadata.name, grid.metadata.origin, std::move(corners), {},
                                                     {}, grid.metadata.temporal_z_axis);
}

} // namespace

tev_helper::Result<HorizontalSection> HorizontalSection::prepare(const tev_geometry::BufferedSGrid& grid) {
    auto index = build_cell_index(grid);
    if (!index) return std::unexpected(std::move(index.error()));
    // Sections start from the grid's top in world z, whichever way its w
    // axis points.
    if (auto top = upper_w_top(grid, index->dead)) {
        return HorizontalSection(std::make_unique<Impl>(Impl{&grid, std::move(*top), std::move(*index)}));
    }
    auto hull = tev_algorithms::segmentation::segment_grid(grid, false, 2);
    if (!hull) return std::unexpected(std::move(hull.error()));
    return HorizontalSection(
        std::make_unique<Impl>(Impl{&grid, detail::take_hull_tin(std::move(*hull)), std::move(*index)}));
}

tev_helper::Result<std::optional<Pieces>> HorizontalSection::at(double height) const {
    Pieces pieces = cut_by_cells(*impl_->grid, impl_->index, impl_->hull, height);
    if (pieces.empty()) return std::nullopt;
    return pieces;
}

tev_helper::Result<std::optional<Pieces>> horizontal_section(const tev_geometry::BufferedSGrid& grid, double height) {
    auto prepared = HorizontalSection::prepare(grid);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return prepared->at(height);
}

} // namespace tev_intersection::property_sections::horizontal
