#pragma once

// One geometry of any kind as web-viewer files: point clouds and lines as
// continuous buffers, triangle meshes (TINs, elevation grids, the hull and
// faces of tetrahedral meshes) as progressive meshes, voxets and SEG-Y
// volumes as grid data with their header, structured grids as grid data,
// surface sections and the progressive mesh of their segmentation.
// Profiles and collections met here are merged into one geometry first.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/continuous.hpp"
#include "tev_writers/tev_web/grid_data.hpp"
#include "tev_writers/tev_web/pop_shared.hpp"

namespace tev_writers::tev_web {

// The tiles of one progressive mesh of a collection.
struct SubGeometryPop {
    std::vector<PopGeometry> records;
};

// A grid group of a Plain collection: its kind and the files it wrote
// (grid data, headers, surface sections, meshes), so that a viewer that
// reads the collection file finds them.
struct GridDataRecord {
    std::string kind;
    std::vector<std::string> files;
};

// One part's entry of the collection file, tagged by `type`.
using SubGeometryRecord = std::variant<ContinuousBinaryRecord, SubGeometryPop, GridDataRecord>;
void serialize_subgeometry_record(const SubGeometryRecord& record, tev_helper::JsonTextWriter& json);

struct SingleWrite {
    std::optional<std::string> texture_path;
    std::optional<std::string> srs_code;
    // A collection part: its token names its files ("{token}_coord",
    // "pop_{token}_…") and its record is handed back instead of written.
    std::optional<std::string> part_token;
    // Attribute files (collection parts with an id index only).
    bool attribute_file = false;
    const AliasTable* aliases = nullptr;
    const std::vector<StyleEntry>* styles = nullptr;
    // Surface sections of structured grids: none without colourings.
    const std::vector<SectionColouring>* section_colourings = nullptr;
    std::uint64_t section_count = 11;
};

// Answers the record of a collection part; nothing for a geometry of its
// own, and nothing for kinds that have no record.
tev_helper::Result<std::optional<SubGeometryRecord>> write_single_geometry(
    file_writer::FileWriter& files, const tev_geometry::BufferedGeometry& geometry, const SingleWrite& how);

} // namespace tev_writers::tev_web
