#pragma once

// Point sets and meshes as one GLB file each, the texture image of a
// geometry and the texture coordinate of every vertex.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include <tev_geometry/geometry.hpp>
#include <tev_helper/error.hpp>
#include <tev_writers/file_writer.hpp>
#include <tev_writers/gltf/gltf_bin.hpp>
#include <tev_writers/writer_helper/colour_helper.hpp>
#include <tev_writers/writer_helper/tiling_helper.hpp>

namespace tev_writers::gltf::gltf_point_and_mesh {

using gltf_bin::BinBuffer;
using writer_helper::tiling_helper::Float3;
using writer_helper::tiling_helper::NormalSource;
using TextureCoordinateSource = writer_helper::tiling_helper::VertexAttributeSource;

// The frame a mesh is written in: written axis k is `sign[k]` times source
// axis `from[k]` (0 x, 1 y, 2 z). Positions and normals turn while each
// tile is written, so that a turn never copies the mesh.
struct AxisFrame {
    std::array<std::uint8_t, 3> from{0, 1, 2};
    std::array<double, 3> sign{1.0, 1.0, 1.0};

    [[nodiscard]] tev_geometry::Point apply(const tev_geometry::Point& p) const {
        const std::array<double, 3> c{p.x, p.y, p.z};
        return {sign[0] * c[from[0]], sign[1] * c[from[1]], sign[2] * c[from[2]]};
    }
    // The written frame's box of points whose box is `lo` … `hi`.
    void turn_box(std::array<double, 3>& lo, std::array<double, 3>& hi) const {
        const auto l = lo;
        const auto h = hi;
        for (std::size_t k = 0; k < 3; ++k) {
            lo[k] = sign[k] > 0 ? l[from[k]] : -h[from[k]];
            hi[k] = sign[k] > 0 ? h[from[k]] : -l[from[k]];
        }
    }
    // A normal follows the faces' winding, which the written triangles keep:
    // where the frame mirrors, it points the other way as well.
    [[nodiscard]] Float3 apply(const Float3& n) const {
        const bool odd = ((from[0] > from[1]) != (from[1] > from[2])) != (from[0] > from[2]);
        const float f = (odd != (sign[0] * sign[1] * sign[2] < 0.0)) ? -1.0F : 1.0F;
        return {f * static_cast<float>(sign[0]) * n[from[0]], f * static_cast<float>(sign[1]) * n[from[1]],
                f * static_cast<float>(sign[2]) * n[from[2]]};
    }
};

// Most pixels a texture image may have; checked from the image header
// before anything is decoded.
inline constexpr std::uint64_t kMaxTexturePixels = writer_helper::colour_helper::kMaxTexturePixels;

// The image of `path` (PNG) as a one-image buffer; none without a path.
// The file is only read: it belongs to whoever made it.
tev_helper::Result<std::optional<BinBuffer>> load_texture_image(const std::optional<std::string>& path);
// The same for image bytes already in memory.
tev_helper::Result<BinBuffer> load_texture_image_bytes(std::span<const std::uint8_t> bytes);

// Per vertex: (tex_u, tex_v, 0) when both are Float64 vertex properties
// (a missing value falls back to the normalised x or y), else the position
// normalised to the points' box, 0 along a flat axis; none without points.
// Positions are taken in `frame`, the frame they are written in.
TextureCoordinateSource texture_coordinate_source(const tev_geometry::PropertyList& properties,
                                                  std::span<const tev_geometry::Point> points,
                                                  const AxisFrame& frame = {});

// RGBA8 colours packed as the tiles carry them (red in the lowest byte).
std::vector<std::int32_t> pack_colours(const std::vector<std::array<std::uint8_t, 4>>& rgba);

// Refuses a non-finite coordinate: "Geometry {name} has a non-finite
// coordinate at vertex {i}".
tev_helper::Result<void> check_finite(std::string_view name, std::span<const tev_geometry::Point> points);

// Area-weighted unit normals, one per point, from each triangle's winding:
// the sum of its triangles' cross products, normalised. A point whose sum
// vanishes (no triangle, only degenerate ones, or opposite windings) takes
// `up`, since readers want unit normals; degenerate triangles add nothing
// and a corner beyond the points is left to the tiling's own refusal.
std::vector<Float3> area_weighted_normals(const tev_geometry::TinMesh& mesh, Float3 up);

// Writes the tiles as "<name>.glb" (file length checked first, the entry
// closed afterwards so that the same name next gets "_1").
tev_helper::Result<void> write_tiles_file(file_writer::FileWriter& files, const tev_geometry::CommonData& metadata,
                                          std::vector<GltfTile> tiles, const BinBuffer* images);

// A point set cut along a k-d tree (the written x, y, z in turn) into tiles
// of at most 65535 points, written in two passes over the tree's leaves
// (counts and bounds, then one reused tile at a time); the points turn into
// `frame` as they are copied, so the set itself is never copied.
tev_helper::Result<void> write_point_set(tev_geometry::BufferedPointSet set, std::optional<std::vector<std::int32_t>> colours,
                                         const std::optional<std::string>& texture_path,
                                         file_writer::FileWriter& files, AxisFrame frame = {});

// A TIN or line mesh cut, in primitive order, into tiles of at most 20000
// primitives, written as "<name>.glb" in two passes over the mesh: the
// tiles are measured first (the document and every length come from the
// counts and bounds), then cut again and written one at a time into one
// reused tile, so that no more than one tile is held beside the mesh.
// Positions and normals (a `NormalList` in the source frame) are written in
// `frame`.
template <typename P>
tev_helper::Result<void> write_mesh_file(tev_geometry::BufferedMesh<P> mesh,
                                         std::optional<std::vector<std::int32_t>> colours,
                                         std::optional<std::string> texture_path, NormalSource normals,
                                         file_writer::FileWriter& files, AxisFrame frame = {});
template <typename P>
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_mesh(tev_geometry::BufferedMesh<P> mesh,
                                                     std::optional<std::vector<std::int32_t>> colours,
                                                     std::optional<std::string> texture_path, NormalSource normals,
                                                     file_writer::FileWriter files, AxisFrame frame = {});

// A solid's outer surface (with flat normals when `write_normals`).
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_tetrahedral(tev_geometry::TetraMesh mesh,
                                                            std::optional<std::string> texture_path,
                                                            bool write_normals, file_writer::FileWriter files);

} // namespace tev_writers::gltf::gltf_point_and_mesh

namespace tev_writers::gltf::gltf_point_and_mesh {
extern template asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_mesh<tev_geometry::Triangle>(
    tev_geometry::TinMesh, std::optional<std::vector<std::int32_t>>, std::optional<std::string>, NormalSource,
    file_writer::FileWriter, AxisFrame);
extern template asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_mesh<tev_geometry::LineSegment>(
    tev_geometry::LineMesh, std::optional<std::vector<std::int32_t>>, std::optional<std::string>, NormalSource,
    file_writer::FileWriter, AxisFrame);
} // namespace tev_writers::gltf::gltf_point_and_mesh
