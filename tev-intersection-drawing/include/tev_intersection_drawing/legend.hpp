#pragma once

// The legend's rows: one per distinct (colour, label) pair.

#include <cstdint>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/config.hpp"
#include "tev_intersection_drawing/text_labels.hpp"
#include "tev_intersection_drawing/section_items.hpp"

namespace tev_intersection_drawing {

// blue · 65536 + green · 256 + red.
std::uint32_t colour_key(Rgb c);

// Sorted stably by label bytes (a prefix first), equal labels by colour key
// ascending, then each (colour, label) pair kept once.
std::vector<LegendRow> legend_order(std::vector<LegendRow> rows);

struct LegendSwatch {
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    Rgb color;
};

struct LegendElement {
    std::optional<TextBlock> title;
    std::vector<std::pair<TextBlock, LegendSwatch>> rows;

    // Every row's swatch, then its label; then the title.
    void draw(SvgCanvas& canvas) const;
};

// The title centred on top, then one row per (colour, label) pair in legend
// order: a swatch at `x`, its label to the right wrapped to what is left of
// `width` (negative counts as no wrapping), centred on each other. Fails
// with the entry or title font's error.
tev_helper::Result<LegendElement> build_legend(const LegendConfig& config, std::vector<LegendRow> entries,
                                               std::int32_t x, std::int32_t y, std::int32_t width);

} // namespace tev_intersection_drawing
