/*
 * Small scanners over text and byte slices, from which larger readers can be put together. Most
 * take a slice and return the parsed value with the unread rest, so the next scanner starts where
 * the last one stopped; on failure they pass reject the number of bytes left at that point. The
 * streaming integer differs in that it also reports when the slice ends too early to decide. Real
 * numbers are first delimited by real and then converted by convert_decimal, which tries
 * exact_decimal before the general conversion.
 */
#include "tev_parsers/slice_scan.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tev_parsers::utils {

namespace {

// Builds a table with one flag per byte value while compiling, so that a character test is a
// single lookup. The casts matter where char is signed: a byte above 127 would otherwise become a
// negative index.
constexpr std::array<bool, 256> make_set(std::string_view extra) {
    std::array<bool, 256> set{};
    for (char c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

constexpr auto kNameChars = make_set("-_. ");
// The comma is left out on purpose of the format: it separates words, so a word in parse_name_list
// ends there. Spaces are part of a word.
constexpr auto kStepWordChars = make_set("-+():\\/'_.#%^*&$[] ");

std::string_view skip_line_blanks(std::string_view s) {
    while (!s.empty() && is_line_blank(s.front())) s.remove_prefix(1);
    return s;
}

} // namespace

bool is_name_char(char c) { return kNameChars[static_cast<unsigned char>(c)]; }
bool is_step_word_char(char c) { return kStepWordChars[static_cast<unsigned char>(c)]; }
bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Takes exactly six characters, two per channel, without a leading '#'. Upper-case digits are
// refused by the loop below.
tev_helper::Result<tev_geometry::ColorNoAlpha> parse_hex_colour(std::string text) {
    // Characters, not bytes: continuation bytes of UTF-8 do not count.
    std::size_t chars = 0;
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    if (chars != 6) {
        return tev_helper::failf("Expected a hexadecimal specification for colour in XMLParser but found {}", text);
    }
    // Six characters mean at least six bytes, so the indexing stays in range. In "é12345" the
    // count passes, but the first byte of é is no digit and fails here.
    std::array<float, 6> digit{};
    for (std::size_t i = 0; i < 6; ++i) {
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            digit[i] = static_cast<float>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit[i] = static_cast<float>(c - 'a' + 10);
        } else {
            return tev_helper::fail("Invalid hexadecimal found.");
        }
    }
    // Joins two digits to a value from 0 to 1: "ff8000" gives 255/255, 128/255 and 0.
    auto channel = [&](std::size_t i) {
        float v = 0.0F;
        v += digit[i] * 16.0F / 255.0F;
        v += digit[i + 1] / 255.0F;
        return v;
    };
    return tev_geometry::ColorNoAlpha{channel(0), channel(2), channel(4)};
}

ParseResult<std::string_view> name_run(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_name_char(text[n])) ++n;
    if (n == 0) return reject(text.size());
    return Parsed<std::string_view>{text.substr(n), text.substr(0, n)};
}

ParseResult<std::monostate> commas(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && text[n] == ',') ++n;
    if (n == 0) return reject(text.size());
    return Parsed<std::monostate>{text.substr(n), {}};
}

// Reads between min and max words, with one or more commas before each. From ",a,,b;" with room
// for both it takes "a" and "b" and leaves ";". The words are views into text, so its buffer must
// outlive them.
ParseResult<std::vector<std::string_view>> parse_name_list(std::string_view text, std::size_t min, std::size_t max) {
    if (max < min) return reject(text.size());
    std::vector<std::string_view> words;
    std::string_view rest = text;
    while (words.size() < max) {
        auto c = commas(rest);
        if (!c) break;
        std::size_t n = 0;
        while (n < c->rest.size() && is_step_word_char(c->rest[n])) ++n;
        if (n == 0) break;
        words.push_back(c->rest.substr(0, n));
        // The rest moves on once a word is complete. In ",a,;" the second comma therefore stays
        // unread for the caller.
        rest = c->rest.substr(n);
    }
    if (words.size() < min) return reject(rest.size());
    return Parsed<std::vector<std::string_view>>{rest, std::move(words)};
}

// Reads a comma, then T or F between stops: ",.T.,5" gives true and leaves ",5". Runs of commas or
// stops count as one.
ParseResult<bool> step_boolean(std::string_view text) {
    auto c = commas(text);
    if (!c) return std::unexpected(c.error());
    std::string_view rest = c->rest;
    auto stops = [&]() {
        std::size_t n = 0;
        while (n < rest.size() && rest[n] == '.') ++n;
        rest.remove_prefix(n);
        return n;
    };
    // The call to stops must come first, because it advances rest before the emptiness test looks
    // at it.
    if (stops() == 0 || rest.empty()) return reject(rest.size());
    bool value = false;
    if (rest.front() == 'T') {
        value = true;
    } else if (rest.front() != 'F') {
        return reject(rest.size());
    }
    rest.remove_prefix(1);
    if (stops() == 0) return reject(rest.size());
    return Parsed<bool>{rest, value};
}

namespace {
// Reads as many whole big-endian words as fit and leaves the odd bytes in the rest. As 16-bit
// words, 01 02 03 04 05 gives 0x0102 and 0x0304 with 05 left over. Input shorter than one word is
// rejected, empty input included.
template <typename Word>
ParseResult<std::vector<Word>, std::span<const std::uint8_t>> be_words(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t w = sizeof(Word);
    if (bytes.size() < w) return reject(bytes.size());
    const std::size_t n = bytes.size() / w;
    std::vector<Word> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        Word v = 0;
        for (std::size_t k = 0; k < w; ++k) v = static_cast<Word>((v << 8) | bytes[i * w + k]);
        out[i] = v;
    }
    return Parsed<std::vector<Word>, std::span<const std::uint8_t>>{bytes.subspan(n * w), std::move(out)};
}
} // namespace

ParseResult<std::vector<std::uint32_t>, std::span<const std::uint8_t>> be_u32_values(std::span<const std::uint8_t> bytes) {
    return be_words<std::uint32_t>(bytes);
}
ParseResult<std::vector<std::uint16_t>, std::span<const std::uint8_t>> be_u16_values(std::span<const std::uint8_t> bytes) {
    return be_words<std::uint16_t>(bytes);
}

// Splits a line such as "#12 = LINE(#3,#4); x" into number 12, keyword "LINE" and arguments
// "(#3,#4)", leaving " x". Blanks, line breaks included, may stand before '#' and around '='. The
// arguments are not parsed here.
ParseResult<StepDataLine> step_data_line(std::string_view text) {
    std::string_view rest = skip_line_blanks(text);
    if (rest.empty() || rest.front() != '#') return reject(rest.size());
    rest.remove_prefix(1);
    StepDataLine line;
    // from_chars takes "-" but not "+": a leading plus is skipped by hand.
    std::string_view digits = rest;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), line.number);
    if (r.ec != std::errc{}) return reject(rest.size());
    rest = skip_line_blanks(digits.substr(static_cast<std::size_t>(r.ptr - digits.data())));
    if (rest.empty() || rest.front() != '=') return reject(rest.size());
    rest = skip_line_blanks(rest.substr(1));
    std::size_t k = 0;
    while (k < rest.size() && ((rest[k] >= 'A' && rest[k] <= 'Z') || (rest[k] >= '0' && rest[k] <= '9'))) ++k;
    line.keyword = rest.substr(0, k);
    rest.remove_prefix(k);
    const std::size_t semi = rest.find(';');
    // Without a semicolon the line is not complete, so it is rejected rather than returned in
    // part.
    if (semi == std::string_view::npos) return reject(rest.size());
    line.arguments = rest.substr(0, semi);
    return Parsed<StepDataLine>{rest.substr(semi + 1), line};
}


// Reads a signed 64-bit integer from a buffer that may be cut off. A run that touches the end is
// Incomplete, since more digits could follow: "12" asks for more, while "12 " gives 12 and leaves
// " ". Empty text is Incomplete too. In the cases without a match, the full text is handed back.
StreamParsed<std::int64_t> streaming_integer(std::string_view text) {
    // One pass: sign and digits are read and converted together; only a
    // run that goes on with a sign or reaches the end is looked at again.
    const std::size_t n = text.size();
    std::size_t i = 0;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t digits_start = i;
    std::uint64_t acc = 0;
    bool overflow = false;
    // The magnitude may reach 2^63 with a minus sign, but one less without it.
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        const auto d = static_cast<std::uint64_t>(text[i] - '0');
        // Tested before multiplying, so the comparison itself cannot wrap. For a positive number
        // with 922337203685477580 read so far, a 7 still fits and an 8 does not. The flag is kept
        // instead of returning at once, because a run that reaches the end must still come out as
        // Incomplete.
        if (acc > (limit - d) / 10) overflow = true;
        acc = acc * 10 + d;
        ++i;
    }
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        // A sign inside the run: no integer, unless the run reaches the end.
        while (i < n && ((text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '-')) ++i;
        if (i == n) return {StreamStatus::Incomplete, text, 0, 1};
        return {StreamStatus::NoMatch, text, 0, 0};
    }
    if (i == n) return {StreamStatus::Incomplete, text, 0, 1};
    if (i == digits_start || overflow) return {StreamStatus::NoMatch, text, 0, 0};
    // Negating as unsigned also works for 2^63, which becomes the smallest 64-bit value; negating
    // it as signed would overflow.
    const std::int64_t value = negative ? static_cast<std::int64_t>(0 - acc) : static_cast<std::int64_t>(acc);
    return {StreamStatus::Matched, text.substr(i), value, 0};
}

namespace {

// Powers of ten that a double holds exactly.
constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

} // namespace

// Reads the literal as a whole-number mantissa times a power of ten: "12.50" becomes 1250 with
// scale 2, then 1250 / 100 = 12.5. An empty result means that this short way does not apply, and
// convert_decimal goes on to from_chars.
std::optional<double> exact_decimal(std::string_view literal) {
    std::size_t i = 0;
    const std::size_t n = literal.size();
    bool negative = false;
    if (i < n && (literal[i] == '+' || literal[i] == '-')) {
        negative = literal[i] == '-';
        ++i;
    }
    std::uint64_t mantissa = 0;
    int significant = 0;  // digits from the first non-zero one on
    int scale = 0;        // digits after the point
    bool any_digit = false;
    const auto digit = [&](char c) {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        any_digit = true;
        return mantissa == 0 || ++significant <= 19;
    };
    for (; i < n && literal[i] >= '0' && literal[i] <= '9'; ++i) {
        if (!digit(literal[i])) return std::nullopt;
    }
    if (i < n && literal[i] == '.') {
        for (++i; i < n && literal[i] >= '0' && literal[i] <= '9'; ++i) {
            if (!digit(literal[i])) return std::nullopt;
            ++scale;
        }
    }
    if (!any_digit) return std::nullopt;
    int exponent = 0;
    if (i < n && (literal[i] == 'e' || literal[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < n && (literal[i] == '+' || literal[i] == '-')) {
            negative_exponent = literal[i] == '-';
            ++i;
        }
        const std::size_t exponent_start = i;
        for (; i < n && literal[i] >= '0' && literal[i] <= '9'; ++i) {
            exponent = exponent * 10 + (literal[i] - '0');
            // Stopping here keeps the int from overflowing on a long exponent; such a power is far
            // outside the table anyway unless the scale offsets it, and the slower way handles
            // that.
            if (exponent > 1000) return std::nullopt;
        }
        if (i == exponent_start) return std::nullopt;
        if (negative_exponent) exponent = -exponent;
    }
    // Whole numbers up to 2^53 convert to double without rounding. Characters left over also end
    // the short way.
    if (i != n || mantissa > (std::uint64_t{1} << 53)) return std::nullopt;
    const int power = exponent - scale;
    if (power < -22 || power > 22) return std::nullopt;
    auto value = static_cast<double>(mantissa);
    // Both operands are exact doubles, so the result is rounded once. Dividing for negative powers
    // keeps it so, since 0.01 has no exact double but 100 has.
    value = power < 0 ? value / kExactPowersOfTen[-power] : value * kExactPowersOfTen[power];
    return negative ? -value : value;
}

// Expects a literal already delimited, as real passes it. Text without a number gives 0.0, because
// no error is reported.
double convert_decimal(std::string_view literal) {
    if (const auto exact = exact_decimal(literal)) return *exact;
    double value = 0.0;
    if (!literal.empty() && literal.front() == '+') literal.remove_prefix(1);
    const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; strtod gives +-inf or +-0.
        const std::string copy(literal);
        // The copy is needed since strtod wants a terminating zero, which a view does not promise.
        // "1e999" comes out as infinity.
        value = std::strtod(copy.c_str(), nullptr);
    }
    return value;
}

namespace {
// Folds s alone, so word must be given in lower case.
bool starts_with_nocase(std::string_view s, std::string_view word) {
    if (s.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[i]) return false;
    }
    return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
} // namespace

ParseResult<double> real(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t int_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    std::size_t digits = i - int_start;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t frac_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        digits += i - frac_start;
    }
    // Digits on either side of the point are enough: ".5" and "5." pass, "." does not.
    if (digits == 0) {
        // No number: the words, without a sign.
        if (starts_with_nocase(text, "infinity")) {
            return Parsed<double>{text.substr(8), std::numeric_limits<double>::infinity()};
        }
        // Must follow the test for the longer word, or "infinity" would match here and leave
        // "inity" unread.
        if (starts_with_nocase(text, "inf")) {
            return Parsed<double>{text.substr(3), std::numeric_limits<double>::infinity()};
        }
        if (starts_with_nocase(text, "nan")) {
            return Parsed<double>{text.substr(3), std::numeric_limits<double>::quiet_NaN()};
        }
        return reject(text.size());
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t exp_start = j;
        while (j < text.size() && is_digit(text[j])) ++j;
        // An 'e' without digits fails the entire number: "1e" is not read as 1 with "e" left over.
        if (j == exp_start) return reject(text.size() - i);
        i = j;
    }
    return Parsed<double>{text.substr(i), convert_decimal(text.substr(0, i))};
}

} // namespace tev_parsers::utils
