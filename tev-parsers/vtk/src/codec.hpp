#pragma once

// Byte-order and block-compression helpers of the VTK readers.

#include <bit>
#include <cstddef>
#include <cstdint>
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

} // namespace tev_parsers::vtk::codec
