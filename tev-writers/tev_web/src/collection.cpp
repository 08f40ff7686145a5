/*
 * Writes a set of geometries as one collection for the web: the parts' own files go out first,
 * then "inline.json" gathers the records those writes handed back. write_collection takes the
 * parts of a subdivided geometry and names them by id, while write_groups takes a plain list and
 * names them by group name. Both give a part a token that no earlier part has, since the token
 * serves both for its file names and as its key under "subgeometryRefs". Records stay in input
 * order, and a part that fails ends the run before the collection file is opened.
 */
#include "tev_writers/tev_web/collection.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "tev_helper/file.hpp"
#include "tev_helper/log.hpp"
#include "tev_writers/tev_web/bin_shared.hpp"

namespace tev_writers::tev_web {

namespace {

constexpr std::string_view kCollectionTarget = "tev_writers::tev_web";

} // namespace

// The count before the increment tells how often the id came earlier: ids 7, 7, 7 give "7", "7_1",
// "7_2". A plain id holds no underscore, so a suffixed token cannot equal another part's id.
std::string PartTokens::next(std::int64_t id) {
    const std::uint64_t repeat = seen_[id]++;
    if (repeat == 0) return std::to_string(id);
    TEV_WARN(kCollectionTarget,
             fmt::format("Part id {} occurs more than once in the collection; its repeat {} is written as {}_{}", id,
                         repeat, id, repeat),
             tev_helper::log::field("desktop", true));
    return fmt::format("{}_{}", id, repeat);
}

namespace collection_detail {

// "inline.json": the collection's box and its parts' records by token.
tev_helper::Result<void> write_collection_header(file_writer::FileWriter& files, const tev_geometry::BoundingBox& box,
                                                 const std::vector<std::pair<std::string, SubGeometryRecord>>& records) {
    const RecordBox record_box = RecordBox::from(box);
    auto file = files.file_for_single_extension("inline", "json");
    if (!file) return std::unexpected(std::move(file.error()));
    file_writer::OutputStream& out = *file->stream;
    tev_helper::JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                                    [&out](std::string_view text) { return out.write(text); });
    json.begin_object();
    json.key("position");
    write_json_point(json, record_box.position);
    json.key("localPosition");
    write_json_point(json, record_box.local_position);
    json.key("size");
    write_json_point(json, record_box.size);
    json.key("subgeometryRefs");
    json.begin_object();
    for (const auto& [token, record] : records) {
        json.key(token);
        serialize_subgeometry_record(record, json);
    }
    json.end_object();
    json.key("tevVersion");
    json.string(version_text());
    json.end_object();
    if (auto r = json.finish(); !r) return r;
    // The JSON writer sends its text through this stream, so finish() has to come before the
    // reset.
    file->stream.reset();
    return files.close_entry("inline", "json");
}

} // namespace collection_detail

tev_helper::Result<void> write_collection(file_writer::FileWriter& files,
                                          const tev_geometry::BufferedGeometry& collection,
                                          const CollectionWrite& how) {
    const auto* parts = collection.get_if<tev_geometry::GeometryKind::SubdividedGeometry>();
    if (parts == nullptr) {
        return tev_helper::failf("A {} is not a collection.", tev_geometry::kind_name(collection.kind()));
    }
    auto box = collection.bounding_box();
    if (!box) return std::unexpected(std::move(box.error()));
    // The id itself goes unused here; a collection whose id cannot be read is refused before a
    // part is written.
    if (auto id = bin_shared::geometry_id(parts->metadata.attributes); !id) {
        return std::unexpected(std::move(id.error()));
    }
    // Records by token, in part order.
    std::vector<std::pair<std::string, SubGeometryRecord>> records;
    PartTokens tokens;
    for (const auto& part : parts->parts) {
        auto id = bin_shared::geometry_id(part.metadata().attributes);
        if (!id) return std::unexpected(std::move(id.error()));
        SingleWrite part_how;
        // The token is drawn before the write, so a part that hands no record back still uses up
        // its number.
        part_how.part_token = tokens.next(*id);
        part_how.attribute_file = how.attribute_files;
        part_how.aliases = how.aliases;
        part_how.styles = how.styles;
        part_how.texture_path = how.texture_path;
        part_how.srs_code = how.srs_code;
        part_how.section_colourings = how.section_colourings;
        part_how.section_count = how.section_count;
        auto record = write_single_geometry(files, part, part_how);
        if (!record) return std::unexpected(std::move(record.error()));
        if (*record) records.emplace_back(*part_how.part_token, std::move(**record));
    }

    return collection_detail::write_collection_header(files, *box, records);
}

namespace {

// Every file name the set knows: its entries, open or closed, and what it
// has finished.
std::set<std::string> known_files(const file_writer::FileWriter& files) {
    // A name found in both lists counts once, and generic_string gives forward slashes on each
    // platform.
    std::set<std::string> out;
    for (auto& name : files.entry_file_names()) out.insert(std::move(name));
    for (const auto& path : files.written_files()) out.insert(path.generic_string());
    return out;
}

} // namespace

tev_helper::Result<void> write_groups(file_writer::FileWriter& files, const tev_geometry::BoundingBox& box,
                                      const std::vector<tev_geometry::BufferedGeometry>& groups,
                                      const SingleWrite& how) {
    std::vector<std::pair<std::string, SubGeometryRecord>> records;
    // Each group's files carry its name, made safe for a path; a name met
    // before takes the first free suffix.
    std::set<std::string> tokens;
    // The next number to try for a repeated name, so that a long run of equal names does not
    // search from 2 each time.
    std::map<std::string, std::size_t> next_suffix;
    for (std::size_t k = 0; k < groups.size(); ++k) {
        SingleWrite group_how = how;
        std::string token = tev_helper::file::sanitize_file_name(groups[k].metadata().name);
        if (tokens.contains(token)) {
            // Names "a", "a_2", "a" give "a", "a_2", "a_3": the third finds "a" taken, tries 2,
            // finds that taken by a real name and moves on. The reference stays valid while the
            // token is replaced, as a map does not move its entries.
            std::size_t& n = next_suffix.try_emplace(token, 2).first->second;
            while (tokens.contains(fmt::format("{}_{}", token, n))) ++n;
            token = fmt::format("{}_{}", token, n++);
        }
        tokens.insert(token);
        group_how.part_token = std::move(token);
        // Taken anew for each group and before its write, so that the difference afterwards holds
        // this group's files and not those of earlier groups.
        const auto before = known_files(files);
        auto record = write_single_geometry(files, groups[k], group_how);
        if (!record) return std::unexpected(std::move(record.error()));
        if (*record) {
            records.emplace_back(*group_how.part_token, std::move(**record));
            continue;
        }
        // A grid writes its own data and headers and hands no record back:
        // the collection file still names each of its files.
        GridDataRecord grid{std::string(tev_geometry::kind_name(groups[k].kind())), {}};
        // The set is sorted, so the files are listed by name and not in the order they were
        // written.
        for (const auto& name : known_files(files)) {
            if (!before.contains(name)) grid.files.push_back(name);
        }
        // A group that gave neither a record nor a new file gets no key in the collection file.
        if (!grid.files.empty()) records.emplace_back(*group_how.part_token, std::move(grid));
    }
    return collection_detail::write_collection_header(files, box, records);
}

} // namespace tev_writers::tev_web
