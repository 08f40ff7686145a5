#pragma once

// Values of GOCAD header entries (colours, integers, the object name) and
// the header state of one object: its name, how its z values are scaled,
// whether its z axis is time, its REGION list and the layout of its flag
// files, built record by record and checked against the z-axis domain of
// the feature class that will receive the object.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/records.hpp"

namespace tev_parsers::gocad {

// ---- Header values ----

// Three or four numbers ("1 0 0" or "1 0 0 0.5", alpha 1 when absent), or
// "#" and three two-digit hexadecimal bytes. Failures name the kind:
// "Cannot read the colour with parse_color: Char (input: red)".
tev_helper::Result<tev_geometry::Color> parse_color(std::string_view text);

// An optional sign and decimal digits within the signed 64-bit range;
// anything else (blanks too) gives nothing.
std::optional<std::int64_t> parse_header_integer(std::string_view text);

// The value of the exact key "name".
std::optional<std::string_view> header_name(const EntryMap& header);

// HEADER keys that are no attribute of the object: the name and the four
// colour keys.
bool is_colour_key(std::string_view key);
bool is_reserved_header_key(std::string_view key);
// The object's colour entry: "color", else its kind's own key (PLine
// *line*color, VSet *atoms*color, TSolid, TSurf and GSurf *solid*color;
// grids none).
std::optional<std::string_view> header_colour_entry(const EntryMap& header, GocadKind kind);
// What a HEADER block says of the object in the geometry model's terms:
// its colour (the Color attribute) and every other entry but the name as
// a text attribute, keyed by its stored name. Entries that cannot be read
// (a colour that does not parse, text that is not UTF-8) are left out with
// an INFO event: they do not cost the object.
tev_geometry::AttributeList header_block_attributes(const EntryMap& header, GocadKind kind);

// The owned form of an SGrid split-face header.
struct SplitFaceHeader {
    std::string name;
    std::int64_t count = 0;
    bool sided = false;
    friend bool operator==(const SplitFaceHeader&, const SplitFaceHeader&) = default;

    // Name bytes decoded as UTF-8, invalid sequences replaced by U+FFFD.
    static SplitFaceHeader to_owned(std::string_view name, std::int64_t count, bool sided);
};

// ---- Header state ----

enum class ZAxisDomain : std::uint8_t { Height, Time };
enum class PropAlignment : std::uint8_t { Unset, Points, Cells };

struct SplitFaceEntry {
    bool sided = false;
    std::string name;
    std::int64_t count = 0;
    friend bool operator==(const SplitFaceEntry&, const SplitFaceEntry&) = default;
};
struct SplitFaceEntryHash {
    std::size_t operator()(const SplitFaceEntry& e) const;
};

struct GocadGeomInfo {
    std::optional<double> z_factor;
    std::optional<std::int64_t> flag_array_length;
    std::optional<std::int64_t> flag_bit_length;
    std::optional<std::int64_t> flag_esize;
    std::optional<std::int64_t> flag_offset;
    std::optional<std::int64_t> node_flags_offset;
    std::string name;
    tev_geometry::AttributeList attributes;
    // Colour and attributes of the first HEADER block
    // (header_block_attributes); the in-memory sinks add them to the
    // collection's attributes.
    tev_geometry::AttributeList header_attributes;
    std::vector<std::pair<std::string, std::int64_t>> regions;
    std::optional<std::string> region_flags_file;
    std::optional<std::string> node_flags_file;
    std::unordered_set<SplitFaceEntry, SplitFaceEntryHash> face_sets;
    std::unordered_set<SplitFaceEntry, SplitFaceEntryHash> sided_face_sets;
    bool temporal_z_axis = false;
    PropAlignment prop_alignment = PropAlignment::Unset;
    GocadKind kind = GocadKind::TSurf;

    static GocadGeomInfo create(GocadKind kind) {
        GocadGeomInfo info;
        info.kind = kind;
        return info;
    }

    // The region flag layout is complete and there are regions.
    [[nodiscard]] bool has_regions() const {
        return region_flags_file && flag_bit_length && flag_esize && flag_array_length && flag_offset &&
               !regions.empty();
    }
    // The multiplier of every z value: −1 unless the header set one.
    [[nodiscard]] double z_scale() const { return z_factor.value_or(-1.0); }
};

// Applies one header record: the HEADER map (name) and the keyword
// entries REGION, AXIS_UNIT, ZPOSITIVE, the flag keywords of the object's
// kind and PROP_ALIGNMENT. `required` is the z-axis domain of the
// receiving feature class; without one the domain checks are skipped.
tev_helper::Result<void> read_header_info(const GocadRecord& record, std::optional<ZAxisDomain> required,
                                          GocadGeomInfo& info);

// All header records in order; "No Header found" when no HEADER gave a
// name.
tev_helper::Result<GocadGeomInfo> read_header(std::span<const GocadRecord> records, std::optional<ZAxisDomain> required,
                                              GocadKind kind);

// Sided split-face entries by name (a later one of a name replaces an
// earlier one).
std::unordered_map<std::string, SplitFaceEntry> split_face_table(const GocadGeomInfo& info);

// Texts of a record as UTF-8, or the decoding error.
tev_helper::Result<std::string> utf8_text(std::string_view bytes);

// A HEADER text as UTF-8: as it stands when it is UTF-8, otherwise read as
// Latin-1 (the Windows code page such files are written in), on the
// listing and the read alike.
std::string header_text(std::string_view bytes);

} // namespace tev_parsers::gocad
