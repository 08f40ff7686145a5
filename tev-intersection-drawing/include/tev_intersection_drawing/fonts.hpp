#pragma once

// Font files for measuring the drawing's texts: family and style from the
// name table, advance widths and outline boxes of the glyphs (no kerning).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <span>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_intersection_drawing/config.hpp"
#include "tev_intersection_drawing/svg.hpp"

namespace tev_intersection_drawing::fonts {

enum class FontStyle : std::uint8_t { Normal, Oblique, Italic, Bold };

// From a subfamily name, ASCII case folded: "bold" wins over "oblique", which
// wins over "italic"; anything else is Normal.
FontStyle style_from_subfamily(std::string_view subfamily);

struct TextExtent {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t ascent = 0;  // from the baseline up to the box's top
    friend bool operator==(const TextExtent&, const TextExtent&) = default;
};

// One parsed font (its first face). Measuring is safe from several threads:
// the face is used under its own lock.
class Font {
public:
    // The bytes must outlive the font. Fails with "couldn't parse OTF/TTF
    // font at {path}", or with the name errors: "couldn't find (mandatory)
    // OTF/TTF font name {kind} at {path}" and "no supported name encodings in
    // OTF/TTF font name {kind} at {path}".
    static tev_helper::Result<std::shared_ptr<Font>> parse(std::string_view bytes, std::string_view path);

    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    const std::string& family() const;
    const std::string& subfamily() const;
    FontStyle style() const;

    // One line of UTF-8 text at `size` pixels: width = sum of the advances,
    // height = the box from the highest to the lowest outline point, both
    // rounded up to whole pixels. Invalid UTF-8 measures as U+FFFD.
    TextExtent measure(std::string_view line, double size) const;
    // The advance in pixels of every code point of `line`, with the byte
    // offset where it starts.
    void advances(std::string_view line, double size, std::vector<std::pair<std::size_t, double>>& out) const;

    struct State;

private:
    explicit Font(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Reads the whole file ("couldn't read font at {path}") and parses it. Only
// a regular file of at most 64 MiB is read: anything else fails at once
// with "couldn't read font at {path}: not a regular file" or "…: larger
// than 64 MiB".
tev_helper::Result<std::shared_ptr<Font>> load_font_file(const std::string& path);

// ---------------------------------------------------------------- registry

// The family list a drawing writes for an embedded family, which is also the
// name it is registered under ("Bitstream Vera Sans, sans-serif", ...).
std::string_view registered_family_name(DefaultFontFamily family);
std::string_view default_family_name(DefaultFontFamily family);  // "BitstreamVeraSans", ...

// One of the font files linked into the program.
struct EmbeddedFont {
    DefaultFontFamily family;
    FontStyle style;
    std::string_view bytes;
    std::string_view file_name;  // the installed file it was taken from
};
// The eleven files in registration order: per family normal, slanted, bold.
std::span<const EmbeddedFont> embedded_fonts();

// Registers `bytes` (which must outlive the process's drawings) under the
// family name and style; a later registration of the same pair replaces it.
tev_helper::Result<void> register_font(std::string family, FontStyle style, std::string_view bytes,
                                       std::string_view path);
// The registered font of that pair, or null.
std::shared_ptr<const Font> find_font(std::string_view family, FontStyle style);

// Registers the fonts in order; the first that fails stops with "couldn't
// load default font: {family} / {Regular|Italic|Bold}". Those before it stay.
tev_helper::Result<void> register_default_fonts(std::span<const EmbeddedFont> fonts);
// The embedded fonts, registered once per process; every call reports the
// outcome of that one registration.
tev_helper::Result<void> ensure_fonts();

enum class HAlign : std::uint8_t { Left, Centre, Right };
enum class VAlign : std::uint8_t { Top, Centre, Bottom };

struct TextStyle {
    std::string family;  // as written into the drawing
    FontStyle style = FontStyle::Normal;
    double size = 10.0;
    DrawColor color;
    HAlign h_align = HAlign::Left;
    VAlign v_align = VAlign::Top;
    std::shared_ptr<const Font> font;  // null: texts cannot be measured
};

// The style of a spec, left and top aligned. A path is loaded once per
// process (concurrent callers wait for the one load) and its outcome kept:
// a failed path fails again with the same message without reading the file.
// An embedded family maps Italic to Oblique for Bitstream Vera Sans and to
// Normal for Bitstream Vera Serif, which has no slanted face.
tev_helper::Result<TextStyle> text_style(const FontSpec& spec);

} // namespace tev_intersection_drawing::fonts
