#include "tev_intersection/property_sections/horizontal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <numbers>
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
#include "tev_geometryhelper/triangle.hpp"
#include "tev_helper/log.hpp"
#include "tev_intersection/sections/general.hpp"

namespace tev_intersection::property_sections::horizontal {
namespace {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;
namespace sg = tev_geometry::buffered_geometry::s_grid;
using tev_geometry::primitive_based::Plane;
using tev_geometry::primitive_based::plane_through;
using tev_geometry::primitive_based::Side;
using tev_geometry::primitive_based::side_of;
using tev_geometryhelper::checks::Point2D;

using BoxPoint = bg::model::point<double, 3, bg::cs::cartesian>;
using Box = bg::model::box<BoxPoint>;
using CellBox = std::pair<Box, std::uint64_t>;
using CellTree = bgi::rtree<CellBox, bgi::quadratic<16>>;

// The cell edges and the face diagonals that split each face into the two
// triangles below, in the order their crossings are collected.
constexpr std::array<std::array<std::uint8_t, 2>, 18> kSegments{{{0, 1}, {0, 3}, {2, 0}, {2, 3}, {3, 1}, {4, 5},
                                                                  {4, 7}, {6, 4}, {6, 7}, {7, 5}, {0, 4}, {1, 5},
                                                                  {2, 6}, {3, 7}, {1, 4}, {3, 6}, {3, 5}, {2, 4}}};
// Two triangles per face, both opposite faces first, then the four between.
constexpr std::array<std::array<std::uint8_t, 3>, 12> kFaceTriangles{{{0, 1, 3}, {0, 3, 2}, {4, 5, 7}, {4, 7, 6},
                                                                      {0, 2, 4}, {2, 4, 6}, {1, 3, 5}, {3, 5, 7},
                                                                      {0, 1, 4}, {1, 4, 5}, {2, 3, 6}, {3, 6, 7}}};
// The six tetrahedra around the diagonal from corner 0 to corner 7, as the
// grid's solid conversion splits a cell.
constexpr std::array<std::array<std::uint8_t, 4>, 6> kTetrahedra{
    {{0, 1, 5, 7}, {0, 5, 4, 7}, {0, 2, 3, 7}, {0, 3, 1, 7}, {0, 4, 6, 7}, {0, 6, 2, 7}}};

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

// The bounding faces of one tetrahedron, none where a face has no plane
// (a flat tetrahedron then holds nothing).
struct TetraFaces {
    std::array<std::optional<Plane>, 4> planes;

    // Faces included. The faces point inwards for a cell of a right-handed
    // grid; a grid whose w axis runs down mirrors its cells and turns every
    // face outwards. A point on no face's outer side is inside either way:
    // no point lies below all four faces of a tetrahedron that has a volume.
    [[nodiscard]] bool contains(const Point& p) const {
        for (const auto& pl : planes) {
            if (!pl) return false;
        }
        bool below = false;
        bool above = false;
        for (const auto& pl : planes) {
            const Side side = side_of(*pl, p);
            below = below || side == Side::Below;
            above = above || side == Side::Above;
        }
        return !below || !above;
    }
};

TetraFaces tetra_faces(const std::array<Point, 8>& c, const std::array<std::uint8_t, 4>& t) {
    const Point& p0 = c[t[0]];
    const Point& p1 = c[t[1]];
    const Point& p2 = c[t[2]];
    const Point& p3 = c[t[3]];
    return TetraFaces{{plane_through(p0, p2, p1), plane_through(p0, p1, p3), plane_through(p1, p2, p3),
                       plane_through(p0, p3, p2)}};
}

// Everything one task reuses from candidate to candidate.
struct Scratch {
    std::vector<CellBox> candidates;
    std::vector<Point2D> points;
    struct Keyed {
        double angle;
        Point2D p;
    };
    std::vector<Keyed> keyed;
    std::vector<std::array<Point, 3>> fan;
};

// The polygon of one triangle inside one cell, as 2-D points in collection
// order.
void collect_points(const std::array<Point, 3>& tri, const std::array<Point, 8>& c, std::vector<Point2D>& out) {
    namespace tr = tev_geometryhelper::triangle;
    out.clear();
    for (const auto& s : kSegments) {
        if (auto hit = tr::segment_intersection(c[s[0]], c[s[1]], tri[0], tri[1], tri[2])) {
            out.push_back(Point2D{hit->x, hit->y});
        }
    }
    static constexpr std::array<std::array<std::uint8_t, 2>, 3> kEdges{{{0, 1}, {1, 2}, {0, 2}}};
    for (const auto& f : kFaceTriangles) {
        for (const auto& e : kEdges) {
            if (auto hit = tr::segment_intersection(tri[e[0]], tri[e[1]], c[f[0]], c[f[1]], c[f[2]])) {
                out.push_back(Point2D{hit->x, hit->y});
            }
        }
    }
    std::array<TetraFaces, 6> tetras;
    for (std::size_t k = 0; k < kTetrahedra.size(); ++k) tetras[k] = tetra_faces(c, kTetrahedra[k]);
    for (const Point& p : tri) {
        if (std::any_of(tetras.begin(), tetras.end(), [&](const TetraFaces& t) { return t.contains(p); })) {
            out.push_back(Point2D{p.x, p.y});
        }
    }
}

// Orders the points by their angle around the first lowest one (angles in
// [0, 2π), equal angles by x, stable) and merges consecutive repeats.
void order_around_pivot(std::vector<Point2D>& points, std::vector<Scratch::Keyed>& keyed) {
    std::size_t pivot = 0;
    for (std::size_t i = 1; i < points.size(); ++i) {
        if (points[i].y < points[pivot].y) pivot = i;
    }
    const Point2D origin = points[pivot];
    keyed.clear();
    for (const Point2D& p : points) {
        double angle = std::atan2(p.y - origin.y, p.x - origin.x);
        if (angle < 0.0) angle += 2.0 * std::numbers::pi;
        keyed.push_back(Scratch::Keyed{angle, p});
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const Scratch::Keyed& a, const Scratch::Keyed& b) {
        if (a.angle != b.angle) return a.angle < b.angle;
        return a.p.x < b.p.x;
    });
    points.clear();
    for (const auto& k : keyed) {
        if (!points.empty() && points.back().x == k.p.x && points.back().y == k.p.y) continue;
        points.push_back(k.p);
    }
}

// Whether `q` lies on one of the face's triangles: on its plane (to a few
// rounding errors of the cell's coordinates: the piece was lifted onto the
// section's plane, not the face's), and inside it seen from above.
bool on_face(const std::array<Point, 8>& c, const std::array<std::array<std::uint8_t, 3>, 2>& face, const Point& q) {
    double scale = 1.0;
    for (const Point& p : c) scale = std::max({scale, std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)});
    const double slack = 1e-9 * scale;
    for (const auto& f : face) {
        const Point& a = c[f[0]];
        const Point& b = c[f[1]];
        const Point& d = c[f[2]];
        const auto plane = plane_through(a, b, d);
        if (!plane || std::fabs(plane->n.u * q.x + plane->n.v * q.y + plane->n.w * q.z + plane->d) > slack) continue;
        const double det = (b.x - a.x) * (d.y - a.y) - (d.x - a.x) * (b.y - a.y);
        if (approximately_zero(det)) continue;
        const double s = ((q.x - a.x) * (d.y - a.y) - (d.x - a.x) * (q.y - a.y)) / det;
        const double t = ((b.x - a.x) * (q.y - a.y) - (q.x - a.x) * (b.y - a.y)) / det;
        constexpr double kSlack = 1e-9;
        if (s >= -kSlack && t >= -kSlack && s + t <= 1.0 + kSlack) return true;
    }
    return false;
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
        const Box box{BoxPoint{std::min({tri[0].x, tri[1].x, tri[2].x}), std::min({tri[0].y, tri[1].y, tri[2].y}),
                               std::min({tri[0].z, tri[1].z, tri[2].z})},
                      BoxPoint{std::max({tri[0].x, tri[1].x, tri[2].x}), std::max({tri[0].y, tri[1].y, tri[2].y}),
                               std::max({tri[0].z, tri[1].z, tri[2].z})}};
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
            collect_points(tri, *c, s.points);
            if (s.points.size() < 3) continue;
            order_around_pivot(s.points, s.keyed);
            if (s.points.size() < 3) continue;
            const std::vector<Point> lifted = sections::general::lift_to_plane(s.points, coefficients);
            s.fan.clear();
            for (std::size_t i = 1; i + 1 < lifted.size(); ++i) s.fan.push_back({lifted[0], lifted[i], lifted[i + 1]});
            const auto kept = sections::general::non_degenerate_triangles(s.fan, cell);
            // Huge coordinates can overflow on the way (lifting, areas): a
            // piece that is not all finite numbers has no place to be drawn.
            for (const SectionTriangle& t : kept) {
                if (!finite_point(t.a) || !finite_point(t.b) || !finite_point(t.c)) continue;
                if (claimed_above(cell, *c, t)) continue;
                out.push_back(t);
            }
        }
    }

private:
    // A section on the face between two layers touches the cells on both
    // sides: the cell above the face keeps it, so that each point of the
    // plan is covered once. A piece on the top face (in world z) of its
    // cell is left to the live cell across that face, where there is one
    // and it shares the face's corners (not across a split of the nodes).
    [[nodiscard]] bool claimed_above(std::uint64_t cell, const std::array<Point, 8>& c, const SectionTriangle& t) const {
        if (cw_ < 2 || cu_ * cv_ == 0) return false;
        double lower = 0.0, upper = 0.0;
        for (std::size_t k = 0; k < 4; ++k) {
            lower += c[k].z;
            upper += c[k + 4].z;
        }
        const bool w_up = upper > lower;
        const std::uint64_t w = cell / (cu_ * cv_);
        if (w_up ? w + 1 >= cw_ : w == 0) return false;
        static constexpr std::array<std::array<std::uint8_t, 3>, 2> kUpperW{{{4, 5, 7}, {4, 7, 6}}};
        static constexpr std::array<std::array<std::uint8_t, 3>, 2> kLowerW{{{0, 1, 3}, {0, 3, 2}}};
        const Point centroid{(t.a.x + t.b.x + t.c.x) / 3.0, (t.a.y + t.b.y + t.c.y) / 3.0,
                             (t.a.z + t.b.z + t.c.z) / 3.0};
        if (!on_face(c, w_up ? kUpperW : kLowerW, centroid)) return false;
        const std::uint64_t across = w_up ? cell + cu_ * cv_ : cell - cu_ * cv_;
        const auto a = sg::cell_corners(grid_, across, dead_);
        if (!a) return false;
        for (std::size_t k = 0; k < 4; ++k) {
            const Point& ours = c[w_up ? k + 4 : k];
            const Point& theirs = (*a)[w_up ? k : k + 4];
            if (ours.x != theirs.x || ours.y != theirs.y || ours.z != theirs.z) return false;
        }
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
