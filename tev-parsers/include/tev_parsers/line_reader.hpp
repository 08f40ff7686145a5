#pragma once

// Lines of a text file, one at a time, over a buffered source (`fill_buf`,
// `consume`): a line that lies whole in the source's buffer is a view into
// it, one that crosses the buffer's end is gathered into one reused string.
// Each byte is looked at once, and nothing but the current line is held, so
// a line can be as long as the file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tev_helper/error.hpp"

namespace tev_parsers {

template <typename Source>
class LineReader {
public:
    explicit LineReader(Source& source) : source_(&source) {}

    // The next line without its line feed (a carriage return before it is
    // kept: the grammar decides), or none at the end of the source. The
    // view lives until the next call.
    tev_helper::Result<std::optional<std::string_view>> next() {
        if (pending_ > 0) {
            source_->consume(pending_);
            pending_ = 0;
        }
        owned_.clear();
        for (;;) {
            auto buf = source_->fill_buf();
            if (!buf) return std::unexpected(std::move(buf).error());
            if (buf->empty()) {
                if (owned_.empty() && !partial_) return std::optional<std::string_view>{};
                partial_ = false;
                ++number_;
                return std::optional<std::string_view>(owned_);
            }
            const std::size_t nl = buf->find('\n');
            if (nl == std::string_view::npos) {
                owned_.append(*buf);
                partial_ = true;
                source_->consume(buf->size());
                continue;
            }
            ++number_;
            if (!partial_) {
                pending_ = nl + 1;
                return std::optional<std::string_view>(buf->substr(0, nl));
            }
            owned_.append(buf->substr(0, nl));
            source_->consume(nl + 1);
            partial_ = false;
            return std::optional<std::string_view>(owned_);
        }
    }

    // The number of the line `next` returned last, counted from 1.
    [[nodiscard]] std::uint64_t line_number() const { return number_; }

private:
    Source* source_;
    std::string owned_;
    std::size_t pending_ = 0;
    bool partial_ = false;
    std::uint64_t number_ = 0;
};

// Splits a line at runs of blanks, tabs and carriage returns.
class Words {
public:
    explicit Words(std::string_view line) : rest_(line) {}
    // The next word, or an empty view at the end.
    std::string_view next() {
        std::size_t i = 0;
        while (i < rest_.size() && is_blank(rest_[i])) ++i;
        std::size_t j = i;
        while (j < rest_.size() && !is_blank(rest_[j])) ++j;
        std::string_view word = rest_.substr(i, j - i);
        rest_ = rest_.substr(j);
        return word;
    }
    // What the line holds after the words taken so far.
    [[nodiscard]] std::string_view rest() const { return rest_; }
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

private:
    std::string_view rest_;
};

} // namespace tev_parsers
