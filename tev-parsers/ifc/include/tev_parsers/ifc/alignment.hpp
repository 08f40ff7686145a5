#pragma once

// Road and rail alignments: the plan (lines and circular arcs) and the
// profile (lines and circular arcs over the distance along the plan) of one
// alignment, sampled and joined into one 3-D polyline.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_parsers/ifc/records.hpp"

namespace tev_parsers::ifc {

// Sampling and thinning of arcs: steps per radian of a plan arc (100 when
// unset) and the simplification tolerances, absolute and relative to the
// plan's length, in plan and in profile.
struct IfcPeuckerParams {
    double h_relative_deviation = 0.0;
    double h_absolute_deviation = 0.0;
    double v_relative_deviation = 0.0;
    double v_absolute_deviation = 0.0;
    std::optional<double> ifc_step_constant;
};

enum class SegmentKind : std::uint8_t { Line, CircularArc };

struct HorizontalSegment {
    SegmentKind kind = SegmentKind::Line;
    double radius = 0.0;
    Point start;
    double start_direction = 0.0;  // radians from the x axis
    double length = 0.0;
    bool ccw = false;
};

struct VerticalSegment {
    SegmentKind kind = SegmentKind::Line;
    double radius = 0.0;
    double start_distance = 0.0;
    double horizontal_length = 0.0;
    double start_height = 0.0;
    double start_gradient = 0.0;
    bool convex = false;
};

struct AlignmentSegments {
    std::vector<HorizontalSegment> horizontal;
    std::vector<VerticalSegment> vertical;
};

struct AlignmentLine {
    std::vector<Point> points;
    std::vector<std::array<std::uint64_t, 2>> segments;
};

// The most samples one arc gives; a longer arc is sampled more coarsely
// (with a warning) so that a degenerate radius cannot exhaust memory.
inline constexpr std::uint64_t kMaxArcSamples = 1'000'000;

// The samples the arcs of one read may give in all: a reserve of one
// arc's most and a share per arc segment of the file, so that work and
// memory stay in proportion to the file however many arcs ask for the
// most. Arcs beyond it keep coarser chords (at least one), with the same
// warning, once a line.
inline constexpr std::uint64_t kAlignmentSampleReserve = kMaxArcSamples;
inline constexpr std::uint64_t kAlignmentSamplesPerArc = 256;
std::uint64_t alignment_sample_budget(const IfcIndex& index);

// The plan and profile segments of the alignment curve `axis`, with the
// plan's start directions turned into radians by the file's plane-angle
// unit.
tev_helper::Result<AlignmentSegments> alignment_segments(std::uint64_t axis, const IfcIndex& index);

// The sampled line; a segment that cannot be sampled (a radius that is not
// a positive finite number, a profile arc that its radius cannot reach)
// fails with "Alignment segment {} cannot be sampled" (counted from 1, plan
// first, then profile). `budget` counts down the samples arcs may still
// give.
tev_helper::Result<AlignmentLine> build_alignment_line(const std::vector<HorizontalSegment>& horizontal,
                                                       const std::vector<VerticalSegment>& vertical,
                                                       const IfcPeuckerParams& params, std::uint64_t& budget);

} // namespace tev_parsers::ifc
