#pragma once

// gRPC length-prefixed messages and their zstd compression.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "tev_grpc/status.hpp"

namespace tev_grpc::detail {

// One framed message: flag byte, 4-byte big-endian length, payload
// (compressed with zstd when `zstd`).
std::expected<std::string, Status> frame_message(std::string_view payload, bool zstd);

// Decompresses one zstd message, refusing to grow past `limit` bytes.
std::expected<std::string, Status> zstd_decompress_limited(std::string_view data, std::size_t limit);

} // namespace tev_grpc::detail
