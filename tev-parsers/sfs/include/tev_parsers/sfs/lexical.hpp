#pragma once

// The SFS text at the level of tokens: geometry keywords, points, index
// entries and numbers of the geometry file; names, type words and value
// rows of the property file; the name that pairs the two files.
//
// Every token reader answers one of three outcomes: the token and the rest
// of the text; "more text needed" when the text ends inside a token whose
// bytes so far are all valid (the caller reads on and tries again); or a
// failure when the text cannot hold the token.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"

namespace tev_parsers::sfs {

// Geometry types of the text and parse states of the reader.
enum class SfsGeometryType : std::uint8_t {
    Point = 0,
    LineString = 1,
    Polygon = 2,
    PolyhedralSurface = 3,
    Triangle = 4,
    Tin = 5,
    MultiPoint = 6,
    MultiLineString = 7,
    MultiPolygon = 8,
    GeometryCollection = 9,
    TriangleNet = 10,
    TetrahedronNet = 11,
    TriangleIndices = 12,
    TetrahedronIndices = 13,
    Empty = 14,
};

// Kinds of one value of a property row.
enum class SfsValueKind : std::uint8_t { Float64 = 0, Float32 = 1, Int64 = 2, Bool = 3, String = 4 };

// What a reading run reads: geometry text (only Sfsp admits the nets) or
// the values block of a property file.
enum class SfsReadMode : std::uint8_t { Sfs = 0, Sfsp = 1, PropertyValues = 2 };

enum class Lex : std::uint8_t { Ok, NeedMore, Fail };

template <typename T>
struct Token {
    Lex status = Lex::Fail;
    std::string_view rest;
    T value{};
    [[nodiscard]] bool ok() const { return status == Lex::Ok; }
};

// White space of the format: space, tab, carriage return, line feed.
constexpr bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
std::string_view skip_white(std::string_view s);
bool all_white(std::string_view s);

// ---- Geometry text ----

struct Keyword {
    SfsGeometryType type = SfsGeometryType::Empty;
    bool z = false;
};

// A keyword with its blank ("point " ... "tetrahedronnet "), then an
// optional "z ". NeedMore when the text ends inside the keyword or the "z"
// check (also for an empty text).
Token<Keyword> parse_geometry_keyword(std::string_view text);

struct Opening {
    SfsGeometryType type = SfsGeometryType::Empty;  // Empty for "EMPTY"
    bool z = false;
};
// The keyword, then at once "(" or "EMPTY". `error` holds one of the fixed
// texts when `status` is Fail; NeedMore when the text ends before "(" or a
// complete "EMPTY" could be seen.
struct OpeningResult {
    Lex status = Lex::Fail;
    std::string_view rest;
    Opening value;
    std::string_view error;
};
OpeningResult parse_geometry_opening(std::string_view text, SfsGeometryType outer, SfsReadMode mode);

// One number: optional sign, digits with optional "." and digits or "."
// and digits, optional exponent; or nan, inf, infinity in any case. Out of
// range reads as ±inf or ±0. NeedMore when the text ends inside it.
Token<double> parse_number(std::string_view text);
Token<float> parse_number_f32(std::string_view text);

// Two or three numbers: at most one blank before, exactly one between, at
// most one after (consumed); some character must follow the point.
Token<std::array<double, 3>> parse_point_2d(std::string_view text);  // z = 0
Token<std::array<double, 3>> parse_point_3d(std::string_view text);
// Three or four unsigned 64-bit indices with the blank rules of a point.
Token<std::array<std::uint64_t, 4>> parse_triangle_indices(std::string_view text);  // fourth 0
Token<std::array<std::uint64_t, 4>> parse_tetrahedron_indices(std::string_view text);

// ---- Property file ----

// The name of the property file beside a geometry file: "_property"
// before the extension, or "_property_" + the numeric suffix after the last
// underscore of the stem. Works on the file name only. Fails with
// "Invalid filename (no extension)".
tev_helper::Result<std::string> property_file_name(std::string_view geometry_file_name);

// Type words to kinds; the first unknown word fails with "Unknown property
// type detected.".
tev_helper::Result<std::vector<SfsValueKind>> parse_property_type(const std::vector<std::string>& words);

// The tokens of one header line (names or type words); empty when the
// first token is not well formed.
std::vector<std::string> header_tokens(std::string_view line);

// The geometry model's column type of a kind, and back for the five
// scalar types (other types fail with "SFS parser supports only Long
// Float, Int, Sting and Bool properties.").
tev_geometry::PropertyType column_type(SfsValueKind kind);
tev_helper::Result<std::vector<SfsValueKind>> property_value_kinds(const std::vector<tev_geometry::PropertyType>& types);

// One row of the values block: one value per kind, each followed by ";" or
// ")" (the last one of the block). `closed` tells the ")".
struct PropertyRow {
    std::vector<tev_geometry::PropertyValue> values;
    bool closed = false;
};
// Reads into `row` (its vector is reused). NeedMore when the text ends
// before the row does or holds only white space.
Lex parse_property_row(std::string_view& text, const std::vector<SfsValueKind>& kinds, PropertyRow& row);

// ---- UTF-8 ----

// Length of the longest valid prefix that ends on a character boundary,
// or the error text of the first invalid sequence. A tail of 1 to 3 bytes
// that starts a character but is cut short is left out of the prefix (the
// caller carries it into the next read); `at_end` makes it an error.
struct Utf8Check {
    std::size_t valid = 0;
    std::optional<std::string> error;
};
// `base` is added to the indices of the messages (the offset of `bytes` in
// the file).
Utf8Check check_utf8(std::string_view bytes, bool at_end, std::uint64_t base = 0);

} // namespace tev_parsers::sfs
