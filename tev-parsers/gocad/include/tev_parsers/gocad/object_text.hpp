#pragma once

// The text of one GOCAD object, read in passes from its file: the file
// opened below the input directory, positioned at the object's first byte
// and limited to its byte range. The buffer holds the text not yet parsed;
// records are views into it, so it changes only in `read_more`.
//
// The end of the input counts as one line end: a last line without its line
// feed is read like any other. A record that does not fit grows the buffer
// up to 16 MiB ("Record at byte {} is longer than 16 MiB"); an empty object
// is "The file is incomplete" at once.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::gocad {

inline constexpr std::size_t kReadChunk = std::size_t{1} << 20;
inline constexpr std::size_t kMaxRecord = std::size_t{16} << 20;
inline constexpr std::size_t kMaxFirstLine = std::size_t{1} << 20;

namespace testing {
// The size of a plain read (1 MiB); tests make it small so that reads cut
// the text everywhere. 0 restores the default.
void set_read_chunk(std::size_t bytes);
} // namespace testing

class ObjectText {
public:
    // Opens `file_name` below `dir` and limits reading to [start, end)
    // (absent: 0 and the end of the file). End before start fails with
    // "read_offset_end lies before read_offset_start".
    static tev_helper::Result<ObjectText> open(const std::filesystem::path& dir, std::string_view file_name,
                                               std::optional<std::uint64_t> start, std::optional<std::uint64_t> end);

    // The unparsed text.
    [[nodiscard]] std::string_view text() const { return std::string_view(buf_).substr(pos_); }
    // Marks everything before `rest` (a view into text()) as parsed.
    void consume_to(std::string_view rest) { pos_ = static_cast<std::size_t>(rest.data() - buf_.data()); }
    [[nodiscard]] bool at_end() const { return eof_; }
    // The bytes of the object not yet parsed: the unparsed text and what
    // is left to read (a bound on what can still come).
    [[nodiscard]] std::uint64_t unread_bytes() const { return text().size() + remaining_.value_or(0); }
    // At the end of the input: the file offset where the object's bytes
    // end (the line feed added to its last line not counted).
    [[nodiscard]] std::uint64_t end_offset() const {
        return base_ + buf_.size() - (added_line_end_ ? 1U : 0U);
    }
    // File offset of a position inside text().
    [[nodiscard]] std::uint64_t offset_of(const char* p) const {
        return base_ + static_cast<std::uint64_t>(p - buf_.data());
    }

    // Drops the parsed text and reads up to 1 MiB more behind the rest (at
    // the end of the input, a line feed once). False when nothing came.
    tev_helper::Result<bool> read_more();

    // The first line: kind and version; the text after it stays.
    tev_helper::Result<FirstLine> read_first_line();
    // After a failed first line: the kind name when it was only the kind
    // that is not read (a HomogeneousGroup, a Well ...).
    [[nodiscard]] const std::optional<std::string>& unknown_kind() const { return unknown_kind_; }

    // Reads more when the last parse made no progress: fails with the
    // 16 MiB message when the unparsed record has grown beyond it, and
    // with the parse's own failure (IncompleteFile) when the input has
    // ended without completing it.
    // `record` is where the unfinished record starts (default: the start
    // of the unparsed text).
    tev_helper::Result<void> need_more(const ParseFailure& failure, const char* record = nullptr);

private:
    ObjectText(LocalFile file, std::uint64_t base, std::optional<std::uint64_t> limit)
        : file_(std::move(file)), base_(base), remaining_(limit) {}

    LocalFile file_;
    std::uint64_t base_ = 0;                  // file offset of buf_[0]
    std::optional<std::uint64_t> remaining_;  // bytes left in the range
    std::string buf_;
    std::size_t pos_ = 0;
    bool eof_ = false;
    bool added_line_end_ = false;  // the line feed that ends the input's last line
    std::optional<std::string> unknown_kind_;
};

} // namespace tev_parsers::gocad
