#include "tev_intersection/sections/cross.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <vector>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/log.hpp"

namespace tev_intersection::sections::cross {
namespace cross_impl {

constexpr std::string_view kTarget = "tev_intersection::sections::cross";
namespace sg = tev_geometry::buffered_geometry::s_grid;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

std::string optional_text(const std::optional<double>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

void append_point(std::string& out, const Point& p) { fmt::format_to(std::back_inserter(out), "({}, {}, {})", p.x, p.y, p.z); }

template <typename List, typename Each>
void append_list(std::string& out, const List& list, Each&& each) {
    out += '[';
    bool first = true;
    for (const auto& item : list) {
        if (!first) out += ", ";
        first = false;
        each(out, item);
    }
    out += ']';
}

std::string geometry_text(const BufferedGeometry& g) {
    return fmt::format("{}(\"{}\")", tev_geometry::kind_name(g.kind()), g.metadata().name);
}

std::string linestring_text(std::span<const Point2D> line) {
    std::string out;
    append_list(out, line, [](std::string& o, const Point2D& p) { fmt::format_to(std::back_inserter(o), "({}, {})", p.x, p.y); });
    return out;
}

// Items (primitives, points, cell columns) by their 2-D boxes, built once
// per call, so that each segment of a long position line looks only at the
// items near it: a uniform grid over the finite boxes, of about one cell
// per item, its cells no smaller than the mean box (items stacked over one
// footprint, as the cells of a solid, would otherwise each span many). An
// item goes into every cell its box meets; one spanning more than
// kWideCells cells, or with a coordinate that is not a finite number (the
// box test never skips such a one), is a candidate of every segment.
class BoxIndex {
public:
    static constexpr std::uint64_t kWideCells = 16;

    template <typename P>
    static std::optional<BoxIndex> of(const tev_geometry::BufferedMesh<P>& mesh) {
        const auto& prims = mesh.primitives.get();
        const std::span<const Point> points = mesh.points.get();
        for (const auto& e : prims) {
            // Indices beyond the points are the full pass's to meet.
            for (const auto v : e.vertices) {
                if (v >= points.size()) return std::nullopt;
            }
        }
        return build(prims.size(), [&](std::size_t i, general::Box2D& b) {
            b = empty_box();
            bool finite = true;
            for (const auto v : prims[i].vertices) finite = widen(b, points[v]) && finite;
            return finite;
        });
    }

    static std::optional<BoxIndex> of(std::span<const Point> points) {
        return build(points.size(), [&](std::size_t i, general::Box2D& b) {
            b = empty_box();
            return widen(b, points[i]);
        });
    }

    static general::Box2D empty_box() {
        constexpr double inf = std::numeric_limits<double>::infinity();
        return {inf, inf, -inf, -inf};
    }

    // Widens `b` by the point; false for a coordinate that is no finite number.
    static bool widen(general::Box2D& b, const Point& p) {
        b.min_x = std::min(b.min_x, p.x);
        b.min_y = std::min(b.min_y, p.y);
        b.max_x = std::max(b.max_x, p.x);
        b.max_y = std::max(b.max_y, p.y);
        return std::isfinite(p.x) && std::isfinite(p.y);
    }

    // `box_of(i, box)` sets item i's box and says whether it is finite. The
    // boxes are worked out again in each pass rather than held: a box per
    // item would cost more than the index itself.
    template <typename BoxOf>
    static std::optional<BoxIndex> build(std::size_t count, BoxOf&& box_of) {
        // 32-bit numbers keep the index small; beyond them the full pass.
        if (count >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        BoxIndex index;
        bool any = false;
        general::Box2D all{};
        general::Box2D b{};
        double sum_w = 0.0, sum_h = 0.0;
        std::size_t finite = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (!box_of(i, b)) continue;
            all = any ? general::Box2D{std::min(all.min_x, b.min_x), std::min(all.min_y, b.min_y),
                                       std::max(all.max_x, b.max_x), std::max(all.max_y, b.max_y)}
                      : b;
            any = true;
            sum_w += b.max_x - b.min_x;
            sum_h += b.max_y - b.min_y;
            ++finite;
        }
        index.min_x_ = all.min_x;
        index.min_y_ = all.min_y;
        index.max_x_ = all.max_x;
        index.max_y_ = all.max_y;
        const double w = all.max_x - all.min_x, h = all.max_y - all.min_y;
        // Extents beyond the doubles (boxes near ±1e308) give no cell size.
        if (!std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
        const double cells = std::max<double>(1.0, static_cast<double>(count));
        // Square cells where the extent allows; a flat axis gets one.
        double side = (w > 0 && h > 0) ? std::sqrt(w * h / cells) : std::max(w, h) / cells;
        if (finite > 0) {
            const double mean = std::max(sum_w, sum_h) / static_cast<double>(finite);
            if (std::isfinite(mean)) side = std::max(side, mean);
        }
        index.nx_ = side > 0 && w > 0 ? static_cast<std::uint64_t>(std::clamp(w / side, 1.0, cells)) : 1;
        index.ny_ = side > 0 && h > 0 ? static_cast<std::uint64_t>(std::clamp(h / side, 1.0, cells)) : 1;
        // Both clamped to the item count, their product may not be.
        if (index.nx_ * index.ny_ > 4 * static_cast<std::uint64_t>(cells)) {
            index.ny_ = std::max<std::uint64_t>(1, 4 * static_cast<std::uint64_t>(cells) / index.nx_);
        }
        index.cell_w_ = w > 0 ? w / static_cast<double>(index.nx_) : 1.0;
        index.cell_h_ = h > 0 ? h / static_cast<double>(index.ny_) : 1.0;
        // Counting sort into one list with an offset per cell; the offsets
        // serve as fill cursors and move back by one cell afterwards.
        const std::uint64_t grid_cells = index.nx_ * index.ny_;
        index.offsets_.assign(grid_cells + 1, 0);
        // The cells of a listed item; none for one every segment sees.
        const auto span_of = [&](std::size_t i) -> std::optional<std::array<std::uint64_t, 4>> {
            general::Box2D box{};
            if (!box_of(i, box)) return std::nullopt;
            const std::array<std::uint64_t, 4> s{index.column(box.min_x), index.row(box.min_y), index.column(box.max_x),
                                                 index.row(box.max_y)};
            if ((s[2] - s[0] + 1) * (s[3] - s[1] + 1) > kWideCells) return std::nullopt;
            return s;
        };
        for (std::size_t i = 0; i < count; ++i) {
            const auto s = span_of(i);
            if (!s) {
                index.always_.push_back(static_cast<std::uint32_t>(i));
                continue;
            }
            for (std::uint64_t y = (*s)[1]; y <= (*s)[3]; ++y) {
                for (std::uint64_t x = (*s)[0]; x <= (*s)[2]; ++x) ++index.offsets_[y * index.nx_ + x + 1];
            }
        }
        for (std::size_t c = 1; c < index.offsets_.size(); ++c) index.offsets_[c] += index.offsets_[c - 1];
        index.listed_.resize(index.offsets_.back());
        for (std::size_t i = 0; i < count; ++i) {
            const auto s = span_of(i);
            if (!s) continue;
            for (std::uint64_t y = (*s)[1]; y <= (*s)[3]; ++y) {
                for (std::uint64_t x = (*s)[0]; x <= (*s)[2]; ++x) {
                    index.listed_[index.offsets_[y * index.nx_ + x]++] = static_cast<std::uint32_t>(i);
                }
            }
        }
        std::copy_backward(index.offsets_.begin(), index.offsets_.end() - 1, index.offsets_.end());
        index.offsets_[0] = 0;
        return index;
    }

    // Every primitive whose box may meet `b` (a superset of those the box
    // test keeps), ascending, each once.
    void candidates(const general::Box2D& b, std::vector<std::uint32_t>& out) const {
        out.assign(always_.begin(), always_.end());
        // A box beside all listed boxes meets none of them. Without this
        // test it would meet the edge cells, whose items (the sides of a
        // solid, through all its layers) would all be cut in vain.
        if (b.max_x < min_x_ || b.min_x > max_x_ || b.max_y < min_y_ || b.min_y > max_y_) return;
        if (std::isfinite(b.min_x) && std::isfinite(b.min_y) && std::isfinite(b.max_x) && std::isfinite(b.max_y)) {
            // Cells clamp to the grid: a box past its edge meets the edge
            // cells, which only widens the candidates.
            const std::uint64_t x0 = column(b.min_x), y0 = row(b.min_y), x1 = column(b.max_x), y1 = row(b.max_y);
            for (std::uint64_t y = std::min(y0, y1); y <= std::max(y0, y1); ++y) {
                const std::uint64_t first = offsets_[y * nx_ + std::min(x0, x1)];
                const std::uint64_t last = offsets_[y * nx_ + std::max(x0, x1) + 1];
                out.insert(out.end(), listed_.begin() + static_cast<std::ptrdiff_t>(first),
                           listed_.begin() + static_cast<std::ptrdiff_t>(last));
            }
        } else {
            // A box that is not finite is left to the box test of every one.
            out.insert(out.end(), listed_.begin(), listed_.end());
        }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

private:
    // The cell column of x, clamped to the grid: a box reaching past the
    // grid's edge meets its edge cells.
    [[nodiscard]] std::uint64_t column(double x) const {
        const double c = std::floor((x - min_x_) / cell_w_);
        return static_cast<std::uint64_t>(std::clamp(c, 0.0, static_cast<double>(nx_ - 1)));
    }
    [[nodiscard]] std::uint64_t row(double y) const {
        const double r = std::floor((y - min_y_) / cell_h_);
        return static_cast<std::uint64_t>(std::clamp(r, 0.0, static_cast<double>(ny_ - 1)));
    }

    double min_x_ = 0.0, min_y_ = 0.0, max_x_ = 0.0, max_y_ = 0.0, cell_w_ = 1.0, cell_h_ = 1.0;
    std::uint64_t nx_ = 1, ny_ = 1;
    std::vector<std::uint64_t> offsets_;
    std::vector<std::uint32_t> listed_;
    std::vector<std::uint32_t> always_;
};

// The box grown by `by` on every side, and by a part in 10^9 of its
// largest coordinate beyond, which covers the rounding of the plane and
// end values that decide what a segment keeps. Where that is no finite
// number the box is the whole plane (the index hands it every item).
general::Box2D widened(const general::Box2D& b, double by) {
    const double largest = std::max({std::fabs(b.min_x), std::fabs(b.min_y), std::fabs(b.max_x), std::fabs(b.max_y)});
    const double grow = by * (1.0 + 1e-9) + 1e-9 * (1.0 + largest);
    const general::Box2D out{b.min_x - grow, b.min_y - grow, b.max_x + grow, b.max_y + grow};
    constexpr double inf = std::numeric_limits<double>::infinity();
    return std::isfinite(grow) ? out : general::Box2D{-inf, -inf, inf, inf};
}

// Lines of a few segments (one or two bends are the usual case) scan the
// whole geometry once per segment, as a one-segment line does: building the
// index costs several such scans (random writes over every item), and each
// segment's candidates must be sorted back into the scan's order. Longer
// lines build it once and pay for it many times over.
constexpr std::size_t kScannedSegments = 8;
bool index_pays(std::span<const Point2D> line) { return line.size() > kScannedSegments + 1; }

// One entry per segment, filled on the pool; degenerate segments stay empty.
template <typename Entry, typename Cut>
tev_helper::Result<std::vector<Entry>> per_segment(std::span<const Point2D> line, const CrossSectionParams& params,
                                                   Cut&& cut) {
    const std::size_t n = line.size() < 2 ? 0 : line.size() - 1;
    std::vector<Entry> entries(n);
    std::vector<std::optional<tev_helper::Error>> errors(n);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t i = r.begin(); i != r.end(); ++i) {
            const auto region = segment_region(line[i], line[i + 1], params);
            if (!region) continue;
            tev_helper::Result<Entry> entry = [&] {
                if constexpr (std::is_invocable_v<Cut&, const SegmentRegion&, std::size_t>) {
                    return cut(*region, i);
                } else {
                    return cut(*region);
                }
            }();
            if (entry) {
                entries[i] = std::move(*entry);
            } else {
                errors[i] = std::move(entry.error());
            }
        }
    });
    for (auto& e : errors) {
        if (e) return std::unexpected(std::move(*e));
    }
    return entries;
}

template <typename Variant, typename Entry>
std::optional<CrossSectionResult> result_of(std::vector<Entry> entries) {
    const bool any = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return !e.empty(); });
    if (!any) return std::nullopt;
    return CrossSectionResult(Variant{std::move(entries)});
}

using Entries = std::vector<general::Polyline>;

// Whether every corner lies strictly on one side of the plane; a value on
// the plane or no number is no side.
bool one_sided(const HalfSpace& plane, std::span<const Point> corners) {
    const auto side = [&](const Point& p) {
        const double v = plane.value(p);
        if (tev_geometryhelper::clipping::on_plane(v) || std::isnan(v)) return 0;
        return v > 0.0 ? 1 : -1;
    };
    const int first = side(corners[0]);
    if (first == 0) return false;
    for (std::size_t k = 1; k < corners.size(); ++k) {
        if (side(corners[k]) != first) return false;
    }
    return true;
}

// A solid's hull by its triangles' boxes: each segment cuts the triangles
// near it and closes their pieces along its region, or, where that cannot
// be trusted, cuts the whole hull (`hull` is whole) or hands the segment to
// `fallback` (`hull` holds only the faces near the line).
template <typename Fallback>
tev_helper::Result<std::optional<CrossSectionResult>> section_hull_near(const tev_geometry::TinMesh& hull,
                                                                        const BoxIndex& index,
                                                                        std::span<const Point2D> line,
                                                                        const CrossSectionParams& params,
                                                                        Fallback&& fallback) {
    auto entries = per_segment<Entries>(line, params, [&](const SegmentRegion& r, std::size_t i) -> tev_helper::Result<Entries> {
        std::vector<std::uint32_t> near;
        index.candidates(widened(r.box, 0.0), near);
        auto got = general::section_closed_mesh_near(hull, r.plane, r.half_spaces, near, line[i], line[i + 1]);
        if (got) return std::move(*got);
        return fallback(r);
    });
    if (!entries) return std::unexpected(std::move(entries.error()));
    return result_of<Polygons>(std::move(*entries));
}

tev_helper::Result<std::optional<CrossSectionResult>> section_hull(const tev_geometry::TinMesh& hull,
                                                                   std::span<const Point2D> line,
                                                                   const CrossSectionParams& params) {
    auto entries = per_segment<Entries>(line, params, [&](const SegmentRegion& r) -> tev_helper::Result<Entries> {
        return general::section_closed_mesh(hull, r.plane, r.half_spaces);
    });
    if (!entries) return std::unexpected(std::move(entries.error()));
    return result_of<Polygons>(std::move(*entries));
}

// What one segment's plane needs of a structured grid: the solid of the
// live cells whose corners are not all strictly on one side of the plane.
// Every face the plane crosses belongs to such a cell, and the faces the
// other cells leave open do not meet the plane, so the hull of these cells
// is cut in the same rings as the whole grid's hull, at a cost that follows
// the cells near the plane.
class GridNearPlane {
public:
    static tev_helper::Result<GridNearPlane> prepare(tev_geometry::BufferedSGrid grid) {
        // A solid without values needs no columns, whatever their alignment.
        grid.metadata.properties.clear();
        auto sizes = sg::checked_sizes(grid);
        if (!sizes) return std::unexpected(std::move(sizes.error()));
        auto dead = sg::dead_cells(grid);
        if (!dead) return std::unexpected(std::move(dead.error()));
        // Which nodes are split, only for a grid that has split nodes.
        std::vector<std::uint8_t> split;
        if (!grid.split_nodes.lookup.get().empty()) {
            split.assign(sizes->nodes, 0);
            grid.split_nodes.lookup->for_each_node([&](std::uint64_t node) {
                if (node < split.size()) split[node] = 1;
            });
        }
        return GridNearPlane(std::move(grid), *sizes, std::move(*dead), std::move(split));
    }

    // For lines of several segments: the columns of cells (one u, v place
    // through every layer) by the 2-D box of their live cells' corners, so
    // that each segment looks only at the cells of the columns near it.
    // False when the boxes give no index; the whole plane is then scanned.
    bool index_columns() {
        const auto& s = sizes_;
        const std::uint64_t cx = s.cells_per_axis[0];
        const std::uint64_t cy = s.cells_per_axis[1];
        const std::uint64_t columns = cx * cy;
        if (columns == 0 || s.cells == 0) return false;
        std::vector<general::Box2D> boxes(columns, BoxIndex::empty_box());
        std::vector<std::uint8_t> finite(columns, 1);
        const bool all_live = std::all_of(dead_.begin(), dead_.end(), [](std::uint8_t d) { return d == 0; });
        if (all_live && !has_splits_) {
            // Every cell live and every corner on its node: a column's box is
            // that of the four node columns at its corners, each node read
            // once rather than once for each of its eight cells.
            const std::uint64_t nx = s.nodes_per_axis[0], ny = s.nodes_per_axis[1], nz = s.nodes_per_axis[2];
            std::vector<general::Box2D> node_boxes(nx * ny, BoxIndex::empty_box());
            std::vector<std::uint8_t> node_finite(nx * ny, 1);
            const auto& points = grid_.points.get();
            for (std::uint64_t k = 0; k < nz; ++k) {
                for (std::uint64_t n = 0; n < nx * ny; ++n) {
                    if (!BoxIndex::widen(node_boxes[n], points[n + nx * ny * k])) node_finite[n] = 0;
                }
            }
            for (std::uint64_t y = 0; y < cy; ++y) {
                for (std::uint64_t x = 0; x < cx; ++x) {
                    general::Box2D& b = boxes[y * cx + x];
                    for (const std::uint64_t n : {y * nx + x, y * nx + x + 1, (y + 1) * nx + x, (y + 1) * nx + x + 1}) {
                        const general::Box2D& nb = node_boxes[n];
                        b = {std::min(b.min_x, nb.min_x), std::min(b.min_y, nb.min_y), std::max(b.max_x, nb.max_x),
                             std::max(b.max_y, nb.max_y)};
                        if (node_finite[n] == 0) finite[y * cx + x] = 0;
                    }
                }
            }
        } else {
            for (std::uint64_t cell = 0; cell < s.cells; ++cell) {
                if (dead_[cell] != 0) continue;
                const std::uint64_t column = cell % columns;
                const auto corners = corners_of(cell);
                for (const Point& p : corners) {
                    if (!BoxIndex::widen(boxes[column], p)) finite[column] = 0;
                }
            }
        }
        // A column without live cells has no box and nothing to give; it
        // stands as a point at the corner of the others, listed once.
        general::Box2D all = BoxIndex::empty_box();
        for (std::uint64_t c = 0; c < columns; ++c) {
            if (finite[c] != 0) {
                BoxIndex::widen(all, {boxes[c].min_x, boxes[c].min_y, 0.0});
                BoxIndex::widen(all, {boxes[c].max_x, boxes[c].max_y, 0.0});
            }
        }
        if (!(all.min_x <= all.max_x)) return false;
        double sum = 0.0;
        std::uint64_t counted = 0;
        for (std::uint64_t c = 0; c < columns; ++c) {
            if (finite[c] != 0 && boxes[c].min_x <= boxes[c].max_x) {
                sum += std::max(boxes[c].max_x - boxes[c].min_x, boxes[c].max_y - boxes[c].min_y);
                ++counted;
            }
        }
        column_size_ = counted > 0 ? sum / static_cast<double>(counted) : 0.0;
        columns_ = BoxIndex::build(columns, [&](std::size_t c, general::Box2D& b) {
            b = boxes[c];
            if (!(b.min_x <= b.max_x)) b = general::Box2D{all.min_x, all.min_y, all.min_x, all.min_y};
            return finite[c] != 0;
        });
        column_boxes_ = std::move(boxes);
        column_finite_ = std::move(finite);
        return columns_.has_value();
    }

    // The cut of the cells near one segment: the live cells of the columns
    // whose box meets the segment's (grown by the rounding of the end
    // values) that reach the plane, cut as `section` cuts the cells near
    // the whole plane. Every cell that meets the plane inside the region is
    // among them; see cut_near_solid for what that gives.
    tev_helper::Result<Entries> section_near(const SegmentRegion& region) const {
        const auto& s = sizes_;
        const std::uint64_t columns = s.cells_per_axis[0] * s.cells_per_axis[1];
        const std::uint64_t layers = s.cells / columns;
        std::vector<std::uint32_t> found;
        columns_->candidates(widened(region.box, 0.0), found);
        // Layer by layer over ascending columns: ascending cell numbers.
        std::vector<std::uint64_t> near;
        for (std::uint64_t k = 0; k < layers; ++k) {
            for (const std::uint32_t c : found) {
                const std::uint64_t cell = k * columns + c;
                if (dead_[cell] != 0) continue;
                const auto corners = corners_of(cell);
                if (!one_sided(region.plane, corners)) near.push_back(cell);
            }
        }
        return cut(std::move(near), region);
    }

    // The columns some segment can meet, counted once over all segments:
    // those whose box (the corners of their live cells, split corners where
    // they moved, grown by the rounding of the plane values) meets a
    // segment's box and is not wholly on one side of its plane. A hull face
    // lies within its cell's column box, so every face that one segment's
    // plane crosses inside its box belongs to a chosen column. A column with
    // a coordinate that is no finite number is always chosen.
    [[nodiscard]] std::vector<std::uint8_t> columns_near(std::span<const Point2D> line,
                                                         const CrossSectionParams& params) const {
        std::vector<std::uint8_t> chosen(column_boxes_.size(), 0);
        std::vector<std::uint32_t> found;
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            const auto region = segment_region(line[i], line[i + 1], params);
            if (!region) continue;
            const general::Box2D q = widened(region->box, 0.0);
            columns_->candidates(q, found);
            for (const std::uint32_t c : found) {
                if (chosen[c] != 0) continue;
                if (column_finite_[c] == 0) {
                    chosen[c] = 1;
                    continue;
                }
                const general::Box2D& raw = column_boxes_[c];
                if (!(raw.min_x <= raw.max_x)) continue;  // no live cell
                const general::Box2D b = widened(raw, 0.0);
                if (b.max_x < q.min_x || b.min_x > q.max_x || b.max_y < q.min_y || b.min_y > q.max_y) continue;
                const std::array<Point, 4> box_corners{Point{b.min_x, b.min_y, 0.0}, Point{b.max_x, b.min_y, 0.0},
                                                       Point{b.min_x, b.max_y, 0.0}, Point{b.max_x, b.max_y, 0.0}};
                int below = 0, above = 0;
                for (const Point& p : box_corners) {
                    const double v = region->plane.value(p);
                    below += v < 0.0 ? 1 : 0;
                    above += v > 0.0 ? 1 : 0;
                }
                if (below != 4 && above != 4) chosen[c] = 1;
            }
        }
        return chosen;
    }

    // The chosen columns and their four neighbours along u and v: every
    // face neighbour of a chosen cell is among their cells (those above and
    // below are in its own column), which is what decides whether a face of
    // a chosen cell lies on the whole grid's hull. Split nodes do not change
    // that: a moved corner is a point keyed by its node and corner, whatever
    // cells are built, and two cells share a face only across one of their
    // six faces. So no face is opened by leaving the other cells out, and
    // the boxes that chose the columns are of the corners where they lie.
    [[nodiscard]] std::vector<std::uint8_t> with_margin(const std::vector<std::uint8_t>& chosen) const {
        const std::uint64_t cx = sizes_.cells_per_axis[0], cy = sizes_.cells_per_axis[1];
        std::vector<std::uint8_t> taken(chosen.size(), 0);
        for (std::uint64_t y = 0; y < cy; ++y) {
            for (std::uint64_t x = 0; x < cx; ++x) {
                if (chosen[y * cx + x] == 0) continue;
                taken[y * cx + x] = 1;
                if (x > 0) taken[y * cx + x - 1] = 1;
                if (x + 1 < cx) taken[y * cx + x + 1] = 1;
                if (y > 0) taken[(y - 1) * cx + x] = 1;
                if (y + 1 < cy) taken[(y + 1) * cx + x] = 1;
            }
        }
        return taken;
    }

    // The live cells of the taken columns, in ascending cell order.
    [[nodiscard]] std::vector<std::uint64_t> live_cells_of(const std::vector<std::uint8_t>& taken) const {
        const std::uint64_t columns = taken.size();
        const std::uint64_t layers = sizes_.cells / columns;
        std::vector<std::uint64_t> cells;
        for (std::uint64_t k = 0; k < layers; ++k) {
            for (std::uint64_t c = 0; c < columns; ++c) {
                const std::uint64_t cell = k * columns + c;
                if (taken[c] != 0 && dead_[cell] == 0) cells.push_back(cell);
            }
        }
        return cells;
    }

    // Whether cutting the cells near each segment would cost more than
    // building the hull of the cells near the line once: the cells near a
    // segment's plane are about its length in columns, two more, through
    // every layer; building the hull costs about as much per cell as
    // cutting those does per near cell (measured on long lines of short and
    // of long segments).
    [[nodiscard]] bool hull_pays(std::span<const Point2D> line, std::uint64_t hull_cells) const {
        const auto& s = sizes_;
        const std::uint64_t columns = s.cells_per_axis[0] * s.cells_per_axis[1];
        const double layers = static_cast<double>(s.cells / columns);
        if (!(column_size_ > 0.0) || !std::isfinite(column_size_)) return false;
        double near = 0.0;
        for (std::size_t i = 0; i + 1 < line.size(); ++i) {
            const double length = std::hypot(line[i + 1].x - line[i].x, line[i + 1].y - line[i].y);
            if (!std::isfinite(length)) return false;
            near += (length / column_size_ + 2.0) * layers;
        }
        return near > kHullShare * static_cast<double>(hull_cells);
    }

    // The whole grid's hull faces on the chosen columns' cells, exact: the
    // hull of the solid of `cells` (the chosen columns and their margin),
    // each face's cell carried as a value per tetrahedron, of which the
    // faces on chosen columns are kept. None when the solid does not have
    // five tetrahedra a cell.
    [[nodiscard]] tev_helper::Result<std::optional<tev_geometry::TinMesh>> hull_near(
        const std::vector<std::uint8_t>& chosen, std::span<const std::uint64_t> cells) const {
        const std::uint64_t columns = chosen.size();
        std::vector<Point> points;
        std::vector<tev_geometry::Triangle> triangles;
        if (!cells.empty()) {
            auto solid = sg::cells_to_solid(grid_, cells, false);
            if (!solid) return std::unexpected(std::move(solid.error()));
            if (solid->primitives.size() != 5 * cells.size()) return std::nullopt;
            std::vector<std::optional<double>> values;
            values.reserve(5 * cells.size());
            for (const std::uint64_t cell : cells) values.insert(values.end(), 5, static_cast<double>(cell));
            auto raw = tev_geometry::RawProperty::new_f64("cell");
            if (!raw.push_rows(std::span<const std::optional<double>>(values))) return std::nullopt;
            values = {};
            solid->metadata.properties.push_back(tev_geometry::Property::primitive(std::move(raw)));
            auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(*solid, true, true);
            if (!hull) return std::unexpected(std::move(hull.error()));
            const auto* column = hull->metadata.properties.empty()
                                     ? nullptr
                                     : std::get_if<tev_geometry::CachedPropertyContainer<double>>(
                                           &hull->metadata.properties[0].data());
            const auto& faces = hull->primitives.get();
            if (column == nullptr || (*column)->len() != faces.size()) return std::nullopt;
            // The hull's points stay as they are; only faces are dropped.
            points = hull->points.get();
            for (std::size_t i = 0; i < faces.size(); ++i) {
                const std::optional<double> cell = (*column)->get(i);
                if (!cell) return std::nullopt;
                if (chosen[static_cast<std::uint64_t>(*cell) % columns] != 0) triangles.push_back(faces[i]);
            }
        }
        return tev_geometry::TinMesh::from_parts(tev_geometry::CommonData{grid_.metadata.name, {}, grid_.metadata.origin, {}, false},
                                                 std::move(points), std::move(triangles));
    }

    [[nodiscard]] bool indexed() const { return columns_.has_value(); }

    tev_helper::Result<Entries> section(const SegmentRegion& region) const {
        const auto& s = sizes_;
        const auto& points = grid_.points.get();
        // −1 below the plane, +1 above, 0 on it or not a number; one buffer
        // for all segments.
        std::vector<std::int8_t>& side = side_;
        side.resize(s.nodes);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, s.nodes, 1U << 14),
                          [&](const tbb::blocked_range<std::size_t>& r) {
                              for (std::size_t n = r.begin(); n != r.end(); ++n) side[n] = side_of(region.plane, points[n]);
                          });
        // The live cells that meet the plane, in cell order, row by row (a
        // row runs along u).
        const std::uint64_t cx = s.cells_per_axis[0];
        const std::uint64_t cy = s.cells_per_axis[1];
        const std::uint64_t nx = s.nodes_per_axis[0];
        const std::uint64_t ny = s.nodes_per_axis[1];
        const std::uint64_t rows = cx == 0 ? 0 : s.cells / cx;
        const std::uint64_t rows_per_range = std::max<std::uint64_t>(1, (std::uint64_t{1} << 14) / std::max<std::uint64_t>(cx, 1));
        const std::uint64_t ranges = (rows + rows_per_range - 1) / rows_per_range;
        const std::array<std::uint64_t, 8> offsets{0, 1, nx, nx + 1, nx * ny, nx * ny + 1, nx * ny + nx, nx * ny + nx + 1};
        std::vector<std::vector<std::uint64_t>> per_range(ranges);
        tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, ranges, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
            for (std::uint64_t k = r.begin(); k != r.end(); ++k) {
                const std::uint64_t last = std::min(rows, (k + 1) * rows_per_range);
                for (std::uint64_t row = k * rows_per_range; row < last; ++row) {
                    const std::uint64_t y = row % cy;
                    const std::uint64_t z = row / cy;
                    const std::uint64_t first_node = nx * (y + ny * z);
                    for (std::uint64_t x = 0; x < cx; ++x) {
                        const std::uint64_t cell = row * cx + x;
                        if (dead_[cell] != 0) continue;
                        const std::uint64_t base = first_node + x;
                        bool meets = false;
                        if (has_splits_) {
                            meets = meets_plane(region.plane, cell, base, offsets, side);
                        } else {
                            const std::int8_t first = side[base];
                            meets = first == 0;
                            for (std::size_t c = 1; c < 8 && !meets; ++c) meets = side[base + offsets[c]] != first;
                        }
                        if (meets) per_range[k].push_back(cell);
                    }
                }
            }
        });
        std::vector<std::uint64_t> near;
        for (auto& r : per_range) {
            near.insert(near.end(), r.begin(), r.end());
            r = {};
        }
        return cut(std::move(near), region);
    }

private:
    GridNearPlane(tev_geometry::BufferedSGrid grid, sg::SGridSizes sizes, std::vector<std::uint8_t> dead,
                  std::vector<std::uint8_t> split)
        : grid_(std::move(grid)), sizes_(sizes), dead_(std::move(dead)), split_(std::move(split)),
          has_splits_(!grid_.split_nodes.lookup.get().empty()) {}

    // The corners of a live cell: its nodes' points, or where split nodes
    // move them.
    [[nodiscard]] std::array<Point, 8> corners_of(std::uint64_t cell) const {
        if (has_splits_) {
            const auto corners = sg::cell_corners(grid_, cell, dead_);
            tev_helper::invariant(corners.has_value(), "a live cell has corners");
            return *corners;
        }
        const auto& s = sizes_;
        const auto& points = grid_.points.get();
        const std::uint64_t cx = s.cells_per_axis[0], cy = s.cells_per_axis[1];
        const std::uint64_t nx = s.nodes_per_axis[0], ny = s.nodes_per_axis[1];
        const std::uint64_t x = cell % cx, y = cell / cx % cy, z = cell / (cx * cy);
        const std::uint64_t base = x + nx * (y + ny * z);
        return {points[base], points[base + 1], points[base + nx], points[base + nx + 1], points[base + nx * ny],
                points[base + nx * ny + 1], points[base + nx * ny + nx], points[base + nx * ny + nx + 1]};
    }

    // The hull of the listed cells (ascending) cut by the plane, the rings
    // clipped to the region.
    tev_helper::Result<Entries> cut(std::vector<std::uint64_t> near, const SegmentRegion& region) const {
        if (near.empty()) return Entries{};
        auto solid = sg::cells_to_solid(grid_, near, false);
        if (!solid) return std::unexpected(std::move(solid.error()));
        near = {};
        // The same holds tetrahedron by tetrahedron: one wholly on one side
        // of the plane only closes faces the plane does not meet.
        {
            const auto& pts = solid->points.get();
            auto& tets = solid->primitives.make_mut();
            std::erase_if(tets, [&](const tev_geometry::Tetrahedron& t) {
                const std::int8_t first = side_of(region.plane, pts[t.vertices[0]]);
                if (first == 0) return false;
                for (std::size_t k = 1; k < 4; ++k) {
                    if (side_of(region.plane, pts[t.vertices[k]]) != first) return false;
                }
                return true;
            });
        }
        auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(*solid, true, false);
        if (!hull) return std::unexpected(std::move(hull.error()));
        return general::section_closed_mesh(*hull, region.plane, region.half_spaces);
    }

    static std::int8_t side_of(const HalfSpace& plane, const Point& p) {
        const double v = plane.value(p);
        if (tev_geometryhelper::clipping::on_plane(v) || std::isnan(v)) return 0;
        return v > 0.0 ? 1 : -1;
    }

    // Whether the cell's corners are not all strictly on one side.
    bool meets_plane(const HalfSpace& plane, std::uint64_t cell, std::uint64_t base,
                     const std::array<std::uint64_t, 8>& offsets, const std::vector<std::int8_t>& side) const {
        int below = 0;
        int above = 0;
        bool split = false;
        for (std::size_t k = 0; k < 8; ++k) {
            const std::uint64_t n = base + offsets[k];
            split = split || split_[n] != 0;
            below += side[n] < 0 ? 1 : 0;
            above += side[n] > 0 ? 1 : 0;
        }
        if (split) {
            // Split corners lie elsewhere than their nodes.
            const auto corners = sg::cell_corners(grid_, cell, dead_);
            tev_helper::invariant(corners.has_value(), "a live cell has corners");
            below = 0;
            above = 0;
            for (const Point& p : *corners) {
                const std::int8_t c = side_of(plane, p);
                below += c < 0 ? 1 : 0;
                above += c > 0 ? 1 : 0;
            }
        }
        return below != 8 && above != 8;
    }

    tev_geometry::BufferedSGrid grid_;
    sg::SGridSizes sizes_;
    std::vector<std::uint8_t> dead_;
    std::vector<std::uint8_t> split_;
    bool has_splits_ = false;
    mutable std::vector<std::int8_t> side_;
    std::optional<BoxIndex> columns_;
    std::vector<general::Box2D> column_boxes_;
    std::vector<std::uint8_t> column_finite_;
    double column_size_ = 0.0;
    static constexpr double kHullShare = 1.0;
};

tev_helper::Result<std::optional<CrossSectionResult>> section_grid(tev_geometry::BufferedSGrid grid,
                                                                   std::span<const Point2D> line,
                                                                   const CrossSectionParams& params) {
    auto prepared = GridNearPlane::prepare(std::move(grid));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    // Many segments: the hull of the cells near the line once, cut near
    // each segment as a solid's is.
    if (line.size() > 2 && prepared->index_columns()) {
        const auto chosen = prepared->columns_near(line, params);
        const auto cells = prepared->live_cells_of(prepared->with_margin(chosen));
        if (prepared->hull_pays(line, cells.size())) {
            auto hull = prepared->hull_near(chosen, cells);
            if (!hull) return std::unexpected(std::move(hull.error()));
            if (*hull) {
                if (const auto index = BoxIndex::of(**hull)) {
                    const GridNearPlane& near = *prepared;
                    return section_hull_near(**hull, *index, line, params,
                                             [&](const SegmentRegion& r) { return near.section_near(r); });
                }
            }
        }
    }
    // Several segments: each the cells of the columns near it, on the pool.
    if (line.size() > 2 && prepared->indexed()) {
        const GridNearPlane& near = *prepared;
        auto entries = per_segment<Entries>(line, params, [&](const SegmentRegion& r) { return near.section_near(r); });
        if (!entries) return std::unexpected(std::move(entries.error()));
        return result_of<Polygons>(std::move(*entries));
    }
    // One segment at a time: each holds a flag copy of the whole grid, and
    // the scans inside already use the pool.
    const std::size_t n = line.size() < 2 ? 0 : line.size() - 1;
    std::vector<Entries> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto region = segment_region(line[i], line[i + 1], params);
        if (!region) continue;
        auto entry = prepared->section(*region);
        if (!entry) return std::unexpected(std::move(entry.error()));
        entries[i] = std::move(*entry);
    }
    return result_of<Polygons>(std::move(entries));
}

tev_helper::Result<std::optional<CrossSectionResult>> section_profile(tev_geometry::ReadableSubdividedGeometry profile,
                                                                      std::span<const Point2D> line,
                                                                      const CrossSectionParams& params) {
    std::vector<std::vector<Point>> merged(line.size() < 2 ? 0 : line.size() - 1);
    for (BufferedGeometry& part : profile.parts) {
        if (part.kind() != GeometryKind::MultiLine && part.kind() != GeometryKind::Segy2D) {
            TEV_ERROR(kTarget, "Expected only line geometries in a profile",
                      tev_helper::log::field("name", profile.metadata.name));
            return tev_helper::fail(fmt::format("Expected only line geometries in a profile ({})", profile.metadata.name));
        }
        auto got = cross_section(std::move(part), line, params);
        if (!got) return std::unexpected(std::move(got.error()));
        const Points* points = *got ? std::get_if<Points>(&**got) : nullptr;
        if (points == nullptr) {
            TEV_WARN(kTarget, "Got an unexpected result back from line cross sections",
                     tev_helper::log::field("result", debug_form(*got)));
            continue;
        }
        for (std::size_t i = 0; i < std::min(merged.size(), points->segments.size()); ++i) {
            merged[i].insert(merged[i].end(), points->segments[i].begin(), points->segments[i].end());
        }
    }
    return CrossSectionResult(Points{std::move(merged)});
}

} // namespace cross_impl

std::string debug_form(const CrossSectionParams& params) {
    return fmt::format("CrossSectionParams {{ min_height: {}, max_height: {}, point_projection_distance: {} }}",
                       cross_impl::optional_text(params.min_height), cross_impl::optional_text(params.max_height),
                       cross_impl::optional_text(params.point_projection_distance));
}

std::string debug_form(const std::optional<CrossSectionResult>& result) {
    if (!result) return "None";
    using cross_impl::append_list;
    using cross_impl::append_point;
    std::string out = "Some(";
    auto lines = [](std::string& o, const general::Polyline& l) { append_list(o, l, append_point); };
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Points>) {
                out += "Points(";
                append_list(out, v.segments, [](std::string& o, const auto& seg) { append_list(o, seg, append_point); });
            } else {
                out += std::is_same_v<V, Linestrings> ? "Linestrings(" : "Polygons(";
                append_list(out, v.segments, [&](std::string& o, const auto& seg) { append_list(o, seg, lines); });
            }
        },
        *result);
    out += "))";
    return out;
}

std::optional<SegmentRegion> segment_region(const Point2D& a, const Point2D& b, const CrossSectionParams& params) {
    if (a.x == b.x && a.y == b.y) return std::nullopt;
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length = std::sqrt(dx * dx + dy * dy);
    const double ex = dx / length;
    const double ey = dy / length;
    SegmentRegion r;
    r.plane = HalfSpace{ey, -ex, 0.0, -(ey * a.x - ex * a.y)};
    r.half_spaces.reserve(4);
    r.half_spaces.push_back(HalfSpace{-ex, -ey, 0.0, ex * a.x + ey * a.y});
    r.half_spaces.push_back(HalfSpace{ex, ey, 0.0, -(ex * b.x + ey * b.y)});
    if (params.min_height) r.half_spaces.push_back(HalfSpace{0.0, 0.0, -1.0, *params.min_height});
    if (params.max_height) r.half_spaces.push_back(HalfSpace{0.0, 0.0, 1.0, -*params.max_height});
    r.box = general::Box2D{std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)};
    return r;
}

tev_helper::Result<std::optional<CrossSectionResult>> cross_section(tev_geometry::BufferedGeometry geometry,
                                                                    std::span<const Point2D> linestring,
                                                                    const CrossSectionParams& params) {
    using namespace cross_impl;
    namespace gen = general;
    auto span = TEV_INFO_SPAN(kTarget, "cross_section", tev_helper::log::field("geometry", geometry_text(geometry)),
                              tev_helper::log::field("linestring", linestring_text(linestring)),
                              tev_helper::log::field("params", debug_form(params)));
    auto in_span = span.enter();
    using PointEntries = std::vector<Point>;
    switch (geometry.kind()) {
    case GeometryKind::PointSet: {
        const auto& set = *geometry.get_if<GeometryKind::PointSet>();
        const auto distance = params.point_projection_distance;
        if (!distance || !(*distance > 0.0)) return std::nullopt;
        // A kept point lies within the distance of its segment: the index
        // finds it in the segment's box grown by that much.
        const auto index = index_pays(linestring) ? BoxIndex::of(set.points) : std::nullopt;
        auto entries = per_segment<PointEntries>(linestring, params, [&](const SegmentRegion& r) -> tev_helper::Result<PointEntries> {
            if (!index) return gen::section_points(set, r.plane, r.half_spaces, *distance);
            std::vector<std::uint32_t> near;
            index->candidates(widened(r.box, *distance), near);
            return gen::section_points_among(set, r.plane, r.half_spaces, *distance, near);
        });
        if (!entries) return std::unexpected(std::move(entries.error()));
        return result_of<Points>(std::move(*entries));
    }
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D: {
        const auto& lines = geometry.kind() == GeometryKind::MultiLine ? *geometry.get_if<GeometryKind::MultiLine>()
                                                                      : *geometry.get_if<GeometryKind::Segy2D>();
        const auto index = index_pays(linestring) ? BoxIndex::of(lines) : std::nullopt;
        auto entries = per_segment<PointEntries>(linestring, params, [&](const SegmentRegion& r) -> tev_helper::Result<PointEntries> {
            if (!index) return gen::section_lines(lines, r.plane, r.half_spaces, r.box);
            std::vector<std::uint32_t> near;
            index->candidates(r.box, near);
            return gen::section_lines_among(lines, r.plane, r.half_spaces, r.box, near);
        });
        if (!entries) return std::unexpected(std::move(entries.error()));
        return result_of<Points>(std::move(*entries));
    }
    case GeometryKind::Tin: {
        const auto& tin = *geometry.get_if<GeometryKind::Tin>();
        const auto index = index_pays(linestring) ? BoxIndex::of(tin) : std::nullopt;
        auto entries = per_segment<Entries>(linestring, params, [&](const SegmentRegion& r) -> tev_helper::Result<Entries> {
            if (!index) return gen::section_tin(tin, r.plane, r.half_spaces, r.box);
            std::vector<std::uint32_t> near;
            index->candidates(r.box, near);
            return gen::section_tin_among(tin, r.plane, r.half_spaces, r.box, near);
        });
        if (!entries) return std::unexpected(std::move(entries.error()));
        return result_of<Linestrings>(std::move(*entries));
    }
    case GeometryKind::ElevationGrid: {
        const auto& grid = *geometry.get_if<GeometryKind::ElevationGrid>();
        auto entries = per_segment<Entries>(linestring, params, [&](const SegmentRegion& r) {
            return gen::section_elevation_grid_near(grid, r.plane, r.half_spaces, r.box);
        });
        if (!entries) return std::unexpected(std::move(entries.error()));
        return result_of<Linestrings>(std::move(*entries));
    }
    case GeometryKind::Tetrahedral: {
        const auto& solid = *geometry.get_if<GeometryKind::Tetrahedral>();
        auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(solid, true, false);
        if (!hull) return std::unexpected(std::move(hull.error()));
        // A few segments cut the whole hull each; more cut each the
        // triangles near it.
        if (index_pays(linestring)) {
            if (const auto index = BoxIndex::of(*hull)) {
                geometry = BufferedGeometry::make<GeometryKind::PointSet>({});
                const auto& whole = *hull;
                return section_hull_near(whole, *index, linestring, params, [&](const SegmentRegion& r) -> tev_helper::Result<Entries> {
                    return general::section_closed_mesh(whole, r.plane, r.half_spaces);
                });
            }
        }
        geometry = BufferedGeometry::make<GeometryKind::PointSet>({});
        return section_hull(*hull, linestring, params);
    }
    case GeometryKind::SGrid:
        return section_grid(std::move(*geometry.get_if<GeometryKind::SGrid>()), linestring, params);
    case GeometryKind::Profile:
        return section_profile(std::move(*geometry.get_if<GeometryKind::Profile>()), linestring, params);
    case GeometryKind::SubdividedGeometry:
        TEV_ERROR(kTarget, "Shouldn't be called with SubdividedGeometry.");
        return std::nullopt;
    case GeometryKind::Voxet:
    case GeometryKind::Segy3D:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tev_intersection::sections::cross
