/*
 * Joins loose segments into polylines by matching end points that are approximately equal. Chains
 * live in store_ under ids that stay fixed, while order_ lists the open ones and free_ the slots
 * to reuse. add_segment starts a chain, extends one or joins two, and into_polylines finally hands
 * the lines out. While chains are few they are all scanned; later ends_ finds candidates by
 * bucketed coordinates, so an end must leave that index before it changes and enter it again
 * afterwards.
 */
#include "tev_intersection/sections/segment_connector.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>

#include "tev_geometryhelper/triangle.hpp"
#include "tev_helper/error.hpp"

namespace tev_intersection::sections::segment_connector {
namespace connector_keys {

// Lies outside the range of all other keys, whose magnitude stays below 2^55. A NaN end can thus
// still be filed in the index and removed from it.
constexpr std::int64_t kNotANumber = std::numeric_limits<std::int64_t>::min();

// A bucket number that never decreases as x grows. Below 1 in magnitude
// the buckets are 2^-30 wide; from 1 on they hold 256 consecutive doubles.
// Either way a bucket is far wider than the distance between two
// approximately equal values (at most 2^-52, or 4 units in the last place),
// so the interval of everything approximately equal to x meets at most two
// buckets: those of its ends.
std::int64_t bucket(double x) {
    if (std::isnan(x)) return kNotANumber;
    const double m = std::fabs(x);
    // floor, unlike truncation, keeps the buckets equally wide across zero: 0.5 gives 536870912
    // and a tiny negative value gives -1.
    if (m < 1.0) return static_cast<std::int64_t>(std::floor(x * 1073741824.0));
    // The bit patterns of positive doubles rise with their values, so the difference counts the
    // representable steps above 1.0.
    const std::int64_t steps = (std::bit_cast<std::int64_t>(m) - std::bit_cast<std::int64_t>(1.0)) >> 8;
    // The offset keeps these keys clear of the small ones, which stay within 2^30 of zero: 1.0
    // maps to 2^40 and -1.0 to -2^40.
    const std::int64_t key = (std::int64_t{1} << 40) + steps;
    return std::signbit(x) ? -key : key;
}

// The buckets that can hold a value approximately equal to x (one or two).
std::size_t buckets_near(double x, std::array<std::int64_t, 3>& out) {
    // NaN equals nothing, so no bucket is worth searching.
    if (std::isnan(x)) return 0;
    double lo = 0.0;
    double hi = 0.0;
    if (std::isinf(x)) {
        // The largest finite double lies one step below infinity.
        lo = x;
        hi = std::copysign(std::numeric_limits<double>::max(), x);
    } else {
        const double m = std::fabs(x);
        const double ulp = std::nextafter(m, std::numeric_limits<double>::infinity()) - m;
        // Four steps of the larger of two values are at most eight of x's.
        const double reach = std::max(tev_geometryhelper::clipping::kOnPlane, 16.0 * ulp);
        lo = x - reach;
        hi = x + reach;
    }
    std::size_t n = 0;
    // Neighbouring probes often share a bucket; each key is kept once so that candidates_near does
    // not visit the same cell twice.
    for (const double v : {lo, x, hi}) {
        const std::int64_t b = bucket(v);
        if (std::find(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), b) ==
            out.begin() + static_cast<std::ptrdiff_t>(n)) {
            out[n++] = b;
        }
    }
    return n;
}

} // namespace connector_keys

// Sides are logical: on a reversed chain Front is the last stored point. Flipping the flag
// therefore turns a chain round without moving its points.
const Point& SegmentConnector::Chain::end(Side side) const {
    tev_helper::invariant(!points.empty(), "Required");
    return (side == Side::Front) != reversed ? points.front() : points.back();
}

void SegmentConnector::Chain::push(Side side, const Point& p) {
    if ((side == Side::Front) != reversed) {
        points.push_front(p);
    } else {
        points.push_back(p);
    }
}

std::size_t SegmentConnector::KeyHash::operator()(const Key& k) const {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (const std::int64_t v : {k.x, k.y, k.z}) {
        h ^= static_cast<std::uint64_t>(v) + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2);
    }
    return static_cast<std::size_t>(h);
}

void SegmentConnector::index_end(std::uint32_t id, Side side) {
    if (!indexed_) return;
    const Point& p = store_[id].end(side);
    ends_[Key{connector_keys::bucket(p.x), connector_keys::bucket(p.y), connector_keys::bucket(p.z)}].push_back(
        EndRef{id, side});
}

// The key is recomputed from the current end point, so this must run before the end is pushed past
// or the chain reversed; otherwise the entry is not found and the invariant fails.
void SegmentConnector::unindex_end(std::uint32_t id, Side side) {
    if (!indexed_) return;
    const Point& p = store_[id].end(side);
    const auto it =
        ends_.find(Key{connector_keys::bucket(p.x), connector_keys::bucket(p.y), connector_keys::bucket(p.z)});
    tev_helper::invariant(it != ends_.end(), "Required");
    auto& refs = it->second;
    const auto found =
        std::find_if(refs.begin(), refs.end(), [&](const EndRef& r) { return r.chain == id && r.side == side; });
    tev_helper::invariant(found != refs.end(), "Required");
    *found = refs.back();
    // The last entry has filled the gap, so order within a bucket is not kept. add_segment sorts
    // its candidates and does not depend on it.
    refs.pop_back();
    if (refs.empty()) ends_.erase(it);
}

void SegmentConnector::unindex(std::uint32_t id) {
    unindex_end(id, Side::Front);
    unindex_end(id, Side::Back);
}

void SegmentConnector::reindex(std::uint32_t id) {
    index_end(id, Side::Front);
    index_end(id, Side::Back);
}

// Appends without clearing, and a chain may appear more than once. Sharing a bucket only makes a
// chain a candidate; same_point in add_segment decides.
void SegmentConnector::candidates_near(const Point& p, std::vector<std::uint32_t>& out) const {
    std::array<std::int64_t, 3> xs{};
    std::array<std::int64_t, 3> ys{};
    std::array<std::int64_t, 3> zs{};
    const std::size_t nx = connector_keys::buckets_near(p.x, xs);
    const std::size_t ny = connector_keys::buckets_near(p.y, ys);
    const std::size_t nz = connector_keys::buckets_near(p.z, zs);
    for (std::size_t i = 0; i < nx; ++i) {
        for (std::size_t j = 0; j < ny; ++j) {
            for (std::size_t k = 0; k < nz; ++k) {
                const auto it = ends_.find(Key{xs[i], ys[j], zs[k]});
                if (it == ends_.end()) continue;
                for (const EndRef& r : it->second) out.push_back(r.chain);
            }
        }
    }
}

std::uint32_t SegmentConnector::new_chain(const Point& start, const Point& end) {
    std::uint32_t id = 0;
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
    } else {
        id = static_cast<std::uint32_t>(store_.size());
        store_.emplace_back();
    }
    // Taken only after emplace_back, which may reallocate store_ and would leave an earlier
    // reference dangling.
    Chain& c = store_[id];
    c.points.clear();
    c.points.tail.reserve(4);
    c.points.push_back(start);
    c.points.push_back(end);
    c.reversed = false;
    c.position = order_.size();
    order_.push_back(id);
    if (!indexed_ && order_.size() > kScanUpTo) {
        // From here on the open chains are many: index every one.
        indexed_ = true;
        for (const std::uint32_t open : order_) reindex(open);
    } else {
        reindex(id);
    }
    return id;
}

// Needs two different chains. The linking segment adds no points, as both its ends are already
// chain ends: A B and C D linked by B-C become A B C D.
void SegmentConnector::join(std::uint32_t first, Side first_side, std::uint32_t second, Side second_side) {
    // Both chains leave the index before any reversal, because the entries record the sides as
    // they are now.
    unindex(first);
    unindex(second);
    const std::size_t lo = std::min(store_[first].position, store_[second].position);
    const std::size_t hi = std::max(store_[first].position, store_[second].position);
    // The joined chain is a followed by b: back–front F S, front–back S F,
    // front–front F reversed then S, back–back F then S reversed.
    std::uint32_t a = first;
    std::uint32_t b = second;
    if (first_side == Side::Front && second_side == Side::Back) {
        std::swap(a, b);
    } else if (first_side == Side::Front && second_side == Side::Front) {
        store_[first].reversed = !store_[first].reversed;
    } else if (first_side == Side::Back && second_side == Side::Back) {
        store_[second].reversed = !store_[second].reversed;
    }
    // The shorter chain moves, point by point, onto the longer one.
    Chain& ca = store_[a];
    Chain& cb = store_[b];
    std::uint32_t survivor = a;
    std::uint32_t gone = b;
    // With a = A B and b = C D E, b is longer, so B and then A are pushed onto its front, giving A
    // B C D E. Moving the shorter side means a point at least doubles its chain's length with each
    // move.
    if (ca.points.size() >= cb.points.size()) {
        cb.points.each(cb.reversed, [&](const Point& p) { ca.push(Side::Back, p); });
    } else {
        ca.points.each(!ca.reversed, [&](const Point& p) { cb.push(Side::Front, p); });
        survivor = b;
        gone = a;
    }
    store_[gone].points = {};
    store_[gone].reversed = false;
    free_.push_back(gone);

    // The survivor takes the earlier position and the last chain fills the later one: joining
    // positions 1 and 3 of five moves the chain at 4 to 3.
    order_[lo] = survivor;
    store_[survivor].position = lo;
    const std::uint32_t last = order_.back();
    // When hi is the last position there is no gap to fill, and last may be the survivor itself,
    // whose new position must not be overwritten.
    if (hi + 1 != order_.size()) {
        order_[hi] = last;
        store_[last].position = hi;
    }
    order_.pop_back();
    reindex(survivor);
}

void SegmentConnector::add_segment(const Point& start, const Point& end) {
    if (order_.empty()) {
        new_chain(start, end);
        return;
    }
    scratch_.clear();
    if (indexed_) {
        candidates_near(start, scratch_);
        candidates_near(end, scratch_);
        // Sorting by position makes the earliest chain win, just as in the plain scan, and brings
        // repeats together for unique.
        std::sort(scratch_.begin(), scratch_.end(),
                  [&](std::uint32_t l, std::uint32_t r) { return store_[l].position < store_[r].position; });
        scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
    } else {
        // Few chains: every one in list order, which is what the index's
        // candidates come to, without its lookups.
        scratch_.assign(order_.begin(), order_.end());
    }

    using tev_geometryhelper::triangle::same_point;
    struct Match {
        std::uint32_t chain = 0;
        Side side = Side::Front;
        bool at_start = true;
    };
    std::optional<Match> first;
    std::optional<Match> second;
    for (const std::uint32_t id : scratch_) {
        const Chain& c = store_[id];
        // A chain yields one match even if both its ends touch the segment. Closing A B C with C-A
        // thus matches Front against end and pushes C there, giving C A B C.
        Match m{id, Side::Front, true};
        if (same_point(c.end(Side::Front), start)) {
            m = Match{id, Side::Front, true};
        } else if (same_point(c.end(Side::Front), end)) {
            m = Match{id, Side::Front, false};
        } else if (same_point(c.end(Side::Back), start)) {
            m = Match{id, Side::Back, true};
        } else if (same_point(c.end(Side::Back), end)) {
            m = Match{id, Side::Back, false};
        } else {
            continue;
        }
        if (!first) {
            // A second chain counts only if it touches the segment's other end. Further chains
            // meeting at the same end are passed over and stay separate.
            first = m;
        } else if (m.at_start != first->at_start) {
            second = m;
            break;
        }
    }
    if (!first) {
        new_chain(start, end);
    } else if (!second) {
        // Only the touched side changes, so the other end keeps its index entry. The point pushed
        // is the segment end that did not match.
        unindex_end(first->chain, first->side);
        store_[first->chain].push(first->side, first->at_start ? end : start);
        index_end(first->chain, first->side);
    } else {
        join(first->chain, first->side, second->chain, second->side);
    }
}

// Lines come out in the order of order_. The chains are emptied but stay listed there, so the
// connector is spent after this call.
std::vector<std::vector<Point>> SegmentConnector::into_polylines() && {
    std::vector<std::vector<Point>> out;
    out.reserve(order_.size());
    for (const std::uint32_t id : order_) {
        Chain& c = store_[id];
        tev_helper::invariant(!c.points.empty(), "Required");
        // With nothing in head and no reversal, tail already holds the whole line in order and can
        // be moved out without copying points.
        if (!c.reversed && c.points.head.empty()) {
            out.push_back(std::move(c.points.tail));
        } else {
            auto& line = out.emplace_back();
            line.reserve(c.points.size());
            c.points.each(c.reversed, [&](const Point& p) { line.push_back(p); });
        }
        c.points = {};
    }
    return out;
}

} // namespace tev_intersection::sections::segment_connector
