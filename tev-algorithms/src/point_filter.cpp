/*
 * Walks a line of points and hands out the ones worth keeping, leaving out points that nearly
 * coincide with a neighbour or nearly lie on the line through their neighbours. The first point
 * goes out unchanged; after that next() holds a candidate and has next_if_redundant() weigh it
 * against the last kept point and the point that follows. A one-item look-ahead slot, shared by
 * take(), put_back() and peek(), lets a point be read and returned to the stream.
 */
#include <tev_algorithms/point_filter.hpp>

#include <cmath>

namespace tev_algorithms::point_filter {
namespace {

double distance(const Point& a, const Point& b) {
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

constexpr double kEpsilon = 2.220446049250313e-16;

} // namespace

LinePositions::LinePositions(std::span<const Point> points, double collinear_tolerance, double coincident_tolerance,
                             bool closed_ring)
    : points_(points), collinear_tolerance_(collinear_tolerance), coincident_tolerance_(coincident_tolerance),
      closed_ring_(closed_ring) {
    if (!points.empty()) {
        pending_ = LineItem{0, points.front()};
        last_kept_ = points.front();
        first_point_ = points.front();
    } else {
        next_index_ = 0;
        ahead_ = Ahead::End;
    }
}

std::optional<LineItem> LinePositions::take() {
    if (ahead_ == Ahead::Holds) {
        ahead_ = Ahead::Nothing;
        return slot_;
    }
    if (ahead_ == Ahead::End) return std::nullopt;
    if (next_index_ >= points_.size()) {
        ahead_ = Ahead::End;
        return std::nullopt;
    }
    const LineItem item{next_index_, points_[next_index_]};
    ++next_index_;
    return item;
}

// There is a single slot, so an item put back must be taken again before another is put back.
void LinePositions::put_back(const LineItem& item) {
    slot_ = item;
    ahead_ = Ahead::Holds;
}

bool LinePositions::peek() {
    if (ahead_ == Ahead::Nothing) {
        const auto item = take();
        if (!item) return false;
        put_back(*item);
    }
    return ahead_ == Ahead::Holds;
}

// Judges C, not N: a returned N replaces C as the candidate. The last point of an open line
// therefore survives, even when it coincides with the one before.
std::optional<LineItem> LinePositions::next_if_redundant(const Point& c) {
    const auto n = take();
    if (!n) return std::nullopt;
    const Point& l = last_kept_;
    const Point& np = n->point;
    const double a = distance(l, c);
    const double b = distance(np, c);
    double d = a;
    const bool coincide = std::fabs(l.x - np.x) < kEpsilon && std::fabs(l.y - np.y) < kEpsilon &&
                          std::fabs(l.z - np.z) < kEpsilon;
    // When L and N coincide, s would be zero. d then stays at a, and the collinear test fails
    // because 1e4 * a is never below a.
    if (!coincide) {
        // Distance from C to the point at distance a from L on the ray
        // from L through N.
        const double s = distance(l, np);
        const double ex = (l.x - c.x) - ((l.x - np.x) / s) * a;
        const double ey = (l.y - c.y) - ((l.y - np.y) / s) * a;
        const double ez = (l.z - c.z) - ((l.z - np.z) / s) * a;
        d = std::sqrt(ex * ex + ey * ey + ez * ez);
    }
    // Tolerances count millionths of a coordinate unit. With L (0,0,0), C (1,0,0) and N (2,0,0), a
    // and b are 1 and d is 0, so a positive collinear tolerance drops C.
    const bool redundant = (collinear_tolerance_ > 1e6 * d && 1e4 * d < a && 1e4 * d < b) ||
                           coincident_tolerance_ > 1e6 * a || coincident_tolerance_ > 1e6 * b;
    if (redundant) return n;
    put_back(*n);
    return std::nullopt;
}

std::optional<LineItem> LinePositions::next() {
    if (pending_) {
        const LineItem first = *pending_;
        pending_.reset();
        return first;
    }
    auto c = take();
    if (!c) return std::nullopt;
    while (auto n = next_if_redundant(c->point)) c = n;
    last_kept_ = c->point;
    if (closed_ring_ && !peek()) {
        // The last point of a ring that repeats the first is the closing
        // point: dropped, and the iteration ends.
        if (coincident_tolerance_ > 1e6 * distance(c->point, first_point_)) return std::nullopt;
    }
    return c;
}

} // namespace tev_algorithms::point_filter
