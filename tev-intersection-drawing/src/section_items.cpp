/*
 * Stores section geometry compactly and paints it in layers. SectionPieces keeps its points in one
 * flat vector, with running totals that mark where pieces and position-line segments end; while
 * the pieces have equal length, one size replaces the per-piece totals. draw_items sorts the
 * items, looks up their styles, turns points into stations and then pixels, and records the
 * station range and legend rows for the caller.
 */
#include "tev_intersection_drawing/section_items.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include <fmt/format.h>

namespace tev_intersection_drawing {
namespace section_items {

// Lower ranks are painted first, so areas end up beneath lines and lines beneath points.
int kind_rank(SectionKind k) {
    switch (k) {
    case SectionKind::Lines: return 1;
    case SectionKind::Points: return 2;
    default: return 0;
    }
}

struct Effective {
    Stroke stroke;
    std::uint32_t radius;
    LineStyle line_style;
    bool points_filled;
    std::optional<DrawColor> fill;
};

Effective effective_style(const FeatureStyle& s, const StyleDefaults& d) {
    Effective e{Stroke{DrawColor{s.line_color, 1.0}, s.line_width.value_or(d.default_line_width)},
                s.point_size.value_or(d.default_point_size), s.line_style.value_or(d.default_line_pattern),
                s.point_filled.value_or(d.default_points_filled), s.fill};
    // An explicit fill wins; otherwise the feature's colour is used with the default opacity, and
    // without that the fill stays empty.
    if (!e.fill && d.default_fill_opacity) e.fill = DrawColor{s.color, *d.default_fill_opacity};
    return e;
}

} // namespace section_items

SectionPieces SectionPieces::uniform(std::vector<Point> points, std::size_t size) {
    // A zero size would divide by zero below, and a remainder would leave points that belong to no
    // piece.
    tev_helper::invariant(size > 0 && points.size() % size == 0, "uniform pieces divide their points");
    SectionPieces out;
    out.piece_total_ = points.size() / size;
    out.uniform_size_ = size;
    out.points_ = std::move(points);
    out.segment_ends_.push_back(out.piece_total_);
    return out;
}

SectionPieces SectionPieces::single(std::vector<Point> points) {
    SectionPieces out;
    out.piece_total_ = 1;
    out.uniform_size_ = points.size();
    out.points_ = std::move(points);
    out.segment_ends_.push_back(1);
    return out;
}

SectionPieces SectionPieces::from_nested(std::vector<std::vector<std::vector<Point>>> segments) {
    std::size_t count = 0;
    for (const auto& segment : segments)
        for (const auto& piece : segment) count += piece.size();
    SectionPieces out;
    out.reserve(count);
    out.segment_ends_.reserve(segments.size());
    for (auto& segment : segments) {
        // Empty segments are opened too, which keeps segment indexes in step with the position
        // line.
        out.open_segment();
        for (auto& piece : segment) {
            out.add_piece(piece);
            // Swapping with an empty vector frees the source at once, so the nested and flat
            // copies do not both exist in full.
            std::vector<Point>().swap(piece);
        }
        std::vector<std::vector<Point>>().swap(segment);
    }
    return out;
}

void SectionPieces::open_segment() { segment_ends_.push_back(piece_total_); }

void SectionPieces::add_end() {
    if (uniform_) return;
    piece_ends_.push_back(points_.size());
}

void SectionPieces::add_piece(std::span<const Point> piece) {
    if (segment_ends_.empty()) open_segment();
    // Take pieces of 3, 3 and 4 points: the first two store no ends, the third writes 3 and 6
    // here, and add_end then appends 10. The switch is one-way and must run before the new points
    // and count are added.
    if (uniform_ && piece_total_ > 0 && piece.size() != uniform_size_) {
        // The first piece of another length: the pieces so far get their ends.
        piece_ends_.reserve(piece_total_ + 1);
        for (std::size_t j = 1; j <= piece_total_; ++j) piece_ends_.push_back(j * uniform_size_);
        uniform_ = false;
    }
    if (piece_total_ == 0) uniform_size_ = piece.size();
    points_.insert(points_.end(), piece.begin(), piece.end());
    add_end();
    ++piece_total_;
    // The last segment's total follows the piece count, so a new piece joins the segment opened
    // most recently.
    segment_ends_.back() = piece_total_;
}

// Returns a half-open range of piece indexes. Totals {2, 2, 5} give 0 to 2, then an empty 2 to 2,
// then 2 to 5. The segment index must be below the segment count.
std::pair<std::size_t, std::size_t> SectionPieces::pieces_of(std::size_t segment) const {
    return {segment == 0 ? 0 : segment_ends_[segment - 1], segment_ends_[segment]};
}

// The span looks into points_, so adding a piece afterwards can invalidate it.
std::span<const Point> SectionPieces::piece(std::size_t index) const {
    if (uniform_) return std::span<const Point>(points_).subspan(index * uniform_size_, uniform_size_);
    const std::size_t start = index == 0 ? 0 : piece_ends_[index - 1];
    return std::span<const Point>(points_).subspan(start, piece_ends_[index] - start);
}

// The result stays empty if there are no points, which draw_section reports as an empty dataset.
std::optional<std::pair<double, double>> height_range(std::span<const SectionItem> items) {
    std::optional<std::pair<double, double>> r;
    for (const auto& item : items) {
        if (item.kind == SectionKind::Empty) continue;
        for (const auto& p : item.pieces.points()) {
            if (!r) r.emplace(p.z, p.z);
            r->first = std::min(r->first, p.z);
            r->second = std::max(r->second, p.z);
        }
    }
    return r;
}

tev_helper::Result<DrawnItems> draw_items(SvgCanvas& canvas, const PlotArea& area,
                                          std::span<const Point2> position_line, std::vector<SectionItem>& items,
                                          std::span<const FeatureStyle> styles, const StyleDefaults& defaults) {
    using namespace section_items;
    if (position_line.size() < 2) return tev_helper::fail("Position line needs at least two points");
    // This reorders the caller's vector; stability keeps the input order among items of equal
    // rank.
    std::stable_sort(items.begin(), items.end(),
                     [](const SectionItem& a, const SectionItem& b) { return kind_rank(a.kind) < kind_rank(b.kind); });
    // The first style of each id wins; the zero line's style is its own.
    std::unordered_map<std::int64_t, const FeatureStyle*> by_id;
    const FeatureStyle* zero_line_style = nullptr;
    by_id.reserve(styles.size());
    for (const auto& s : styles) {
        if (s.zero_line) {
            if (!zero_line_style) zero_line_style = &s;
        } else {
            by_id.try_emplace(s.feature_id, &s);
        }
    }
    const std::vector<double> ends = vertex_stations(position_line, 0.0);
    const std::size_t segment_count = position_line.size() - 1;

    DrawnItems drawn;
    drawn.legend_rows.reserve(items.size());
    std::vector<PixelPoint> pixels;
    for (const auto& item : items) {
        const FeatureStyle* found = zero_line_style;
        if (!item.zero_line) {
            auto it = by_id.find(item.feature_id);
            found = it == by_id.end() ? nullptr : it->second;
        }
        // An item of kind Empty needs a style too, since it still adds a legend row.
        if (!found) return tev_helper::failf("No feature with feature id {} found", item.feature_id);
        const FeatureStyle& style = *found;
        const Effective e = effective_style(style, defaults);
        // Taking the smaller count keeps ends[k - 1], position_line[k + 1] and pieces_of(k) in
        // range.
        const std::size_t n = std::min(segment_count, item.pieces.segment_count());
        for (std::size_t k = 0; k < n; ++k) {
            const Point2 a = position_line[k], b = position_line[k + 1];
            const double start = k == 0 ? 0.0 : ends[k - 1];
            const auto [first, last] = item.pieces.pieces_of(k);
            for (std::size_t j = first; j < last; ++j) {
                if (item.kind == SectionKind::Empty) break;
                const std::span<const Point> piece = item.pieces.piece(j);
                pixels.clear();
                for (const auto& p : piece) {
                    // Projected items already carry the station in x; others get it from their
                    // segment, which starts at the previous segment's end.
                    const double station = item.projected ? p.x : section_station(a, b, start, p.x, p.y);
                    // NaN stays out of the range because, once stored first, it would fail both
                    // comparisons below and never be replaced.
                    if (!std::isnan(station)) {
                        if (!drawn.station_range) drawn.station_range.emplace(station, station);
                        if (station <= drawn.station_range->first) drawn.station_range->first = station;
                        if (station >= drawn.station_range->second) drawn.station_range->second = station;
                    }
                    pixels.push_back(area.to_pixel(station, p.z));
                }
                switch (item.kind) {
                case SectionKind::Points:
                    for (const auto& px : pixels) canvas.circle(px, e.radius, e.stroke.color, e.stroke.width, e.points_filled);
                    break;
                case SectionKind::Lines: draw_line(canvas, pixels, e.line_style, e.stroke); break;
                case SectionKind::Triangles:
                case SectionKind::Polygons: draw_polygon(canvas, pixels, e.fill, e.line_style, e.stroke); break;
                case SectionKind::Empty: break;
                }
            }
        }
        // Rows are added per item, so repeats are normal; legend_order removes them.
        drawn.legend_rows.push_back(LegendRow{style.color, style.name});
    }
    return drawn;
}

} // namespace tev_intersection_drawing
