// Our clipping and simplification against GEOS (python3-shapely, run with
// the system interpreter): random convex polygons cut by half-planes,
// random segments clipped by half-plane pairs, random polylines simplified.

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_geometryhelper/algorithms.hpp"
#include "tev_geometryhelper/clipping.hpp"
#include "tev_geometryhelper/polygon_halfspace.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using nlohmann::json;
using tev_geometryhelper::clipping::HalfSpace;
using tev_geometryhelper::clipping::Segment;
using tev_geometryhelper::types::Point;

// Only x and y are written: every shape in this test lies at z = 0.
json pts(const std::vector<Point>& v) {
    json out = json::array();
    for (const auto& p : v) out.push_back({p.x, p.y});
    return out;
}

// The third coefficient is left out because random_plane sets it to zero, which makes each plane a
// line in the xy plane.
json planes(const std::vector<HalfSpace>& v) {
    json out = json::array();
    for (const auto& h : v) out.push_back({h.a, h.b, h.d});
    return out;
}

TEST(ClippingPeer, AgreesWithGeos) {
    // The fixed seed repeats the same cases on each run with the same library, so a failure can be
    // reproduced. Adding or moving a draw changes all the cases after it.
    std::mt19937_64 rng(1511);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_real_distribution<double> turn(0.0, 2 * M_PI);
    auto random_plane = [&] {
        const double angle = turn(rng);
        // The normal has length 2.5, so the clipping code also meets plane values that are not
        // plain distances. With an offset of at most 2, the line passes within 2 / 2.5 = 0.8 of
        // the origin and often cuts the shapes.
        return HalfSpace{std::cos(angle) * 2.5, std::sin(angle) * 2.5, 0.0, unit(rng) * 2.0};
    };

    json doc;
    doc["polygons"] = json::array();
    for (int i = 0; i < 300; ++i) {
        // Corners on an ellipse at sorted angles: convex; either orientation.
        std::vector<double> angles(3 + static_cast<int>(rng() % 12));
        for (double& a : angles) a = turn(rng);
        std::sort(angles.begin(), angles.end());
        // Rising angles run counterclockwise, so every second polygon is turned clockwise.
        if (i % 2 == 1) std::reverse(angles.begin(), angles.end());
        const double rx = 1.0 + std::fabs(unit(rng)) * 3, ry = 1.0 + std::fabs(unit(rng)) * 3;
        const double cx = unit(rng), cy = unit(rng);
        std::vector<Point> polygon;
        for (double a : angles) polygon.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a), 0.0});
        std::vector<HalfSpace> cut{random_plane()};
        // Every third polygon gets a second plane, which feeds the result of one cut into another.
        if (i % 3 == 0) cut.push_back(random_plane());
        doc["polygons"].push_back(
            {{"in", pts(polygon)}, {"planes", planes(cut)}, {"out", pts(tev_geometryhelper::polygon_halfspace::clip(polygon, cut))}});
    }
    doc["segments"] = json::array();
    for (int i = 0; i < 300; ++i) {
        // Braced lists evaluate from left to right, so the order of the four draws is fixed.
        const Segment s{{unit(rng) * 3, unit(rng) * 3, 0}, {unit(rng) * 3, unit(rng) * 3, 0}};
        const std::vector<HalfSpace> cut{random_plane(), random_plane()};
        const auto clipped = tev_geometryhelper::clipping::segment_halfspace::clip(s, cut);
        json out = nullptr;
        // A segment that is clipped away stays null in the JSON, distinct from a pair of points.
        if (clipped) out = pts({clipped->start, clipped->end});
        doc["segments"].push_back({{"in", pts({s.start, s.end})}, {"planes", planes(cut)}, {"out", out}});
    }
    doc["lines"] = json::array();
    std::uniform_real_distribution<double> step(0.5, 1.5);
    std::uniform_real_distribution<double> wiggle(-0.2, 0.2);
    for (int i = 0; i < 300; ++i) {
        // x grows by at least 0.5 per point and y stays within ±0.2 of the
        // axis, so every inner point projects inside the chord of its run:
        // there GEOS's distance to the segment is ours to the line.
        std::vector<Point> line;
        double x = 0;
        const int n = 4 + static_cast<int>(rng() % 60);
        for (int k = 0; k < n; ++k) {
            // Every fifth point may stray by 0.2 and the others by only 0.06, so with tolerances
            // from 0.02 to 0.22 some points are dropped and others kept.
            line.push_back({x, wiggle(rng) * (k % 5 == 0 ? 1.0 : 0.3), 0});
            x += step(rng);
        }
        const double tolerance = 0.02 + std::fabs(unit(rng)) * 0.2;
        doc["lines"].push_back({{"in", pts(line)},
                                {"tolerance", tolerance},
                                {"out", pts(tev_geometryhelper::algorithms::douglas_peucker(line, tolerance))}});
    }

    tev_testing::TempDir dir;
    const auto cases = dir.write_file("cases.json", doc.dump());
    const std::string script = std::string(FERROX_GEOMETRYHELPER_PEERS) + "/check_clipping.py";
    // Standard error is merged into the output so that a Python traceback shows up in the failure
    // message.
    const std::string cmd = "/usr/bin/python3 " + script + " " + cases.string() + " 2>&1";
    // The deleter closes the pipe if the test leaves early; a null pipe is not passed to it.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) output.append(buf, n);
    // The output has been read to its end, so the script cannot be stuck on a full pipe. release()
    // gives up ownership, so that pclose runs once and its exit status can be checked.
    const int status = pclose(pipe.release());
    EXPECT_EQ(status, 0) << output;
    // The exit status alone would also accept a script that ended without comparing anything, so
    // its closing message is required too.
    EXPECT_NE(output.find("all agree"), std::string::npos) << output;
}

} // namespace
