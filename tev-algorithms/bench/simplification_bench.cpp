// Mesh simplification beside meshoptimizer at the same target triangle
// count: a 2-million-triangle height field and an open-border TIN (a disc
// cut from a height field), 50 %, 10 % and 1 %; the border kept for both
// (our preserve_border against meshopt_SimplifyLockBorder). The counter
// "hausdorff" is a two-sided sampled distance between input and result
// (vertices and triangle centroids of each against the other), the same
// measure for both simplifiers. Arguments: (shape, percent, n) with shape
// 0 = height field, 1 = disc; n is the grid side.
//
// The pass thresholds are absolute: (pass + 3)^a * 1e-9. With a = 7 they
// lie above the edge costs of these fine grids (a = 10 gives the very same
// results), so the passes take edges in list order rather than by cost;
// "OursAt/4" runs the same inputs with a = 4, the rule the feature
// transfer asks for, whose thresholds still tell the costs apart.

#include <benchmark/benchmark.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <tev_algorithms/mesh_simplification.hpp>

namespace {

namespace ms = tev_algorithms::mesh_simplification;
using tev_geometry::Point;
using tev_geometry::TinMesh;
using tev_geometry::Triangle;

double terrain(double x, double y) {
    return 0.08 * std::sin(6.0 * x) * std::cos(5.0 * y) + 0.03 * std::sin(23.0 * x + 4.0 * y) + 0.2 * x * y;
}

struct Plain {
    std::vector<Point> points;
    std::vector<Triangle> triangles;
};

Plain make(int shape, int n) {
    Plain m;
    std::vector<std::uint64_t> index(std::size_t(n) * n, UINT64_MAX);
    auto inside = [&](int i, int j) {
        if (shape == 0) return true;
        const double x = i / double(n - 1) - 0.5, y = j / double(n - 1) - 0.5;
        return x * x + y * y < 0.24 + 0.02 * std::sin(40.0 * std::atan2(y, x));
    };
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            if (!inside(i, j)) continue;
            const double x = i / double(n - 1), y = j / double(n - 1);
            index[std::size_t(j) * n + i] = m.points.size();
            m.points.push_back({x, y, terrain(x, y)});
        }
    }
    for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
            const auto a = index[std::size_t(j) * n + i], b = index[std::size_t(j) * n + i + 1];
            const auto c = index[std::size_t(j + 1) * n + i], d = index[std::size_t(j + 1) * n + i + 1];
            if (a == UINT64_MAX || b == UINT64_MAX || c == UINT64_MAX || d == UINT64_MAX) continue;
            m.triangles.push_back(Triangle{{a, b, d}});
            m.triangles.push_back(Triangle{{a, d, c}});
        }
    }
    return m;
}

// --- sampled two-sided distance -------------------------------------------

double point_triangle_distance(const Point& p, const Point& a, const Point& b, const Point& c) {
    // Closest point on a triangle, by region (Ericson, Real-Time Collision Detection 5.1.5).
    auto sub = [](const Point& u, const Point& v) { return std::array<double, 3>{u.x - v.x, u.y - v.y, u.z - v.z}; };
    auto dot = [](const std::array<double, 3>& u, const std::array<double, 3>& v) {
        return u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    };
    auto dist = [](const Point& u, double x, double y, double z) {
        return std::sqrt((u.x - x) * (u.x - x) + (u.y - y) * (u.y - y) + (u.z - z) * (u.z - z));
    };
    const auto ab = sub(b, a), ac = sub(c, a), ap = sub(p, a);
    const double d1 = dot(ab, ap), d2 = dot(ac, ap);
    if (d1 <= 0 && d2 <= 0) return dist(p, a.x, a.y, a.z);
    const auto bp = sub(p, b);
    const double d3 = dot(ab, bp), d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return dist(p, b.x, b.y, b.z);
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0 && d1 >= 0 && d3 <= 0) {
        const double v = d1 / (d1 - d3);
        return dist(p, a.x + v * ab[0], a.y + v * ab[1], a.z + v * ab[2]);
    }
    const auto cp = sub(p, c);
    const double d5 = dot(ab, cp), d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return dist(p, c.x, c.y, c.z);
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) {
        const double w = d2 / (d2 - d6);
        return dist(p, a.x + w * ac[0], a.y + w * ac[1], a.z + w * ac[2]);
    }
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) {
        const double w = (d4 - d3) / ((d4 - d3) + (d5 - d6));
        return dist(p, b.x + w * (c.x - b.x), b.y + w * (c.y - b.y), b.z + w * (c.z - b.z));
    }
    const double denom = 1.0 / (va + vb + vc);
    const double v = vb * denom, w = vc * denom;
    return dist(p, a.x + ab[0] * v + ac[0] * w, a.y + ab[1] * v + ac[1] * w, a.z + ab[2] * v + ac[2] * w);
}

// Largest distance from the samples of `from` (vertices and centroids) to
// the surface `to`, found through an xy bucket grid of `to`'s triangles.
double one_sided(const Plain& from, const Plain& to) {
    const int g = 256;
    std::vector<std::vector<std::uint32_t>> buckets(std::size_t(g) * g);
    auto cell = [&](double v) { return std::clamp(int(v * g), 0, g - 1); };
    for (std::uint32_t t = 0; t < to.triangles.size(); ++t) {
        const auto& tr = to.triangles[t].vertices;
        double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
        for (auto v : tr) {
            x0 = std::min(x0, to.points[v].x), x1 = std::max(x1, to.points[v].x);
            y0 = std::min(y0, to.points[v].y), y1 = std::max(y1, to.points[v].y);
        }
        for (int j = cell(y0); j <= cell(y1); ++j) {
            for (int i = cell(x0); i <= cell(x1); ++i) buckets[std::size_t(j) * g + i].push_back(t);
        }
    }
    auto nearest = [&](const Point& p) {
        double best = std::numeric_limits<double>::infinity();
        const int ci = cell(p.x), cj = cell(p.y);
        for (int r = 0; r < g; ++r) {
            // Everything within ring r is checked; a found distance below
            // the ring's inner gap cannot be beaten further out.
            for (int j = cj - r; j <= cj + r; ++j) {
                for (int i = ci - r; i <= ci + r; ++i) {
                    if (std::max(std::abs(i - ci), std::abs(j - cj)) != r || i < 0 || j < 0 || i >= g || j >= g) continue;
                    for (auto t : buckets[std::size_t(j) * g + i]) {
                        const auto& tr = to.triangles[t].vertices;
                        best = std::min(best, point_triangle_distance(p, to.points[tr[0]], to.points[tr[1]],
                                                                      to.points[tr[2]]));
                    }
                }
            }
            if (best <= double(r) / g) break;
        }
        return best;
    };
    double worst = 0.0;
    for (const auto& p : from.points) worst = std::max(worst, nearest(p));
    for (const auto& t : from.triangles) {
        const auto& a = from.points[t.vertices[0]];
        const auto& b = from.points[t.vertices[1]];
        const auto& c = from.points[t.vertices[2]];
        worst = std::max(worst, nearest({(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, (a.z + b.z + c.z) / 3}));
    }
    return worst;
}

double hausdorff(const Plain& a, const Plain& b) { return std::max(one_sided(a, b), one_sided(b, a)); }

void OursAt(benchmark::State& state, double aggressiveness) {
    const Plain input = make(int(state.range(0)), int(state.range(2)));
    const std::uint64_t target = input.triangles.size() * std::uint64_t(state.range(1)) / 100;
    Plain result;
    for (auto _ : state) {
        state.PauseTiming();
        TinMesh mesh = TinMesh::from_parts({}, input.points, input.triangles);
        state.ResumeTiming();
        auto s = ms::prepare(std::move(mesh), true);
        ms::simplify_mesh(*s, target, ms::ErrorOption::aggressiveness(aggressiveness));
        TinMesh out = ms::into_mesh(std::move(*s));
        state.PauseTiming();
        result.points.assign(out.points.begin(), out.points.end());
        result.triangles.assign(out.primitives.begin(), out.primitives.end());
        state.ResumeTiming();
    }
    state.counters["input"] = double(input.triangles.size());
    state.counters["triangles"] = double(result.triangles.size());
    state.counters["hausdorff"] = hausdorff(input, result);
}

void Ours(benchmark::State& state) { OursAt(state, 7.0); }

// Our result lands near, not exactly on, the target; so that the errors
// compare at equal size, meshoptimizer is also given the count we reached
// (range 3 = 1).
std::size_t our_count(const Plain& input, std::uint64_t target) {
    auto s = ms::prepare(TinMesh::from_parts({}, input.points, input.triangles), true);
    ms::simplify_mesh(*s, target, ms::ErrorOption::aggressiveness(7.0));
    return ms::into_mesh(std::move(*s)).primitives.size();
}

void Meshopt(benchmark::State& state) {
    const Plain input = make(int(state.range(0)), int(state.range(2)));
    std::size_t target = input.triangles.size() * std::size_t(state.range(1)) / 100;
    if (state.range(3) == 1) target = our_count(input, target);
    std::vector<float> positions;
    for (const auto& p : input.points) positions.insert(positions.end(), {float(p.x), float(p.y), float(p.z)});
    std::vector<unsigned> indices;
    for (const auto& t : input.triangles) {
        for (auto v : t.vertices) indices.push_back(unsigned(v));
    }
    std::vector<unsigned> destination(indices.size());
    std::size_t count = 0;
    for (auto _ : state) {
        float error = 0.0F;
        count = meshopt_simplify(destination.data(), indices.data(), indices.size(), positions.data(),
                                 input.points.size(), sizeof(float) * 3, target * 3, 1.0F, meshopt_SimplifyLockBorder,
                                 &error);
        benchmark::DoNotOptimize(destination.data());
    }
    Plain result;
    result.points = input.points;
    for (std::size_t k = 0; k + 2 < count; k += 3) {
        result.triangles.push_back(Triangle{{destination[k], destination[k + 1], destination[k + 2]}});
    }
    state.counters["input"] = double(input.triangles.size());
    state.counters["triangles"] = double(result.triangles.size());
    state.counters["hausdorff"] = hausdorff(input, result);
}

void Args(benchmark::internal::Benchmark* b) {
    for (int shape : {0, 1}) {
        for (int percent : {50, 10, 1}) {
            b->Args({shape, percent, 1001, 0});
            b->Args({shape, percent, 1001, 1});
        }
    }
    // Growth: n and 8n triangles (grid side ×√8).
    b->Args({0, 10, 354, 0});
    b->Args({0, 10, 354, 1});
}

BENCHMARK(Ours)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(OursAt, 4, 4.0)
    ->ArgsProduct({{0, 1}, {50, 10, 1}, {1001}, {0}})
    ->Args({0, 10, 354, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(Meshopt)->Apply(Args)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
