#pragma once

// A direct transcription of the segment-chaining loop as first written:
// rescan the remaining segments from the first after every attachment.
// Quadratic; kept as the reference our indexed chaining must match, in the
// tests and side by side in the benchmark.

#include <deque>
#include <vector>

#include "tev_geometry/primitive_based/primitives.hpp"

namespace tev_geometry::chain_reference {

struct Chained {
    std::vector<LineSegment> chain;
    std::vector<std::uint64_t> order; // former position of the segment at each place
};

inline Chained chain_by_rescanning(std::vector<LineSegment> pool) {
    std::vector<std::uint64_t> former(pool.size());
    for (std::size_t i = 0; i < pool.size(); ++i) former[i] = i;
    std::deque<LineSegment> chain;
    std::deque<std::uint64_t> order;
    while (!pool.empty()) {
        const std::size_t run_first = chain.size();
        chain.push_back(pool.back());
        order.push_back(former.back());
        pool.pop_back();
        former.pop_back();
        std::uint64_t s = chain.back().vertices[0];
        std::uint64_t e = chain.back().vertices[1];
        bool found = true;
        while (found) {
            found = false;
            for (std::size_t k = 0; k < pool.size(); ++k) {
                const auto [a, b] = pool[k].vertices;
                bool attached = true;
                if (a == e) {
                    chain.push_back({{a, b}});
                    order.push_back(former[k]);
                    e = b;
                } else if (b == s) {
                    chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(run_first), LineSegment{{a, b}});
                    order.insert(order.begin() + static_cast<std::ptrdiff_t>(run_first), former[k]);
                    s = a;
                } else if (b == e) {
                    chain.push_back({{b, a}});
                    order.push_back(former[k]);
                    e = a;
                } else if (a == s) {
                    chain.insert(chain.begin() + static_cast<std::ptrdiff_t>(run_first), LineSegment{{b, a}});
                    order.insert(order.begin() + static_cast<std::ptrdiff_t>(run_first), former[k]);
                    s = b;
                } else {
                    attached = false;
                }
                if (attached) {
                    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(k));
                    former.erase(former.begin() + static_cast<std::ptrdiff_t>(k));
                    found = true;
                    break;
                }
            }
        }
    }
    return Chained{{chain.begin(), chain.end()}, {order.begin(), order.end()}};
}

} // namespace tev_geometry::chain_reference
