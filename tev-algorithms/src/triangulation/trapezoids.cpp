/*
 * Builds the trapezoid map and its search graph one segment at a time. insert_segment orders the
 * two ends, add_vertex finds the trapezoid around each new end and cuts it horizontally, and
 * add_segment then cuts the trapezoids between the ends into left and right pieces. The neighbour
 * lists of the trapezoids, the lists kept per vertex and the sinks of the graph describe the same
 * layout, so a change to one has to reach the others. thread_unplaced_vertices can run between
 * insertions to give waiting vertices a search start deeper than the root.
 */
#include <tev_algorithms/triangulation/trapezoids.hpp>

namespace tev_algorithms::triangulation {
namespace {


constexpr const char* kAdjacentCount = "Added vertices have between one or two adjacent trapezoids above & below";
constexpr const char* kNotAdded = "the vertex should've already been added";

// Expands to several statements that declare var in the caller's scope, so it can't be the body of
// an if without braces, and a name can be used only once per scope.
#define TRY_ASSIGN(var, expr)                                                                                     \
    auto var##_result = (expr);                                                                                   \
    if (!var##_result) return std::unexpected(var##_result.error());                                              \
    auto var = *var##_result

#define TRY(expr)                                                                                                 \
    do {                                                                                                          \
        auto try_result_ = (expr);                                                                                \
        if (!try_result_) return std::unexpected(try_result_.error());                                            \
    } while (0)

} // namespace

// Puts the pieces of a cut trapezoid in place of old. A list holds at most two entries, ordered
// left to right, so when it already has two only the outer piece fits and the inner one is
// returned. With {5, 8} and 5 cut into {5, 9} the list stays {5, 8} and 9 comes back; with 8 cut
// into {8, 9} it becomes {5, 9} and 8 comes back.
std::expected<std::optional<TrapezoidIdx>, Failure> replace_adjacency(Adjacency& list, TrapezoidIdx old,
                                                                      const Adjacency& replacement) {
    if (replacement.empty()) return broken("replacement shouldn't be empty");
    if (list.empty()) return broken("empty adjacencies should never happen");
    if (list.len == 1) {
        if (list[0] != old) return broken("each index created above should be unique and in range");
        list = replacement;
        return std::nullopt;
    }
    if (list[0] == old) {
        list.items[0] = replacement[0];
        if (replacement.len == 2) return replacement[1];
        return std::nullopt;
    }
    if (list[1] != old) return broken("each index created above should be unique and in range");
    list.items[1] = replacement[replacement.len - 1];
    if (replacement.len == 2) return replacement[0];
    return std::nullopt;
}

TrapezoidMap::TrapezoidMap(Projected points, std::span<const VertexIdx> ring, std::size_t n)
    : points_(std::move(points)), query_(7 * n + 1) {
    // Each vertex and each segment adds one trapezoid to the unbounded first one, so n of both
    // make 2n + 1, or 9 for n = 4.
    trapezoids_.reserve(2 * n + 1);
    trapezoids_.push_back(Trapezoid{});
    trapezoids_[0].sink = 0;
    // Index-based vertex map: positions are below the point count.
    vertices_.resize(points_.a.size());
    previous_.assign(points_.a.size(), kNone);
    next_.assign(points_.a.size(), kNone);
    const std::size_t m = ring.size();
    double area = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const VertexIdx v = ring[k];
        const VertexIdx w = ring[(k + 1) % m];
        next_[v] = w;
        previous_[w] = v;
        // Shoelace sum: twice the signed area, positive for a counterclockwise ring. may_start_at
        // needs just its sign.
        area += points_.a[v] * points_.b[w] - points_.a[w] * points_.b[v];
        if (topmost_ == kNone) {
            topmost_ = v;
        } else {
            const auto c = points_.compare_vertices(v, topmost_);
            if (c && *c == Ordering::Greater) topmost_ = v;
        }
    }
    ring_area_ = area;
}

// A wedge below e is inside the polygon only where the ring turns at e the
// way the whole ring turns; at a reflex vertex (a notch cut from below) the
// wedge is outside. The topmost vertex is always a candidate.
bool TrapezoidMap::may_start_at(VertexIdx e) const {
    if (e == topmost_) return true;
    const VertexIdx p = previous_[e], q = next_[e];
    if (p == kNone || q == kNone) return true;
    const auto& a = points_.a;
    const auto& b = points_.b;
    // Cross product of the incoming and outgoing edge, positive for a left turn. In the
    // counterclockwise ring (0,0), (2,0), (1,2) it is 4 at (1,2), matching the sign of the area. A
    // straight vertex gives 0 and is refused.
    const double turn = (a[e] - a[p]) * (b[q] - b[e]) - (b[e] - b[p]) * (a[q] - a[e]);
    return (turn > 0.0 && ring_area_ > 0.0) || (turn < 0.0 && ring_area_ < 0.0);
}

// Picks the trapezoid that the segment from p to q runs into. Two entries are parted by the right
// side of the first, so comparing with that segment is enough; Equal means that both run along the
// same line.
std::expected<TrapezoidIdx, Failure> TrapezoidMap::choose(const Adjacency& list, VertexIdx p, VertexIdx q) const {
    if (list.empty()) return broken(kAdjacentCount);
    if (list.len == 1) return list[0];
    const Segment& right = trapezoids_[list[0]].right;
    if (!right.is_set()) return error(TriangulationError::RepeatVertices);
    TRY_ASSIGN(c, points_.compare_segments(p, q, right.lower, right.upper));
    if (c == Ordering::Equal) return error(TriangulationError::RepeatVertices);
    return c == Ordering::Less ? list[0] : list[1];
}

// Returns the trapezoid that touches p on the side where q lies, above or below, and splits one at
// p if p is new. For a vertex already added, the lists kept with it answer without a search.
std::expected<TrapezoidIdx, Failure> TrapezoidMap::add_vertex(VertexIdx p, bool above, VertexIdx q) {
    const VertexState& state = vertices_[p];
    if (state.status == VertexStatus::Added) return choose(above ? state.above : state.below, p, q);
    // A located vertex resumes at its saved node; the others start from the root.
    const NodeIdx start = state.status == VertexStatus::Located ? state.located : 0;
    TRY_ASSIGN(t, query_.locate(points_, start, p, q));
    TRY_ASSIGN(parts, split_at_vertex(t, p));
    return above ? parts.second : parts.first;
}

// Cuts t horizontally at p. The lower part keeps index t and the upper part becomes the new index
// u; insert_segment depends on the lower part keeping its index.
std::expected<std::pair<TrapezoidIdx, TrapezoidIdx>, Failure> TrapezoidMap::split_at_vertex(TrapezoidIdx t,
                                                                                           VertexIdx p) {
    const NodeIdx sink = trapezoids_[t].sink;
    const auto [below_sink, above_sink] = query_.push_two_sinks();
    // The sink is overwritten in place, so links from its parents, and a node index saved in a
    // waiting vertex, now lead to this test instead of going stale.
    query_.node(sink) = QueryNode{NodeKind::XNode, p, below_sink, above_sink};
    const TrapezoidIdx u = trapezoids_.size();
    trapezoids_.push_back(trapezoids_[t]);
    TRY(query_.fill(below_sink, t));
    TRY(query_.fill(above_sink, u));
    // These references are taken after push_back, which may move the storage.
    Trapezoid& upper = trapezoids_[u];
    upper.bottom = p;
    upper.below = Adjacency::of(t);
    upper.sink = above_sink;
    Trapezoid& lower = trapezoids_[t];
    lower.top = p;
    lower.above = Adjacency::of(u);
    lower.sink = below_sink;
    // The start piece is the wedge just below its vertex: when a later
    // vertex cuts it, the part that still touches that vertex is the upper one.
    if (start_ && start_->second == t) start_->second = u;
    VertexState& state = vertices_[p];
    state.status = VertexStatus::Added;
    state.below = Adjacency::of(t);
    state.above = Adjacency::of(u);
    const Trapezoid copy = trapezoids_[u];
    // The copy gave u the neighbours above, but they and the top vertex still name t. Links from
    // below need no change because t is still the part they touch.
    for (std::uint16_t i = 0; i < copy.above.len; ++i) trapezoids_[copy.above[i]].below.replace(t, u);
    if (copy.top != kNone) {
        VertexState& top = vertices_[copy.top];
        if (top.status != VertexStatus::Added) return broken(kNotAdded);
        top.below.replace(t, u);
    }
    return std::pair{t, u};
}

// Cuts the trapezoids from first, just above lower, to last, just below upper; both vertices must
// have been added. The total grows by just one, because at each crossed vertex one open piece goes
// on upwards and the next trapezoid's own index serves for the piece on the other side.
std::expected<void, Failure> TrapezoidMap::add_segment(VertexIdx lower, VertexIdx upper, TrapezoidIdx first,
                                                       TrapezoidIdx last) {
    const Segment segment{lower, upper};
    // The first trapezoid splits into a left piece (keeps its index) and a
    // right piece.
    const Adjacency first_below = trapezoids_[first].below;
    // Both lists are copied before the cut because the walk and fix_end_adjacency need the
    // neighbours as they were, while the entries themselves get rewritten.
    const Adjacency first_above = trapezoids_[first].above;
    const auto [left_sink, right_sink] = query_.push_two_sinks();
    query_.node(trapezoids_[first].sink) = QueryNode{NodeKind::YNode, lower, upper, left_sink, right_sink};
    const TrapezoidIdx r = trapezoids_.size();
    trapezoids_.push_back(trapezoids_[first]);
    TRY(query_.fill(left_sink, first));
    TRY(query_.fill(right_sink, r));
    trapezoids_[first].right = segment;
    trapezoids_[first].sink = left_sink;
    trapezoids_[r].left = segment;
    trapezoids_[r].sink = right_sink;
    TRY(fix_end_adjacency(End::Lower, first, first, r, lower, first_below));
    // upper has already been added, so the trapezoid above lower must end at some vertex.
    if (trapezoids_[first].top == kNone) return error(TriangulationError::SegmentsMustIntersect);

    TrapezoidIdx current = first;
    // left and right are the pieces on either side of the segment that are still open at the top,
    // and above holds the neighbours that current had before it was cut.
    TrapezoidIdx left = first, right = r;
    Adjacency above = first_above;
    while (current != last) {
        TrapezoidIdx next = kNone;
        if (above.empty()) return error(TriangulationError::SegmentsMustIntersect);
        if (above.len == 1) {
            next = above[0];
        } else {
            // The right side of the left neighbour parts the two; the segment goes on into the one
            // on its own side of that line.
            const Segment& split = trapezoids_[above[0]].right;
            if (!split.is_set()) return error(TriangulationError::RepeatVertices);
            TRY_ASSIGN(c, points_.compare_segments(lower, upper, split.lower, split.upper));
            if (c == Ordering::Equal) return error(TriangulationError::RepeatVertices);
            next = c == Ordering::Less ? above[0] : above[1];
        }
        const Adjacency next_above = trapezoids_[next].above;
        // The piece that shares the next trapezoid's left side continues.
        const bool left_continues = trapezoids_[next].left == trapezoids_[left].left;
        const TrapezoidIdx continuing = left_continues ? left : right;
        const TrapezoidIdx closed = left_continues ? right : left;
        const VertexIdx crossed_top = trapezoids_[current].top;
        // The continuing piece absorbs its share of next, so its top moves up. Its above list
        // stays outdated until the piece is closed further up or fix_end_adjacency sets it.
        trapezoids_[continuing].top = trapezoids_[next].top;
        if (above.len == 1) {
            trapezoids_[closed].above = Adjacency::of(next);
        } else if (left_continues) {
            trapezoids_[closed].above = Adjacency::of(next, above[1]);
            // The neighbour that the segment does not enter borders only the closed piece, so its
            // list shrinks to that one entry.
            trapezoids_[above[1]].below = Adjacency::of(closed);
        } else {
            trapezoids_[closed].above = Adjacency::of(above[0], next);
            trapezoids_[above[0]].below = Adjacency::of(closed);
        }
        if (trapezoids_[next].top == kNone) return error(TriangulationError::SegmentsMustIntersect);
        Trapezoid& n = trapezoids_[next];
        if (left_continues) n.left = segment;
        else n.right = segment;
        // next keeps its index as the piece on the closed side, so what lies below it there is now
        // closed rather than current.
        n.below.replace(current, closed);
        if (crossed_top == kNone || vertices_[crossed_top].status != VertexStatus::Added) return broken(kNotAdded);
        vertices_[crossed_top].below.replace(current, closed);
        // The old sink of next turns into a segment test. One branch leads to the sink the
        // continuing piece already has, so several tests can share one sink and the trapezoid
        // keeps a single entry; next gets a new sink for its narrower piece.
        const NodeIdx old_sink = n.sink;
        const NodeIdx own_sink = query_.push_sink();
        TRY(query_.fill(own_sink, next));
        const NodeIdx continuing_sink = trapezoids_[continuing].sink;
        query_.node(old_sink) = left_continues
                                    ? QueryNode{NodeKind::YNode, lower, upper, continuing_sink, own_sink}
                                    : QueryNode{NodeKind::YNode, lower, upper, own_sink, continuing_sink};
        trapezoids_[next].sink = own_sink;
        if (left_continues) {
            left = continuing;
            right = next;
        } else {
            left = next;
            right = continuing;
        }
        current = next;
        above = next_above;
    }
    return fix_end_adjacency(End::Upper, current, left, right, upper, above);
}

// Reconnects the two pieces at one end of the segment. beyond holds the neighbours that old had
// past vertex e before the cut, below it for the lower end and above it for the upper end.
std::expected<void, Failure> TrapezoidMap::fix_end_adjacency(End end, TrapezoidIdx old, TrapezoidIdx left,
                                                             TrapezoidIdx right, VertexIdx e, Adjacency beyond) {
    const bool lower = end == End::Lower;
    // back is the list through which a trapezoid beyond e points to the pieces, and ahead the one
    // through which a piece points past e. Swapping above and below here lets the same code serve
    // both ends.
    auto back = [&](TrapezoidIdx t) -> Adjacency& { return lower ? trapezoids_[t].above : trapezoids_[t].below; };
    auto ahead = [&](TrapezoidIdx t) -> Adjacency& { return lower ? trapezoids_[t].below : trapezoids_[t].above; };
    if (beyond.empty()) return error(TriangulationError::SegmentsMustIntersect);
    VertexState& state = vertices_[e];
    if (state.status != VertexStatus::Added) return broken(kNotAdded);
    if (beyond.len == 1) {
        const TrapezoidIdx m = beyond[0];
        // A single neighbour whose list had one entry now borders both pieces. If it had two,
        // another segment already meets e from this side, and the piece caught between them comes
        // back as the leftover: a wedge that touches e in a point and has no neighbour there.
        TRY_ASSIGN(leftover, replace_adjacency(back(m), old, Adjacency::of(left, right)));
        if (!leftover) {
            ahead(left) = Adjacency::of(m);
            ahead(right) = Adjacency::of(m);
        } else {
            const TrapezoidIdx wedge = *leftover;
            const TrapezoidIdx other = wedge == left ? right : left;
            ahead(wedge) = Adjacency{};
            ahead(other) = Adjacency::of(m);
            // Only a wedge hanging below its vertex can become the start piece. Among the
            // candidates the one with the lowest vertex is kept, and triangulation later begins
            // from it.
            if (!lower && may_start_at(e)) {
                bool take = !start_.has_value();
                if (!take) {
                    TRY_ASSIGN(c, points_.compare_vertices(e, start_->first));
                    take = c == Ordering::Less;
                }
                if (take) start_ = std::pair{e, wedge};
            }
        }
        (lower ? state.above : state.below) = back(m);
    } else {
        // Two neighbours mean that a segment already reaches e from the far side, so the line
        // continues through e and each piece faces just the neighbour on its own side.
        const TrapezoidIdx m = beyond[0], t = beyond[1];
        back(m) = Adjacency::of(left);
        ahead(left) = Adjacency::of(m);
        back(t) = Adjacency::of(right);
        ahead(right) = Adjacency::of(t);
        (lower ? state.above : state.below) = Adjacency::of(left, right);
    }
    return {};
}

// Follows the ring from a vertex that is already in the map and finds the trapezoid of each
// waiting vertex by walking along the edge from its predecessor. No trapezoid is changed here, so
// the place found for one vertex can serve as the start for the next. If no vertex has been added
// yet, nothing is done.
std::expected<void, Failure> TrapezoidMap::thread_unplaced_vertices(std::span<const VertexIdx> ring) {
    const std::size_t m = ring.size();
    std::size_t start = m;
    for (std::size_t k = 0; k < m; ++k) {
        if (vertices_[ring[k]].status == VertexStatus::Added) {
            start = k;
            break;
        }
    }
    if (start == m) return {};
    VertexIdx previous = ring[start];
    TrapezoidIdx placed = kNone; // the trapezoid of a vertex placed in this pass
    for (std::size_t j = 1; j < m; ++j) {
        const VertexIdx v = ring[(start + j) % m];
        if (vertices_[v].status == VertexStatus::Added) {
            previous = v;
            placed = kNone;
            continue;
        }
        TRY_ASSIGN(direction, points_.compare_vertices(v, previous));
        if (direction == Ordering::Equal) return error(TriangulationError::RepeatVertices);
        const bool up = direction == Ordering::Greater;
        TrapezoidIdx y = placed;
        // An added predecessor borders up to two trapezoids on this side, and the direction of the
        // edge picks one; a predecessor placed in this pass lies inside a single trapezoid.
        if (y == kNone) {
            const VertexState& p = vertices_[previous];
            TRY_ASSIGN(chosen, choose(up ? p.above : p.below, previous, v));
            y = chosen;
        }
        for (;;) {
            const VertexIdx bound = up ? trapezoids_[y].top : trapezoids_[y].bottom;
            // An open end has no vertex to pass, so v must be in this trapezoid.
            if (bound == kNone) break;
            TRY_ASSIGN(c, points_.compare_vertices(v, bound));
            if (c == Ordering::Equal) return error(TriangulationError::RepeatVertices);
            // Going up, v is inside once it is below the top vertex; going down, once it is above
            // the bottom one. Otherwise the edge crosses into the next trapezoid.
            if (up ? c == Ordering::Less : c == Ordering::Greater) break;
            const Adjacency& next = up ? trapezoids_[y].above : trapezoids_[y].below;
            if (next.empty()) return error(TriangulationError::SegmentsMustIntersect);
            TRY_ASSIGN(chosen, choose(next, previous, v));
            y = chosen;
        }
        vertices_[v].status = VertexStatus::Located;
        // Stores the graph node and not the trapezoid, so a later cut leaves a usable start for
        // the search.
        vertices_[v].located = trapezoids_[y].sink;
        previous = v;
        placed = y;
    }
    return {};
}

// Puts one edge into the map; the order of its ends does not matter. For the first segment, adding
// lower splits trapezoid 0 into 0 and 1, adding upper splits 1 into 1 and 2, and the cut through 1
// creates 3.
std::expected<void, Failure> TrapezoidMap::insert_segment(VertexIdx start, VertexIdx end) {
    TRY_ASSIGN(c, points_.compare_vertices(start, end));
    if (c == Ordering::Equal) return error(TriangulationError::RepeatVertices);
    const VertexIdx lower = c == Ordering::Less ? start : end;
    const VertexIdx upper = c == Ordering::Less ? end : start;
    TRY_ASSIGN(first, add_vertex(lower, true, upper));
    // This may split the very trapezoid stored in first. The index stays right because the lower
    // part, which touches lower, keeps it; first and last are then the same.
    TRY_ASSIGN(last, add_vertex(upper, false, lower));
    return add_segment(lower, upper, first, last);
}

} // namespace tev_algorithms::triangulation
