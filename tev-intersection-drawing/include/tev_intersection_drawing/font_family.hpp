#pragma once

// The embedded font families and styles a drawing can name without a font
// file. Kept alone: the writers' settings carry it.

#include <cstdint>

namespace tev_intersection_drawing {

enum class DefaultFontFamily : std::uint8_t { BitstreamVeraSans, BitstreamVeraSerif, LiberationSans, LiberationSerif };
enum class DefaultFontStyle : std::uint8_t { Regular, Italic, Bold };

} // namespace tev_intersection_drawing
