#pragma once

// Lazy thinning of a point sequence before ribbons, curtains and polygons
// are built: a point goes when it almost coincides with the last point kept
// or with the next point, or lies almost on the way from the last kept point
// to the next one. Every kept point keeps its index in the input list.

#include <cstdint>
#include <optional>
#include <span>

#include <tev_geometryhelper/types/point.hpp>

namespace tev_algorithms::point_filter {

using tev_geometryhelper::types::Point;

struct LineItem {
    std::uint64_t index = 0;
    Point point;
    friend bool operator==(const LineItem&, const LineItem&) = default;
};

class LinePositions {
public:
    // `points` is borrowed and must outlive the iterator; an empty list
    // yields nothing.
    LinePositions(std::span<const Point> points, double collinear_tolerance, double coincident_tolerance,
                  bool closed_ring);

    // The next kept point with its input index; none at the end.
    std::optional<LineItem> next();

    // Looks at the next remaining point N: when `candidate` is redundant
    // between the last kept point and N, N is consumed and returned;
    // otherwise N stays looked-ahead and the result is none.
    std::optional<LineItem> next_if_redundant(const Point& candidate);

    [[nodiscard]] double collinear_tolerance() const { return collinear_tolerance_; }
    [[nodiscard]] double coincident_tolerance() const { return coincident_tolerance_; }

private:
    enum class Ahead : std::uint8_t { Nothing, Holds, End };
    std::optional<LineItem> take();
    void put_back(const LineItem& item);
    // Looks one item ahead; false at the end of the points.
    bool peek();

    std::span<const Point> points_;
    std::optional<LineItem> pending_;
    std::size_t next_index_ = 1;
    Ahead ahead_ = Ahead::Nothing;
    LineItem slot_;
    Point last_kept_;
    double collinear_tolerance_ = 0.0;
    double coincident_tolerance_ = 0.0;
    Point first_point_;
    bool closed_ring_ = false;
};

} // namespace tev_algorithms::point_filter
