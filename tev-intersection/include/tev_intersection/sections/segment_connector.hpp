#pragma once

// Chains the short segments of a plane cut (one per cut triangle, in
// triangle order, each in any direction) into polylines by matching their
// ends with the approximate point equality of the section code. A cut
// through a closed surface becomes closed rings, each ending with a point
// approximately equal to its first.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tev_geometryhelper/types.hpp"

namespace tev_intersection::sections::segment_connector {

using tev_geometryhelper::types::Point;

class SegmentConnector {
public:
    // Adds the segment start → end.
    //
    // The chains are looked at in list order; a chain's match is the first
    // of: its front against the start, its front against the end, its back
    // against the start, its back against the end. The first matching chain
    // is the first partner; the first later chain that matches the other
    // segment end is the second partner, and the two are joined (the
    // segment adds no point; the joined chain takes the smaller list
    // position, the last chain moves into the larger one). With one partner
    // the other segment end goes onto the matched side; with none the
    // segment starts a new chain.
    //
    // Candidates come from an index of chain ends by coarsened coordinates
    // (neighbouring buckets probed, so no approximately equal end is
    // missed), taken in list order: the outcome is that of scanning every
    // chain, at a cost that does not grow with the number of open chains.
    // While few chains are open they are scanned instead (the many short
    // cuts of a long line's segments would pay more for the index).
    void add_segment(const Point& start, const Point& end);

    // The chains in list order, each from front to back.
    [[nodiscard]] std::vector<std::vector<Point>> into_polylines() &&;

    [[nodiscard]] std::size_t chain_count() const { return order_.size(); }

private:
    enum class Side : std::uint8_t { Front, Back };
    // A chain read backwards when `reversed` is set, so that turning one
    // round for a join costs nothing.
    // Points that grow at both ends: those put in front are kept in
    // `head`, frontmost last, the others in `tail`. Two vectors cost one
    // allocation for a short chain where a deque costs two larger ones.
    struct TwoWay {
        std::vector<Point> head;
        std::vector<Point> tail;
        [[nodiscard]] bool empty() const { return head.empty() && tail.empty(); }
        [[nodiscard]] std::size_t size() const { return head.size() + tail.size(); }
        [[nodiscard]] const Point& front() const { return head.empty() ? tail.front() : head.back(); }
        [[nodiscard]] const Point& back() const { return tail.empty() ? head.front() : tail.back(); }
        void push_front(const Point& p) { head.push_back(p); }
        void push_back(const Point& p) { tail.push_back(p); }
        void clear() {
            head.clear();
            tail.clear();
        }
        // Each point front to back, or back to front.
        template <typename F>
        void each(bool backwards, F&& f) const {
            if (backwards) {
                for (auto it = tail.rbegin(); it != tail.rend(); ++it) f(*it);
                for (const Point& p : head) f(p);
            } else {
                for (auto it = head.rbegin(); it != head.rend(); ++it) f(*it);
                for (const Point& p : tail) f(p);
            }
        }
    };
    struct Chain {
        TwoWay points;
        bool reversed = false;
        std::size_t position = 0; // place in the list
        [[nodiscard]] const Point& end(Side side) const;
        void push(Side side, const Point& p);
    };
    struct Key {
        std::int64_t x = 0;
        std::int64_t y = 0;
        std::int64_t z = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const;
    };
    struct EndRef {
        std::uint32_t chain = 0; // storage id
        Side side = Side::Front;
    };

    void index_end(std::uint32_t id, Side side);
    void unindex_end(std::uint32_t id, Side side);
    void unindex(std::uint32_t id);
    void reindex(std::uint32_t id);
    void candidates_near(const Point& p, std::vector<std::uint32_t>& out) const;
    std::uint32_t new_chain(const Point& start, const Point& end);
    void join(std::uint32_t first, Side first_side, std::uint32_t second, Side second_side);

    std::vector<Chain> store_;
    std::vector<std::uint32_t> free_;
    std::vector<std::uint32_t> order_; // storage ids in list order
    // Up to this many open chains are scanned in list order; the index of
    // their ends is built when there are more, and kept from then on.
    static constexpr std::size_t kScanUpTo = 16;
    std::unordered_map<Key, std::vector<EndRef>, KeyHash> ends_;
    std::vector<std::uint32_t> scratch_;
    bool indexed_ = false;
};

} // namespace tev_intersection::sections::segment_connector
