// The move-style reader: a SAX pass with an explicit stack builds the
// value (so a deeply nested text costs no recursion), then the line form
// and the polygon form are tried on it.

#include "tev_writers/writer_helper/move_helper.hpp"

#include <array>
#include <cstring>

#include <nlohmann/json.hpp>

#include "tev_helper/log.hpp"

namespace tev_writers::writer_helper::move_helper {

namespace {

constexpr const char* kTarget = "tev_writers::writer_helper::move_helper";

// Builds a JsonValue; refuses nesting beyond kMaxDepth.
class Builder {
public:
    using json = nlohmann::json;

    // In these callbacks the returned value steers the parser: true goes on, false ends the parse.
    bool null() { return put(JsonValue{nullptr}); }
    bool boolean(bool v) { return put(JsonValue{v}); }
    bool number_integer(json::number_integer_t v) { return put(JsonValue{static_cast<std::int64_t>(v)}); }
    // The parser reports non-negative integers here and negative ones as signed. The number
    // readers below therefore have to accept both alternatives.
    bool number_unsigned(json::number_unsigned_t v) { return put(JsonValue{static_cast<std::uint64_t>(v)}); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(JsonValue{static_cast<double>(v)}); }
    // The parser hands over its string for good, so it is moved rather than copied.
    bool string(json::string_t& v) { return put(JsonValue{std::move(v)}); }
    // JSON text has no binary values, so one arriving here is refused.
    bool binary(json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(JsonValue{JsonValue::Members{}}); }
    // Held until the value arrives, when `place` pairs the two. Repeated keys are kept as separate
    // members; Field::take notices them later.
    bool key(json::string_t& k) {
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(JsonValue{std::vector<JsonValue>{}}); }
    bool end_array() { return close(); }
    // Keeps the parser's message for read_json and stops.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error_ = ex.what();
        return false;
    }

    // Kept apart from the error text, because stopping from `open` produces no parser message.
    [[nodiscard]] bool too_deep() const { return too_deep_; }
    [[nodiscard]] const std::string& error() const { return error_; }
    // Moves the tree out, so it is good for one call, after the parse has succeeded.
    JsonValue take() { return std::move(root_); }

private:
    // Places a value in the open container (or as the root); returns where.
    JsonValue* place(JsonValue v) {
        // No open container means this is the outermost value.
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        auto& top = stack_.back()->value;
        if (auto* members = std::get_if<JsonValue::Members>(&top)) {
            // The key is used up here. The returned address lets `open` push the new container on
            // the stack.
            members->emplace_back(std::move(pending_key_), std::move(v));
            return &members->back().second;
        }
        auto& items = std::get<std::vector<JsonValue>>(top);
        items.push_back(std::move(v));
        return &items.back();
    }
    bool put(JsonValue v) {
        place(std::move(v));
        return true;
    }
    bool open(JsonValue v) {
        // Tested before anything is placed, so at most kMaxDepth containers are open at once.
        // Scalars do not count towards the depth.
        if (stack_.size() >= kMaxDepth) {
            too_deep_ = true;
            return false;
        }
        // The container is first put inside its parent and then becomes the innermost one, so what
        // follows goes into it until its end callback.
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        // Only the pointer is dropped; the finished container stays in its parent. The parser
        // reports matching ends, so the stack is not empty here.
        stack_.pop_back();
        return true;
    }

    JsonValue root_;
    // The open containers; a container's address stays put while it is
    // open, as only the innermost one grows.
    std::vector<JsonValue*> stack_;
    std::string pending_key_;
    std::string error_;
    bool too_deep_ = false;
};

// One text for every way a well-formed value can fail to be a style, so the caller does not learn
// which field was at fault.
tev_helper::Error neither() { return tev_helper::Error(std::string(kNeitherForm)); }

// ---- value forms; nullopt means the form fails

std::optional<double> as_number(const JsonValue& v) {
    // Takes all three number alternatives, so 1 and 1.0 read alike. Integers beyond 2^53 may lose
    // their lowest digits in a double.
    if (const auto* i = std::get_if<std::int64_t>(&v.value)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v.value)) return static_cast<double>(*u);
    if (const auto* d = std::get_if<double>(&v.value)) return *d;
    return std::nullopt;
}

// Accepts whole numbers from 0 to 4294967295. A value written with a fraction, even 3.0, was
// stored as a double and fails.
std::optional<std::uint32_t> as_u32(const JsonValue& v) {
    if (const auto* i = std::get_if<std::int64_t>(&v.value)) {
        if (*i >= 0 && *i <= 0xFFFFFFFFLL) return static_cast<std::uint32_t>(*i);
        return std::nullopt;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&v.value)) {
        if (*u <= 0xFFFFFFFFULL) return static_cast<std::uint32_t>(*u);
    }
    return std::nullopt;
}

std::optional<bool> as_bool(const JsonValue& v) {
    if (const auto* b = std::get_if<bool>(&v.value)) return *b;
    return std::nullopt;
}

// The reason for a bad colour is dropped here, as the form readers only need to know that it
// failed.
std::optional<Color> as_colour(const JsonValue& v) {
    const auto* s = std::get_if<std::string>(&v.value);
    if (s == nullptr) return std::nullopt;
    auto c = parse_qt_colour(*s);
    if (!c) return std::nullopt;
    return *c;
}

// Optional colour: none for null; a field error fails the form.
std::optional<std::optional<Color>> as_optional_colour(const JsonValue& v) {
    // Two levels: the outer one is empty when the field is wrong, the inner one when it is null.
    // Merging them would make a null colour fail the form.
    auto c = deserialize_optional_qt_colour(v);
    if (!c) return std::nullopt;
    return *c;
}

// The position of the name becomes the enum value, so each table must list its names in the order
// of the enumerators. Names are compared exactly, including case and spaces. Both "Dashed" and
// {"Dashed": null} give entry 1 of kLineStyles.
template <typename E, std::size_t N>
std::optional<E> as_enum(const JsonValue& v, const std::array<std::string_view, N>& names) {
    const std::string* name = std::get_if<std::string>(&v.value);
    if (name == nullptr) {
        // {"Name": null}
        const auto* members = std::get_if<JsonValue::Members>(&v.value);
        // An object counts only with a single member whose value is null; any other shape fails.
        if (members == nullptr || members->size() != 1 ||
            !std::holds_alternative<std::nullptr_t>(members->front().second.value))
            return std::nullopt;
        name = &members->front().first;
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == *name) return static_cast<E>(i);
    return std::nullopt;
}

// The order is part of the meaning, since as_enum casts the position. A new name has to go where
// its enumerator stands.
constexpr std::array<std::string_view, 17> kFillPatterns = {
    "Horizontal", "Vertical", "Forward Diagonal", "Back Diagonal", "Cross",   "Cross Diagonal",
    "Limestone",  "Granite",  "Coal",             "Sandstone",     "Shale",   "Basalt",
    "Seat Earth", "Igneous Rock", "Siltstone",    "Conglomerate",  "Solid"};
constexpr std::array<std::string_view, 6> kLineStyles = {"Solid", "Dashed", "Dotted", "Dash Dot", "Dash Dot Dot",
                                                         "Wavy"};
constexpr std::array<std::string_view, 6> kGeoLineStyles = {"",          "Undefined",  "Normal Slip", "Reverse Slip",
                                                            "Polyphase", "Strike Slip"};
constexpr std::array<std::string_view, 8> kPatternDisplays = {
    "PolygonColourBackgroundPatternColourForeground", "PolygonColourBackgroundBlackForeground",
    "TransparencyBackgroundPolygonColourForeground",  "TransparencyBackgroundPatternColourForeground",
    "PatternColourBackgroundPolygonColourForeground", "PatternColourBackgroundBlackForeground",
    "PatternColourSolid",                             "PolygonColourSolid"};
constexpr std::array<std::string_view, 3> kLateralMovements = {"Off", "Right", "Left"};

// Reads one required or optional field once; a repeat fails the form.
template <typename T>
struct Field {
    std::optional<T> value;
    // Separate from `value`, so that a second occurrence of the key is told from the first.
    bool seen = false;
    template <typename Read>
    bool take(const JsonValue& v, Read&& read) {
        if (seen) return false;
        seen = true;
        auto got = read(v);
        // An empty result means a wrong type or range, which makes the caller give up the whole
        // form.
        if (!got) return false;
        value = std::move(*got);
        return true;
    }
};

using Pairs = std::vector<const std::pair<std::string, JsonValue>*>;

// Reads the fields that both forms have in common from the members the form itself did not
// recognise. Keys unknown here too are skipped without an error. The pointers refer to the parsed
// value, which must stay alive and unchanged meanwhile.
std::optional<LineStyleJsonShared> read_shared(const Pairs& rest) {
    Field<Color> colour;
    Field<std::uint32_t> line_width, point_size;
    Field<LineStyle> line_style;
    for (const auto* p : rest) {
        const auto& [k, v] = *p;
        bool ok = true;
        if (k == "colour") ok = colour.take(v, as_colour);
        else if (k == "line_width") ok = line_width.take(v, as_u32);
        else if (k == "point_size") ok = point_size.take(v, as_u32);
        else if (k == "line_style") ok = line_style.take(v, [](const JsonValue& x) { return as_enum<LineStyle>(x, kLineStyles); });
        if (!ok) return std::nullopt;
    }
    // All four are required; none has a default.
    if (!colour.value || !line_width.value || !point_size.value || !line_style.value) return std::nullopt;
    return LineStyleJsonShared{*colour.value, *line_width.value, *point_size.value, *line_style.value};
}

// GCC 12 takes the nested optionals of the fields below for maybe
// uninitialised once they are inlined into read_style; every one starts
// empty.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<LineStyleJsonLine> read_line(const JsonValue::Members& members) {
    Field<GeoLineStyle> style;
    Field<double> interval;
    Field<bool> closed;
    // These three can be absent, null or set. Null passes as a present field with no value, while
    // an absent one leaves the default of the output struct alone.
    Field<std::optional<Color>> symbol;
    Field<std::optional<bool>> first_side;
    Field<std::optional<LateralMovement>> lateral;
    Pairs rest;
    for (const auto& m : members) {
        const auto& [k, v] = m;
        bool ok = true;
        if (k == "geo_line_style") ok = style.take(v, [](const JsonValue& x) { return as_enum<GeoLineStyle>(x, kGeoLineStyles); });
        else if (k == "geo_line_style_interval") ok = interval.take(v, as_number);
        else if (k == "closed") ok = closed.take(v, as_bool);
        else if (k == "geo_structure_sumbol_colour") ok = symbol.take(v, as_optional_colour);
        else if (k == "geo_structure_first_side")
            ok = first_side.take(v, [](const JsonValue& x) -> std::optional<std::optional<bool>> {
                // Null is a valid answer here, so it is handled before as_bool, which would refuse
                // it.
                if (std::holds_alternative<std::nullptr_t>(x.value)) return std::optional<bool>{};
                auto b = as_bool(x);
                if (!b) return std::nullopt;
                return std::optional<bool>(*b);
            });
        else if (k == "lateral movement")
            ok = lateral.take(v, [](const JsonValue& x) -> std::optional<std::optional<LateralMovement>> {
                if (std::holds_alternative<std::nullptr_t>(x.value)) return std::optional<LateralMovement>{};
                auto e = as_enum<LateralMovement>(x, kLateralMovements);
                if (!e) return std::nullopt;
                return std::optional<LateralMovement>(*e);
            });
        else rest.push_back(&m);
        if (!ok) return std::nullopt;
    }
    // The two required fields of this form. A text without them is not a line and gets its chance
    // as a polygon.
    if (!style.value || !interval.value) return std::nullopt;
    auto shared = read_shared(rest);
    if (!shared) return std::nullopt;
    LineStyleJsonLine out;
    out.geo_line_style = *style.value;
    out.geo_line_style_interval = *interval.value;
    // A missing `closed` means false, but an explicit null fails the form, because as_bool accepts
    // only true and false.
    out.closed = closed.value.value_or(false);
    if (symbol.value) out.geo_structure_symbol_colour = *symbol.value;
    if (first_side.value) out.geo_structure_first_side = *first_side.value;
    if (lateral.value) out.lateral_movement = *lateral.value;
    out.shared = *shared;
    return out;
}

// Works as read_line does, with its own keys. The background colour is the one optional field and
// may be null; the other five must be present.
std::optional<LineStyleJsonPolygon> read_polygon(const JsonValue::Members& members) {
    Field<PatternDisplay> display;
    Field<double> transparency;
    Field<FillPattern> pattern;
    Field<bool> outline;
    Field<std::optional<Color>> background;
    Field<Color> line_colour;
    Pairs rest;
    for (const auto& m : members) {
        // The bindings refer to the member itself, so nothing is copied, and the address pushed to
        // `rest` points into the parsed object.
        const auto& [k, v] = m;
        bool ok = true;
        if (k == "pattern_display") ok = display.take(v, [](const JsonValue& x) { return as_enum<PatternDisplay>(x, kPatternDisplays); });
        else if (k == "$transparency") ok = transparency.take(v, as_number);
        else if (k == "pattern") ok = pattern.take(v, [](const JsonValue& x) { return as_enum<FillPattern>(x, kFillPatterns); });
        else if (k == "use polygon out line") ok = outline.take(v, as_bool);
        else if (k == "background_colour") ok = background.take(v, as_optional_colour);
        else if (k == "polygon line colour") ok = line_colour.take(v, as_colour);
        else rest.push_back(&m);
        if (!ok) return std::nullopt;
    }
    if (!display.value || !transparency.value || !pattern.value || !outline.value || !line_colour.value)
        return std::nullopt;
    auto shared = read_shared(rest);
    if (!shared) return std::nullopt;
    LineStyleJsonPolygon out;
    out.pattern_display = *display.value;
    out.transparency = *transparency.value;
    out.pattern = *pattern.value;
    out.use_polygon_outline = *outline.value;
    if (background.value) out.background_colour = *background.value;
    out.polygon_line_colour = *line_colour.value;
    out.shared = *shared;
    return out;
}

// Malformed JSON returns the parser's own error, while valid JSON that fits neither form returns
// the common one.
tev_helper::Result<LineStyleJson> read_style(std::string_view text) {
    auto value = read_json(text);
    if (!value) return std::unexpected(std::move(value.error()));
    const auto* members = std::get_if<JsonValue::Members>(&value->value);
    if (members == nullptr) return std::unexpected(neither());
    // The order matters: each form skips keys it does not know, so an object with all the fields
    // of both is taken as a line.
    if (auto line = read_line(*members)) return LineStyleJson{std::move(*line)};
    if (auto polygon = read_polygon(*members)) return LineStyleJson{std::move(*polygon)};
    return std::unexpected(neither());
}
#pragma GCC diagnostic pop

// Unicode white space at `text[i]`: its length in bytes, 0 when none.
std::size_t space_at(std::string_view t, std::size_t i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // substr stops at the end of the text, so a sequence cut off there compares unequal instead of
    // reading past it.
    auto is = [&](std::string_view seq) { return t.substr(i, seq.size()) == seq; };
    if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
    if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") || is("\xE2\x81\x9F") ||
        is("\xE3\x80\x80"))
        return 3;
    // The length is tested before the two following bytes are read.
    if (c == 0xE2 && i + 2 < t.size() && static_cast<unsigned char>(t[i + 1]) == 0x80 &&
        static_cast<unsigned char>(t[i + 2]) >= 0x80 && static_cast<unsigned char>(t[i + 2]) <= 0x8A)
        return 3;  // U+2000 to U+200A
    return 0;
}

std::string_view trim_unicode(std::string_view t) {
    for (;;) {
        if (t.empty()) return t;
        // Goes forward one whole character at a time, so a multi-byte space is removed entirely.
        const auto n = space_at(t, 0);
        if (n == 0) break;
        t.remove_prefix(n);
    }
    for (;;) {
        if (t.empty()) return t;
        bool cut = false;
        // The last character starts at most 3 bytes before the end.
        for (std::size_t len = 1; len <= 3 && len <= t.size(); ++len) {
            const auto start = t.size() - len;
            // The length must match exactly, so that the space found ends where the text ends. For
            // a two-byte space the try with one byte sees only its second half and finds nothing;
            // the try with two bytes removes it.
            if (space_at(t, start) == len) {
                t.remove_suffix(len);
                cut = true;
                break;
            }
        }
        if (!cut) return t;
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Negative, so that callers can tell a bad character from the digit 0.
    return -1;
}

} // namespace

tev_helper::Result<JsonValue> read_json(std::string_view text) {
    Builder b;
    // Returns false both when a callback stops the parse and when the text is malformed, including
    // text left over after the value.
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b);
    // Checked first: a stop for depth leaves no parser message and would otherwise be reported as
    // malformed JSON.
    if (b.too_deep()) return std::unexpected(neither());
    if (!ok) return tev_helper::fail(b.error().empty() ? std::string("malformed JSON") : b.error());
    return b.take();
}

// Takes "#RRGGBB" or "#AARRGGBB", with white space around it ignored. Digits may be in either
// case.
tev_helper::Result<Color> parse_qt_colour(std::string_view text) {
    const auto t = trim_unicode(text);
    if (t.empty() || t.front() != '#') return tev_helper::fail("Qt-formatted colors should start with a # symbol");
    if (t.size() != 7 && t.size() != 9) return tev_helper::fail("Qt-formatted colors should be 7 or 9 characters long");
    // In the order alpha, red, green, blue. Alpha starts at 255, so the short form is opaque.
    std::array<int, 4> argb{255, 0, 0, 0};
    // The short form skips the alpha entry and starts filling at red.
    const std::size_t first = t.size() == 9 ? 0 : 1;
    for (std::size_t f = first; f < 4; ++f) {
        // The pairs start at 1, 3, 5 in the short form and at 1, 3, 5, 7 in the long one. The
        // length test above keeps `at + 1` inside the text.
        const std::size_t at = 1 + 2 * (f - first);
        const char c0 = t[at];
        const char c1 = t[at + 1];
        int v = -1;
        // A plus sign in front of a single digit is accepted as a sign, so "+f" reads as 15. A
        // plus in second place is an invalid digit.
        if (c0 == '+') {
            v = hex_digit(c1);
        } else {
            const int hi = hex_digit(c0);
            const int lo = hex_digit(c1);
            if (hi >= 0 && lo >= 0) v = hi * 16 + lo;
        }
        if (v < 0) return tev_helper::fail("Qt-formatted colors should have valid hex codes: invalid digit found in string");
        argb[f] = v;
    }
    // Scales 0 to 255 onto 0 to 1, passing alpha first: "#80FF0000" gives about 0.502, 1, 0, 0.
    return Color{static_cast<float>(argb[0]) / 255.0F, static_cast<float>(argb[1]) / 255.0F,
                 static_cast<float>(argb[2]) / 255.0F, static_cast<float>(argb[3]) / 255.0F};
}

// Null succeeds with an empty optional, and anything else that is not a string is an error. Unlike
// as_optional_colour, which calls it, this keeps the reason for the failure.
tev_helper::Result<std::optional<Color>> deserialize_optional_qt_colour(const JsonValue& value) {
    if (std::holds_alternative<std::nullptr_t>(value.value)) return std::optional<Color>{};
    const auto* s = std::get_if<std::string>(&value.value);
    if (s == nullptr) return tev_helper::fail("invalid type: expected a string");
    auto c = parse_qt_colour(*s);
    if (!c) return std::unexpected(std::move(c.error()));
    return std::optional<Color>(*c);
}

// A failure is logged with the full input text and then returned unchanged, so the caller still
// has to handle it.
tev_helper::Result<LineStyleJson> parse_move_json(std::string_view text) {
    auto style = read_style(text);
    if (!style) {
        TEV_INFO(kTarget, "Failed to parse move json", tev_helper::log::field("json", text),
                 tev_helper::log::field("error", style.error().message()));
    }
    return style;
}

} // namespace tev_writers::writer_helper::move_helper
