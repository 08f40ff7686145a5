#pragma once

// Numbers for people and approximate comparisons of 64-bit floats.
//
// The comparisons share one absolute tolerance, 2.220446049250313e-12
// (ten thousand times the double epsilon): loose enough for sums of a few
// coordinates near one, and the same everywhere so that two modules never
// disagree on whether two values are equal.

#include <string>

#include "tev_helper/log.hpp"

namespace tev_helper::floats {

inline constexpr double kApproxTolerance = 2.220446049250313e-12;

// a is at least b within the tolerance; a NaN operand gives false.
inline bool approx_ge(double a, double b) {
    const double diff = a - b;
    TEV_TRACE("tev_helper::floats", fmt::format("diff: {}, cmp: {}", diff, kApproxTolerance));
    return diff + kApproxTolerance > 0.0;
}

// a equals b within the tolerance.
inline bool approx_eq(double a, double b) { return approx_ge(a, b) && approx_ge(b, a); }

// `value` with `decimals` digits after the point (rounded from the exact
// binary value), unless its shortest round-trip form without exponent is
// shorter: 0.5 with 3 decimals is "0.5", 1/3 with 2 is "0.33", 100 with 0
// is "100". More than 65535 decimals is a broken invariant.
std::string format_with_precision(double value, unsigned decimals);

} // namespace tev_helper::floats
