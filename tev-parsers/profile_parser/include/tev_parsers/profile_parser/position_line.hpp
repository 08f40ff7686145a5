#pragma once

// The geometry a composite profile hangs on: the position line as a list of
// segments with the length before each, the windows of stations over it,
// the rule for stations beyond its end, the placement of a profile line
// piece between two stations, and the fitting and snapping of plan-view
// input onto the line. Pure computations on values passed in.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_geometryhelper/checks.hpp"
#include "tev_geometryhelper/segment_grid.hpp"
#include "tev_geometryhelper/types.hpp"
#include "tev_helper/error.hpp"

namespace tev_parsers::profile_parser {

using tev_geometryhelper::types::Point;
using Point2 = tev_geometryhelper::checks::Point2D;

struct Segment2 {
    Point2 origin;
    Point2 destination;
};

struct PositionLineSegment {
    Segment2 segment;
    // Length of the line before `origin`.
    double acc_length = 0.0;
    [[nodiscard]] double length() const;
};

// For n >= 2 points: the n - 1 segments, then a closing entry (last point
// twice, total length). Fewer points: empty. Repeated points give
// zero-length entries.
std::vector<PositionLineSegment> position_line_segments(std::span<const Point> points);
// The acc_length of the last entry; 0 for none.
double total_length(std::span<const PositionLineSegment> segments);

// Window i covers the stations [acc_length of entry i, acc_length of entry
// i + 1]. The windows of a segment list, searched by halving: the lengths
// never decrease until the first one that is not a number, after which no
// window contains anything.
class PositionWindows {
public:
    PositionWindows() = default;
    explicit PositionWindows(std::span<const PositionLineSegment> segments);
    [[nodiscard]] std::size_t size() const { return segments_.size() < 2 ? 0 : segments_.size() - 1; }
    [[nodiscard]] bool empty() const { return size() == 0; }
    // The first window, in order, whose interval holds `station` (both ends
    // included); none for a station no window holds (negative, beyond the
    // end, not a number).
    [[nodiscard]] std::optional<std::size_t> find(double station) const;
    // The same by walking the windows from the first.
    [[nodiscard]] std::optional<std::size_t> find_by_scan(double station) const;

private:
    std::span<const PositionLineSegment> segments_;
    std::size_t searchable_ = 0;  // windows before the first length that is not a number
};

// The plan position of `station` on the entry's segment; a zero-length
// segment maps every station to its origin.
Point2 point_at_station(const PositionLineSegment& entry, double station);

// The user's rule for stations that do not fit the line's length.
struct ProfileGating {
    enum class Kind : std::uint8_t { AbsoluteScale, ScaleWithMargin, CutoffWithMargin, Cutoff };
    Kind kind = Kind::ScaleWithMargin;
    double margin = 0.05;
};

// The rule resolved for one line length and largest station.
struct LengthGating {
    enum class Kind : std::uint8_t { ScaleTo, ScaleToWithMargin, CutoffWithMargin, Cutoff };
    Kind kind = Kind::ScaleTo;
    double scale_factor = 1.0;
    double fallback_length = 0.0;
    double max_accepted_length = 0.0;

    static LengthGating resolve(ProfileGating gating, double total_length, double largest_station);
    // The station to use; none: dropped; an error: refused.
    [[nodiscard]] tev_helper::Result<std::optional<double>> apply(double station) const;
    [[nodiscard]] std::string debug() const;
};

// The piece of a profile line between two stations as 3-D points on the
// position line (z the depth): start, the line's inner vertices between
// them with depths interpolated by station, end. Empty when Cutoff drops
// either station.
tev_helper::Result<std::vector<Point>> project_point_to_position_line(std::span<const PositionLineSegment> segments,
                                                                      double start_segment_length, double start_depth,
                                                                      double end_segment_length, double end_depth,
                                                                      const PositionWindows& windows,
                                                                      const LengthGating& gating);

// The nearest point of a segment list to plan points: the nearest entry,
// the earliest on equal distances. Long lists of consecutive entries (as
// `position_line_segments` makes them) are searched through a grid of the
// segments, with the answers of the walk over every entry; other lists,
// and points the grid cannot answer exactly, are walked. Borrows the list.
class NearestSegments {
public:
    explicit NearestSegments(std::span<const PositionLineSegment> segments);
    NearestSegments(const NearestSegments&) = delete;
    NearestSegments& operator=(const NearestSegments&) = delete;
    NearestSegments(NearestSegments&&) noexcept = default;
    NearestSegments& operator=(NearestSegments&&) noexcept = default;

    [[nodiscard]] std::span<const PositionLineSegment> segments() const { return segments_; }
    // None for an empty list.
    std::optional<tev_geometryhelper::segment_grid::SegmentNearest> find(Point2 p);
    // The same by walking every entry.
    [[nodiscard]] std::optional<tev_geometryhelper::segment_grid::SegmentNearest> find_by_scan(Point2 p) const;

private:
    std::span<const PositionLineSegment> segments_;
    // The entries' origins and the last destination; entry k runs from
    // vertex k to vertex k + 1.
    std::vector<Point2> vertices_;
    std::optional<tev_geometryhelper::segment_grid::SegmentGrid> grid_;
};

// An axis-aligned box as the reader computes it from points: minimum
// corner and the extent on each axis.
struct Box {
    Point origin;
    Point extent;
};
Box box_of(std::span<const Point> points);

// Placement of plan-view input: translation and scale that carry the
// input's box onto the position line's, and the largest distance a point
// may have from the line.
struct ProfileInputFit {
    ProfileGating::Kind kind = ProfileGating::Kind::ScaleWithMargin;
    double tx = 0.0, ty = 0.0;
    double sx = 1.0, sy = 1.0;
    double epsilon_distance = 0.0;

    // An axis on which the input has no extent keeps scale 1 and
    // translation 0.
    static tev_helper::Result<ProfileInputFit> create(ProfileGating gating, std::span<const PositionLineSegment> segments,
                                                      const Box& line_box, const Box& input_box);
    // The nearest point of the line (z unchanged); none: dropped.
    [[nodiscard]] tev_helper::Result<std::optional<Point>> snap_point(const Point& point,
                                                                      NearestSegments& segments) const;
    // The same by walking every segment.
    [[nodiscard]] tev_helper::Result<std::optional<Point>> snap_point(
        const Point& point, std::span<const PositionLineSegment> segments) const;

private:
    [[nodiscard]] Point2 fitted(const Point& point) const;
    [[nodiscard]] tev_helper::Result<std::optional<Point>> decide(
        const Point& point, const tev_geometryhelper::segment_grid::SegmentNearest& nearest) const;
};

// Sets the SubfeatureKind attribute to `kind` (the first such entry, else
// appended).
void set_subfeature_kind_attribute(tev_geometry::AttributeList& attributes, std::string kind);

} // namespace tev_parsers::profile_parser
