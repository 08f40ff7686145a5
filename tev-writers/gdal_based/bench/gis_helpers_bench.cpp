// The GIS helpers at n and 8n beside plain peers:
//
// - polygons: `write_multigeometry` of a polygon multi-line of n separate
//   five-corner lines (closed, organised into one multi-polygon) into an
//   in-memory OGR dataset, against a plain OGR loop that builds the same
//   polygons straight from the point list (no line-string split, no ring
//   organisation);
// - vertex normals: `vertex_normals` (lenient) of a grid TIN of n triangles,
//   against a plain loop that sums face normals into a flat array (no
//   vertex-to-triangle index).

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include <gdal.h>
#include <ogr_api.h>

#include "tev_writers/gdal_based.hpp"
#include "tev_writers/writer_helper/mesh_operations.hpp"
#include "tev_writers/writer_helper/rings.hpp"

namespace {

using tev_geometry::LineMesh;
using tev_geometry::LineSegment;
using tev_geometry::Point;
using tev_geometry::TinMesh;
using tev_geometry::Triangle;

LineMesh rings(std::int64_t n) {
    std::vector<Point> points;
    std::vector<LineSegment> segments;
    points.reserve(5 * n);
    segments.reserve(4 * n);
    for (std::int64_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i % 1000) * 10, y = static_cast<double>(i / 1000) * 10;
        const std::uint64_t b = points.size();
        for (const auto& p : {Point{x, y, 0}, Point{x + 5, y, 0}, Point{x + 5, y + 5, 1}, Point{x, y + 5, 1},
                              Point{x + 2, y - 1, 0}}) {
            points.push_back(p);
        }
        // Four segments join the five points; for the third line b is 10 and they run from 10-11
        // to 13-14. Nothing joins the last point to the first, so closing the ring is left to the
        // writer under test.
        for (std::uint64_t k = 1; k < 5; ++k) segments.push_back(LineSegment{{b + k - 1, b + k}});
    }
    return LineMesh::from_parts({}, std::move(points), std::move(segments));
}

// Owns the dataset and closes it at the end of the scope. The layer belongs to the dataset and
// must not be used or freed after that.
struct MemoryLayer {
    GDALDatasetH ds = nullptr;
    OGRLayerH layer = nullptr;
    MemoryLayer() {
        GDALAllRegister();
        ds = GDALCreate(GDALGetDriverByName("Memory"), "bench", 0, 0, 0, GDT_Unknown, nullptr);
        layer = GDALDatasetCreateLayer(ds, "polygon", nullptr, static_cast<OGRwkbGeometryType>(3003), nullptr);
    }
    ~MemoryLayer() { GDALClose(ds); }
};

// The ShapeType attribute marks the lines as polygons. Building the mesh stays outside the timed
// loop.
void BM_WritePolygons(benchmark::State& state) {
    auto lines = rings(state.range(0));
    lines.metadata.attributes.emplace_back(tev_geometry::ObjectAttributeKey::Kind::ShapeType, std::string("polygon"));
    const auto geometry = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::MultiLine>(lines);
    namespace gb = tev_writers::gdal_based;
    for (auto _ : state) {
        GDALAllRegister();
        // A new dataset and layer table for each iteration, so features do not pile up. The plain
        // peer also creates and closes its dataset inside the loop, which keeps the two times
        // comparable.
        gb::Dataset ds(GDALCreate(GDALGetDriverByName("Memory"), "bench", 0, 0, 0, GDT_Unknown, nullptr));
        gb::LayerTable layers;
        if (!gb::write_multigeometry(geometry, "polygon", ds, layers, {})) state.SkipWithError("failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_WritePolygonsPlainOgr(benchmark::State& state) {
    const auto lines = rings(state.range(0));
    const auto& points = lines.points.get();
    for (auto _ : state) {
        MemoryLayer mem;
        // The step of 5 relies on rings laying down five points per line in order; the segments
        // are not read.
        for (std::size_t r = 0; r < points.size(); r += 5) {
            OGRGeometryH poly = OGR_G_CreateGeometry(static_cast<OGRwkbGeometryType>(3003));
            OGRGeometryH ring = OGR_G_CreateGeometry(wkbLinearRing);
            for (std::size_t k = 0; k < 5; ++k) OGR_G_AddPoint(ring, points[r + k].x, points[r + k].y, points[r + k].z);
            // The first point is added again to close the ring, which then has six points.
            OGR_G_AddPoint(ring, points[r].x, points[r].y, points[r].z);
            // The Directly calls hand over ownership: the ring goes to the polygon and the polygon
            // to the feature. Destroying the feature frees all three.
            OGR_G_AddGeometryDirectly(poly, ring);
            OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(mem.layer));
            OGR_F_SetGeometryDirectly(f, poly);
            const OGRErr e = OGR_L_CreateFeature(mem.layer, f);
            OGR_F_Destroy(f);
            if (e != OGRERR_NONE) {
                // SkipWithError does not leave the function by itself, so the return is needed;
                // mem still closes its dataset on the way out.
                state.SkipWithError("OGR_L_CreateFeature failed");
                return;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Rounds the side up so that the grid has room for the count, then stops when it is reached. For
// 100000 triangles the side is 223 + 1 = 224, with room for 100352. Cells add triangles in pairs,
// so an odd count would come out one higher.
TinMesh grid_tin(std::int64_t triangles) {
    const auto side = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(triangles) / 2.0)) + 1;
    std::vector<Point> points;
    std::vector<Triangle> tris;
    for (std::uint64_t j = 0; j <= side; ++j) {
        for (std::uint64_t i = 0; i <= side; ++i) {
            // The sine height bends the surface, so the normals differ from vertex to vertex.
            points.push_back({static_cast<double>(i), static_cast<double>(j), std::sin(0.1 * static_cast<double>(i + j))});
        }
    }
    for (std::uint64_t j = 0; j < side && static_cast<std::int64_t>(tris.size()) < triangles; ++j) {
        for (std::uint64_t i = 0; i < side && static_cast<std::int64_t>(tris.size()) < triangles; ++i) {
            // A row holds side + 1 points. With a side of 224, cell 0 gives the triangles 0, 1,
            // 225 and 1, 226, 225. Both turn the same way, so the face normals at a shared vertex
            // add up and do not cancel.
            const std::uint64_t a = j * (side + 1) + i;
            tris.push_back(Triangle{{a, a + 1, a + side + 1}});
            tris.push_back(Triangle{{a + 1, a + side + 2, a + side + 1}});
        }
    }
    return TinMesh::from_parts({}, std::move(points), std::move(tris));
}

void BM_VertexNormals(benchmark::State& state) {
    const auto mesh = grid_tin(state.range(0));
    for (auto _ : state) {
        auto r = tev_writers::writer_helper::vertex_normals(mesh, false);
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_VertexNormalsPlainLoop(benchmark::State& state) {
    const auto mesh = grid_tin(state.range(0));
    const auto& p = mesh.points.get();
    const auto& t = mesh.primitives.get();
    for (auto _ : state) {
        // Allocated inside the loop, so the time includes making the result.
        std::vector<std::array<double, 3>> n(p.size(), {0, 0, 0});
        for (const auto& tri : t) {
            const auto& a = p[tri.vertices[0]];
            const auto& b = p[tri.vertices[1]];
            const auto& c = p[tri.vertices[2]];
            const double ux = b.x - a.x, uy = b.y - a.y, uz = b.z - a.z;
            const double vx = c.x - a.x, vy = c.y - a.y, vz = c.z - a.z;
            // The cross product is not normalised: its length is twice the area of the triangle,
            // so large faces weigh more in the sum.
            const std::array<double, 3> f{uy * vz - uz * vy, uz * vx - ux * vz, ux * vy - uy * vx};
            for (const auto v : tri.vertices) {
                for (int k = 0; k < 3; ++k) n[v][k] += f[k];
            }
        }
        for (auto& v : n) {
            const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            // A grid point that no triangle uses keeps a zero sum, and dividing by its length
            // would give NaN. This happens in the last row when the count is reached early.
            if (len > 0) {
                for (auto& c : v) c /= len;
            }
        }
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// Sorting rings into polygons: a field of n squares side by side, each
// with a hole, so that every ring has many neighbours and one container.
void BM_OrganiseRings(benchmark::State& state) {
    using tev_writers::writer_helper::rings::Ring;
    // The outer squares are 9 wide at a spacing of 10, which leaves a gap of 1. Each hole runs
    // from 3 to 6 inside its square and turns the other way; all rings repeat their first point at
    // the end.
    std::vector<Ring> field;
    const auto side = static_cast<int>(std::sqrt(static_cast<double>(state.range(0))));
    for (int j = 0; j < side; ++j) {
        for (int i = 0; i < side; ++i) {
            const double x = i * 10.0, y = j * 10.0;
            field.push_back({{x, y, 0}, {x + 9, y, 0}, {x + 9, y + 9, 0}, {x, y + 9, 0}, {x, y, 0}});
            field.push_back({{x + 3, y + 3, 0}, {x + 3, y + 6, 0}, {x + 6, y + 6, 0}, {x + 6, y + 3, 0}, {x + 3, y + 3, 0}});
        }
    }
    for (auto _ : state) {
        // The call consumes its rings, so each iteration works on a copy, and the copying is part
        // of the time.
        auto rings = field;
        auto organised = tev_writers::writer_helper::rings::organise_rings(std::move(rings));
        benchmark::DoNotOptimize(organised);
    }
    // Counts the rings really built, two per square, and not the argument. For 80000 the side is
    // cut to 282, which gives 79524 squares and 159048 rings.
    state.SetItemsProcessed(static_cast<std::int64_t>(field.size()) * state.iterations());
}

// The second size is eight times the first, so linear work takes about eight times as long and
// steeper growth stands out.
BENCHMARK(BM_OrganiseRings)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePolygons)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePolygonsPlainOgr)->Arg(10000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VertexNormals)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VertexNormalsPlainLoop)->Arg(100000)->Arg(800000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
