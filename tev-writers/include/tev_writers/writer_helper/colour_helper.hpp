#pragma once

// Colours of the writers: one colour for a whole feature, picked from its
// attributes by a list of sources, and PNG textures from texel colours,
// written with a palette when at most 256 entries are needed (one byte per
// texel) and as RGBA otherwise.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_writers/writer_helper/move_helper.hpp"

namespace tev_writers::writer_helper::colour_helper {

using tev_geometry::Color;

// ----------------------------------------------------------- feature colour

enum class PreferredColor : std::uint8_t {
    Move = 0,         // the shared `colour` of the `ShapeStyle` move style
    Constrained = 1,  // the `ConstrainedColor` colour value
    Feature = 2,      // the `Color` colour value
};

std::string_view preferred_color_name(PreferredColor p);
// "[Move, Constrained, Feature]"
std::string preferred_colors_text(std::span<const PreferredColor> list);

inline constexpr Color kGrey80{1.0F, 0.8F, 0.8F, 0.8F};

// "#rrggbb" in lower-case hexadecimal: each channel times 255, rounded half
// away from zero and held to 0..255; alpha is left out.
std::string hex_colour_text(const Color& c);

// The colour of the first source in `preferred_color` that yields one, as
// stored; grey80 when none does. Never fails.
template <typename Holder>
Color pick_preferred_color(std::span<const PreferredColor> preferred_color, const Holder& holder) {
    constexpr const char* target = "tev_writers::writer_helper::colour_helper";
    auto span = TEV_DEBUG_SPAN(target, "pick_preferred_color",
                               tev_helper::log::field("preferred_color", preferred_colors_text(preferred_color)));
    auto entered = span.enter();
    for (const auto source : preferred_color) {
        std::optional<Color> found;
        switch (source) {
        case PreferredColor::Move:
            if (auto style = move_helper::move_style_from_attributes(holder)) found = style->shared().colour;
            break;
        case PreferredColor::Constrained:
        case PreferredColor::Feature: {
            const auto key = source == PreferredColor::Constrained ? tev_geometry::ObjectAttributeKey::Kind::ConstrainedColor
                                                                   : tev_geometry::ObjectAttributeKey::Kind::Color;
            const auto& v = move_helper::detail::lookup(holder, key);
            if (const auto* c = std::get_if<Color>(&v)) found = *c;
            break;
        }
        }
        if (found) {
            TEV_DEBUG(target, fmt::format("Using {}", preferred_color_name(source)));
            return *found;
        }
    }
    TEV_DEBUG(target, "Picking fallback color (grey80).");
    return kGrey80;
}

template <typename Holder>
Color pick_preferred_color(std::initializer_list<PreferredColor> preferred_color, const Holder& holder) {
    return pick_preferred_color(std::span<const PreferredColor>(preferred_color.begin(), preferred_color.size()),
                                holder);
}

// ------------------------------------------------------------ PNG textures

// A texel: red, green, blue, alpha bytes; packed with red in the lowest
// byte (the bytes in memory order on this little-endian machine).
using PackedTexel = std::uint32_t;

// Texel colours to palette indices: entry 0 is transparent black, new
// colours take the next index in order of first appearance. Building stops
// at 257 entries (too many for a palette).
class Lut {
public:
    static constexpr std::size_t kPaletteLimit = 256;

    Lut();
    // The colour's index, entering it when it is new and the table has room
    // for a palette. -1 when the table is full (257 entries) and the colour
    // is not in it.
    int enter(PackedTexel colour);
    [[nodiscard]] int find(PackedTexel colour) const;
    [[nodiscard]] std::size_t size() const { return colours_.size(); }
    [[nodiscard]] bool fits_palette() const { return colours_.size() <= kPaletteLimit; }
    // The colours by index.
    [[nodiscard]] const std::vector<PackedTexel>& colours() const { return colours_; }

private:
    // Open addressing keyed by the 64-bit FNV-1a hash of the colour bytes:
    // at most 257 entries in 1024 slots.
    static constexpr std::size_t kSlots = 1024;
    [[nodiscard]] std::size_t slot_of(PackedTexel colour) const;
    std::array<std::uint32_t, kSlots> keys_{};
    std::array<std::int16_t, kSlots> values_{};
    std::vector<PackedTexel> colours_;
};

Lut build_lut(std::span<const PackedTexel> texels);
// Four bytes per texel (red, green, blue, alpha); a byte count that is not
// a multiple of 4 breaks the caller's contract.
Lut build_lut(std::span<const std::uint8_t> texel_bytes);

// Appends a PNG of W x H texels to `sink`: source texel k at position
// start + k (k < min(end - start, texel count)), the rest transparent black.
// Indexed (palette and tRNS of every table entry) when `lut` fits a
// palette, else RGBA. Encoder failures (a zero side, ...) and images too
// large for 32-bit sides or 4 GiB of data are errors; bytes already
// appended stay.
tev_helper::Result<void> write_png_with_lut(std::vector<std::uint8_t>& sink, std::span<const PackedTexel> texels,
                                            std::uint64_t start, std::uint64_t end, Lut lut, std::uint32_t width,
                                            std::uint32_t height);
tev_helper::Result<void> write_png_with_lut(std::vector<std::uint8_t>& sink, std::span<const std::uint8_t> texel_bytes,
                                            std::uint64_t start, std::uint64_t end, Lut lut, std::uint32_t width,
                                            std::uint32_t height);

// An image as RGBA bytes, row by row, top row first.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

// RGBA bytes of W x H pixels as a PNG appended to `sink`, indexed when at
// most 256 colours occur. A zero or over 32-bit side, or a byte count that
// is not 4 x W x H, is an error.
tev_helper::Result<void> write_png_rgba(std::vector<std::uint8_t>& sink, std::span<const std::uint8_t> rgba,
                                        std::uint64_t width, std::uint64_t height);

// Most pixels a texture image from outside may have; checked from the
// image header before anything is decoded.
inline constexpr std::uint64_t kMaxTexturePixels = 1ULL << 28;

// A PNG from outside (a feature's texture as the storage holds it) decoded
// to RGBA bytes. Bytes that are no PNG, an empty image or one of more than
// kMaxTexturePixels pixels, and a broken image are errors.
tev_helper::Result<RgbaImage> read_png_rgba(std::span<const std::uint8_t> png);

// One slice of a grid's cell colours (first axis fastest) across `axis` at
// `index`, as a PNG: axis 0 gives ny x nz texels (stride nx), axis 1
// nx x nz (stride ny), axis 2 nx x ny.
tev_helper::Result<void> write_slice_png(std::vector<std::uint8_t>& sink, std::uint64_t stride, std::uint32_t height,
                                         std::uint32_t width, std::span<const PackedTexel> texels, std::uint8_t axis,
                                         std::uint64_t index);

// One slice of a grid, coloured from its cell values (first axis fastest,
// one value per cell) when it is drawn: only this slice's pixels are ever
// held, never the colours of the whole grid. The slice crosses `axis` at
// cell `index`; the image spans the two other axes in order, the first
// across and the second down, each from its first cell: pixel (x, y) is
// the cell x along the first and y along the second. A slice quad's
// texture coordinates ((1, 0) at its first corner, (0, 1) at its third)
// reach the file as (1 − u, v), which puts every pixel on its cell. A
// cell's colour is the map's colour of its value (the no-data colour where
// the map has none), each channel × 255, held to 0..255 and truncated.
using SliceImage = RgbaImage;
// A value column whose length is not the cell count: PropertyTypeMismatch.
tev_helper::Result<SliceImage> grid_slice_image(const tev_geometry::Property& values, const tev_geometry::Colormap& map,
                                                const std::array<std::uint64_t, 3>& counts, std::uint8_t axis,
                                                std::uint64_t index);

} // namespace tev_writers::writer_helper::colour_helper
