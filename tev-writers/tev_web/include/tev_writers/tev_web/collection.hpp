#pragma once

// A collection for the web viewer: every part's files under the part's
// token and one "inline.json" listing the parts' records by token.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/single.hpp"

namespace tev_writers::tev_web {

// Names a collection's parts: the id for its first part, "{id}_{n}" for
// its n-th repeat, so that repeated ids never share a file or a record.
class PartTokens {
public:
    std::string next(std::int64_t id);

private:
    std::unordered_map<std::int64_t, std::uint64_t> seen_;
};

struct CollectionWrite {
    // Attribute files per part, with the id index's aliases and styles.
    bool attribute_files = true;
    const AliasTable* aliases = nullptr;
    const std::vector<StyleEntry>* styles = nullptr;
    std::optional<std::string> texture_path;
    std::optional<std::string> srs_code;
    const std::vector<SectionColouring>* section_colourings = nullptr;
    std::uint64_t section_count = 11;
};

// A SubdividedGeometry: the collection and every part need an integer id
// ("Should have an `m_gid` attribute." before the first file of a part
// without one). Every part is written by write_single_geometry under its
// token; parts of a kind without a record are written but not listed.
tev_helper::Result<void> write_collection(file_writer::FileWriter& files,
                                          const tev_geometry::BufferedGeometry& collection, const CollectionWrite& how);

// Plain mode's collection of several groups (tev_geometry::group_parts):
// every group written by write_single_geometry under its position ("0",
// "1", ...) as its part token, and one "inline.json" of the collection's
// box listing the groups' records by that token (a grid group has no
// record but still writes its files).
tev_helper::Result<void> write_groups(file_writer::FileWriter& files, const tev_geometry::BoundingBox& box,
                                      const std::vector<tev_geometry::BufferedGeometry>& groups,
                                      const SingleWrite& how);

} // namespace tev_writers::tev_web
