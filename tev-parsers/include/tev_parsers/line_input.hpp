#pragma once

// Text lines of a line-oriented format, one at a time in one reused
// buffer: a line ends at LF, and a CR right before the LF is no part of it.
// A line longer than the limit ends the read ("Line {} is longer than
// {} MiB"), and so does a line that is not UTF-8 ("stream did not contain
// valid UTF-8"), so a reader never holds more than one bounded line. A
// format whose texts come in a code page (`utf8` false) takes any bytes;
// its reader decodes what it keeps of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tev_helper/error.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers {

template <typename Source>
class LineInput {
public:
    LineInput(Source& source, std::size_t limit, bool utf8 = true) : source_(&source), limit_(limit), utf8_(utf8) {}

    // The next line; false at the end of the input.
    tev_helper::Result<bool> next() {
        ++number_;
        view_ = {};
        // A line that lies whole in the source's buffer is read in place,
        // without a copy: the source keeps its buffered bytes until it is
        // next asked to fill, which only this call does.
        auto buf = source_->fill_buf();
        if (!buf) return std::unexpected(std::move(buf).error());
        if (buf->empty()) return false;
        if (const std::size_t nl = buf->find('\n'); nl != std::string_view::npos && nl < limit_ + 2) {
            std::string_view line = buf->substr(0, nl);
            source_->consume(nl + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
            return take(line);
        }
        line_.clear();
        auto n = read_line(*source_, line_, limit_ + 2, kTooLong);
        if (!n) {
            if (n.error().root() == kTooLong) {
                return tev_helper::failf("Line {} is longer than {} MiB", number_, limit_ >> 20);
            }
            return std::unexpected(std::move(n.error()));
        }
        if (*n == 0) return false;
        if (line_.ends_with('\n')) line_.pop_back();
        if (line_.ends_with('\r')) line_.pop_back();
        return take(line_);
    }

    // Valid until the next call of next().
    [[nodiscard]] std::string_view line() const { return view_; }
    // 1-based number of the line read last.
    [[nodiscard]] std::uint64_t number() const { return number_; }

private:
    tev_helper::Result<bool> take(std::string_view line) {
        view_ = line;
        if (line.size() > limit_) return tev_helper::failf("Line {} is longer than {} MiB", number_, limit_ >> 20);
        if (utf8_ && !tev_helper::valid_utf8(line)) return tev_helper::fail("stream did not contain valid UTF-8");
        return true;
    }

    static constexpr std::string_view kTooLong = "\x01line too long";
    Source* source_;
    std::size_t limit_;
    bool utf8_ = true;
    std::string line_;  // a line that spans refills of the source
    std::string_view view_;
    std::uint64_t number_ = 0;
};

} // namespace tev_parsers
