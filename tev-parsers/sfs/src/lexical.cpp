/*
 * Cuts the text of SFS geometry and property files into typed tokens, working on views of a buffer
 * that may end anywhere. A token parser answers `Ok` with the text behind the token, `NeedMore`
 * when the text ends before the token is certain, or `Fail`; in the last two cases it hands back
 * the text it was given, so a caller can append bytes and try again. Points, indices and property
 * rows are built from the same small scans. No state is kept between calls, and `check_utf8`
 * follows the same idea by telling how far the bytes are good.
 */
#include "tev_parsers/sfs/lexical.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::sfs {

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

std::string_view skip_white(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && is_white(s[i])) ++i;
    return s.substr(i);
}

bool all_white(std::string_view s) { return skip_white(s).empty(); }

// ---- Geometry text ----

namespace {

struct KeywordEntry {
    std::string_view token;
    SfsGeometryType type;
};
// The blank at the end of each token is part of the match: it keeps `triangle ` from matching the
// front of `trianglenet `. Matching is case-sensitive.
constexpr std::array<KeywordEntry, 12> kKeywords = {{
    {"point ", SfsGeometryType::Point},
    {"linestring ", SfsGeometryType::LineString},
    {"polygon ", SfsGeometryType::Polygon},
    {"polyhedralsurface ", SfsGeometryType::PolyhedralSurface},
    {"triangle ", SfsGeometryType::Triangle},
    {"tin ", SfsGeometryType::Tin},
    {"multipoint ", SfsGeometryType::MultiPoint},
    {"multilinestring ", SfsGeometryType::MultiLineString},
    {"multipolygon ", SfsGeometryType::MultiPolygon},
    {"geometrycollection ", SfsGeometryType::GeometryCollection},
    {"trianglenet ", SfsGeometryType::TriangleNet},
    {"tetrahedronnet ", SfsGeometryType::TetrahedronNet},
}};

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

} // namespace

Token<Keyword> parse_geometry_keyword(std::string_view text) {
    for (const auto& k : kKeywords) {
        if (text.size() < k.token.size()) {
            // A text that is still the front of a keyword may become one: `tri` asks for more, and
            // so does an empty text.
            if (k.token.substr(0, text.size()) == text) return {Lex::NeedMore, text, {}};
            continue;
        }
        if (text.substr(0, k.token.size()) != k.token) continue;
        std::string_view rest = text.substr(k.token.size());
        // A lone `z` may be the dimension mark or something else; only the next character tells.
        if (rest.empty() || rest == "z") return {Lex::NeedMore, text, {}};
        // `rest[1]` exists here, because a lone `z` has returned above. `tin z (` leaves `(` with
        // z set, and `tin (` leaves `(` without it.
        if (rest[0] == 'z' && rest[1] == ' ') return {Lex::Ok, rest.substr(2), {k.type, true}};
        return {Lex::Ok, rest, {k.type, false}};
    }
    return {Lex::Fail, text, {}};
}

// Reads a keyword and what opens its body, either `(` or `EMPTY`. `outer` is the type of the
// enclosing geometry and serves only to refuse a collection within a collection.
OpeningResult parse_geometry_opening(std::string_view text, SfsGeometryType outer, SfsReadMode mode) {
    static constexpr std::string_view kEarly = "early End of Buffer or wrong fileformat";
    static constexpr std::string_view kAfter = "wrong file format (after check_geometry)";
    const auto kw = parse_geometry_keyword(text);
    if (kw.status != Lex::Ok) return {kw.status, text, {}, kEarly};
    std::string_view rest = kw.rest;
    if (rest.empty()) return {Lex::NeedMore, text, {}, kAfter};
    if (rest[0] == '(') {
        const auto t = kw.value.type;
        if (t == SfsGeometryType::GeometryCollection && outer == SfsGeometryType::GeometryCollection) {
            return {Lex::Fail, text, {}, "wrong file format (found GeometryColl in GeometryColl)"};
        }
        // Nets are refused at their parenthesis, so the check does not apply to an `EMPTY` net.
        if ((t == SfsGeometryType::TriangleNet || t == SfsGeometryType::TetrahedronNet) &&
            mode != SfsReadMode::Sfsp) {
            return {Lex::Fail, text, {}, "Trianglenet/Tetrahedronnet only supported in SFSP"};
        }
        // The parenthesis is consumed: the text handed back starts with the body.
        return {Lex::Ok, rest.substr(1), {t, kw.value.z}, {}};
    }
    static constexpr std::string_view kEmpty = "EMPTY";
    // The type of the keyword is dropped here: `tin EMPTY` and `multipoint EMPTY` both come back
    // as `Empty`, with only the z mark kept.
    if (rest.starts_with(kEmpty)) return {Lex::Ok, rest.substr(5), {SfsGeometryType::Empty, kw.value.z}, {}};
    // A cut word such as `EMP` waits for its end instead of failing.
    if (rest.size() < kEmpty.size() && kEmpty.starts_with(rest)) return {Lex::NeedMore, text, {}, kAfter};
    return {Lex::Fail, text, {}, kAfter};
}

namespace {

// The extent of one number at the front of `s`: NeedMore when the text
// ends where the number could still go on.
struct NumberScan {
    Lex status = Lex::Fail;
    std::size_t len = 0;
    int word = 0;  // 0 digits, 1 nan, 2 inf
    bool negative = false;
};

// Finds where a number ends without converting it. `Ok` is given only if a character follows the
// number, since `12` at the end of the text could still go on as `123`.
NumberScan scan_number(std::string_view s) {
    NumberScan out;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        out.negative = s[i] == '-';
        ++i;
    }
    if (i == s.size()) return {Lex::NeedMore};
    if (!is_digit(s[i]) && s[i] != '.') {
        // nan, inf, infinity in any case
        std::size_t j = i;
        // Eight letters are enough for `infinity`; a ninth sets `more_letters` and fails the word.
        char word[9] = {};
        while (j < s.size() && j - i < 8 && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'))) {
            word[j - i] = lower(s[j]);
            ++j;
        }
        const std::string_view w(word, j - i);
        const bool more_letters = j < s.size() && ((s[j] >= 'a' && s[j] <= 'z') || (s[j] >= 'A' && s[j] <= 'Z'));
        // Even a complete `inf` waits here, as it could still grow into `infinity`.
        if (j == s.size()) {
            // The text ends inside the word: it may still become one.
            for (std::string_view full : {"nan", "inf", "infinity"}) {
                if (full.starts_with(w) && !w.empty()) return {Lex::NeedMore};
            }
            return {Lex::Fail};
        }
        if (more_letters) return {Lex::Fail};
        if (w == "nan") return {Lex::Ok, j, 1, out.negative};
        if (w == "inf" || w == "infinity") return {Lex::Ok, j, 2, out.negative};
        return {Lex::Fail};
    }
    std::size_t int_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
    std::size_t frac_digits = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    }
    // At least one digit is needed on either side of the point: `5.` and `.5` pass, while a `.`
    // followed by something else fails.
    if (int_digits + frac_digits == 0) return {i == s.size() ? Lex::NeedMore : Lex::Fail};
    if (i == s.size()) return {Lex::NeedMore};
    if (s[i] == 'e' || s[i] == 'E') {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        std::size_t exp_digits = 0;
        while (j < s.size() && is_digit(s[j])) ++j, ++exp_digits;
        if (j == s.size()) return {Lex::NeedMore};
        // An exponent counts only if it has digits. In `1e;` the number is `1` and `e;` is left
        // for the caller to judge.
        if (exp_digits > 0) i = j;
    }
    return {Lex::Ok, i, 0, out.negative};
}

// `scan_number` settles the extent first, so that a number cut by the end of the buffer is never
// converted too early.
template <typename F>
Token<F> convert_number(std::string_view text) {
    const NumberScan scan = scan_number(text);
    if (scan.status != Lex::Ok) return {scan.status, text, {}};
    const std::string_view rest = text.substr(scan.len);
    if (scan.word == 1) return {Lex::Ok, rest, scan.negative ? -std::numeric_limits<F>::quiet_NaN()
                                                                : std::numeric_limits<F>::quiet_NaN()};
    if (scan.word == 2) {
        return {Lex::Ok, rest, scan.negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity()};
    }
    std::string_view digits = text.substr(0, scan.len);
    // `from_chars` does not accept a leading plus.
    if (digits.front() == '+') digits.remove_prefix(1);
    F value{};
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // `from_chars` leaves `value` untouched in this case, and `strtod` needs a terminated string,
    // hence the copy. For a double, `1e999` becomes inf and `1e-999` becomes 0.
    if (r.ec == std::errc::result_out_of_range) {
        // Too large or too small for the type: strtod's ±inf or ±0.
        const std::string copy(digits);
        if constexpr (std::is_same_v<F, float>) {
            value = std::strtof(copy.c_str(), nullptr);
        } else {
            value = std::strtod(copy.c_str(), nullptr);
        }
    } else if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) {
        // Both scans must agree on where the number ends, or the text behind it would be wrong.
        return {Lex::Fail, text, {}};
    }
    return {Lex::Ok, rest, value};
}

// Reads `N` coordinates with exactly one blank between them, and takes up to one blank before and
// one after the point. With `N` = 2, `1 2,` gives {1, 2, 0} and leaves `,`. A second blank in a
// row fails, because no number starts with one.
template <std::size_t N>
Token<std::array<double, 3>> parse_point_n(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    std::array<double, 3> p{0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < N; ++k) {
        if (k > 0) {
            if (s.empty()) return {Lex::NeedMore, text, {}};
            if (s[0] != ' ') return {Lex::Fail, text, {}};
            s.remove_prefix(1);
        }
        const auto n = convert_number<double>(s);
        if (n.status != Lex::Ok) return {n.status, text, {}};
        p[k] = n.value;
        s = n.rest;
    }
    if (s.empty()) return {Lex::NeedMore, text, {}};
    if (s[0] == ' ') s.remove_prefix(1);
    return {Lex::Ok, s, p};
}

// As `parse_point_n`, but for plain digits: a sign fails, and so does a value beyond 64 bits. For
// triangles the fourth slot stays 0. Whether the indices point at existing vertices is not checked
// here.
template <std::size_t N>
Token<std::array<std::uint64_t, 4>> parse_indices_n(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
    std::array<std::uint64_t, 4> e{0, 0, 0, 0};
    for (std::size_t k = 0; k < N; ++k) {
        if (k > 0) {
            if (s.empty()) return {Lex::NeedMore, text, {}};
            if (s[0] != ' ') return {Lex::Fail, text, {}};
            s.remove_prefix(1);
        }
        std::size_t n = 0;
        while (n < s.size() && is_digit(s[n])) ++n;
        // This test comes before the one for no digits, so that an empty text asks for more and
        // does not fail.
        if (n == s.size()) return {Lex::NeedMore, text, {}};
        if (n == 0) return {Lex::Fail, text, {}};
        const auto r = std::from_chars(s.data(), s.data() + n, e[k]);
        if (r.ec != std::errc{}) return {Lex::Fail, text, {}};
        s.remove_prefix(n);
    }
    if (s.empty()) return {Lex::NeedMore, text, {}};
    if (s[0] == ' ') s.remove_prefix(1);
    return {Lex::Ok, s, e};
}

} // namespace

Token<double> parse_number(std::string_view text) { return convert_number<double>(text); }
Token<float> parse_number_f32(std::string_view text) { return convert_number<float>(text); }
Token<std::array<double, 3>> parse_point_2d(std::string_view text) { return parse_point_n<2>(text); }
Token<std::array<double, 3>> parse_point_3d(std::string_view text) { return parse_point_n<3>(text); }
Token<std::array<std::uint64_t, 4>> parse_triangle_indices(std::string_view text) { return parse_indices_n<3>(text); }
Token<std::array<std::uint64_t, 4>> parse_tetrahedron_indices(std::string_view text) {
    return parse_indices_n<4>(text);
}

// ---- Property file ----

tev_helper::Result<std::string> property_file_name(std::string_view geometry_file_name) {
    // The directory is split off first, so that a dot or underscore in it is not taken for part of
    // the file name.
    const std::size_t slash = geometry_file_name.find_last_of('/');
    const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : geometry_file_name.substr(0, slash + 1);
    const std::string_view name = geometry_file_name.substr(dir.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return tev_helper::fail("Invalid filename (no extension)");
    const std::string_view stem = name.substr(0, dot);
    const std::string_view ext = name.substr(dot);
    const std::size_t us = name.rfind('_');
    // A number behind the last underscore stays at the end of the name: `a_12.SFS` gives
    // `a_property_12.SFS`, while `a_b.SFS` gives `a_b_property.SFS`.
    if (us != std::string_view::npos && us < dot) {
        std::string_view suffix = name.substr(us + 1, dot - us - 1);
        std::string_view digits = suffix;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        // The value only proves that the suffix is a number. Its text is what goes into the name,
        // so `a_007.SFS` keeps its zeros.
        std::uint64_t v = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (!digits.empty() && r.ec == std::errc{} && r.ptr == digits.data() + digits.size()) {
            return fmt::format("{}{}_property_{}{}", dir, name.substr(0, us), suffix, ext);
        }
    }
    return fmt::format("{}{}_property{}", dir, stem, ext);
}

// The words must match exactly. A single unknown one fails the whole list, so the kinds returned
// line up with the words one to one.
tev_helper::Result<std::vector<SfsValueKind>> parse_property_type(const std::vector<std::string>& words) {
    std::vector<SfsValueKind> out;
    out.reserve(words.size());
    for (const auto& w : words) {
        if (w == "float" || w == "float 8 bytes") {
            out.push_back(SfsValueKind::Float64);
        } else if (w == "float 4 bytes") {
            out.push_back(SfsValueKind::Float32);
        } else if (w == "int") {
            out.push_back(SfsValueKind::Int64);
        } else if (w == "bool") {
            out.push_back(SfsValueKind::Bool);
        } else if (w == "string") {
            out.push_back(SfsValueKind::String);
        } else {
            return tev_helper::fail("Unknown property type detected.");
        }
    }
    return out;
}

// Takes names as long as each is followed by `;` or a line end. The first one that is not ends the
// list without an error and is left out. A line end does not stop the loop, so the text passed in
// should be the header line alone.
std::vector<std::string> header_tokens(std::string_view line) {
    std::vector<std::string> out;
    std::string_view s = line;
    for (;;) {
        s = skip_white(s);
        std::size_t n = 0;
        while (n < s.size() && utils::is_name_char(s[n])) ++n;
        if (n == 0) break;
        const std::string_view tok = s.substr(0, n);
        std::string_view after = s.substr(n);
        if (after.starts_with(';') || after.starts_with('\n')) {
            after.remove_prefix(1);
        } else if (after.starts_with("\r\n")) {
            after.remove_prefix(2);
        } else {
            break;
        }
        out.emplace_back(tok);
        s = after;
    }
    return out;
}

PropertyType column_type(SfsValueKind kind) {
    switch (kind) {
    case SfsValueKind::Float64: return PropertyType::Float64;
    case SfsValueKind::Float32: return PropertyType::Float32;
    case SfsValueKind::Int64: return PropertyType::Integer;
    case SfsValueKind::Bool: return PropertyType::Bool;
    case SfsValueKind::String: return PropertyType::String;
    }
    // Reached only by a value outside the enum. Without a `default`, a compiler can warn when a
    // new kind is not handled above.
    return PropertyType::String;
}

// The way back from `column_type`. A single column of another type fails the whole call.
tev_helper::Result<std::vector<SfsValueKind>> property_value_kinds(const std::vector<PropertyType>& types) {
    std::vector<SfsValueKind> out;
    out.reserve(types.size());
    for (const auto t : types) {
        switch (t) {
        case PropertyType::Integer: out.push_back(SfsValueKind::Int64); break;
        case PropertyType::Float64: out.push_back(SfsValueKind::Float64); break;
        case PropertyType::Float32: out.push_back(SfsValueKind::Float32); break;
        case PropertyType::Bool: out.push_back(SfsValueKind::Bool); break;
        case PropertyType::String: out.push_back(SfsValueKind::String); break;
        default: return tev_helper::fail("SFS parser supports only Long Float, Int, Sting and Bool properties.");
        }
    }
    return out;
}

// `text` moves forward only on `Ok`, so after `NeedMore` the same row can be read again from its
// start. `row` may then hold some of the values; the next call clears them. With the kinds Int64
// and Float64, `7; 2.5)` gives 7 and 2.5 and sets `closed`.
Lex parse_property_row(std::string_view& text, const std::vector<SfsValueKind>& kinds, PropertyRow& row) {
    row.values.clear();
    row.closed = false;
    // Nothing is consumed without columns, so a caller must not loop until the text runs out.
    if (kinds.empty()) return Lex::Ok;
    std::string_view s = text;
    if (all_white(s)) return Lex::NeedMore;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        s = skip_white(s);
        if (s.empty()) return Lex::NeedMore;
        // Only the numeric kinds turn an empty field into a missing value; strings and bools have
        // their own reading of it.
        const bool empty = s[0] == ';' || s[0] == ')';
        switch (kinds[i]) {
        case SfsValueKind::String: {
            // A string reaches to the next separator, so it cannot contain `;` or `)`. Blanks
            // before it are gone by now, those behind it are kept, and an empty field becomes an
            // empty string.
            const std::size_t sep = s.find_first_of(";)");
            if (sep == std::string_view::npos) return Lex::NeedMore;
            row.values.push_back(PropertyValue::of<PropertyType::String>(std::string(s.substr(0, sep))));
            s.remove_prefix(sep);
            break;
        }
        case SfsValueKind::Bool: {
            std::size_t n = 0;
            while (n < s.size() && (s[n] == '0' || s[n] == '1')) ++n;
            if (n == s.size()) return Lex::NeedMore;
            // Only a field of exactly `1` is true, and an empty field is false. Other text such as
            // `yes` takes no digit here and fails at the separator check below.
            row.values.push_back(PropertyValue::of<PropertyType::Bool>(s.substr(0, n) == "1"));
            s.remove_prefix(n);
            break;
        }
        case SfsValueKind::Int64: {
            if (empty) {
                row.values.push_back(PropertyValue::missing(PropertyType::Integer));
                break;
            }
            std::size_t n = (s[0] == '+' || s[0] == '-') ? 1 : 0;
            const std::size_t start = n;
            while (n < s.size() && is_digit(s[n])) ++n;
            // Digits that touch the end of the text may continue in the next read.
            if (n == s.size()) return Lex::NeedMore;
            if (n == start) return Lex::Fail;
            std::int64_t v = 0;
            const std::size_t from = s[0] == '+' ? 1 : 0;
            const auto r = std::from_chars(s.data() + from, s.data() + n, v);
            // A value outside the range of 64 bits fails the row.
            if (r.ec != std::errc{}) return Lex::Fail;
            row.values.push_back(PropertyValue::of<PropertyType::Integer>(v));
            s.remove_prefix(n);
            break;
        }
        case SfsValueKind::Float64: {
            if (empty) {
                row.values.push_back(PropertyValue::missing(PropertyType::Float64));
                break;
            }
            const auto n = parse_number(s);
            if (n.status != Lex::Ok) return n.status;
            row.values.push_back(PropertyValue::of<PropertyType::Float64>(n.value));
            s = n.rest;
            break;
        }
        case SfsValueKind::Float32: {
            if (empty) {
                row.values.push_back(PropertyValue::missing(PropertyType::Float32));
                break;
            }
            const auto n = parse_number_f32(s);
            if (n.status != Lex::Ok) return n.status;
            row.values.push_back(PropertyValue::of<PropertyType::Float32>(n.value));
            s = n.rest;
            break;
        }
        }
        s = skip_white(s);
        if (s.empty()) return Lex::NeedMore;
        if (s[0] == ';') {
            s.remove_prefix(1);
        } else if (s[0] == ')') {
            // The closing parenthesis may only follow the last column: `7)` fails where two are
            // expected. The last column may also end in `;`, which leaves the row open for another
            // one.
            if (i + 1 != kinds.size()) return Lex::Fail;
            s.remove_prefix(1);
            row.closed = true;
        } else {
            return Lex::Fail;
        }
    }
    text = s;
    return Lex::Ok;
}

// ---- UTF-8 ----

Utf8Check check_utf8(std::string_view bytes, bool at_end, std::uint64_t base) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // The copy avoids an unaligned read, and the mask tests the top bit of all eight bytes
            // at once.
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
        // C0 and C1 are left out because they could only start overlong forms.
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // The narrower ranges of the second byte rule out overlong forms (E0, F0), surrogates
            // (ED) and values past U+10FFFF (F4).
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return {i, fmt::format("invalid utf-8 sequence of 1 bytes from index {}", base + i)};
        }
        for (std::size_t k = 1; k <= need; ++k) {
            if (i + k >= n) {
                if (at_end) return {i, fmt::format("incomplete utf-8 byte sequence from index {}", base + i)};
                return {i, std::nullopt};  // cut by the read: carried on
            }
            const unsigned char cc = p[i + k];
            const unsigned char l = k == 1 ? lo : 0x80;
            const unsigned char h = k == 1 ? hi : 0xBF;
            // `k` counts the bytes that were right so far: E2 82 41 is reported as a sequence of 2
            // bytes.
            if (cc < l || cc > h) return {i, fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, base + i)};
        }
        i += need + 1;
    }
    return {n, std::nullopt};
}

} // namespace tev_parsers::sfs
