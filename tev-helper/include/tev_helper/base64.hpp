#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tev_helper {

// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64_encode(std::span<const std::byte> bytes);
inline std::string base64_encode(std::string_view text) {
    return base64_encode(std::as_bytes(std::span(text.data(), text.size())));
}

} // namespace tev_helper
