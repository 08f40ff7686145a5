#pragma once

// Font files for measuring the drawing's texts: family and style from the
// name table, advance widths and outline boxes of the glyphs (no kerning).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tev_helper/error.hpp"

namespace tev_intersection_drawing::fonts {

enum class FontStyle : std::uint8_t { Normal, Oblique, Italic, Bold };

// From a subfamily name, ASCII case folded: "bold" wins over "oblique", which
// wins over "italic"; anything else is Normal.
FontStyle style_from_subfamily(std::string_view subfamily);

struct TextExtent {
    std::int32_t width = 0;
    std::int32_t height = 0;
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

    struct State;

private:
    explicit Font(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Reads the whole file ("couldn't read font at {path}") and parses it.
tev_helper::Result<std::shared_ptr<Font>> load_font_file(const std::string& path);

} // namespace tev_intersection_drawing::fonts
