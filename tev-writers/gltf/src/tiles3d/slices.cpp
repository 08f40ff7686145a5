#include <tev_writers/gltf/tiles3d/slices.hpp>

#include <algorithm>
#include <cmath>
#include <string_view>

#include <fmt/format.h>

#include <tev_geometry/error.hpp>
#include <tev_geometry/transformator.hpp>
#include <tev_writers/gltf/gltf.hpp>
#include <tev_writers/gltf/gltf_point_and_mesh.hpp>
#include <tev_writers/gltf/gltf_segy2d.hpp>
#include <tev_writers/writer_helper/mod.hpp>

namespace tev_writers::gltf::tiles3d {

using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::Vec3;
using tev_helper::Result;
using writer_helper::tiling_helper::Float3;

std::uint64_t slice_quads(const Point& base, const Vec3& step, const Vec3& u, const Vec3& v, std::uint64_t first,
                          std::uint64_t end, std::vector<Point>& out) {
    if (end <= first) return 0;
    out.reserve(out.size() + 4 * (end - first));
    const Vec3 minus_u = u * -1.0;
    const Vec3 minus_v = v * -1.0;
    for (std::uint64_t i = first; i < end; ++i) {
        const Point centre = base + step * (static_cast<double>(i) + 0.5);
        out.push_back(centre + minus_u + minus_v);
        out.push_back(centre + u + minus_v);
        out.push_back(centre + u + v);
        out.push_back(centre + minus_u + v);
    }
    return 4 * (end - first);
}

TexturedQuad textured_quad_mesh(tev_geometry::CommonData metadata, std::array<Point, 4> corners,
                                std::array<tev_geometry::Triangle, 2> triangles, std::vector<Float3> texture_coordinates,
                                gltf_bin::BinBuffer image) {
    // The properties describe the grid's cells, not the quad; the origin is
    // that of the corners, which are absolute.
    auto surface = tev_geometry::TinMesh::quad(metadata.name, Point{0, 0, 0}, corners, triangles, {},
                                               std::move(metadata.attributes), metadata.temporal_z_axis);
    return TexturedQuad{std::move(surface), std::move(texture_coordinates), std::move(image)};
}

namespace {

constexpr std::string_view kSliceClass = "slice-metadata";

struct SliceDirection {
    std::size_t axis;   // the axis the slices cross
    std::size_t first;  // image axes
    std::size_t second;
    char letter;
    const char* value;
};
constexpr std::array<SliceDirection, 3> kSliceDirections{{
    {0, 1, 2, 'X', "u"},
    {1, 0, 2, 'Y', "v"},
    {2, 0, 1, 'Z', "w"},
}};

// Texture coordinates of the quad's corners, in corner order.
const std::array<Float3, 4> kQuadTexture{{{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}};
constexpr std::array<tev_geometry::Triangle, 2> kQuadTriangles{{{{0, 1, 2}}, {{0, 2, 3}}}};

std::uint64_t axis_cells(std::int64_t upper, std::int64_t lower) {
    return upper >= lower ? static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(lower)
                          : static_cast<std::uint64_t>(lower) - static_cast<std::uint64_t>(upper);
}

tev_geometry::BufferedVoxet* grid_of(BufferedGeometry& g) {
    if (auto* v = g.get_if<GeometryKind::Voxet>()) return v;
    return g.get_if<GeometryKind::Segy3D>();
}

BoundingBox box_of(std::span<const Point> points) {
    const auto mm = BoundingBox::from_points(points);
    return mm ? BoundingBox::from_min_max(*mm) : BoundingBox{};
}

} // namespace

asio::awaitable<Result<std::pair<WrittenGeometry, FileWriter>>> write_textured_slices(
    std::shared_ptr<Tiles3dWriter> writer, FileWriter files, BufferedGeometry grid) {
    tev_helper::invariant(writer->colour_map.has_value(), "textured slices are coloured by the writer's map");
    auto* voxet = grid_of(grid);
    tev_helper::invariant(voxet != nullptr, "textured slices are cut from a voxet or a SEG-Y cube");
    {
        // A grid is its origin and three steps; none may be NaN or infinite.
        const auto& o = voxet->orientation;
        const std::array<Point, 4> defining{voxet->metadata.origin, Point{o.u_direction.u, o.u_direction.v, o.u_direction.w},
                                            Point{o.v_direction.u, o.v_direction.v, o.v_direction.w},
                                            Point{o.w_direction.u, o.w_direction.v, o.w_direction.w}};
        if (auto r = gltf_point_and_mesh::check_finite(voxet->metadata.name, defining); !r)
            co_return tev_helper::fail(std::move(r).error());
    }
    const tev_geometry::Colormap& map = *writer->colour_map;
    std::optional<std::string_view> wanted;
    if (writer->property_name) wanted = *writer->property_name;
    auto chosen = writer_helper::select_property(map, voxet->metadata.properties, wanted);
    if (!chosen) co_return tev_helper::fail(std::move(chosen).error());
    const auto& properties = voxet->metadata.properties;
    const auto found = std::find_if(properties.begin(), properties.end(),
                                    [&](const tev_geometry::Property& p) { return p.name() == *chosen; });
    tev_helper::invariant(found != properties.end(), "the chosen property is one of the grid's");
    const auto property_index = static_cast<std::size_t>(found - properties.begin());
    const auto& bounds = voxet->bounds;
    const std::array<std::uint64_t, 3> counts{axis_cells(bounds.upper.x, bounds.lower.x),
                                              axis_cells(bounds.upper.y, bounds.lower.y),
                                              axis_cells(bounds.upper.z, bounds.lower.z)};

    auto transforms = tileset_transforms(writer->srs);
    if (!transforms) co_return tev_helper::fail(std::move(transforms).error());
    // A grid whose straight drawing would part from the earth has every
    // slice's corners taken from the SRS one by one, each slice about its
    // own placed centre; either way one slice's image and quad are held at
    // a time.
    auto fit = straight_grid_fit(*voxet, *transforms);
    if (!fit) co_return tev_helper::fail(std::move(fit).error());
    log_grid_road(voxet->metadata.name, *fit);
    const bool straight = fit->holds();
    std::string name = voxet->metadata.name;
    tev_geometry::AttributeList attributes = voxet->metadata.attributes;
    for (std::size_t a = 0; a < 3; ++a) {
        attributes.emplace_back(tev_geometry::ObjectAttributeKey::custom(fmt::format("{}_slices", kSliceDirections[a].value)),
                                tev_geometry::ObjectAttributeValue(static_cast<std::int64_t>(counts[a])));
    }
    WrittenGeometry result{WrittenGeometry::Kind::Tiles, name, std::move(attributes), {}, {}};
    if (counts[0] == 0 || counts[1] == 0 || counts[2] == 0) {
        // No cells, no slices: the geometry counts as empty.
        co_return std::pair<WrittenGeometry, FileWriter>(std::move(result), std::move(files));
    }
    // Straight: the frame, taken once into earth-centred metres, carries
    // every slice. Else the frame stays in the SRS.
    std::shared_ptr<tev_geometry::PointTransformation> from_ecef;
    if (straight) {
        if (auto r = tev_geometry::transform_geometry(tev_geometry::GeometryTransformation{transforms->to_crs84}, grid); !r)
            co_return tev_helper::fail(std::move(r).error());
        if (auto r = tev_geometry::transform_geometry(tev_geometry::GeometryTransformation{transforms->to_ecef}, grid); !r)
            co_return tev_helper::fail(std::move(r).error());
        auto inverse = transforms->to_ecef->inverse();
        if (!inverse) co_return tev_helper::fail(std::move(inverse).error());
        from_ecef = std::move(*inverse);
    }
    const auto& o = voxet->orientation;
    const std::array<Vec3, 3> steps{o.u_direction, o.v_direction, o.w_direction};
    // The corner of the first cell: bounds count samples from `lower`.
    const Point base = voxet->metadata.origin + steps[0] * static_cast<double>(bounds.lower.x) +
                       steps[1] * static_cast<double>(bounds.lower.y) + steps[2] * static_cast<double>(bounds.lower.z);
    const auto y_up = y_up_transform();
    std::uint32_t id = 0;
    for (const auto& direction : kSliceDirections) {
        const Vec3 a = steps[direction.first] * (static_cast<double>(counts[direction.first]) / 2.0);
        const Vec3 b = steps[direction.second] * (static_cast<double>(counts[direction.second]) / 2.0);
        const Point first_centre = base + a + b;
        // Straight: every quad of the direction is the same about its
        // centre, and the corners of all go back to OGC:CRS84 at once.
        std::array<Point, 4> shared_corners{};
        BoundingBox shared_bounds;
        std::vector<Point> crs84_corners;
        if (straight) {
            std::vector<Point> relative;
            slice_quads(Point{0, 0, 0}, Vec3{0, 0, 0}, a, b, 0, 1, relative);
            shared_bounds = box_of(relative);
            shared_corners = {relative[0], relative[1], relative[2], relative[3]};
            if (auto r = tev_geometry::transform_point_list(*y_up, shared_corners); !r)
                co_return tev_helper::fail(std::move(r).error());
            slice_quads(first_centre, steps[direction.axis], a, b, 0, counts[direction.axis], crs84_corners);
            if (auto r = tev_geometry::transform_point_list(*from_ecef, crs84_corners); !r)
                co_return tev_helper::fail(std::move(r).error());
        }
        for (std::uint64_t i = 0; i < counts[direction.axis]; ++i) {
            const Point centre = first_centre + steps[direction.axis] * (static_cast<double>(i) + 0.5);
            std::array<Point, 4> content_corners = shared_corners;
            TilePlacement placement;
            if (straight) {
                placement = TilePlacement{std::nullopt, box_of(std::span<const Point>(crs84_corners).subspan(4 * i, 4)),
                                          shared_bounds, 0.0, {centre.x, centre.y, centre.z}};
            } else {
                auto placed_centre = placed_point(*transforms, centre);
                if (!placed_centre) co_return tev_helper::fail(std::move(placed_centre).error());
                std::vector<Point> corners;
                slice_quads(first_centre, steps[direction.axis], a, b, i, i + 1, corners);
                VertexPlacement place{*transforms, *placed_centre, {}, {}};
                if (auto r = place.place(corners); !r) co_return tev_helper::fail(std::move(r).error());
                content_corners = {corners[0], corners[1], corners[2], corners[3]};
                placement = TilePlacement{std::nullopt, place.crs84.box(), place.ecef.box(), 0.0,
                                          {placed_centre->x, placed_centre->y, placed_centre->z}};
            }
            std::string slice_name = fmt::format("{}-slice-{}-{}", name, direction.letter, i);
            gltf_bin::BinBuffer image;
            const auto& values = voxet->metadata.properties[property_index];
            if (auto r = image.push_grid_image({values, map, counts, static_cast<std::uint8_t>(direction.axis), i}); !r)
                co_return tev_helper::fail(std::move(r).error());
            auto quad = textured_quad_mesh(tev_geometry::CommonData{slice_name, {}, {}, {}, false}, content_corners,
                                           kQuadTriangles, std::vector<Float3>(kQuadTexture.begin(), kQuadTexture.end()),
                                           std::move(image));
            auto written = co_await gltf_helper::write_textured_surface(
                std::move(quad.surface), std::move(quad.texture_coordinates), std::move(quad.image),
                files.clone_settings());
            if (!written) co_return tev_helper::fail(std::move(written).error());
            tev_helper::invariant(!written->files.written_files().empty(), "a textured surface is one file");
            TileMetadata metadata{std::string(kSliceClass),
                                  {{"sliceDirection", MetadataValue(std::string(direction.value))},
                                   {"sliceNumber", MetadataValue(static_cast<std::int64_t>(i))}}};
            result.tile_records.push_back(TileRecord{written->files.written_files().front().generic_string(),
                                                     std::move(metadata), placement, id++});
            if (auto r = files.join(std::move(written->files)); !r) co_return tev_helper::fail(std::move(r).error());
        }
    }
    co_return std::pair<WrittenGeometry, FileWriter>(std::move(result), std::move(files));
}

} // namespace tev_writers::gltf::tiles3d
