#include <tev_writers/gltf/gltf.hpp>

#include <filesystem>
#include <memory>
#include <typeindex>

#include <tev_geometry/buffered_geometry.hpp>
#include <tev_geometry/collection.hpp>
#include <tev_geometry/color/shared_color_funcs.hpp>
#include <tev_geometry/transformator.hpp>
#include <tev_helper/log.hpp>
#include <tev_helper/log_asio.hpp>
#include <tev_writers/gltf/gltf_point_and_mesh.hpp>
#include <tev_writers/gltf/gltf_segy2d.hpp>
#include <tev_writers/gltf/gltf_sgrid.hpp>
#include <tev_writers/gltf/gltf_voxet.hpp>

namespace tev_writers::gltf {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_helper::Result;
using writer_helper::tiling_helper::Float3;
namespace pm = gltf_point_and_mesh;
namespace tiling = writer_helper::tiling_helper;

tev_geometry::Colormap default_material(std::string regex) { return tev_geometry::Colormap::default_scene(std::move(regex)); }

namespace {

// The turn into glTF's frame as a selection of input axes and one factor.
// glTF is right-handed with y up: z-up input turns by the rotation
// (x, z, -y), whatever the flip says, since the mirror (x, z, y) would turn
// every model inside out. The factor belongs to the input axis y: negating
// y before the exchange gives (x, z, -y). Only z up with the flip asked for
// by name mirrors, (x, -y, z).
struct AxisTurn {
    tev_geometry::Axis y_from;
    tev_geometry::Axis z_from;
    double y_factor;
};

AxisTurn axis_turn(bool z_axis_is_up, bool axis_flip) {
    return {z_axis_is_up ? tev_geometry::Axis::Y : tev_geometry::Axis::Z,
            z_axis_is_up ? tev_geometry::Axis::Z : tev_geometry::Axis::Y, z_axis_is_up && !axis_flip ? 1.0 : -1.0};
}

} // namespace

tev_geometry::CustomTransform axis_transform(bool z_axis_is_up, bool axis_flip) {
    const auto t = axis_turn(z_axis_is_up, axis_flip);
    return tev_geometry::CustomTransform(tev_geometry::Point{}, tev_geometry::Vec3{}, tev_geometry::Vec3{1, t.y_factor, 1},
                                         tev_geometry::Axis::X, t.y_from, t.z_from);
}

namespace {

pm::AxisFrame axis_frame(bool z_axis_is_up, bool axis_flip) {
    const auto t = axis_turn(z_axis_is_up, axis_flip);
    const auto y = static_cast<std::uint8_t>(t.y_from);
    const auto z = static_cast<std::uint8_t>(t.z_from);
    auto factor = [&](std::uint8_t axis) { return axis == 1 ? t.y_factor : 1.0; };
    return pm::AxisFrame{{0, y, z}, {1.0, factor(y), factor(z)}};
}

} // namespace

std::shared_ptr<const tev_geometry::CustomTransform> y_up_transform() {
    return std::make_shared<const tev_geometry::CustomTransform>(axis_transform(false, false));
}

namespace {

// Unit vertex normals when asked for, in the mesh's own frame: they turn
// with the positions as they are written. Up is the written y unless z
// stays up, taken back into the mesh's frame.
tiling::NormalSource mesh_normals(const tev_geometry::TinMesh& mesh, const GltfFileSettings& settings,
                                  const pm::AxisFrame& frame) {
    if (!settings.write_normals) return tiling::NoNormals{};
    const std::size_t up_axis = settings.z_axis_is_up ? 2 : 1;
    Float3 up{0.0F, 0.0F, 0.0F};
    up[frame.from[up_axis]] = static_cast<float>(frame.sign[up_axis]);
    // A mirroring frame also reverses normals: take that back too.
    if (frame.apply(up)[up_axis] < 0.0F) up[frame.from[up_axis]] = -up[frame.from[up_axis]];
    return tiling::NormalList{pm::area_weighted_normals(mesh, up)};
}

} // namespace

asio::awaitable<Result<FileWriter>> write_file_intern(BufferedGeometry geometry, FileWriter files,
                                                      GltfFileSettings settings) {
    // An elevation grid becomes its TIN before the axes turn: the conversion
    // reads the grid's axes in map coordinates and takes the heights from
    // the samples, so turned axes would lay every row onto one northing.
    const bool elevation = geometry.kind() == GeometryKind::ElevationGrid;
    if (elevation) {
        auto tin = tev_geometry::buffered_geometry::convert_to_tin(std::move(*geometry.get_if<GeometryKind::ElevationGrid>()));
        if (!tin) co_return tev_helper::fail(std::move(tin).error());
        tev_helper::invariant(tin->kind() == GeometryKind::Tin, "internal error: entered unreachable code: Always Tin.");
        geometry = std::move(*tin);
    }
    // Point sets, TINs and line meshes turn while their tiles are written,
    // so that the turn never copies the geometry. With a texture TINs and
    // lines turn first: their texture coordinates are normalised in the
    // written frame (point sets normalise theirs in it as they are written).
    const bool placed_grid = settings.place_grid_vertices &&
                             (geometry.kind() == GeometryKind::Voxet || geometry.kind() == GeometryKind::Segy3D);
    const bool turns = (!settings.z_axis_is_up || settings.axis_flip) && !placed_grid;
    const bool turn_while_writing =
        geometry.kind() == GeometryKind::PointSet ||
        (!settings.texture_path && (geometry.kind() == GeometryKind::Tin || geometry.kind() == GeometryKind::MultiLine));
    pm::AxisFrame frame;
    if (turns && turn_while_writing) frame = axis_frame(settings.z_axis_is_up, settings.axis_flip);
    if (turns && !turn_while_writing) {
        const auto axes = axis_transform(settings.z_axis_is_up, settings.axis_flip);
        if (auto r = tev_geometry::transform_geometry(tev_geometry::new_transform_pass(axes), geometry); !r)
            co_return tev_helper::fail(std::move(r).error());
    }
    if (elevation) {
        auto& mesh = *geometry.get_if<GeometryKind::Tin>();
        auto normals = mesh_normals(mesh, settings, frame);
        co_return co_await pm::write_mesh<tev_geometry::Triangle>(std::move(mesh), std::nullopt, settings.texture_path,
                                                                  std::move(normals), std::move(files), frame);
    }
    const tev_geometry::Colormap* map = settings.colour_map ? &*settings.colour_map : nullptr;
    auto coloured = tev_geometry::color::color_geometry(std::move(geometry), map, settings.property_name);
    if (!coloured) co_return tev_helper::fail(std::move(coloured).error());
    std::optional<std::vector<std::int32_t>> colours;
    if (coloured->rgba) colours = pm::pack_colours(*coloured->rgba);
    geometry = std::move(coloured->geometry);

    switch (geometry.kind()) {
    case GeometryKind::PointSet: {
        auto r = pm::write_point_set(std::move(*geometry.get_if<GeometryKind::PointSet>()), std::move(colours),
                                     settings.texture_path, files, frame);
        if (!r) co_return tev_helper::fail(std::move(r).error());
        co_return files;
    }
    case GeometryKind::Tin: {
        auto& mesh = *geometry.get_if<GeometryKind::Tin>();
        auto normals = mesh_normals(mesh, settings, frame);
        co_return co_await pm::write_mesh<tev_geometry::Triangle>(std::move(mesh), std::move(colours),
                                                                  settings.texture_path, std::move(normals),
                                                                  std::move(files), frame);
    }
    case GeometryKind::Segy2D:
        if (settings.colour_map) {
            // With a colour map a section is a ribbon textured with its traces.
            auto ribbon = gltf_segy2d::segy2d_ribbon(std::move(*geometry.get_if<GeometryKind::Segy2D>()),
                                                     *settings.colour_map, settings.property_name);
            if (!ribbon) co_return tev_helper::fail(std::move(ribbon).error());
            auto written = co_await gltf_helper::write_textured_surface(
                std::move(ribbon->surface), std::move(ribbon->texture_coordinates), std::move(ribbon->image),
                std::move(files));
            if (!written) co_return tev_helper::fail(std::move(written).error());
            co_return std::move(written->files);
        }
        [[fallthrough]];
    case GeometryKind::MultiLine: {
        // A SEG-Y section without colour map is the lines of its traces.
        auto* lines = geometry.kind() == GeometryKind::MultiLine ? geometry.get_if<GeometryKind::MultiLine>()
                                                                  : geometry.get_if<GeometryKind::Segy2D>();
        co_return co_await pm::write_mesh<tev_geometry::LineSegment>(std::move(*lines), std::move(colours),
                                                                     settings.texture_path, tiling::NoNormals{},
                                                                     std::move(files), frame);
    }
    case GeometryKind::Tetrahedral:
        co_return co_await pm::write_tetrahedral(std::move(*geometry.get_if<GeometryKind::Tetrahedral>()),
                                                 settings.texture_path, settings.write_normals, std::move(files));
    case GeometryKind::ElevationGrid: break; // written as its TIN above
    case GeometryKind::Voxet:
    case GeometryKind::Segy3D: {
        // A SEG-Y cube is written exactly as a voxet.
        auto* grid = geometry.kind() == GeometryKind::Voxet ? geometry.get_if<GeometryKind::Voxet>()
                                                            : geometry.get_if<GeometryKind::Segy3D>();
        co_return co_await gltf_voxet::write_voxet(std::move(settings.colour_map), std::move(*grid), std::move(files),
                                                   std::move(settings.property_name),
                                                   placed_grid ? &settings.place_grid_vertices : nullptr,
                                                   settings.reserved_bytes);
    }
    case GeometryKind::SGrid:
        co_return co_await gltf_sgrid::write_sgrid(std::move(settings.colour_map),
                                                   std::move(*geometry.get_if<GeometryKind::SGrid>()), std::move(files),
                                                   std::move(settings.property_name), settings.maximal_free_ram_ratio,
                                                   settings.write_normals);
    case GeometryKind::Profile:
    case GeometryKind::SubdividedGeometry: break;
    }
    tev_helper::invariant(false, "internal error: entered unreachable code: Subs are previously merged, tetras are converted.");
    co_return tev_helper::fail("unreachable");
}

namespace {

asio::awaitable<Result<FileWriter>> write_gltf_body(GltfWriter writer, FileWriter files, BufferedGeometry geometry) {
    report_no_place(files, "a glTF mesh holds positions, colours, texture coordinates and normals, not the values "
                           "they were made from");
    std::vector<BufferedGeometry> objects;
    if (geometry.kind() == GeometryKind::Profile || geometry.kind() == GeometryKind::SubdividedGeometry) {
        auto* parts = geometry.kind() == GeometryKind::Profile ? geometry.get_if<GeometryKind::Profile>()
                                                               : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // Different grids are one GLB each.
        auto written = tev_geometry::objects_to_write(std::move(*parts), {"glTF", "glb", files.column_ledger()});
        if (!written) co_return tev_helper::fail(std::move(written).error());
        objects = std::move(*written);
    } else {
        objects.push_back(std::move(geometry));
    }
    GltfFileSettings settings;
    settings.texture_path = writer.texture_path;
    // A texture given by its file name alone lies in the output directory,
    // where the download put it.
    if (settings.texture_path && std::filesystem::path(*settings.texture_path).is_relative()) {
        settings.texture_path = (files.output_directory() / *settings.texture_path).string();
    }
    settings.maximal_free_ram_ratio = writer.maximal_free_ram_ratio;
    settings.z_axis_is_up = writer.z_axis_is_up;
    settings.write_normals = writer.write_normals;
    settings.axis_flip = writer.axis_flip.value_or(!writer.z_axis_is_up);
    for (std::size_t k = 0; k + 1 < objects.size(); ++k) {
        auto written = co_await write_file_intern(std::move(objects[k]), std::move(files), settings);
        if (!written) co_return written;
        files = std::move(*written);
    }
    co_return co_await write_file_intern(std::move(objects.back()), std::move(files), std::move(settings));
}

} // namespace

BoxedWriter<BufferedGeometry> boxed_gltf_writer(GltfWriter writer) {
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        explicit Boxed(GltfWriter w) : writer(std::move(w)) {}
        [[nodiscard]] std::type_index type_id() const override { return typeid(GltfWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            auto span = TEV_INFO_SPAN("tev_writers::gltf", "write_file");
            auto body = write_gltf_body(writer, std::move(files), std::move(geometry));
            if (span.is_none()) co_return co_await std::move(body);
            auto wrapped = [](asio::awaitable<Result<FileWriter>> t) -> asio::awaitable<std::optional<Result<FileWriter>>> {
                co_return co_await std::move(t);
            };
            auto task = wrapped(std::move(body));
            auto r = co_await tev_helper::log::in_span(std::move(span), std::move(task));
            co_return std::move(*r);
        }
        GltfWriter writer;
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed>(std::move(writer)));
}

} // namespace tev_writers::gltf
