// Prints random simple rings (star-shaped, and rectangles with V notches
// cut from both sides) with our triangles, as JSON lines
// {"ring": [[x, y], ...], "triangles": [[q, p, r], ...]}, for the check
// against a second triangulator in check_triangulation.py.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include <tev_algorithms/triangulation.hpp>

using namespace tev_algorithms::triangulation;

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    // A fixed seed makes repeated runs of the same build print the same rings.
    std::mt19937_64 rng(4242);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = 0; k < count; ++k) {
        std::vector<Point> ring;
        if (k % 2 == 0) {
            // unit stays below 1, so a ring has 3 to 202 points.
            const std::size_t n = 3 + static_cast<std::size_t>(unit(rng) * 200);
            std::vector<double> angles(n);
            for (double& a : angles) a = unit(rng) * 2.0 * std::numbers::pi;
            // In drawing order the edges would jump back and forth across the origin; sorted, they
            // go round it.
            std::sort(angles.begin(), angles.end());
            for (double a : angles) {
                const double r = 0.2 + unit(rng);
                ring.push_back({r * std::cos(a), r * std::sin(a), 0.0});
            }
        } else {
            // One to eight notches in each long side.
            const int notches = 1 + static_cast<int>(unit(rng) * 8);
            ring.push_back({0, 0, 0});
            for (int i = 0; i < notches; ++i) {
                const double x = 1.0 + 2.0 * i;
                ring.push_back({x, 0, 0});
                ring.push_back({x + 0.5, 0.3 + 2.0 * unit(rng), 0});
                ring.push_back({x + 1.0, 0, 0});
            }
            // The last notch ends at 2 · notches, which leaves two units to the corner: three
            // notches end at 6 and the width is 8.
            const double width = 2.0 * notches + 2.0;
            ring.push_back({width, 0, 0});
            ring.push_back({width, 6, 0});
            // Runs backwards so that the top side is followed from right to left and the ring
            // keeps its direction.
            for (int i = notches - 1; i >= 0; --i) {
                const double x = 1.0 + 2.0 * i;
                ring.push_back({x + 1.0, 6, 0});
                // Upper tips stay above 3.7 and lower ones below 2.3, so facing notches cannot
                // meet and the ring stays simple.
                ring.push_back({x + 0.5, 5.7 - 2.0 * unit(rng), 0});
                ring.push_back({x, 6, 0});
            }
            ring.push_back({0, 6, 0});
        }
        Generator g = generator_for_ring(ring);
        const auto got = triangulate_raw(ring, PlaneRule::named({Axis::X, Axis::Y}), g);
        nlohmann::json line;
        for (const auto& p : ring) line["ring"].push_back({p.x, p.y});
        // Set before the result is looked at, so a failed ring still prints an empty array beside
        // its error.
        line["triangles"] = nlohmann::json::array();
        if (got) {
            for (const auto& t : *got) line["triangles"].push_back({t.q, t.p, t.r});
        } else {
            line["error"] = to_error(got.error()).message();
        }
        std::puts(line.dump().c_str());
    }
    return 0;
}
