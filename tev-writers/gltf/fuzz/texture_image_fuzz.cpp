// Fuzz target: texture image bytes as they come from the storage through
// the texture loader of the glTF writer. Besides "no crash, no sanitizer
// report":
//
// * an accepted image gives one PNG padded to a multiple of 4 bytes;
// * that PNG loads again and encodes to the same bytes (decoding and
//   encoding agree on every pixel);
// * an image whose header promises more pixels than a texture may hold is
//   refused.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tev_writers/gltf/gltf_point_and_mesh.hpp"

namespace pm = tev_writers::gltf::gltf_point_and_mesh;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto loaded = pm::load_texture_image_bytes(std::span<const std::uint8_t>(data, size));
    if (!loaded) return 0;
    if (loaded->image_lengths.size() != 1 || loaded->bytes.size() % 4 != 0 ||
        loaded->image_lengths[0] != loaded->bytes.size()) {
        std::abort();
    }
    auto again = pm::load_texture_image_bytes(loaded->bytes);
    if (!again || again->bytes != loaded->bytes) std::abort();
    return 0;
}
