// The flat-object reader of one catalogue record. Its texts are fixed for
// every failure a record text can meet, with the line and column inside the
// record, so it is ours rather than a general JSON library's.

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "tev_helper/number_text.hpp"
#include "tev_parsers/bytes8.hpp"
#include "tev_parsers/sax_quake/parser.hpp"
#include "tev_parsers/sax_quake/read_impl.hpp"
#include "tev_parsers/slice_scan.hpp"

namespace tev_parsers::sax_quake {

namespace {

// Integer is what fits a signed 64-bit number, Unsigned the larger non-negative ones up to 64
// bits, Float the rest: 5 is Integer, 9223372036854775808 is Unsigned, 5.0 and
// -9223372036854775809 are Float.
enum class ValueKind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

// One scalar JSON value as read; arrays and objects are skipped whole.
struct Value {
    ValueKind kind = ValueKind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    // Set for Integer and Unsigned as well as Float, so a double field can take it whichever of
    // the three was read. Integers beyond 2^53 may be rounded here, while the integer members stay
    // exact.
    double number = 0.0;
    // A view into the record text, or into the reader's scratch when the
    // text held escapes (then `escaped`): valid until the next value.
    std::string_view text;
    bool escaped = false;
};

// What a value was, in the words of the type errors.
std::string unexpected_text(const Value& v) {
    switch (v.kind) {
    case ValueKind::Null: return "null";
    case ValueKind::Bool: return fmt::format("boolean `{}`", v.boolean);
    case ValueKind::Integer: return fmt::format("integer `{}`", v.integer);
    case ValueKind::Unsigned: return fmt::format("integer `{}`", v.unsigned_integer);
    case ValueKind::Float: {
        std::string s = "floating point `";
        tev_helper::append_number(s, v.number, tev_helper::kDiagnosticNumber);
        return s + "`";
    }
    case ValueKind::String: {
        std::string s = "string \"";
        for (const char c : v.text) {
            const auto u = static_cast<unsigned char>(c);
            switch (c) {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            default:
                if (u < 0x20 || u == 0x7F) s += fmt::format("\\u{{{:x}}}", u);
                else s += c;
            }
        }
        return s + "\"";
    }
    case ValueKind::Array: return "sequence";
    case ValueKind::Object: return "map";
    }
    return "value";
}

// decode_record turns the byte offset into a line and column after the message;
// deserialize_optional_number passes on the message alone.
struct Failure {
    std::string message;
    std::size_t at = 0;  // byte of the record text where reading stood
};

// A syntax or rule failure, thrown inside the record reader only and turned
// into an error value at its edge.
class Reader {
public:
    // The reader keeps a view, so the text must outlive both the reader and the views it hands out
    // for strings without escapes.
    explicit Reader(std::string_view text) : t_(text) {}

    [[nodiscard]] std::size_t pos() const { return pos_; }
    [[nodiscard]] bool at_end() const { return pos_ >= t_.size(); }
    // There is no bounds check here: the caller must know that at_end() is false.
    [[nodiscard]] char peek() const { return t_[pos_]; }

    void skip_ws() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\n' || t_[pos_] == '\r')) ++pos_;
    }

    // Places the failure at the next unread byte, which suits the end of the text and bytes that
    // were looked at but not consumed.
    [[noreturn]] void fail(std::string message) const { throw Failure{std::move(message), pos_}; }
    // For a byte already consumed: one step back makes the position name it. In {"a"1 the colon
    // check has moved on to 5, and the failure is placed at byte 4, the 1.
    [[noreturn]] void fail_before(std::string message) const {
        throw Failure{std::move(message), pos_ > 0 ? pos_ - 1 : 0};
    }

    // After the opening quote. A text without escapes is a view into the
    // record; one with escapes is decoded into `scratch` and viewed there
    // (`escaped` says which), so that plain texts are never copied here.
    std::string_view string(std::string& scratch, bool& escaped) {
        // Stays fixed for the whole string, since a text without escapes is returned as one slice
        // from here.
        const std::size_t start = pos_;
        escaped = false;
        for (;;) {
            // Runs of plain bytes (no quote, backslash, control or non-ASCII
            // byte) are passed over eight at a time.
            const std::size_t run = pos_;
            pos_ = skip_plain(pos_);
            if (escaped) scratch.append(t_.substr(run, pos_ - run));
            if (at_end()) fail("EOF while parsing a string");
            const auto c = static_cast<unsigned char>(t_[pos_]);
            if (c == '"') {
                ++pos_;
                return escaped ? std::string_view(scratch) : t_.substr(start, pos_ - 1 - start);
            }
            if (c == '\\') {
                if (!escaped) {
                    // The first escape copies what was read so far, plain runs and multi-byte
                    // characters alike. For ab\tc, "ab" is copied here, escape() adds the tab, and
                    // the next pass appends "c".
                    scratch.assign(t_.substr(start, pos_ - start));
                    escaped = true;
                }
                ++pos_;
                escape(scratch);
                continue;
            }
            if (c < 0x20) {
                ++pos_;
                fail_before("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c < 0x80) {
                if (escaped) scratch += static_cast<char>(c);
                ++pos_;
                continue;
            }
            const std::size_t n = utf8_length(c);
            // The length is tested before the slice is taken, so a sequence cut off by the end of
            // the text is invalid. With E2 82 as the last bytes, n is 3 but two bytes remain.
            if (n == 0 || pos_ + n > t_.size() || !valid_sequence(t_.substr(pos_, n))) {
                ++pos_;
                fail_before("invalid unicode code point");
            }
            if (escaped) scratch.append(t_.substr(pos_, n));
            pos_ += n;
        }
    }

    // The members of the record object: after "{" (first) or after a
    // member's value, the next key; false at the closing brace.
    bool next_key(bool first, std::string_view& key) {
        skip_ws();
        if (!first) {
            if (at_end()) fail("EOF while parsing an object");
            const char c = t_[pos_++];
            if (c == '}') return false;
            if (c != ',') fail_before("expected `,` or `}`");
            skip_ws();
            if (at_end()) fail("EOF while parsing a value");
            // Tested ahead of the quote check so that {"a":1,} is reported as a trailing comma and
            // not as a bad key.
            if (peek() == '}') {
                ++pos_;
                fail_before("trailing comma");
            }
        } else {
            if (at_end()) fail("EOF while parsing an object");
            if (peek() == '}') {
                ++pos_;
                return false;
            }
        }
        if (peek() != '"') {
            ++pos_;
            fail_before("key must be a string");
        }
        ++pos_;
        bool escaped = false;
        key = string(key_scratch_, escaped);
        return true;
    }
    void colon() {
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (t_[pos_++] != ':') fail_before("expected `:`");
    }
    // Relies on the caller having seen the brace; decode_record checks it with peek().
    void open_brace() { ++pos_; }

    // Reads one value; arrays and objects are skipped, their kind kept.
    Value value(int depth = 0) {
        skip_ws();
        if (at_end()) fail("EOF while parsing a value");
        Value v;
        const char c = peek();
        switch (c) {
        case '"':
            ++pos_;
            v.kind = ValueKind::String;
            v.text = string(value_scratch_, v.escaped);
            return v;
        // A fresh Value is already Null, so checking the word is enough.
        case 'n': ident("null"); return v;
        case 't':
            ident("true");
            v.kind = ValueKind::Bool;
            v.boolean = true;
            return v;
        case 'f':
            ident("false");
            v.kind = ValueKind::Bool;
            return v;
        case '[': skip_array(depth); v.kind = ValueKind::Array; return v;
        case '{': skip_object(depth); v.kind = ValueKind::Object; return v;
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number();
            ++pos_;
            fail_before("expected value");
        }
    }

private:
    // The first byte from `i` on that a string must look at.
    [[nodiscard]] std::size_t skip_plain(std::size_t i) const {
        // Words are loaded while eight bytes remain, which keeps the load inside the text. The
        // loop below applies the same four tests to the rest: 19 plain bytes take two words and
        // three single steps.
        while (i + 8 <= t_.size()) {
            const std::uint64_t w = bytes8::load(t_.data() + i);
            const std::uint64_t special = bytes8::equal_to(w, '"') | bytes8::equal_to(w, '\\') |
                                          bytes8::below(w, 0x20) | bytes8::non_ascii(w);
            if (special != 0) return i + bytes8::first(special);
            i += 8;
        }
        while (i < t_.size()) {
            const auto c = static_cast<unsigned char>(t_[i]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++i;
        }
        return i;
    }
    static std::size_t utf8_length(unsigned char c) {
        // C0 and C1 could begin nothing but overlong forms, and bytes above F4 nothing but code
        // points past U+10FFFF. They yield 0, as a stray continuation byte does.
        if (c >= 0xC2 && c <= 0xDF) return 2;
        if (c >= 0xE0 && c <= 0xEF) return 3;
        if (c >= 0xF0 && c <= 0xF4) return 4;
        return 0;
    }
    // Expects s to have the length utf8_length gave for its first byte. Beyond the continuation
    // bits, the second byte is limited where the lead would let in overlong forms (E0, F0),
    // surrogates (ED) or values past U+10FFFF (F4). ED A0 80 would be U+D800 and is refused.
    static bool valid_sequence(std::string_view s) {
        const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
        for (std::size_t i = 1; i < s.size(); ++i) {
            if ((b(i) & 0xC0) != 0x80) return false;
        }
        if (s.size() == 3) {
            if (b(0) == 0xE0 && b(1) < 0xA0) return false;
            if (b(0) == 0xED && b(1) >= 0xA0) return false;
        }
        if (s.size() == 4) {
            if (b(0) == 0xF0 && b(1) < 0x90) return false;
            if (b(0) == 0xF4 && b(1) >= 0x90) return false;
        }
        return true;
    }
    // Splits the code point into groups of six bits behind a lead byte: U+20AC becomes E2 82 AC.
    // It does not test for surrogates; escape() has sorted those out before calling.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Takes exactly four digits in either case, the highest first, so 00e9 gives 0xE9, and leaves
    // the reader behind the last one.
    std::uint32_t hex4() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) fail("EOF while parsing a string");
            const char c = t_[pos_++];
            std::uint32_t d = 0;
            if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
            else fail_before("invalid escape");
            v = v * 16 + d;
        }
        return v;
    }
    // After the backslash.
    void escape(std::string& out) {
        if (at_end()) fail("EOF while parsing a string");
        const char c = t_[pos_++];
        switch (c) {
        case '"': out += '"'; return;
        case '\\': out += '\\'; return;
        case '/': out += '/'; return;
        case 'b': out += '\b'; return;
        case 'f': out += '\f'; return;
        case 'n': out += '\n'; return;
        case 'r': out += '\r'; return;
        case 't': out += '\t'; return;
        case 'u': {
            const std::uint32_t first = hex4();
            // D800 to DBFF are first halves of a pair and DC00 to DFFF second halves. A second
            // half in front cannot form a character; a value outside both ranges is a code point
            // by itself.
            if (first >= 0xDC00 && first <= 0xDFFF) fail("lone leading surrogate in hex escape");
            if (first < 0xD800 || first > 0xDBFF) {
                append_utf8(out, first);
                return;
            }
            // A backslash as the very last byte may be a second escape cut short, so it counts as
            // the end of the text. Another byte in its place, or another kind of escape, means the
            // pair is broken.
            if (pos_ + 1 >= t_.size() && pos_ < t_.size() && t_[pos_] == '\\') fail("EOF while parsing a string");
            if (at_end()) fail("EOF while parsing a string");
            if (t_[pos_] != '\\' || pos_ + 1 >= t_.size() || t_[pos_ + 1] != 'u') {
                fail("unexpected end of hex escape");
            }
            pos_ += 2;
            const std::uint32_t second = hex4();
            if (second < 0xDC00 || second > 0xDFFF) fail("lone leading surrogate in hex escape");
            append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
            return;
        }
        default: fail_before("invalid escape");
        }
    }
    // Compares from the first letter on, which value() has only peeked at. For nul1 the failure is
    // placed at the 1.
    void ident(std::string_view word) {
        for (const char w : word) {
            if (at_end()) fail("EOF while parsing a value");
            if (t_[pos_++] != w) fail_before("expected ident");
        }
    }
    // Must be entered on a minus sign or a digit. The grammar is checked first and the literal
    // converted afterwards, so the conversion receives a well-formed JSON number.
    Value number() {
        const std::size_t start = pos_;
        const bool negative = t_[pos_] == '-';
        if (negative) ++pos_;
        if (at_end()) fail("EOF while parsing a value");
        if (t_[pos_] < '0' || t_[pos_] > '9') {
            ++pos_;
            fail_before("invalid number");
        }
        const auto digit = [&] { return !at_end() && t_[pos_] >= '0' && t_[pos_] <= '9'; };
        // JSON allows no leading zeros: 0.5 passes, since a point may follow the zero, but 05
        // fails.
        if (t_[pos_] == '0') {
            ++pos_;
            if (digit()) fail("invalid number");
        } else {
            while (digit()) ++pos_;
        }
        bool integral = true;
        if (!at_end() && t_[pos_] == '.') {
            integral = false;
            ++pos_;
            if (at_end()) fail("EOF while parsing a value");
            if (!digit()) {
                ++pos_;
                fail_before("invalid number");
            }
            while (digit()) ++pos_;
        }
        if (!at_end() && (t_[pos_] == 'e' || t_[pos_] == 'E')) {
            integral = false;
            ++pos_;
            if (!at_end() && (t_[pos_] == '+' || t_[pos_] == '-')) ++pos_;
            if (at_end()) fail("EOF while parsing a value");
            if (!digit()) {
                ++pos_;
                fail_before("invalid number");
            }
            while (digit()) ++pos_;
        }
        const std::string_view literal = t_.substr(start, pos_ - start);
        Value v;
        if (integral) {
            std::uint64_t magnitude = 0;
            bool overflow = false;
            for (const char c : literal.substr(negative ? 1 : 0)) {
                const auto d = static_cast<std::uint64_t>(c - '0');
                // Tested before multiplying, because unsigned arithmetic would wrap silently. At
                // the last digit of 18446744073709551615 both sides are 1844674407370955161 and it
                // passes; with a final 6 the limit drops to 1844674407370955160 and the number
                // overflows.
                if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                    overflow = true;
                    break;
                }
                magnitude = magnitude * 10 + d;
            }
            if (!overflow && !negative) {
                if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    v.kind = ValueKind::Integer;
                    v.integer = static_cast<std::int64_t>(magnitude);
                } else {
                    v.kind = ValueKind::Unsigned;
                    v.unsigned_integer = magnitude;
                }
                v.number = static_cast<double>(magnitude);
                return v;
            }
            // What gets here without overflow is negative. The magnitude 2^63 needs its own case,
            // since it has no positive signed counterpart to negate. Larger magnitudes fall
            // through to Float.
            if (!overflow && magnitude <= std::uint64_t{1} << 63) {
                v.kind = ValueKind::Integer;
                v.integer = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                                : -static_cast<std::int64_t>(magnitude);
                v.number = static_cast<double>(v.integer);
                return v;
            }
        }
        v.kind = ValueKind::Float;
        // Fractions, exponents and integers too large for the 64-bit kinds end here, with the
        // minus sign still in the literal. JSON cannot write an infinity, so an infinite result
        // means the literal exceeds the double range, as 1e400 does.
        v.number = utils::convert_decimal(literal);
        if (v.number == std::numeric_limits<double>::infinity() || v.number == -std::numeric_limits<double>::infinity()) {
            fail("number out of range");
        }
        return v;
    }
    // Calls value() for the elements, which may call back here, so the limit bounds the use of the
    // stack. Depths 0 to 127 pass: 128 nested levels are accepted and the next opening bracket
    // fails.
    void skip_array(int depth) {
        if (depth >= 128) fail("recursion limit exceeded");
        ++pos_;
        skip_ws();
        if (at_end()) fail("EOF while parsing a list");
        if (peek() == ']') {
            ++pos_;
            return;
        }
        for (;;) {
            (void)value(depth + 1);
            skip_ws();
            if (at_end()) fail("EOF while parsing a list");
            const char c = t_[pos_++];
            if (c == ']') return;
            if (c != ',') fail_before("expected `,` or `]`");
            skip_ws();
            // The end of the text after a comma is left to value(), which reports it at the top of
            // the loop.
            if (!at_end() && peek() == ']') {
                ++pos_;
                fail_before("trailing comma");
            }
        }
    }
    // Shares the depth limit with skip_array. Keys are checked as strings, but their names and
    // repeats do not matter. Reading them reuses key_scratch_, so an outer key held as a view may
    // be gone afterwards.
    void skip_object(int depth) {
        if (depth >= 128) fail("recursion limit exceeded");
        ++pos_;
        skip_ws();
        if (at_end()) fail("EOF while parsing an object");
        if (peek() == '}') {
            ++pos_;
            return;
        }
        for (;;) {
            skip_ws();
            if (at_end()) fail("EOF while parsing a value");
            if (peek() != '"') {
                ++pos_;
                fail_before("key must be a string");
            }
            ++pos_;
            bool escaped = false;
            (void)string(key_scratch_, escaped);
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            if (t_[pos_++] != ':') fail_before("expected `:`");
            (void)value(depth + 1);
            skip_ws();
            if (at_end()) fail("EOF while parsing an object");
            const char c = t_[pos_++];
            if (c == '}') return;
            if (c != ',') fail_before("expected `,` or `}`");
            skip_ws();
            if (!at_end() && peek() == '}') {
                ++pos_;
                fail_before("trailing comma");
            }
        }
    }

    std::string_view t_;
    std::size_t pos_ = 0;
    // Keys and string values are decoded into separate buffers, so an escaped text value does not
    // overwrite the escaped key before it.
    std::string key_scratch_;
    std::string value_scratch_;
};

// A number text as the optional-number rule takes it from a string: sign,
// mantissa with at least one digit, exponent; or inf, infinity, nan.
std::optional<double> string_number(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Lowers the input but not the word, so the words passed in must be lower case.
    auto lower_is = [&](std::string_view word) {
        if (s.size() != word.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
        }
        return true;
    };
    if (lower_is("inf") || lower_is("infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (lower_is("nan")) return negative ? -std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::quiet_NaN();
    // The rest is a plain decimal; its sign was taken above.
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
    const auto v = tev_helper::parse_decimal(s);
    if (!v) return std::nullopt;
    return negative ? -*v : *v;
}

// The order is tied to the switch in decode_record: 0 to 8 are the plain fields, 9 to 17 the
// optional numbers. Moving or adding a key means changing the case labels, kSlot and the field
// arrays there too.
constexpr std::array<std::string_view, 18> kKeys = {
    "erg_id",  "ergtime_utc", "ergtime_mez", "koordx",   "koordy",     "tiefe_in_m",
    "name",    "ursache",     "meldetyp",    "rechts4",  "hoch4",      "utm_east",
    "utm_north", "mag_ml",    "fehler_mag",  "fehler_hw", "fehler_rw", "fehler_tiefe_in_m"};

std::string type_error(const Value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected);
}

// An empty result can mean an absent number or a wrong type, so the caller must look at error as
// well. It is left untouched unless the type is wrong.
std::optional<double> optional_number(const Value& v, std::string& error) {
    switch (v.kind) {
    // JSON's "no value": the field is absent, the event stays.
    case ValueKind::Null: return std::nullopt;
    case ValueKind::Integer:
    case ValueKind::Unsigned:
    case ValueKind::Float: return v.number;
    // A string that string_number refuses makes the field absent and not the record invalid.
    case ValueKind::String: return string_number(v.text);
    default: error = type_error(v, "string or float or u64 or i64"); return std::nullopt;
    }
}

// Line and column of byte `at`: lines from 1, the column of the byte
// counted from 1.
std::string position(std::string_view text, std::size_t at) {
    at = std::min(at, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < at; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, at - line_start + (at < text.size() ? 1 : 0));
}

} // namespace

// Applies the rule for a record's optional numbers to a single value. Errors come back without a
// line and column.
tev_helper::Result<std::optional<double>> deserialize_optional_number(std::string_view json_value) {
    try {
        Reader r(json_value);
        const Value v = r.value();
        std::string error;
        auto out = optional_number(v, error);
        if (!error.empty()) return tev_helper::fail(error);
        return out;
    } catch (const Failure& f) {
        return tev_helper::fail(f.message);
    }
}

namespace detail {

// Collects one record from successive pieces. The state lives in s, so a string or an escape may
// be cut between two calls. Returns the index of the next opening brace outside a string without
// consuming it, or npos when the piece is used up. Starting on such a brace returns at once, so
// the caller has to step past it.
std::size_t scan_piece(std::string_view bytes, std::size_t i, PieceScan& s) {
    // 0 an ordinary byte, 1 "{", 2 "}", 3 a quote, 4 a backslash.
    static constexpr auto kClass = [] {
        std::array<std::uint8_t, 256> t{};
        t[static_cast<unsigned char>('{')] = 1;
        t[static_cast<unsigned char>('}')] = 2;
        t[static_cast<unsigned char>('"')] = 3;
        t[static_cast<unsigned char>('\\')] = 4;
        return t;
    }();
    std::size_t kept = i;  // bytes before it are in the record or past it
    // Stores the bytes from kept up to end while the record is open. Once it is closed or too long
    // they are dropped, but still set has_bytes.
    auto keep = [&](std::size_t end) {
        if (end <= kept) return;
        s.has_bytes = true;
        if (!s.closed && !s.too_long) {
            // Checked before appending, so the text does not grow past kMaxRecord here; a record
            // of exactly that length is kept.
            if (s.record.size() + (end - kept) > kMaxRecord) {
                s.too_long = true;
                s.record.clear();
            } else {
                s.record.append(bytes.substr(kept, end - kept));
            }
        }
        kept = end;
    };
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t j = i;
    while (j < n) {
        // The byte after a backslash is passed over whatever it is, so \" does not end the string.
        // The flag also covers a backslash that was the last byte of the previous piece.
        if (s.escaped) {
            s.escaped = false;
            ++j;
            continue;
        }
        const std::uint8_t k = kClass[data[j]];
        if (k == 0) {
            ++j;
            continue;
        }
        // Within a string, braces are ordinary text and must neither close the record nor start
        // the next.
        if (s.in_string) {
            if (k == 4) s.escaped = true;
            if (k == 3) s.in_string = false;
            ++j;
            continue;
        }
        if (k == 3) {
            s.in_string = true;
        } else if (k == 2 && !s.closed) {
            // The brace must be kept before closed is set, since keep() drops the bytes of a
            // closed record. From index 0 of "a":1},{ the text up to the first brace is stored,
            // the comma sets has_bytes alone, and 7 is returned.
            keep(j + 1);
            s.closed = true;
        } else if (k == 1) {
            keep(j);
            return j;
        }
        ++j;
    }
    // The rest of the piece is stored now, because the next call works on other bytes.
    keep(n);
    return std::string_view::npos;
}

// A byte search without parsing, so it also works on a record that is malformed. Both quotes must
// touch the key: "name" matches, while "utm_name" does not.
bool holds_event_key(std::string_view record) {
    for (const auto key : kKeys) {
        for (std::size_t at = record.find(key); at != std::string_view::npos; at = record.find(key, at + 1)) {
            if (at > 0 && record[at - 1] == '"' && at + key.size() < record.size() && record[at + key.size()] == '"') {
                return true;
            }
        }
    }
    return false;
}

// The text members of q are views into text or into q.decoded, so both must live as long as those
// are used. After a failure q may be partly filled.
tev_helper::Result<void> decode_record(std::string_view text, RecordFields& q) {
    Reader r(text);
    try {
        r.skip_ws();
        if (r.at_end()) r.fail("EOF while parsing a value");
        if (r.peek() != '{') {
            // The value is read first so that the error can name it: an array is reported as
            // "invalid type: sequence". If it is malformed, its own syntax error comes out
            // instead.
            const Value v = r.value();
            r.fail(type_error(v, "struct SaxonQuake"));
        }
        r.open_brace();
        std::array<bool, kKeys.size()> seen{};
        std::string_view key;
        // Records list their keys in one order: the key after the last one
        // is tried first.
        std::size_t expected = 0;
        for (bool first = true; r.next_key(first, key); first = false) {
            std::size_t k = 0;
            if (expected < kKeys.size() && kKeys[expected] == key) {
                k = expected;
            } else {
                while (k < kKeys.size() && kKeys[k] != key) ++k;
            }
            // An unknown key leaves k at 18 and this at 19, so the bound check above sends the
            // next key to the search.
            expected = k + 1;
            // The bound comes first because an unknown key has no place in seen. The key must be
            // used before r.value(), which can overwrite its buffer while skipping an object.
            if (k < kKeys.size() && seen[k]) r.fail(fmt::format("duplicate field `{}`", key));
            r.colon();
            const Value v = r.value();
            // The value of an unknown key has still been read, so its syntax counts even though
            // its content is dropped.
            if (k == kKeys.size()) continue;
            seen[k] = true;
            std::string error;
            switch (k) {
            case 0:
                // A number above the signed range has the right type but not a usable value, hence
                // the different wording. A float such as 5.0 is a type error.
                if (v.kind == ValueKind::Integer) q.erg_id = v.integer;
                else if (v.kind == ValueKind::Unsigned) error = fmt::format("invalid value: {}, expected i64", unexpected_text(v));
                else error = type_error(v, "i64");
                break;
            case 1:
            case 2:
            case 6:
            case 7:
            case 8: {
                if (v.kind != ValueKind::String) {
                    error = type_error(v, "a string");
                    break;
                }
                // Maps the key index to its place in q.decoded: name has index 6 and slot 2. The
                // zeros at 0 and 3 to 5 are fillers for keys handled in other cases.
                constexpr std::size_t kSlot[] = {0, 0, 1, 0, 0, 0, 2, 3, 4};
                std::string_view* fields[] = {nullptr, &q.ergtime_utc, &q.ergtime_mez, nullptr, nullptr,
                                              nullptr, &q.name,        &q.ursache,     &q.meldetyp};
                if (v.escaped) {
                    // The reader's scratch is reused by the next text.
                    auto& kept = q.decoded[kSlot[k]];
                    kept.assign(v.text);
                    *fields[k] = kept;
                } else {
                    *fields[k] = v.text;
                }
                break;
            }
            case 3:
            case 4:
            case 5: {
                // Integers are accepted through v.number, so 4500 is stored as 4500.0. Null and
                // number texts are refused here, unlike in the optional fields.
                if (v.kind != ValueKind::Integer && v.kind != ValueKind::Unsigned && v.kind != ValueKind::Float) {
                    error = type_error(v, "f64");
                    break;
                }
                double* fields[] = {&q.koordx, &q.koordy, &q.tiefe_in_m};
                *fields[k - 3] = v.number;
                break;
            }
            default: {
                std::optional<double>* fields[] = {&q.rechts4, &q.hoch4, &q.utm_east, &q.utm_north, &q.mag_ml,
                                                   &q.fehler_mag, &q.fehler_hw, &q.fehler_rw, &q.fehler_tiefe_in_m};
                *fields[k - 9] = optional_number(v, error);
            }
            }
            // value() stops directly behind what it read, so the position is the last byte of the
            // offending value.
            if (!error.empty()) r.fail_before(std::move(error));
        }
        for (std::size_t k = 0; k < kKeys.size(); ++k) {
            // The optional numbers must be present as well, with null for no value. The first
            // missing key in table order is named, placed at the closing brace.
            if (!seen[k]) r.fail_before(fmt::format("missing field `{}`", kKeys[k]));
        }
        r.skip_ws();
        if (!r.at_end()) r.fail("trailing characters");
    } catch (const Failure& f) {
        return tev_helper::fail(f.message + position(text, f.at));
    }
    return {};
}

// Copies the views into strings of their own, so the result no longer depends on the record text
// or on f.decoded.
SaxonQuake to_record(const RecordFields& f) {
    SaxonQuake q;
    q.erg_id = f.erg_id;
    q.ergtime_utc = std::string(f.ergtime_utc);
    q.ergtime_mez = std::string(f.ergtime_mez);
    q.koordx = f.koordx;
    q.koordy = f.koordy;
    q.tiefe_in_m = f.tiefe_in_m;
    q.name = std::string(f.name);
    q.ursache = std::string(f.ursache);
    q.meldetyp = std::string(f.meldetyp);
    q.rechts4 = f.rechts4;
    q.hoch4 = f.hoch4;
    q.utm_east = f.utm_east;
    q.utm_north = f.utm_north;
    q.mag_ml = f.mag_ml;
    q.fehler_mag = f.fehler_mag;
    q.fehler_hw = f.fehler_hw;
    q.fehler_rw = f.fehler_rw;
    q.fehler_tiefe_in_m = f.fehler_tiefe_in_m;
    return q;
}

} // namespace detail

tev_helper::Result<SaxonQuake> SaxonQuake::from_json(std::string_view text) {
    detail::RecordFields f;
    // The fields are local and the text is still in place when to_record copies from them, so no
    // view outlives its source.
    if (auto decoded = detail::decode_record(text, f); !decoded) return std::unexpected(std::move(decoded.error()));
    return detail::to_record(f);
}

} // namespace tev_parsers::sax_quake
