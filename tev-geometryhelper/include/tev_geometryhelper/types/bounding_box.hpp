#pragma once

// An oriented box: a corner `o` and three edge vectors. Boxes of point data
// are axis-aligned (o the minimum corner, edges (dx,0,0), (0,dy,0),
// (0,0,dz)); the all-zero box stands for a geometry without extent.

#include <array>
#include <optional>
#include <span>
#include <utility>

#include "tev_geometryhelper/types/point.hpp"

namespace tev_geometryhelper::types {

// Smallest and largest coordinate per axis.
using MinMax = std::pair<Point, Point>;

struct BoundingBox {
    Point o;
    Vec3 u;
    Vec3 v;
    Vec3 w;

    friend bool operator==(const BoundingBox&, const BoundingBox&) = default;

    // The axis-aligned box of a min/max pair.
    static BoundingBox from_min_max(const MinMax& mm);

    // Extent of a point list: the first point seeds both corners; a later
    // coordinate replaces a bound only when strictly beyond it. A NaN never
    // enters the extent, not even from the first point: a coordinate that is
    // NaN leaves its axis to the next point that has a number there.
    static std::optional<MinMax> from_points(std::span<const Point> points);
    template <typename It, typename End>
    static std::optional<MinMax> from_point_iter(It it, End end);

    // Smallest and largest coordinates over eight points.
    static std::optional<MinMax> from_corners(const std::array<Point, 8>& corners);

    // u.y, u.z, v.x, v.z, w.x and w.y all approximately zero.
    [[nodiscard]] bool is_axis_aligned() const;
    // o, o+u, o+v, o+w, o+u+v, o+u+w, o+v+w, o+u+v+w.
    [[nodiscard]] std::array<Point, 8> vertices() const;
    // Grown by `margin` on both sides along each of its own axes.
    [[nodiscard]] BoundingBox enlarged(double margin) const;
    // Lower and upper corner of the axis-aligned extent over all eight
    // vertices.
    [[nodiscard]] MinMax envelope() const;
    // A box holding both.
    [[nodiscard]] static BoundingBox union_of(const BoundingBox& a, const BoundingBox& b);
};

std::string debug_form(const BoundingBox& b);

namespace detail {
struct ExtentAcc {
    bool seeded[3] = {false, false, false};
    double lo[3] = {0, 0, 0};
    double hi[3] = {0, 0, 0};
    bool any = false;
    void add(const Point& p);
    [[nodiscard]] std::optional<MinMax> result() const;
};
} // namespace detail

template <typename It, typename End>
std::optional<MinMax> BoundingBox::from_point_iter(It it, End end) {
    detail::ExtentAcc acc;
    for (; it != end; ++it) acc.add(*it);
    return acc.result();
}

} // namespace tev_geometryhelper::types

namespace tev_geometryhelper {
using types::BoundingBox;
using types::Point;
using types::Vec3;
} // namespace tev_geometryhelper
