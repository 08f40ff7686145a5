#pragma once

// Byte-order and block-compression helpers of the VTK readers.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_parsers/vtk/model.hpp"

namespace tev_parsers::vtk::codec {

// Reverses the bytes of each `size`-byte value in place.
void swap_each(unsigned char* data, std::size_t count, std::size_t size);

// Whether this machine stores values little-endian.
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

enum class Compressor : std::uint8_t { None, ZLib, LZ4, LZMA };

// Decompresses block `block` (`in`, said to hold `claimed` bytes) onto the
// end of `out`. The output grows only as the stream yields bytes (an LZ4
// block, which cannot be read piecewise, may claim at most what its
// compressed size can expand to), so a header that lies costs no memory;
// a block that yields another count than its claim fails with "Compressed
// block {k} holds {n} bytes, its header says {m}".
tev_helper::Result<void> append_block(Compressor c, std::span<const unsigned char> in, std::uint64_t claimed,
                                      std::vector<unsigned char>& out, std::size_t block);

// Decompresses block `block` (`in`), which its header says holds
// `claimed` bytes, handing the bytes to `emit` piece by piece as they come
// out of `scratch` (a plain block is handed over as it stands). The block
// must yield exactly its claim, with the texts of `append_block`. For
// callers that know the whole array's size and have checked it against
// what the file can hold: the values go from a small buffer that stays in
// cache straight to their final storage, which is then written once.
tev_helper::Result<void> decode_block(Compressor c, std::span<const unsigned char> in, std::uint64_t claimed,
                                      std::vector<unsigned char>& scratch,
                                      const std::function<void(std::span<const unsigned char>)>& emit,
                                      std::size_t block);

} // namespace tev_parsers::vtk::codec
