#include "tev_writers/writer_helper/rings.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace tev_writers::writer_helper::rings {

namespace {

using tev_geometry::Point;

bool same_position(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

struct RingBox {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    double max_y = -std::numeric_limits<double>::infinity();

    [[nodiscard]] bool covers(const RingBox& o) const {
        return min_x <= o.min_x && min_y <= o.min_y && max_x >= o.max_x && max_y >= o.max_y;
    }
};

// Twice the signed area in the x-y plane (positive: counter-clockwise),
// taken about the first position so that far-off coordinates keep their
// digits.
double doubled_area(const Ring& ring) {
    const double ox = ring.front().x;
    const double oy = ring.front().y;
    double sum = 0.0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        const double x0 = ring[i].x - ox;
        const double y0 = ring[i].y - oy;
        const double x1 = ring[i + 1].x - ox;
        const double y1 = ring[i + 1].y - oy;
        sum += x0 * y1 - x1 * y0;
    }
    return sum;
}

// 1 inside, 0 on the outline, -1 outside (crossing count over the closed
// ring's edges).
int locate(const Ring& ring, double px, double py) {
    bool inside = false;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        const Point& a = ring[i];
        const Point& b = ring[i + 1];
        const double cross = (b.x - a.x) * (py - a.y) - (b.y - a.y) * (px - a.x);
        if (cross == 0.0 && px >= std::min(a.x, b.x) && px <= std::max(a.x, b.x) && py >= std::min(a.y, b.y) &&
            py <= std::max(a.y, b.y)) {
            return 0;
        }
        if ((a.y > py) != (b.y > py)) {
            const double x = a.x + (py - a.y) * (b.x - a.x) / (b.y - a.y);
            if (px < x) inside = !inside;
        }
    }
    return inside ? 1 : -1;
}

// Whether `inner` lies inside `outer`: decided by the first position of
// `inner` that is not on the outline of `outer`; rings that share every
// position do not nest.
bool nests_in(const Ring& inner, const Ring& outer) {
    for (const Point& p : inner) {
        const int where = locate(outer, p.x, p.y);
        if (where != 0) return where > 0;
    }
    return false;
}

} // namespace

std::optional<Ring> next_closed_ring(std::vector<Ring>& lines, std::size_t& cursor) {
    for (; cursor < lines.size(); ++cursor) {
        Ring& line = lines[cursor];
        if (line.size() < 3) continue;
        Ring ring = std::move(line);
        line.clear();
        ++cursor;
        if (ring.size() == 3 || !same_position(ring.front(), ring.back())) ring.push_back(ring.front());
        return ring;
    }
    return std::nullopt;
}

OrganisedRings organise_rings(std::vector<Ring> rings) {
    OrganisedRings out;
    struct Held {
        std::size_t index;
        double area;  // absolute, doubled
        RingBox box;
    };
    std::vector<Held> held;
    held.reserve(rings.size());
    for (std::size_t i = 0; i < rings.size(); ++i) {
        Ring& ring = rings[i];
        const double area = ring.size() >= 4 ? doubled_area(ring) : 0.0;
        if (!(std::isfinite(area) && area != 0.0)) {
            ++out.skipped;
            continue;
        }
        // Exteriors counter-clockwise for now; holes are turned below.
        if (area < 0) std::reverse(ring.begin(), ring.end());
        RingBox box;
        for (const Point& p : ring) {
            box.min_x = std::min(box.min_x, p.x);
            box.min_y = std::min(box.min_y, p.y);
            box.max_x = std::max(box.max_x, p.x);
            box.max_y = std::max(box.max_y, p.y);
        }
        held.push_back(Held{i, std::fabs(area), box});
    }
    // Larger rings first: a ring can only lie inside a larger one. Among the
    // rings already placed, the smallest that holds the new one is its
    // direct container.
    std::vector<std::size_t> order(held.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return held[a].area > held[b].area; });
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> exterior_of(held.size(), kNone);  // the exterior a ring belongs to (itself for one)
    std::vector<bool> is_hole(held.size(), false);
    // Placed rings are listed in the cells of a grid over all boxes that
    // their box touches, so a ring asks only the rings listed in the cell of
    // its box's lower corner (a container's box covers that corner). A cell
    // lists rings in placing order, largest first: read backwards, the first
    // that holds the ring is the smallest.
    RingBox all;
    for (const auto& h : held) {
        all.min_x = std::min(all.min_x, h.box.min_x);
        all.min_y = std::min(all.min_y, h.box.min_y);
        all.max_x = std::max(all.max_x, h.box.max_x);
        all.max_y = std::max(all.max_y, h.box.max_y);
    }
    const auto side = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(held.size()))));
    const double width = (all.max_x - all.min_x) / static_cast<double>(std::max<std::size_t>(side, 1));
    const double height = (all.max_y - all.min_y) / static_cast<double>(std::max<std::size_t>(side, 1));
    auto cell = [&](double v, double lo, double step) -> std::size_t {
        if (!(step > 0.0)) return 0;
        const double k = std::floor((v - lo) / step);
        if (!(k > 0.0)) return 0;
        return std::min(static_cast<std::size_t>(k), side - 1);
    };
    std::vector<std::vector<std::size_t>> cells(std::max<std::size_t>(side * side, 1));
    for (std::size_t n = 0; n < order.size(); ++n) {
        const std::size_t r = order[n];
        const RingBox& box = held[r].box;
        const std::size_t cx = cell(box.min_x, all.min_x, width);
        const std::size_t cy = cell(box.min_y, all.min_y, height);
        std::size_t container = kNone;
        const auto& candidates = cells[cy * side + cx];
        for (std::size_t m = candidates.size(); m-- > 0;) {
            const std::size_t c = candidates[m];
            if (held[c].box.covers(box) && nests_in(rings[held[r].index], rings[held[c].index])) {
                container = c;
                break;
            }
        }
        if (container != kNone && !is_hole[container]) {
            is_hole[r] = true;
            exterior_of[r] = container;
        } else {
            exterior_of[r] = r;
        }
        const std::size_t x1 = cell(box.max_x, all.min_x, width);
        const std::size_t y1 = cell(box.max_y, all.min_y, height);
        for (std::size_t y = cy; y <= y1; ++y) {
            for (std::size_t x = cx; x <= x1; ++x) cells[y * side + x].push_back(r);
        }
    }
    // Polygons in the order of their exteriors among the input, holes in
    // their own input order.
    std::vector<std::size_t> polygon_of(held.size(), kNone);
    for (std::size_t h = 0; h < held.size(); ++h) {
        if (is_hole[h]) continue;
        polygon_of[h] = out.polygons.size();
        out.polygons.push_back(Polygon{std::move(rings[held[h].index])});
    }
    for (std::size_t h = 0; h < held.size(); ++h) {
        if (!is_hole[h]) continue;
        Ring& hole = rings[held[h].index];
        std::reverse(hole.begin(), hole.end());
        out.polygons[polygon_of[exterior_of[h]]].push_back(std::move(hole));
    }
    return out;
}

} // namespace tev_writers::writer_helper::rings
