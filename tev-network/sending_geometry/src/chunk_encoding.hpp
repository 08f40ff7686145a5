#pragma once

// How the senders' chunks are spelled on the wire (chunk_encoding.cpp):
// each function appends one stream item to `out`, the bytes the generated
// classes write for the same message, or builds the message where the
// senders still go through one.

#include <cstdint>
#include <span>
#include <string>

#include "tev_network/sending_geometry.hpp"

namespace tev_network::sending_geometry::encoding {

// The binary-encoded buffer of a fixed-width column's chunk, as a message.
::BinaryEncodedPropertyBuffer binary_chunk(const tev_geometry::PropertyBuffer& buf);

// The property item (alternative 4 in both families) of a fixed-width
// column's chunk (Integer, Float64, Float32, Timestamp); false, nothing
// written, for the other types.
bool encode_binary_chunk(const tev_geometry::PropertyBuffer& buf, std::uint32_t number, const PartId& id,
                         std::string& out);

// The same item of a chunk of `values` with every entry present, written
// from them (V: std::int64_t, double or float): the bytes of a buffer
// holding them.
template <typename V>
void encode_present_chunk(std::span<const V> values, std::uint32_t number, const PartId& id, std::string& out);

// The property item of a Bool, String or list column's chunk; false,
// nothing written, for the fixed-width types.
bool encode_column_chunk(const tev_geometry::PropertyBuffer& buf, std::uint32_t number, const PartId& id,
                         std::string& out);

// The item of a chunk of points (alternative 2), and of primitives
// (alternative 3: triangles, line segments, tetrahedra).
void encode_chunk(std::span<const tev_geometry::Point> items, const PartId& id, std::string& out);
template <typename P>
void encode_chunk(std::span<const P> items, const PartId& id, std::string& out);

} // namespace tev_network::sending_geometry::encoding
