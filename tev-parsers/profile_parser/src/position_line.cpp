/*
 * Measures a polyline by its arc length in plan and puts profile input onto it.
 * position_line_segments builds the entries the rest works on. For station and depth input,
 * LengthGating scales, clamps, drops or refuses a station, PositionWindows finds the entry that
 * holds it, and point_at_station interpolates; place_piece does this for both ends of a segment
 * and adds the corners between them. For plan input, NearestSegments finds the closest entry and
 * ProfileInputFit decides whether it is close enough. An empty optional means a dropped point, an
 * error refused input.
 */
#include "tev_parsers/profile_parser/position_line.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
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

// Points (0,0), (3,4), (3,10) give entries starting at 0, 5 and 11. The last has zero length and
// sits at (3,10); its start closes the last window and is the total length. Fewer than two points
// give no entries, and z does not count.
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
    // A window lies between two neighbouring starts, so n usable entries give n - 1 windows.
    // Counting stops at the first NaN, which would break the order the binary search needs.
    searchable_ = n < 2 ? 0 : n - 1;
}

// Both ends belong to a window, and a station on a shared corner goes to the earlier one. With
// starts 0, 5 and 11, station 5 gives window 0, station 8 gives window 1, and 12 or -1 gives
// nothing.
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
    // `lo` equals searchable_ when the station lies past the last window; the second test turns
    // away a station below the first start.
    if (lo == searchable_ || !(segments_[lo].acc_length <= station)) return std::nullopt;
    return lo;
}

// Walks the windows in order. As the starts do not decrease, the first match is also the one the
// binary search settles on.
std::optional<std::size_t> PositionWindows::find_by_scan(double station) const {
    for (std::size_t i = 0; i < size(); ++i) {
        if (segments_[i].acc_length <= station && station <= segments_[i + 1].acc_length) return i;
    }
    return std::nullopt;
}

Point2 point_at_station(const PositionLineSegment& entry, double station) {
    const double len = entry.length();
    const Point2 o = entry.segment.origin, d = entry.segment.destination;
    // An entry of zero length would lead to a division by zero, so its origin is the answer. The
    // negated form also catches a NaN length.
    if (!(len > 0.0)) return o;
    const double t = (station - entry.acc_length) / len;
    return {o.x + t * (d.x - o.x), o.y + t * (d.y - o.y)};
}

// Turns the configured kind into limits for one group of stations. With total 100, margin 0.05 and
// a largest station of 104, the scaling kinds get the factor 100/104 and the margin kinds accept
// up to 105. A group that already fits gets the factor 1 and is not stretched.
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

// Yields a station to place, an empty optional for a point to drop, or an error. With total 100
// and margin 0.05, CutoffWithMargin turns 103 into 100 and refuses 106, while Cutoff drops both.
// Limits are tested on the station before scaling, and there is no lower limit.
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

// Projects one input segment onto the line, in the direction of the input. With entries starting
// at 0, 5 and 11 for (0,0), (3,4), (3,10), a piece from station 2 at depth 10 to station 8 at
// depth 22 gives (1.2, 1.6, 10), (3, 4, 16), (3, 7, 22).
tev_helper::Result<std::vector<Point>> place_piece(std::span<const PositionLineSegment> segments, double j,
                                                   double start_depth, double k, double end_depth,
                                                   const PositionWindows& windows, const LengthGating& gating) {
    auto start = gating.apply(j);
    if (!start) return std::unexpected(std::move(start.error()));
    auto end = gating.apply(k);
    if (!end) return std::unexpected(std::move(end.error()));
    std::vector<Point> out;
    // Under Cutoff a piece with one end past the line is dropped whole; it is not cut at the
    // line's end.
    if (!*start || !*end) return out;
    const double J = **start, K = **end;
    if (windows.empty()) return tev_helper::fail(kStartOutside);
    const auto s = windows.find(J);
    if (!s) return tev_helper::fail(kStartOutside);
    const auto S = windows.find(K);
    if (!S) return tev_helper::fail(kEndOutside);
    const Point2 R = point_at_station(segments[*s], J);
    const Point2 Z = point_at_station(segments[*S], K);
    // A piece without extent yields one point. Equal positions with different depths go on and
    // yield two, which keeps a vertical piece.
    if (start_depth == end_depth && R.x == Z.x && R.y == Z.y) {
        out.push_back({R.x, R.y, start_depth});
        return out;
    }
    const auto inner = [&](std::size_t e) {
        const double a = segments[e].acc_length + segments[e].length();
        // Depth follows the share of the gated length covered so far: 5 is halfway between 2 and
        // 8, so depths 10 and 22 give 16. K - J is not zero here, because equal stations share a
        // window and then neither loop below runs.
        const double depth = start_depth + (a - J) / (K - J) * (end_depth - start_depth);
        out.push_back({segments[e].segment.destination.x, segments[e].segment.destination.y, depth});
    };
    out.reserve(2 + (*s < *S ? *S - *s : *s - *S));
    out.push_back({R.x, R.y, start_depth});
    if (*s < *S) {
        for (std::size_t e = *s; e < *S; ++e) inner(e);
    } else if (*s > *S) {
        // Visits *s - 1 down to *S. The test reads `e` before decrementing it, so the loop also
        // ends when *S is 0 although the index is unsigned.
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

// Returns the lowest corner and the extent, not two corners. A NaN coordinate after the first
// point is passed over, because std::min and std::max keep their first argument when the
// comparison is false.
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
    // Only the margin kinds can refuse input by its bounds; the other two leave the judgement to
    // the distance test in decide.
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
        // The closing entry has zero length and must not count, or the tolerance would be 0.
        // Segments of 5 and 6 give a tolerance of 0.25.
        if (len > 0.0 && len < shortest) shortest = len;
    }
    fit.epsilon_distance = 0.05 * shortest;
    return fit;
}

namespace position_line {

std::optional<tev_geometryhelper::segment_grid::SegmentNearest> nearest_entry_by_scan(
    std::span<const PositionLineSegment> segments, Point2 p) {
    std::optional<tev_geometryhelper::segment_grid::SegmentNearest> best;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& e = segments[k];
        const auto near =
            tev_geometryhelper::segment_grid::nearest_on_segment(p, e.segment.origin, e.segment.destination, k);
        // A later entry wins only when strictly nearer (a first distance
        // that is not a number stays).
        if (!best || near.distance < best->distance) best = near;
    }
    return best;
}

} // namespace position_line

NearestSegments::NearestSegments(std::span<const PositionLineSegment> segments) : segments_(segments) {
    // The grid pays off on long lines only; it needs the entries to follow
    // one another exactly (bit for bit, so that it measures the very
    // coordinates the walk measures).
    if (segments.size() < 16) return;
    const auto same = [](Point2 a, Point2 b) {
        return std::bit_cast<std::uint64_t>(a.x) == std::bit_cast<std::uint64_t>(b.x) &&
               std::bit_cast<std::uint64_t>(a.y) == std::bit_cast<std::uint64_t>(b.y);
    };
    vertices_.reserve(segments.size() + 1);
    for (std::size_t k = 0; k < segments.size(); ++k) {
        // Compared by bits, 0.0 and -0.0 differ. After such a break grid_ stays unset, and find
        // falls back to the walk.
        if (k > 0 && !same(segments[k - 1].segment.destination, segments[k].segment.origin)) {
            vertices_.clear();
            return;
        }
        vertices_.push_back(segments[k].segment.origin);
    }
    vertices_.push_back(segments.back().segment.destination);
    grid_.emplace(vertices_, segments.size());
    if (!grid_->usable()) grid_.reset();
}

std::optional<tev_geometryhelper::segment_grid::SegmentNearest> NearestSegments::find(Point2 p) {
    // Within the coordinate limit no distance is NaN, so the grid's order
    // and the walk's agree.
    if (grid_ && tev_geometryhelper::segment_grid::within_coordinate_limit(p)) return grid_->nearest(p);
    return find_by_scan(p);
}

std::optional<tev_geometryhelper::segment_grid::SegmentNearest> NearestSegments::find_by_scan(Point2 p) const {
    return nearest_entry_by_scan(segments_, p);
}

Point2 ProfileInputFit::fitted(const Point& point) const {
    if (kind == ProfileGating::Kind::AbsoluteScale || kind == ProfileGating::Kind::ScaleWithMargin) {
        return {(point.x + tx) * sx, (point.y + ty) * sy};
    }
    return {point.x, point.y};
}

tev_helper::Result<std::optional<Point>> ProfileInputFit::decide(
    const Point& point, const tev_geometryhelper::segment_grid::SegmentNearest& nearest) const {
    // A point within the tolerance moves to the closest place on the line and keeps its own z. A
    // NaN distance fails this test and is treated like one too far away: dropped under Cutoff, an
    // error for the other kinds.
    if (epsilon_distance >= nearest.distance) {
        return std::optional<Point>(Point{nearest.closest.x, nearest.closest.y, point.z});
    }
    if (kind == ProfileGating::Kind::Cutoff) return std::optional<Point>{};
    return parser_fail(parser_error::ProfilePointOutsideOfEpsilonDistance{epsilon_distance, nearest.distance});
}

tev_helper::Result<std::optional<Point>> ProfileInputFit::snap_point(const Point& point,
                                                                     NearestSegments& segments) const {
    auto nearest = segments.find(fitted(point));
    if (!nearest) return tev_helper::fail("Position line needs at least two points");
    return decide(point, *nearest);
}

tev_helper::Result<std::optional<Point>> ProfileInputFit::snap_point(
    const Point& point, std::span<const PositionLineSegment> segments) const {
    const auto nearest = nearest_entry_by_scan(segments, fitted(point));
    if (!nearest) return tev_helper::fail("Position line needs at least two points");
    return decide(point, *nearest);
}

void set_subfeature_kind_attribute(tev_geometry::AttributeList& attributes, std::string kind) {
    // Overwrites a kind the input already carried, or adds the attribute when there is none.
    tev_geometry::get_or_insert(attributes, tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind) = std::move(kind);
}

} // namespace tev_parsers::profile_parser
