#include "tev_parsers/gocad/grid_helper.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "tev_helper/floats.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/sfs/lexical.hpp"

namespace tev_parsers::gocad::grid_helper {

namespace {

bool valid_utf8(std::string_view bytes) { return !sfs::check_utf8(bytes, true).error.has_value(); }

std::optional<std::string> text_value(std::string_view bytes) {
    if (!valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

// Optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> integer_value(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    std::int64_t v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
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
    std::size_t digits = i - digits_start;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t f = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        digits += i - f;
    }
    if (digits == 0) return std::nullopt;
    std::size_t end = i;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t e = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > e) end = j;
    }
    std::string_view number = text.substr(0, end);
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

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::int64_t truncate_to_i64(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

} // namespace

tev_helper::Result<std::string> parse_property_name(std::string_view bytes) {
    if (!valid_utf8(bytes)) return tev_helper::fail("Could not convert property name to utf8");
    return std::string(bytes);
}

tev_helper::Result<void> apply_property_header_line(std::string_view keyword, std::span<const std::string_view> values,
                                                    GridPropertyHeaders& headers) {
    if (keyword == "ASCII_DATA_FILE") return tev_helper::fail("ASCII_DATA_FILE voxets are not supported");
    if (keyword == "PROPERTY") {
        GridPropertyHeader h;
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
        if (values.empty() || headers.empty()) return {};
        headers.back().interpolation_method = text_value(values[0]);
        return {};
    }
    // Every other property keyword has the property number first.
    static constexpr std::string_view kKeywords[] = {"PROP_ESIZE",  "PROP_SIGNED",        "PROP_ETYPE",
                                                     "PROP_TYPE",   "PROP_FORMAT",        "PROP_STORAGE_TYPE",
                                                     "PROP_FILE",   "PROP_NO_DATA_VALUE", "PROP_ALIGNMENT",
                                                     "PROP_OFFSET",  "PROP_COLUMN_TYPE"};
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
        h.etype = text_value(v);
    } else if (keyword == "PROP_FORMAT") {
        h.format = text_value(v);
    } else if (keyword == "PROP_STORAGE_TYPE") {
        h.storage_type = text_value(v);
    } else if (keyword == "PROP_FILE") {
        h.file = text_value(v);
    } else if (keyword == "PROP_NO_DATA_VALUE") {
        auto nd = leading_number(v);
        if (!nd) return tev_helper::fail("Failed to parse nodata value");
        h.no_data = *nd;
    } else if (keyword == "PROP_ALIGNMENT") {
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
        h.offset = off && *off >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*off)) : std::nullopt;
    }
    return {};
}

tev_helper::Result<void> require_property_headers(const GridPropertyHeaders& headers) {
    if (headers.empty()) return tev_helper::fail("No Property-Headers found");
    return {};
}

std::optional<ValueLayout> value_layout(const GridPropertyHeader& h) {
    if (!h.esize) return std::nullopt;
    const std::int64_t esize = *h.esize;
    const std::string storage = h.storage_type ? lower(*h.storage_type) : std::string();
    if (storage == "short" || storage == "long") {
        if (esize != 1 && esize != 2 && esize != 4 && esize != 8) return std::nullopt;
        return ValueLayout{ValueKind::Integer, static_cast<std::uint8_t>(esize), h.is_signed == 1};
    }
    if (h.etype && lower(*h.etype) == "ieee" && (esize == 4 || esize == 8))
        return ValueLayout{ValueKind::Float, static_cast<std::uint8_t>(esize), true};
    if (esize == 1) return ValueLayout{ValueKind::Byte, 1, false};
    return std::nullopt;
}

ParserPropertyType native_type(const ValueLayout& layout) {
    if (layout.kind == ValueKind::Float) return layout.esize == 8 ? ParserPropertyType::Float64 : ParserPropertyType::Float32;
    return ParserPropertyType::Int64;
}

namespace {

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

bool names_column_type(const GridPropertyHeader& h, const ValueLayout& l) { return named_type(h, l).has_value(); }

bool is_exact_no_data(double no_data) {
    const auto bits = std::bit_cast<std::uint64_t>(no_data);
    return bits == std::bit_cast<std::uint64_t>(std::numeric_limits<double>::lowest()) ||
           bits == std::bit_cast<std::uint64_t>(static_cast<double>(std::numeric_limits<float>::lowest()));
}

bool is_height_property(const GridPropertyHeader& h, GridKind kind) {
    return kind == GridKind::GSurf && h.name && (*h.name == "W" || *h.name == "Z");
}

std::vector<SelectedProperty> next_valid_property(const GridPropertyHeaders& headers, GridKind kind,
                                                  PropAlignment grid_alignment) {
    std::vector<SelectedProperty> out;
    for (std::size_t i = 0; i < headers.size(); ++i) {
        const GridPropertyHeader& h = headers[i];
        if (is_height_property(h, kind)) continue;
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
        const PropAlignment alignment = regular ? h.alignment.value_or(grid_alignment) : grid_alignment;
        out.push_back(SelectedProperty{i, *h.name, *h.file, alignment, *layout, column_type_of(h, *layout),
                                       h.offset.value_or(0), h.no_data});
    }
    return out;
}

tev_helper::Result<GridColumns> grid_columns(std::vector<SelectedProperty> selected,
                                             std::span<const CrossParseProperty> declarations) {
    GridColumns out;
    out.plans.reserve(selected.size());
    out.columns.reserve(selected.size());
    for (auto& s : selected) {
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
        plan.column_type = column.type();
        if (plan.column_type == tev_geometry::PropertyType::Integer ||
            plan.column_type == tev_geometry::PropertyType::Bool ||
            plan.column_type == tev_geometry::PropertyType::Timestamp) {
            plan.no_data = NoData{s.no_data ? truncate_to_i64(*s.no_data) : std::int64_t{-9999}};
        } else {
            plan.no_data = NoData{s.no_data.value_or(-9999.0)};
        }
        plan.cell_aligned = s.alignment == PropAlignment::Cells;
        // Cell values are the grid's primitives.
        if (plan.cell_aligned) column.alignment = tev_geometry::MeshPropertyAlignment::Primitive;
        plan.property = std::move(s);
        out.plans.push_back(std::move(plan));
        out.columns.push_back(std::move(column));
    }
    return out;
}

// ---- Decoding ----

namespace {

template <typename T>
T load_be(const std::uint8_t* p) {
    using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    U u = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8U) | p[i]);
    return std::bit_cast<T>(u);
}

// The value as an integer (integers exactly, floats truncated) and as a
// double.
struct Decoded {
    bool is_float = false;
    std::int64_t i = 0;
    double d = 0.0;
};

Decoded decode_one(const std::uint8_t* p, const ValueLayout& l) {
    if (l.kind == ValueKind::Float) {
        const double d = l.esize == 8 ? load_be<double>(p) : static_cast<double>(load_be<float>(p));
        return Decoded{true, 0, d};
    }
    if (l.kind == ValueKind::Byte) return Decoded{false, p[0], 0.0};
    std::int64_t v = 0;
    switch (l.esize) {
    case 1: v = l.is_signed ? std::int64_t{static_cast<std::int8_t>(p[0])} : std::int64_t{p[0]}; break;
    case 2: v = l.is_signed ? std::int64_t{load_be<std::int16_t>(p)} : std::int64_t{load_be<std::uint16_t>(p)}; break;
    case 4: v = l.is_signed ? std::int64_t{load_be<std::int32_t>(p)} : std::int64_t{load_be<std::uint32_t>(p)}; break;
    default:
        if (l.is_signed) {
            v = load_be<std::int64_t>(p);
        } else {
            // Unsigned 64-bit values beyond the column's range keep its largest value.
            const std::uint64_t u = load_be<std::uint64_t>(p);
            v = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                    ? std::numeric_limits<std::int64_t>::max()
                    : static_cast<std::int64_t>(u);
        }
        break;
    }
    return Decoded{false, v, 0.0};
}

} // namespace

void decode_values(std::span<const std::uint8_t> bytes, const ValueLayout& layout, const NoData& no_data,
                   ValueChunk& out) {
    const std::size_t n = bytes.size() / layout.esize;
    out.missing.reserve(out.missing.size() + n);
    using tev_geometry::PropertyType;
    // The staged forms' no-data values compare bit for bit: a value next
    // to them is a real value. Others keep the tolerance of other writers'
    // files.
    const auto* float_nd = std::get_if<double>(&no_data.value);
    const bool exact = float_nd != nullptr && is_exact_no_data(*float_nd);
    const std::uint64_t nd_bits = exact ? std::bit_cast<std::uint64_t>(*float_nd) : 0;
    for (std::size_t k = 0; k < n; ++k) {
        const Decoded v = decode_one(bytes.data() + k * layout.esize, layout);
        switch (out.type) {
        case PropertyType::Integer:
        case PropertyType::Timestamp: {
            const std::int64_t x = v.is_float ? truncate_to_i64(v.d) : v.i;
            const auto* nd = std::get_if<std::int64_t>(&no_data.value);
            const bool missing = nd != nullptr && x == *nd;
            out.ints.push_back(missing ? 0 : x);
            out.missing.push_back(missing);
            break;
        }
        case PropertyType::Bool: {
            const std::int64_t x = v.is_float ? truncate_to_i64(v.d) : v.i;
            const auto* nd = std::get_if<std::int64_t>(&no_data.value);
            const bool missing = nd != nullptr && x == *nd;
            out.ints.push_back(missing ? 0 : (x != 0 ? 1 : 0));
            out.missing.push_back(missing);
            break;
        }
        case PropertyType::Float64: {
            const double x = v.is_float ? v.d : static_cast<double>(v.i);
            const auto* nd = std::get_if<double>(&no_data.value);
            const bool missing = nd != nullptr && (exact ? std::bit_cast<std::uint64_t>(x) == nd_bits
                                                         : tev_helper::floats::approx_eq(x, *nd));
            out.doubles.push_back(missing ? 0.0 : x);
            out.missing.push_back(missing);
            break;
        }
        default: {
            const float x = v.is_float ? static_cast<float>(v.d) : static_cast<float>(v.i);
            const auto* nd = std::get_if<double>(&no_data.value);
            const bool missing =
                nd != nullptr && (exact ? std::bit_cast<std::uint64_t>(static_cast<double>(x)) == nd_bits
                                        : tev_helper::floats::approx_eq(static_cast<double>(x), *nd));
            out.floats.push_back(missing ? 0.0F : x);
            out.missing.push_back(missing);
            break;
        }
        }
    }
}

tev_helper::Result<void> append_chunk(tev_geometry::Property& column, const ValueChunk& chunk) {
    using tev_geometry::PropertyType;
    auto fill = [&](auto& handle, const auto& values) -> tev_helper::Result<void> {
        using Handle = std::remove_cvref_t<decltype(handle)>;
        using V = std::remove_cvref_t<decltype(handle.get())>::value_type;
        auto& col = handle.make_mut();
        if (col.storage_type() == typeid(tev_geometry::BufferedPropertyValues<V>)) {
            // Straight into the masked storage: no virtual call per row.
            // Room grows geometrically: raising it by each chunk alone
            // would copy the column once per chunk.
            auto& masked = *static_cast<tev_geometry::BufferedPropertyValues<V>*>(col.storage());
            if (masked.values.capacity() < masked.values.size() + chunk.size())
                masked.values.reserve(std::max(masked.values.capacity() * 2, masked.values.size() + chunk.size()));
            for (std::size_t i = 0; i < chunk.size(); ++i) {
                masked.values.push_back(static_cast<V>(values[i]));
                masked.missing.push(chunk.missing[i]);
            }
        } else {
            for (std::size_t i = 0; i < chunk.size(); ++i)
                col.push(chunk.missing[i] ? std::nullopt : std::optional<V>(static_cast<V>(values[i])));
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
        for (std::size_t i = 0; i < chunk.size(); ++i)
            col.push(chunk.missing[i] ? std::nullopt : std::optional<bool>(chunk.ints[i] != 0));
        return {};
    }
    case PropertyType::Timestamp: {
        auto& col = std::get<9>(data).make_mut();
        col.reserve(chunk.size());
        for (std::size_t i = 0; i < chunk.size(); ++i)
            col.push(chunk.missing[i] ? std::nullopt
                                      : std::optional(tev_geometry::timestamp_from_millis(chunk.ints[i])));
        return {};
    }
    default: return tev_helper::fail("Either non-numeric property or mismatch between property and no-data type.");
    }
}

namespace detail {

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

tev_helper::Result<std::vector<OpenPropertyFile>> open_property_files(const std::vector<PropertyPlan>& plans,
                                                                     const std::filesystem::path& dir,
                                                                     std::uint64_t point_count,
                                                                     std::uint64_t cell_count) {
    // A file that holds one property alone must hold exactly its values;
    // one shared by several (at their offsets) at least.
    std::unordered_map<std::string, std::size_t> users;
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
        const std::uint64_t available = *size > offset ? *size - offset : 0;
        const std::uint64_t holds = available / esize;
        const bool alone = users[p.property.file] == 1 && offset == 0;
        if (alone && available % esize != 0)
            return tev_helper::fail(fmt::format("Failed to read property {}", p.property.file));
        if (holds < needed || (alone && holds != needed))
            return tev_helper::fail(
                fmt::format("Property file {} holds {} values, the grid needs {}", p.property.file, holds, needed));
        if (auto s = file->seek_to(offset); !s) return std::unexpected(std::move(s.error()));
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
    if (layout.esize < 1 || layout.esize > kChunk)
        return tev_helper::fail(fmt::format("Region flags element size {} is outside 1 to 1048576 bytes", layout.esize));
    std::vector<RegionEntry> sorted(regions.begin(), regions.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.index < b.index; });
    tev_geometry::RegionFlags flags;
    flags.flag_esize = layout.esize;
    flags.flag_offset = layout.offset;
    flags.flag_bit_length = layout.bit_length;
    for (auto& r : sorted)
        if (r.index >= 0) flags.regions.push_back(tev_geometry::Region{r.name, static_cast<std::uint64_t>(r.index)});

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
    const std::uint64_t chunk_len = kChunk - kChunk % layout.esize;
    std::uint64_t done = 0;
    while (done < total) {
        const std::uint64_t want = std::min(chunk_len, total - done);
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(want));
        auto n = detail::read_full(file, std::span<char>(reinterpret_cast<char*>(bytes.data()), bytes.size()));
        if (!n) return std::unexpected(std::move(n.error()));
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
