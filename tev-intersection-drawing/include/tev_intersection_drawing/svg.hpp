#pragma once

// Our SVG emitter: the whole drawing is composed in one string, numbers
// through std::to_chars, colours as "#RRGGBB". Opacity goes into
// fill-opacity / stroke-opacity rather than the element's opacity: the same
// pixels, and renderers need no offscreen group per element.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tev_intersection_drawing {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// A colour with its opacity (1.0 = opaque).
struct DrawColor {
    Rgb rgb;
    double opacity = 1.0;
    friend bool operator==(const DrawColor&, const DrawColor&) = default;
};

struct PixelPoint {
    std::int32_t x = 0, y = 0;
    friend bool operator==(const PixelPoint&, const PixelPoint&) = default;
};

// Appends text as XML character data or attribute value: & < > " ' become
// entities, control characters other than tab are dropped (XML 1.0 cannot
// carry them).
void append_escaped(std::string& out, std::string_view text);

class SvgCanvas {
public:
    // Opens the root element and fills the whole canvas with the background.
    SvgCanvas(std::uint32_t width, std::uint32_t height, Rgb background);

    std::uint32_t width() const { return width_; }
    // Room for `bytes` more of text: a drawing that knows its size grows
    // its string once instead of doubling it (and holding both copies).
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
    std::uint32_t height() const { return height_; }

    void rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, DrawColor fill);
    // Filled: fill in the colour and no stroke; else outlined in the colour.
    void circle(PixelPoint centre, std::uint32_t radius, DrawColor color, std::uint32_t stroke_width, bool filled);
    void polyline(std::span<const PixelPoint> points, DrawColor stroke, std::uint32_t width);
    void polygon(std::span<const PixelPoint> points, DrawColor fill);

    enum class Anchor : std::uint8_t { Start, Middle, End };
    struct Font {
        std::string_view family;
        double size = 10.0;
        bool bold = false;
        bool italic = false;
        bool oblique = false;
    };
    // One line of text with its baseline starting, centred or ending at
    // (x, y); blanks are kept as they are.
    void text(std::int32_t x, std::int32_t y, std::string_view content, const Font& font, DrawColor fill,
              Anchor anchor);

    // Closes the root element and hands over the text.
    std::string finish() &&;

private:
    std::string out_;
    std::uint32_t width_;
    std::uint32_t height_;
};

} // namespace tev_intersection_drawing
