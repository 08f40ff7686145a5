#pragma once

// The star polygon of the triangulation benchmarks: vertex i at angle
// 2πi/n, radius 1 + 0.3·((7919·i) mod 13)/13 — integer-driven, so the
// Python peer script builds the same ring.

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <tev_geometryhelper/types/point.hpp>

inline std::vector<tev_geometryhelper::types::Point> star_ring(std::size_t n) {
    std::vector<tev_geometryhelper::types::Point> ring(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double angle = 2.0 * std::numbers::pi * double(i) / double(n);
        const double radius = 1.0 + 0.3 * double((7919 * i) % 13) / 13.0;
        ring[i] = {radius * std::cos(angle), radius * std::sin(angle), 0.0};
    }
    return ring;
}
