/*
 * Turns the property lines of a grid header into typed columns and decodes big-endian binary
 * values onto them. Header lines arrive one at a time and fill the last entry of a header list.
 * That list is filtered to the readable properties, which then become plans and empty columns that
 * match index for index. Property files are opened, checked for size and positioned at their first
 * value. Their bytes are decoded in blocks of 64 values, either straight into a column's storage
 * or through a reusable chunk, and each row gets a missing bit beside its value. Region flags take
 * a separate path: their raw bytes are checked for size and handed on undecoded.
 */
#include "tev_parsers/gocad/grid_helper.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include <sys/mman.h>

#include "tev_helper/floats.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/sfs/lexical.hpp"

namespace tev_parsers::gocad::grid_helper {

namespace {

bool valid_utf8(std::string_view bytes) { return !sfs::check_utf8(bytes, true).error.has_value(); }

// Invalid UTF-8 gives no value instead of an error, so a bad optional header field merely stays
// unset. parse_property_name is the strict counterpart and fails the parse.
std::optional<std::string> text_value(std::string_view bytes) {
    if (!valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> integer_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        // std::from_chars takes a minus sign but no plus sign, so the plus is removed by hand. A
        // second sign has to be refused here, because "+-5" would otherwise lose its plus and be
        // read as -5.
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end pointer must reach the end of the text, so "12abc" and "4.0" give no value, as does
    // a number beyond 64 bits.
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return v;
}

// A number at the start of the text (sign, digits with an optional
// fraction, optional exponent); what follows it is ignored.
std::optional<double> leading_number(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digits_start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    // Digits before and after the point are counted together, so "5." and ".5" both pass while "."
    // and "-" give no value.
    std::size_t digits = i - digits_start;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t f = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        digits += i - f;
    }
    if (digits == 0) return std::nullopt;
    // The number ends here unless a complete exponent follows. The exponent is scanned with its
    // own index and accepted only if it has a digit: "1.5e3x" gives 1500, while "1.5e" and "1.5em"
    // give 1.5.
    std::size_t end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t e = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > e) end = j;
    }
    std::string_view number = text.substr(0, end);
    // At least one digit was found, so the view is not empty and front() is valid. The plus sign
    // goes because std::from_chars rejects it.
    if (number.front() == '+') number.remove_prefix(1);
    double v = 0.0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value untouched out of range.
        v = tev_helper::out_of_range_decimal(number);
    } else if (ec != std::errc()) {
        return std::nullopt;
    }
    return v;
}

// Changes ASCII letters only and ignores the locale; bytes of multi-byte UTF-8 characters pass
// through as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Converting a double outside the target range to an integer is undefined in C++, so such values
// are capped first and NaN becomes 0. The upper test uses >= because 2^63 is one more than the
// largest value, and the lower test uses < because -2^63 itself still fits. For example, 1e300
// gives the largest integer and -99999.7 gives -99999.
std::int64_t truncate_to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

} // namespace

// Fails on invalid UTF-8 where text_value would only leave the field unset, so a property with a
// broken name stops the whole header.
tev_helper::Result<std::string> parse_property_name(std::string_view bytes) {
    if (!valid_utf8(bytes)) return tev_helper::fail("Could not convert property name to utf8");
    return std::string(bytes);
}

// Applies one header line to the list. The state between calls is the list itself: PROPERTY
// appends an entry and the later lines go to the last entry, so lines must arrive in file order.
// The property number in the first value is not compared with anything. A repeated keyword
// overwrites the earlier value, and it clears the field if its own value cannot be read.
tev_helper::Result<void> apply_property_header_line(std::string_view keyword, std::span<const std::string_view> values,
                                                    GridPropertyHeaders& headers) {
    if (keyword == "ASCII_DATA_FILE") return tev_helper::fail("ASCII_DATA_FILE voxets are not supported");
    if (keyword == "PROPERTY") {
        GridPropertyHeader h;
        // A PROPERTY line without a name still adds an entry, so the lines that follow do not land
        // on the property before it. next_valid_property skips the nameless entry later.
        if (values.size() >= 2) {
            auto name = parse_property_name(values[1]);
            if (!name) return std::unexpected(std::move(name.error()));
            h.name = std::move(*name);
        }
        TEV_TRACE(kLogTarget, fmt::format("found name: {}", h.name ? fmt::format("Some(\"{}\")", *h.name) : "None"));
        headers.push_back(std::move(h));
        return {};
    }
    if (keyword == "INTERPOLATION_METHOD") {
        // Here the value is the first one on the line, with no property number before it, which is
        // why this keyword is handled ahead of the shared check for two values.
        if (values.empty() || headers.empty()) return {};
        headers.back().interpolation_method = text_value(values[0]);
        return {};
    }
    // Every other property keyword has the property number first.
    static constexpr std::string_view kKeywords[] = {"PROP_ESIZE",  "PROP_SIGNED",        "PROP_ETYPE",
                                                     "PROP_TYPE",   "PROP_FORMAT",        "PROP_STORAGE_TYPE",
                                                     "PROP_FILE",   "PROP_NO_DATA_VALUE", "PROP_ALIGNMENT",
                                                     "PROP_OFFSET",  "PROP_COLUMN_TYPE"};
    // Unknown keywords are accepted without effect, so the caller may pass on lines that do not
    // concern properties.
    if (std::find(std::begin(kKeywords), std::end(kKeywords), keyword) == std::end(kKeywords)) return {};
    // A one-value PROP_ALIGNMENT is the grid's own line, not a property's.
    if (values.size() < 2 || headers.empty()) return {};
    GridPropertyHeader& h = headers.back();
    const std::string_view v = values[1];
    if (keyword == "PROP_ESIZE") {
        h.esize = integer_value(v);
    } else if (keyword == "PROP_SIGNED") {
        h.is_signed = integer_value(v);
    } else if (keyword == "PROP_ETYPE" || keyword == "PROP_TYPE") {
        // Both spellings write the same field, so the later line wins if a header has both.
        h.etype = text_value(v);
    } else if (keyword == "PROP_FORMAT") {
        h.format = text_value(v);
    } else if (keyword == "PROP_STORAGE_TYPE") {
        h.storage_type = text_value(v);
    } else if (keyword == "PROP_FILE") {
        h.file = text_value(v);
    } else if (keyword == "PROP_NO_DATA_VALUE") {
        // Unlike the integer fields, text after the number is tolerated here: "-99999.0abc" gives
        // -99999. A value with no number at its start is an error, because the missing rows could
        // not be told apart without it.
        auto nd = leading_number(v);
        if (!nd) return tev_helper::fail("Failed to parse nodata value");
        h.no_data = *nd;
    } else if (keyword == "PROP_ALIGNMENT") {
        // The value is quoted in the error message below, so it is checked to be text first. Only
        // the exact upper-case words are accepted.
        if (!valid_utf8(v)) return tev_helper::fail("PROP_ALIGNMENT value is not valid UTF-8");
        if (v == "POINTS") {
            h.alignment = PropAlignment::Points;
        } else if (v == "CELLS") {
            h.alignment = PropAlignment::Cells;
        } else {
            return tev_helper::fail(fmt::format("Unexpected value for PROP_ALIGNMENT: {}", v));
        }
    } else if (keyword == "PROP_COLUMN_TYPE") {
        h.column_type = text_value(v);
    } else if (keyword == "PROP_OFFSET") {
        auto off = integer_value(v);
        // A negative or unreadable offset leaves the field unset, and next_valid_property then
        // uses 0.
        h.offset = off && *off >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*off)) : std::nullopt;
    }
    return {};
}

// Only an empty list fails. Headers that next_valid_property will skip still count, so passing
// this check does not promise a single usable property.
tev_helper::Result<void> require_property_headers(const GridPropertyHeaders& headers) {
    if (headers.empty()) return tev_helper::fail("No Property-Headers found");
    return {};
}

// Decides how the stored bytes are read, with the first matching rule winning: integer storage,
// then IEEE float, then a plain byte. The element size alone sets the width, so storage "Long"
// with size 2 is a two-byte integer. A result has size 1, 2, 4 or 8, which the decoders rely on
// when they divide by it. An unset size or another combination gives no layout and the property is
// skipped.
std::optional<ValueLayout> value_layout(const GridPropertyHeader& h) {
    if (!h.esize) return std::nullopt;
    const std::int64_t esize = *h.esize;
    const std::string storage = h.storage_type ? lower(*h.storage_type) : std::string();
    if (storage == "short" || storage == "long") {
        if (esize != 1 && esize != 2 && esize != 4 && esize != 8) return std::nullopt;
        // The size was limited to 1, 2, 4 or 8 above, so the narrowing cast loses nothing. Values
        // are signed only if the header gave exactly 1; an unset or different sign field means
        // unsigned.
        return ValueLayout{ValueKind::Integer, static_cast<std::uint8_t>(esize), h.is_signed == 1};
    }
    // Reached only if the storage type did not already claim the property, so an "ieee" element
    // type has no effect beside storage "short" or "long".
    if (h.etype && lower(*h.etype) == "ieee" && (esize == 4 || esize == 8))
        return ValueLayout{ValueKind::Float, static_cast<std::uint8_t>(esize), true};
    if (esize == 1) return ValueLayout{ValueKind::Byte, 1, false};
    return std::nullopt;
}

// Integers and bytes of every width widen to 64 bits, so only floats keep their stored width.
ParserPropertyType native_type(const ValueLayout& layout) {
    if (layout.kind == ValueKind::Float) return layout.esize == 8 ? ParserPropertyType::Float64 : ParserPropertyType::Float32;
    return ParserPropertyType::Int64;
}

namespace {

// A column type named in the header is honoured only if the stored layout fits it, with exact
// spelling. "Timestamp" on a signed 8-byte integer is taken, but on a 4-byte integer it gives
// nothing and column_type_of falls back to Int64.
std::optional<ParserPropertyType> named_type(const GridPropertyHeader& h, const ValueLayout& l) {
    if (!h.column_type) return std::nullopt;
    const std::string_view t = *h.column_type;
    const bool int8 = l.kind == ValueKind::Integer && l.esize == 8 && l.is_signed;
    if (t == "Bool" && l.esize == 1 && l.kind != ValueKind::Float) return ParserPropertyType::Bool;
    if (t == "Timestamp" && int8) return ParserPropertyType::Timestamp;
    if (t == "Int64" && int8) return ParserPropertyType::Int64;
    if (t == "Float64" && l.kind == ValueKind::Float && l.esize == 8) return ParserPropertyType::Float64;
    if (t == "Float32" && l.kind == ValueKind::Float && l.esize == 4) return ParserPropertyType::Float32;
    return std::nullopt;
}

} // namespace

ParserPropertyType column_type_of(const GridPropertyHeader& h, const ValueLayout& l) {
    return named_type(h, l).value_or(native_type(l));
}


// Compares bit patterns with the lowest double and the lowest float widened to double.
// decode_floating uses the answer to choose between the bitwise test and the tolerance test.
bool is_exact_no_data(double no_data) {
    const auto bits = std::bit_cast<std::uint64_t>(no_data);
    return bits == std::bit_cast<std::uint64_t>(std::numeric_limits<double>::lowest()) ||
           bits == std::bit_cast<std::uint64_t>(static_cast<double>(std::numeric_limits<float>::lowest()));
}

// next_valid_property leaves these properties out without a warning, as it does not treat them as
// ordinary columns. The names are case-sensitive and apply to GSurf grids only.
bool is_height_property(const GridPropertyHeader& h, GridKind kind) {
    return kind == GridKind::GSurf && h.name && (*h.name == "W" || *h.name == "Z");
}

// Keeps the header order and drops what cannot be read, with a warning for each dropped property
// except heights. An unreadable property is therefore no error, and the result may be empty.
std::vector<SelectedProperty> next_valid_property(const GridPropertyHeaders& headers, GridKind kind,
                                                  PropAlignment grid_alignment) {
    std::vector<SelectedProperty> out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const GridPropertyHeader& h = headers[i];
        if (is_height_property(h, kind)) continue;
        // The number in the message counts from 1, so the nameless third header is shown as
        // "number 3".
        const std::string shown = h.name ? *h.name : fmt::format("number {}", i + 1);
        if (!h.name || !h.file) {
            TEV_WARN(kLogTarget, fmt::format("Grid property {} is skipped: it has no name or no PROP_FILE", shown),
                     tev_helper::log::field("desktop", true));
            continue;
        }
        auto layout = value_layout(h);
        if (!layout) {
            TEV_WARN(kLogTarget,
                     fmt::format("Grid property {} is skipped: its storage type, element size and type are not "
                                 "supported",
                                 shown),
                     tev_helper::log::field("desktop", true));
            continue;
        }
        // A regular grid's samples are its cells: a property on its points
        // and one on its cells both hold one value per sample, and keep
        // their own alignment. A structured grid has one alignment.
        const bool regular = kind != GridKind::SGrid;
        if (h.alignment && *h.alignment != grid_alignment && !regular) {
            TEV_WARN(kLogTarget,
                     fmt::format("Grid property {} is skipped: its alignment differs from the grid's", shown),
                     tev_helper::log::field("desktop", true));
            continue;
        }
        // An SGrid property that reaches this line either agrees with the grid or states no
        // alignment, so the grid's value is right for both. Other grids let the property's own
        // alignment win and use the grid's as the default.
        const PropAlignment alignment = regular ? h.alignment.value_or(grid_alignment) : grid_alignment;
        // The position in the full header list is stored too, because skipped headers make it
        // differ from the position in this result.
        out.push_back(SelectedProperty{i, *h.name, *h.file, alignment, *layout, column_type_of(h, *layout),
                                       h.offset.value_or(0), h.no_data});
    }
    return out;
}

// Builds one plan and one column for each selected property, in the same order, so plans[i]
// describes columns[i]. A declaration that cannot be turned into a column fails the whole call.
tev_helper::Result<GridColumns> grid_columns(std::vector<SelectedProperty> selected,
                                             std::span<const CrossParseProperty> declarations) {
    GridColumns out;
    out.plans.reserve(selected.size());
    out.columns.reserve(selected.size());
    for (auto& s : selected) {
        // The first declaration with a matching file name wins. Without one, the column takes the
        // property's own name and native type.
        const auto decl = std::find_if(declarations.begin(), declarations.end(),
                                       [&](const CrossParseProperty& d) { return d.name_in_file == s.name; });
        tev_geometry::Property column;
        if (decl != declarations.end()) {
            auto c = new_parser_property(*decl, s.name, s.native);
            if (!c) return std::unexpected(std::move(c.error()));
            column = std::move(*c);
        } else {
            column = tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(to_property_type(s.native), s.name));
        }
        PropertyPlan plan;
        // The type is read back from the finished column, since a declaration may ask for another
        // type than the file's. It decides whether the no-data value is kept as an integer or a
        // double, and the decoders look for exactly that kind.
        plan.column_type = column.type();
        if (plan.column_type == tev_geometry::PropertyType::Integer ||
            plan.column_type == tev_geometry::PropertyType::Bool ||
            plan.column_type == tev_geometry::PropertyType::Timestamp) {
            // The no-data value is truncated the same way integer_of truncates float data, so both
            // sides still meet: a stored -9999.5 and a no-data value of -9999.5 both become -9999.
            // If the header gives none, -9999 is used.
            plan.no_data = NoData{s.no_data ? truncate_to_i64(*s.no_data) : std::int64_t{-9999}};
        } else {
            plan.no_data = NoData{s.no_data.value_or(-9999.0)};
        }
        plan.cell_aligned = s.alignment == PropAlignment::Cells;
        // Cell values are the grid's primitives.
        if (plan.cell_aligned) column.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        // Moved only now because the name, no-data value and alignment are read from it above.
        plan.property = std::move(s);
        out.plans.push_back(std::move(plan));
        out.columns.push_back(std::move(column));
    }
    return out;
}

// ---- Decoding ----

namespace {

// The unsigned word of a value's width.
template <typename T>
using WordOf = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                  std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                     std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

// One big-endian value at `p`; a plain load and a byte swap, which the
// compiler turns into one instruction (or a vector shuffle in a loop).
template <typename T>
[[gnu::always_inline]] inline T load_be(const std::uint8_t* p) {
    using U = WordOf<T>;
    U u = 0;
    // The pointer may sit at any byte address, so the value is copied out instead of read through
    // a cast pointer. The swap is done on the unsigned word, and only the final word is viewed as
    // T. On a little-endian machine the bytes 00 00 01 02 load as 0x02010000 and swap to
    // 0x00000102, which is 258.
    std::memcpy(&u, p, sizeof(U));
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (sizeof(U) == 2) u = __builtin_bswap16(u);
        if constexpr (sizeof(U) == 4) u = __builtin_bswap32(u);
        if constexpr (sizeof(U) == 8) u = __builtin_bswap64(u);
    }
    return std::bit_cast<T>(u);
}

// A file value as an integer column's integer: integers exactly (unsigned
// 64-bit values beyond the column's range keep its largest value), floats
// truncated toward zero.
template <typename Src>
[[gnu::always_inline]] inline std::int64_t integer_of(Src v) {
    if constexpr (std::is_floating_point_v<Src>) {
        return truncate_to_i64(static_cast<double>(v));
    } else if constexpr (std::is_same_v<Src, std::uint64_t>) {
        // A plain cast would turn 2^63 and above into negative numbers, which could also match a
        // negative no-data value.
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(v);
    } else {
        return static_cast<std::int64_t>(v);
    }
}

// A file value as a double: floats widened, integers through their
// integer value.
template <typename Src>
[[gnu::always_inline]] inline double double_of(Src v) {
    if constexpr (std::is_floating_point_v<Src>) {
        return static_cast<double>(v);
    } else {
        // Going through integer_of gives large unsigned 64-bit values the same capped number an
        // integer column would hold. Integers beyond 2^53 may be rounded by the step to double.
        return static_cast<double>(integer_of(v));
    }
}

// The float tolerance of `tev_helper::floats::approx_eq`, without its
// trace event, which would cost a call per value here.
// A float as a widening and a narrowing conversion leave it: a signalling
// NaN turns quiet, every other value stays. Spelled out, because the
// compiler may drop the pair of conversions.
[[gnu::always_inline]] inline float quiet_nan(float f) {
    const auto u = std::bit_cast<std::uint32_t>(f);
    // Without its sign bit, a float is NaN exactly when its bits exceed those of infinity. Setting
    // the top fraction bit makes it quiet: 0x7f800001 becomes 0x7fc00001, while infinity,
    // 0x7f800000, is left alone.
    const bool nan = (u & 0x7fffffffU) > 0x7f800000U;
    return std::bit_cast<float>(u | (nan ? 0x00400000U : 0U));
}

// Both sides are evaluated (no branch), so that a loop over it vectorises.
[[gnu::always_inline]] inline bool near_no_data(double x, double nd) {
    // True when x lies strictly within the tolerance of nd on both sides. A NaN makes both
    // comparisons false, so a NaN in the data counts as a present value.
    return static_cast<bool>(static_cast<unsigned>((x - nd) + tev_helper::floats::kApproxTolerance > 0.0) &
                             static_cast<unsigned>((nd - x) + tev_helper::floats::kApproxTolerance > 0.0));
}

// Adds `n` present rows to `bits`: whole words at a time once the end is
// at a word boundary.
void extend_present(tev_geometry::MissingBits& bits, std::size_t n) {
    // Built once on first use and shared by later calls; the language makes this initialisation
    // safe across threads.
    static const tev_geometry::MissingBits kWord = [] {
        tev_geometry::MissingBits b;
        for (int i = 0; i < 64; ++i) b.push(false);
        return b;
    }();
    // 64 words of 64 rows, so 4096 present rows in one append. This local name hides nothing
    // needed here, but it is not the constant kBlock further down, which is a count of 64 values.
    static const tev_geometry::MissingBits kBlock = [] {
        tev_geometry::MissingBits b;
        for (int i = 0; i < 64; ++i) b.append(kWord);
        return b;
    }();
    bits.reserve(n);
    // Single pushes up to the next word boundary, so the appends below start on a whole word. With
    // 10 rows held and 200 to add, 54 are pushed here, two words add 128 and the last loop pushes
    // 18.
    while (n > 0 && (bits.size() & 63U) != 0) {
        bits.push(false);
        --n;
    }
    for (; n >= kBlock.size(); n -= kBlock.size()) bits.append(kBlock);
    for (; n >= 64; n -= 64) bits.append(kWord);
    for (; n > 0; --n) bits.push(false);
}

// The decoders are built twice on x86-64: for the baseline and for AVX2,
// whose byte shuffles swap a vector of values at once; the loader picks
// one by the processor.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define GOCAD_DECODE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define GOCAD_DECODE_CLONES
#endif
// Everything a decoder calls is inlined into it, so that it is built for
// the decoder's processor too.
#define GOCAD_DECODE_INLINE __attribute__((always_inline))

// How a decoded value is found to be the no-data value: never (no
// no-data value of the column's kind), equal as an integer, equal bit for
// bit as a double, or within the float tolerance.
enum class NoDataTest : std::uint8_t { Never, Equal, Bits, Near };

// One block of at most kBlock values of type Src onto `o`: converted by
// `convert` to the form the no-data test sees, stored by `store`. Answers
// the block's no-data rows, bit j for row j (their slots are cleared by
// the caller). Plain loops without a branch per value over pointers that do not
// alias, so that the compiler vectorises them (a full block has a constant
// count).
constexpr std::size_t kBlock = 64;

// Mid is the type in which values are compared, Out the type that is stored. The mid buffer needs
// room for m values and is left untouched when nothing is tested. The count comes as a template
// type so that a full block can pass a compile-time constant.
template <typename Src, typename Mid, NoDataTest kTest, typename Out, typename Count, typename Convert,
          typename Store, typename Gone>
[[gnu::always_inline]] inline std::uint64_t decode_block(const std::uint8_t* __restrict p, Out* __restrict o,
                                                Mid* __restrict mid, Count m, Convert convert, Store store,
                                                Gone gone) {
    if constexpr (kTest == NoDataTest::Never) {
        for (std::size_t j = 0; j < m; ++j) o[j] = store(convert(load_be<Src>(p + j * sizeof(Src))));
        return 0;
    } else {
        for (std::size_t j = 0; j < m; ++j) mid[j] = convert(load_be<Src>(p + j * sizeof(Src)));
        std::uint64_t word = 0;
        // The answer is widened to 64 bits before the shift, since j goes up to 63. If rows 0 and
        // 3 hold the no-data value, the word is 1001 in binary, which is 9.
        for (std::size_t j = 0; j < m; ++j) word |= static_cast<std::uint64_t>(gone(mid[j])) << j;
        for (std::size_t j = 0; j < m; ++j) o[j] = store(mid[j]);
        return word;
    }
}

// Decodes `n` values of type Src onto `out` (room for them) and appends
// their missing rows to `bits`; a missing row's slot holds 0.
template <typename Src, typename Mid, NoDataTest kTest, typename Out, typename Convert, typename Store>
[[gnu::always_inline]] inline void decode_run(const std::uint8_t* bytes, std::size_t n, Out* out,
                                              tev_geometry::MissingBits& bits, bool& any, Mid nd,
                                              std::uint64_t nd_bits, Convert convert, Store store) {
    // The row index of the first new value, taken before the bits grow. All rows are then added as
    // present and only the missing ones are flipped, so the cost of marking follows the number of
    // missing rows.
    const std::size_t first = bits.size();
    extend_present(bits, n);
    auto gone = [nd, nd_bits](Mid x) GOCAD_DECODE_INLINE {
        if constexpr (kTest == NoDataTest::Equal) {
            return x == nd;
        } else if constexpr (kTest == NoDataTest::Bits) {
            return std::bit_cast<std::uint64_t>(x) == nd_bits;
        } else if constexpr (kTest == NoDataTest::Near) {
            return near_no_data(x, nd);
        } else {
            return false;
        }
    };
    alignas(64) Mid mid[kBlock];
    for (std::size_t k0 = 0; k0 < n; k0 += kBlock) {
        const std::uint8_t* p = bytes + k0 * sizeof(Src);
        Out* o = out + k0;
        const std::size_t m = std::min(kBlock, n - k0);
        std::uint64_t word =
            m == kBlock ? decode_block<Src, Mid, kTest>(p, o, mid, std::integral_constant<std::size_t, kBlock>{},
                                                        convert, store, gone)
                        : decode_block<Src, Mid, kTest>(p, o, mid, m, convert, store, gone);
        // The flag is only ever raised, so it gathers the answer over several calls; the caller
        // sets it to false at the start.
        if (word != 0) any = true;
        // Visits the set bits from the lowest up, clearing one each turn. With first = 100, k0 =
        // 64 and word = 9, slots 64 and 67 are zeroed and bits 164 and 167 are set.
        for (; word != 0; word &= word - 1) {
            const auto j = static_cast<std::size_t>(std::countr_zero(word));
            o[j] = Out{};
            bits.set(first + k0 + j, true);
        }
    }
}

// Calls `f` with the source type of a layout (as std::type_identity).
template <typename F>
[[gnu::always_inline]] inline void with_source(const ValueLayout& l, F&& f) {
    // Relies on value_layout for valid sizes: a float that is not 8 bytes is read as 4, and an
    // integer that is not 1, 2 or 4 bytes is read as 8. A byte is unsigned whatever its sign field
    // says.
    if (l.kind == ValueKind::Float) {
        if (l.esize == 8) return f(std::type_identity<double>{});
        return f(std::type_identity<float>{});
    }
    if (l.kind == ValueKind::Byte) return f(std::type_identity<std::uint8_t>{});
    switch (l.esize) {
    case 1: return l.is_signed ? f(std::type_identity<std::int8_t>{}) : f(std::type_identity<std::uint8_t>{});
    case 2: return l.is_signed ? f(std::type_identity<std::int16_t>{}) : f(std::type_identity<std::uint16_t>{});
    case 4: return l.is_signed ? f(std::type_identity<std::int32_t>{}) : f(std::type_identity<std::uint32_t>{});
    default: return l.is_signed ? f(std::type_identity<std::int64_t>{}) : f(std::type_identity<std::uint64_t>{});
    }
}

// A float column compares as a double: the staged forms' no-data values
// bit for bit (a value next to them is a real value), others within the
// tolerance of other writers' files.
template <typename Src, typename Out, typename Convert, typename Store>
[[gnu::always_inline]] inline void decode_floating(const std::uint8_t* p, std::size_t n, const NoData& no_data, Out* out,
                     tev_geometry::MissingBits& bits, bool& any, Convert convert, Store store) {
    const auto* nd = std::get_if<double>(&no_data.value);
    // A plan that holds an integer here has no value a float column could compare with, so no row
    // is marked missing.
    if (nd == nullptr) {
        decode_run<Src, double, NoDataTest::Never>(p, n, out, bits, any, 0.0, 0, convert, store);
    } else if (is_exact_no_data(*nd)) {
        decode_run<Src, double, NoDataTest::Bits>(p, n, out, bits, any, *nd, std::bit_cast<std::uint64_t>(*nd),
                                                  convert, store);
    } else {
        decode_run<Src, double, NoDataTest::Near>(p, n, out, bits, any, *nd, 0, convert, store);
    }
}

} // namespace

// Decodes onto integer storage, also used for Bool and Timestamp rows. The output must have room
// for every whole value in the bytes and must not overlap them. The missing bits grow by the same
// number of rows, so the caller has to keep values and bits the same length.
GOCAD_DECODE_CLONES void decode_values_into(std::span<const std::uint8_t> bytes, const ValueLayout& layout,
                                            const NoData& no_data, bool bools, std::int64_t* out, tev_geometry::MissingBits& missing, bool& any_missing) {
    const std::size_t n = bytes.size() / layout.esize;
    const auto* nd = std::get_if<std::int64_t>(&no_data.value);
    with_source(layout, [&]<typename Src>(std::type_identity<Src>) GOCAD_DECODE_INLINE {
        auto convert = [](Src v) GOCAD_DECODE_INLINE { return integer_of(v); };
        auto same = [](std::int64_t x) GOCAD_DECODE_INLINE { return x; };
        // Used as the store step, after the no-data test has seen the raw integer. With a no-data
        // value of 255, a stored 255 is missing and a stored 7 becomes 1; converting first would
        // make both of them 1.
        auto to_bool = [](std::int64_t x) GOCAD_DECODE_INLINE { return std::int64_t{x != 0 ? 1 : 0}; };
        if (nd == nullptr && bools) {
            decode_run<Src, std::int64_t, NoDataTest::Never>(bytes.data(), n, out, missing, any_missing, 0, 0, convert,
                                                             to_bool);
        } else if (nd == nullptr) {
            decode_run<Src, std::int64_t, NoDataTest::Never>(bytes.data(), n, out, missing, any_missing, 0, 0, convert,
                                                             same);
        } else if (bools) {
            decode_run<Src, std::int64_t, NoDataTest::Equal>(bytes.data(), n, out, missing, any_missing, *nd, 0,
                                                             convert, to_bool);
        } else {
            decode_run<Src, std::int64_t, NoDataTest::Equal>(bytes.data(), n, out, missing, any_missing, *nd, 0,
                                                             convert, same);
        }
    });
}

// Same contract as the integer form for room and missing bits. Doubles are stored as read, and the
// other sources are widened by double_of.
GOCAD_DECODE_CLONES void decode_values_into(std::span<const std::uint8_t> bytes, const ValueLayout& layout,
                                            const NoData& no_data, double* out, tev_geometry::MissingBits& missing, bool& any_missing) {
    const std::size_t n = bytes.size() / layout.esize;
    with_source(layout, [&]<typename Src>(std::type_identity<Src>) GOCAD_DECODE_INLINE {
        decode_floating<Src>(bytes.data(), n, no_data, out, missing, any_missing,
                             [](Src v) GOCAD_DECODE_INLINE { return double_of(v); }, [](double x) GOCAD_DECODE_INLINE { return x; });
    });
}

GOCAD_DECODE_CLONES void decode_values_into(std::span<const std::uint8_t> bytes, const ValueLayout& layout,
                                            const NoData& no_data, float* out, tev_geometry::MissingBits& missing, bool& any_missing) {
    const std::size_t n = bytes.size() / layout.esize;
    with_source(layout, [&]<typename Src>(std::type_identity<Src>) GOCAD_DECODE_INLINE {
        // The float as the column holds it, compared as a double.
        auto convert = [](Src v) GOCAD_DECODE_INLINE {
            // Each source is first brought to float precision, so the no-data test sees what the
            // column will hold. The integer 16777217, for example, is tested and stored as
            // 16777216. The store step can then narrow back to float without further loss.
            if constexpr (std::is_same_v<Src, float>) {
                return static_cast<double>(quiet_nan(v));
            } else if constexpr (std::is_floating_point_v<Src>) {
                return static_cast<double>(static_cast<float>(v));
            } else {
                return static_cast<double>(static_cast<float>(integer_of(v)));
            }
        };
        decode_floating<Src>(bytes.data(), n, no_data, out, missing, any_missing, convert,
                             [](double x) GOCAD_DECODE_INLINE { return static_cast<float>(x); });
    });
}

// Appends to the chunk without clearing it. The chunk's type must be set beforehand, as it picks
// the vector that is filled; types without a case of their own go to the float vector. Bytes after
// the last whole value are dropped.
void decode_values(std::span<const std::uint8_t> bytes, const ValueLayout& layout, const NoData& no_data,
                   ValueChunk& out) {
    using tev_geometry::PropertyType;
    const std::size_t n = bytes.size() / layout.esize;
    bytes = bytes.first(n * layout.esize);
    switch (out.type) {
    case PropertyType::Integer:
    case PropertyType::Timestamp:
    case PropertyType::Bool: {
        const std::size_t base = out.ints.size();
        // Resizing may move the vector, so the output pointer is worked out from the base index
        // only afterwards.
        out.ints.resize(base + n);
        decode_values_into(bytes, layout, no_data, out.type == PropertyType::Bool, out.ints.data() + base,
                           out.missing, out.any_missing);
        break;
    }
    case PropertyType::Float64: {
        const std::size_t base = out.doubles.size();
        out.doubles.resize(base + n);
        decode_values_into(bytes, layout, no_data, out.doubles.data() + base, out.missing, out.any_missing);
        break;
    }
    default: {
        const std::size_t base = out.floats.size();
        out.floats.resize(base + n);
        decode_values_into(bytes, layout, no_data, out.floats.data() + base, out.missing, out.any_missing);
        break;
    }
    }
}

#undef GOCAD_DECODE_CLONES
#undef GOCAD_DECODE_INLINE

// Moves a decoded chunk to the end of a column. The two types must agree, because the chunk's type
// selects both the chunk vector and the alternative of the column's variant. The std::get indices
// depend on the order of those alternatives.
tev_helper::Result<void> append_chunk(tev_geometry::Property& column, const ValueChunk& chunk) {
    using tev_geometry::PropertyType;
    auto fill = [&](auto& handle, const auto& values) -> tev_helper::Result<void> {
        using Handle = std::remove_cvref_t<decltype(handle)>;
        using V = std::remove_cvref_t<decltype(handle.get())>::value_type;
        auto& col = handle.make_mut();
        // The type check is what makes the static_cast below valid. Columns with another storage
        // take the slower route of pushing row by row.
        if (col.storage_type() == typeid(tev_geometry::BufferedPropertyValues<V>)) {
            // Straight into the masked storage: no virtual call per row.
            // Room grows geometrically: raising it by each chunk alone
            // would copy the column once per chunk.
            // The chunk's values and missing bits move in whole runs.
            auto& masked = *static_cast<tev_geometry::BufferedPropertyValues<V>*>(col.storage());
            if (masked.values.capacity() < masked.values.size() + chunk.size())
                masked.values.reserve(std::max(masked.values.capacity() * 2, masked.values.size() + chunk.size()));
            masked.values.insert(masked.values.end(), values.begin(),
                                 values.begin() + static_cast<std::ptrdiff_t>(chunk.size()));
            // Values and missing bits must grow together, since a row is found at the same index
            // in both.
            masked.missing.append(chunk.missing);
        } else {
            for (std::size_t i = 0; i < chunk.size(); ++i)
                col.push(chunk.missing.get(i) ? std::nullopt : std::optional<V>(static_cast<V>(values[i])));
        }
        (void)sizeof(Handle);
        return {};
    };
    auto& data = column.data();
    if (chunk.type != column.type())
        return tev_helper::fail("Either non-numeric property or mismatch between property and no-data type.");
    switch (chunk.type) {
    case PropertyType::Integer: return fill(std::get<0>(data), chunk.ints);
    case PropertyType::Float64: return fill(std::get<1>(data), chunk.doubles);
    case PropertyType::Float32: return fill(std::get<2>(data), chunk.floats);
    case PropertyType::Bool: {
        auto& col = std::get<3>(data).make_mut();
        col.reserve(chunk.size());
        // The stored 0 of a missing row looks like false, so the missing bit is asked first and
        // such a row becomes an empty optional.
        for (std::size_t i = 0; i < chunk.size(); ++i)
            col.push(chunk.missing.get(i) ? std::nullopt : std::optional<bool>(chunk.ints[i] != 0));
        return {};
    }
    case PropertyType::Timestamp: {
        auto& col = std::get<9>(data).make_mut();
        col.reserve(chunk.size());
        // The decoded integers are taken as milliseconds. A missing row is pushed as empty, so its
        // 0 does not turn into a real time.
        for (std::size_t i = 0; i < chunk.size(); ++i)
            col.push(chunk.missing.get(i) ? std::nullopt
                                          : std::optional(tev_geometry::timestamp_from_millis(chunk.ints[i])));
        return {};
    }
    default: return tev_helper::fail("Either non-numeric property or mismatch between property and no-data type.");
    }
}

namespace {

// Asks for large pages over the whole pages of [p, p + bytes): the advice
// numpy gives its own large arrays. Only an advice: where it is refused
// the memory stays as it is.
void advise_large_pages(const void* p, std::size_t bytes) {
#if defined(MADV_HUGEPAGE)
    constexpr std::size_t kPage = 4096;
    // Blocks under 4 MiB are left alone, which also covers a column that has reserved little or
    // nothing.
    if (p == nullptr || bytes < (std::size_t{4} << 20U)) return;
    // madvise needs a page-aligned start, and the range must not reach into neighbouring memory,
    // so the start is rounded up and the end down. A block of 0x400000 bytes at 0x1010 gives the
    // range 0x2000 to 0x401000.
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~std::uintptr_t{kPage - 1};
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~std::uintptr_t{kPage - 1};
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

// The masked storage of a numeric column, or null.
template <std::size_t kIndex>
auto* masked_storage(tev_geometry::Property& column) {
    auto& col = std::get<kIndex>(column.data()).make_mut();
    using V = std::remove_cvref_t<decltype(col)>::value_type;
    // Null tells the caller to use the general path. The kIndex must be the variant alternative
    // that the column really holds, or std::get throws.
    return col.storage_type() == typeid(tev_geometry::BufferedPropertyValues<V>)
               ? static_cast<tev_geometry::BufferedPropertyValues<V>*>(col.storage())
               : nullptr;
}

template <std::size_t kIndex>
void reserve_masked(tev_geometry::Property& column) {
    if (auto* masked = masked_storage<kIndex>(column)) {
        using V = typename std::remove_cvref_t<decltype(masked->values)>::value_type;
        // Uses the capacity, not the size, because the advice is meant for reserved memory that
        // has yet to be filled.
        advise_large_pages(masked->values.data(), masked->values.capacity() * sizeof(V));
        advise_large_pages(masked->missing.words().data(), masked->missing.words().capacity() * 8);
    }
}

// Decodes onto the end of a numeric column's masked storage; false when
// the column has other storage.
template <std::size_t kIndex, typename Decode>
bool decode_masked(tev_geometry::Property& column, std::size_t n, Decode decode) {
    auto* masked = masked_storage<kIndex>(column);
    if (masked == nullptr) return false;
    auto& values = masked->values;
    const std::size_t base = values.size();
    // At least doubles when room runs out, so many small pieces do not copy the column each time.
    // After an exact reserve_column this branch is not taken.
    if (values.capacity() < base + n) values.reserve(std::max(values.capacity() * 2, base + n));
    values.resize(base + n);
    // The decoders need a flag to write to, but it is not used further here, since the missing
    // bits already record the rows.
    bool any = false;
    decode(values.data() + base, masked->missing, any);
    return true;
}

} // namespace

// Call this before decoding. The reserve has to come first, as the large-page advice applies to
// the memory it obtains. Column types other than the three numeric ones get the reserve alone.
void reserve_column(tev_geometry::Property& column, std::uint64_t count) {
    using tev_geometry::PropertyType;
    tev_geometry::column_mut(column.data()).reserve(static_cast<std::size_t>(count));
    switch (column.type()) {
    case PropertyType::Integer: reserve_masked<0>(column); break;
    case PropertyType::Float64: reserve_masked<1>(column); break;
    case PropertyType::Float32: reserve_masked<2>(column); break;
    default: break;
    }
}

// Decodes one piece of a property file onto the end of its column. Integer and float columns with
// masked storage are written directly; Bool, Timestamp and columns with other storage go through
// the chunk, which is scratch space the caller can reuse between calls.
tev_helper::Result<void> decode_onto_column(tev_geometry::Property& column, std::span<const std::uint8_t> bytes,
                                            const PropertyPlan& plan, ValueChunk& chunk) {
    using tev_geometry::PropertyType;
    // Checked before the switch, because the plan's type picks the variant alternative that
    // decode_masked opens.
    if (plan.column_type != column.type())
        return tev_helper::fail("Either non-numeric property or mismatch between property and no-data type.");
    const ValueLayout& layout = plan.property.layout;
    const std::size_t n = bytes.size() / layout.esize;
    // Only whole values are decoded: 10 bytes of 4-byte values give two rows and the last 2 bytes
    // are not kept for the next call. Callers should therefore cut pieces at multiples of the
    // element size.
    bytes = bytes.first(n * layout.esize);
    bool done = false;
    switch (plan.column_type) {
    case PropertyType::Integer:
        done = decode_masked<0>(column, n, [&](std::int64_t* out, tev_geometry::MissingBits& missing, bool& any) {
            decode_values_into(bytes, layout, plan.no_data, false, out, missing, any);
        });
        break;
    case PropertyType::Float64:
        done = decode_masked<1>(column, n, [&](double* out, tev_geometry::MissingBits& missing, bool& any) {
            decode_values_into(bytes, layout, plan.no_data, out, missing, any);
        });
        break;
    case PropertyType::Float32:
        done = decode_masked<2>(column, n, [&](float* out, tev_geometry::MissingBits& missing, bool& any) {
            decode_values_into(bytes, layout, plan.no_data, out, missing, any);
        });
        break;
    default: break;
    }
    if (done) return {};
    // The chunk still holds the rows of its last use, and decode_values appends, so without
    // clearing it those rows would be added again.
    chunk.clear();
    chunk.type = plan.column_type;
    decode_values(bytes, layout, plan.no_data, chunk);
    return append_chunk(column, chunk);
}

namespace detail {

// A single read may return fewer bytes than asked for, so this repeats until the span is full or
// the file ends. Reaching the end is no error: the returned count is then smaller and the caller
// has to compare it.
tev_helper::Result<std::size_t> read_full(LocalFile& file, std::span<char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = file.read(out.subspan(got));
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        got += *n;
    }
    return got;
}

// Returns one open file for each plan, in the order of the plans, placed at its first value. A
// file shared by several properties is opened once for each of them, so their read positions stay
// independent. The first failure ends the call.
tev_helper::Result<std::vector<OpenPropertyFile>> open_property_files(const std::vector<PropertyPlan>& plans,
                                                                     const std::filesystem::path& dir,
                                                                     std::uint64_t point_count,
                                                                     std::uint64_t cell_count) {
    // A file that holds one property alone must hold exactly its values;
    // one shared by several (at their offsets) at least.
    std::unordered_map<std::string, std::size_t> users;
    // Counts by the file name as the header spells it.
    for (const auto& p : plans) ++users[p.property.file];
    std::vector<OpenPropertyFile> out;
    out.reserve(plans.size());
    for (const auto& p : plans) {
        auto file = open_local_file(dir, p.property.file);
        if (!file) return tev_helper::fail(fmt::format("Failed to open file: {}", file.error().message()));
        auto size = file->byte_size();
        if (!size) return std::unexpected(std::move(size.error()));
        const std::uint64_t needed = p.cell_aligned ? cell_count : point_count;
        const std::uint64_t esize = p.property.layout.esize;
        const std::uint64_t offset = p.property.offset;
        // An offset at or past the end gives 0, where an unsigned subtraction would wrap round to
        // a huge size.
        const std::uint64_t available = *size > offset ? *size - offset : 0;
        const std::uint64_t holds = available / esize;
        // The exact-size rule applies only to an unshared file read from its start. For 100 values
        // of 4 bytes, such a file must have 400 bytes: 404 fails with 101 values and 402 fails on
        // the remainder. A shared file of 404 bytes passes.
        const bool alone = users[p.property.file] == 1 && offset == 0;
        if (alone && available % esize != 0)
            return tev_helper::fail(fmt::format("Failed to read property {}", p.property.file));
        if (holds < needed || (alone && holds != needed))
            return tev_helper::fail(
                fmt::format("Property file {} holds {} values, the grid needs {}", p.property.file, holds, needed));
        if (auto s = file->seek_to(offset); !s) return std::unexpected(std::move(s.error()));
        // The product cannot overflow, since the check above made sure that the needed values fit
        // into the available bytes.
        out.push_back(OpenPropertyFile{std::move(*file), needed * esize});
    }
    return out;
}

} // namespace detail

// ---- Region flags ----

tev_helper::Result<tev_geometry::RegionFlags> read_region_flags(LocalFile file, std::string_view file_name,
                                                                const RegionFlagLayout& layout,
                                                                std::span<const RegionEntry> regions) {
    constexpr std::uint64_t kChunk = 1U << 20U;
    // Must come before the divisions below. A size of 0 would divide by zero, and one above the
    // chunk size would make the chunk length 0, so the read loop would never advance.
    if (layout.esize < 1 || layout.esize > kChunk)
        return tev_helper::fail(fmt::format("Region flags element size {} is outside 1 to 1048576 bytes", layout.esize));
    std::vector<RegionEntry> sorted(regions.begin(), regions.end());
    // The stable sort keeps regions with the same index in their given order. Negative indices are
    // dropped in the next loop, before the cast to unsigned could turn them into huge ones.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    tev_geometry::RegionFlags flags;
    flags.flag_esize = layout.esize;
    flags.flag_offset = layout.offset;
    flags.flag_bit_length = layout.bit_length;
    for (auto& r : sorted)
        if (r.index >= 0) flags.regions.push_back(tev_geometry::Region{r.name, static_cast<std::uint64_t>(r.index)});

    // Tests by division whether the multiplication below would overflow, because a wrapped total
    // could pass the size check. The message says 0 values since the file size has not been asked
    // for yet.
    if (layout.array_length > std::numeric_limits<std::uint64_t>::max() / layout.esize)
        return tev_helper::fail(fmt::format("Region flags file {} holds {} values, the grid needs {}",
                                            file_name, 0, layout.array_length));
    const std::uint64_t total = layout.array_length * layout.esize;
    auto size = file.byte_size();
    if (!size) return std::unexpected(std::move(size.error()));
    const std::uint64_t available = *size > layout.offset ? *size - layout.offset : 0;
    if (available < total)
        return tev_helper::fail(fmt::format("Region flags file {} holds {} values, the grid needs {}",
                                            file_name, available / layout.esize,
                                            layout.array_length));
    if (auto s = file.seek_to(layout.offset); !s) return std::unexpected(std::move(s.error()));
    // The largest multiple of the element size within 1 MiB, so no element is split between two
    // chunks. For 3-byte elements this is 1048575. The total is a multiple too, so the last,
    // shorter chunk also ends on a whole element.
    const std::uint64_t chunk_len = kChunk - kChunk % layout.esize;
    std::uint64_t done = 0;
    while (done < total) {
        const std::uint64_t want = std::min(chunk_len, total - done);
        // A new buffer for each chunk, because it is moved into the flags below. If the total is 0
        // the loop does not run and the flags are returned without data.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(want));
        auto n = detail::read_full(file, std::span<char>(reinterpret_cast<char*>(bytes.data()), bytes.size()));
        if (!n) return std::unexpected(std::move(n.error()));
        // The size was checked before, but the file can still end early, for example when it is
        // cut short while being read. The message counts the whole elements read so far, including
        // this partial chunk.
        if (*n != want)
            return tev_helper::fail(fmt::format("Region flags file {} holds {} values, the grid needs {}",
                                                file_name, (done + *n) / layout.esize,
                                                layout.array_length));
        flags.append_flag_data(std::move(bytes));
        done += want;
    }
    return flags;
}

} // namespace tev_parsers::gocad::grid_helper
