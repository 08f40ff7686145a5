/*
 * Builds an SVG document as one growing string: the constructor writes the root element and a
 * background rectangle, the shape methods append complete elements, and finish closes the root and
 * hands the string over. Numbers are formatted by put through std::to_chars, which ignores the
 * locale, and free text passes through append_escaped so that it cannot break the markup. SVG
 * paints in document order, so a later call covers an earlier one. Nothing may be drawn after
 * finish, as the string has then been moved away.
 */
#include "tev_intersection_drawing/svg.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "tev_helper/utf8.hpp"

namespace tev_intersection_drawing {
namespace svg_emitter {

template <typename T>
void put(std::string& out, T value) {
    // 32 bytes hold the longest value written here: a double in shortest form needs at most 24
    // characters, a 32-bit integer 11. That is why ec is not looked at.
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// Opacity clamped to [0, 1]; NaN counts as opaque.
void put_opacity(std::string& out, double opacity) {
    // The negated test also catches NaN, for which every comparison is false. So -0.5 becomes 0
    // and NaN becomes 1.
    if (!(opacity >= 0.0)) opacity = std::isnan(opacity) ? 1.0 : 0.0;
    if (opacity > 1.0) opacity = 1.0;
    put(out, opacity);
}

void put_color(std::string& out, Rgb c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The array has no terminating zero, so append below needs the explicit length. A red of 0xAB
    // gives the digits A and B.
    const char text[7] = {'#', kHex[c.r >> 4], kHex[c.r & 15], kHex[c.g >> 4], kHex[c.g & 15], kHex[c.b >> 4],
                          kHex[c.b & 15]};
    out.append(text, 7);
}

void put_points(std::string& out, std::span<const PixelPoint> points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i) out += ' ';
        put(out, points[i].x);
        out += ',';
        put(out, points[i].y);
    }
}

} // namespace svg_emitter

void append_escaped(std::string& out, std::string_view text) {
    // Names come from Latin-1 files too: one stray byte would make the
    // whole drawing unreadable XML, so bad sequences become U+FFFD first.
    const std::string repaired = tev_helper::valid_utf8(text) ? std::string() : tev_helper::utf8_lossy(text);
    if (!repaired.empty()) text = repaired;
    for (char ch : text) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // Without the cast, bytes from 0x80 up would be negative where char is signed and
            // UTF-8 text would be dropped. Line breaks go too: "a\nb" becomes "ab".
            if (static_cast<unsigned char>(ch) < 0x20 && ch != '\t') break;
            if (ch == 0x7f) break;
            out += ch;
        }
    }
}

SvgCanvas::SvgCanvas(std::uint32_t width, std::uint32_t height, Rgb background) : width_(width), height_(height) {
    using namespace svg_emitter;
    out_ += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"";
    put(out_, width);
    out_ += "\" height=\"";
    put(out_, height);
    out_ += "\" viewBox=\"0 0 ";
    put(out_, width);
    out_ += ' ';
    put(out_, height);
    out_ += "\">\n";
    // Written first so that it lies beneath everything drawn later.
    rect(0, 0, width, height, DrawColor{background, 1.0});
}

void SvgCanvas::rect(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, DrawColor fill) {
    using namespace svg_emitter;
    out_ += "<rect x=\"";
    put(out_, x);
    out_ += "\" y=\"";
    put(out_, y);
    out_ += "\" width=\"";
    put(out_, w);
    out_ += "\" height=\"";
    put(out_, h);
    out_ += "\" fill=\"";
    put_color(out_, fill.rgb);
    out_ += "\" fill-opacity=\"";
    put_opacity(out_, fill.opacity);
    out_ += "\"/>\n";
}

void SvgCanvas::circle(PixelPoint centre, std::uint32_t radius, DrawColor color, std::uint32_t stroke_width,
                       bool filled) {
    using namespace svg_emitter;
    out_ += "<circle cx=\"";
    put(out_, centre.x);
    out_ += "\" cy=\"";
    put(out_, centre.y);
    out_ += "\" r=\"";
    put(out_, radius);
    // Both branches end inside an open attribute value; the quote that starts the stroke-width
    // text closes it.
    if (filled) {
        out_ += "\" fill=\"";
        put_color(out_, color.rgb);
        out_ += "\" fill-opacity=\"";
        put_opacity(out_, color.opacity);
        out_ += "\" stroke=\"none";
    } else {
        out_ += "\" fill=\"none\" stroke=\"";
        put_color(out_, color.rgb);
        out_ += "\" stroke-opacity=\"";
        put_opacity(out_, color.opacity);
    }
    out_ += "\" stroke-width=\"";
    put(out_, stroke_width);
    out_ += "\"/>\n";
}

void SvgCanvas::polyline(std::span<const PixelPoint> points, DrawColor stroke, std::uint32_t width) {
    using namespace svg_emitter;
    out_ += "<polyline fill=\"none\" stroke-opacity=\"";
    put_opacity(out_, stroke.opacity);
    out_ += "\" stroke=\"";
    put_color(out_, stroke.rgb);
    out_ += "\" stroke-width=\"";
    put(out_, width);
    out_ += "\" points=\"";
    put_points(out_, points);
    out_ += "\"/>\n";
}

void SvgCanvas::polygon(std::span<const PixelPoint> points, DrawColor fill) {
    using namespace svg_emitter;
    out_ += "<polygon fill-opacity=\"";
    put_opacity(out_, fill.opacity);
    out_ += "\" fill=\"";
    put_color(out_, fill.rgb);
    out_ += "\" points=\"";
    put_points(out_, points);
    out_ += "\"/>\n";
}

// y is the baseline of the text, not its top; TextBlock::draw does the conversion.
void SvgCanvas::text(std::int32_t x, std::int32_t y, std::string_view content, const Font& font, DrawColor fill,
                     Anchor anchor) {
    using namespace svg_emitter;
    out_ += "<text x=\"";
    put(out_, x);
    out_ += "\" y=\"";
    put(out_, y);
    out_ += "\" font-family=\"";
    append_escaped(out_, font.family);
    out_ += "\" font-size=\"";
    // to_chars would write "inf" or "nan", which are no SVG numbers, so such a size becomes 0.
    put(out_, std::isfinite(font.size) ? font.size : 0.0);
    out_ += "\" font-weight=\"";
    out_ += font.bold ? "bold" : "normal";
    out_ += "\" font-style=\"";
    out_ += font.italic ? "italic" : font.oblique ? "oblique" : "normal";
    out_ += "\" fill=\"";
    put_color(out_, fill.rgb);
    out_ += "\" fill-opacity=\"";
    put_opacity(out_, fill.opacity);
    out_ += "\" text-anchor=\"";
    out_ += anchor == Anchor::Start ? "start" : anchor == Anchor::Middle ? "middle" : "end";
    // Without this attribute, runs of spaces and leading spaces would collapse.
    out_ += "\" xml:space=\"preserve\">";
    append_escaped(out_, content);
    out_ += "</text>\n";
}

// Callable on an rvalue only, as in std::move(canvas).finish(), which makes the end of the canvas
// visible at the call.
std::string SvgCanvas::finish() && {
    out_ += "</svg>\n";
    return std::move(out_);
}

} // namespace tev_intersection_drawing
