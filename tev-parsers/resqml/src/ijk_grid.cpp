/*
 * Decides whether an IJK grid is a regular lattice and, if so, returns its cell counts, origin and
 * orientation. voxet_lattice first asks check_voxet_compatible to rule out gaps and splits, then
 * checks sizes and point count, takes the lattice from the four nodes that span cell (0, 0, 0),
 * and compares further nodes with it. All comparisons are made on points after the local CRS
 * transform. Flat node numbers run with i fastest, then j, then k, in both the single-point and
 * the block checks, and the two must keep agreeing on that.
 */
#include "tev_parsers/resqml/ijk_grid.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "tev_parsers/resqml/common.hpp"
#include "tev_parsers/resqml/properties.hpp"
#include "tev_parsers/resqml/reader_body.hpp"

namespace tev_parsers::resqml {

// Looks at records and relationships only, no arrays, so it is cheap enough to run before any node
// is read.
tev_helper::Result<void> check_voxet_compatible(const Record& grid, const ObjectStore& store,
                                                std::span<const Relationship> relationships) {
    if (grid.record("KGaps")) return tev_helper::fail("IJK grid contains K-gaps: This grid cannot be parsed as a voxet.");
    const auto* geometry = grid.record("Geometry");
    // Remembered, not refused at once, so that the loop can name split nodes and split faces
    // together when a grid has both.
    const bool split_nodes = geometry && geometry->record("SplitCoordinateLines");
    constexpr auto kRefusal = "The geometry {} and cannot be parsed as voxet (try parsing as sgrid).";
    const auto targets = relationship_targets(relationships);
    for (const auto* sub : collect_sub_representations(targets, store)) {
        const auto* patch = sub->object.record->record("SubRepresentationPatch");
        const auto* indices = patch ? patch->record("ElementIndices") : nullptr;
        const auto* element = indices ? indices->get<IndexableElement>("IndexableElement") : nullptr;
        // A sub-representation whose elements are pillars is taken as the sign of split faces.
        // Patches lacking ElementIndices or the element kind are passed over.
        if (element && element->kind == IndexableKind::Pillars) {
            return tev_helper::fail(
                fmt::format(kRefusal, split_nodes ? "has split nodes and split faces" : "has split faces"));
        }
    }
    if (split_nodes) return tev_helper::fail(fmt::format(kRefusal, "has split nodes"));
    return {};
}

namespace {

// Node (i, j, k) against origin + i·u + j·v + k·w (a plain function: the
// check runs once per node).
struct LatticeTest {
    Point3d o;
    tev_geometry::Vec3 u;
    tev_geometry::Vec3 v;
    tev_geometry::Vec3 w;
    // A length in the units of the placed coordinates; voxet_lattice sets it from the size of the
    // first cell.
    double tolerance = 0;

    [[nodiscard]] bool on(const Point3d& p, std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
        const double fi = static_cast<double>(i);
        const double fj = static_cast<double>(j);
        const double fk = static_cast<double>(k);
        // The outer letter names the grid axis and the inner one the coordinate: w.u is how far x
        // moves per step in k.
        const double ex = p.x - (o.x + fi * u.u + fj * v.u + fk * w.u);
        const double ey = p.y - (o.y + fi * u.v + fj * v.v + fk * w.v);
        const double ez = p.z - (o.z + fi * u.w + fj * v.w + fk * w.w);
        // Squares are compared, which spares a root per node. A NaN coordinate makes the
        // comparison false, so a node without coordinates counts as off the lattice.
        return ex * ex + ey * ey + ez * ez <= tolerance * tolerance;
    }
};

// The first node of a block (node `first` on, i fastest, then j, then k)
// off the lattice, as (i, j, k).
std::optional<std::array<std::uint64_t, 3>> first_off(std::span<const Point3d> block, std::uint64_t first,
                                                      std::uint64_t nu, std::uint64_t nv, const LocalCrsTransform& crs,
                                                      const LatticeTest& test) {
    const LocalCrsTransform t = crs;
    // Splits the flat number into indices once; the loop then only counts up. With nu = 3 and nv =
    // 2, first = 10 gives i = 1, j = 1, k = 1, and indeed 1 + 3·1 + 6·1 = 10.
    std::uint64_t i = first % nu;
    std::uint64_t j = first / nu % nv;
    std::uint64_t k = first / nu / nv;
    for (const auto& stored : block) {
        if (!test.on(t.place(stored), i, j, k)) return std::array<std::uint64_t, 3>{i, j, k};
        if (++i == nu) {
            i = 0;
            if (++j == nv) {
                j = 0;
                ++k;
            }
        }
    }
    return std::nullopt;
}

} // namespace

// Errors come in two sorts. Those passed through refuse carry the kNotAVoxet context and mean the
// grid is readable but not regular; the others are returned as they are and mean broken data or a
// failed read.
tev_helper::Result<VoxetLattice> voxet_lattice(const StoredObject& rep, const ObjectStore& store, ArrayFiles& files) {
    using namespace ijk_grid_body;
    const Record& grid = *rep.object.record;
    const std::string id = tev_helper::to_string(rep.object.uuid());
    const auto refuse = [](tev_helper::Error reason) -> tev_helper::Result<VoxetLattice> {
        return std::unexpected(std::move(reason).context(kNotAVoxet));
    };
    if (auto ok = check_voxet_compatible(grid, store, rep.relationships); !ok) return refuse(ok.error());
    auto sizes = grid_sizes(grid);
    if (!sizes) return std::unexpected(std::move(sizes).error());
    const IjkSizes s = *sizes;
    const Record* geometry = grid.record("Geometry");
    const auto* points = geometry ? geometry->get<PointDataset>("Points") : nullptr;
    const auto* crs_ref = geometry ? geometry->get<DataObjectReference>("LocalCrs") : nullptr;
    if (!points || !crs_ref) return tev_helper::fail("missing field `Points`");
    // Settles which offset of a lattice belongs to which grid axis, since the accessor below
    // numbers its nodes by that order.
    auto order = ijk_lattice_order(*points, s, s.nk, id, files);
    if (!order) return std::unexpected(std::move(order).error());
    auto count = points->point_count(files, store);
    if (!count) return std::unexpected(std::move(count).error());
    // One layer of nodes more than there are cell layers: 12 pillars and nk = 4 ask for 12 · 5 =
    // 60 points. The product is checked, because the sizes come from the document.
    auto expected = checked_mul(s.pillars, s.nk + 1);
    if (!expected) return std::unexpected(std::move(expected).error());
    if (*count != *expected) {
        return tev_helper::failf("Broken voxet: Point count is {} but grid size is ({}, {}, {})", *count, s.ni, s.nj,
                                 s.nk);
    }
    // Has to precede the corner reads. With nk = 0 the points form a single layer, and flat number
    // s.pillars, the node above the first, would already be past the end.
    if (s.ni == 0 || s.nj == 0 || s.nk == 0) {
        return refuse(tev_helper::Error::format("IJK grid {} has no cells along I, J or K", id));
    }
    // The pillar mask is held a byte a pillar where it is read.
    if (const auto* pillar_defined = geometry->get<Dataset>("PillarGeometryIsDefined")) {
        if (auto fits = constant_fits(*pillar_defined, id, "pillars", 1); !fits) return std::unexpected(fits.error());
    }
    auto crs = local_crs_transform(crs_ref->uuid, store);
    if (!crs) return std::unexpected(std::move(crs).error());

    auto accessor = points->read_points(files, store, *order);
    if (!accessor) return std::unexpected(std::move(accessor).error());
    // Reads a node by flat number and moves it through the CRS transform, so origin, edges and
    // tolerance all live in the same coordinates as the nodes later tested.
    const auto placed = [&](std::uint64_t flat) -> tev_helper::Result<Point3d> {
        auto p = (*accessor)(flat);
        if (!p) return p;
        return crs->place(*p);
    };
    std::array<Point3d, 4> corner{};
    // Nodes (0, 0, 0), (1, 0, 0), (0, 1, 0) and (0, 0, 1): one step in i is 1, in j a row of s.nu,
    // in k a layer of s.pillars.
    const std::array<std::uint64_t, 4> flat{0, 1, s.nu, s.pillars};
    for (std::size_t c = 0; c < 4; ++c) {
        auto p = placed(flat[c]);
        if (!p) return std::unexpected(std::move(p).error());
        corner[c] = *p;
    }
    LatticeTest test;
    test.o = corner[0];
    const auto edge = [&](const Point3d& p) { return tev_geometry::Vec3{p.x - test.o.x, p.y - test.o.y, p.z - test.o.z}; };
    test.u = edge(corner[1]);
    test.v = edge(corner[2]);
    test.w = edge(corner[3]);
    const double dx = test.u.u + test.v.u + test.w.u;
    const double dy = test.u.v + test.v.v + test.w.v;
    const double dz = test.u.w + test.v.w + test.w.w;
    // One millionth of the diagonal of cell (0, 0, 0). Edges of 100, 100 and 50 at right angles
    // give a diagonal of 150 and a tolerance of 0.00015. It does not grow with the distance from
    // the origin, so small errors in the edges count more the further a node lies.
    test.tolerance = 1e-6 * std::sqrt(dx * dx + dy * dy + dz * dz);
    // A cell without extent along an axis is no voxet's, whatever the
    // other nodes hold.
    auto orientation = tev_geometry::GridOrientation::new_checked(test.u, test.v, test.w);
    if (!orientation) return std::unexpected(std::move(orientation).error());
    const auto off = [&](const std::array<std::uint64_t, 3>& n) {
        return refuse(tev_helper::Error::format("node ({}, {}, {}) lies off the lattice of cell (0, 0, 0)", n[0], n[1],
                                                n[2]));
    };
    const auto check = [&](std::uint64_t i, std::uint64_t j, std::uint64_t k) -> tev_helper::Result<bool> {
        // For s.nu = 4 and s.pillars = 12, node (1, 2, 3) is 1 + 8 + 36 = 45. The indices may
        // reach ni, nj and nk themselves, as nodes outnumber cells by one along each axis.
        auto p = placed(i + s.nu * j + s.pillars * k);
        if (!p) return std::unexpected(std::move(p).error());
        return test.on(*p, i, j, k);
    };
    const auto& axes = accessor->axes();
    if (!axes.empty()) {
        // A lattice's node is its origin plus one distance along each axis:
        // it lies on the grid's lattice when the nodes along each axis from
        // node (0, 0, 0) do, which asks Ni + Nj + Nk nodes, not every one of
        // them (none for constant spacings, regular by construction; such a
        // lattice may be larger than any file).
        const bool regular = std::all_of(axes.begin(), axes.end(), [](const LatticeAxis& a) {
            return a.constant_spacing.has_value();
        });
        for (std::uint64_t n = 1; !regular && n <= std::max({s.ni, s.nj, s.nk}); ++n) {
            const std::array<std::array<std::uint64_t, 3>, 3> along{{{n, 0, 0}, {0, n, 0}, {0, 0, n}}};
            for (const auto& [i, j, k] : along) {
                // The axes differ in length, so the shorter ones drop out early: with sizes (2, 1,
                // 3), n = 2 tests (2, 0, 0) and (0, 0, 2) but not (0, 2, 0).
                if (i > s.ni || j > s.nj || k > s.nk) continue;
                auto on = check(i, j, k);
                if (!on) return std::unexpected(std::move(on).error());
                if (!*on) return off({i, j, k});
            }
        }
    } else {
        // Every node of its array, the eight corners first: a bent or
        // tilted grid mostly shows there, and is then refused after a few
        // points, not all of them.
        for (const std::uint64_t k : {std::uint64_t{0}, s.nk}) {
            for (const std::uint64_t j : {std::uint64_t{0}, s.nj}) {
                for (const std::uint64_t i : {std::uint64_t{0}, s.ni}) {
                    auto on = check(i, j, k);
                    if (!on) return std::unexpected(std::move(on).error());
                    if (!*on) return off({i, j, k});
                }
            }
        }
        // One buffer serves all blocks, so memory is bounded by kBlockPoints however large the
        // grid is.
        std::vector<Point3d> block(static_cast<std::size_t>(std::min<std::uint64_t>(*count, reader_body::kBlockPoints)));
        for (std::uint64_t first = 0; first < *count;) {
            // The last block may be shorter; only its m points are read and tested, never
            // leftovers of the block before.
            const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(*count - first, block.size()));
            const std::span<Point3d> read(block.data(), m);
            if (auto r = accessor->read(first, read); !r) return std::unexpected(std::move(r).error());
            if (const auto bad = first_off(read, first, s.nu, s.nv, *crs, test)) return off(*bad);
            first += m;
        }
    }
    // Origin and orientation come from cell (0, 0, 0) alone; the other nodes confirm the lattice
    // but do not refine it.
    return VoxetLattice{s.ni, s.nj, s.nk, tev_geometry::Point{test.o.x, test.o.y, test.o.z}, *orientation};
}

} // namespace tev_parsers::resqml
