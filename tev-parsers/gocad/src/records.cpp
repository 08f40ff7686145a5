/*
 * Turns GOCAD text into records by trying an ordered list of line rules at the front of the text
 * and taking the first that matches. The rules are built from small lexical functions that advance
 * a view and answer Matched, NoMatch, Incomplete or Failure; NoMatch lets the next rule try, the
 * other two end the search. The driver functions repeat this over a buffer, fill a RecordBatch and
 * report where to go on, so that a record cut by the end of the buffer can be read again once more
 * bytes are there. Record text is held as views into the input, so the buffer must outlive the
 * records. A last step turns a parse failure into an error for the user.
 */
#include "tev_parsers/gocad/records.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::gocad {

// ---- Names ----

std::optional<GocadKind> gocad_kind_from_name(std::string_view name) {
    // Two names share one kind, so gocad_kind_name gives back "TSolid" for a "LightTSolid" input.
    // The comparison is exact, including case.
    if (name == "TSolid" || name == "LightTSolid") return GocadKind::TSolid;
    if (name == "TSurf") return GocadKind::TSurf;
    if (name == "Voxet") return GocadKind::Voxet;
    if (name == "SGrid") return GocadKind::SGrid;
    if (name == "GSurf") return GocadKind::GSurf;
    if (name == "PLine") return GocadKind::PLine;
    if (name == "VSet") return GocadKind::VSet;
    return std::nullopt;
}

std::string_view gocad_kind_name(GocadKind kind) {
    switch (kind) {
    case GocadKind::TSolid: return "TSolid";
    case GocadKind::TSurf: return "TSurf";
    case GocadKind::Voxet: return "Voxet";
    case GocadKind::SGrid: return "SGrid";
    case GocadKind::GSurf: return "GSurf";
    case GocadKind::PLine: return "PLine";
    case GocadKind::VSet: return "VSet";
    }
    // Reached only by a value outside the enumerators listed above.
    return "";
}

std::string_view geometry_part_name(GeometryPartKind kind) {
    switch (kind) {
    case GeometryPartKind::SubVSet: return "SUBVSET";
    case GeometryPartKind::ILine: return "ILINE";
    case GeometryPartKind::TFace: return "TFACE";
    case GeometryPartKind::TVolume: return "TVOLUME";
    }
    return "";
}

// These names end up in the error text that from_parse_failure builds.
std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
    case FailureKind::Tag: return "Tag";
    case FailureKind::Float: return "Float";
    case FailureKind::Space: return "Space";
    case FailureKind::MapRes: return "MapRes";
    case FailureKind::CrLf: return "CrLf";
    case FailureKind::Fail: return "Fail";
    case FailureKind::Char: return "Char";
    case FailureKind::HexDigit: return "HexDigit";
    case FailureKind::IsA: return "IsA";
    case FailureKind::Digit: return "Digit";
    }
    return "";
}

// ---- Entry map ----

void EntryMap::insert(std::string_view key, std::string_view value) {
    // A linear search keeps the keys unique and in the order of their first insertion. A repeated
    // key replaces the value in place: name:a, color:b, name:c leaves name:c, color:b.
    for (auto& e : entries_) {
        if (e.first == key) {
            e.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

// An absent key gives nullopt, which differs from a key that is present with an empty value.
std::optional<std::string_view> EntryMap::find(std::string_view key) const {
    for (const auto& e : entries_) {
        if (e.first == key) return e.second;
    }
    return std::nullopt;
}

// Order does not count. Equal sizes plus a lookup of each key of a in b is enough, because insert
// keeps the keys unique on both sides.
bool operator==(const EntryMap& a, const EntryMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a) {
        auto other = b.find(k);
        if (!other || *other != v) return false;
    }
    return true;
}

// ---- Equality and rendering ----

bool operator==(const GocadRecord& a, const GocadRecord& b) {
    // Compares just the fields that belong to the kind. The others can hold leftovers, since a
    // rule that fails half way has already written into the record and run_rules clears only the
    // three lists.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
    case RecordKind::Vertex: return a.id == b.id && a.position == b.position && a.values == b.values;
    case RecordKind::Tetrahedron: return a.ids == b.ids;
    // A triangle fills three ids; the fourth may still hold a number from an earlier use of the
    // record, so it must stay out of the comparison.
    case RecordKind::Triangle: return std::equal(a.ids.begin(), a.ids.begin() + 3, b.ids.begin());
    case RecordKind::LineSegment: return a.ids[0] == b.ids[0] && a.ids[1] == b.ids[1];
    case RecordKind::Atom: return a.id == b.id && a.ids[0] == b.ids[0] && a.values == b.values;
    case RecordKind::PropertyRecord: return a.id == b.id && a.values == b.values;
    case RecordKind::PropertyEntry: return a.text == b.text && a.words == b.words;
    case RecordKind::PropertyMap: return a.text == b.text && a.entries == b.entries;
    case RecordKind::GeometryPart: return a.part == b.part;
    case RecordKind::Comment:
    case RecordKind::Unknown: return a.text == b.text;
    case RecordKind::SplitFace:
    case RecordKind::SidedSplitFace: return a.id == b.id && a.text == b.text && a.data == b.data;
    case RecordKind::SplitNodeData:
        return std::equal(a.ids.begin(), a.ids.begin() + 3, b.ids.begin()) && a.position == b.position &&
               a.id == b.id && a.cells == b.cells;
    // These kinds carry no data, so the kind alone decides.
    case RecordKind::End:
    case RecordKind::IgnoredSplitNodes:
    case RecordKind::IgnoredSplitFaces: return true;
    }
    return false;
}

namespace {

std::string debug_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    // Keeps whole numbers recognisable as floats: 5 is formatted as "5" and becomes "5.0", while
    // "0.5" and "1e+30" already show it and stay as they are.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

std::string debug_bytes(std::string_view t) {
    std::string out = "[";
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (i > 0) out += ", ";
        // The cast makes bytes from 0x80 up print as 128 to 255 instead of as negative numbers
        // where char is signed. "AB" gives [65, 66].
        out += std::to_string(static_cast<unsigned char>(t[i]));
    }
    return out + "]";
}

std::string debug_point(const GocadPoint& p) {
    return fmt::format("Point {{ x: {}, y: {}, z: {} }}", debug_float(p.x), debug_float(p.y), debug_float(p.z));
}

std::string debug_values(const ValueList& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        const auto& v = values[i];
        // Text is printed as byte numbers, so values that are not valid UTF-8 can still be
        // rendered.
        out += v.is_text ? "Text(" + debug_bytes(v.text) + ")" : "Float(" + debug_float(v.number) + ")";
    }
    return out + "]";
}

} // namespace

// Gives one line of text per record, showing the same fields that the equality operator compares.
// The two switches should be changed together when a kind gains a field.
std::string render_record(const GocadRecord& r) {
    switch (r.kind) {
    case RecordKind::Vertex: return fmt::format("Vertex({}, {}, {})", r.id, debug_point(r.position), debug_values(r.values));
    case RecordKind::Tetrahedron:
        return fmt::format("Tetrahedron({}, {}, {}, {})", r.ids[0], r.ids[1], r.ids[2], r.ids[3]);
    case RecordKind::Triangle: return fmt::format("Triangle({}, {}, {})", r.ids[0], r.ids[1], r.ids[2]);
    case RecordKind::LineSegment: return fmt::format("LineSegment({}, {})", r.ids[0], r.ids[1]);
    case RecordKind::Atom: return fmt::format("Atom({}, {}, {})", r.id, r.ids[0], debug_values(r.values));
    case RecordKind::PropertyRecord: return fmt::format("PropertyRecord({}, {})", r.id, debug_values(r.values));
    case RecordKind::PropertyEntry: {
        std::string words = "[";
        for (std::size_t i = 0; i < r.words.size(); ++i) {
            if (i > 0) words += ", ";
            words += tev_helper::quoted(r.words[i]);
        }
        // The bracket opened in words is closed by the "]" in the format string, not by the loop.
        return fmt::format("PropertyEntry({}, {}])", tev_helper::quoted(r.text), words);
    }
    case RecordKind::PropertyMap: {
        std::string entries = "{";
        bool first = true;
        for (const auto& [k, v] : r.entries) {
            entries += first ? "" : ", ";
            first = false;
            entries += tev_helper::quoted(k) + ": " + tev_helper::quoted(v);
        }
        // The doubled brace in the format prints one "}", which closes the "{" that entries began
        // with.
        return fmt::format("PropertyMap({}, {}}})", tev_helper::quoted(r.text), entries);
    }
    case RecordKind::GeometryPart: return fmt::format("GeometryPart({})", geometry_part_name(r.part));
    case RecordKind::Comment: return fmt::format("Comment({})", debug_bytes(r.text));
    case RecordKind::Unknown: return fmt::format("Unknown({})", debug_bytes(r.text));
    case RecordKind::End: return "END";
    case RecordKind::SplitFace:
    case RecordKind::SidedSplitFace:
        return fmt::format("Split Face({}, {}, {})", r.id, tev_helper::quoted(r.text), tev_helper::quoted(r.data));
    case RecordKind::SplitNodeData: {
        std::string cells = "[";
        for (std::size_t i = 0; i < 8; ++i) cells += fmt::format("{}{}", i > 0 ? ", " : "", r.cells[i]);
        // The first three ids are printed in the layout of a point but as integers, so
        // debug_point, which takes floating-point coordinates, is not used for them. The closing
        // bracket of cells is in the format string.
        return fmt::format("Split Node Data(Point {{ x: {}, y: {}, z: {} }}, {}, {}, {}])", r.ids[0], r.ids[1], r.ids[2],
                           debug_point(r.position), r.id, cells);
    }
    case RecordKind::IgnoredSplitNodes: return "Ignored Split Nodes";
    case RecordKind::IgnoredSplitFaces: return "Ignored Split Faces";
    }
    return "";
}

// ---- Lexical primitives ----
//
// Each takes the text by reference and advances it on a match; otherwise
// it fills the failure and leaves the text where it was.

namespace {

using S = ParseStatus;

// Sets the status and the needed count but leaves at and kind untouched, so a reader of the
// failure must look at the status first. An empty needed means that the missing amount is unknown.
S incomplete(ParseFailure& f, std::optional<std::size_t> needed) {
    f.status = S::Incomplete;
    f.needed = needed;
    return S::Incomplete;
}
// The failure keeps a view of the place that did not match, so it can be used only as long as the
// input text exists.
S no_match(ParseFailure& f, std::string_view at, FailureKind kind) {
    f.status = S::NoMatch;
    f.at = at;
    f.kind = kind;
    return S::NoMatch;
}
// Unlike a no match, this ends the search in run_rules: no later rule gets to read the line
// another way.
S hard_failure(ParseFailure& f, std::string_view at, FailureKind kind) {
    f.status = S::Failure;
    f.at = at;
    f.kind = kind;
    return S::Failure;
}

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Blank stays on the line, white also crosses line ends. Rules that must not run into the next
// line have to use the blank forms.
constexpr bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Text that ends inside the keyword is undecided, not wrong: "TR" against "TRGL" is Incomplete
// with 2 more bytes needed, while "TX" is a no match. An empty text asks for the whole keyword. No
// word boundary is checked here, so the callers test for what follows.
S tag(std::string_view& s, std::string_view kw, ParseFailure& f) {
    if (s.size() >= kw.size()) {
        if (s.substr(0, kw.size()) == kw) {
            s.remove_prefix(kw.size());
            return S::Matched;
        }
        return no_match(f, s, FailureKind::Tag);
    }
    if (kw.substr(0, s.size()) == s) return incomplete(f, kw.size() - s.size());
    return no_match(f, s, FailureKind::Tag);
}

// One of several keywords, tried in order; `which` is the index matched.
template <std::size_t N>
S tag_alt(std::string_view& s, const std::array<std::string_view, N>& kws, std::size_t& which, ParseFailure& f) {
    // An undecided keyword stops the search at once, since with more bytes it could still match.
    // For "P" against VRTX and PVRTX, the first does not match and the second is Incomplete,
    // needing 4 bytes. When nothing matches, the failure is the one from the last keyword.
    for (std::size_t i = 0; i < N; ++i) {
        const S st = tag(s, kws[i], f);
        if (st == S::Matched) {
            which = i;
            return st;
        }
        if (st == S::Incomplete) return st;
    }
    return S::NoMatch;
}

template <typename Pred>
S take_run(std::string_view& s, Pred pred, std::size_t min, FailureKind kind, ParseFailure& f) {
    std::size_t n = 0;
    while (n < s.size() && pred(s[n])) ++n;
    // A run that reaches the end of the text may go on in the next bytes, so it is Incomplete even
    // when min is 0. Hence space0 on an empty text asks for more instead of matching nothing, and
    // "  5" leaves "5" but "  " has to wait.
    if (n == s.size()) return incomplete(f, 1);
    if (n < min) return no_match(f, s, kind);
    s.remove_prefix(n);
    return S::Matched;
}

S space0(std::string_view& s, ParseFailure& f) { return take_run(s, is_blank, 0, FailureKind::Space, f); }
S space1(std::string_view& s, ParseFailure& f) { return take_run(s, is_blank, 1, FailureKind::Space, f); }
S multispace1(std::string_view& s, ParseFailure& f) { return take_run(s, is_white, 1, FailureKind::Space, f); }
S multispace0(std::string_view& s, ParseFailure& f) { return take_run(s, is_white, 0, FailureKind::Space, f); }

// The bytes up to (not including) the next line end.
S rest_of_line(std::string_view& s, std::string_view& line, ParseFailure& f) {
    // The line end itself stays in the text, so callers follow up with line_end. With no line end
    // in sight the missing amount is unknown.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '\n') {
            line = s.substr(0, i);
            s.remove_prefix(i);
            return S::Matched;
        }
        if (c == '\r') {
            // A CR as the last byte may be the first half of a CR LF pair, so this waits for one
            // more byte. A CR followed by anything else does not end a line and makes the whole
            // line a no match, reported at that CR.
            if (i + 1 == s.size()) return incomplete(f, 1);
            if (s[i + 1] != '\n') return no_match(f, s.substr(i), FailureKind::Tag);
            line = s.substr(0, i);
            s.remove_prefix(i);
            return S::Matched;
        }
    }
    return incomplete(f, std::nullopt);
}

// Accepts LF or CR LF and takes just one of them. An empty text or a lone CR at its end is
// undecided.
S line_end(std::string_view& s, ParseFailure& f) {
    if (s.empty()) return incomplete(f, 1);
    if (s[0] == '\n') {
        s.remove_prefix(1);
        return S::Matched;
    }
    if (s[0] == '\r') {
        if (s.size() == 1) return incomplete(f, 1);
        if (s[1] == '\n') {
            s.remove_prefix(2);
            return S::Matched;
        }
    }
    return no_match(f, s, FailureKind::CrLf);
}

S integer(std::string_view& s, std::int64_t& v, ParseFailure& f) {
    // The text moves on only in the matched case; a no match is reported at the start of the
    // number.
    const auto r = utils::streaming_integer(s);
    switch (r.status) {
    case utils::StreamStatus::Matched:
        v = r.value;
        s = r.rest;
        return S::Matched;
    case utils::StreamStatus::Incomplete: return incomplete(f, r.needed);
    case utils::StreamStatus::NoMatch: break;
    }
    return no_match(f, s, FailureKind::MapRes);
}

bool prefix_nocase(std::string_view s, std::string_view word, std::size_t& matched) {
    // Length of the common case-insensitive prefix; true when all of `s`
    // or all of `word` matched.
    matched = 0;
    // Only s is folded, so word must be given in lower case. An empty s returns true with matched
    // at 0, and "in" against "infinity" returns true with 2, so callers have to check matched
    // before they take it as a hit.
    while (matched < s.size() && matched < word.size()) {
        char c = s[matched];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != word[matched]) return false;
        ++matched;
    }
    return true;
}

// A number: streaming (the text ending inside the literal needs more) or
// closed (the end of the text ends it).
S number(std::string_view& s, double& v, bool closed, ParseFailure& f) {
    // Reads sign, digits, point and exponent by position and touches s only when the whole literal
    // is accepted. Digits before and after the point share one count, so "5." and ".5" are both
    // numbers and a lone "." is not.
    const std::size_t size = s.size();
    std::size_t i = 0;
    auto at_end = [&](std::size_t pos) { return pos >= size; };
    bool negative = false;
    if (!at_end(i) && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    if (at_end(i)) return closed ? no_match(f, s, FailureKind::Float) : incomplete(f, 1);
    std::size_t digits = 0;
    while (!at_end(i) && is_digit(s[i])) {
        ++i;
        ++digits;
    }
    if (at_end(i)) {
        // "12" at the end of a streaming text could turn out to be "123" or "12.5", so the value
        // cannot be settled yet. In a closed text the end finishes the number.
        if (!closed) return incomplete(f, 1);
    } else if (s[i] == '.') {
        ++i;
        while (!at_end(i) && is_digit(s[i])) {
            ++i;
            ++digits;
        }
        if (at_end(i) && !closed && digits > 0) return incomplete(f, 1);
    }
    if (digits == 0) {
        // The words, after the optional sign.
        const std::size_t word_start = negative || s[0] == '+' ? 1 : 0;
        const std::string_view w = s.substr(word_start);
        std::size_t m = 0;
        const double sign = negative ? -1.0 : 1.0;
        if (prefix_nocase(w, "nan", m)) {
            if (m == 3) {
                v = std::numeric_limits<double>::quiet_NaN();
                s.remove_prefix(word_start + 3);
                return S::Matched;
            }
            // The end of a streaming text after a part of the word is undecided: "na" needs 1 more
            // byte. The test for m above 0 keeps an empty rest from counting as the start of a
            // word.
            if (m == w.size() && !closed && m > 0) return incomplete(f, 3 - m);
        }
        // The long word goes before "inf", otherwise "infinity" would be read as "inf" with
        // "inity" left over. For the same reason "inf" at the end of a streaming text waits for up
        // to 5 more bytes, whereas in a closed text it drops to the short test below.
        if (prefix_nocase(w, "infinity", m)) {
            if (m == 8) {
                v = sign * std::numeric_limits<double>::infinity();
                s.remove_prefix(word_start + 8);
                return S::Matched;
            }
            if (m == w.size() && !closed && m > 0) return incomplete(f, 8 - m);
        }
        // Cutting w to three bytes limits the comparison to "inf", and m must be 3 because a
        // shorter text such as "in" also returns true.
        if (prefix_nocase(w.substr(0, std::min<std::size_t>(3, w.size())), "inf", m) && m == 3) {
            v = sign * std::numeric_limits<double>::infinity();
            s.remove_prefix(word_start + 3);
            return S::Matched;
        }
        return no_match(f, s, FailureKind::Float);
    }
    if (!at_end(i) && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (!at_end(j) && (s[j] == '+' || s[j] == '-')) ++j;
        // Once a mantissa is followed by an e, digits must come after it. In a closed text, or
        // with another character there, this is a hard failure, so "1e" or "1ex" fails the record
        // instead of being tried as a word. A streaming text that ends here only needs more bytes.
        if (at_end(j)) return closed ? hard_failure(f, s.substr(i), FailureKind::Float) : incomplete(f, 1);
        const std::size_t exp_start = j;
        while (!at_end(j) && is_digit(s[j])) ++j;
        if (j == exp_start) return hard_failure(f, s.substr(i), FailureKind::Float);
        if (at_end(j) && !closed) return incomplete(f, 1);
        i = j;
    }
    // The slice runs from the sign to the last exponent digit, so the conversion gets exactly the
    // characters checked above.
    v = utils::convert_decimal(s.substr(0, i));
    s.remove_prefix(i);
    return S::Matched;
}

// Decodes one UTF-8 character at s[i]; 0 when the bytes are not UTF-8
// (also when the text ends inside the character).
std::size_t utf8_char(std::string_view s, std::size_t i, char32_t& cp) {
    // Three steps: the lead byte gives the length and the top bits, each following byte adds six
    // bits, and the range test rejects forms that UTF-8 forbids. E2 82 AC gives 0x20AC with length
    // 3. When the result is 0, cp may hold a partial value and must be ignored.
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    // Lead bytes C0 and C1 could only start overlong two-byte forms. Leaving them out here is why
    // the range test further down needs no case for length 2.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // Rejects longer encodings of small characters, surrogates and values above 0x10FFFF. ED A0
    // 80, for instance, decodes to 0xD800 and is refused.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
        return 0;
    }
    return len;
}

// Tab, CR and LF are control characters too, so this is what makes key_stop end a key at a line
// end.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
bool is_unicode_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unquoted run: up to the first character `stop` accepts; invalid UTF-8
// inside the run is a no match. Ends at the end of the text.
template <typename Stop>
S unquoted_run(std::string_view& s, std::string_view& out, Stop stop, ParseFailure& f) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        // Single bytes skip the decoder. An empty run still counts as a match, and so does one
        // that reaches the end of the text, so callers must check for either case where it
        // matters.
        if (b < 0x80) {
            if (stop(static_cast<char32_t>(b))) break;
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = utf8_char(s, i, cp);
        if (len == 0) return no_match(f, s.substr(i), FailureKind::Tag);
        if (stop(cp)) break;
        i += len;
    }
    out = s.substr(0, i);
    s.remove_prefix(i);
    return S::Matched;
}

bool word_stop(char32_t c) { return is_unicode_white(c) || is_control(c) || c == '{' || c == '}'; }
// Blanks do not stop a key, in contrast to a word: "line color:red" has the key "line color".
bool key_stop(char32_t c) { return is_control(c) || c == ':' || c == ';' || c == '{' || c == '}'; }

S quoted(std::string_view& s, std::string_view& out, ParseFailure& f) {
    // Expects a quote at s[0] and starts the search behind it. The next quote closes the text
    // whatever comes before it; there are no escapes, and line ends may lie inside. The result
    // excludes both quotes: "a b" in quotes gives a b.
    const std::size_t close = s.find('"', 1);
    if (close == std::string_view::npos) return incomplete(f, std::nullopt);
    out = s.substr(1, close - 1);
    s.remove_prefix(close + 1);
    return S::Matched;
}

S word(std::string_view& s, std::string_view& out, bool non_empty, ParseFailure& f) {
    if (!s.empty() && s[0] == '"') return quoted(s, out, f);
    // Works on a copy, because an empty word is found out only after the run has matched, and s
    // must then still be unmoved. The non_empty rule covers the unquoted form; a pair of quotes
    // with nothing between passes as an empty word.
    std::string_view t = s;
    const S st = unquoted_run(t, out, word_stop, f);
    if (st != S::Matched) return st;
    if (non_empty && out.empty()) return no_match(f, s, FailureKind::Tag);
    s = t;
    return S::Matched;
}

S key(std::string_view& s, std::string_view& out, ParseFailure& f) {
    if (!s.empty() && s[0] == '"') return quoted(s, out, f);
    return unquoted_run(s, out, key_stop, f);
}

// A value list read from a closed rest-of-line text: values separated by
// blank runs; whatever follows the last value on the line is dropped.
S value_list(std::string_view line, ValueList& out, ParseFailure& f) {
    // The line has already been cut at its end, so numbers are read as closed and nothing here can
    // be Incomplete. An item is tried as a number first and as text second. "0.25 abc" gives a
    // float and a text; "5abc" gives 5 and drops the rest, as no blank follows. An empty line
    // gives an empty list and still matches.
    out.clear();
    std::string_view s = line;
    bool first = true;
    for (;;) {
        std::string_view t = s;
        if (!first) {
            // A run of blanks separates values (real files align columns
            // with several blanks).
            if (t.empty() || !is_blank(t[0])) break;
            while (!t.empty() && is_blank(t[0])) t.remove_prefix(1);
        }
        double v = 0.0;
        std::string_view u = t;
        const S st = number(u, v, true, f);
        // A number broken inside its exponent fails the whole record, whereas an ordinary no match
        // goes on to the text branch.
        if (st == S::Failure) return st;
        if (st == S::Matched) {
            // The literal stays beside the number: integer columns read it exactly.
            GocadValue value = GocadValue::of_float(v);
            // u is what number left of t, so the difference in size is the length of the literal:
            // "007 x" stores 7 with the text "007".
            value.text = t.substr(0, t.size() - u.size());
            out.push_back(value);
            s = u;
        } else {
            std::string_view w;
            u = t;
            if (unquoted_run(u, w, word_stop, f) != S::Matched || w.empty()) break;
            out.push_back(GocadValue::of_text(w));
            s = u;
        }
        first = false;
    }
    return S::Matched;
}

// Leaves the enclosing rule with any status but Matched; the failure has been filled by the step
// that returned it. The rule may have moved s and written fields by then, which is harmless
// because run_rules hands a fresh view to each rule.
#define TRY(expr)                              \
    do {                                       \
        const S st_ = (expr);                  \
        if (st_ != S::Matched) return st_;     \
    } while (0)

// "KEYWORD", then n times blanks and an integer, then the ignored rest of
// the line and its end.
S element_rule(std::string_view& s, std::string_view kw, std::size_t n, GocadRecord& r, ParseFailure& f) {
    // Fills the first n ids and leaves the kind to the caller. Text after the last id is accepted
    // and ignored: "TRGL 1 2 3 9" with n at 3 stores 1, 2, 3.
    TRY(tag(s, kw, f));
    for (std::size_t k = 0; k < n; ++k) {
        TRY(space1(s, f));
        TRY(integer(s, r.ids[k], f));
    }
    TRY(space0(s, f));
    std::string_view line;
    TRY(rest_of_line(s, line, f));
    return line_end(s, f);
}

// Reads "VRTX 7 1.5 2 3 0.25 abc" as id 7, position 1.5, 2, 3 and two extra values. The trailing
// values are parsed after the line end has been seen, which is what allows value_list to treat the
// end of its text as final.
S rule_vertex(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    static constexpr std::array<std::string_view, 2> kws{"VRTX", "PVRTX"};
    std::size_t which = 0;
    TRY(tag_alt(s, kws, which, f));
    TRY(space1(s, f));
    TRY(integer(s, r.id, f));
    TRY(space1(s, f));
    TRY(number(s, r.position.x, false, f));
    TRY(space1(s, f));
    TRY(number(s, r.position.y, false, f));
    TRY(space1(s, f));
    TRY(number(s, r.position.z, false, f));
    TRY(space0(s, f));
    std::string_view line;
    TRY(rest_of_line(s, line, f));
    TRY(line_end(s, f));
    TRY(value_list(line, r.values, f));
    r.kind = RecordKind::Vertex;
    return S::Matched;
}

bool in_split_node_set(char c) { return is_digit(c) || c == '+' || c == ',' || c == '-' || c == '.' || is_blank(c); }
// Line ends belong to this set but not to the one above, so face data can spread over many lines
// while split node data ends with its line.
bool in_face_data_set(char c) { return is_digit(c) || c == '+' || c == '-' || is_white(c); }

// Recognises the line without keeping its numbers. A SPLIT line with other characters fails at
// line_end and is left to the later, more general rules.
S rule_ignored_split_nodes(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(tag(s, "SPLIT", f));
    TRY(multispace1(s, f));
    TRY(take_run(s, in_split_node_set, 0, FailureKind::Tag, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::IgnoredSplitNodes;
    return S::Matched;
}

S face_set_item(std::string_view& s, ParseFailure& f) {
    static constexpr std::array<std::string_view, 2> kws{"FACE_SET", "SIDED_FACE_SET"};
    std::size_t which = 0;
    TRY(tag_alt(s, kws, which, f));
    TRY(space1(s, f));
    std::string_view name;
    TRY(word(s, name, false, f));
    // The data run also takes the line ends, so no line_end call follows. It stays Incomplete
    // until the first byte that cannot be face data is in the buffer.
    return take_run(s, in_face_data_set, 0, FailureKind::Tag, f);
}

S rule_ignored_split_faces(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(face_set_item(s, f));
    // Joins all directly following face sets into one record. Each further item is tried on a
    // copy, so the one that does not match leaves s behind the last good one. An undecided item
    // makes the whole group Incomplete, and it is then read again from its start.
    for (;;) {
        std::string_view t = s;
        const S st = face_set_item(t, f);
        if (st == S::NoMatch) break;
        if (st != S::Matched) return st;
        s = t;
    }
    r.kind = RecordKind::IgnoredSplitFaces;
    return S::Matched;
}

S rule_property_record(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(tag(s, "REC", f));
    TRY(space1(s, f));
    TRY(integer(s, r.id, f));
    TRY(space1(s, f));
    // The second integer must be there but is not stored: "REC 3 12 0.5 0.7" gives id 3 and the
    // values 0.5 and 0.7.
    std::int64_t unused = 0;
    TRY(integer(s, unused, f));
    TRY(space0(s, f));
    r.values.clear();
    for (;;) {
        std::string_view t = s;
        TRY(space0(t, f));
        double v = 0.0;
        const S st = number(t, v, false, f);
        // The first thing that is not a number ends the list, but one value at least is required.
        // "REC 3 12" alone is therefore a no match and is read as a keyword with words. These
        // values carry no literal text, unlike those from value_list.
        if (st == S::NoMatch) {
            if (r.values.empty()) return st;
            break;
        }
        if (st != S::Matched) return st;
        r.values.push_back(GocadValue::of_float(v));
        s = t;
    }
    TRY(space0(s, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::PropertyRecord;
    return S::Matched;
}

// Stores the first integer in id and the second in ids[0]; anything after them goes through
// value_list in the same way as for a vertex.
S rule_atom(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    static constexpr std::array<std::string_view, 2> kws{"ATOM", "PATOM"};
    std::size_t which = 0;
    TRY(tag_alt(s, kws, which, f));
    TRY(space1(s, f));
    TRY(integer(s, r.id, f));
    TRY(space1(s, f));
    TRY(integer(s, r.ids[0], f));
    TRY(space0(s, f));
    std::string_view line;
    TRY(rest_of_line(s, line, f));
    TRY(line_end(s, f));
    TRY(value_list(line, r.values, f));
    r.kind = RecordKind::Atom;
    return S::Matched;
}

S rule_geometry_part(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    static constexpr std::array<std::string_view, 4> kws{"SUBVSET", "ILINE", "TFACE", "TVOLUME"};
    std::size_t which = 0;
    TRY(tag_alt(s, kws, which, f));
    TRY(space0(s, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::GeometryPart;
    // The index of the matched keyword becomes the enumerator, so the order of kws and the order
    // of GeometryPartKind must agree, starting at zero.
    r.part = static_cast<GeometryPartKind>(which);
    return S::Matched;
}

// Handles a block in braces in two layouts, all on one line or one entry per line. The name may be
// empty, since word accepts an empty run.
S rule_property_map(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(word(s, r.text, false, f));
    // Skips whatever stands between the name and the brace. CR and LF are excluded, so the brace
    // has to be on the same line as the name.
    TRY(take_run(s, [](char c) { return c != '{' && c != '\r' && c != '\n'; }, 0, FailureKind::Tag, f));
    TRY(tag(s, "{", f));
    r.entries.clear();
    {
        // The whole block on one line ("HEADER {name:x}", entries split
        // by ';'), as some writers put a short header.
        std::string_view t = s;
        std::string_view line;
        S st = rest_of_line(t, line, f);
        // Until the first line is complete the layout cannot be decided, so Incomplete goes back
        // to the caller. A no match from a stray CR just rules out the one-line form.
        if (st != S::Matched && st != S::NoMatch) return st;
        const std::size_t close = st == S::Matched ? line.rfind('}') : std::string_view::npos;
        // The one-line form needs a colon before the last "}" and nothing but blanks after it.
        // With no colon, find returns npos, which is never below close, so "HEADER {}" goes on to
        // the loop below and ends as an empty map.
        if (close != std::string_view::npos && line.find(':') < close &&
            line.find_first_not_of(" \t", close + 1) == std::string_view::npos) {
            TRY(line_end(t, f));
            std::string_view body = line.substr(0, close);
            // " name:x; color:red " gives name with x and color with red. The first colon divides
            // an entry, so "a:b:c" has the value "b:c". Pieces without a colon or with an empty
            // key are skipped, and without a further semicolon the last piece uses up the body.
            while (!body.empty()) {
                const std::size_t semi = body.find(';');
                std::string_view entry = body.substr(0, semi);
                body = semi == std::string_view::npos ? std::string_view() : body.substr(semi + 1);
                const std::size_t colon = entry.find(':');
                if (colon == std::string_view::npos) continue;
                auto trim = [](std::string_view x) {
                    const std::size_t a = x.find_first_not_of(" \t");
                    if (a == std::string_view::npos) return std::string_view();
                    // The character that a points to is not blank, so find_last_not_of finds
                    // something and the length is at least 1.
                    return x.substr(a, x.find_last_not_of(" \t") - a + 1);
                };
                const std::string_view k = trim(entry.substr(0, colon));
                if (!k.empty()) r.entries.insert(k, trim(entry.substr(colon + 1)));
            }
            s = t;
            r.kind = RecordKind::PropertyMap;
            return S::Matched;
        }
    }
    for (;;) {
        // An entry is read on a copy, each step running only if the one before matched. Any no
        // match means that there are no more entries, and s still stands behind the last good one,
        // where the closing brace is expected. An empty value, as in "name:", is allowed.
        std::string_view t = s;
        std::string_view k;
        std::string_view v;
        S st = multispace0(t, f);
        if (st == S::Matched) st = key(t, k, f);
        if (st == S::Matched) st = space0(t, f);
        if (st == S::Matched) st = tag(t, ":", f);
        if (st == S::Matched) st = space0(t, f);
        if (st == S::Matched) st = rest_of_line(t, v, f);
        if (st == S::Matched) st = line_end(t, f);
        if (st == S::NoMatch) break;
        if (st != S::Matched) return st;
        // Blank lines after an entry go with it.
        for (;;) {
            std::string_view u = t;
            // If the buffer ends right behind an entry, more blank lines might follow, so the map
            // is Incomplete and is read again from its name.
            const S more = line_end(u, f);
            if (more == S::NoMatch) break;
            if (more != S::Matched) return more;
            t = u;
        }
        r.entries.insert(k, v);
        s = t;
    }
    TRY(tag(s, "}", f));
    TRY(space0(s, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::PropertyMap;
    return S::Matched;
}

S rule_keyword_with_words(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(space0(s, f));
    TRY(word(s, r.text, false, f));
    r.words.clear();
    for (;;) {
        std::string_view t = s;
        S st = space1(t, f);
        std::string_view w;
        if (st == S::Matched) st = word(t, w, true, f);
        // Normally the end of the line stops the list, either with no blank left or with blanks
        // and no word behind them. Because s is moved per accepted word, those trailing blanks are
        // still there for space0 below.
        if (st == S::NoMatch) break;
        if (st != S::Matched) return st;
        r.words.push_back(w);
        s = t;
    }
    // A line with just a keyword is refused here and belongs to rule_keyword_alone.
    if (r.words.empty()) return no_match(f, s, FailureKind::Space);
    TRY(space0(s, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::PropertyEntry;
    return S::Matched;
}

// The word may be empty, so an empty line matches as a PropertyEntry with no text and no words.
// That is what blank_entry recognises and the driver functions drop.
S rule_keyword_alone(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    const std::string_view start = s;
    TRY(word(s, r.text, false, f));
    // "END" must stay free for rule_end, which comes later in both rule lists.
    if (r.text == "END") return no_match(f, start, FailureKind::Tag);
    TRY(space0(s, f));
    TRY(line_end(s, f));
    r.words.clear();
    r.kind = RecordKind::PropertyEntry;
    return S::Matched;
}

S rule_comment(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(tag(s, "#", f));
    TRY(rest_of_line(s, r.text, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::Comment;
    return S::Matched;
}

S rule_end(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(tag(s, "END", f));
    // Takes the blank lines after END as well, and as a run it needs one byte that is not white
    // space behind them before it can match.
    TRY(multispace1(s, f));
    r.kind = RecordKind::End;
    return S::Matched;
}

// The catch-all for a complete line. It has to be the last rule in a list, since no rule after it
// would see a well-formed line.
S rule_any_line(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(rest_of_line(s, r.text, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::Unknown;
    return S::Matched;
}

// Reads, in this order, three integers into ids, three floats into position, one integer into id
// and eight flags into cells. All of them are required on one line; otherwise the line is left to
// the later rules.
S rule_split_node(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    TRY(tag(s, "SPLIT", f));
    for (std::size_t k = 0; k < 3; ++k) {
        TRY(space1(s, f));
        TRY(integer(s, r.ids[k], f));
    }
    TRY(space1(s, f));
    TRY(number(s, r.position.x, false, f));
    TRY(space1(s, f));
    TRY(number(s, r.position.y, false, f));
    TRY(space1(s, f));
    TRY(number(s, r.position.z, false, f));
    TRY(space1(s, f));
    TRY(integer(s, r.id, f));
    for (std::size_t k = 0; k < 8; ++k) {
        TRY(space1(s, f));
        std::int64_t cell = 0;
        TRY(integer(s, cell, f));
        // Any non-zero number counts as set, so 1 and -1 both give true.
        r.cells[k] = cell != 0;
    }
    TRY(space0(s, f));
    TRY(line_end(s, f));
    r.kind = RecordKind::SplitNodeData;
    return S::Matched;
}

S rule_split_face(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    bool sided = false;
    {
        // The optional prefix is tried on a copy. A text that ends within "SIDED_" has to wait,
        // because taking it as absent would settle the kind too early.
        std::string_view t = s;
        const S st = tag(t, "SIDED_", f);
        if (st == S::Incomplete) return st;
        if (st == S::Matched) {
            sided = true;
            s = t;
        }
    }
    TRY(tag(s, "FACE_SET", f));
    TRY(space1(s, f));
    TRY(word(s, r.text, false, f));
    TRY(space1(s, f));
    TRY(integer(s, r.id, f));
    TRY(space0(s, f));
    TRY(line_end(s, f));
    // Removing a prefix only moves the view forward in the same buffer, so the distance between
    // the two pointers is the length of the data. The result is one unsplit text that includes its
    // line ends.
    const char* data_start = s.data();
    TRY(take_run(s, in_face_data_set, 0, FailureKind::Tag, f));
    r.data = std::string_view(data_start, static_cast<std::size_t>(s.data() - data_start));
    r.kind = sided ? RecordKind::SidedSplitFace : RecordKind::SplitFace;
    return S::Matched;
}

#undef TRY

using Rule = S (*)(std::string_view&, GocadRecord&, ParseFailure&);

// This and the next two functions give element_rule its keyword and id count in the common
// signature that the rule lists need, and set the kind only after a match.
S rule_triangle(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    const S st = element_rule(s, "TRGL", 3, r, f);
    if (st == S::Matched) r.kind = RecordKind::Triangle;
    return st;
}
S rule_tetra(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    const S st = element_rule(s, "TETRA", 4, r, f);
    if (st == S::Matched) r.kind = RecordKind::Tetrahedron;
    return st;
}
S rule_segment(std::string_view& s, GocadRecord& r, ParseFailure& f) {
    const S st = element_rule(s, "SEG", 2, r, f);
    if (st == S::Matched) r.kind = RecordKind::LineSegment;
    return st;
}

// The order decides the result. "TRGL 1 2 3" also fits rule_keyword_with_words and "TFACE" fits
// rule_keyword_alone, so the specific rules must come before these two, and rule_any_line must be
// last.
constexpr std::array<Rule, 15> kGeneralRules{
    rule_vertex,       rule_triangle,        rule_ignored_split_nodes, rule_ignored_split_faces,
    rule_property_record, rule_atom,          rule_tetra,               rule_segment,
    rule_geometry_part, rule_property_map,   rule_keyword_with_words,  rule_keyword_alone,
    rule_comment,      rule_end,             rule_any_line,
};

// Here SPLIT and FACE_SET lines are read with their content instead of being skipped. The mesh
// rules are left out, so a line such as "VRTX 1 0 0 0" comes back as a keyword with words.
constexpr std::array<Rule, 11> kSGridRules{
    rule_split_node,  rule_split_face,         rule_property_record, rule_atom,    rule_geometry_part,
    rule_property_map, rule_keyword_with_words, rule_keyword_alone,  rule_comment, rule_end,
    rule_any_line,
};

template <std::size_t N>
S run_rules(const std::array<Rule, N>& rules, std::string_view text, GocadRecord& out, std::string_view& rest,
            ParseFailure& failure) {
    // Records from a batch can be used again, so the lists are emptied first. The other fields are
    // not reset; a matching rule writes the ones its kind uses.
    out.values.clear();
    out.words.clear();
    out.entries.clear();
    for (Rule rule : rules) {
        std::string_view s = text;
        const S st = rule(s, out, failure);
        if (st == S::Matched) {
            rest = s;
            return st;
        }
        // Incomplete or Failure must end the search, since a later and looser rule could otherwise
        // claim a line that is cut short or broken.
        if (st != S::NoMatch) return st;
    }
    // Both lists end with rule_any_line, so this is reached only when that rule also refuses the
    // text, which happens at a CR without an LF.
    return S::NoMatch;
}

} // namespace

// On anything but Matched, rest is left unwritten and out may hold parts from rules that failed,
// so both may be read only after a match. The failure may be filled even when a later rule
// matched.
ParseStatus parse_record(std::string_view text, GocadRecord& out, std::string_view& rest, ParseFailure& failure) {
    // Fast path for the lines of a mesh body.
    return run_rules(kGeneralRules, text, out, rest, failure);
}

Parse<GocadRecord> parse_record(std::string_view text) {
    Parse<GocadRecord> p;
    p.status = parse_record(text, p.value, p.rest, p.failure);
    return p;
}

ParseStatus parse_sgrid_record(std::string_view text, GocadRecord& out, std::string_view& rest,
                               ParseFailure& failure) {
    return run_rules(kSGridRules, text, out, rest, failure);
}

// Here rest is set whatever the status; after a failure it is the unchanged input. An empty word
// is a match.
Parse<std::string_view> parse_word(std::string_view text) {
    Parse<std::string_view> p;
    std::string_view s = text;
    p.status = word(s, p.value, false, p.failure);
    p.rest = s;
    return p;
}

// Reads a line like "GOCAD TSurf 1" into a kind and a version. The kind and rest are set only when
// the whole line has matched, but the version may already be written when a later step fails.
Parse<FirstLine> parse_gocad_line(std::string_view text) {
    Parse<FirstLine> p;
    auto& f = p.failure;
    std::string_view s = text;
    // f refers to p.failure, so the failure is already in place when p is copied out here.
    auto done = [&](S st) {
        p.status = st;
        return p;
    };
    S st = tag(s, "GOCAD", f);
    if (st != S::Matched) return done(st);
    st = space1(s, f);
    if (st != S::Matched) return done(st);
    const std::string_view name_at = s;
    std::string_view name;
    st = word(s, name, false, f);
    // An unquoted word also matches at the end of the text, so "TS" gets this far; without the
    // check below it would be rejected as an unknown kind although "TSurf" may be arriving.
    if (st != S::Matched) return done(st);
    // A kind name cut by the end of the buffer may still grow.
    if (s.empty()) return done(incomplete(f, 1));
    const auto kind = gocad_kind_from_name(name);
    if (!kind) return done(no_match(f, name_at, FailureKind::MapRes));
    st = space1(s, f);
    if (st != S::Matched) return done(st);
    st = number(s, p.value.version, false, f);
    if (st != S::Matched) return done(st);
    st = space0(s, f);
    if (st != S::Matched) return done(st);
    st = line_end(s, f);
    if (st != S::Matched) return done(st);
    p.value.kind = *kind;
    p.rest = s;
    return done(S::Matched);
}

// ---- Drivers ----

namespace {

// "END" and at least one white-space byte: the whole run consumed.
bool end_line(std::string_view& s) {
    // Differs from rule_end in that the white space may reach the end of the text. The driver
    // functions ask this first, so a buffer ending in "END" and a line end is finished, where
    // rule_end would wait for another byte. "END" with nothing behind it returns false and then
    // comes out as Incomplete.
    if (s.size() <= 3 || s.substr(0, 3) != "END" || !is_white(s[3])) return false;
    std::size_t n = 3;
    while (n < s.size() && is_white(s[n])) ++n;
    s.remove_prefix(n);
    return true;
}

// The form in which rule_keyword_alone returns an empty line.
bool blank_entry(const GocadRecord& r) { return r.kind == RecordKind::PropertyEntry && r.text.empty() && r.words.empty(); }

} // namespace

// Collects the records before the mesh body. The batch is emptied at the start, so its content
// must be used before the next call. If the text runs out or a record is cut, rest points to the
// first unread record and finished is not set, so the caller can add bytes behind rest and call
// again.
DriverResult parse_leading_records(std::string_view text, RecordBatch& records) {
    records.clear();
    DriverResult out;
    std::string_view s = text;
    for (;;) {
        if (s.empty()) break;
        if (end_line(s)) {
            out.finished = true;
            break;
        }
        // The slot is taken from the batch before the outcome is known, so each path that does not
        // keep the record must call drop_last, and r must not be read after that.
        GocadRecord& r = records.next();
        std::string_view rest;
        ParseFailure f;
        const S st = parse_record(s, r, rest, f);
        if (st == S::Incomplete) {
            records.drop_last();
            break;
        }
        if (st != S::Matched) {
            records.drop_last();
            out.ok = false;
            // Replaces the detailed failure by the kind Fail at the start of the record, which
            // makes from_parse_failure quote the failing lines. Records read before this one stay
            // in the batch.
            out.failure = ParseFailure{S::NoMatch, std::nullopt, s, FailureKind::Fail};
            out.rest = s;
            return out;
        }
        s = rest;
        switch (r.kind) {
        case RecordKind::Vertex:
        case RecordKind::Tetrahedron:
        case RecordKind::Triangle:
        case RecordKind::LineSegment:
        case RecordKind::GeometryPart:
            // The first mesh record ends the leading part. It is consumed as well as dropped, so
            // rest starts behind it, whereas parse_record_batch in header mode leaves such a
            // record unread.
            records.drop_last();
            out.finished = true;
            out.rest = s;
            return out;
        case RecordKind::End:
            records.drop_last();
            out.finished = true;
            out.rest = s;
            return out;
        case RecordKind::Atom:
        case RecordKind::PropertyRecord:
        case RecordKind::PropertyMap:
        case RecordKind::SplitFace:
        case RecordKind::SidedSplitFace:
        case RecordKind::SplitNodeData: break;
        case RecordKind::PropertyEntry:
            if (blank_entry(r)) records.drop_last();
            break;
        case RecordKind::Comment:
        case RecordKind::Unknown:
        case RecordKind::IgnoredSplitNodes:
        case RecordKind::IgnoredSplitFaces: records.drop_last(); break;
        }
    }
    out.rest = s;
    return out;
}

// Works like parse_leading_records but with the SGrid rules, and keeps just property entries that
// are not blank, the HEADER map and the split records.
DriverResult parse_object_body(std::string_view text, RecordBatch& records) {
    records.clear();
    DriverResult out;
    std::string_view s = text;
    for (;;) {
        if (s.empty()) break;
        if (end_line(s)) {
            out.finished = true;
            break;
        }
        GocadRecord& r = records.next();
        std::string_view rest;
        ParseFailure f;
        const S st = parse_sgrid_record(s, r, rest, f);
        if (st == S::Incomplete) {
            records.drop_last();
            break;
        }
        if (st != S::Matched) {
            records.drop_last();
            out.ok = false;
            // The failure of the last rule tried is passed on unchanged, so its error message
            // names the failure kind and quotes no lines.
            out.failure = f;
            out.rest = s;
            return out;
        }
        s = rest;
        switch (r.kind) {
        case RecordKind::End:
            records.drop_last();
            out.finished = true;
            out.rest = s;
            return out;
        case RecordKind::PropertyEntry:
            if (blank_entry(r)) records.drop_last();
            break;
        case RecordKind::PropertyMap:
            // Other maps are read to get past them correctly and then dropped.
            if (r.text != "HEADER") records.drop_last();
            break;
        case RecordKind::SplitFace:
        case RecordKind::SidedSplitFace:
        case RecordKind::SplitNodeData: break;
        default: records.drop_last(); break;
        }
    }
    out.rest = s;
    return out;
}

// Reads up to max_records records, in header mode stopping before the first mesh element. ended
// reports the END line, stopped a boundary where the caller has to switch. If neither is set, the
// text ran out, a record was cut or the limit was reached, and reading goes on at rest.
BatchResult parse_record_batch(std::string_view text, bool header_mode, RecordBatch& records,
                               std::size_t max_records) {
    records.clear();
    BatchResult out;
    std::string_view s = text;
    for (;;) {
        if (s.empty()) break;
        if (end_line(s)) {
            out.ended = true;
            break;
        }
        GocadRecord& r = records.next();
        std::string_view rest;
        // Rules that did not match write into out.failure even when a later one succeeds, so it
        // has a meaning only when ok is false.
        const S st = parse_record(s, r, rest, out.failure);
        if (st == S::Incomplete) {
            records.drop_last();
            break;
        }
        if (st != S::Matched) {
            // A failure discards the whole batch, including the good records before it; the other
            // two driver functions drop only the failing one.
            records.clear();
            out.ok = false;
            out.rest = s;
            return out;
        }
        if (header_mode) {
            if (r.kind == RecordKind::Vertex || r.kind == RecordKind::Tetrahedron || r.kind == RecordKind::Triangle ||
                r.kind == RecordKind::LineSegment) {
                // s has not been moved yet, so rest points at this very record and the next call
                // without header mode reads it again.
                records.drop_last();
                out.stopped = true;
                break;  // not consumed: the body starts here
            }
            if (r.kind == RecordKind::End) {
                records.drop_last();
                s = rest;
                out.ended = true;
                break;
            }
        }
        s = rest;
        // In both modes the part marker is consumed and stays in the batch as its last record.
        if (r.kind == RecordKind::GeometryPart) {
            out.stopped = true;
            break;
        }
        // Blank lines are removed before the size test and so do not count towards the limit.
        if (blank_entry(r)) records.drop_last();
        if (records.size() >= max_records) break;
    }
    out.rest = s;
    return out;
}

// ---- Failure conversion ----

namespace {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t cp = 0;
        const std::size_t len = utf8_char(s, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// The line at the front of `s` when a proper line end closes it inside the
// text; `after` is the text behind that line end.
std::optional<std::string_view> complete_line(std::string_view s, std::string_view& after) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\n') {
            after = s.substr(i + 1);
            return s.substr(0, i);
        }
        if (s[i] == '\r') {
            if (i + 1 < s.size() && s[i + 1] == '\n') {
                after = s.substr(i + 2);
                return s.substr(0, i);
            }
            // A stray CR before any line end means that there is no proper line, the same answer
            // as for text that stops too early.
            return std::nullopt;
        }
    }
    return std::nullopt;
}

std::string quote_failing_lines(std::string_view at) {
    std::string_view after;
    const auto first = complete_line(at, after);
    // Quotes the failing line and the one after it, and gives up with a fixed text if either is
    // cut off by the end of the input.
    if (!first) return "unknown line";
    // The next line: complete, or holding a stray CR (then left out).
    std::optional<std::string_view> second;
    {
        // Looks for the first CR or LF. LF or CR LF closes the second line, a CR as the very last
        // byte leaves it open, and a CR before any other byte leaves second empty, so that only
        // the first line is quoted.
        std::size_t i = 0;
        for (; i < after.size(); ++i) {
            if (after[i] == '\n') break;
            if (after[i] == '\r') break;
        }
        if (i == after.size()) return "unknown line";
        if (after[i] == '\n') {
            second = after.substr(0, i);
        } else if (i + 1 < after.size() && after[i + 1] == '\n') {
            second = after.substr(0, i);
        } else if (i + 1 == after.size()) {
            return "unknown line";
        }
    }
    // An unreadable first line is replaced by a fixed text, an unreadable second line is just left
    // out, so the message stays valid UTF-8.
    std::string quoted = valid_utf8(*first) ? std::string(*first) : std::string("non-utf8 string");
    if (second && valid_utf8(*second)) {
        quoted += '\n';
        quoted += *second;
    }
    if (quoted.size() > 100) {
        // The limit is 100 bytes, not characters. If a three-byte character covers bytes 99 to
        // 101, byte 100 is a continuation byte, so cut moves back to 99 and the character is
        // dropped whole. The size test above guarantees that byte 100 exists.
        std::size_t cut = 100;
        // Back to the start of a character.
        while (cut > 0 && (static_cast<unsigned char>(quoted[cut]) & 0xC0) == 0x80) --cut;
        quoted.resize(cut);
    }
    return quoted;
}

} // namespace

tev_helper::Error from_parse_failure(const ParseFailure& failure) {
    // Must be tested first, because an Incomplete failure does not set kind or at.
    if (failure.status == S::Incomplete) {
        // The level is checked beforehand so that the text is not built when debug output is off.
        if (tev_helper::log::enabled(tev_helper::log::Level::Debug, kGocadTarget)) {
            const std::string missing = failure.needed ? fmt::format("Size({})", *failure.needed) : "Unknown";
            TEV_DEBUG(kGocadTarget, "Incomplete file: " + missing);
        }
        return ParserError(parser_error::IncompleteFile{}).into_error();
    }
    // The kind that parse_leading_records sets, with at pointing to the start of the failing
    // record. Other failures give only the name of their kind.
    if (failure.status == S::NoMatch && failure.kind == FailureKind::Fail) {
        std::string message = "Parser failed at/after line/Position `" + quote_failing_lines(failure.at) + "`";
        // Logged before the next line moves the message away.
        TEV_INFO(kGocadTarget, message);
        return ParserError(parser_error::InvalidSyntax{std::move(message)}).into_error();
    }
    return ParserError(parser_error::InvalidSyntax{"Parser with message " + std::string(failure_kind_name(failure.kind))})
        .into_error();
}

} // namespace tev_parsers::gocad
