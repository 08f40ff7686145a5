#include "tev_writers/writer_helper/mesh_operations.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tev_geometry/error.hpp"
#include "tev_geometry/growth.hpp"
#include "tev_geometry/s_grid_ops.hpp"

namespace tev_writers::writer_helper {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

bool vanishes(const Normal& v) {
    return std::abs(v[0]) < kEpsilon && std::abs(v[1]) < kEpsilon && std::abs(v[2]) < kEpsilon;
}

} // namespace

tev_helper::Result<VertexNormals> vertex_normals(const tev_geometry::TinMesh& mesh, bool strict) {
    const auto points = mesh.points.span();
    const auto triangles = mesh.primitives.span();
    const std::uint64_t n = points.size();
    // The index by counting sort: triangle order within each point's list.
    // A corner beyond the points is a broken mesh; it stops below, in the
    // geometry model's normal, before any index is read with it. The lists
    // are large and written once, so they take huge pages, and the offsets
    // double as the fill cursors (shifted back by one place afterwards)
    // rather than a copy of them.
    std::vector<std::uint64_t> offsets;
    tev_geometry::reserve_exactly(offsets, n + 1);
    offsets.resize(n + 1, 0);
    for (const auto& t : triangles) {
        for (const std::uint64_t v : t.vertices) {
            if (v < n) ++offsets[v + 1];
        }
    }
    for (std::uint64_t j = 0; j < n; ++j) offsets[j + 1] += offsets[j];
    std::vector<std::uint64_t> listed;
    tev_geometry::reserve_exactly(listed, offsets[n]);
    listed.resize(offsets[n]);
    for (std::uint64_t i = 0; i < triangles.size(); ++i) {
        for (const std::uint64_t v : triangles[i].vertices) {
            if (v < n) listed[offsets[v]++] = i;
        }
    }
    // Each cursor now stands where the next point's list begins.
    std::copy_backward(offsets.begin(), offsets.begin() + static_cast<std::ptrdiff_t>(n), offsets.end());
    offsets[0] = 0;

    // Each triangle's normal once, added to its corners in triangle order:
    // every point sums its triangles in the order its list gives them. A
    // degenerate triangle adds nothing; the strict mode keeps the first
    // one's error and marks its corners, since the first point (in point
    // order) at fault decides which error it reports.
    VertexNormals out;
    tev_geometry::reserve_exactly(out.normals, n);
    out.normals.resize(n, Normal{0.0, 0.0, 0.0});
    std::optional<tev_helper::Error> first_degenerate;
    std::vector<char> at_degenerate;
    for (const auto& t : triangles) {
        auto nrm = tev_geometry::primitive_based::triangle_normal(t, points);
        if (!nrm) {
            if (!strict) continue;
            if (!first_degenerate) {
                first_degenerate = std::move(nrm.error());
                at_degenerate.assign(n, 0);
            }
            for (const std::uint64_t v : t.vertices) at_degenerate[v] = 1;
            continue;
        }
        for (const std::uint64_t v : t.vertices) {
            Normal& sum = out.normals[v];
            sum[0] += nrm->u;
            sum[1] += nrm->v;
            sum[2] += nrm->w;
        }
    }
    for (std::uint64_t j = 0; j < n; ++j) {
        if (first_degenerate && at_degenerate[j] != 0) return std::unexpected(std::move(*first_degenerate));
        Normal& sum = out.normals[j];
        // Also a point no triangle uses: nothing defines a normal there, and
        // a writer that needs one at every point must not get a made-up one.
        if (vanishes(sum)) {
            if (strict) return tev_geometry::geometry_fail(tev_geometry::geometry_error::NormalizedZeroNormal{});
            sum = Normal{0.0, 0.0, 0.0};
            continue;
        }
        const double len = std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2]);
        sum = Normal{sum[0] / len, sum[1] / len, sum[2] / len};
    }
    out.index = VertexTriangles(std::move(offsets), std::move(listed));
    return out;
}

tev_helper::Result<HullWithNormals> hull_surface_with_normals(tev_geometry::TetraMesh mesh, bool flat) {
    auto surface = tev_geometry::buffered_geometry::mesh::extract_hull_surface(mesh, !flat, false);
    mesh = {};
    if (!surface) return std::unexpected(std::move(surface.error()));
    HullWithNormals out{std::move(*surface), std::nullopt};
    if (!flat) return out;
    const auto& points = out.surface.points.get();
    const auto& triangles = out.surface.primitives.get();
    std::vector<std::array<float, 3>> normals;
    normals.reserve(3 * triangles.size());
    for (const auto& t : triangles) {
        auto n = tev_geometry::primitive_based::triangle_normal(t, points);
        if (!n) return std::unexpected(std::move(n.error()));
        const double len = std::sqrt(n->w * n->w + (n->u * n->u + n->v * n->v));
        const std::array<float, 3> unit{static_cast<float>(n->u / len), static_cast<float>(n->v / len),
                                        static_cast<float>(n->w / len)};
        normals.insert(normals.end(), 3, unit);
    }
    out.corner_normals = std::move(normals);
    return out;
}

tev_helper::Result<std::string_view> select_property(const tev_geometry::Colormap& map,
                                                     const tev_geometry::PropertyList& columns,
                                                     std::optional<std::string_view> name) {
    if (name) return *name;
    for (const auto& column : columns) {
        if (tev_geometry::matches_pattern(map.regex(), column.name())) return std::string_view(column.name());
    }
    return tev_helper::failf("Couldn't select a single property based on this pattern: {}", map.regex());
}

namespace {

std::uint64_t grid_nodes(const tev_geometry::GridBound& b) {
    // A count beyond 64 bits only says "very large" to a size decision.
    if (!b.extents()) return std::numeric_limits<std::uint64_t>::max();
    return b.count().value_or(std::numeric_limits<std::uint64_t>::max());
}

} // namespace

std::uint64_t element_count(std::uint64_t total, const BufferedGeometry& geometry) {
    // Collections nest; walk them with an explicit stack.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        switch (g->kind()) {
        case GeometryKind::PointSet: total += g->get_if<GeometryKind::PointSet>()->points.size(); break;
        case GeometryKind::Tin: total += g->get_if<GeometryKind::Tin>()->points.size(); break;
        case GeometryKind::MultiLine: total += g->get_if<GeometryKind::MultiLine>()->points.size(); break;
        case GeometryKind::Segy2D: total += g->get_if<GeometryKind::Segy2D>()->points.size(); break;
        case GeometryKind::Tetrahedral: total += g->get_if<GeometryKind::Tetrahedral>()->points.size(); break;
        case GeometryKind::Voxet: total += grid_nodes(g->get_if<GeometryKind::Voxet>()->bounds); break;
        case GeometryKind::ElevationGrid: total += grid_nodes(g->get_if<GeometryKind::ElevationGrid>()->bounds); break;
        case GeometryKind::Segy3D: total += grid_nodes(g->get_if<GeometryKind::Segy3D>()->bounds); break;
        case GeometryKind::SGrid: total += g->get_if<GeometryKind::SGrid>()->points.size(); break;
        case GeometryKind::Profile:
        case GeometryKind::SubdividedGeometry: {
            const auto& parts = g->kind() == GeometryKind::Profile ? g->get_if<GeometryKind::Profile>()->parts
                                                                   : g->get_if<GeometryKind::SubdividedGeometry>()->parts;
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(&*it);
            break;
        }
        }
    }
    return total;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> lookup_with_fallback(const IdTable& table, std::uint64_t id,
                                                                            bool use_fallback, std::uint64_t fallback) {
    if (auto it = table.find(id); it != table.end()) return it->second;
    if (!use_fallback) return std::nullopt;
    if (auto it = table.find(fallback); it != table.end()) return it->second;
    return std::nullopt;
}

std::string replace_characters(std::string_view name, const std::function<bool(char c, bool first)>& keep) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        std::size_t len = 1;
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        out.push_back(len == 1 && keep(name[i], out.empty()) ? name[i] : '_');
        i += len;
    }
    return out;
}

std::vector<std::string> column_names(std::span<const std::string_view> names,
                                      std::span<const std::string_view> reserved, bool fold_case,
                                      const std::function<std::string(std::string_view)>& fix) {
    const auto key = [fold_case](std::string_view n) {
        std::string k(n);
        if (fold_case) {
            for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return k;
    };
    std::unordered_set<std::string> taken;
    for (const auto r : reserved) taken.insert(key(r));
    std::vector<std::string> out(names.size());
    std::vector<bool> done(names.size(), false);
    // First the names written as given, each the first of its kind.
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string fixed = fix ? fix(names[i]) : std::string(names[i]);
        if (fixed.empty()) fixed = fmt::format("column_{}", i + 1);
        out[i] = std::move(fixed);
        if (out[i] != names[i]) continue;
        done[i] = taken.insert(key(out[i])).second;
    }
    // Then the others, numbered where they meet a name already given (the
    // next number of a name is kept: many columns of one name cost one try
    // each).
    std::unordered_map<std::string, std::size_t> next;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (done[i]) continue;
        if (taken.insert(key(out[i])).second) continue;
        auto& n = next.try_emplace(key(out[i]), 2).first->second;
        for (;; ++n) {
            std::string numbered = fmt::format("{}_{}", out[i], n);
            if (taken.insert(key(numbered)).second) {
                out[i] = std::move(numbered);
                break;
            }
        }
    }
    return out;
}

} // namespace tev_writers::writer_helper
