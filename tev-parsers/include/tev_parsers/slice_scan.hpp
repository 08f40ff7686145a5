#pragma once

// Small parsing helpers the readers share. Each works on the front of a
// text or byte slice and answers the value together with the rest it did
// not consume. A failure says whether it only rejects this alternative
// (the calling grammar may try another) or is final (passed on at once).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"

namespace tev_parsers::utils {

enum class FailureKind : std::uint8_t {
    Recoverable,  // this alternative does not apply
    Final,        // the input is wrong here: no other alternative may run
};

struct ParseFailure {
    FailureKind kind = FailureKind::Recoverable;
    std::size_t remaining = 0;  // bytes of input left where it failed
    [[nodiscard]] bool is_final() const { return kind == FailureKind::Final; }
};

template <typename T, typename In = std::string_view>
struct Parsed {
    In rest;
    T value;
};

template <typename T, typename In = std::string_view>
using ParseResult = std::expected<Parsed<T, In>, ParseFailure>;

inline std::unexpected<ParseFailure> reject(std::size_t remaining) {
    return std::unexpected(ParseFailure{FailureKind::Recoverable, remaining});
}
inline std::unexpected<ParseFailure> fail_final(std::size_t remaining) {
    return std::unexpected(ParseFailure{FailureKind::Final, remaining});
}

// Character sets.
bool is_name_char(char c);       // A-Z a-z 0-9 "-_. "
bool is_step_word_char(char c);  // A-Z a-z 0-9 and "-+():\/'_.#%^*&$[] "
bool is_line_blank(char c);      // blank, tab, line feed, carriage return

// Exactly six characters 0-9 or a-f, two per channel. Failures: "Expected
// a hexadecimal specification for colour in XMLParser but found {text}"
// (not six characters) and "Invalid hexadecimal found.".
tev_helper::Result<tev_geometry::ColorNoAlpha> parse_hex_colour(std::string text);

// The one text of every parse_with_context failure.
inline constexpr std::string_view kLineParseFailure = "Could not parse the line.";

// Runs `grammar` over the text and answers its value (what it leaves
// unread is ignored); any failure becomes kLineParseFailure.
template <typename Grammar>
auto parse_with_context(std::string_view text, Grammar&& grammar)
    -> tev_helper::Result<decltype(std::forward<Grammar>(grammar)(text)->value)> {
    auto r = std::forward<Grammar>(grammar)(text);
    if (!r) return tev_helper::fail(std::string(kLineParseFailure));
    return std::move(r->value);
}

// One or more name characters, as many as there are.
ParseResult<std::string_view> name_run(std::string_view text);

// Between `min` and `max` words, each one or more commas followed by one or
// more STEP word characters; stops successfully at `max` words.
ParseResult<std::vector<std::string_view>> parse_name_list(std::string_view text, std::size_t min, std::size_t max);

// Skips one or more commas; fails when there is none.
ParseResult<std::monostate> commas(std::string_view text);

// One or more values, each followed by any number of commas. A final
// failure of the value grammar passes unchanged.
template <typename Grammar>
auto comma_separated_values(std::string_view text, Grammar&& value)
    -> ParseResult<std::vector<typename std::remove_cvref_t<decltype(value(text)->value)>>> {
    using T = std::remove_cvref_t<decltype(value(text)->value)>;
    std::vector<T> out;
    std::string_view rest = text;
    for (;;) {
        auto r = value(rest);
        if (!r) {
            if (r.error().is_final() || out.empty()) return std::unexpected(r.error());
            break;
        }
        std::string_view after = r->rest;
        while (!after.empty() && after.front() == ',') after.remove_prefix(1);
        // An element that consumes nothing would repeat for ever.
        if (after.size() == rest.size()) return reject(rest.size());
        out.push_back(std::move(r->value));
        rest = after;
    }
    return Parsed<std::vector<T>>{rest, std::move(out)};
}

// One or more commas, then the reader's list grammar.
template <typename Grammar>
auto comma_then_list(std::string_view text, Grammar&& list) -> decltype(list(text)) {
    auto c = commas(text);
    if (!c) return std::unexpected(c.error());
    return list(c->rest);
}

// One or more commas, one or more full stops, "T" or "F", one or more
// full stops.
ParseResult<bool> step_boolean(std::string_view text);

// Consecutive big-endian words, as many whole ones as the input holds;
// fewer bytes than one word fail.
ParseResult<std::vector<std::uint32_t>, std::span<const std::uint8_t>> be_u32_values(std::span<const std::uint8_t> bytes);
ParseResult<std::vector<std::uint16_t>, std::span<const std::uint8_t>> be_u16_values(std::span<const std::uint8_t> bytes);

// One data line of a STEP file: "#", the instance number, "=", the entity
// keyword (upper-case letters and digits, possibly empty) and the argument
// text up to the ";" (consumed; what follows is ignored).
struct StepDataLine {
    std::int64_t number = 0;
    std::string_view keyword;
    std::string_view arguments;
};
ParseResult<StepDataLine> step_data_line(std::string_view text);


// ---- Incremental number tokens ----

// What an incremental token reader answers: the value; "more text needed"
// (the text ends where the token could still go on: the caller may read
// on and try again, `needed` is the least count of bytes still missing
// when known); or no token here.
enum class StreamStatus : std::uint8_t { Matched, Incomplete, NoMatch };

template <typename T>
struct StreamParsed {
    StreamStatus status = StreamStatus::NoMatch;
    std::string_view rest;  // after the token when matched, else the text given
    T value{};
    std::size_t needed = 0;
};

// The longest run of "0"-"9", "+" and "-" at the front, read as a signed
// 64-bit decimal with one optional leading sign. A run that reaches the
// end of the text is Incomplete (needed 1); an empty run, a lone sign, a
// sign after the first character or an overflow is NoMatch.
StreamParsed<std::int64_t> streaming_integer(std::string_view text);

// A number at the front of a closed text (its end ends the number): an
// optional sign, digits with an optional "." and digits or "." and digits,
// an optional exponent; failing that the words "nan", "infinity" and "inf"
// in any case and without a sign. An exponent letter without digits, or no
// number at all, fails (recoverable).
ParseResult<double> real(std::string_view text);

// Converts the characters of a number literal as scanned above (sign,
// mantissa, exponent; no words) to the nearest double; values beyond the
// range become infinities or zeros.
double convert_decimal(std::string_view literal);

// The whole text as such a literal, when it needs no general conversion:
// at most 19 significant digits making an integer of at most 2^53, and a
// power of ten that a double holds exactly, so that one multiplication or
// division gives the nearest double. Nothing for any other text (which may
// still be a number: the general path decides).
std::optional<double> exact_decimal(std::string_view text);

} // namespace tev_parsers::utils
