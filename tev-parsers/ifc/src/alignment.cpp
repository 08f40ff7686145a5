/*
 * Turns an alignment curve into one 3D polyline. alignment_segments resolves the curve's
 * references into two flat lists, the plan and the heights along it, and fails rather than pass on
 * a list with gaps. build_alignment_line then samples both lists, thins each arc and walks the
 * plan by distance to lay the heights on it. The sample budget goes in by reference and shrinks
 * with each sampled arc, so one budget can serve several lines.
 */
#include "tev_parsers/ifc/alignment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tev_geometryhelper/algorithms.hpp"
#include "tev_helper/floats.hpp"
#include "tev_helper/log.hpp"

namespace tev_parsers::ifc {

namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr std::string_view kAlignmentTarget = "tev_parsers::ifc::alignment";

// The whole number of samples of m, capped so that one arc never holds
// more than kMaxArcSamples points nor the read more than its budget; an
// arc keeps at least its one chord. `asked` keeps the most a capped arc
// asked for, for the line's one warning.
std::uint64_t sample_count(double& m, std::uint64_t& budget, std::int64_t& asked) {
    // NaN would pass through the clamp, and converting it to an integer is undefined.
    if (std::isnan(m)) return 0;
    const double clamped = std::clamp(m, -2147483648.0, 2147483647.0);
    auto n = static_cast<std::int64_t>(std::trunc(clamped));
    if (n <= 0) return 0;
    // With the budget used up, room is still 1, so a late arc shrinks to one chord instead of
    // vanishing.
    const std::uint64_t room = std::max<std::uint64_t>(1, std::min(kMaxArcSamples, budget));
    std::uint64_t count = static_cast<std::uint64_t>(n);
    if (count > room) {
        asked = std::max(asked, n);
        // Callers place sample i at the fraction i / m of the arc, so m has to shrink with the
        // count. With 5000 asked and room for 1000, m becomes 1000 and sample 1000 lands on the
        // arc's end; with the old m the samples would stop after a fifth of it.
        m = static_cast<double>(room);
        count = room;
    }
    // Stops at 0: the one sample granted on an empty budget would otherwise wrap the unsigned
    // value.
    budget -= std::min(budget, count);
    return count;
}

bool usable_radius(double r) { return std::isfinite(r) && r > 0.0; }

std::vector<Point> thin(std::vector<Point> points, double absolute, double relative, double total) {
    // The stricter limit wins: absolute 0.1 and relative 0.00001 on a total of 1000 give min(0.1,
    // 0.01) = 0.01.
    const double tolerance = std::min(absolute, total * relative);
    return tev_geometryhelper::algorithms::douglas_peucker(points, tolerance);
}

// Leaves z out: the merge must see a plan point and a profile point at one place as the same,
// though their heights differ.
bool same_point(const Point& a, const Point& b) {
    return tev_helper::floats::approx_eq(a.x, b.x) && tev_helper::floats::approx_eq(a.y, b.y);
}

} // namespace

std::uint64_t alignment_sample_budget(const IfcIndex& index) {
    const std::uint64_t arcs =
        index.of_kind(IfcKind::CircularArcSegment2D).size() + index.of_kind(IfcKind::Alignment2DVerSegCircularArc).size();
    return kAlignmentSampleReserve + kAlignmentSamplesPerArc * arcs;
}

tev_helper::Result<AlignmentSegments> alignment_segments(std::uint64_t axis, const IfcIndex& index) {
    const auto* curve = index.find_as<AlignmentCurve>(axis);
    if (curve == nullptr) return tev_helper::fail("IfcAlignmentCurve not found when building alignment model.");
    const auto* horizontal = index.find_as<Alignment2DHorizontal>(curve->horizontal);
    if (horizontal == nullptr) {
        return tev_helper::fail("No horizontal segments found in alignment curve. Geometry is considered empty.");
    }
    const Alignment2DVertical* vertical =
        curve->vertical ? index.find_as<Alignment2DVertical>(*curve->vertical) : nullptr;
    if (vertical == nullptr) {
        return tev_helper::fail("No vertical segments found in alignment curve. Geometry is considered empty.");
    }
    const auto* units = index.first_of<UnitAssignment>();
    if (units == nullptr) return tev_helper::fail("IfcUnitAssignment not found when making alignment model");
    auto factors = length_and_angle_units(units->units, index);
    if (!factors) return std::unexpected(std::move(factors).error());
    // Brings the start directions to the radians that sin and cos expect; gradients are ratios and
    // stay as read.
    const double angle = factors->second;

    AlignmentSegments out;
    for (const auto ref : vertical->segments) {
        if (const auto* line = index.find_as<Alignment2DVerSegLine>(ref)) {
            out.vertical.push_back(VerticalSegment{SegmentKind::Line, 0.0, line->start_dist_along, line->horizontal_length,
                                                   line->start_height, line->start_gradient, false});
        } else if (const auto* arc = index.find_as<Alignment2DVerSegCircularArc>(ref)) {
            out.vertical.push_back(VerticalSegment{SegmentKind::CircularArc, arc->radius, arc->start_dist_along,
                                                   arc->horizontal_length, arc->start_height, arc->start_gradient,
                                                   arc->is_convex});
        }
    }
    // A reference of neither kind added nothing above, so a shorter list means a hole in the
    // profile. An empty list passes and later gives a line without points.
    if (out.vertical.size() < vertical->segments.size()) {
        return tev_helper::fail(
            "Not all `Alignment2DVerSegLine` references defined. This geometry is corrupt. Aborting.");
    }
    for (const auto ref : horizontal->segments) {
        const auto* segment = index.find_as<Alignment2DHorizontalSegment>(ref);
        // The skips in this loop leave the list short, and the check after it then fails the whole
        // alignment.
        if (segment == nullptr) continue;
        if (const auto* line = index.find_as<LineSegment2D>(segment->curve_geometry)) {
            const auto* start = index.find_as<CartesianPoint>(line->start_point);
            if (start == nullptr) continue;
            out.horizontal.push_back(HorizontalSegment{SegmentKind::Line, 0.0, Point{start->x, start->y, start->z},
                                                       line->start_direction * angle, line->segment_length, false});
        } else if (const auto* arc = index.find_as<CircularArcSegment2D>(segment->curve_geometry)) {
            const auto* start = index.find_as<CartesianPoint>(arc->start_point);
            if (start == nullptr) continue;
            out.horizontal.push_back(HorizontalSegment{SegmentKind::CircularArc, arc->radius,
                                                       Point{start->x, start->y, start->z},
                                                       arc->start_direction * angle, arc->segment_length, arc->is_ccw});
        }
    }
    if (out.horizontal.size() < horizontal->segments.size()) {
        return tev_helper::fail("Not all `Alignment2DHorizontalSegment` references defined. This geometry is corrupt.");
    }
    return out;
}

tev_helper::Result<AlignmentLine> build_alignment_line(const std::vector<HorizontalSegment>& horizontal,
                                                       const std::vector<VerticalSegment>& vertical,
                                                       const IfcPeuckerParams& params, std::uint64_t& budget) {
    // The plan length is the base of the relative tolerance for the plan and the profile alike.
    double total = 0.0;
    for (const auto& h : horizontal) total += h.length;
    const double steps_per_radian = params.ifc_step_constant.value_or(100.0);

    std::int64_t asked = 0;
    std::vector<Point> plan;
    // Counts on through the vertical segments: after three horizontal ones, segment 4 in a message
    // is the first vertical one.
    std::size_t segment_number = 0;
    for (const auto& h : horizontal) {
        ++segment_number;
        const Point s = h.start;
        const double theta = h.start_direction;
        auto straight = [&] {
            return std::vector<Point>{s, Point{s.x + h.length * std::cos(theta), s.y + h.length * std::sin(theta), s.z}};
        };
        if (h.kind == SegmentKind::Line) {
            for (const auto& p : straight()) plan.push_back(p);
            continue;
        }
        if (!usable_radius(h.radius) || !std::isfinite(h.length)) {
            return tev_helper::failf("Alignment segment {} cannot be sampled", segment_number);
        }
        const double sweep = h.length / h.radius;
        double m = steps_per_radian * sweep;
        std::vector<Point> samples;
        // Negated so that NaN takes the straight path too. At 100 steps per radian, radius 1000
        // and length 5 give a sweep of 0.005 and m = 0.5, so the arc becomes two points along its
        // start direction.
        if (!(m >= 1.0)) {
            samples = straight();
        } else {
            const std::uint64_t n = sample_count(m, budget, asked);
            samples.reserve(n + 1);
            samples.push_back(s);
            // For a ccw arc, a points from the start to the centre, a quarter turn left of theta.
            // The other case mirrors y, hence the negated theta and the swapped sines below. With
            // theta 0, radius 10 and phi a quarter turn, the offsets are (10, 10) and (10, -10).
            const double a = h.ccw ? theta + kHalfPi : kHalfPi - theta;
            for (std::uint64_t i = 1; i <= n; ++i) {
                const double phi = static_cast<double>(i) * sweep / m;
                if (h.ccw) {
                    samples.push_back(Point{s.x + h.radius * (std::cos(a) - std::cos(a + phi)),
                                            s.y + h.radius * (std::sin(a) - std::sin(a + phi)), s.z});
                } else {
                    samples.push_back(Point{s.x + h.radius * (std::cos(a) - std::cos(a + phi)),
                                            s.y + h.radius * (std::sin(a + phi) - std::sin(a)), s.z});
                }
            }
        }
        for (const auto& p : thin(std::move(samples), params.h_absolute_deviation, params.h_relative_deviation, total)) {
            plan.push_back(p);
        }
    }

    // Profile points: x is the distance along the plan, z the height.
    std::vector<Point> profile;
    for (const auto& v : vertical) {
        ++segment_number;
        const double d0 = v.start_distance;
        const double lh = v.horizontal_length;
        const double h0 = v.start_height;
        const double g = v.start_gradient;
        auto straight = [&] { return std::vector<Point>{Point{d0, 0.0, h0}, Point{d0 + lh, 0.0, h0 + g * lh}}; };
        if (v.kind == SegmentKind::Line) {
            for (const auto& p : straight()) profile.push_back(p);
            continue;
        }
        if (!usable_radius(v.radius) || !std::isfinite(lh)) {
            return tev_helper::failf("Alignment segment {} cannot be sampled", segment_number);
        }
        // The step is a hundredth of the radius, whatever ifc_step_constant says: radius 1000 and
        // length 200 give m = 20, a sample every 10 units.
        double m = lh * 100.0 / v.radius;
        std::vector<Point> samples;
        if (!(m >= 1.0)) {
            samples = straight();
        } else {
            const std::uint64_t n = sample_count(m, budget, asked);
            samples.reserve(n + 1);
            samples.push_back(Point{d0, 0.0, h0});
            // u and c are the radius times the sine and cosine of the start slope, whose tangent
            // is g. Their squares add up to r2, so delta is 0 at b = 0 and the arc leaves h0 with
            // gradient g. For g = 0.75 and radius 1000, root is 1.25, u is 600 and c is 800.
            const double root = std::sqrt(g * g + 1.0);
            const double u = g * v.radius / root;
            const double c = v.radius / root;
            const double r2 = v.radius * v.radius;
            for (std::uint64_t i = 1; i <= n; ++i) {
                const double b = static_cast<double>(i) * lh / m;
                const double reach = v.convex ? r2 - (u + b) * (u + b) : r2 - (b - u) * (b - u);
                // A negative reach lies outside the circle, where the root has no real value; the
                // negated test refuses NaN as well. With g = 0 this happens once b exceeds the
                // radius.
                if (!(reach >= 0.0)) return tev_helper::failf("Alignment segment {} cannot be sampled", segment_number);
                const double delta = v.convex ? c - std::sqrt(reach) : std::sqrt(reach) - c;
                samples.push_back(Point{d0 + b, 0.0, h0 + delta});
            }
        }
        for (const auto& p : thin(std::move(samples), params.v_absolute_deviation, params.v_relative_deviation, total)) {
            profile.push_back(p);
        }
    }

    if (asked > 0) {
        TEV_WARN(kAlignmentTarget, "An alignment arc asks for more samples than one arc may take; it is sampled coarser",
                 tev_helper::log::field("samples", asked));
    }
    AlignmentLine line;
    if (plan.empty() || profile.empty()) return line;

    // Both run parallel to line.points: whether a point has its height from the profile, and its
    // distance along the plan. Add points through append to keep the three in step.
    std::vector<bool> carries;
    std::vector<double> distance;
    auto append = [&](Point p, bool has, double d) {
        line.points.push_back(p);
        carries.push_back(has);
        distance.push_back(d);
    };
    std::size_t cursor = 0;
    double s = 0.0;
    Point previous = plan.front();
    for (const auto& p : plan) {
        const double s_new = s + std::hypot(p.x - previous.x, p.y - previous.y);
        const double t = s_new - s;
        // Takes the profile points from s up to but not including s_new; one exactly at s_new
        // waits for the next stretch. The cursor only moves forward, so the profile has to come in
        // order of distance. The first plan point equals previous, so its stretch is empty.
        while (cursor < profile.size() && s <= profile[cursor].x && profile[cursor].x < s_new) {
            const double d = profile[cursor].x;
            // From s = 100 to s_new = 150, a profile point at 120 gives f = 20 / 50 = 0.4.
            const double f = (d == 0.0 || t == 0.0) ? 0.0 : (d - s) / t;
            const Point q{previous.x + f * (p.x - previous.x), previous.y + f * (p.y - previous.y), profile[cursor].z};
            // A profile point on the last point replaces it instead of adding a twin. Where two
            // profile segments meet, the later one's height stays.
            if (!line.points.empty() && same_point(line.points.back(), q)) {
                line.points.back() = q;
                carries.back() = true;
                distance.back() = d;
            } else {
                append(q, true, d);
            }
            ++cursor;
        }
        if (line.points.empty() || !same_point(line.points.back(), p)) append(p, false, s_new);
        s = s_new;
        previous = p;
    }
    // A profile point at the full length fails the half-open test above, so the last height is set
    // here. It also gives the filling below a carrying point after each gap.
    line.points.back().z = profile.back().z;
    carries.back() = true;
    distance.back() = profile.back().x;

    // Heights between the carrying points, from the nearest on each side.
    const std::size_t count = line.points.size();
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> before(count, kNone);
    std::size_t last = kNone;
    // Two passes save a search per point: this one notes the nearest carrying point at or before
    // each index, the backward one keeps the nearest after it.
    for (std::size_t i = 0; i < count; ++i) {
        if (carries[i]) last = i;
        before[i] = last;
    }
    std::size_t next = kNone;
    for (std::size_t k = count; k-- > 0;) {
        if (carries[k]) {
            next = k;
            continue;
        }
        const std::size_t p = before[k];
        const std::size_t q = next;
        if (p != kNone && q != kNone) {
            const double dp = distance[p];
            const double dq = distance[q];
            const double hp = line.points[p].z;
            const double hq = line.points[q].z;
            // Heights 10 at distance 100 and 20 at 200 give 15 at 150. Neighbours at almost the
            // same distance would divide by nearly zero, so the first height is taken.
            line.points[k].z = std::fabs(dq - dp) < tev_helper::floats::kApproxTolerance
                                   ? hp
                                   : hp + (hq - hp) * (distance[k] - dp) / (dq - dp);
        } else if (q != kNone) {
            line.points[k].z = line.points[q].z;
        } else if (p != kNone) {
            line.points[k].z = line.points[p].z;
        }
    }
    for (std::uint64_t k = 0; k + 1 < count; ++k) line.segments.push_back({k, k + 1});
    return line;
}

} // namespace tev_parsers::ifc
