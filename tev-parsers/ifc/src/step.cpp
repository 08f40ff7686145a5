/*
 * Turns the text of STEP entities into C++ values in layers. split_data_entity cuts one entity
 * into number, keyword and parameter text, ArgCursor walks that text one top-level token at a time
 * through take_token, and the to_ functions and decode_string convert a finished token. A nested
 * list is read by giving its token to to_list, which opens a new cursor between its parentheses.
 * Tokens are views into the caller's text, so that text must outlive them, while decoded strings
 * are copies. Bad input comes back as a Result error, with long tokens shortened by shown.
 */
#include "tev_parsers/ifc/step.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::ifc {

namespace {

// The characters windows-1252 gives the bytes 0x80 to 0x9F (0 where it has
// none: those bytes are read as the control characters of the same number).
constexpr std::array<char32_t, 32> kCp1252High{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Bytes outside 0x80 to 0x9F return their own number, since windows-1252 agrees with Latin-1 there
// and Latin-1 is the start of Unicode: 0xE9 stays U+00E9.
char32_t cp1252(unsigned byte) {
    if (byte >= 0x80 && byte < 0xA0 && kCp1252High[byte - 0x80] != 0) return kCp1252High[byte - 0x80];
    return byte;
}

// Expects a valid character number and does not check it, so decode_string runs is_scalar on the
// values of long escapes first. U+00E9 is below 0x800 and takes two bytes: 0xC0 | 3 = 0xC3, then
// 0x80 | 0x29 = 0xA9.
void put_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Takes both letter cases; -1 marks any other character, which hex_run turns into an empty result.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads exactly n digits and gives nothing if the text ends early or holds another character. n
// may be at most 8, the digits that fit in 32 bits; the callers pass 2, 4 and 8.
std::optional<std::uint32_t> hex_run(std::string_view s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int h = hex_value(s[at + i]);
        if (h < 0) return std::nullopt;
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
}

// The numbers 0xD800 to 0xDFFF are halves of UTF-16 pairs and have no UTF-8 form, so a half left
// on its own must be refused.
bool is_scalar(std::uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Keeps error messages short when the token is, say, a point list of many thousand characters:
// beyond 40 bytes the rest becomes an ellipsis.
std::string shown(std::string_view token) {
    constexpr std::size_t kShown = 40;
    if (token.size() <= kShown) return std::string(token);
    return fmt::format("{}…", token.substr(0, kShown));
}

} // namespace

// Independent of the locale, unlike std::isspace, and a vertical tab does not count as blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Expects one whole entity without its closing semicolon, since the last character left after
// trimming must be ")". "#4 = IFCWALL ( $ )" gives 4, "IFCWALL" and " $ "; the blanks inside stay
// for ArgCursor to drop.
tev_helper::Result<DataEntity> split_data_entity(std::string_view text) {
    std::string_view s = trim(text);
    if (s.empty() || s.front() != '#') return tev_helper::fail("an entity must start with \"#\"");
    s.remove_prefix(1);
    std::uint64_t number = 0;
    // from_chars skips no blanks and takes no sign for an unsigned number, so "# 4" and "#-4" fail
    // here, as does a number too large for 64 bits.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), number);
    if (ec != std::errc{} || end == s.data()) return tev_helper::fail("an entity needs an instance number after \"#\"");
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    s = trim(s);
    if (s.empty() || s.front() != '=') return tev_helper::failf("entity #{} has no \"=\"", number);
    s = trim(s.substr(1));
    // The keyword ends at the first character that is no capital, digit or underscore, so a
    // keyword in small letters comes out empty and is refused.
    std::size_t k = 0;
    while (k < s.size() && ((s[k] >= 'A' && s[k] <= 'Z') || (s[k] >= '0' && s[k] <= '9') || s[k] == '_')) ++k;
    const std::string_view keyword = s.substr(0, k);
    if (keyword.empty()) return tev_helper::failf("entity #{} has no keyword", number);
    s = trim(s.substr(k));
    if (s.size() < 2 || s.front() != '(' || s.back() != ')') {
        return tev_helper::failf("entity #{} {} has no parenthesised parameters", number, keyword);
    }
    return DataEntity{number, keyword, s.substr(1, s.size() - 2)};
}

// Cuts text at the next comma outside strings and parentheses and leaves that comma in front for
// ArgCursor::next to consume. From "(#1,(2,3)) ,$" it returns "(#1,(2,3))" and leaves ",$". Two
// commas in a row give an empty token, not an error, and on failure text is unchanged.
tev_helper::Result<std::string_view> take_token(std::string_view& text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    int depth = 0;
    bool in_string = false;
    for (; i < n; ++i) {
        const char c = text[i];
        // Inside a string nothing but an apostrophe matters, so the first ")" of IFCLABEL('x)y')
        // does not lower the depth.
        if (in_string) {
            if (c == '\'') in_string = false;  // '' reopens at the next byte
            continue;
        }
        if (c == '\'') {
            in_string = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth == 0) return tev_helper::failf("unbalanced \")\" in `{}`", shown(text));
            --depth;
        } else if (c == ',' && depth == 0) {
            break;
        }
    }
    if (in_string) return tev_helper::failf("unterminated string in `{}`", shown(text));
    if (depth != 0) return tev_helper::failf("unclosed \"(\" in `{}`", shown(text));
    // The token must be cut before the prefix goes, because i counts from the old start of text.
    std::string_view token = trim(text.substr(0, i));
    text.remove_prefix(i);
    return token;
}

// Has three outcomes: an error, an empty optional at the end, or a token. first_ tells the
// opening, where no comma may be demanded, from later calls, where one must precede the token. On
// "#1, $" the calls give "#1", "$" and then the end.
tev_helper::Result<std::optional<std::string_view>> ArgCursor::next() {
    if (!first_) {
        // After a token: a comma or the end.
        while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
        if (rest_.empty()) return std::optional<std::string_view>{};
        if (rest_.front() != ',') return tev_helper::failf("expected \",\" before `{}`", shown(rest_));
        rest_.remove_prefix(1);
    } else {
        while (!rest_.empty() && is_blank(rest_.front())) rest_.remove_prefix(1);
        if (rest_.empty()) return std::optional<std::string_view>{};
    }
    first_ = false;
    auto token = take_token(rest_);
    if (!token) return std::unexpected(std::move(token).error());
    return std::optional<std::string_view>(*token);
}

// Running out of parameters is an error here, whereas next reports it as a plain end. Skipped
// tokens are still scanned, so an unclosed string among them fails.
tev_helper::Result<void> ArgCursor::skip(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        auto t = next();
        if (!t) return std::unexpected(std::move(t).error());
        if (!*t) return tev_helper::fail("too few parameters");
    }
    return {};
}

// Trims a copy of the view, so asking does not move the cursor.
bool ArgCursor::at_end() const { return trim(rest_).empty(); }

// "$" stands for an attribute without a value; "*", which marks a derived one, is not unset.
bool is_unset(std::string_view token) { return token == "$"; }

// The plus sign is stepped over by hand because from_chars takes none. The number must start at
// once and reach the token's end, so "#+12" reads as 12 while "# 12" and "#12x" fail.
tev_helper::Result<std::uint64_t> to_ref(std::string_view token) {
    if (token.size() < 2 || token.front() != '#') return tev_helper::failf("expected a reference, found `{}`", shown(token));
    std::uint64_t v = 0;
    const char* b = token.data() + 1;
    if (*b == '+') ++b;
    auto [end, ec] = std::from_chars(b, token.data() + token.size(), v);
    if (ec != std::errc{} || end != token.data() + token.size() || end == b) {
        return tev_helper::failf("expected a reference, found `{}`", shown(token));
    }
    return v;
}

tev_helper::Result<std::optional<std::uint64_t>> to_opt_ref(std::string_view token) {
    if (is_unset(token)) return std::optional<std::uint64_t>{};
    auto r = to_ref(token);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<std::uint64_t>(*r);
}

// Text left over after the number makes the token invalid, which refuses "1.0.0". NaN passes, so a
// caller that needs finite values has to check.
tev_helper::Result<double> to_real(std::string_view token) {
    auto r = utils::real(token);
    if (!r || !r->rest.empty()) return tev_helper::failf("expected a number, found `{}`", shown(token));
    return r->value;
}

// A real such as "5." fails, because the point is left over.
tev_helper::Result<std::int64_t> to_integer(std::string_view token) {
    std::int64_t v = 0;
    const char* b = token.data();
    const char* e = token.data() + token.size();
    if (b != e && *b == '+') ++b;
    auto [end, ec] = std::from_chars(b, e, v);
    if (ec != std::errc{} || end != e || b == e) return tev_helper::failf("expected an integer, found `{}`", shown(token));
    return v;
}

// Needs a dot on both sides and exactly one letter between: ".T." has lead 1, tail 1 and size 3.
// The unknown logical ".U." is refused, so a caller that allows it must look for it first.
tev_helper::Result<bool> to_bool(std::string_view token) {
    std::string_view s = token;
    std::size_t lead = 0;
    while (lead < s.size() && s[lead] == '.') ++lead;
    std::size_t tail = 0;
    while (tail < s.size() - lead && s[s.size() - 1 - tail] == '.') ++tail;
    if (lead == 0 || tail == 0 || s.size() != lead + tail + 1 || (s[lead] != 'T' && s[lead] != 'F')) {
        return tev_helper::failf("expected .T. or .F., found `{}`", shown(token));
    }
    return s[lead] == 'T';
}

// The length test keeps a lone "." from serving as both ends. The name itself is not checked:
// ".MILLI." gives "MILLI".
tev_helper::Result<std::string_view> to_enum(std::string_view token) {
    if (token.size() < 2 || token.front() != '.' || token.back() != '.') {
        return tev_helper::failf("expected an enumeration, found `{}`", shown(token));
    }
    return token.substr(1, token.size() - 2);
}

// Each branch consumes its escape whole, so i again stands at the start of a character. A known
// escape with bad digits fails the string, while an unknown one is kept as text.
tev_helper::Result<std::string> decode_string(std::string_view token) {
    if (token.size() < 2 || token.front() != '\'' || token.back() != '\'') {
        return tev_helper::failf("expected a string, found `{}`", shown(token));
    }
    const std::string_view s = token.substr(1, token.size() - 2);
    std::string out;
    out.reserve(s.size());
    auto bad = [&] { return tev_helper::failf("malformed escape in string `{}`", shown(token)); };
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\'') {
            // Inside a complete token every apostrophe is doubled.
            out.push_back('\'');
            i += (i + 1 < s.size() && s[i + 1] == '\'') ? 2 : 1;
            continue;
        }
        if (c != '\\') {
            const auto byte = static_cast<unsigned char>(c);
            // Bytes above ASCII are Latin-1 characters, as the encoding
            // knows no other raw bytes.
            put_utf8(out, byte);
            ++i;
            continue;
        }
        const std::string_view rest = s.substr(i);
        // Must be tested first, or the second backslash of a pair could be taken for the start of
        // an escape.
        if (rest.starts_with("\\\\")) {
            out.push_back('\\');
            i += 2;
        } else if (rest.starts_with("\\X\\")) {
            auto v = hex_run(s, i + 3, 2);
            if (!v) return bad();
            put_utf8(out, cp1252(*v));
            i += 5;
        } else if (rest.starts_with("\\X2\\") || rest.starts_with("\\X4\\")) {
            const std::size_t width = rest[2] == '2' ? 4 : 8;
            i += 4;
            std::uint32_t high = 0;  // a pending UTF-16 high surrogate, 0 for none
            for (;;) {
                if (s.substr(i).starts_with("\\X0\\")) {
                    i += 4;
                    break;
                }
                auto v = hex_run(s, i, width);
                if (!v) return bad();
                i += width;
                std::uint32_t cp = *v;
                // A first half waits for the next unit; a second first half in a row falls through
                // to the range check and fails.
                if (width == 4 && cp >= 0xD800 && cp < 0xDC00 && high == 0) {
                    high = cp;
                    continue;
                }
                if (high != 0) {
                    if (cp < 0xDC00 || cp > 0xDFFF) return bad();
                    // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00);
                    high = 0;
                }
                if (!is_scalar(cp)) return bad();
                put_utf8(out, cp);
            }
            // The run closed while a first half was still waiting for its partner.
            if (high != 0) return bad();
        } else if (rest.starts_with("\\S\\") && rest.size() >= 4) {
            // Adds 128 to the character that follows: "d" is 100 and gives 228, "ä". The sum is
            // capped at 255, the last one-byte number.
            put_utf8(out, cp1252(static_cast<unsigned char>(rest[3]) + 128U > 255U
                                     ? 255U
                                     : static_cast<unsigned char>(rest[3]) + 128U));
            i += 4;
        } else if (rest.size() >= 4 && rest[1] == 'P' && rest[3] == '\\') {
            i += 4;  // a code-page directive: the pages we decode need none
        } else {
            out.push_back('\\');
            ++i;
        }
    }
    return out;
}

// "$" gives an empty optional and '' an empty string, so the two stay distinct.
tev_helper::Result<std::optional<std::string>> to_opt_string(std::string_view token) {
    if (is_unset(token)) return std::optional<std::string>{};
    auto r = decode_string(token);
    if (!r) return std::unexpected(std::move(r).error());
    return std::optional<std::string>(std::move(*r));
}

// Counts commas at depth 0 plus one without converting anything: "((1,2,3),(1,3,4))" gives 2. The
// outer characters are skipped unchecked, so the token must be a whole list. A list of blanks
// alone gives 0, which is what "any" is for.
std::size_t list_size(std::string_view token) {
    if (token.size() < 2) return 0;
    std::size_t n = 1;
    int depth = 0;
    bool in_string = false;
    bool any = false;
    for (std::size_t i = 1; i + 1 < token.size(); ++i) {
        const char c = token[i];
        if (!is_blank(c)) any = true;
        if (in_string) {
            if (c == '\'') in_string = false;
        } else if (c == '\'') {
            in_string = true;
        } else if (c == '(') {
            ++depth;
        } else if (c == ')') {
            --depth;
        } else if (c == ',' && depth == 0) {
            ++n;
        }
    }
    return any ? n : 0;
}

tev_helper::Result<ArgCursor> to_list(std::string_view token) {
    if (token.size() < 2 || token.front() != '(' || token.back() != ')') {
        return tev_helper::failf("expected a list, found `{}`", shown(token));
    }
    return ArgCursor(token.substr(1, token.size() - 2));
}

// One item that is not a reference, "$" included, fails the whole list; "()" gives an empty
// vector.
tev_helper::Result<std::vector<std::uint64_t>> to_ref_list(std::string_view token) {
    auto list = to_list(token);
    if (!list) return std::unexpected(std::move(list).error());
    std::vector<std::uint64_t> out;
    for (;;) {
        auto item = list->next();
        if (!item) return std::unexpected(std::move(item).error());
        if (!*item) break;
        auto r = to_ref(**item);
        if (!r) return std::unexpected(std::move(r).error());
        out.push_back(*r);
    }
    return out;
}

// "IFCREAL(2.5)" gives the keyword "IFCREAL" and the token "2.5", left unconverted because its
// meaning depends on the keyword.
tev_helper::Result<TypedValue> to_typed(std::string_view token) {
    std::size_t k = 0;
    while (k < token.size() && ((token[k] >= 'A' && token[k] <= 'Z') || (token[k] >= '0' && token[k] <= '9') ||
                                token[k] == '_')) {
        ++k;
    }
    std::string_view rest = trim(token.substr(k));
    if (k == 0 || rest.size() < 2 || rest.front() != '(' || rest.back() != ')') {
        return tev_helper::failf("expected a typed value, found `{}`", shown(token));
    }
    return TypedValue{token.substr(0, k), trim(rest.substr(1, rest.size() - 2))};
}

} // namespace tev_parsers::ifc
