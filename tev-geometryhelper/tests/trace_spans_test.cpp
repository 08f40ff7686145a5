// The spans of the angular ordering: one for the pivot search and one for
// all the angles, never one per point.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/polygon_halfspace.hpp"
#include "tev_helper/log.hpp"

namespace {

namespace log = tev_helper::log;
using tev_geometryhelper::checks::Point2D;

// Runs the callback with a capturing sink in place of the current one, puts the old sink back, and
// returns one line for each span opened, in the sink's order.
std::vector<std::string> opened(const std::function<void()>& run) {
    // Trace level, so that a span opened at a finer level than expected is captured too and fails
    // the comparison.
    auto sink = std::make_shared<log::CaptureSink>(log::Level::Trace);
    auto previous = log::set_sink(sink);
    run();
    log::set_sink(previous);
    std::vector<std::string> out;
    for (const auto& s : sink->opened_spans()) {
        // The suffix makes a span that carries fields differ from the expected texts, which have
        // none.
        out.push_back(std::string(log::level_name(s.level)) + " " + s.target + " " + s.name +
                      (s.fields.empty() ? "" : " with fields"));
    }
    return out;
}

TEST(TraceSpans, AngularOrderAndItsChecks) {
    const std::string checks = "INFO tev_geometryhelper::checks ";
    std::vector<Point2D> many;
    // Coordinates repeat after 35 points, so duplicates are included. Point 0 is (0,0), the first
    // with the lowest y, hence the expected pivot index 0.
    for (int i = 0; i < 50; ++i) many.push_back(Point2D{static_cast<double>(i % 7), static_cast<double>(i % 5)});
    struct Case {
        const char* what;
        std::function<void()> run;
        std::vector<std::string> spans;
    };
    // Fifty points open one angle span, not fifty. Empty input still opens the pivot search.
    const Case cases[] = {
        {"fifty points", [&] { EXPECT_EQ(tev_geometryhelper::polygon_halfspace::sort_points_by_angle(many).size(), 50u); },
         {checks + "find_min_y_point_index", checks + "angle_between_2d_points"}},
        {"no points: no pivot, no angles",
         [] { EXPECT_TRUE(tev_geometryhelper::polygon_halfspace::sort_points_by_angle({}).empty()); },
         {checks + "find_min_y_point_index"}},
        {"pivot search", [&] { EXPECT_EQ(tev_geometryhelper::checks::find_min_y_point_index(many), 0u); },
         {checks + "find_min_y_point_index"}},
        {"one angle",
         [] { EXPECT_EQ(tev_geometryhelper::checks::angle_between_2d_points(Point2D{0, 1}, Point2D{0, 0}), M_PI / 2); },
         {checks + "angle_between_2d_points"}},
    };
    for (const auto& c : cases) EXPECT_EQ(opened(c.run), c.spans) << c.what;
}

} // namespace
