/*
 * Turns positions, numbers and strings into text for a drawing: compass names and coordinates for
 * the ends of a line, numbers in fixed notation, and blocks of text that are split, wrapped,
 * measured and drawn. TextBlock::make fixes the lines; measure and draw both take the line
 * positions from line_offset, so the measured box and the drawn text agree. Wrapping and measuring
 * need a font in the style, while drawing falls back to an estimate without one. Pixel values
 * computed in floating point go through saturate before they become integers.
 */
#include "tev_intersection_drawing/text_labels.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>

namespace tev_intersection_drawing {

// Sector i covers the angles from i·π/8 up to (i+1)·π/8. Angle 0 is "S" because end_point_label
// measures from the end point towards its neighbour: a neighbour due north means that the end lies
// in the south. Neighbouring sectors compute their common bound by the same product, so no gap
// opens between them.
std::vector<DirectionSector> compass_sectors() {
    static constexpr const char* kNames[16] = {"S", "SWS", "SW", "WSW", "W", "WNW", "NW", "NWN",
                                               "N", "NEN", "NE", "ENE", "E", "ESE", "SE", "SES"};
    constexpr double kStep = 0.39269908169872414;  // π/8
    std::vector<DirectionSector> out;
    out.reserve(16);
    for (int i = 0; i < 16; ++i) out.push_back({i * kStep, (i + 1) * kStep, kNames[i]});
    return out;
}

std::string fixed_number(double value, std::uint32_t decimal_places) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The integer part of a double has at most 309 digits.
    std::string out(330 + static_cast<std::size_t>(decimal_places), '\0');
    auto [end, ec] = std::to_chars(out.data(), out.data() + out.size(), value, std::chars_format::fixed,
                                   static_cast<int>(decimal_places));
    // A failed conversion gives an empty string rather than a row of zero bytes.
    out.resize(ec == std::errc{} ? static_cast<std::size_t>(end - out.data()) : 0);
    // A value that rounds to zero is drawn without a sign: "-0" beside the
    // "0" of the same place reads as two values.
    if (out.starts_with('-') && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

std::optional<std::string> end_point_label(Point2 end, Point2 neighbour,
                                           const std::optional<std::vector<DirectionSector>>& directions,
                                           bool show_coordinates, std::uint32_t decimal_places) {
    std::string label;
    if (directions) {
        // The arguments are x before y, so the angle starts at north and grows towards east, as on
        // a compass.
        double theta = std::atan2(neighbour.x - end.x, neighbour.y - end.y);
        // atan2 gives -π to π, but the sectors start at 0: -1 becomes about 5.28, which falls into
        // sector 13, "ESE".
        if (theta < 0) theta += 6.283185307179586;
        const DirectionSector* hit = nullptr;
        for (const auto& s : *directions) {
            if (s.lower <= theta && theta < s.upper) {
                hit = &s;
                break;
            }
        }
        label = hit ? hit->name : "unknown";
    }
    if (show_coordinates) {
        // The parts are joined by line breaks, which TextBlock::make later splits into lines:
        // direction, x, y.
        if (!label.empty()) label += '\n';
        label += fixed_number(end.x, decimal_places);
        label += '\n';
        label += fixed_number(end.y, decimal_places);
    }
    if (label.empty()) return std::nullopt;
    return label;
}

namespace text_block {

// The pieces of one line, each the longest run of characters not wider than
// `wrap` (at least one character).
void wrap_line(std::string_view line, const fonts::Font& font, double size, double wrap,
               std::vector<std::string>& out) {
    std::vector<std::pair<std::size_t, double>> advances;
    font.advances(line, size, advances);
    std::size_t piece_start = 0;
    double width = 0.0;
    bool empty = true;
    for (const auto& [offset, advance] : advances) {
        // The empty flag lets a character wider than wrap stand alone instead of producing an
        // empty piece: "WW" at width 1 gives "W" and "W". A run that fits exactly is not cut.
        if (!empty && width + advance > wrap) {
            out.emplace_back(line.substr(piece_start, offset - piece_start));
            piece_start = offset;
            width = 0.0;
            empty = true;
        }
        width += advance;
        empty = false;
    }
    out.emplace_back(line.substr(piece_start));
}

// Converting an out-of-range double or NaN to an integer is undefined in C++, so these cases are
// handled first. Other values are cut towards zero.
std::int32_t saturate(double v) {
    if (std::isnan(v)) return 0;
    if (v <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    if (v >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

} // namespace text_block

TextBlock TextBlock::make(std::string_view text, PixelPoint anchor, fonts::TextStyle style, std::int32_t wrap_width) {
    TextBlock block{{}, anchor, std::move(style)};
    std::size_t start = 0;
    // A final line break adds no empty line, but one in the middle does: "a\n\nb" gives "a", ""
    // and "b". Empty text gives no lines at all.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (wrap_width > 0 && block.style.font && !line.empty()) {
            text_block::wrap_line(line, *block.style.font, block.style.size, wrap_width, block.lines);
        } else {
            block.lines.emplace_back(line);
        }
        if (last) break;
        start = end + 1;
    }
    return block;
}

std::int32_t TextBlock::line_offset(std::size_t i) const {
    // Rounded from the block's start instead of adding up rounded steps, so errors do not grow:
    // size 10 gives 0, 13, 25, 38.
    return text_block::saturate(std::round(static_cast<double>(i) * 1.25 * style.size));
}

std::optional<fonts::TextExtent> TextBlock::measure() const {
    fonts::TextExtent out;
    // Checked before the font, so a block without lines has a zero extent even when nothing could
    // be measured.
    if (lines.empty()) return out;
    if (!style.font) return std::nullopt;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto e = style.font->measure(lines[i], style.size);
        out.width = std::max(out.width, e.width);
        out.height = std::max(out.height, text_block::saturate(double(line_offset(i)) + e.height));
        if (i == 0) out.ascent = e.ascent;
    }
    return out;
}

void TextBlock::draw(SvgCanvas& canvas) const {
    const SvgCanvas::Font font{style.family, style.size, style.style == fonts::FontStyle::Bold,
                               style.style == fonts::FontStyle::Italic, style.style == fonts::FontStyle::Oblique};
    const auto anchor_kind = style.h_align == fonts::HAlign::Left     ? SvgCanvas::Anchor::Start
                             : style.h_align == fonts::HAlign::Centre ? SvgCanvas::Anchor::Middle
                                                                      : SvgCanvas::Anchor::End;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        fonts::TextExtent e;
        if (style.font) {
            e = style.font->measure(lines[i], style.size);
        } else {
            e.height = e.ascent = text_block::saturate(std::ceil(0.75 * style.size));
        }
        const double top = double(anchor.y) + line_offset(i);
        double baseline = top + e.ascent;
        // Alignment moves each line by its own height. With top 60, ascent 8 and height 10 the
        // baseline is 68 for top, 63 for centre and 58 for bottom.
        if (style.v_align == fonts::VAlign::Centre) baseline -= e.height / 2;
        if (style.v_align == fonts::VAlign::Bottom) baseline -= e.height;
        canvas.text(anchor.x, text_block::saturate(baseline), lines[i], font, style.color, anchor_kind);
    }
}

fonts::TextExtent max_text_extent(std::span<const std::string> texts, const fonts::TextStyle& style) {
    fonts::TextExtent out;
    for (const auto& t : texts) {
        const auto e = TextBlock::make(t, {}, style).measure();
        if (!e) continue;
        // Width and height may come from different texts; the result is a box that holds any one
        // of the measured texts.
        out.width = std::max(out.width, e->width);
        out.height = std::max(out.height, e->height);
    }
    return out;
}

} // namespace tev_intersection_drawing
