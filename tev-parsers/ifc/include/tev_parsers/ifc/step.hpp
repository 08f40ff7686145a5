#pragma once

// The clear-text exchange structure of IFC files, token by token: entities
// cut from the byte stream at their ";" (outside strings and comments), and
// a cursor over one entity's parameters that hands out whole tokens (a
// string, a nested list, a typed value, a word), each read on demand.
//
//   EntityScanner scan;                     // fed with the file's bytes
//   scan.feed(bytes, [&](const RawStatement& s) { ... });
//   ArgCursor args(entity.parameters);
//   auto name = args.next();                // one whole token, blanks skipped
//   auto text = decode_string(*name);       // '' as one apostrophe, \X2\ ... escapes

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tev_helper/error.hpp"

namespace tev_parsers::ifc {

// The longest entity the scanner holds: a text beyond it is refused with
// "IFC entity at byte {} is longer than 1 GiB" rather than grown without end.
inline constexpr std::size_t kMaxEntityBytes = std::size_t{1} << 30;

// One statement of the file: its text (comments removed) and the byte at
// which it starts.
struct RawStatement {
    std::string_view text;
    std::uint64_t offset = 0;
};

// Cuts a byte stream into statements at ";" outside strings and "/* */"
// comments, whatever the line breaks. Each byte is looked at once; only the
// statement being gathered is held.
class EntityScanner {
public:
    // Calls `emit(const RawStatement&) -> Result<void>` for every statement
    // the bytes complete; its first failure ends the feed.
    template <typename Emit>
    tev_helper::Result<void> feed(std::string_view bytes, Emit&& emit) {
        for (const char c : bytes) {
            const std::uint64_t at = position_++;
            if (in_comment_) {
                if (star_ && c == '/') in_comment_ = false;
                star_ = c == '*';
                continue;
            }
            if (in_string_) {
                if (c == '\'') in_string_ = false;
                if (auto r = append(c, at); !r) return r;
                continue;
            }
            if (slash_) {
                slash_ = false;
                if (c == '*') {
                    in_comment_ = true;
                    star_ = false;
                    // A comment separates like a blank.
                    if (auto r = append(' ', at); !r) return r;
                    continue;
                }
                if (auto r = append('/', at - 1); !r) return r;
            }
            if (c == '/') {
                slash_ = true;
                continue;
            }
            if (c == ';') {
                if (auto r = emit(RawStatement{current_, start_}); !r) return r;
                current_.clear();
                // A long entity (a point list) gives its room back at once.
                if (current_.capacity() > kKeptCapacity) std::string().swap(current_);
                continue;
            }
            if (c == '\'') in_string_ = true;
            if (auto r = append(c, at); !r) return r;
        }
        return {};
    }
    // The end of the input: a statement left without its ";" is dropped
    // (trailing blanks, comments or a cut file add nothing).
    void finish() { current_.clear(); }
    [[nodiscard]] std::uint64_t position() const { return position_; }

private:
    tev_helper::Result<void> append(char c, std::uint64_t at) {
        if (current_.empty()) {
            if (is_blank_byte(c)) return {};
            start_ = at;
        }
        if (current_.size() >= kMaxEntityBytes) {
            return tev_helper::failf("IFC entity at byte {} is longer than 1 GiB", start_);
        }
        current_.push_back(c);
        return {};
    }
    static bool is_blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

    static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
    std::string current_;
    std::uint64_t start_ = 0;
    std::uint64_t position_ = 0;
    bool in_string_ = false;
    bool in_comment_ = false;
    bool slash_ = false;  // a "/" outside strings, held until the next byte
    bool star_ = false;   // a "*" inside a comment
};

// A data entity: "#", instance number, "=", keyword, "(" parameters ")".
struct DataEntity {
    std::uint64_t number = 0;
    std::string_view keyword;
    std::string_view parameters;  // without the outer parentheses
};

// Splits a statement that starts with "#". Failures name what is missing.
tev_helper::Result<DataEntity> split_data_entity(std::string_view text);

// ---- Tokens of one parameter list ----

bool is_blank(char c);

// Hands out the top-level tokens of a parameter text in order, separated by
// commas; blanks between tokens are skipped.
class ArgCursor {
public:
    explicit ArgCursor(std::string_view text) : rest_(text) {}
    // The next whole token (trimmed), or none at the end. A token is a
    // string literal, a parenthesised list, a typed value "NAME(...)", or
    // a run of other bytes up to the next comma. Malformed nesting fails.
    tev_helper::Result<std::optional<std::string_view>> next();
    // Skips n tokens.
    tev_helper::Result<void> skip(std::size_t n);
    [[nodiscard]] bool at_end() const;

private:
    std::string_view rest_;
    bool first_ = true;
};

// The whole token of the front of `text` (string, list, typed value or
// word), or a failure; `text` keeps what follows.
tev_helper::Result<std::string_view> take_token(std::string_view& text);

bool is_unset(std::string_view token);  // "$"
// "#n".
tev_helper::Result<std::uint64_t> to_ref(std::string_view token);
// "$" gives none.
tev_helper::Result<std::optional<std::uint64_t>> to_opt_ref(std::string_view token);
// A real, or an integer written without a point.
tev_helper::Result<double> to_real(std::string_view token);
tev_helper::Result<std::int64_t> to_integer(std::string_view token);
// ".T." / ".F." (and the dots doubled).
tev_helper::Result<bool> to_bool(std::string_view token);
// The text between the dots of an enumeration (".METRE." gives METRE).
tev_helper::Result<std::string_view> to_enum(std::string_view token);
// The text of a string literal: '' is one apostrophe; \X\hh, \X2\...\X0\,
// \X4\...\X0\ and \S\c decoded, other backslashes kept as written.
tev_helper::Result<std::string> decode_string(std::string_view token);
// A string literal, or "$" for none.
tev_helper::Result<std::optional<std::string>> to_opt_string(std::string_view token);
// The number of items of a list token "(a,b,...)" (its top-level commas
// plus one; 0 for "()"), for reserving exactly.
std::size_t list_size(std::string_view token);
// "(a,b,...)": the cursor over its items.
tev_helper::Result<ArgCursor> to_list(std::string_view token);
// A list of references.
tev_helper::Result<std::vector<std::uint64_t>> to_ref_list(std::string_view token);
// A typed value "NAME(inner)": the name and the inner text.
struct TypedValue {
    std::string_view type;
    std::string_view inner;
};
tev_helper::Result<TypedValue> to_typed(std::string_view token);

} // namespace tev_parsers::ifc
