#pragma once

// Grids for the viewer's dynamic colouring: the geometry written once, and
// property values and region memberships in value files of their own.
//
// Grid conventions: an SGrid's bounds are node bounds (cells per axis are
// nodes − 1), one region record per cell; a voxet's bounds count samples
// (one value and one region record per sample).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/properties.hpp"

namespace tev_writers::tev_web {

// One region file: the bytes written and the file's name.
struct RegionData {
    std::uint64_t count = 0;
    std::string region_data;
    void serialize(tev_helper::JsonTextWriter& json) const;
};
using RegionDataMap = InsertionOrderedMap<RegionData>;

// How a grid's files are named: a collection part's token prefixes the
// grid's own files ("{token}_geometry") and suffixes the property and
// region files ("_{token}").
struct GridNames {
    std::optional<std::string> part_token;
    [[nodiscard]] std::string own(std::string_view name) const {
        return part_token ? *part_token + "_" + std::string(name) : std::string(name);
    }
    [[nodiscard]] std::optional<std::string> suffix() const {
        if (!part_token) return std::nullopt;
        return "_" + *part_token;
    }
};

// One dynamic colouring of the surface sections by a grid property.
struct SectionColouring {
    std::string property_name;
    tev_geometry::Colormap colormap;
    std::int64_t colormap_id = 0;
};

// A colour's channels as bytes: times 255, clamped, truncated; not a number
// gives 0.
std::array<std::uint8_t, 3> colour_bytes(const tev_geometry::Color& colour);

namespace sgrid {

// "sgrid_points" (the 8 corners of every live cell, 16-bit quantised over
// the nodes' box), "u_index", "v_index", "w_index" (16-bit grid indices of
// the live cells), one byte file per region, the live cells' values of
// every cell property holding a value, and the header "geometry.json". A
// grid index the index files cannot hold is refused before any file.
tev_helper::Result<void> write_sgrid_binary_data(file_writer::FileWriter& files,
                                                 const tev_geometry::BufferedSGrid& grid, const GridNames& names);

// (count, spacing) of the sections: the attribute "m_sgrid_section_spacing"
// when it holds a float, else `count` − 1 steps over the height (one
// section: spacing 0).
std::pair<std::int64_t, double> section_count_and_spacing(double height, const tev_geometry::AttributeList& attributes,
                                                          std::uint64_t count);

// The grid's hull lowered step by step through the grid, each step a
// progressive mesh ("_section_{v}") with colour files per colouring, and
// the index "inline_sections.json" of all steps' tiles.
tev_helper::Result<void> write_sgrid_surface_sections(file_writer::FileWriter& files,
                                                      const tev_geometry::BufferedSGrid& grid,
                                                      const std::vector<SectionColouring>& colourings,
                                                      std::uint64_t section_count, const GridNames& names);

} // namespace sgrid

namespace voxet {

// Property and region files of every sample and the header
// "geometry.json"; region records that run past the flag data are refused
// before any file.
tev_helper::Result<void> write_voxet_binary_data(file_writer::FileWriter& files,
                                                 const tev_geometry::BufferedVoxet& grid,
                                                 const std::optional<std::string>& srs_code, const GridNames& names);

// The regular-grid header "inline.json" ("{token}_inline.json").
tev_helper::Result<void> write_regular_grid_header(file_writer::FileWriter& files,
                                                   const tev_geometry::BufferedVoxet& grid,
                                                   const std::optional<std::string>& srs_code, const GridNames& names);

} // namespace voxet

} // namespace tev_writers::tev_web
