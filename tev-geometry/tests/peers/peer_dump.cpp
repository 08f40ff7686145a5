// Prints our answers for a fixed set of inputs as JSON, for the
// independent checks in check_against_peers.py (numpy, pyproj, proj4).

#include <iostream>
#include <numeric>
#include <random>

#include <nlohmann/json.hpp>

#include "tev_geometry/color.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/kd_tree.hpp"
#include "tev_geometry/transformator.hpp"

using namespace tev_geometry;
using nlohmann::json;

namespace {
json vec(const Vec3& v) { return json::array({v.u, v.v, v.w}); }

json orientations() {
    json out = json::array();
    // All four matrices are invertible (determinants 24, 1, about 14.28 and -2500), and the loop
    // below needs that, because it dereferences the inverse without testing it. A singular case
    // may not be added here.
    const GridOrientation cases[] = {
        {{2, 0, 0}, {0, 3, 0}, {0, 0, 4}},
        {{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}},
        {{1.5, 0.2, -0.3}, {0.1, 2.0, 0.7}, {-0.4, 0.3, 5.0}},
        {{25.0, 25.0, 0.0}, {-12.5, 12.5, 0.0}, {0.0, 0.0, -4.0}},
    };
    for (const auto& o : cases) {
        auto inv = o.inverse();
        // A braced list whose entries are all pairs starting with a string becomes a JSON object.
        // Number lists are wrapped in json::array to state the intent.
        out.push_back({{"u", vec(o.u_direction)}, {"v", vec(o.v_direction)}, {"w", vec(o.w_direction)},
                       {"inv", json::array({vec(inv->u_direction), vec(inv->v_direction), vec(inv->w_direction)})}});
    }
    return out;
}

json normals() {
    json out = json::array();
    // The seed is fixed, so runs repeat with the same library. The points are written beside their
    // normals because the standard leaves the distribution's exact output open, and a reader could
    // not regenerate them.
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> d(-100, 100);
    for (int i = 0; i < 50; ++i) {
        std::vector<Point> p{{d(rng), d(rng), d(rng)}, {d(rng), d(rng), d(rng)}, {d(rng), d(rng), d(rng)}};
        auto n = primitive_based::triangle_normal(Triangle{{0, 1, 2}}, p);
        json pts = json::array();
        for (const auto& q : p) pts.push_back(json::array({q.x, q.y, q.z}));
        out.push_back({{"points", pts}, {"normal", vec(*n)}});
    }
    return out;
}

json selections() {
    json out = json::array();
    for (std::size_t n : {9, 700, 5000}) {
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> d(-1e6, 1e6);
        std::vector<Point> pts(n);
        json xs = json::array();
        for (auto& p : pts) {
            // Dividing by 1000 and rounding leaves whole numbers from -1000 to 1000, at most 2001
            // different values, so 5000 points must contain ties.
            p.x = std::round(d(rng) / 1000);  // repeated values on purpose
            xs.push_back(p.x);
        }
        json ks = json::array();
        json got = json::array();
        for (std::size_t k : {std::size_t{0}, n / 2, n - 1, n / 7}) {
            // A selection reorders the index list, so each k starts from a fresh 0, 1, 2, ... and
            // gains nothing from the one before.
            std::vector<std::uint64_t> idx(n);
            std::iota(idx.begin(), idx.end(), 0);
            kd_tree::select_nth(idx, 0, n - 1, k, 0, pts);
            ks.push_back(k);
            // The coordinate is reported, not the index: among equal values several indices are
            // right answers, but the k-th value is unique.
            got.push_back(pts[idx[k]].x);
        }
        out.push_back({{"xs", xs}, {"k", ks}, {"got", got}});
    }
    return out;
}

json interpolation() {
    std::vector<ColormapInterval> iv{{-5, {0.1F, 0.9F, 0.0F}}, {0, {1, 0, 0}}, {2.5, {0, 1, 0}}, {10, {0, 0, 1}}};
    const Colormap map(0, "m", {0.5F, 0.5F, 0.5F}, "*", 0, false, ColormapSegments{iv});
    json stops = json::array();
    for (const auto& i : iv) stops.push_back({{"x", i.to_value}, {"rgb", json::array({i.to_color.r, i.to_color.g, i.to_color.b})}});
    json xs = json::array();
    json got = json::array();
    // The range runs past the first stop (-5) and the last (10), so both outer sides are sampled.
    // Repeated adding of 0.37 gathers rounding, hence x itself goes into the output.
    for (double x = -7; x <= 12; x += 0.37) {
        const Color c = map.interpolate_color(x);
        xs.push_back(x);
        got.push_back(json::array({c.r, c.g, c.b}));
    }
    return {{"stops", stops}, {"xs", xs}, {"got", got}};
}

json transforms() {
    using namespace transformator::srs;
    json out;
    const std::vector<Point> in{{500000, 5500000, 100}, {350000.5, 5300000.25, -20}, {690000, 6000000, 1234.5},
                                {280000, 5200000, 0}};
    for (bool temporal : {false, true}) {
        // Built anew on each turn because the call below moves it away.
        auto target = spatial_ref_from_definition(SrsDescription{"", "EPSG", "4326", std::nullopt, std::nullopt});
        auto t = transformation_from_definitions(SrsDescription{"", "EPSG", "25832", std::nullopt, std::nullopt},
                                                 std::move(*target), temporal);
        std::vector<double> x, y, z;
        for (const auto& p : in) {
            x.push_back(p.x);
            y.push_back(p.y);
            z.push_back(p.z);
        }
        // The points are transformed in place, so x, y and z hold results afterwards. A failure in
        // either run gives null for the whole section.
        if (!t || !t->transform_points(x, y, z)) return json();
        json pts = json::array();
        for (std::size_t i = 0; i < in.size(); ++i) {
            pts.push_back({{"in", json::array({in[i].x, in[i].y, in[i].z})}, {"out", json::array({x[i], y[i], z[i]})}});
        }
        out[temporal ? "temporal" : "height"] = pts;
    }
    return out;
}
} // namespace

int main() {
    json all{{"orientations", orientations()}, {"normals", normals()}, {"selections", selections()},
             {"interpolation", interpolation()}, {"transforms", transforms()}};
    std::cout << all.dump() << "\n";
    return 0;
}
