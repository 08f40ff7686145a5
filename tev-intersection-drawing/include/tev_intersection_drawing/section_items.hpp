#pragma once

// The features of a section drawing, drawn in their styles onto the plot
// area: areas at the bottom, lines above them, points on top.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tev_geometryhelper/types.hpp"
#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/draw_section.hpp"

namespace tev_intersection_drawing {

using tev_geometryhelper::types::Point;

enum class SectionKind : std::uint8_t { Empty, Points, Lines, Triangles, Polygons };

// The pieces of an item, flat so that its memory follows its points: every
// point in one array, a piece a run of them, the pieces of segment k of the
// position line (vertex k to k + 1) a run of pieces. While every piece has
// the same number of points (a triangle's three corners, a cut's two ends)
// no piece keeps an end of its own.
class SectionPieces {
public:
    SectionPieces() = default;
    // One segment of the pieces of `size` points each that `points` holds one
    // after another (`size` > 0 and a divisor of the point count).
    static SectionPieces uniform(std::vector<Point> points, std::size_t size);
    // One segment whose one piece is `points`.
    static SectionPieces single(std::vector<Point> points);
    // Segments of pieces given as nested lists, each released once copied.
    static SectionPieces from_nested(std::vector<std::vector<std::vector<Point>>> segments);

    // Room for `points` points in all, so that adding pieces does not move them.
    void reserve(std::size_t points) { points_.reserve(points); }
    // Starts the next segment; pieces go into the last one started.
    void open_segment();
    // Adds a piece to the last segment (starting the first when none is).
    void add_piece(std::span<const Point> piece);

    [[nodiscard]] std::size_t segment_count() const { return segment_ends_.size(); }
    [[nodiscard]] std::size_t piece_count() const { return piece_total_; }
    // The indices [first, last) of segment k's pieces.
    [[nodiscard]] std::pair<std::size_t, std::size_t> pieces_of(std::size_t segment) const;
    [[nodiscard]] std::span<const Point> piece(std::size_t index) const;
    // Every point of every piece.
    [[nodiscard]] std::span<const Point> points() const { return points_; }

private:
    void add_end();

    std::vector<Point> points_;
    std::vector<std::size_t> piece_ends_;    // empty while the pieces are uniform
    std::vector<std::size_t> segment_ends_;  // one past each segment's last piece
    std::size_t piece_total_ = 0;
    std::size_t uniform_size_ = 0;
    bool uniform_ = true;
};

// One drawable piece of section geometry. `pieces` holds, per segment of the
// position line, for Points any grouping of points, for Lines polylines, for
// Triangles triples, for Polygons rings. Segments beyond the last one of the
// position line are not drawn. The third coordinate is the height; with
// `projected` the first one already is the station, else it comes from the
// first two.
struct SectionItem {
    SectionKind kind = SectionKind::Empty;
    SectionPieces pieces;
    std::int64_t feature_id = 0;
    bool projected = false;
    // The zero line's item and style find each other by this flag, so any
    // feature id, −1 included, stays an ordinary id.
    bool zero_line = false;
};

// Outlines, lines and points use `line_color`; fills and legend swatches
// `color`.
struct FeatureStyle {
    std::optional<DrawColor> fill;
    std::string name;
    std::optional<std::uint32_t> line_width;
    std::optional<std::uint32_t> point_size;
    std::optional<LineStyle> line_style;
    std::int64_t feature_id = 0;
    std::optional<bool> point_filled;
    Rgb color;
    Rgb line_color;
    bool zero_line = false;
};

// What a style leaves open. Without `default_fill_opacity` areas whose style
// sets no fill are painted solid and not outlined.
struct StyleDefaults {
    std::optional<double> default_fill_opacity;
    LineStyle default_line_pattern = Solid{};
    std::uint32_t default_line_width = 1;
    std::uint32_t default_point_size = 1;
    bool default_points_filled = false;
};

struct LegendRow {
    Rgb color;
    std::string name;
    friend bool operator==(const LegendRow&, const LegendRow&) = default;
};

struct DrawnItems {
    std::optional<std::pair<double, double>> station_range;  // of the drawn vertices
    std::vector<LegendRow> legend_rows;                      // one per item, Empty ones included
};

// Smallest and largest height over every point of every item; none without
// points.
std::optional<std::pair<double, double>> height_range(std::span<const SectionItem> items);

// Sorts the items stably by kind rank and draws them. An item whose feature
// id has no style fails with "No feature with feature id {id} found"; a
// position line of fewer than two points with "Position line needs at least
// two points".
tev_helper::Result<DrawnItems> draw_items(SvgCanvas& canvas, const PlotArea& area,
                                          std::span<const Point2> position_line, std::vector<SectionItem>& items,
                                          std::span<const FeatureStyle> styles, const StyleDefaults& defaults);

} // namespace tev_intersection_drawing
