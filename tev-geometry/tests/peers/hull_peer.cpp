// Hull extraction for the independent checks: reads a tetrahedral mesh
// written by check_hull.py and prints our hull surface as JSON, or (for the
// benchmark script) the median time of repeated extractions.
//
// Mesh file, little-endian: point count and tetrahedron count (u64 each),
// then x, y, z per point (f64), then four corner indices per tetrahedron
// (u64).
//
//   tev_geometry_hull_peer hull <mesh> <dedup 0|1>   → {"points": [...], "triangles": [...]}
//   tev_geometry_hull_peer time <mesh> <repeats>     → {"tetrahedra": n, "median_seconds": s}

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_geometry/s_grid_ops.hpp"

namespace {

using namespace tev_geometry;
using nlohmann::json;

bool read_mesh(const char* path, TetraMesh& out) {
    std::ifstream in(path, std::ios::binary);
    std::uint64_t counts[2] = {0, 0};
    if (!in.read(reinterpret_cast<char*>(counts), sizeof counts)) return false;
    // A file is never bigger than what it claims: refuse counts past its size.
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uint64_t>(in.tellg());
    if (counts[0] > size / 24 || counts[1] > size / 32 || 16 + counts[0] * 24 + counts[1] * 32 != size) return false;
    in.seekg(16);
    std::vector<Point> points(counts[0]);
    std::vector<Tetrahedron> tets(counts[1]);
    for (auto& p : points) in.read(reinterpret_cast<char*>(&p), 24);
    for (auto& t : tets) in.read(reinterpret_cast<char*>(t.vertices.data()), 32);
    if (!in) return false;
    for (const auto& t : tets) {
        for (auto v : t.vertices) {
            if (v >= counts[0]) return false;
        }
    }
    out = buffered_geometry::mesh::from_segments(CommonData{"peer", {}, {}, {}, false}, std::move(points), std::move(tets));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: tev_geometry_hull_peer hull|time <mesh> <dedup|repeats>\n";
        return 2;
    }
    const std::string mode = argv[1];
    TetraMesh mesh;
    if (!read_mesh(argv[2], mesh)) {
        std::cerr << "unreadable mesh file " << argv[2] << "\n";
        return 2;
    }
    if (mode == "hull") {
        auto hull = buffered_geometry::mesh::extract_hull_surface(mesh, std::string(argv[3]) == "1", false);
        if (!hull) {
            std::cerr << hull.error().message() << "\n";
            return 1;
        }
        json points = json::array();
        for (const Point& p : hull->points) points.push_back({p.x, p.y, p.z});
        json triangles = json::array();
        for (const Triangle& t : hull->primitives) triangles.push_back(t.vertices);
        std::cout << json{{"points", points}, {"triangles", triangles}}.dump() << "\n";
        return 0;
    }
    if (mode == "time") {
        const int repeats = std::max(1, std::stoi(argv[3]));
        std::vector<double> seconds;
        std::size_t faces = 0;
        for (int i = 0; i < repeats; ++i) {
            const auto start = std::chrono::steady_clock::now();
            auto hull = buffered_geometry::mesh::extract_hull_surface(mesh, true, false);
            seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
            faces = hull ? hull->primitives.size() : 0;
        }
        std::sort(seconds.begin(), seconds.end());
        std::cout << json{{"tetrahedra", mesh.primitives.size()}, {"faces", faces},
                          {"median_seconds", seconds[seconds.size() / 2]}}.dump()
                  << "\n";
        return 0;
    }
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
}
