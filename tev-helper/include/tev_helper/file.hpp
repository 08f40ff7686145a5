#pragma once

// File names from free text, and output paths that do not exist yet.
//
// Feature, layer and user-given names become file names through
// `sanitize_file_name`; writers ask `unique_file_path` for a path, which
// numbers a base name per directory (well, well_1, well_2, ...) so that two
// writers, or two features of one name, never overwrite each other.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tev_helper/error.hpp"

namespace tev_helper::file {

struct NoValidFilenameFound {
    std::string base_path;
    std::string name;
    friend bool operator==(const NoValidFilenameFound&, const NoValidFilenameFound&) = default;
};
// Kept for callers that match on it: our counter maps are guarded by a
// std::mutex, which is never left poisoned, so no operation here makes it.
struct ThreadFailed {
    friend bool operator==(const ThreadFailed&, const ThreadFailed&) = default;
};
struct InvalidArgument {
    std::string argument;
    std::string value;
    friend bool operator==(const InvalidArgument&, const InvalidArgument&) = default;
};

// The error of the file helpers; `message` gives its display text.
struct FileHelperError {
    std::variant<NoValidFilenameFound, ThreadFailed, InvalidArgument> kind;
    [[nodiscard]] std::string message() const;
    friend bool operator==(const FileHelperError&, const FileHelperError&) = default;
};

// The file-helper error as the program's error value (typed cause kept).
Error to_error(FileHelperError error);

// Turns a counter into a file name (without extension).
using NameFormatter = std::function<std::string(std::uint64_t)>;

// base for 0, base_<counter> otherwise.
std::string numbered_name(std::string_view base, std::uint64_t counter);
NameFormatter numbered(std::string base);

// Numbering series, one per directory and clean base name. A writer run may
// keep its own map so that its series are independent of everyone else's.
class CounterMap {
public:
    // The next counter of a series, or the failure that ended it.
    using State = std::variant<std::uint64_t, FileHelperError>;

private:
    friend Result<std::filesystem::path> unique_file_path(const std::filesystem::path&, std::optional<std::string_view>,
                                                          const NameFormatter&, std::optional<std::string_view>,
                                                          CounterMap*);
    std::mutex mutex_;
    std::map<std::string, State, std::less<>> series_;
};

// The process-wide map, made on first use.
CounterMap& global_counter_map();

// Keeps ASCII letters and digits and + - . @ [ ] _; every other character
// (a whole UTF-8 sequence, or a single byte that is no valid sequence)
// becomes one "_". A result that would be "", "." or ".." is "_", so that
// a name never names its own folder or the one above it. An input that
// needs no change is moved through without a copy.
std::string sanitize_file_name(std::string name);

// Keeps Unicode letters, numbers and white space; every other character
// becomes one "_". Unchanged input is moved through without a copy.
std::string replace_special_chars(std::string text);

// First counter from `start` on (25 000 candidates at most) whose candidate
// `dir/sanitize(format(c))[.ext]` does not exist.
std::expected<std::uint64_t, FileHelperError> find_free_file_name(const std::filesystem::path& dir,
                                                                    const NameFormatter& format,
                                                                    std::optional<std::string_view> extension,
                                                                    std::uint64_t start);

// A path under `dir` (and its sanitised `sub_dir`, created with all
// missing parents) that does not exist at the moment of the return. The
// series of the base name continues across calls sharing `map` (the
// process-wide one when null). An extension holding a path separator or a
// NUL is refused (InvalidArgument): it could carry the name out of `dir`.
Result<std::filesystem::path> unique_file_path(const std::filesystem::path& dir, std::optional<std::string_view> sub_dir,
                                               const NameFormatter& format, std::optional<std::string_view> extension,
                                               CounterMap* map = nullptr);

// `unique_file_path` with `replace_special_chars(name)` numbered by
// `numbered_name` and a fresh map: every call searches from counter 0.
Result<std::filesystem::path> unique_file_path_uncached(const std::filesystem::path& dir,
                                                        std::optional<std::string_view> sub_dir, std::string_view name,
                                                        std::optional<std::string_view> extension);

} // namespace tev_helper::file
