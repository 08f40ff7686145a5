/*
 * Lays out a legend as an optional centred title above rows of a colour swatch and a wrapped
 * label. build_legend sorts and deduplicates the entries, then walks down the rows with a 64-bit y
 * that advances by measured text or swatch height; draw just paints the stored positions.
 */
#include "tev_intersection_drawing/legend.hpp"

#include <algorithm>

namespace tev_intersection_drawing {

// Blue weighs most and red least: r 1, g 2, b 3 gives 197121.
std::uint32_t colour_key(Rgb c) { return std::uint32_t{c.b} * 65536u + std::uint32_t{c.g} * 256u + c.r; }

std::vector<LegendRow> legend_order(std::vector<LegendRow> rows) {
    // std::string compares as unsigned bytes (char_traits<char>::compare is
    // memcmp-like), so non-ASCII labels sort after ASCII ones.
    std::stable_sort(rows.begin(), rows.end(), [](const LegendRow& a, const LegendRow& b) {
        if (int c = a.name.compare(b.name); c != 0) return c < 0;
        return colour_key(a.color) < colour_key(b.color);
    });
    // unique compares neighbours, so it relies on the sort above to bring equal rows together. One
    // name in two colours keeps both rows.
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

tev_helper::Result<LegendElement> build_legend(const LegendConfig& config, std::vector<LegendRow> entries,
                                               std::int32_t x, std::int32_t y, std::int32_t width) {
    auto entry_style = fonts::text_style(config.entry_font);
    if (!entry_style) return std::unexpected(std::move(entry_style).error());
    // 32-bit signed arithmetic, wrapping like the layout's integers.
    const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); };
    LegendElement legend;
    std::int64_t title_height = 0;
    if (config.title) {
        if (!config.title_font) return tev_helper::fail("A legend title needs a title font");
        auto title_style = fonts::text_style(*config.title_font);
        if (!title_style) return std::unexpected(std::move(title_style).error());
        title_style->h_align = fonts::HAlign::Centre;
        legend.title = TextBlock::make(*config.title, {i32(std::int64_t{x} + width / 2), y}, std::move(*title_style),
                                       std::max(width, 0));
        if (auto e = legend.title->measure()) title_height = e->height;
    }
    const std::int64_t s = config.spacing, ws = config.swatch_width, hs = config.swatch_height, half = hs / 2;
    const std::int32_t label_x = i32(x + ws + s);
    // The swatch and two gaps are taken off the width: 200 with swatch 30 and spacing 10 leaves
    // 150.
    const std::int32_t wrap = i32(std::max<std::int64_t>(std::int64_t{width} - ws - 2 * s, 0));
    std::int64_t row_y = std::int64_t{y} + s + title_height;
    for (auto& entry : legend_order(std::move(entries))) {
        TextBlock label = TextBlock::make(entry.name, {label_x, i32(row_y)}, *entry_style, wrap);
        const auto e = label.measure();
        const std::int64_t h = e ? e->height : 0;
        std::int64_t centre = 0;
        // The shorter of label and swatch is centred on the other. With row_y 100, swatch 20 and
        // label 12, the centre is 110 and the label moves to 104; a label of 30 puts the centre at
        // 115 and the swatch at 105.
        if (h < hs) {
            centre = row_y + half;
            label.anchor.y = i32(centre - h / 2);
        } else {
            centre = row_y + h / 2;
        }
        legend.rows.emplace_back(std::move(label),
                                 LegendSwatch{x, i32(centre - half), static_cast<std::uint32_t>(ws),
                                              static_cast<std::uint32_t>(2 * half), entry.color});
        // Spacing is added to the text height alone, so a label of 12 with spacing 5 advances by
        // the swatch's 20.
        row_y += std::max(h + s, hs);
    }
    return legend;
}

void LegendElement::draw(SvgCanvas& canvas) const {
    for (const auto& [label, swatch] : rows) {
        canvas.rect(swatch.x, swatch.y, swatch.width, swatch.height, DrawColor{swatch.color, 1.0});
        label.draw(canvas);
    }
    if (title) title->draw(canvas);
}

} // namespace tev_intersection_drawing
