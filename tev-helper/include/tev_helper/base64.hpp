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

// Decodes standard base64, skipping ASCII blanks and line breaks. Each group
// of four characters decodes on its own, so padding may also end a group
// inside the text (several encoded runs written one after the other decode
// as their bytes in order). Appends to `out`; false on any other
// character, a lone trailing character or misplaced padding, `out` then
// holding what was decoded before it.
bool base64_decode_append(std::string_view text, std::string& out);

} // namespace tev_helper
