// Fuzz target: texture image bytes as they come from the storage through
// the PNG reader the glTF writer loads textures with, and back through its
// encoder. Besides "no crash, no sanitizer report":
//
// * an accepted image has both sides non-zero, at most the pixels a texture
//   may hold, and four bytes per pixel;
// * its PNG loads again to the same size and encodes to the same bytes
//   (decoding and encoding agree on every pixel);
// * an image whose header promises more pixels than a texture may hold is
//   refused (the limit above).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tev_writers/writer_helper/colour_helper.hpp"
#include "fuzz_target.hpp"

namespace texture_image_fuzz {

namespace ch = tev_writers::writer_helper::colour_helper;

int test_one_input(const std::uint8_t* data, std::size_t size) {
    auto image = ch::read_png_rgba(std::span<const std::uint8_t>(data, size));
    if (!image) return 0;
    const std::uint64_t pixels = image->width * image->height;
    if (image->width == 0 || image->height == 0 || pixels > ch::kMaxTexturePixels || image->rgba.size() != pixels * 4) {
        std::abort();
    }
    std::vector<std::uint8_t> png;
    if (!ch::write_png_rgba(png, image->rgba, image->width, image->height)) std::abort();
    auto again = ch::read_png_rgba(png);
    if (!again || again->width != image->width || again->height != image->height) std::abort();
    std::vector<std::uint8_t> png_again;
    if (!ch::write_png_rgba(png_again, again->rgba, again->width, again->height) || png_again != png) std::abort();
    return 0;
}

} // namespace texture_image_fuzz

FERROX_FUZZ_TARGET(texture_image, texture_image_fuzz::test_one_input);
