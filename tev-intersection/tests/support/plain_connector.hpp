/*
 * Builds polylines from segments added one at a time, where the order of adding decides the order
 * and direction of the chains. Each segment starts a chain, lengthens one or joins two, according
 * to which chain ends its own ends match. The chains persist between calls and are copied out as
 * vectors on request.
 */
#pragma once

// The segment chaining written as a plain scan of every chain per segment,
// exactly as the matching rules read: the reference the indexed connector
// must agree with, output for output.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "tev_geometryhelper/triangle.hpp"

namespace tev_intersection_testing {

using tev_geometryhelper::types::Point;

class PlainConnector {
public:
    void add_segment(const Point& start, const Point& end) {
        using tev_geometryhelper::triangle::same_point;
        struct Match {
            std::size_t chain = 0;
            bool front = true;
            bool at_start = true;
        };
        std::optional<Match> first;
        std::optional<Match> second;
        // Scanning upwards makes the lowest matching chain the first match, and the scan stops
        // once both segment ends are taken.
        for (std::size_t i = 0; i < chains_.size() && !second; ++i) {
            const auto& c = chains_[i];
            std::optional<Match> m;
            // One chain yields at most one match, front before back. With chain 1,2 and segment
            // 2→1, the front matches the segment's end, so 2 goes in front and gives the ring
            // 2,1,2.
            if (same_point(c.front(), start)) {
                m = Match{i, true, true};
            } else if (same_point(c.front(), end)) {
                m = Match{i, true, false};
            } else if (same_point(c.back(), start)) {
                m = Match{i, false, true};
            } else if (same_point(c.back(), end)) {
                m = Match{i, false, false};
            }
            if (!m) continue;
            // A later chain matching the same segment end is passed over; only the opposite end
            // can cause a join.
            if (!first) {
                first = m;
            } else if (m->at_start != first->at_start) {
                second = m;
            }
        }
        if (!first) {
            chains_.push_back(std::deque<Point>{start, end});
            return;
        }
        // The matched end is dropped, so the chain keeps its own coordinates where the two differ
        // within tolerance.
        if (!second) {
            auto& c = chains_[first->chain];
            const Point& p = first->at_start ? end : start;
            if (first->front) {
                c.push_front(p);
            } else {
                c.push_back(p);
            }
            return;
        }
        std::deque<Point> f = chains_[first->chain];
        std::deque<Point> s = chains_[second->chain];
        std::deque<Point> joined;
        if (!first->front && second->front) {
            joined = f;
            joined.insert(joined.end(), s.begin(), s.end());
        } else if (first->front && !second->front) {
            joined = s;
            joined.insert(joined.end(), f.begin(), f.end());
        } else if (first->front && second->front) {
            // Chains 2,1 and 3,4 with segment 2→3 give 1,2,3,4.
            joined.assign(f.rbegin(), f.rend());
            joined.insert(joined.end(), s.begin(), s.end());
        } else {
            joined = f;
            joined.insert(joined.end(), s.rbegin(), s.rend());
        }
        const std::size_t lo = std::min(first->chain, second->chain);
        const std::size_t hi = std::max(first->chain, second->chain);
        chains_[lo] = std::move(joined);
        // The check avoids moving the last chain onto itself.
        if (hi + 1 != chains_.size()) chains_[hi] = std::move(chains_.back());
        chains_.pop_back();
    }

    [[nodiscard]] std::vector<std::vector<Point>> into_polylines() const {
        std::vector<std::vector<Point>> out;
        for (const auto& c : chains_) out.emplace_back(c.begin(), c.end());
        return out;
    }

private:
    std::vector<std::deque<Point>> chains_;
};

} // namespace tev_intersection_testing
