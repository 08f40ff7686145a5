/*
 * Orders the loose segments of a line mesh into chains and reads chains out as point lists.
 * connect_line_segments grows runs from the pool, turning segments round where needed, and asks
 * TouchIndex for the next candidate; they share the `taken` flags, which the former sets and the
 * latter reads. multiline_to_polylines connects first, then starts a new polyline wherever a
 * segment does not begin at the last point. linestrings cuts in the same way but takes segments in
 * their stored order and direction.
 */
#include <algorithm>
#include <deque>
#include <limits>
#include <utility>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry::buffered_geometry::mesh {
namespace {

// Serves both as no point and as no pool position. Being the largest value, it loses to a real
// position in std::min, so a run end without candidates needs no special case.
constexpr std::uint64_t kNoPoint = std::numeric_limits<std::uint64_t>::max();

const Point& point_at(const std::vector<Point>& points, std::uint64_t i) {
    tev_helper::invariant(i < points.size(), "index out of bounds: segment point outside the point list");
    return points[i];
}

// The remaining segments of the pool that touch a point, by point: for each
// point its pool positions in ascending order, with a cursor that skips the
// positions already taken. The first remaining segment touching a point is
// then found in amortised constant time after one sort, instead of
// rescanning the pool after every attachment.
class TouchIndex {
public:
    // Segments (3, 7) and (7, 9) give points_ 3, 7, 9, positions_ 0, 0, 1, 1, cursors 0, 1, 3 and
    // ends 1, 3, 4. Only the address of `taken` is kept, so that vector must outlive the index.
    TouchIndex(const std::vector<LineSegment>& segments, const std::vector<char>& taken) : taken_(&taken) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> entries; // (point, position)
        entries.reserve(segments.size() * 2);
        for (std::uint64_t pos = 0; pos < segments.size(); ++pos) {
            const auto [a, b] = segments[pos].vertices;
            entries.emplace_back(a, pos);
            if (b != a) entries.emplace_back(b, pos);
        }
        std::sort(entries.begin(), entries.end());
        positions_.reserve(entries.size());
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (k == 0 || entries[k].first != entries[k - 1].first) {
                points_.push_back(entries[k].first);
                cursor_.push_back(k);
                end_.push_back(k);
            }
            positions_.push_back(entries[k].second);
            end_.back() = k + 1;
        }
    }

    // Smallest remaining position of a segment with an end at `point`.
    std::uint64_t first_remaining(std::uint64_t point) {
        const auto it = std::lower_bound(points_.begin(), points_.end(), point);
        if (it == points_.end() || *it != point) return kNoPoint;
        const auto key = static_cast<std::size_t>(it - points_.begin());
        // Taken by reference so that skipped positions stay skipped in later calls, which is right
        // only as long as a taken flag is not cleared again.
        std::size_t& c = cursor_[key];
        while (c < end_[key] && (*taken_)[positions_[c]] != 0) ++c;
        return c < end_[key] ? positions_[c] : kNoPoint;
    }

private:
    const std::vector<char>* taken_;
    std::vector<std::uint64_t> points_;
    std::vector<std::size_t> cursor_;
    std::vector<std::size_t> end_;
    std::vector<std::uint64_t> positions_;
};

} // namespace

// Segments (0, 1), (1, 2), (5, 6) give one list of three points and one of two. A closed ring
// repeats its first point at the end.
std::vector<std::vector<Point>> linestrings(const LineMesh& lines) {
    const std::vector<Point>& points = lines.points.get();
    std::vector<std::vector<Point>> out;
    std::uint64_t previous_end = kNoPoint;
    for (const LineSegment& s : lines.primitives.get()) {
        const auto [a, b] = s.vertices;
        if (a != previous_end) out.push_back({point_at(points, a)});
        // Fires if the very first segment starts at index kNoPoint, which would pass for a
        // continuation.
        tev_helper::invariant(!out.empty(), "Expected a linestring");
        out.back().push_back(point_at(points, b));
        previous_end = b;
    }
    return out;
}

// Traced on (1, 2), (3, 2), (3, 4): the run starts with (3, 4), takes (3, 2) to the front reversed
// as (2, 3), then (1, 2) to the front, and ends as (1, 2), (2, 3), (3, 4). Points are not
// renumbered.
void connect_line_segments(LineMesh& lines) {
    if (lines.primitives.size() == 0) return;
    // `pool` refers into lines.primitives, so it must not be read once the finished chain is
    // assigned there.
    const std::vector<LineSegment>& pool = lines.primitives.make_mut();
    const std::size_t n = pool.size();
    std::vector<char> taken(n, 0);
    TouchIndex touching(pool, taken);

    std::vector<LineSegment> chain;
    chain.reserve(n);
    std::vector<std::uint64_t> order; // order[j]: former position of the segment now at j
    order.reserve(n);
    std::deque<LineSegment> run;
    std::deque<std::uint64_t> run_order;
    std::size_t last = n; // runs begin with the last remaining segment
    std::size_t left = n;
    // While `left` is above zero an untaken segment lies below `last`, so the scan downwards stops
    // before it runs past index 0.
    while (left > 0) {
        while (taken[last - 1] != 0) --last;
        const std::uint64_t first = last - 1;
        taken[first] = 1;
        --left;
        run.assign(1, pool[first]);
        run_order.assign(1, first);
        std::uint64_t s = pool[first].vertices[0];
        std::uint64_t e = pool[first].vertices[1];
        for (;;) {
            // The first segment of the pool that touches s or e, and for it
            // the first of the four tests that holds.
            const std::uint64_t pos = std::min(touching.first_remaining(s), touching.first_remaining(e));
            if (pos == kNoPoint) break;
            const auto [a, b] = pool[pos].vertices;
            if (a == e) {
                run.push_back(LineSegment{{a, b}});
                run_order.push_back(pos);
                e = b;
            } else if (b == s) {
                run.push_front(LineSegment{{a, b}});
                run_order.push_front(pos);
                s = a;
            } else if (b == e) {
                run.push_back(LineSegment{{b, a}});
                run_order.push_back(pos);
                e = a;
            } else {
                // Only a == s is left here, because the segment at `pos` touches s or e.
                run.push_front(LineSegment{{b, a}});
                run_order.push_front(pos);
                s = b;
            }
            taken[pos] = 1;
            --left;
        }
        chain.insert(chain.end(), run.begin(), run.end());
        order.insert(order.end(), run_order.begin(), run_order.end());
    }
    lines.primitives = SharedList<LineSegment>(std::move(chain));

    // Per-segment values into the new order: follow each cycle of the
    // permutation with swaps, so that position j ends with old value order[j].
    bool any_primitive = false;
    for (const Property& p : lines.metadata.properties) any_primitive |= p.alignment == MeshPropertyAlignment::Primitive;
    if (!any_primitive) return;
    bool identity = true;
    for (std::size_t j = 0; j < n && identity; ++j) identity = order[j] == j;
    if (identity) return;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> swaps;
    std::vector<char> visited(n, 0);
    for (std::uint64_t j = 0; j < n; ++j) {
        if (visited[j] != 0 || order[j] == j) continue;
        visited[j] = 1;
        std::uint64_t cur = j;
        for (;;) {
            // For order [2, 0, 1] the swaps are (0, 2) and (2, 1), which turn values A, B, C into
            // C, B, A and then C, A, B. The link back to j needs no swap.
            const std::uint64_t next = order[cur];
            tev_helper::invariant(next < n, "Out of bounds access");
            if (next == j) break;
            swaps.emplace_back(cur, next);
            visited[next] = 1;
            cur = next;
        }
    }
    for (Property& p : lines.metadata.properties) {
        if (p.alignment != MeshPropertyAlignment::Primitive) continue;
        ColumnBase& column = column_mut(p.data());
        for (const auto& [x, y] : swaps) column.swap(x, y);
    }
}

// Vertex values follow their points, while Primitive values are not carried over. A mesh without
// segments gives one set with no points.
tev_helper::Result<std::vector<BufferedPointSet>> multiline_to_polylines(LineMesh lines) {
    // One span for the whole walk: the values it copies open none of their own.
    auto span = TEV_INFO_SPAN("tev_geometry::buffered_geometry::mesh", "multiline_to_polylines");
    auto in_span = span.enter();
    connect_line_segments(lines);
    const std::vector<Point> points = lines.points.take();
    const std::vector<LineSegment> segments = lines.primitives.take();

    PropertyList carried;
    for (const Property& p : lines.metadata.properties) {
        if (p.alignment == MeshPropertyAlignment::Vertex) carried.push_back(p);
    }
    const CommonData& meta = lines.metadata;

    std::vector<BufferedPointSet> out;
    BufferedPointSet current = BufferedPointSet::create(meta.name, meta.origin, empty_like_as_vertex(carried),
                                                        meta.attributes, meta.temporal_z_axis);
    std::uint64_t last = kNoPoint;
    bool begun = false;
    // Adds a point with its values unless it repeats the one just added, so (0, 1), (1, 2) give
    // points 0, 1, 2. A failed value copy ends the whole conversion.
    auto offer = [&](std::uint64_t index) -> tev_helper::Result<void> {
        if (index == last) return {};
        current.push_point(point_at(points, index));
        for (std::size_t k = 0; k < carried.size(); ++k) {
            if (auto ok = copy_value_unspanned(carried[k], index, current.metadata.properties[k]); !ok) return ok;
        }
        last = index;
        return {};
    };
    for (const LineSegment& s : segments) {
        const auto [a, b] = s.vertices;
        // A run ends only when no remaining segment touches either of its ends, so the next run
        // cannot begin at `last` and the two stay apart.
        if (begun && a != last) {
            out.push_back(std::move(current));
            current = BufferedPointSet::create(meta.name, meta.origin, empty_like_as_vertex(carried), meta.attributes,
                                               meta.temporal_z_axis);
        }
        begun = true;
        if (auto ok = offer(a); !ok) return tev_helper::fail(std::move(ok.error()));
        if (auto ok = offer(b); !ok) return tev_helper::fail(std::move(ok.error()));
    }
    out.push_back(std::move(current));
    return out;
}

} // namespace tev_geometry::buffered_geometry::mesh
