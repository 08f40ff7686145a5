#include "tev_intersection_drawing/legend.hpp"

#include <algorithm>

namespace tev_intersection_drawing {

std::uint32_t colour_key(Rgb c) { return std::uint32_t{c.b} * 65536u + std::uint32_t{c.g} * 256u + c.r; }

std::vector<LegendRow> legend_order(std::vector<LegendRow> rows) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp-like), so non-ASCII labels sort after ASCII ones.
    std::stable_sort(rows.begin(), rows.end(), [](const LegendRow& a, const LegendRow& b) {
        if (int c = a.name.compare(b.name); c != 0) return c < 0;
        return colour_key(a.color) < colour_key(b.color);
    });
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

} // namespace tev_intersection_drawing
