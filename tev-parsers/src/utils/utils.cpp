/*
 * Scanners for names, integers, reals, colours, big-endian words and STEP data lines. Most return
 * a value together with the unread rest, so callers can chain them, and they report a mismatch
 * through reject with the count of bytes left. The character tables at the top decide where names
 * and words end. The integer scanner has a third outcome for a buffer that stops too early, and
 * real finds the extent of a number before convert_decimal turns it into a double.
 */
#include "tev_parsers/utils.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tev_parsers::utils {

namespace {

// Runs at compile time and yields a flag for every byte value. Letters and digits are in each set;
// extra adds the rest. The index is cast to unsigned char because a plain char can be negative.
constexpr std::array<bool, 256> make_set(std::string_view extra) {
    std::array<bool, 256> set{};
    for (char c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (char c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
    for (char c : extra) set[static_cast<unsigned char>(c)] = true;
    return set;
}

// A space belongs to a name, so name_run reads "top face" as one name and does not trim it.
constexpr auto kNameChars = make_set("-_. ");
constexpr auto kStepWordChars = make_set("-+():\\/'_.#%^*&$[] ");

std::string_view skip_line_blanks(std::string_view s) {
    while (!s.empty() && is_line_blank(s.front())) s.remove_prefix(1);
    return s;
}

} // namespace

bool is_name_char(char c) { return kNameChars[static_cast<unsigned char>(c)]; }
bool is_step_word_char(char c) { return kStepWordChars[static_cast<unsigned char>(c)]; }
bool is_line_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

tev_helper::Result<tev_geometry::ColorNoAlpha> parse_hex_colour(std::string text) {
    // Characters, not bytes: continuation bytes of UTF-8 do not count.
    std::size_t chars = 0;
    // A byte of the form 10xxxxxx continues a character and adds nothing, so "é" counts once
    // though it takes two bytes.
    for (unsigned char c : text) chars += (c & 0xC0) != 0x80 ? 1 : 0;
    if (chars != 6) {
        return tev_helper::failf("Expected a hexadecimal specification for colour in XMLParser but found {}", text);
    }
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
    // The first digit weighs 16 and the second 1, over 255: "80" gives 128/255, about 0.502.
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

// A max below min can never be met and is rejected at once. With both at zero the list is empty
// and text is left untouched. Otherwise reading stops at max words, or at the first place without
// a comma and a word; whether that is an error depends on min.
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
        rest = c->rest.substr(n);
    }
    if (words.size() < min) return reject(rest.size());
    return Parsed<std::vector<std::string_view>>{rest, std::move(words)};
}

// Needs at least one comma, one stop, a capital T or F, and a closing stop. ",.F.)" gives false
// and leaves ")"; ",T" is rejected.
ParseResult<bool> step_boolean(std::string_view text) {
    auto c = commas(text);
    if (!c) return std::unexpected(c.error());
    std::string_view rest = c->rest;
    // Drops leading stops from rest and returns how many there were, so a call both tests and
    // advances.
    auto stops = [&]() {
        std::size_t n = 0;
        while (n < rest.size() && rest[n] == '.') ++n;
        rest.remove_prefix(n);
        return n;
    };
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
template <typename Word>
ParseResult<std::vector<Word>, std::span<const std::uint8_t>> be_words(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t w = sizeof(Word);
    if (bytes.size() < w) return reject(bytes.size());
    // Division rounds down: seven bytes hold one 32-bit word, and the last three go back in the
    // rest.
    const std::size_t n = bytes.size() / w;
    std::vector<Word> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        Word v = 0;
        // Shifting the earlier bytes up puts the first byte highest, whatever the byte order of
        // the machine.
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

// Reads '#', a number, '=', a keyword and the text up to the next semicolon. "#7=PLANE('',#8);"
// gives 7, "PLANE" and "('',#8)".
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
    // r.ptr marks where the digits ended, so the offset is taken from digits, not from rest, which
    // may still hold the plus sign.
    rest = skip_line_blanks(digits.substr(static_cast<std::size_t>(r.ptr - digits.data())));
    if (rest.empty() || rest.front() != '=') return reject(rest.size());
    rest = skip_line_blanks(rest.substr(1));
    std::size_t k = 0;
    while (k < rest.size() && ((rest[k] >= 'A' && rest[k] <= 'Z') || (rest[k] >= '0' && rest[k] <= '9'))) ++k;
    line.keyword = rest.substr(0, k);
    rest.remove_prefix(k);
    const std::size_t semi = rest.find(';');
    if (semi == std::string_view::npos) return reject(rest.size());
    line.arguments = rest.substr(0, semi);
    return Parsed<StepDataLine>{rest.substr(semi + 1), line};
}


// Finds the full run of digits and signs first and converts it afterwards. If the run fills the
// text, the answer is Incomplete before its content is looked at, so even "1-2" waits for more
// input, while "1-2 " is NoMatch.
StreamParsed<std::int64_t> streaming_integer(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '+' || text[n] == '-')) ++n;
    if (n == text.size()) return {StreamStatus::Incomplete, text, 0, 1};
    std::string_view run = text.substr(0, n);
    bool negative = false;
    if (!run.empty() && (run.front() == '+' || run.front() == '-')) {
        negative = run.front() == '-';
        run.remove_prefix(1);
    }
    if (run.empty()) return {StreamStatus::NoMatch, text, 0, 0};
    // Accumulate towards the negative side so that the smallest value fits.
    std::int64_t v = 0;
    for (char c : run) {
        if (c < '0' || c > '9') return {StreamStatus::NoMatch, text, 0, 0};
        const int d = c - '0';
        // Checks that v * 10 - d stays in range before computing it, as signed overflow is
        // undefined. With v at -922337203685477580, a digit 8 just fits and a 9 is refused.
        if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return {StreamStatus::NoMatch, text, 0, 0};
        v = v * 10 - d;
    }
    if (!negative) {
        // 9223372036854775808 without a minus has no positive 64-bit form, and negating the
        // smallest value would overflow.
        if (v == std::numeric_limits<std::int64_t>::min()) return {StreamStatus::NoMatch, text, 0, 0};
        v = -v;
    }
    return {StreamStatus::Matched, text.substr(n), v, 0};
}

// from_chars does not accept a leading plus, so it is removed first. Empty text gives 0.0.
double convert_decimal(std::string_view literal) {
    if (!literal.empty() && literal.front() == '+') literal.remove_prefix(1);
    double value = 0.0;
    const auto r = std::from_chars(literal.data(), literal.data() + literal.size(), value);
    if (r.ec == std::errc::result_out_of_range) {
        // from_chars leaves the value alone here; strtod gives +-inf or +-0.
        const std::string copy(literal);
        value = std::strtod(copy.c_str(), nullptr);
    }
    return value;
}

namespace {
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

// Takes the longest number at the start of text: "-1.5e3,2" gives -1500 and leaves ",2". The words
// for infinity and NaN are tried when no digit was found, and against the text with its sign, so
// "-inf" is rejected.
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
    if (digits == 0) {
        // No number: the words, without a sign.
        if (starts_with_nocase(text, "infinity")) {
            return Parsed<double>{text.substr(8), std::numeric_limits<double>::infinity()};
        }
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
        // Once 'e' is seen an exponent must follow; "2e+" is rejected, with the count taken from
        // the 'e'.
        if (j == exp_start) return reject(text.size() - i);
        i = j;
    }
    return Parsed<double>{text.substr(i), convert_decimal(text.substr(0, i))};
}

} // namespace tev_parsers::utils
