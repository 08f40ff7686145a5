#include "tev_parsers/gocad/object_text.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_parsers/error.hpp"

namespace tev_parsers::gocad {

namespace {
std::atomic<std::size_t> g_read_chunk{kReadChunk};
} // namespace

void testing::set_read_chunk(std::size_t bytes) { g_read_chunk = bytes == 0 ? kReadChunk : bytes; }

tev_helper::Result<ObjectText> ObjectText::open(const std::filesystem::path& dir, std::string_view file_name,
                                                std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
    const std::uint64_t s = start.value_or(0);
    if (end && *end < s) return tev_helper::fail("read_offset_end lies before read_offset_start");
    auto file = open_local_file(dir, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    if (start) {
        auto sought = file->seek_to(*start);
        if (!sought) return std::unexpected(std::move(sought).error());
    }
    std::optional<std::uint64_t> limit;
    if (end) limit = *end - s;
    // Reads stop at the file's end as well: a small object's buffer grows
    // to its text, not to a whole chunk of zeroes.
    if (auto size = file->byte_size(); size) {
        const std::uint64_t to_end = *size > s ? *size - s : 0;
        limit = std::min(limit.value_or(to_end), to_end);
    }
    ObjectText text(std::move(*file), s, limit);
    text.buf_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, limit.value_or(kReadChunk))) + 4096);
    return text;
}

tev_helper::Result<bool> ObjectText::read_more() {
    if (pos_ > 0) {
        base_ += pos_;
        buf_.erase(0, pos_);
        pos_ = 0;
    }
    if (eof_) return false;
    // A long record doubles the read, so that growing to it stays linear.
    std::size_t want = std::max(g_read_chunk.load(), buf_.size());
    // Never more than one byte beyond the longest record: enough to see
    // that a record is too long, without reading the rest of a huge line.
    if (buf_.size() + want > kMaxRecord + 1) want = std::max<std::size_t>(kMaxRecord + 1 - std::min(buf_.size(), kMaxRecord), 1);
    if (remaining_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *remaining_));
    const std::size_t old = buf_.size();
    buf_.resize(old + want);
    std::size_t got = 0;
    while (got < want) {
        auto n = file_.read(std::span<char>(buf_.data() + old + got, want - got));
        if (!n) {
            buf_.resize(old + got);
            return std::unexpected(std::move(n).error());
        }
        if (*n == 0) break;
        got += *n;
    }
    buf_.resize(old + got);
    if (remaining_) *remaining_ -= got;
    if (got < want || (remaining_ && *remaining_ == 0)) {
        eof_ = true;
        // The end of the input ends the last line.
        if (!buf_.empty() && buf_.back() != '\n') {
            buf_ += '\n';
            added_line_end_ = true;
            return true;
        }
    }
    return got > 0;
}

tev_helper::Result<FirstLine> ObjectText::read_first_line() {
    for (;;) {
        // A UTF-8 byte-order mark at the start of the file (editors on
        // Windows write one) is no text of the object.
        if (base_ + pos_ == 0 && text().starts_with("\xEF\xBB\xBF")) pos_ += 3;
        const auto p = parse_gocad_line(text());
        if (p.matched()) {
            TEV_DEBUG(kGocadTarget,
                      fmt::format("Read {} version {}", gocad_kind_name(p.value.kind), p.value.version));
            consume_to(p.rest);
            return p.value;
        }
        if (p.status != ParseStatus::Incomplete) {
            if (p.failure.kind == FailureKind::MapRes) {
                auto name = parse_word(p.failure.at);
                if (name.matched()) {
                    // A kind the format has but this reader does not read
                    // (Well, HomogeneousGroup ...) is named as such, not as
                    // a syntax error.
                    unknown_kind_ = std::string(name.value);
                    return tev_helper::failf("GOCAD {} objects are not read", *unknown_kind_);
                }
            }
            TEV_DEBUG(kGocadTarget, "Parsing failed");
            return std::unexpected(from_parse_failure(p.failure));
        }
        if (text().size() >= kMaxFirstLine || eof_) return std::unexpected(from_parse_failure(p.failure));
        auto more = read_more();
        if (!more) return std::unexpected(std::move(more).error());
    }
}

tev_helper::Result<void> ObjectText::need_more(const ParseFailure& failure, const char* record) {
    if (eof_) return std::unexpected(from_parse_failure(failure));
    if (text().size() > kMaxRecord) {
        return tev_helper::failf("Record at byte {} is longer than 16 MiB",
                                 offset_of(record != nullptr ? record : text().data()));
    }
    auto more = read_more();
    if (!more) return std::unexpected(std::move(more).error());
    return {};
}

} // namespace tev_parsers::gocad
