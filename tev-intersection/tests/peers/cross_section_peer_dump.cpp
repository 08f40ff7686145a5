// Reads section cases (JSON, from the peer check script) and prints our
// cross sections of them as JSON, for comparison with VTK's cutter.
//
// Input: a list of cases, each {"name", "kind", "line": [[x, y], ...],
// "params": {"min_height", "max_height"} (optional)} with, by kind:
//   "tin":       "points" [[x, y, z]], "triangles" [[i, j, k]]
//   "elevation": "nu", "nv", "origin" [x, y], "step" [du, dv], "heights"
//                (null for missing)
//   "tetra":     "points", "tetrahedra" [[i, j, k, l]]
//   "sgrid":     "nodes" [nu, nv, nw], "points" (u fastest), "dead" [cell]
// Output: {name: {"segments": [[polyline or ring]], "tin": {...}}}, where
// "tin" is the triangle mesh an elevation grid stands for.

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_intersection/sections/cross.hpp"

namespace {

using nlohmann::json;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
namespace cross = tev_intersection::sections::cross;

// List order is kept because triangles and tetrahedra refer to points by position. Each entry
// needs three numbers: a null or text coordinate makes get throw, while a fourth value would go
// unread.
std::vector<Point> points_of(const json& list) {
    std::vector<Point> out;
    for (const auto& p : list) out.push_back(Point{p[0].get<double>(), p[1].get<double>(), p[2].get<double>()});
    return out;
}

tev_geometry::CommonData named(const std::string& name) {
    tev_geometry::CommonData m;
    m.name = name;
    return m;
}

// Builds a grid one layer thick and aligned with the axes, with u running along x and v along y.
// The origin has z 0, so height comes from the value column alone.
BufferedGeometry elevation_grid(const json& c) {
    // The optional starts out holding an empty column, not nullopt, so the grid gets a column even
    // when the list of heights is empty.
    std::optional<tev_geometry::ElevationValues> column(tev_geometry::ElevationValues{});
    for (const auto& h : c["heights"]) {
        // A null height is pushed as a missing value and not skipped, since skipping it would
        // shift every later height to the wrong node.
        tev_geometry::push_elevation(column, h.is_null() ? std::nullopt : std::optional<double>(h.get<double>()));
    }
    auto grid = tev_geometry::BufferedVoxet::create(
        "heights", Point{c["origin"][0].get<double>(), c["origin"][1].get<double>(), 0.0},
        tev_geometry::GridBound{{0, 0, 0}, {c["nu"].get<std::int64_t>(), c["nv"].get<std::int64_t>(), 1}},
        tev_geometry::GridOrientation{{c["step"][0].get<double>(), 0, 0}, {0, c["step"][1].get<double>(), 0}, {0, 0, 1}},
        {}, {}, false, std::nullopt, std::move(column));
    return BufferedGeometry::make<GeometryKind::ElevationGrid>(std::move(grid));
}

// Dead cells arrive as cell numbers, but flags are stored one word per node, so each cell is
// marked on the node at its lowest corner.
BufferedGeometry structured_grid(const json& c) {
    namespace nf = tev_geometry::node_flag;
    const auto nu = c["nodes"][0].get<std::int64_t>();
    const auto nv = c["nodes"][1].get<std::int64_t>();
    const auto nw = c["nodes"][2].get<std::int64_t>();
    // The bound counts nodes, so there is one cell fewer along each axis.
    auto grid = tev_geometry::BufferedSGrid::create(named(c["name"]), tev_geometry::GridBound{{0, 0, 0}, {nu, nv, nw}},
                                                    points_of(c["points"]), std::nullopt, true, {}, {},
                                                    tev_geometry::GridPropertyAlignment::Cell);
    if (!grid) throw std::runtime_error(grid.error().full());
    std::vector<std::uint32_t> words(static_cast<std::size_t>(nu * nv * nw), 0);
    // Cells are numbered with u fastest over nu-1 by nv-1 by nw-1. With nodes 3, 3, 3 and cell 5,
    // cu and cv are 2, so the cell sits at u = 1, v = (5 / 2) % 2 = 0, w = 5 / 4 = 1, and its node
    // is 1 + 3 * (0 + 3 * 1) = 10. Any listed cell needs nu and nv of at least 2, or the divisions
    // are by zero. A cell listed twice changes nothing, as the flag is or-ed in.
    for (const auto& cell : c["dead"]) {
        const auto k = cell.get<std::int64_t>();
        const std::int64_t cu = nu - 1;
        const std::int64_t cv = nv - 1;
        words[static_cast<std::size_t>(k % cu + nu * ((k / cu) % cv + nv * (k / (cu * cv))))] |= nf::DEAD_CELL;
    }
    for (const std::uint32_t w : words) {
        // Each word is split with its highest byte first, so 0x01020304 gives 1, 2, 3, 4. Words go
        // in node order, one push per node, unflagged nodes included.
        const std::array<std::uint8_t, 4> bytes{static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
                                                static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w)};
        if (!tev_geometry::buffered_geometry::s_grid::push_node_flags(*grid, bytes)) throw std::runtime_error("flags");
    }
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*grid));
}

// Starting from json::array() makes an empty list print as [] and not as null.
json polylines_json(const std::vector<std::vector<Point>>& lines) {
    json out = json::array();
    for (const auto& l : lines) {
        json pl = json::array();
        for (const Point& p : l) pl.push_back({p.x, p.y, p.z});
        out.push_back(pl);
    }
    return out;
}

// Points and triangles are both written whole and in stored order, so the vertex numbers still
// match the rows of "points".
json mesh_json(const tev_geometry::TinMesh& tin) {
    json pts = json::array();
    for (const Point& p : tin.points.get()) pts.push_back({p.x, p.y, p.z});
    json tris = json::array();
    for (const auto& t : tin.primitives.get()) tris.push_back({t.vertices[0], t.vertices[1], t.vertices[2]});
    return json{{"points", pts}, {"triangles", tris}};
}

} // namespace

// Nothing is printed until all cases are done. An exception is not caught here, so one bad case
// ends the run with no JSON on stdout.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: cross_section_peer_dump CASES.json\n";
        return 2;
    }
    std::ifstream in(argv[1]);
    // A file that cannot be opened reads as empty input, which makes parse throw.
    const json cases = json::parse(in);
    json out = json::object();
    for (const auto& c : cases) {
        const std::string kind = c["kind"];
        std::vector<tev_geometryhelper::checks::Point2D> line;
        for (const auto& p : c["line"]) line.push_back({p[0].get<double>(), p[1].get<double>()});
        cross::CrossSectionParams params;
        // The cases are const, and operator[] on a const object must not be given an absent key,
        // so optional fields are tested with contains first. A limit that is not given keeps the
        // default of CrossSectionParams.
        if (c.contains("params")) {
            if (c["params"].contains("min_height")) params.min_height = c["params"]["min_height"].get<double>();
            if (c["params"].contains("max_height")) params.max_height = c["params"]["max_height"].get<double>();
        }
        json entry = json::object();
        std::optional<BufferedGeometry> g;
        if (kind == "tin") {
            std::vector<tev_geometry::Triangle> tris;
            for (const auto& t : c["triangles"]) tris.push_back({{t[0].get<std::uint64_t>(), t[1].get<std::uint64_t>(), t[2].get<std::uint64_t>()}});
            g = BufferedGeometry::make<GeometryKind::Tin>(
                tev_geometry::TinMesh::from_parts(named(c["name"]), points_of(c["points"]), std::move(tris)));
        } else if (kind == "elevation") {
            g = elevation_grid(c);
            // The mesh has to be taken here, while g still holds the grid, because the
            // cross_section call below moves g away.
            auto tin = tev_geometry::buffered_geometry::convert_to_tin(*g->get_if<GeometryKind::ElevationGrid>());
            if (!tin) throw std::runtime_error(tin.error().full());
            entry["tin"] = mesh_json(*tin->get_if<GeometryKind::Tin>());
        } else if (kind == "tetra") {
            std::vector<tev_geometry::Tetrahedron> tets;
            for (const auto& t : c["tetrahedra"]) {
                tets.push_back({{t[0].get<std::uint64_t>(), t[1].get<std::uint64_t>(), t[2].get<std::uint64_t>(),
                                 t[3].get<std::uint64_t>()}});
            }
            g = BufferedGeometry::make<GeometryKind::Tetrahedral>(
                tev_geometry::TetraMesh::from_parts(named(c["name"]), points_of(c["points"]), std::move(tets)));
        } else if (kind == "sgrid") {
            g = structured_grid(c);
        } else {
            throw std::runtime_error("unknown kind " + kind);
        }
        auto result = cross::cross_section(std::move(*g), line, params);
        if (!result) throw std::runtime_error(result.error().full());
        json segments = json::array();
        // There are two levels to unpack: the outer result carries an error, and the value inside
        // may be empty. An empty one is no failure and leaves "segments" as [].
        if (*result) {
            std::visit(
                [&](const auto& v) {
                    for (const auto& seg : v.segments) {
                        // For cross::Points a segment is a single polyline, so it is wrapped in a
                        // list of one; otherwise it is already a list of polylines. Both then
                        // print at the same depth. The test must be if constexpr, since neither
                        // call fits the other type.
                        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, cross::Points>) {
                            segments.push_back(polylines_json({seg}));
                        } else {
                            segments.push_back(polylines_json(seg));
                        }
                    }
                },
                **result);
        }
        entry["segments"] = segments;
        // Entries are keyed by name, so a later case with the same name replaces the earlier one.
        out[c["name"].get<std::string>()] = entry;
    }
    std::cout << out.dump() << '\n';
    return 0;
}
