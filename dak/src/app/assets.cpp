/*
 * Looks up frontend files held in memory as brotli streams and expands them on request. get()
 * finds an entry by its exact key and passes its bytes to brotli_expand(), which keeps no cache,
 * so each request decodes again. The helpers at the end work on the key or path text alone: one
 * picks a media type from the extension, the other drops a query or fragment.
 */
#include "dak/app/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace dak::app {

FrontendAssetSet::FrontendAssetSet(std::span<const AssetEntry> entries, std::vector<std::string> script_hashes)
    : entries_(entries), script_hashes_(std::move(script_hashes)) {}

// Decodes in steps of at most 4096 bytes in and out. Succeeds only if the stream ends exactly at
// the last input byte; an empty input gives no value, since it holds no complete stream.
std::optional<std::string> brotli_expand(const unsigned char* data, std::size_t size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(size);
    constexpr std::size_t kWindow = 4096;
    unsigned char buffer[kWindow];
    std::size_t offset = 0;
    std::size_t available_in = 0;
    const uint8_t* next_in = nullptr;
    BrotliDecoderResult result;
    while (true) {
        // The decoder advances next_in and lowers available_in itself, so a new chunk is supplied
        // only once the previous one is used up.
        if (available_in == 0 && offset < size) {
            available_in = std::min(kWindow, size - offset);
            next_in = data + offset;
            offset += available_in;
        }
        std::size_t available_out = kWindow;
        uint8_t* next_out = buffer;
        result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // available_out now holds the unused room: 4096 minus 1000 left means 3096 new bytes to
        // keep.
        out.append(reinterpret_cast<const char*>(buffer), kWindow - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) {
            break;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && available_in == 0 && offset >= size) {
            break;  // the data ended before the stream did
        }
    }
    BrotliDecoderDestroyInstance(state);
    // Bytes after the end of the stream count as damage too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || offset != size) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> FrontendAssetSet::get(std::string_view key) const {
    // The first entry with the key wins. A missing key and a damaged stream both end as no value.
    for (const auto& entry : entries_) {
        if (entry.key == key) {
            return brotli_expand(entry.data, entry.size);
        }
    }
    return std::nullopt;
}

// The argument is ignored: whatever is asked for, the full list of hashes comes back.
std::vector<std::string> FrontendAssetSet::csp_hashes(std::string_view) const { return script_hashes_; }

std::string_view media_type(std::string_view key) {
    auto dot = key.rfind('.');
    auto slash = key.rfind('/');
    // A dot before the last slash belongs to a folder, so "a.b/c" has no extension, while
    // "app.min.js" gives "js".
    std::string_view ext = (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
                               ? std::string_view{}
                               : key.substr(dot + 1);
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html"},       {"js", "text/javascript"},     {"mjs", "text/javascript"},
        {"css", "text/css"},         {"svg", "image/svg+xml"},      {"woff", "font/woff"},
        {"woff2", "font/woff2"},     {"ttf", "font/ttf"},           {"otf", "font/otf"},
        {"eot", "application/vnd.ms-fontobject"},                   {"json", "application/json"},
        {"png", "image/png"},        {"ico", "image/x-icon"},       {"txt", "text/plain"},
    };
    // The comparison is case-sensitive, so "PNG" gets the general binary type below.
    for (const auto& t : kTypes) {
        if (t.ext == ext) {
            return t.type;
        }
    }
    return "application/octet-stream";
}

std::string_view strip_query(std::string_view path) {
    // Cuts at whichever mark comes first: "index.html?v=1#top" becomes "index.html".
    auto cut = path.find_first_of("?#");
    return cut == std::string_view::npos ? path : path.substr(0, cut);
}

} // namespace dak::app
