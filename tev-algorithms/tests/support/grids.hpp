#pragma once

// Small grids for the segmentation tests, peers and benchmarks: lattice
// structured grids whose node flags mark the grid border and the border
// of dead cells the way a producer of such grids does, and regular grids.

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <set>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"

namespace seg_test {

using namespace tev_geometry;
// The storage's protocol messages are declared at global scope under some of
// the same names; a test program that includes them beside this header still
// means the geometry types here.
using tev_geometry::ColorNoAlpha;
using tev_geometry::ColormapQuantum;
using tev_geometry::GridBound;
using tev_geometry::GridOrientation;
using tev_geometry::Point;

struct SGridSpec {
    std::array<std::int64_t, 3> nodes{2, 2, 2};      // nodes per axis
    std::array<std::int64_t, 3> lower{0, 0, 0};      // lower node index
    bool with_flags = true;
    // The dead-node-on-border bit around dead cells.
    bool mark_dead_border = true;
    std::set<std::array<std::int64_t, 3>> dead;      // dead cells, relative
    // Extra flag bits per node (relative u, v, w) → bits.
    std::function<std::uint32_t(std::int64_t, std::int64_t, std::int64_t)> extra;
    // Node position (relative u, v, w); the lattice when empty.
    std::function<Point(std::int64_t, std::int64_t, std::int64_t)> position;
    GridPropertyAlignment alignment = GridPropertyAlignment::Cell;
    PropertyList properties;
    std::optional<RegionFlags> regions;
    BufferedSplitNodes split_nodes;
};

inline void push_be(std::vector<std::uint8_t>& out, std::uint32_t w) {
    out.push_back(static_cast<std::uint8_t>(w >> 24));
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    out.push_back(static_cast<std::uint8_t>(w >> 8));
    out.push_back(static_cast<std::uint8_t>(w));
}

// Node flags as a producer writes them: border bits on the grid's outer
// nodes, the dead-cell bit on a dead cell's first node and the
// dead-node-on-border bit on every corner of a dead cell.
inline std::vector<std::uint32_t> flag_words(const SGridSpec& s) {
    const auto [nu, nv, nw] = s.nodes;
    std::vector<std::uint32_t> words(static_cast<std::size_t>(nu * nv * nw), 0);
    auto at = [&](std::int64_t u, std::int64_t v, std::int64_t w) -> std::uint32_t& {
        return words[static_cast<std::size_t>(u + nu * (v + nv * w))];
    };
    for (std::int64_t w = 0; w < nw; ++w)
        for (std::int64_t v = 0; v < nv; ++v)
            for (std::int64_t u = 0; u < nu; ++u) {
                std::uint32_t f = 0;
                if (u == 0 || u == nu - 1) f |= node_flag::ON_U_BORDER;
                if (v == 0 || v == nv - 1) f |= node_flag::ON_V_BORDER;
                if (w == 0 || w == nw - 1) f |= node_flag::ON_W_BORDER;
                if (s.extra) f |= s.extra(u, v, w);
                at(u, v, w) |= f;
            }
    for (const auto& d : s.dead) {
        at(d[0], d[1], d[2]) |= node_flag::DEAD_CELL;
        if (!s.mark_dead_border) continue;
        for (int k = 0; k < 8; ++k) at(d[0] + (k & 1), d[1] + ((k >> 1) & 1), d[2] + (k >> 2)) |= node_flag::DEAD_NODE_ON_BORDER;
    }
    return words;
}

inline BufferedSGrid make_sgrid(SGridSpec s, std::string name = "grid") {
    const auto [nu, nv, nw] = s.nodes;
    std::vector<Point> pts;
    pts.reserve(static_cast<std::size_t>(nu * nv * nw));
    for (std::int64_t w = 0; w < nw; ++w)
        for (std::int64_t v = 0; v < nv; ++v)
            for (std::int64_t u = 0; u < nu; ++u)
                pts.push_back(s.position ? s.position(u, v, w)
                                         : Point{static_cast<double>(u), static_cast<double>(v), static_cast<double>(w)});
    GridBound b{{s.lower[0], s.lower[1], s.lower[2]}, {s.lower[0] + nu, s.lower[1] + nv, s.lower[2] + nw}};
    CommonData meta{std::move(name), std::move(s.properties), Point{1, 2, 3},
                    {{ObjectAttributeKey::custom("source"), ObjectAttributeValue(std::string("test"))}}, true};
    auto grid = BufferedSGrid::create(std::move(meta), b, std::move(pts), std::move(s.regions), false,
                                      std::move(s.split_nodes), {}, s.alignment);
    if (!grid) throw std::runtime_error(grid.error().full());
    if (s.with_flags) {
        std::vector<std::uint8_t> bytes;
        for (auto w : flag_words(s)) push_be(bytes, w);
        grid->flags = BufferedNodeFlags{4, SharedBytes(std::move(bytes))};
    }
    return std::move(*grid);
}

// Cell values of one property (cell order, u fastest); NaN is missing.
inline Property cell_values(const char* name, const std::vector<double>& values) {
    RawProperty raw = RawProperty::new_empty(PropertyType::Float64, name);
    for (double v : values) {
        (void)raw.push_value(PropertyValue::of<PropertyType::Float64>(std::isnan(v) ? std::nullopt : std::optional<double>(v)));
    }
    return Property::primitive(std::move(raw));
}

inline Colormap continuous_map(std::string name, std::string regex, std::vector<double> bounds) {
    std::vector<ColormapInterval> iv;
    for (std::size_t i = 0; i < bounds.size(); ++i) iv.push_back({bounds[i], ColorNoAlpha{float(i) / 10, 0.5F, 1.0F}});
    return Colormap(1, std::move(name), ColorNoAlpha{0.2F, 0.2F, 0.2F}, std::move(regex), 0, false,
                    ColormapSegments{std::move(iv)});
}

inline Colormap discrete_map(std::string name, std::string regex, std::vector<std::pair<std::string, std::string>> quanta,
                             bool transparent = false) {
    std::vector<ColormapQuantum> qs;
    for (std::size_t i = 0; i < quanta.size(); ++i) {
        qs.push_back({quanta[i].first, ColorNoAlpha{float(i) / 10, 0.25F, 0.75F}, std::int64_t(i), quanta[i].second});
    }
    return Colormap(2, std::move(name), ColorNoAlpha{0.1F, 0.1F, 0.1F}, std::move(regex), 0, transparent,
                    ColormapSegments{std::move(qs)});
}

inline BufferedVoxet make_voxet(std::array<std::int64_t, 3> cells, PropertyList props = {},
                                std::optional<RegionFlags> regions = std::nullopt) {
    return BufferedVoxet::create("voxet", Point{10, 20, 30}, GridBound{{0, 0, 0}, {cells[0], cells[1], cells[2]}},
                                 GridOrientation{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}, std::move(props), {}, false,
                                 std::move(regions), std::nullopt);
}

// Σ over triangles of a·(b × c) / 6: the enclosed volume of a closed,
// outward-wound surface.
inline double signed_volume(const TinMesh& m) {
    double vol = 0;
    for (const auto& t : m.primitives) {
        const Point& a = m.points[t.vertices[0]];
        const Point& b = m.points[t.vertices[1]];
        const Point& c = m.points[t.vertices[2]];
        vol += (a.x * (b.y * c.z - b.z * c.y) - a.y * (b.x * c.z - b.z * c.x) + a.z * (b.x * c.y - b.y * c.x)) / 6.0;
    }
    return vol;
}

inline double area(const TinMesh& m) {
    double s = 0;
    for (const auto& t : m.primitives) {
        const Vec3 e1 = m.points[t.vertices[1]] - m.points[t.vertices[0]];
        const Vec3 e2 = m.points[t.vertices[2]] - m.points[t.vertices[0]];
        s += 0.5 * length(cross(e1, e2));
    }
    return s;
}

// Directed edges by position: a closed, consistently wound surface uses
// each edge once in each direction.
inline bool closed_by_position(const TinMesh& m) {
    std::map<std::pair<std::array<double, 3>, std::array<double, 3>>, int> edges;
    auto key = [&](std::uint64_t i) {
        const Point& p = m.points[i];
        return std::array<double, 3>{p.x, p.y, p.z};
    };
    for (const auto& t : m.primitives) {
        for (int e = 0; e < 3; ++e) {
            auto a = key(t.vertices[e]);
            auto b = key(t.vertices[(e + 1) % 3]);
            edges[{a, b}] += 1;
        }
    }
    for (const auto& [e, n] : edges) {
        auto it = edges.find({e.second, e.first});
        if (it == edges.end() || it->second != n) return false;
    }
    return !edges.empty();
}

} // namespace seg_test
