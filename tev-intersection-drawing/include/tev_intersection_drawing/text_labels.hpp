#pragma once

// End labels of the position line: the compass name of each end and,
// optionally, its coordinates.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tev_intersection_drawing/config.hpp"
#include "tev_intersection_drawing/draw_section.hpp"
#include "tev_intersection_drawing/fonts.hpp"

namespace tev_intersection_drawing {

// The 16 sectors of π/8 of the standard drawing, named for the end they mark:
// an end whose line leaves it northwards is the "S" end.
std::vector<DirectionSector> compass_sectors();

// `value` with `decimal_places` digits after the point, rounded to nearest;
// NaN and the infinities as "NaN", "inf", "-inf".
std::string fixed_number(double value, std::uint32_t decimal_places);

// The label of `end`, whose line continues to `neighbour`: the name of the
// first sector holding the bearing towards the neighbour ("unknown" when none
// does; no name for an empty one), then with `show_coordinates` x and y on
// lines of their own. Without sectors and coordinates, or when nothing is
// left, there is no label.
std::optional<std::string> end_point_label(Point2 end, Point2 neighbour,
                                           const std::optional<std::vector<DirectionSector>>& directions,
                                           bool show_coordinates, std::uint32_t decimal_places);

// A multi-line text: split at "\n" (a "\r" before it dropped, a final break
// adding no line; an empty text has no lines), each line broken greedily
// between characters to `wrap_width` when that is above 0 (at least one
// character a piece). Line i stands round(i · 1.25 · size) below the anchor,
// aligned as the style says.
struct TextBlock {
    std::vector<std::string> lines;
    PixelPoint anchor;
    fonts::TextStyle style;

    static TextBlock make(std::string_view text, PixelPoint anchor, fonts::TextStyle style,
                          std::int32_t wrap_width = 0);
    // Offset of line i below the anchor.
    std::int32_t line_offset(std::size_t i) const;
    // Widest line by the largest (offset + line height); none when the
    // style's font is missing (a block without lines measures 0 by 0).
    std::optional<fonts::TextExtent> measure() const;
    // Each line as a text element.
    void draw(SvgCanvas& canvas) const;
};

// The largest width and height of the texts, unwrapped, in the style; texts
// that cannot be measured are skipped.
fonts::TextExtent max_text_extent(std::span<const std::string> texts, const fonts::TextStyle& style);

} // namespace tev_intersection_drawing
