/*
 * Turns the HEADER block and keyword lines of a GOCAD object into a GocadGeomInfo, with the text,
 * colour and integer conversions this needs. read_header_info applies one record at a time to a
 * state carried from record to record, so order counts: the z-axis unit and the ZPOSITIVE
 * direction are each checked against what came before. read_header runs it over a span of records
 * and insists on a name at the end, a test that a caller feeding records itself has to make too.
 * Text that is not UTF-8 is read as Latin-1, left out or refused, depending on the field.
 */
#include "tev_parsers/gocad/header_info.hpp"

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_parsers/slice_scan.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_parsers::gocad {

namespace {

constexpr std::string_view kColorPrefix = "Cannot read the colour with parse_color: ";

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }


using tev_helper::utf8_lossy;

// Returns -1 for anything but a hexadecimal digit, so callers have to test the sign before they
// combine two digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Incomplete and NoMatch are kept apart because parse_color goes on to try the # form only after
// NoMatch.
enum class NumberForm : std::uint8_t { Match, Incomplete, NoMatch };

// The number form: a number, twice blanks and a number, optionally blanks
// and a fourth number. Numbers are closed at the end of the text, but the
// text ending where the form still needs a part is incomplete.
NumberForm number_color(std::string_view text, tev_geometry::Color& out) {
    std::array<double, 4> v{0, 0, 0, 1};
    std::string_view s = text;
    // Moves s forward only on a match, so after a failure the caller still sees the text that was
    // refused.
    auto read = [&](double& value) -> NumberForm {
        const auto r = utils::real(s);
        if (!r) {
            // A bad exponent counts as incomplete; anything else does not match.
            std::size_t i = 0;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            const std::size_t start = i;
            while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
            // Digits followed by an e without a usable exponent end up here: "1e" is Incomplete,
            // while "red" has no digits before its letters and is NoMatch.
            if (i > start && i < s.size() && (s[i] == 'e' || s[i] == 'E')) return NumberForm::Incomplete;
            return NumberForm::NoMatch;
        }
        // Words of a number may carry a sign here.
        value = r->value;
        s = r->rest;
        return NumberForm::Match;
    };
    auto signed_word = [&](double& value) -> NumberForm {
        // Takes off a sign only when neither a digit nor a dot follows it; "-5" goes to read
        // whole. For "-+5" the minus is removed, read gets "+5" and the value is negated to -5. A
        // lone sign is left for read to refuse.
        if (!s.empty() && (s[0] == '+' || s[0] == '-') && s.size() > 1 && !(s[1] >= '0' && s[1] <= '9') && s[1] != '.') {
            const bool negative = s[0] == '-';
            s.remove_prefix(1);
            const NumberForm f = read(value);
            if (f == NumberForm::Match && negative) value = -value;
            return f;
        }
        return read(value);
    };
    if (s.empty()) return NumberForm::Incomplete;
    NumberForm f = signed_word(v[0]);
    if (f != NumberForm::Match) return f;
    for (std::size_t k = 1; k < 3; ++k) {
        std::size_t n = 0;
        while (n < s.size() && is_space_or_tab(s[n])) ++n;
        // This test has to precede the one for n == 0: at the end of the text both hold, and "1 0"
        // must be Incomplete, whereas "1,0,0" stops at the comma with NoMatch.
        if (n == s.size()) return NumberForm::Incomplete;
        if (n == 0) return NumberForm::NoMatch;
        s.remove_prefix(n);
        f = signed_word(v[k]);
        if (f != NumberForm::Match) return f;
    }
    {
        // The fourth number is optional, so a failure here does not refuse the colour: "1 0 0 x"
        // matches with alpha 1. The position is restored because signed_word may already have
        // taken a sign.
        std::string_view keep = s;
        std::size_t n = 0;
        while (n < s.size() && is_space_or_tab(s[n])) ++n;
        if (n > 0 && n < s.size()) {
            s.remove_prefix(n);
            double alpha = 1.0;
            if (signed_word(alpha) == NumberForm::Match) {
                v[3] = alpha;
            } else {
                s = keep;
            }
        }
    }
    // Color takes alpha first, the text has it last: "1 0 0 0.5" becomes {0.5, 1, 0, 0}. The
    // numbers are taken as they stand, without scaling or clamping.
    out = tev_geometry::Color{static_cast<float>(v[3]), static_cast<float>(v[0]), static_cast<float>(v[1]),
                              static_cast<float>(v[2])};
    return NumberForm::Match;
}

} // namespace

// Tries the number form first, then # with three pairs of hexadecimal digits. Empty text counts as
// Incomplete and fails at once. The error names the rule that failed and quotes the input, made
// printable with utf8_lossy.
tev_helper::Result<tev_geometry::Color> parse_color(std::string_view text) {
    tev_geometry::Color color;
    switch (number_color(text, color)) {
    case NumberForm::Match: return color;
    case NumberForm::Incomplete:
        return tev_helper::fail(fmt::format("{}Incomplete(Unknown) (input: {})", kColorPrefix, utf8_lossy(text)));
    case NumberForm::NoMatch: break;
    }
    if (text.empty() || text[0] != '#') {
        return tev_helper::fail(fmt::format("{}Char (input: {})", kColorPrefix, utf8_lossy(text)));
    }
    std::array<float, 3> rgb{};
    for (std::size_t k = 0; k < 3; ++k) {
        // The pairs start at 1, 3 and 5, behind the #. For "#ff8000" they are 255, 128 and 0,
        // which gives 1, about 0.502 and 0, with alpha 1.
        const std::size_t at = 1 + 2 * k;
        if (text.size() < at + 2) {
            return tev_helper::fail(
                fmt::format("{}HexDigit (input: {})", kColorPrefix, utf8_lossy(text.substr(std::min(at, text.size())))));
        }
        const int hi = hex_value(text[at]);
        const int lo = hex_value(text[at + 1]);
        if (hi < 0) {
            return tev_helper::fail(fmt::format("{}IsA (input: {})", kColorPrefix, utf8_lossy(text.substr(at, 2))));
        }
        // A second character that is no hexadecimal digit refuses the colour.
        if (lo < 0) {
            return tev_helper::fail(fmt::format("{}IsA (input: {})", kColorPrefix, utf8_lossy(text.substr(at, 2))));
        }
        rgb[k] = static_cast<float>(hi * 16 + lo) / 255.0F;
    }
    return tev_geometry::Color{1.0F, rgb[0], rgb[1], rgb[2]};
}

// Accepts one optional sign and decimal digits, nothing else: "-12" is read, while "", "+", "12a"
// and " 12" give nullopt.
std::optional<std::int64_t> parse_header_integer(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    }
    // The whole text is sign and digits: the streaming reader sees its end
    // as "more needed", so read it with a stop byte behind it.
    std::string copy(text);
    copy += ' ';
    const auto r = utils::streaming_integer(copy);
    // Digits alone do not guarantee a value; any status but Matched is reported as no integer.
    if (r.status != utils::StreamStatus::Matched) return std::nullopt;
    return r.value;
}

std::optional<std::string_view> header_name(const EntryMap& header) { return header.find("name"); }

// Holds the colour keys of all kinds. A PLine with *solid*color therefore neither takes its colour
// from that key nor shows it as an attribute.
bool is_colour_key(std::string_view k) {
    return k == "color" || k == "*line*color" || k == "*solid*color" || k == "*atoms*color";
}

bool is_reserved_header_key(std::string_view k) { return k == "name" || is_colour_key(k); }

// The plain color key wins over the one that belongs to the kind. Voxet and SGrid know only the
// plain key. A new key here also has to go into is_colour_key, or it would be listed as an
// attribute as well.
std::optional<std::string_view> header_colour_entry(const EntryMap& header, GocadKind kind) {
    if (auto v = header.find("color")) return v;
    switch (kind) {
    case GocadKind::PLine: return header.find("*line*color");
    case GocadKind::VSet: return header.find("*atoms*color");
    case GocadKind::TSolid:
    case GocadKind::TSurf:
    case GocadKind::GSurf: return header.find("*solid*color");
    case GocadKind::Voxet:
    case GocadKind::SGrid: break;
    }
    return std::nullopt;
}

// The colour, if there is one, comes first in the list, then the other entries in the order of the
// map.
tev_geometry::AttributeList header_block_attributes(const EntryMap& header, GocadKind kind) {
    tev_geometry::AttributeList out;
    if (auto value = header_colour_entry(header, kind)) {
        if (auto colour = parse_color(*value)) {
            out.emplace_back(tev_geometry::ObjectAttributeKey::Kind::Color, *colour);
        } else {
            // An unreadable colour costs only the colour here, whereas header_color passes the
            // same failure on to its caller.
            TEV_INFO(kGocadTarget, fmt::format("The object's colour is left out: {}", colour.error().root()));
        }
    }
    for (const auto& [k, v] : header) {
        if (is_reserved_header_key(k)) continue;
        out.emplace_back(tev_geometry::ObjectAttributeKey::from_stored_name(header_text(k)), header_text(v));
    }
    return out;
}

SplitFaceHeader SplitFaceHeader::to_owned(std::string_view name, std::int64_t count, bool sided) {
    return SplitFaceHeader{utf8_lossy(name), count, sided};
}

// Mixes all three fields, so entries that differ only in count or sidedness usually get different
// hashes. Entries that compare equal must hash equal, so a field dropped from the comparison has
// to be dropped here too.
std::size_t SplitFaceEntryHash::operator()(const SplitFaceEntry& e) const {
    std::size_t h = std::hash<bool>{}(e.sided);
    h = h * 31 + std::hash<std::string>{}(e.name);
    h = h * 31 + std::hash<std::int64_t>{}(e.count);
    return h;
}

// The choice is made for the text as a whole: one invalid sequence makes every byte from 0x80 up
// count as a Latin-1 character. The result is valid UTF-8 either way, so this cannot fail.
std::string header_text(std::string_view bytes) {
    if (tev_helper::valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char ch : bytes) {
        // A plain char may be signed, and a byte such as 0xE9 would then be negative and pass the
        // test for ASCII.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Splits the byte into a two-byte sequence: for 0xE9 the top two bits give 0xC3 and
            // the low six give 0xA9, which is é.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// The strict counterpart of header_text, for fields where invalid text has to stop the read
// instead of being converted.
tev_helper::Result<std::string> utf8_text(std::string_view bytes) {
    if (!tev_helper::valid_utf8(bytes)) return tev_helper::fail("invalid utf-8 sequence");
    return std::string(bytes);
}

namespace {

constexpr std::string_view kElevationTemporal =
    "Feature ZPositive is \"Elevation\". This is incompatible with feature classes with temporal z-axis";

enum class FlagField : std::uint8_t { None, RegionFile, NodeFile, Esize, Offset, NodeOffset, BitLength, ArrayLength };

// The same keyword can mean different fields by kind: FLAGS_FILE is the region file of a Voxet but
// the node file of an SGrid, whose region fields carry the prefix REGION_. Other kinds have no
// flag fields.
FlagField flag_field(GocadKind kind, std::string_view keyword) {
    if (kind == GocadKind::Voxet) {
        if (keyword == "FLAGS_FILE") return FlagField::RegionFile;
        if (keyword == "FLAGS_ESIZE") return FlagField::Esize;
        if (keyword == "FLAGS_OFFSET") return FlagField::Offset;
        if (keyword == "FLAGS_BIT_LENGTH") return FlagField::BitLength;
        if (keyword == "FLAGS_ARRAY_LENGTH") return FlagField::ArrayLength;
    } else if (kind == GocadKind::SGrid) {
        if (keyword == "FLAGS_FILE") return FlagField::NodeFile;
        if (keyword == "FLAGS_OFFSET") return FlagField::NodeOffset;
        if (keyword == "REGION_FLAGS_FILE") return FlagField::RegionFile;
        if (keyword == "REGION_FLAGS_ESIZE") return FlagField::Esize;
        if (keyword == "REGION_FLAGS_OFFSET") return FlagField::Offset;
        if (keyword == "REGION_FLAGS_BIT_LENGTH") return FlagField::BitLength;
        if (keyword == "REGION_FLAGS_ARRAY_LENGTH") return FlagField::ArrayLength;
    }
    return FlagField::None;
}

// Reached from ZPOSITIVE when the z factor is not negative, that is, for an axis pointing up.
// Neither a time unit already read nor a demand for a time axis goes with that.
tev_helper::Result<void> closing_checks(const GocadGeomInfo& info, std::optional<ZAxisDomain> required) {
    if (info.temporal_z_axis) {
        return tev_helper::fail(
            "Feature z-axis unit is \"ms\" or \"s\" therefore ZPOSITIVE should be \"Depth\", but is not.");
    }
    if (required == ZAxisDomain::Time) {
        return tev_helper::fail(
            "Temporal z-axis is required for this feature class, therefore ZPOSITIVE should be \"Depth\", but is "
            "not.");
    }
    return {};
}

} // namespace

// Applies one record to info; records it does not know are passed over without an error. With
// required empty, only contradictions within the object are refused.
tev_helper::Result<void> read_header_info(const GocadRecord& record, std::optional<ZAxisDomain> required,
                                          GocadGeomInfo& info) {
    if (record.kind == RecordKind::PropertyMap) {
        if (record.text != "HEADER") return {};
        const auto name = header_name(record.entries);
        // Tested for every HEADER, so a second one without a name is an error even when the name
        // is already known.
        if (!name) return tev_helper::fail("no name in header found");
        // The first name that is not empty wins and brings its attributes along; later HEADER
        // blocks change neither.
        if (info.name.empty()) {
            // A name that is no UTF-8 was written in the Windows code page,
            // as other texts of these files are: read as Latin-1.
            info.name = header_text(*name);
            info.header_attributes = header_block_attributes(record.entries, info.kind);
        }
        return {};
    }
    if (record.kind != RecordKind::PropertyEntry) return {};
    const std::string_view keyword = record.text;
    const auto& values = record.words;

    if (keyword == "REGION") {
        // An entry with fewer than two words, a name that is not UTF-8 or an index that is no
        // integer is dropped without a message.
        if (values.size() >= 2 && tev_helper::valid_utf8(values[0])) {
            if (auto index = parse_header_integer(values[1])) info.regions.emplace_back(std::string(values[0]), *index);
        }
        return {};
    }
    if (keyword == "AXIS_UNIT") {
        if (values.size() < 3) return tev_helper::fail("The geometry contains fewer than 3 axis units.");
        auto unit = utf8_text(values[2]);
        if (!unit) return std::unexpected(std::move(unit).error());
        if (*unit == "s" || *unit == "ms") {
            // A positive factor can only come from an earlier ZPOSITIVE Elevation, which rules out
            // a time axis.
            if (info.z_factor && *info.z_factor > 0) return tev_helper::fail(std::string(kElevationTemporal));
            info.temporal_z_axis = true;
            // Seconds are scaled to milliseconds, and without a direction so far the axis is taken
            // as pointing down. Either order ends at -1000: Depth first gives -1 * 1000, the unit
            // first gives -1000, which Depth then leaves alone. For ms the factor is not touched.
            if (*unit == "s") info.z_factor = info.z_factor ? *info.z_factor * 1000.0 : -1000.0;
        }
        if ((required == ZAxisDomain::Height && info.temporal_z_axis) ||
            (required == ZAxisDomain::Time && !info.temporal_z_axis)) {
            // Height refuses s and ms, Time refuses everything else. The unit is quoted here,
            // which is why it had to be valid UTF-8.
            return tev_helper::failf("Feature z-axis unit ({}) is incompatible with feature class.", *unit);
        }
        return {};
    }
    if (keyword == "ZPOSITIVE") {
        if (values.empty()) return {};
        // An empty value counts as Depth.
        const char first = values[0].empty() ? 'd' : values[0][0];
        // Only the first letter decides: e or E is Elevation, anything else counts as Depth.
        if (first == 'e' || first == 'E') {
            if (info.z_factor) return tev_helper::fail(std::string(kElevationTemporal));
            info.z_factor = 1.0;
            // Needed for the unit ms, which sets temporal_z_axis but no factor, so the test above
            // does not catch it.
            return closing_checks(info, required);
        }
        // Keeps a factor that is already set, so the -1000 from a unit of seconds is not lost.
        if (!info.z_factor) info.z_factor = -1.0;
        if (*info.z_factor < 0) {
            TEV_INFO(kGocadTarget, "ZPOSITIVE Depth mode not supported yet, inverting Z-Axis instead.");
            return {};
        }
        return closing_checks(info, required);
    }
    if (keyword == "PROP_ALIGNMENT") {
        if (info.kind == GocadKind::SGrid && !values.empty()) {
            // Any other word leaves the alignment as it was. If it stays Unset, scan_object
            // refuses the SGrid.
            if (values[0] == "POINTS") info.prop_alignment = PropAlignment::Points;
            if (values[0] == "CELLS") info.prop_alignment = PropAlignment::Cells;
        }
        return {};
    }
    const FlagField field = flag_field(info.kind, keyword);
    if (field == FlagField::None || values.empty()) return {};
    const std::string_view v = values[0];
    // Invalid UTF-8 gives nullopt, and the assignments below store that as well, so a repeated
    // keyword replaces the earlier value even when the new one is unreadable.
    auto text = [&]() -> std::optional<std::string> {
        if (!tev_helper::valid_utf8(v)) return std::nullopt;
        return std::string(v);
    };
    switch (field) {
    case FlagField::RegionFile: info.region_flags_file = text(); break;
    case FlagField::NodeFile: info.node_flags_file = text(); break;
    case FlagField::Esize: info.flag_esize = parse_header_integer(v); break;
    case FlagField::Offset: info.flag_offset = parse_header_integer(v); break;
    case FlagField::NodeOffset: info.node_flags_offset = parse_header_integer(v); break;
    case FlagField::BitLength: info.flag_bit_length = parse_header_integer(v); break;
    case FlagField::ArrayLength: info.flag_array_length = parse_header_integer(v); break;
    case FlagField::None: break;
    }
    return {};
}

// Applies the records in the order given and stops at the first error. A name is demanded only
// after all of them, because the HEADER may stand anywhere among the records.
tev_helper::Result<GocadGeomInfo> read_header(std::span<const GocadRecord> records, std::optional<ZAxisDomain> required,
                                              GocadKind kind) {
    GocadGeomInfo info = GocadGeomInfo::create(kind);
    for (const auto& r : records) {
        auto applied = read_header_info(r, required, info);
        if (!applied) return std::unexpected(std::move(applied).error());
    }
    if (info.name.empty()) return tev_helper::fail("No Header found");
    return info;
}

std::unordered_map<std::string, SplitFaceEntry> split_face_table(const GocadGeomInfo& info) {
    std::unordered_map<std::string, SplitFaceEntry> table;
    // The key is the name alone. If two entries share a name but differ in count or sidedness, the
    // later one replaces the earlier.
    for (const auto& e : info.sided_face_sets) table.insert_or_assign(e.name, e);
    return table;
}

} // namespace tev_parsers::gocad
