/*
 * Writes one geological-style profile as a set of binary float files plus a JSON record that ties
 * them together. The entry point first checks the whole collection, so bad input is refused before
 * any file is made, then writes the position line, then walks the remaining parts and appends each
 * one to the files of its subfeature kind. While it appends, it gathers one Subpart per kind with
 * the entries, counts and file names the record needs. The JSON comes last because those names and
 * counts are complete only then. Positions are stored relative to the origin of the profile's
 * bounding box, and the record carries the box values beside them.
 */
#include "tev_writers/tev_web/profiles.hpp"

#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_writers/tev_web/bin_shared.hpp"
#include "tev_writers/tev_web/collection.hpp"
#include "tev_writers/tev_web/continuous.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"

namespace tev_writers::tev_web::profiles {

namespace profiles_detail {

using tev_geometry::BufferedGeometry;
using tev_geometry::Color;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_helper::JsonTextWriter;
using tev_helper::Result;
namespace ch = tev_writers::writer_helper::colour_helper;

constexpr std::string_view kProfileTarget = "tev_writers::tev_web::profiles";

// Gives nothing when the attribute is absent or holds something other than a string, so callers
// treat a kind of the wrong type like a missing one.
std::optional<std::string> subfeature_kind(const BufferedGeometry& part) {
    const auto& v = part.attribute(tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::SubfeatureKind));
    if (const auto* text = std::get_if<std::string>(&v)) return *text;
    return std::nullopt;
}

// Copies the floats out as raw memory, four bytes each on the usual platforms, in the byte order
// of the machine. There is no header or count; a reader has to take the lengths from the JSON
// record.
Result<void> put_f32s(file_writer::OutputStream& out, std::span<const float> values) {
    return out.write(std::string_view(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float)));
}

// Both end points of every segment, as offsets from the box origin.
Result<void> write_line_coordinates(file_writer::OutputStream& out, const tev_geometry::LineMesh& line,
                                    const Point& origin) {
    const auto points = line.points.span();
    std::vector<float> buffer;
    // Six floats per segment. The cap of 16384 segments gives room for 98304 floats, more than the
    // buffer can hold before it is flushed below, so it does not need to grow while the loop runs.
    buffer.reserve(std::min<std::size_t>(line.primitives.span().size(), 1U << 14) * 6);
    for (const auto& s : line.primitives.span()) {
        for (const std::uint64_t v : s.vertices) {
            // The index comes from the input, so it is checked before use. Failing here can leave
            // earlier batches already written to the stream.
            if (v >= points.size()) return tev_helper::failf("A segment names point {} of {}.", v, points.size());
            const Point& p = points[v];
            // The origin is taken off before the cast to float, because large map coordinates lose
            // their fine digits in a float. At 2600000.125 floats are 0.25 apart, so the fraction
            // would be rounded away, while the offset 0.125 from an origin of 2600000 is held
            // exactly.
            buffer.insert(buffer.end(), {static_cast<float>(p.x - origin.x), static_cast<float>(p.y - origin.y),
                                         static_cast<float>(p.z - origin.z)});
        }
        // Tested once per segment, so a segment is not split between batches. The limit is 65536
        // floats, and with six per segment the flush comes after 10923 segments, at 65538 floats.
        if (buffer.size() >= (1U << 16)) {
            if (auto r = put_f32s(out, buffer); !r) return r;
            buffer.clear();
        }
    }
    // Writes what is left since the last flush; for a mesh without segments this is an empty
    // write.
    return put_f32s(out, buffer);
}

// Set on a line entry only when the caller supplied an image path for the part and the part's own
// image metadata could be read.
struct ImageReference {
    std::string image_path;
    tev_geometry::ImageMetadata metadata;
};

// Describes one line part inside the shared files of its kind. Parts are appended in entry order,
// so a reader finds a part by adding up the segments of the entries before it. There is no colour
// here, since line colours go into a file of their own.
struct LineEntry {
    std::string attrs;
    std::string id;
    std::uint64_t segments = 0;
    std::optional<ImageReference> image;
};

// Describes one point part. The range runs from offset_start up to but not including offset_end
// and counts points, not floats or bytes. One colour covers the whole part, so point kinds need no
// colour file.
struct PointEntry {
    std::string id;
    std::uint64_t offset_start = 0;
    std::uint64_t offset_end = 0;
    Color color;
    std::string attrs;
};

// Collects the parts that share one subfeature kind. The lines flag is fixed by the first part and
// selects which entry vector is filled and which form the JSON takes; the other vector stays
// empty.
struct Subpart {
    bool lines = true;
    std::string coords_name;  // the name given to the file set
    std::string colors_name;
    std::string coords;       // the names it reports
    std::string colors;
    std::vector<LineEntry> line_entries;
    std::vector<PointEntry> point_entries;
};

// Writes the key in both cases, with null for a missing pair, so a reader can count on the key
// being there.
void put_pair(JsonTextWriter& json, std::string_view key, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& p) {
    json.key(key);
    if (!p) {
        json.null();
        return;
    }
    json.begin_array();
    json.unsigned_integer(p->first);
    json.unsigned_integer(p->second);
    json.end_array();
}

// The two forms carry different keys under a common "type", which a reader has to look at first.
// Entries are written in the order they were gathered, which must match the order of the data in
// the binary files.
void put_subpart(JsonTextWriter& json, const Subpart& s) {
    json.begin_object();
    json.key("type");
    if (s.lines) {
        json.string("ProfileSubpartLines");
        json.key("lineColors");
        json.string(s.colors);
        json.key("lineCoords");
        json.string(s.coords);
        json.key("lineSegments");
        json.begin_array();
        for (const auto& e : s.line_entries) {
            json.begin_object();
            json.key("attrs");
            json.string(e.attrs);
            json.key("id");
            json.string(e.id);
            json.key("segments");
            json.unsigned_integer(e.segments);
            // Without an image the key is left out altogether, unlike the coordinate pairs inside
            // it, which become null.
            if (e.image) {
                json.key("imageReference");
                json.begin_object();
                json.key("imagePath");
                json.string(e.image->image_path);
                put_pair(json, "beginImageCoordinates", e.image->metadata.begin_image_coordinates);
                put_pair(json, "endImageCoordinates", e.image->metadata.end_image_coordinates);
                json.key("depthExtension");
                json.number(e.image->metadata.depth_extension);
                json.end_object();
            }
            json.end_object();
        }
        json.end_array();
    } else {
        json.string("ProfileSubpartPoints");
        json.key("pointCoords");
        json.string(s.coords);
        json.key("pointParts");
        json.begin_array();
        for (const auto& e : s.point_entries) {
            json.begin_object();
            json.key("id");
            json.string(e.id);
            json.key("offsetStart");
            json.unsigned_integer(e.offset_start);
            json.key("offsetEnd");
            json.unsigned_integer(e.offset_end);
            json.key("color");
            json.begin_object();
            json.key("a");
            json.number(e.color.a);
            json.key("r");
            json.number(e.color.r);
            json.key("g");
            json.number(e.color.g);
            json.key("b");
            json.number(e.color.b);
            json.end_object();
            json.key("attrs");
            json.string(e.attrs);
            json.end_object();
        }
        json.end_array();
    }
    json.end_object();
}

// The colour a line part's constrained colour has in the style entries.
std::optional<Color> styled_colour(const BufferedGeometry& part, const std::vector<StyleEntry>* styles) {
    if (styles == nullptr) return std::nullopt;
    const auto& own = part.attribute(tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::ConstrainedColor));
    if (std::holds_alternative<std::monostate>(own)) return std::nullopt;
    for (const auto& entry : *styles) {
        if (entry.attribute_name != "m_coc" || !(entry.value == own)) continue;
        for (const auto& v : entry.style_values) {
            if (const auto* c = std::get_if<Color>(&v)) return *c;
        }
        // The first matching entry decides: if it holds no Color, later entries are not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace profiles_detail

// On failure the error is returned at once, and files begun by then are left to the file set.
// Checks on the collection, the ids and the bounding box all come before the first file is asked
// for.
tev_helper::Result<void> write_web_profile(file_writer::FileWriter& files, const tev_geometry::BufferedGeometry& profile,
                                           const ProfileConfig& config, const std::optional<std::string>& srs_code) {
    using namespace profiles_detail;
    const auto* collection = profile.get_if<GeometryKind::Profile>();
    // A subdivided geometry is accepted as well as a profile; what marks it as a profile is the
    // subfeature kind on its first part, checked below.
    if (collection == nullptr) collection = profile.get_if<GeometryKind::SubdividedGeometry>();
    if (collection == nullptr || collection->parts.empty()) {
        return tev_helper::fail("Collection is empty. Cannot write profile for an empty collection.");
    }
    const auto& parts = collection->parts;
    if (!subfeature_kind(parts.front())) {
        return tev_helper::fail("The collection is not marked as a profile and will not be written as such.");
    }
    // The writing loop knows only two cases, lines and otherwise points, and dereferences the
    // result of get_if directly. It depends on this check.
    for (const auto& part : parts) {
        if (part.kind() != GeometryKind::PointSet && part.kind() != GeometryKind::MultiLine) {
            return tev_helper::fail("Non-MultiLine/Point geometry passed to profile writer.");
        }
    }
    // The first part of the configured kind is taken, and it must be a MultiLine. Further parts of
    // that kind are skipped by both loops below.
    const BufferedGeometry* position_line = nullptr;
    for (const auto& part : parts) {
        if (subfeature_kind(part) == config.position_line_kind) {
            position_line = &part;
            break;
        }
    }
    if (position_line == nullptr || position_line->kind() != GeometryKind::MultiLine) {
        return tev_helper::fail("Profile contains no position line.");
    }
    auto line_id = bin_shared::geometry_id(position_line->metadata().attributes);
    if (!line_id) return std::unexpected(std::move(line_id.error()));
    auto collection_id = bin_shared::geometry_id(collection->metadata.attributes);
    if (!collection_id) return std::unexpected(std::move(collection_id.error()));
    const std::int64_t c = *collection_id;
    // Every part needs its kind and id, and a kind holds lines or points,
    // before any file is made.
    std::unordered_map<std::string, bool> kind_is_line;
    for (const auto& part : parts) {
        const auto kind = subfeature_kind(part);
        // The position line's id has been read already. A part with no kind does not compare equal
        // here, so it goes on to the error on the next line.
        if (kind == config.position_line_kind) continue;
        if (!kind) return tev_helper::fail("No subfeature kind attribute found for profile subfeature");
        if (auto id = bin_shared::geometry_id(part.metadata().attributes); !id) {
            return std::unexpected(std::move(id.error()));
        }
        const bool is_line = part.kind() == GeometryKind::MultiLine;
        // The first part of a kind records whether it holds lines, and later parts must agree. A
        // kind that begins with a MultiLine and then meets a PointSet is refused, since its
        // Subpart can describe only one of the two.
        if (const auto [at, fresh] = kind_is_line.try_emplace(*kind, is_line); !fresh && at->second != is_line) {
            TEV_ERROR(kProfileTarget, "Inconsistent profile subfeature", tev_helper::log::field("subfeature_name", *kind),
                      tev_helper::log::field("geometry_id", c));
            return tev_helper::failf("Inconsistent profile subfeature: {} for geometry {}", *kind, c);
        }
    }
    auto box = profile.bounding_box();
    if (!box) return std::unexpected(std::move(box.error()));
    const RecordBox record_box = RecordBox::from(*box);
    // One origin serves the position line and all subfeatures, so that their offsets fit together
    // in the same frame.
    const Point origin = box->o;
    const AliasTable* aliases = config.ids ? &config.ids->aliases : nullptr;
    // Without an id table there are no styles, and both write_attributes and styled_colour are
    // handed a null pointer.
    const auto styles_of = [&](std::int64_t id) -> const std::vector<StyleEntry>* {
        return config.ids ? config.ids->get(id, false, c) : nullptr;
    };
    PartTokens tokens;

    const std::string line_name = fmt::format("{}_position_line", c);
    auto line_file = files.file_for_single_extension(line_name, "bin");
    if (!line_file) return std::unexpected(std::move(line_file.error()));
    if (auto r = write_line_coordinates(*line_file->stream, *position_line->get_if<GeometryKind::MultiLine>(), origin);
        !r) {
        return r;
    }
    // The record must hold the name the file set reports. line_name is the name asked for, and it
    // is also what close_entry is given.
    const std::string line_coords = line_file->file_name;
    line_file->stream.reset();
    if (auto r = files.close_entry(line_name, "bin"); !r) return r;
    auto line_attrs = write_attributes(files, position_line->metadata().attributes,
                                       tokens.next(*line_id) + "_attrs", aliases, styles_of(*line_id));
    if (!line_attrs) return std::unexpected(std::move(line_attrs.error()));

    const Color collection_colour =
        ch::pick_preferred_color({ch::PreferredColor::Move, ch::PreferredColor::Constrained, ch::PreferredColor::Feature},
                                 profile);
    // Kinds in the order they are first met.
    std::vector<std::string> order;
    std::unordered_map<std::string, Subpart> subparts;
    for (const auto& part : parts) {
        // The checking loop has established that a kind is present here, and likewise the geometry
        // id that is dereferenced further down.
        const std::string kind = *subfeature_kind(part);
        if (kind == config.position_line_kind) continue;
        const bool is_line = part.kind() == GeometryKind::MultiLine;
        auto [at, fresh] = subparts.try_emplace(kind);
        Subpart& sub = at->second;
        if (fresh) {
            order.push_back(kind);
            sub.lines = is_line;
            sub.coords_name = fmt::format("{}_{}_coords", c, kind);
            sub.colors_name = fmt::format("{}_{}_colors", c, kind);
        }
        const std::int64_t s = *bin_shared::geometry_id(part.metadata().attributes);
        // Taken once per part and used for both the attribute name and the entry's id, which keeps
        // the two in step.
        const std::string token = tokens.next(s);
        auto attrs = write_attributes(files, part.metadata().attributes, token + "_attrs", aliases, styles_of(s));
        if (!attrs) return std::unexpected(std::move(attrs.error()));
        // The kind's coordinate (and colour) files stay open between parts.
        auto coords = files.file_for_single_extension(sub.coords_name, "bin");
        if (!coords) return std::unexpected(std::move(coords.error()));
        sub.coords = coords->file_name;
        if (is_line) {
            const auto& line = *part.get_if<GeometryKind::MultiLine>();
            LineEntry entry{std::move(*attrs), token, line.primitives.span().size(), std::nullopt};
            // An image path without readable metadata does not stop the write; the entry just goes
            // out without an image reference.
            if (const auto image = config.images.find(s); image != config.images.end()) {
                auto metadata = tev_geometry::ImageMetadata::from_attribute(part.attribute(
                    tev_geometry::ObjectAttributeKey(tev_geometry::ObjectAttributeKey::Kind::SubfeatureImageMetadata)));
                if (metadata) entry.image = ImageReference{image->second, *metadata};
            }
            sub.line_entries.push_back(std::move(entry));
            if (auto r = write_line_coordinates(*coords->stream, line, origin); !r) return r;
            Color colour;
            // For lines the constrained colour counts only through the styles, which is why it is
            // missing from the fallback list, while the point branch below does include it.
            if (auto styled = styled_colour(part, styles_of(s))) {
                colour = *styled;
            } else {
                colour = ch::pick_preferred_color({ch::PreferredColor::Move, ch::PreferredColor::Feature}, part);
            }
            // Applies to a styled colour too: whatever its source, kGrey80 gives way to the colour
            // of the collection.
            if (colour == ch::kGrey80) colour = collection_colour;
            auto colors = files.file_for_single_extension(sub.colors_name, "bin");
            if (!colors) return std::unexpected(std::move(colors.error()));
            sub.colors = colors->file_name;
            std::vector<float> rgb;
            // Colours are stored per end point to run parallel to the coordinates: three floats
            // for each of two ends. Ten segments give 20 colours, or 60 floats, the same number as
            // their coordinates.
            rgb.reserve(6 * line.primitives.span().size());
            for (std::size_t i = 0; i < 2 * line.primitives.span().size(); ++i) {
                rgb.insert(rgb.end(), {colour.r, colour.g, colour.b});
            }
            if (auto r = put_f32s(*colors->stream, rgb); !r) return r;
        } else {
            const auto& set = *part.get_if<GeometryKind::PointSet>();
            PointEntry entry;
            entry.id = token;
            // Each range starts where the previous one of the same kind ended. Parts of 5 and 3
            // points get 0 to 5 and 5 to 8; an empty part gets equal start and end.
            entry.offset_start = sub.point_entries.empty() ? 0 : sub.point_entries.back().offset_end;
            entry.offset_end = entry.offset_start + set.points.size();
            entry.color = ch::pick_preferred_color(
                {ch::PreferredColor::Move, ch::PreferredColor::Constrained, ch::PreferredColor::Feature}, part);
            entry.attrs = std::move(*attrs);
            sub.point_entries.push_back(std::move(entry));
            if (auto r = bin_shared::write_positions(set.points, origin, *coords->stream); !r) return r;
        }
    }

    auto file = files.file_for_single_extension("inline", "json");
    if (!file) return std::unexpected(std::move(file.error()));
    file_writer::OutputStream& out = *file->stream;
    // The sink holds a reference to the stream, so the stream must stay alive until finish() has
    // returned; it is released only after that.
    JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                        [&out](std::string_view text) { return out.write(text); });
    json.begin_object();
    json.key("id");
    json.string(std::to_string(c));
    json.key("localPosition");
    write_json_point(json, record_box.local_position);
    json.key("position");
    write_json_point(json, record_box.position);
    json.key("positionLineAttrs");
    json.string(*line_attrs);
    json.key("positionLineCoords");
    json.string(line_coords);
    json.key("positionLineId");
    json.string(std::to_string(*line_id));
    json.key("size");
    write_json_point(json, record_box.size);
    json.key("subfeatures");
    json.begin_object();
    // A profile with nothing but a position line leaves this object empty.
    for (const auto& kind : order) {
        json.key(kind);
        put_subpart(json, subparts.at(kind));
    }
    json.end_object();
    json.key("srsCode");
    if (srs_code) {
        json.string(*srs_code);
    } else {
        json.null();
    }
    json.end_object();
    // The calls above return nothing that is checked, so this is the one place where a failure in
    // writing the JSON is picked up.
    if (auto r = json.finish(); !r) return r;
    file->stream.reset();
    return files.close_entry("inline", "json");
}

} // namespace tev_writers::tev_web::profiles
