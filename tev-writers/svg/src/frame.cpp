/*
 * Does the arithmetic of the drawing frame: rounded height ends, the length of the position line,
 * feature ids and the automatic canvas size. The functions are pure; run_frame feeds the length
 * and the height ends into the canvas size.
 */
#include "tev_writers/svg/frame.hpp"

#include <cmath>
#include <limits>
#include <unordered_set>

namespace tev_writers::svg {

// The step grows with the size of the value: 17.6 gives 17, 57 gives 50, -57 gives -60 and 1234
// gives 1200.
double floor_step(double v) {
    const double a = std::abs(v);
    if (a < 20) return std::floor(v);
    if (a < 200) return std::floor(v / 10) * 10;
    return std::floor(v / 100) * 100;
}

double ceil_step(double v) {
    const double a = std::abs(v);
    if (a < 20) return std::ceil(v);
    if (a < 200) return std::ceil(v / 10) * 10;
    return std::ceil(v / 100) * 100;
}

// Given heights round outwards in fine steps, measured ones to full hundreds: 12 to 130 becomes 0
// to 200.
std::pair<double, double> height_ends(std::optional<double> min_height, std::optional<double> max_height,
                                      double h_min, double h_max) {
    const double lower = min_height ? floor_step(*min_height) : std::floor(h_min / 100) * 100;
    const double upper = max_height ? ceil_step(*max_height) : std::ceil(h_max / 100) * 100;
    return {lower, upper};
}

double position_line_length(std::span<const tev_geometryhelper::checks::Point2D> line) {
    double length = 0.0;
    for (std::size_t i = 1; i < line.size(); ++i) {
        const double dx = line[i].x - line[i - 1].x, dy = line[i].y - line[i - 1].y;
        length += std::sqrt(dx * dx + dy * dy);
    }
    return length;
}

// The first part with an id keeps it; repeats and parts without one get the lowest free number.
// Ids 5, none, 5, 0 become 5, 1, 2, 0.
std::vector<std::int64_t> assign_feature_ids(std::span<const std::optional<std::int64_t>> attribute_ids) {
    std::unordered_set<std::int64_t> reserved;
    for (const auto& id : attribute_ids)
        if (id) reserved.insert(*id);
    std::unordered_set<std::int64_t> given;
    std::vector<std::int64_t> out;
    out.reserve(attribute_ids.size());
    std::int64_t counter = 0;  // only grows, so the search below is linear overall
    for (const auto& id : attribute_ids) {
        if (id && given.insert(*id).second) {
            out.push_back(*id);
            continue;
        }
        while (reserved.contains(counter)) ++counter;
        out.push_back(counter++);
    }
    return out;
}

tev_helper::Result<Canvas> automatic_canvas(AutomaticRatio size, double lower, double upper, double length,
                                            const tev_intersection_drawing::DrawingMargins& margins) {
    // Written negated so that a NaN length also takes the 4:3 canvas.
    if (!(std::abs(length) > 2.220446049250313e-14)) {
        return Canvas{size.width, static_cast<std::uint32_t>(static_cast<double>(size.width) * 0.75)};
    }
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    const std::int64_t plot_width = std::int64_t{size.width} - margins.left - margins.right;
    if (plot_width < 1) return tev_helper::fail("Canvas too small for the drawing's margins");
    // With 800 of plot width, exaggeration 2, heights 0 to 100 and length 400 the plot is 400
    // high.
    double plot_height = std::trunc(static_cast<double>(plot_width) * size.exaggeration * (upper - lower) / length);
    if (std::isnan(plot_height) || plot_height < 0) plot_height = 0;
    const double height = static_cast<double>(margins.top) + margins.bottom + std::min(plot_height, kMax + 1);
    if (height > kMax || height < 0) return tev_helper::fail("Canvas too small for the drawing's margins");
    return Canvas{size.width, static_cast<std::uint32_t>(height)};
}

} // namespace tev_writers::svg
