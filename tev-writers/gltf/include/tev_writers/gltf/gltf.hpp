#pragma once

#include <functional>
#include <span>

// The glTF writer: one geometry as binary glTF (GLB) files. Point sets,
// meshes, solids (their outer surface), elevation grids (as TINs) and SEG-Y
// sections (as their traces' lines) give one "<name>.glb" each; every file
// is closed once written, so a second geometry of the same name goes to
// "<name>_1.glb". Unless z is up already, z-up coordinates turn into glTF's
// right-handed y-up frame: (1, 2, 3) becomes (1, 3, -2). Elevation grids
// become TINs before they turn.

#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include <tev_geometry/color.hpp>
#include <tev_geometry/geometry.hpp>
#include <tev_geometry/transformator.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/file_writer.hpp>
#include <tev_writers/writer_entries.hpp>

namespace tev_writers::gltf {

// What one write uses.
// Where the drawn vertices of a voxet or SEG-Y cube go, in place, when a
// writer places them itself (the 3D Tiles writer, into a frame in which a
// straight grid would part from the earth): every section is then drawn
// with vertices of its own, each passing through this one by one.
using GridVertexPlacement = std::function<tev_helper::Result<void>(std::span<tev_geometry::Point>)>;

struct GltfFileSettings {
    std::optional<std::string> texture_path;
    float maximal_free_ram_ratio = 0.75F;
    bool z_axis_is_up = false;
    bool write_normals = false;
    // Mirrors y when z is up; asked for by name only.
    bool axis_flip = false;
    // Colouring by a property needs both.
    std::optional<tev_geometry::Colormap> colour_map;
    std::optional<std::string> property_name;
    // Set: a voxet's or SEG-Y cube's drawn vertices go through it, and the
    // axes stay as it leaves them (no turn of the grid first).
    GridVertexPlacement place_grid_vertices;
    // Bytes the caller writes beside these files (an index that lists
    // them): the room check of a voxet holds them too.
    std::uint64_t reserved_bytes = 0;
};

// The writer object the feature transfer builds from its settings.
struct GltfWriter {
    std::optional<std::string> texture_path;
    float maximal_free_ram_ratio = 0.75F;
    bool z_axis_is_up = false;
    bool write_normals = false;
    // Absent: the negation of z_axis_is_up when the write starts.
    std::optional<bool> axis_flip;
};

// The axis exchange of a write: z up and no flip leaves the coordinates as
// they are; z up with flip gives (x, -y, z); z not up always gives the
// rotation (x, z, -y), flip or not.
tev_geometry::CustomTransform axis_transform(bool z_axis_is_up, bool axis_flip);
// z-up coordinates into the y-up frame of glTF content that a tileset
// places: (x, y, z) becomes (x, z, -y), a rotation, not a mirror.
std::shared_ptr<const tev_geometry::CustomTransform> y_up_transform();

// The grid writers' colour map when a feature has none: -1000 blue to 1000
// red, grey transparent no-data, matching `regex`.
tev_geometry::Colormap default_material(std::string regex);

// Writes one geometry that is not a collection; the file set comes back
// with the files recorded.
asio::awaitable<tev_helper::Result<FileWriter>> write_file_intern(tev_geometry::BufferedGeometry geometry,
                                                                  FileWriter files, GltfFileSettings settings);

// The entry of the feature transfer: collections are merged first.
BoxedWriter<tev_geometry::BufferedGeometry> boxed_gltf_writer(GltfWriter writer);

} // namespace tev_writers::gltf
