#pragma once

// A SEG-Y 2-D section as a textured ribbon: a strip of triangles hanging
// from the section's line down to the depth of its longest trace, with an
// image in which row k holds trace k's samples, coloured by a colour map.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <tev_geometry/color.hpp>
#include <tev_geometry/geometry.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/file_writer.hpp>
#include <tev_writers/gltf/gltf_bin.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

namespace tev_writers::gltf {

namespace gltf_segy2d {

struct TraceSampling {
    std::uint64_t samples = 0; // of the longest trace
    double depth = 0.0;        // samples × the sample interval (1000 without one)
};
// "Feature property not found {name}" when the section has no VecFloat32
// property of that name.
tev_helper::Result<TraceSampling> trace_sampling(const tev_geometry::CommonData& metadata, std::string_view property);

struct TexturedRibbon {
    // Two vertices per kept line point (the point, then the point lowered by
    // the depth); two triangles between consecutive kept points.
    tev_geometry::TinMesh surface;
    // Per vertex (1, v, 0) on top and (0, v, 0) below, v = (k + 0.5) / N for
    // line point k of N: the centre of trace k's image row.
    std::vector<writer_helper::tiling_helper::Float3> texture_coordinates;
    gltf_bin::BinBuffer image;
};

// The trace property is the named one, else the first whose name matches
// the map's pattern; traces shorter than the longest, and zero samples at
// either end of a trace, show the map's no-data colour.
tev_helper::Result<TexturedRibbon> segy2d_ribbon(tev_geometry::LineMesh section, const tev_geometry::Colormap& map,
                                                 std::optional<std::string> property_name);

} // namespace gltf_segy2d

namespace gltf_helper {

struct TexturedSurfaceWritten {
    file_writer::FileWriter files;
    // The vertices' minimum corner, then the axis vectors (dx, 0, 0),
    // (0, dy, 0), (0, 0, dz) of their box; all zero without vertices.
    std::array<double, 12> box{};
};

// Writes a surface with one texture coordinate per vertex and its image(s)
// as "<surface name>.glb" (tiles of at most 20000 triangles), closed once
// written.
asio::awaitable<tev_helper::Result<TexturedSurfaceWritten>> write_textured_surface(
    tev_geometry::TinMesh surface, std::vector<writer_helper::tiling_helper::Float3> texture_coordinates,
    gltf_bin::BinBuffer images, file_writer::FileWriter files);

} // namespace gltf_helper
} // namespace tev_writers::gltf
