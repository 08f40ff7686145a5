#pragma once

#include <cmath>
#include <string>

namespace tev_geometryhelper::types {

// A position. Coordinates of geometry are 64-bit floats.
struct Point {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    friend bool operator==(const Point&, const Point&) = default;
};

// A direction, offset or per-axis factor.
struct Vec3 {
    double u = 0.0;
    double v = 0.0;
    double w = 0.0;

    friend bool operator==(const Vec3&, const Vec3&) = default;
};

inline Point operator+(Point p, Vec3 d) { return {p.x + d.u, p.y + d.v, p.z + d.w}; }
inline Vec3 operator-(Point a, Point b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.u + b.u, a.v + b.v, a.w + b.w}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.u - b.u, a.v - b.v, a.w - b.w}; }
inline Vec3 operator*(Vec3 a, double s) { return {a.u * s, a.v * s, a.w * s}; }
inline Vec3 operator*(double s, Vec3 a) { return {a.u * s, a.v * s, a.w * s}; }
inline double dot(Vec3 a, Vec3 b) { return a.u * b.u + a.v * b.v + a.w * b.w; }
inline Vec3 cross(Vec3 a, Vec3 b) {
    return {a.v * b.w - a.w * b.v, a.w * b.u - a.u * b.w, a.u * b.v - a.v * b.u};
}
// Square root of (u² + v²) + w².
inline double length(Vec3 a) { return std::sqrt((a.u * a.u + a.v * a.v) + a.w * a.w); }
inline Vec3 as_vec(Point p) { return {p.x, p.y, p.z}; }

// Every component below 2^-52 in absolute value.
inline bool is_zero_vector(Vec3 a) {
    constexpr double eps = 2.220446049250313e-16;
    return std::fabs(a.u) < eps && std::fabs(a.v) < eps && std::fabs(a.w) < eps;
}

// The shortest decimal form that reads back to the same value, with ".0"
// on whole numbers ("1.0", "0.5", "-3.0", "1e-7", "inf", "NaN"): the
// debugging form of coordinates in messages.
std::string debug_float(double value);
std::string debug_form(const Point& p);
std::string debug_form(const Vec3& v);

} // namespace tev_geometryhelper::types
