#pragma once

// What a stored SFS feature is, from the head of its geometry file and the
// first two lines of its property file, without reading coordinates or
// values; and the two file sources every SFS read works on.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/sfs/lexical.hpp"

namespace tev_parsers::sfs {

// Files of a directory, confined to it.
struct DirectorySource {
    std::filesystem::path dir;
    using File = LocalFile;
    [[nodiscard]] tev_helper::Result<LocalFile> open(std::string_view name) const { return open_local_file(dir, name); }
    // Is there anything under this name (a file, a directory, a link)?
    [[nodiscard]] bool has(std::string_view name) const;
};

// Files of an in-memory file set.
struct CacheSource {
    const FileCache* cache = nullptr;
    using File = CachedFile;
    [[nodiscard]] tev_helper::Result<CachedFile> open(std::string_view name) const { return cache->open(name); }
    [[nodiscard]] bool has(std::string_view name) const { return cache->contains(name); }
};

// Longest header line a property file may have.
inline constexpr std::size_t kMaxHeaderLine = std::size_t{16} << 20;

// The header of the feature in `path`, or none when its keyword does not
// fit `expected` (Undefined: any). With `sfsp` the property file's names
// and types are read.
tev_helper::Result<std::optional<ModelHeader>> parse_header(const DirectorySource& source, std::string_view path,
                                                            bool sfsp, ReaderGeometryKind expected);
tev_helper::Result<std::optional<ModelHeader>> parse_header(const CacheSource& source, std::string_view path,
                                                            bool sfsp, ReaderGeometryKind expected);

// The names and kinds of a property file's head, leaving `file` just after
// the "(": the checks of both the header reader and the full reader.
template <typename File>
tev_helper::Result<std::pair<std::vector<std::string>, std::vector<SfsValueKind>>> read_property_head(File& file) {
    std::string lines[2];
    for (auto& line : lines) {
        // A line beyond the bound is no header this format writes.
        auto n = read_line(file, line, kMaxHeaderLine, "Invalid property file");
        if (!n) return std::unexpected(std::move(n).error());
        if (check_utf8(line, true).error) return tev_helper::fail("stream did not contain valid UTF-8");
    }
    auto buf = file.fill_buf();
    if (!buf) return std::unexpected(std::move(buf).error());
    if (buf->empty() || buf->front() != '(') return tev_helper::fail("Missing initial left paren");
    file.consume(1);
    auto names = header_tokens(lines[0]);
    auto words = header_tokens(lines[1]);
    if (names.empty() || words.empty()) return tev_helper::fail("Invalid property file");
    if (names.size() != words.size()) {
        return tev_helper::fail("Property types and names do not match: Something is missing.");
    }
    auto kinds = parse_property_type(words);
    if (!kinds) return std::unexpected(std::move(kinds).error());
    return std::pair{std::move(names), std::move(*kinds)};
}


} // namespace tev_parsers::sfs
