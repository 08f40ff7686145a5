/*
 * Chooses file names that are not yet taken, by cleaning a formatted name and counting up until a
 * path is unoccupied. A counter map remembers the next number for each folder and base name, so
 * that later calls need not search from 0 again. unique_file_path ties the steps together under
 * the map's lock: it checks the extension, creates the folder, looks up or starts the series, and
 * probes the disk once more before answering. It returns a path without creating the file.
 */
#include "tev_helper/file.hpp"

#include <system_error>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"

namespace tev_helper::file {
namespace {

constexpr std::uint64_t kSearchLength = 25'000;

bool keep_in_file_name(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.' || c == '@' || c == '[' || c == ']' || c == '_';
}

// Rebuilds `text` from the first character that `keep` refuses, one "_" per
// refused code point. Untouched text is returned as it came (moved).
template <typename Keep>
std::string replace_code_points(std::string text, Keep keep) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::int32_t first_bad = -1;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        // U8_NEXT gives a negative value for ill-formed bytes, so these are replaced as well.
        if (c < 0 || !keep(c)) {
            first_bad = start;
            break;
        }
    }
    if (first_bad < 0) return text;
    std::string out;
    out.reserve(text.size());
    out.append(text, 0, static_cast<std::size_t>(first_bad));
    i = first_bad;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if (c >= 0 && keep(c)) {
            out.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
        } else {
            out.push_back('_');
        }
    }
    return out;
}

// Only the formatted name is cleaned; the extension is appended as it stands, which is why
// unique_file_path refuses separators in it beforehand.
std::filesystem::path candidate(const std::filesystem::path& dir, const NameFormatter& format,
                                std::optional<std::string_view> extension, std::uint64_t counter) {
    std::string name = sanitize_file_name(format(counter));
    if (extension && !extension->empty()) {
        name.push_back('.');
        name.append(*extension);
    }
    return dir / name;
}

bool occupied(const std::filesystem::path& p) {
    std::error_code ec;
    // A dangling symlink occupies the name as well.
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

} // namespace

std::string FileHelperError::message() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, NoValidFilenameFound>) {
                return fmt::format("No valid filename for path '{}' and file `{}` found", k.base_path, k.name);
            } else if constexpr (std::is_same_v<K, ThreadFailed>) {
                return "A thread panicked while holding a lock";
            } else {
                // Takes every remaining kind, so a new kind without `argument` and `value` does
                // not compile until it gets a branch of its own.
                return fmt::format("Argument '{}' has value '{}' which is not supported", k.argument, k.value);
            }
        },
        kind);
}

Error to_error(FileHelperError error) {
    // The text must be made before the error is moved from on the next line.
    std::string text = error.message();
    return Error::with_cause(std::move(error), std::move(text));
}

std::string numbered_name(std::string_view base, std::uint64_t counter) {
    // The first name carries no number: the series runs "a", "a_1", "a_2".
    if (counter == 0) return std::string(base);
    return fmt::format("{}_{}", base, counter);
}

NameFormatter numbered(std::string base) {
    return [base = std::move(base)](std::uint64_t counter) { return numbered_name(base, counter); };
}

CounterMap& global_counter_map() {
    static CounterMap map;
    return map;
}

std::string sanitize_file_name(std::string name) {
    std::string out = replace_code_points(std::move(name), [](UChar32 c) {
        return c < 0x80 && keep_in_file_name(static_cast<unsigned char>(c));
    });
    // These three would name no file, the folder itself or its parent.
    if (out.empty() || out == "." || out == "..") return "_";
    return out;
}

// Keeps white space, letters and numbers of any script, unlike sanitize_file_name, which keeps
// only a small ASCII set: "img.v2 é" becomes "img_v2 é" here and "img_v2__" after both.
std::string replace_special_chars(std::string text) {
    return replace_code_points(std::move(text), [](UChar32 c) {
        if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
        const auto type = u_charType(c);
        return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    });
}

std::expected<std::uint64_t, FileHelperError> find_free_file_name(const std::filesystem::path& dir,
                                                                    const NameFormatter& format,
                                                                    std::optional<std::string_view> extension,
                                                                    std::uint64_t start) {
    // Tries at most 25,000 numbers counted from `start`, not from 0.
    for (std::uint64_t c = start; c - start < kSearchLength; ++c) {
        if (!occupied(candidate(dir, format, extension, c))) return c;
    }
    return std::unexpected(FileHelperError{NoValidFilenameFound{tev_helper::quoted(dir.native()), format(0)}});
}

Result<std::filesystem::path> unique_file_path(const std::filesystem::path& dir, std::optional<std::string_view> sub_dir,
                                               const NameFormatter& format, std::optional<std::string_view> extension,
                                               CounterMap* map) {
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    if (extension && extension->find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
        return fail(to_error(FileHelperError{InvalidArgument{"extension", std::string(*extension)}}));
    }
    std::filesystem::path folder = dir;
    // Cleaning turns separators into "_", so the result is one folder directly below `dir`.
    if (sub_dir) folder /= sanitize_file_name(std::string(*sub_dir));
    const std::string clean_base = sanitize_file_name(format(0));

    CounterMap& counters = map != nullptr ? *map : global_counter_map();
    // Held until the return, disk probes included, so that two threads sharing a map cannot be
    // given the same number.
    std::lock_guard lock(counters.mutex_);

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        return failf("Failed to create directory {}: {}", folder.string(), ec.message());
    }

    // The extension is not part of the key, so names that differ only in it share one counter:
    // after "a.png" the next call for "a" with "exr" gets "a_1.exr".
    const std::string key = (folder / clean_base).string();
    auto it = counters.series_.find(key);
    if (it == counters.series_.end()) {
        auto found = find_free_file_name(folder, format, extension, 0);
        // A failed search is stored too: later calls with this key get the same error without
        // probing the disk again.
        CounterMap::State state = found ? CounterMap::State{*found} : CounterMap::State{found.error()};
        it = counters.series_.emplace(key, std::move(state)).first;
    }
    if (const auto* failure = std::get_if<FileHelperError>(&it->second)) {
        return fail(to_error(*failure));
    }
    const std::uint64_t c = std::get<std::uint64_t>(it->second);
    // Advanced although no file exists yet, so a second call made before the caller writes the
    // first file still gets another name.
    it->second = c + 1;
    std::filesystem::path path = candidate(folder, format, extension, c);
    if (occupied(path)) {
        // Someone made the file since the series was searched: search on
        // from here, and start a fresh series next time if that fails.
        counters.series_.erase(it);
        // With c = 3 and both "a_3" and "a_4" made by others, the search starts at 4, finds 5 and
        // stores 6 for the next call.
        auto found = find_free_file_name(folder, format, extension, c + 1);
        if (!found) return fail(to_error(found.error()));
        counters.series_.emplace(key, CounterMap::State{*found + 1});
        path = candidate(folder, format, extension, *found);
    }
    TEV_TRACE("tev_helper::file", fmt::format("New filepath {}", path.string()));
    return path;
}

Result<std::filesystem::path> unique_file_path_uncached(const std::filesystem::path& dir,
                                                        std::optional<std::string_view> sub_dir, std::string_view name,
                                                        std::optional<std::string_view> extension) {
    // A map of its own makes each call search from 0 and leaves the global counters alone; two
    // calls with no file made in between therefore give the same path.
    CounterMap once;
    return unique_file_path(dir, sub_dir, numbered(replace_special_chars(std::string(name))), extension, &once);
}

} // namespace tev_helper::file
