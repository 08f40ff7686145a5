#include <tev_writers/gltf/gltf_point_and_mesh.hpp>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <png.h>

#include <tev_geometry/kd_tree.hpp>
#include <tev_writers/gltf/gltf_json.hpp>
#include <tev_writers/writer_helper/mod.hpp>

namespace tev_writers::gltf::gltf_point_and_mesh {

namespace tiling = writer_helper::tiling_helper;
using tev_geometry::Point;
using tev_helper::Result;

namespace {

constexpr std::uint64_t kMeshTileLimit = 20000;

const tev_geometry::CachedPropertyContainer<double>* float64_vertex_column(const tev_geometry::PropertyList& properties,
                                                                          std::string_view name) {
    for (const auto& p : properties) {
        if (p.name() != name || p.alignment != tev_geometry::MeshPropertyAlignment::Vertex) continue;
        if (const auto* c = std::get_if<tev_geometry::CachedPropertyContainer<double>>(&p.data())) return c;
    }
    return nullptr;
}

} // namespace

Result<BinBuffer> load_texture_image_bytes(std::span<const std::uint8_t> bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()) == 0) {
        return tev_helper::failf("The texture image cannot be read: {}", image.message);
    }
    struct Release {
        png_image* image;
        ~Release() { png_image_free(image); }
    } release{&image};
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (image.width == 0 || image.height == 0 || pixels > kMaxTexturePixels) {
        return tev_helper::failf("The texture image is {} x {} pixels, more than the {} pixels a texture may hold",
                                 image.width, image.height, kMaxTexturePixels);
    }
    image.format = PNG_FORMAT_RGBA;
    std::vector<std::uint8_t> rgba(pixels * 4);
    if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
        return tev_helper::failf("The texture image cannot be decoded: {}", image.message);
    }
    BinBuffer buffer;
    if (auto r = buffer.push_rgba_image(rgba, image.width, image.height); !r) {
        return tev_helper::fail(std::move(r).error().context("while encoding the texture image"));
    }
    return buffer;
}

Result<std::optional<BinBuffer>> load_texture_image(const std::optional<std::string>& path) {
    if (!path) return std::optional<BinBuffer>();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path->c_str(), "rb"), &std::fclose);
    if (!file) return tev_helper::failf("The texture image {} cannot be opened", *path);
    std::vector<std::uint8_t> bytes;
    std::array<std::uint8_t, 65536> block{};
    for (;;) {
        const std::size_t n = std::fread(block.data(), 1, block.size(), file.get());
        bytes.insert(bytes.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        if (n < block.size()) break;
    }
    if (std::ferror(file.get()) != 0) return tev_helper::failf("The texture image {} cannot be read", *path);
    auto buffer = load_texture_image_bytes(bytes);
    if (!buffer) return tev_helper::fail(std::move(buffer).error().context(fmt::format("while loading {}", *path)));
    return std::optional<BinBuffer>(std::move(*buffer));
}

TextureCoordinateSource texture_coordinate_source(const tev_geometry::PropertyList& properties,
                                                  std::span<const Point> points) {
    if (points.empty()) return TextureCoordinateSource::none();
    Point min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
              std::numeric_limits<double>::infinity()};
    Point max{-min.x, -min.y, -min.z};
    for (const auto& p : points) {
        min = {std::min(min.x, p.x), std::min(min.y, p.y), std::min(min.z, p.z)};
        max = {std::max(max.x, p.x), std::max(max.y, p.y), std::max(max.z, p.z)};
    }
    const auto* u = float64_vertex_column(properties, "tex_u");
    const auto* v = float64_vertex_column(properties, "tex_v");
    if (u == nullptr || v == nullptr) return TextureCoordinateSource::normalised(min, max);
    // A flat axis gives 0 rather than a division by zero.
    auto normalise = [](double c, double lo, double hi) { return hi > lo ? (c - lo) / (hi - lo) : 0.0; };
    const std::size_t n = std::min({u->get().len(), v->get().len(), points.size()});
    std::vector<Float3> table;
    table.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto uu = u->get().get_owned(i);
        const auto vv = v->get().get_owned(i);
        table.push_back({static_cast<float>(uu ? *uu : normalise(points[i].x, min.x, max.x)),
                         static_cast<float>(vv ? *vv : normalise(points[i].y, min.y, max.y)), 0.0F});
    }
    // Vertices past the shorter column take their normalised position, so
    // every vertex has a coordinate.
    for (std::size_t i = n; i < points.size(); ++i) {
        table.push_back({static_cast<float>(normalise(points[i].x, min.x, max.x)),
                         static_cast<float>(normalise(points[i].y, min.y, max.y)), 0.0F});
    }
    return TextureCoordinateSource::table(std::move(table));
}

std::vector<std::int32_t> pack_colours(const std::vector<std::array<std::uint8_t, 4>>& rgba) {
    std::vector<std::int32_t> out;
    out.reserve(rgba.size());
    for (const auto& c : rgba) {
        const std::uint32_t packed = std::uint32_t{c[0]} | (std::uint32_t{c[1]} << 8) | (std::uint32_t{c[2]} << 16) |
                                     (std::uint32_t{c[3]} << 24);
        out.push_back(static_cast<std::int32_t>(packed));
    }
    return out;
}

Result<void> check_finite(std::string_view name, std::span<const Point> points) {
    for (std::size_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            return tev_helper::failf("Geometry {} has a non-finite coordinate at vertex {}", name, i);
        }
    }
    return {};
}

Result<void> write_tiles_file(file_writer::FileWriter& files, const tev_geometry::CommonData& metadata,
                              std::vector<GltfTile> tiles, const BinBuffer* images) {
    auto json = gltf_json::tiles_document(metadata, tiles, images);
    if (!json) return tev_helper::fail(std::move(json).error());
    // Refused before the file exists: a file the 32-bit length cannot
    // describe would read back as garbage.
    auto length = gltf_bin::glb_length(metadata.name + ".glb", json->size(), gltf_bin::binary_length(tiles, images));
    if (!length) return tev_helper::fail(std::move(length).error());
    auto file = files.file_for_single_extension(metadata.name, "glb");
    if (!file) return tev_helper::fail(std::move(file).error());
    auto written = gltf_bin::write_glb(*file->stream, std::move(*json), tiles, images);
    if (!written) return tev_helper::fail(std::move(written).error().context(fmt::format("while writing {}", file->file_name)));
    file = {};
    return files.close_entry(metadata.name, "glb");
}

Result<void> write_point_set(tev_geometry::BufferedPointSet set, std::optional<std::vector<std::int32_t>> colours,
                             const std::optional<std::string>& texture_path, file_writer::FileWriter& files) {
    if (auto r = check_finite(set.metadata.name, set.points); !r) return r;
    auto images = load_texture_image(texture_path);
    if (!images) return tev_helper::fail(std::move(images).error());
    const auto source = texture_coordinate_source(set.metadata.properties, set.points);
    auto tree = tev_geometry::kd_tree::build(tev_geometry::KdTree::all_indices(set.points.size()), set.points,
                                             tev_geometry::AxisCycle({0, 1, 2}), tiling::kMaxPointsPerTile);
    // The tiles sit at the points' minimum corner, so that large world
    // coordinates keep their precision in 32-bit positions.
    Point origin{};
    if (!set.points.empty()) {
        origin = set.points.front();
        for (const auto& p : set.points) origin = {std::min(origin.x, p.x), std::min(origin.y, p.y), std::min(origin.z, p.z)};
    }
    std::vector<GltfTile> tiles;
    tiling::PointLeafContext context{set.points, &source, std::nullopt, origin, &tiles};
    if (colours) context.vertex_ids = std::span<const std::int32_t>(*colours);
    tiling::fold_point_leaves(std::move(tree), context);
    return write_tiles_file(files, set.metadata, std::move(tiles), *images ? &**images : nullptr);
}

template <typename P>
asio::awaitable<Result<file_writer::FileWriter>> write_mesh(tev_geometry::BufferedMesh<P> mesh, std::optional<std::vector<std::int32_t>> colours,
                                         std::optional<std::string> texture_path, NormalSource normals,
                                         file_writer::FileWriter files) {
    if (auto r = check_finite(mesh.metadata.name, mesh.points.get()); !r) co_return tev_helper::fail(std::move(r).error());
    auto images = load_texture_image(texture_path);
    if (!images) co_return tev_helper::fail(std::move(images).error());
    auto source = texture_coordinate_source(mesh.metadata.properties, mesh.points.get());
    tev_geometry::CommonData metadata{mesh.metadata.name, {}, mesh.metadata.origin, mesh.metadata.attributes,
                                      mesh.metadata.temporal_z_axis};
    std::optional<std::span<const std::int32_t>> ids;
    if (colours) ids = std::span<const std::int32_t>(*colours);
    auto tiles = co_await tiling::build_tiles<P>(std::nullopt, std::move(source), std::move(mesh), std::move(normals),
                                                 ids, kMeshTileLimit);
    if (!tiles) co_return tev_helper::fail(std::move(tiles).error());
    for (auto& t : *tiles) t.kind = std::is_same_v<P, tev_geometry::Triangle> ? tiling::TileKind::Triangles : tiling::TileKind::Lines;
    if (auto r = write_tiles_file(files, metadata, std::move(*tiles), *images ? &**images : nullptr); !r) {
        co_return tev_helper::fail(std::move(r).error());
    }
    co_return files;
}

template asio::awaitable<Result<file_writer::FileWriter>> write_mesh<tev_geometry::Triangle>(tev_geometry::TinMesh,
                                                                          std::optional<std::vector<std::int32_t>>,
                                                                          std::optional<std::string>, NormalSource,
                                                                          file_writer::FileWriter);
template asio::awaitable<Result<file_writer::FileWriter>> write_mesh<tev_geometry::LineSegment>(tev_geometry::LineMesh,
                                                                             std::optional<std::vector<std::int32_t>>,
                                                                             std::optional<std::string>, NormalSource,
                                                                             file_writer::FileWriter);

asio::awaitable<Result<file_writer::FileWriter>> write_tetrahedral(tev_geometry::TetraMesh mesh, std::optional<std::string> texture_path,
                                                bool write_normals, file_writer::FileWriter files) {
    tev_geometry::CommonData metadata{mesh.metadata.name, {}, mesh.metadata.origin, mesh.metadata.attributes,
                                      mesh.metadata.temporal_z_axis};
    auto hull = writer_helper::hull_surface_with_normals(std::move(mesh), write_normals);
    if (!hull) co_return tev_helper::fail(std::move(hull).error());
    NormalSource normals = tiling::NoNormals{};
    // The hull keeps three points per triangle with normals, so its corner
    // normals are normals by point index.
    if (hull->corner_normals) normals = tiling::NormalList{std::move(*hull->corner_normals)};
    // The surface is written under the solid's name, colour and place.
    hull->surface.metadata.name = std::move(metadata.name);
    hull->surface.metadata.attributes = std::move(metadata.attributes);
    hull->surface.metadata.origin = metadata.origin;
    hull->surface.metadata.temporal_z_axis = metadata.temporal_z_axis;
    co_return co_await write_mesh<tev_geometry::Triangle>(std::move(hull->surface), std::nullopt, std::move(texture_path),
                                                          std::move(normals), std::move(files));
}

} // namespace tev_writers::gltf::gltf_point_and_mesh
