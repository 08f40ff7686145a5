#pragma once

// Approximate comparisons of 64-bit floats, shared by the geometry code:
// equal within 2.220446049250313e-12 (a thousand times the float epsilon of
// one, loose enough for sums of a few coordinates).

#include "tev_helper/log.hpp"

namespace tev_helper::floats {

inline constexpr double kApproxTolerance = 2.220446049250313e-12;

// a is at least b within the tolerance; a NaN operand gives false.
inline bool approx_ge(double a, double b) {
    const double diff = a - b;
    TEV_TRACE("tev_helper::floats", "approx_ge", log::field("diff", diff));
    return diff + kApproxTolerance > 0.0;
}

// a equals b within the tolerance.
inline bool approx_eq(double a, double b) { return approx_ge(a, b) && approx_ge(b, a); }

} // namespace tev_helper::floats
