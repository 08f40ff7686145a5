#include "tev_parsers/profile_parser/position_line.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tev_geometry/attribute_slot.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/error.hpp"

namespace tev_parsers::profile_parser {
namespace position_line {

constexpr const char* kTarget = "tev_parsers::profile_parser";
constexpr const char* kStartOutside = "Start of profile line outside of position line.";
constexpr const char* kEndOutside = "End of profile line outside of position line.";

double distance(Point2 a, Point2 b) { return std::hypot(b.x - a.x, b.y - a.y); }

const char* kind_name(LengthGating::Kind k) {
    switch (k) {
    case LengthGating::Kind::ScaleTo: return "ScaleTo";
    case LengthGating::Kind::ScaleToWithMargin: return "ScaleToWithMargin";
    case LengthGating::Kind::CutoffWithMargin: return "CutoffWithMargin";
    case LengthGating::Kind::Cutoff: return "Cutoff";
    }
    return "?";
}

} // namespace position_line

using namespace position_line;

double PositionLineSegment::length() const { return distance(segment.origin, segment.destination); }

std::vector<PositionLineSegment> position_line_segments(std::span<const Point> points) {
    std::vector<PositionLineSegment> out;
    if (points.size() < 2) return out;
    out.reserve(points.size());
    double running = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const Point2 a{points[i].x, points[i].y}, b{points[i + 1].x, points[i + 1].y};
        out.push_back({{a, b}, running});
        running += distance(a, b);
    }
    const Point2 last{points.back().x, points.back().y};
    out.push_back({{last, last}, running});
    return out;
}

double total_length(std::span<const PositionLineSegment> segments) {
    return segments.empty() ? 0.0 : segments.back().acc_length;
}

PositionWindows::PositionWindows(std::span<const PositionLineSegment> segments) : segments_(segments) {
    // Window i needs both of its ends to be numbers.
    std::size_t n = 0;
    while (n < segments_.size() && !std::isnan(segments_[n].acc_length)) ++n;
    searchable_ = n < 2 ? 0 : n - 1;
}

std::optional<std::size_t> PositionWindows::find(double station) const {
    if (std::isnan(station) || searchable_ == 0) return std::nullopt;
    // The first window whose upper end reaches the station; the lengths do
    // not decrease, so when its lower end lies above the station no later
    // window holds it either.
    std::size_t lo = 0, hi = searchable_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (segments_[mid + 1].acc_length >= station) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    if (lo == searchable_ || !(segments_[lo].acc_length <= station)) return std::nullopt;
    return lo;
}

std::optional<std::size_t> PositionWindows::find_by_scan(double station) const {
    for (std::size_t i = 0; i < size(); ++i) {
        if (segments_[i].acc_length <= station && station <= segments_[i + 1].acc_length) return i;
    }
    return std::nullopt;
}

Point2 point_at_station(const PositionLineSegment& entry, double station) {
    const double len = entry.length();
    const Point2 o = entry.segment.origin, d = entry.segment.destination;
    if (!(len > 0.0)) return o;
    const double t = (station - entry.acc_length) / len;
    return {o.x + t * (d.x - o.x), o.y + t * (d.y - o.y)};
}

LengthGating LengthGating::resolve(ProfileGating gating, double total, double largest) {
    const double factor = largest > total ? total / largest : 1.0;
    const double m = gating.margin;
    switch (gating.kind) {
    case ProfileGating::Kind::AbsoluteScale: return {Kind::ScaleTo, factor, 0.0, 0.0};
    case ProfileGating::Kind::ScaleWithMargin: return {Kind::ScaleToWithMargin, factor, 0.0, total * (m + 1.0)};
    case ProfileGating::Kind::CutoffWithMargin: return {Kind::CutoffWithMargin, 1.0, total, total * (m + 1.0)};
    case ProfileGating::Kind::Cutoff: return {Kind::Cutoff, 1.0, total, 0.0};
    }
    return {};
}

tev_helper::Result<std::optional<double>> LengthGating::apply(double station) const {
    const auto refuse = [&] {
        return parser_fail(parser_error::ProfilePointOutsideOfPositionLine{max_accepted_length, station});
    };
    switch (kind) {
    case Kind::ScaleTo: return station * scale_factor;
    case Kind::ScaleToWithMargin:
        if (station > max_accepted_length) return refuse();
        return station * scale_factor;
    case Kind::CutoffWithMargin:
        if (station > max_accepted_length) return refuse();
        return station > fallback_length ? fallback_length : station;
    case Kind::Cutoff:
        if (station > fallback_length) return std::optional<double>{};
        return station;
    }
    return station;
}

std::string LengthGating::debug() const {
    switch (kind) {
    case Kind::ScaleTo: return fmt::format("ScaleTo({})", scale_factor);
    case Kind::ScaleToWithMargin:
        return fmt::format("ScaleToWithMargin {{ scale_factor: {}, max_accepted_length: {} }}", scale_factor,
                           max_accepted_length);
    case Kind::CutoffWithMargin:
        return fmt::format("CutoffWithMargin {{ fallback_length: {}, max_accepted_length: {} }}", fallback_length,
                           max_accepted_length);
    case Kind::Cutoff: return fmt::format("Cutoff {{ fallback_length: {} }}", fallback_length);
    }
    return kind_name(kind);
}

namespace position_line {

tev_helper::Result<std::vector<Point>> place_piece(std::span<const PositionLineSegment> segments, double j,
                                                   double start_depth, double k, double end_depth,
                                                   const PositionWindows& windows, const LengthGating& gating) {
    auto start = gating.apply(j);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = gating.apply(k);
    if (!end) return std::unexpected(std::move(end.error()));
    std::vector<Point> out;
    if (!*start || !*end) return out;
    const double J = **start, K = **end;
    if (windows.empty()) return tev_helper::fail(kStartOutside);
    const auto s = windows.find(J);
    if (!s) return tev_helper::fail(kStartOutside);
    const auto S = windows.find(K);
    if (!S) return tev_helper::fail(kEndOutside);
    const Point2 R = point_at_station(segments[*s], J);
    const Point2 Z = point_at_station(segments[*S], K);
    if (start_depth == end_depth && R.x == Z.x && R.y == Z.y) {
        out.push_back({R.x, R.y, start_depth});
        return out;
    }
    const auto inner = [&](std::size_t e) {
        const double a = segments[e].acc_length + segments[e].length();
        const double depth = start_depth + (a - J) / (K - J) * (end_depth - start_depth);
        out.push_back({segments[e].segment.destination.x, segments[e].segment.destination.y, depth});
    };
    out.reserve(2 + (*s < *S ? *S - *s : *s - *S));
    out.push_back({R.x, R.y, start_depth});
    if (*s < *S) {
        for (std::size_t e = *s; e < *S; ++e) inner(e);
    } else if (*s > *S) {
        for (std::size_t e = *s; e-- > *S;) inner(e);
    }
    out.push_back({Z.x, Z.y, end_depth});
    return out;
}

} // namespace position_line

tev_helper::Result<std::vector<Point>> project_point_to_position_line(std::span<const PositionLineSegment> segments,
                                                                      double start_segment_length, double start_depth,
                                                                      double end_segment_length, double end_depth,
                                                                      const PositionWindows& windows,
                                                                      const LengthGating& gating) {
    auto placed = place_piece(segments, start_segment_length, start_depth, end_segment_length, end_depth, windows,
                              gating);
    if (!placed) TEV_ERROR(kTarget, "project_point_to_position_line", tev_helper::log::field("error", placed.error().full()));
    return placed;
}

Box box_of(std::span<const Point> points) {
    if (points.empty()) return {};
    Point lo = points.front(), hi = points.front();
    for (const Point& p : points) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
    return {lo, {hi.x - lo.x, hi.y - lo.y, hi.z - lo.z}};
}

tev_helper::Result<ProfileInputFit> ProfileInputFit::create(ProfileGating gating,
                                                           std::span<const PositionLineSegment> segments,
                                                           const Box& line_box, const Box& input_box) {
    ProfileInputFit fit;
    fit.kind = gating.kind;
    // An axis without extent cannot be scaled onto the line's: it stays.
    if (input_box.extent.x != 0.0) {
        fit.sx = line_box.extent.x / input_box.extent.x;
        fit.tx = line_box.origin.x - input_box.origin.x * fit.sx;
    }
    if (input_box.extent.y != 0.0) {
        fit.sy = line_box.extent.y / input_box.extent.y;
        fit.ty = line_box.origin.y - input_box.origin.y * fit.sy;
    }
    const double total = total_length(segments);
    const double m = gating.margin;
    if (gating.kind == ProfileGating::Kind::ScaleWithMargin || gating.kind == ProfileGating::Kind::CutoffWithMargin) {
        const double shift = std::hypot(fit.tx, fit.ty);
        if (shift > total * m) {
            return parser_fail(parser_error::ProfileInputBoxTooShifted{shift, total * m});
        }
        if (std::abs(fit.sx - 1.0) > m || std::abs(fit.sy - 1.0) > m) {
            return parser_fail(parser_error::ProfileInputBoxTooLarge{{fit.sx, fit.sy}, m});
        }
    }
    double shortest = std::numeric_limits<double>::max();
    for (const auto& e : segments) {
        const double len = e.length();
        if (len > 0.0 && len < shortest) shortest = len;
    }
    fit.epsilon_distance = 0.05 * shortest;
    return fit;
}

tev_helper::Result<std::optional<Point>> ProfileInputFit::snap_point(
    const Point& point, std::span<const PositionLineSegment> segments) const {
    if (segments.empty()) return tev_helper::fail("Position line needs at least two points");
    Point2 p{point.x, point.y};
    if (kind == ProfileGating::Kind::AbsoluteScale || kind == ProfileGating::Kind::ScaleWithMargin) {
        p = {(point.x + tx) * sx, (point.y + ty) * sy};
    }
    Point2 best{};
    double best_distance = std::numeric_limits<double>::infinity();
    bool have = false;
    for (const auto& e : segments) {
        const Point2 a = e.segment.origin, b = e.segment.destination;
        Point2 c = a;
        const double ex = b.x - a.x, ey = b.y - a.y;
        if (ex != 0.0 || ey != 0.0) {
            const double t = std::clamp(((p.x - a.x) * ex + (p.y - a.y) * ey) / (ex * ex + ey * ey), 0.0, 1.0);
            c = {a.x + t * ex, a.y + t * ey};
        }
        const double d = distance(p, c);
        if (!have || d < best_distance) {
            best = c;
            best_distance = d;
            have = true;
        }
    }
    if (epsilon_distance >= best_distance) return std::optional<Point>(Point{best.x, best.y, point.z});
    if (kind == ProfileGating::Kind::Cutoff) return std::optional<Point>{};
    return parser_fail(parser_error::ProfilePointOutsideOfEpsilonDistance{epsilon_distance, best_distance});
}

void set_subfeature_kind_attribute(tev_geometry::AttributeList& attributes, std::string kind) {
    tev_geometry::get_or_insert(attributes, tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind) = std::move(kind);
}

} // namespace tev_parsers::profile_parser
