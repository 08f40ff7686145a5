/*
 * Writes floats, points, vectors and boxes as readable text with named fields. Every number goes
 * through debug_float, which uses the shortest digits that read back to the same value and marks
 * whole numbers with ".0".
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "tev_geometryhelper/types.hpp"

namespace tev_geometryhelper::types {

std::string debug_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Plain digits are requested only for magnitudes from 1e-5 up to 1e16, so they fit here; 1e300
    // written out would not.
    char buf[64];
    // Plain digits up to the range where an exponent reads better.
    const double mag = std::fabs(value);
    const bool sci = mag != 0.0 && (mag >= 1e16 || mag < 1e-5);
    auto res = sci ? std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    if (sci) {
        // Shortest scientific form: drop the "+" and leading zeros of the exponent ("1e-7", "1e16").
        res = std::to_chars(buf, buf + sizeof buf, value);
        std::string s(buf, res.ptr);
        auto e = s.find('e');
        // Without a format argument to_chars may still choose plain digits when they are shorter:
        // 1.2345678901234567e19 takes 20 characters plain and 22 with an exponent.
        if (e == std::string::npos) {
            if (s.find('.') == std::string::npos) s += ".0";
            return s;
        }
        std::string mant = s.substr(0, e);
        std::string ex = s.substr(e + 1);
        // The sign is remembered before it is stripped: "1e-07" splits into "1" and "-07", becomes
        // "7" and is joined as "1e-7".
        bool neg = !ex.empty() && ex[0] == '-';
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) ex.erase(0, 1);
        while (ex.size() > 1 && ex[0] == '0') ex.erase(0, 1);
        return mant + "e" + (neg ? "-" : "") + ex;
    }
    std::string s(buf, res.ptr);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string debug_form(const Point& p) {
    return fmt::format("Point {{ x: {}, y: {}, z: {} }}", debug_float(p.x), debug_float(p.y), debug_float(p.z));
}

std::string debug_form(const Vec3& v) {
    return fmt::format("Vec3 {{ u: {}, v: {}, w: {} }}", debug_float(v.u), debug_float(v.v), debug_float(v.w));
}

std::string debug_form(const BoundingBox& b) {
    return fmt::format("BoundingBox {{ o: {}, u: {}, v: {}, w: {} }}", debug_form(b.o), debug_form(b.u),
                       debug_form(b.v), debug_form(b.w));
}

} // namespace tev_geometryhelper::types
