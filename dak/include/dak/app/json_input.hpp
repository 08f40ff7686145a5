#pragma once

// JSON text that comes from outside the program: the page's calls (through
// the window or the loopback HTTP host) and the settings files.
//
// The tree nlohmann builds is copied, compared and written out recursively,
// so a text nested thousands of levels deep would overflow the stack of
// whichever thread touches it later. Such text is refused before a tree is
// built. The limit is far above anything the page or the program writes.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tev_helper/error.hpp>

namespace dak::app {

inline constexpr std::size_t kMaxJsonDepth = 256;

// What one pass over the text sees, without building anything. Exact for
// valid JSON; for invalid text the parse fails anyway.
struct JsonShape {
    std::size_t depth = 0;       // deepest nesting of arrays and objects
    std::size_t containers = 0;  // arrays and objects
    std::size_t separators = 0;  // ',' and ':' outside strings: about one per value
    std::size_t strings = 0;     // strings, keys included

    // An upper bound of the memory the parsed tree takes beside the text's
    // own bytes: a value's slot with its vector's spare room, the container
    // and string objects.
    [[nodiscard]] std::size_t tree_bytes(std::size_t text_bytes) const {
        return text_bytes + 32 * (separators + 1) + 64 * containers + 48 * strings;
    }
};

JsonShape scan_json_shape(std::string_view text);

// "JSON nested deeper than 256 levels".
std::string too_deep_text(std::size_t max_depth = kMaxJsonDepth);

// Parses text from outside. Fails with too_deep_text() past `max_depth`,
// and with "not valid JSON" otherwise (the text may hold secrets, so no
// part of it is quoted).
tev_helper::Result<nlohmann::json> parse_json_input(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
tev_helper::Result<nlohmann::ordered_json> parse_ordered_json_input(std::string_view text,
                                                                    std::size_t max_depth = kMaxJsonDepth);

} // namespace dak::app
