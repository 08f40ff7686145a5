#pragma once

// The front end's built files, brotli-compressed into the program when it is
// built. They stay compressed in read-only data and are expanded per request.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dak::app {

struct AssetEntry {
    std::string_view key;  // "/index.html", "/assets/..."
    const unsigned char* data;
    std::size_t size;
};

class FrontendAssetSet {
public:
    // The set generated from the front end's build output.
    static const FrontendAssetSet& embedded();
    FrontendAssetSet(std::span<const AssetEntry> entries, std::vector<std::string> script_hashes);

    // Exact, case-sensitive lookup; absent for an unknown key and for an entry
    // whose compressed bytes are damaged.
    [[nodiscard]] std::optional<std::string> get(std::string_view key) const;
    // Every entry once, in stored order, still compressed.
    [[nodiscard]] std::span<const AssetEntry> iter() const { return entries_; }
    // The global script hashes ("'sha256-...'") followed by the page's own (none).
    [[nodiscard]] std::vector<std::string> csp_hashes(std::string_view page) const;

private:
    std::span<const AssetEntry> entries_;
    std::vector<std::string> script_hashes_;
};

// Brotli expansion through 4 KiB input and output windows; absent on damage.
std::optional<std::string> brotli_expand(const unsigned char* data, std::size_t size);

// The media type of an answer, by the key's extension.
std::string_view media_type(std::string_view key);

// The request path without its query and fragment ("?v=4.7.0").
std::string_view strip_query(std::string_view path);

} // namespace dak::app
