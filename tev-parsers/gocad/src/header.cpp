/*
 * Lists the objects of a GOCAD file as one ModelHeader each, with name, kind, byte range, colour,
 * attributes, regions and property columns. parse_gocad_headers first has find_object_ranges cut
 * the file into byte ranges, then scan_object opens each range anew and parses its leading records
 * batch by batch. Each record feeds one shared GocadGeomInfo and, by kind, either the grid
 * property headers or the mesh property lists, from which the columns are made after the last
 * batch. An empty optional from scan_object leaves out that one object, while an error ends the
 * whole listing.
 */
#include "tev_parsers/gocad/header.hpp"

#include <fmt/format.h>

#include "tev_helper/log.hpp"

#include "tev_parsers/gocad/grid_helper.hpp"
#include "tev_parsers/gocad/header_info.hpp"
#include "tev_parsers/gocad/mesh.hpp"
#include "tev_parsers/gocad/object_text.hpp"
#include "tev_parsers/gocad/region_colors.hpp"

namespace tev_parsers::gocad {

// PLine gives MultiLine and never Profile, so wanted_kind has to treat those two apart before it
// compares with this result.
ReaderGeometryKind feature_type_of(GocadKind kind) {
    switch (kind) {
    case GocadKind::TSolid: return ReaderGeometryKind::Tetrahedral;
    case GocadKind::TSurf: return ReaderGeometryKind::Tin;
    case GocadKind::Voxet: return ReaderGeometryKind::Voxet;
    case GocadKind::SGrid: return ReaderGeometryKind::SGrid;
    case GocadKind::GSurf: return ReaderGeometryKind::ElevationGrid;
    case GocadKind::PLine: return ReaderGeometryKind::MultiLine;
    case GocadKind::VSet: return ReaderGeometryKind::PointSet;
    }
    return ReaderGeometryKind::Undefined;
}

// Walks the file buffer by buffer and closes a line at each LF, so a line may span several buffers
// without being held in full. Ranges come out in file order, start inclusive and end exclusive.
// Bytes between an END line and the next GOCAD line belong to no range.
tev_helper::Result<std::vector<ObjectRange>> find_object_ranges(LocalFile& file) {
    std::vector<ObjectRange> out;
    std::uint64_t offset = 0;      // of the current line
    std::uint64_t line_len = 0;    // bytes of the current line so far (no LF)
    // Six bytes are enough for the tests in end_of_line: GOCAD takes five, a byte-order mark with
    // GOC takes six, END with the byte behind it takes four.
    std::string head;              // its first six bytes
    // Start of the object that still waits for its END. While it is set, a line that begins with
    // GOCAD is plain content and opens nothing.
    std::optional<std::uint64_t> open;
    auto end_of_line = [&](bool had_lf) {
        const std::string_view h = head;
        if (!open) {
            if (line_len >= 5 && h.substr(0, 5) == "GOCAD") open = offset;
            // A UTF-8 byte-order mark before the file's first object.
            if (offset == 0 && line_len >= 8 && h.starts_with("\xEF\xBB\xBF") && h.size() >= 6 && h.substr(3, 3) == "GOC") {
                // The mark is three bytes long, so the range starts at the G and the object's own
                // parse does not meet the mark.
                open = 3;
            }
        } else if (h.substr(0, std::min<std::size_t>(3, h.size())) == "END" &&
                   (line_len == 3 || h[3] == ' ' || h[3] == '\t' || h[3] == '\r' || h[3] == '\n')) {
            // END has to be a whole word, so a line such as END_X does not close the object. For
            // "GOCAD TSurf 1" and "END", each with an LF, the first line opens at 0 and takes 14
            // bytes; END then starts at 14 and the range is 0 to 18, its LF included.
            out.push_back(ObjectRange{*open, offset + line_len + (had_lf ? 1 : 0)});
            open.reset();
        }
        // Moves on only after the tests above, which need the offset of the line just ended.
        offset += line_len + (had_lf ? 1 : 0);
        line_len = 0;
        head.clear();
    };
    for (;;) {
        auto buf = file.fill_buf();
        if (!buf) return std::unexpected(std::move(buf).error());
        if (buf->empty()) break;
        std::string_view s = *buf;
        while (!s.empty()) {
            const std::size_t nl = s.find('\n');
            const std::string_view part = s.substr(0, nl == std::string_view::npos ? s.size() : nl);
            if (head.size() < 6) head.append(part.substr(0, std::min(part.size(), 6 - head.size())));
            line_len += part.size();
            if (nl == std::string_view::npos) {
                s = {};
            } else {
                end_of_line(true);
                s.remove_prefix(nl + 1);
            }
        }
        // The views s and part point into this buffer, so it is given back only once all of it has
        // been scanned.
        file.consume(buf->size());
    }
    // The end of the file ends its last line.
    if (line_len > 0) end_of_line(false);
    // One unclosed object fails the whole file, even when complete ranges were found before it.
    if (open) return tev_helper::fail("Gocad file ends with incomplete geometry.");
    return out;
}

namespace {

// The pointer leads into the batch, so it is of no use once the batch is filled again.
const GocadRecord* first_header(const RecordBatch& batch) {
    for (const auto& r : batch) {
        if (r.kind == RecordKind::PropertyMap && r.text == "HEADER") return &r;
    }
    return nullptr;
}

// Undefined asks for objects of every kind. MultiLine and Profile are both stored as PLine, so
// either one selects it.
bool wanted_kind(ReaderGeometryKind wanted, GocadKind kind) {
    if (wanted == ReaderGeometryKind::Undefined) return true;
    if (wanted == ReaderGeometryKind::MultiLine || wanted == ReaderGeometryKind::Profile) {
        return kind == GocadKind::PLine;
    }
    return feature_type_of(kind) == wanted;
}

// The default also takes the mesh kinds, so the result has a meaning only for grids; scan_object
// calls it in its grid branch alone.
grid_helper::GridKind grid_kind_of(GocadKind kind) {
    switch (kind) {
    case GocadKind::Voxet: return grid_helper::GridKind::Voxet;
    case GocadKind::GSurf: return grid_helper::GridKind::GSurf;
    default: return grid_helper::GridKind::SGrid;
    }
}

// One object's header part into its ModelHeader.
tev_helper::Result<std::optional<ModelHeader>> scan_object(const std::filesystem::path& dir, std::string_view file_name,
                                                           const ObjectRange& range, ReaderGeometryKind wanted) {
    // Three outcomes: a header, an empty optional for an object that is passed over, or an error
    // that stops the listing of the whole file. Choose between the last two with care when adding
    // a check.
    auto opened = ObjectText::open(dir, file_name, range.start, range.end);
    if (!opened) return std::unexpected(std::move(opened).error());
    ObjectText text = std::move(*opened);
    auto first = text.read_first_line();
    if (!first) {
        // Objects of kinds we do not read (HomogeneousGroup, Well ...) do not
        // cost the file its other objects.
        if (text.unknown_kind()) {
            TEV_INFO(kGocadTarget, fmt::format("Skipped the GOCAD {} object at byte {}: objects of this kind are not read",
                                               *text.unknown_kind(), range.start));
            return std::optional<ModelHeader>{};
        }
        return std::unexpected(std::move(first).error());
    }
    const GocadKind kind = first->kind;
    // Tested before any record is parsed, so broken content in an object of another kind cannot
    // fail a listing that did not ask for it.
    if (!wanted_kind(wanted, kind)) return std::optional<ModelHeader>{};

    const bool grid = is_grid_kind(kind);
    GocadGeomInfo info = GocadGeomInfo::create(kind);
    std::vector<grid_helper::RegionEntry> regions;
    grid_helper::GridPropertyHeaders grid_headers;
    MeshPropertyLists mesh;
    // Owned copies of the first HEADER's entries. They are needed after the loop for the region
    // colours, when the batch holds later records.
    std::optional<std::vector<std::pair<std::string, std::string>>> header_strings;
    std::optional<tev_geometry::Color> color;
    std::optional<std::vector<ReaderAttribute>> attributes;
    RecordBatch batch;
    for (;;) {
        // The records of one round are used up completely before the next round fills the same
        // batch. What has to outlast the round is kept in info, the property collectors and the
        // optionals above.
        const auto r = parse_leading_records(text.text(), batch);
        if (!r.ok) return std::unexpected(from_parse_failure(r.failure));
        for (const auto& rec : batch) {
            const bool entry = rec.kind == RecordKind::PropertyEntry;
            const std::span<const std::string_view> words(rec.words.data(), rec.words.size());
            if (grid) {
                if (entry && rec.text == "ASCII_DATA_FILE") {
                    // Its reader refuses such a grid; the file's other
                    // objects are still listed.
                    TEV_WARN(kGocadTarget,
                             fmt::format("Skipped the GOCAD {} object {} at byte {}: its values are in an "
                                         "ASCII_DATA_FILE, which is not read",
                                         gocad_kind_name(kind), info.name.empty() ? "(no name)" : info.name,
                                         range.start),
                             tev_helper::log::field("desktop", true));
                    return std::optional<ModelHeader>{};
                }
                if (entry) {
                    auto applied = grid_helper::apply_property_header_line(rec.text, words, grid_headers);
                    if (!applied) return std::unexpected(std::move(applied).error());
                }
            } else {
                auto applied = mesh.apply_record(rec);
                if (!applied) return std::unexpected(std::move(applied).error());
            }
            // No z-axis domain is demanded here, so depth and time objects are both listed. A
            // contradiction within the object itself, such as Elevation with a unit of ms, is
            // still an error.
            auto applied = read_header_info(rec, std::nullopt, info);
            if (!applied) return std::unexpected(std::move(applied).error());
            if (entry && rec.text == "REGION") region_colors::read_region_entry(words, regions);
            if (!header_strings && rec.kind == RecordKind::PropertyMap && rec.text == "HEADER") {
                std::vector<std::pair<std::string, std::string>> strings;
                for (const auto& [k, v] : rec.entries) {
                    strings.emplace_back(header_text(k), header_text(v));
                }
                header_strings = std::move(strings);
            }
        }
        if (!color) {
            // Runs again for each batch until a colour turns up, since the HEADER need not be in
            // the first one. A colour that is present but unreadable fails the listing.
            auto c = header_color(batch, kind);
            if (!c) return std::unexpected(std::move(c).error());
            color = *c;
        }
        if (!attributes) {
            auto a = header_attributes(batch);
            if (!a) return std::unexpected(std::move(a).error());
            attributes = std::move(*a);
        }
        // Parsing stops at the end of the leading records, or when the object's text is used up
        // with nothing left over.
        if (r.finished || (text.at_end() && r.rest.empty())) break;
        // The text is cut back to the unparsed rest before more is asked for, so that a record
        // broken off at the end of the loaded part can be parsed once the remainder is there.
        text.consume_to(r.rest);
        auto more = text.need_more(ParseFailure{ParseStatus::Incomplete, std::nullopt, {}, FailureKind::Tag});
        if (!more) return std::unexpected(std::move(more).error());
    }

    // The read refuses an object without a name ("No Header found"): it is
    // not offered, and the file's other objects still are.
    if (info.name.empty()) {
        TEV_WARN(kGocadTarget,
                 fmt::format("Skipped the GOCAD {} object at byte {}: it has no HEADER with a name, which its read "
                             "needs",
                             gocad_kind_name(kind), range.start),
                 tev_helper::log::field("desktop", true));
        return std::optional<ModelHeader>{};
    }
    ModelHeader out;
    out.name = info.name;
    out.geometry_kind = feature_type_of(kind);
    out.byte_range = {static_cast<std::int64_t>(range.start), static_cast<std::int64_t>(range.end)};
    out.color = color;
    // 1 marks a z-axis in time (unit s or ms), 0 any other.
    out.code = info.temporal_z_axis ? 1 : 0;
    if (attributes) out.attributes = std::move(*attributes);
    if (header_strings) {
        // The region names shown are the labels of the colormap, not the raw REGION entries, which
        // are moved away here.
        auto colormap = region_colors::region_colormap(*header_strings, std::move(regions));
        if (!colormap) return std::unexpected(std::move(colormap).error());
        for (const auto& q : colormap->quanta) out.regions.push_back(q.label);
    }
    if (!grid) {
        // Has to come before mesh_columns, so that the columns are made from lists that finish has
        // accepted.
        auto finished = mesh.finish();
        if (!finished) return std::unexpected(std::move(finished).error());
        // The columns the read makes, by name and type.
        for (auto& c : mesh_columns(mesh)) out.properties.push_back(ReaderProperty{std::move(c.name), 0, c.type});
    } else {
        // Two enums share this name: info holds the one that can be Unset, the property selection
        // takes the one from grid_helper. Voxet and GSurf stay at Points; an SGrid without the
        // keyword is an error instead of a default.
        grid_helper::PropAlignment alignment = grid_helper::PropAlignment::Points;
        if (kind == GocadKind::SGrid) {
            if (info.prop_alignment == PropAlignment::Unset) {
                return tev_helper::fail("SGrid header file should contain PROP_ALIGNMENT but it was not found.");
            }
            if (info.prop_alignment == PropAlignment::Cells) alignment = grid_helper::PropAlignment::Cells;
        }
        // The selection and the column type are the read's own: a class
        // made from this listing takes what an upload of the object sends.
        for (const auto& p : grid_helper::next_valid_property(grid_headers, grid_kind_of(kind), alignment)) {
            // The middle field is 1 for values on cells and 0 for values on points; mesh columns
            // above get 0 throughout.
            out.properties.push_back(ReaderProperty{
                p.name, static_cast<std::uint8_t>(p.alignment == grid_helper::PropAlignment::Cells ? 1 : 0),
                p.native});
        }
    }
    return std::optional<ModelHeader>(std::move(out));
}

} // namespace

// No HEADER in the batch, or a HEADER without a colour entry for this kind, gives an empty
// optional. Only a colour text that parse_color refuses is an error.
tev_helper::Result<std::optional<tev_geometry::Color>> header_color(const RecordBatch& batch, GocadKind kind) {
    const GocadRecord* header = first_header(batch);
    if (header == nullptr) return std::optional<tev_geometry::Color>{};
    const auto value = header_colour_entry(header->entries, kind);
    if (!value) return std::optional<tev_geometry::Color>{};
    auto color = parse_color(*value);
    if (!color) return std::unexpected(std::move(color).error());
    return std::optional<tev_geometry::Color>(*color);
}

// Name and colour keys are left out because they have fields of their own in ModelHeader. Every
// value is kept as a string, also one that looks like a number.
tev_helper::Result<std::vector<ReaderAttribute>> header_attributes(const RecordBatch& batch) {
    std::vector<ReaderAttribute> out;
    const GocadRecord* header = first_header(batch);
    if (header == nullptr) return out;
    for (const auto& [k, v] : header->entries) {
        if (is_reserved_header_key(k)) continue;
        out.push_back(ReaderAttribute{header_text(k), ObjectAttributeValue(header_text(v)),
                                      static_cast<std::uint8_t>(ReaderAttributeKind::String)});
    }
    return out;
}

tev_helper::Result<std::vector<ModelHeader>> parse_gocad_headers(const std::filesystem::path& dir,
                                                                 std::string_view file_name,
                                                                 ReaderGeometryKind wanted) {
    std::vector<ObjectRange> ranges;
    {
        // The inner block ends this handle's life before scan_object opens the same file again for
        // each range.
        auto file = open_local_file(dir, file_name);
        if (!file) return std::unexpected(std::move(file).error());
        auto found = find_object_ranges(*file);
        if (!found) return std::unexpected(std::move(found).error());
        ranges = std::move(*found);
    }
    std::vector<ModelHeader> out;
    for (const auto& range : ranges) {
        auto header = scan_object(dir, file_name, range, wanted);
        if (!header) return std::unexpected(std::move(header).error());
        // The outer result is known to be good here; the inner optional is empty for an object
        // that was passed over.
        if (*header) out.push_back(std::move(**header));
    }
    return out;
}

} // namespace tev_parsers::gocad
