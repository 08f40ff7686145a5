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
#include <tev_writers/writer_helper/mesh_operations.hpp>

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

// The nodes of one lattice axis: 0, every, 2·every, …, cells.
std::vector<std::uint64_t> lattice_nodes(std::uint64_t cells, std::uint64_t every) {
    every = std::clamp<std::uint64_t>(every, 1, std::max<std::uint64_t>(cells, 1));
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(cells / every + 2));
    for (std::uint64_t i = 0; i < cells; i += every) {
        out.push_back(i);
        if (cells - i <= every) break;
    }
    out.push_back(cells);
    return out;
}

double fraction(std::uint64_t i, std::uint64_t cells) {
    return cells == 0 ? 0.0 : static_cast<double>(i) / static_cast<double>(cells);
}

} // namespace

SliceLattice slice_lattice(const Point& corner, const Vec3& first, const Vec3& second, std::array<std::uint64_t, 2> cells,
                           std::array<std::uint64_t, 2> every) {
    const auto along = lattice_nodes(cells[0], every[0]);
    const auto across = lattice_nodes(cells[1], every[1]);
    SliceLattice out;
    out.points.reserve(along.size() * across.size());
    out.texture_coordinates.reserve(along.size() * across.size());
    for (const auto j : across) {
        for (const auto i : along) {
            out.points.push_back(corner + first * static_cast<double>(i) + second * static_cast<double>(j));
            out.texture_coordinates.push_back(
                {static_cast<float>(1.0 - fraction(i, cells[0])), static_cast<float>(fraction(j, cells[1])), 0.0F});
        }
    }
    const std::uint64_t width = along.size();
    out.triangles.reserve(2 * (along.size() - 1) * (across.size() - 1));
    for (std::uint64_t y = 0; y + 1 < across.size(); ++y) {
        for (std::uint64_t x = 0; x + 1 < width; ++x) {
            const std::uint64_t c0 = y * width + x;
            const std::uint64_t c1 = c0 + 1;
            const std::uint64_t c2 = c0 + width + 1;
            const std::uint64_t c3 = c0 + width;
            out.triangles.push_back({{c0, c1, c2}});
            out.triangles.push_back({{c0, c2, c3}});
        }
    }
    return out;
}

double piece_deviation(const SliceBends& bends, std::uint64_t m, std::uint64_t n) {
    const auto x = static_cast<double>(m);
    const auto y = static_cast<double>(n);
    return (x * x * bends.first + y * y * bends.second) / 8.0 + x * y * bends.twist / 4.0;
}

std::array<std::uint64_t, 2> piece_cells(const SliceBends& bends, std::array<std::uint64_t, 2> cells, double budget) {
    const std::uint64_t na = std::max<std::uint64_t>(cells[0], 1);
    const std::uint64_t nb = std::max<std::uint64_t>(cells[1], 1);
    // The comparisons are written so that a NaN bend or budget keeps one
    // cell a piece.
    if (!(piece_deviation(bends, 1, 1) <= budget)) return {1, 1};
    if (piece_deviation(bends, na, nb) <= budget) return {na, nb};
    auto pieces = [](std::uint64_t n, std::uint64_t every) { return (n - 1) / every + 1; };
    std::array<std::uint64_t, 2> best{1, 1};
    double fewest = static_cast<double>(na) * static_cast<double>(nb);
    // Only the smallest m of each count of pieces along the first axis can
    // be best (a longer piece leaves less room across), so m jumps from one
    // count to the next: about 2·√na steps, each a search over nb.
    for (std::uint64_t m = 1; m <= na;) {
        if (!(piece_deviation(bends, m, 1) <= budget)) break;
        std::uint64_t lo = 1;
        std::uint64_t hi = nb;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo + 1) / 2;
            if (piece_deviation(bends, m, mid) <= budget) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        const double count = static_cast<double>(pieces(na, m)) * static_cast<double>(pieces(nb, lo));
        if (count < fewest) {
            fewest = count;
            best = {m, lo};
        }
        const std::uint64_t p = pieces(na, m);
        if (p == 1) break;
        m = (na - 1) / (p - 1) + 1; // the smallest m with p − 1 pieces
    }
    return best;
}

namespace {

constexpr std::string_view kSliceClass = "slice_metadata";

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

// How the grid's frame bends once placed, for the slices across each axis
// (index: the axis crossed). A slice placed node by node is a smooth map F
// of its cell indices (s, t); a flat piece of m × n cells draws F's value
// at its four corners and, through its two triangles, the linear blend of
// them in between. For the second-order part of F that blend is off by at
// most |F_ss|/8 + |F_tt|/8 + |F_st|/4 in piece units (the worst of s², t²
// and s·t against their blends on the triangles (0,0) (1,0) (1,1) and
// (0,0) (1,1) (0,1)), which is `piece_deviation` with the second
// differences over one cell. On the earth F_ss is the sagitta: a chord of
// length L bends L²/R, a piece of L across sags L²/(8R). F_st is the depth
// effect: a cell V down beside a step L across turns the vertical by L/R,
// V·L/R, so a piece of a deep slice leans V·L/(4R) off at the middle of its
// diagonal (19.6 m for 100 km down by 5 km across), whether or not its
// corners are right. Rather than modelled, both are measured: the second
// differences of placed points at the eight corners of the block of cells
// and at its centre (stepping inwards), the largest of each taken, so the
// map's scale and turn and a geographic SRS's degrees come with them. The
// pieces keep to half the tolerance; the other half is left for how those
// differences vary between the probes.
Result<std::array<SliceBends, 3>> grid_bends(const TilesetTransforms& transforms, const Point& base,
                                             const std::array<Vec3, 3>& steps, const std::array<std::uint64_t, 3>& counts) {
    constexpr std::size_t kPerProbe = 10;
    std::vector<Point> points;
    points.reserve(9 * kPerProbe);
    auto probe = [&](const Point& p, const std::array<double, 3>& sign) {
        const std::array<Vec3, 3> s{steps[0] * sign[0], steps[1] * sign[1], steps[2] * sign[2]};
        points.push_back(p);
        for (std::size_t i = 0; i < 3; ++i) {
            points.push_back(p + s[i]);
            points.push_back(p + s[i] * 2.0);
        }
        points.push_back(p + s[0] + s[1]);
        points.push_back(p + s[0] + s[2]);
        points.push_back(p + s[1] + s[2]);
    };
    for (int c = 0; c < 8; ++c) {
        Point p = base;
        std::array<double, 3> sign{1, 1, 1};
        for (std::size_t i = 0; i < 3; ++i) {
            if ((c >> i & 1) == 0) continue;
            p = p + steps[i] * static_cast<double>(counts[i]);
            sign[i] = -1;
        }
        probe(p, sign);
    }
    probe(base + steps[0] * (static_cast<double>(counts[0]) / 2.0) + steps[1] * (static_cast<double>(counts[1]) / 2.0) +
              steps[2] * (static_cast<double>(counts[2]) / 2.0),
          {1, 1, 1});
    if (auto r = transform_points_in_blocks(*transforms.to_crs84, points); !r) return tev_helper::fail(std::move(r).error());
    if (auto r = transform_points_in_blocks(*transforms.to_ecef, points); !r) return tev_helper::fail(std::move(r).error());
    std::array<double, 3> along{};
    std::array<double, 3> twist{}; // by the axis not taking part
    for (std::size_t k = 0; k < points.size(); k += kPerProbe) {
        const Point* e = &points[k];
        auto second = [&](const Point& a, const Point& b, const Point& c, const Point& d) {
            return length(Vec3{a.x - b.x - c.x + d.x, a.y - b.y - c.y + d.y, a.z - b.z - c.z + d.z});
        };
        for (std::size_t i = 0; i < 3; ++i) along[i] = std::max(along[i], second(e[2 + 2 * i], e[1 + 2 * i], e[1 + 2 * i], e[0]));
        twist[2] = std::max(twist[2], second(e[7], e[1], e[3], e[0]));
        twist[1] = std::max(twist[1], second(e[8], e[1], e[5], e[0]));
        twist[0] = std::max(twist[0], second(e[9], e[3], e[5], e[0]));
    }
    std::array<SliceBends, 3> out{};
    for (const auto& d : kSliceDirections) out[d.axis] = SliceBends{along[d.first], along[d.second], twist[d.axis]};
    return out;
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

    auto transforms = tileset_transforms(writer->srs, writer->srs_check);
    if (!transforms) co_return tev_helper::fail(std::move(transforms).error());
    // A grid whose straight drawing would part from the earth has every
    // slice drawn as a lattice of flat pieces between cell corners, its
    // nodes taken from the SRS one by one about the slice's own placed
    // centre; either way one slice's image and drawing are held at a time.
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
    // Vertex by vertex: the cells of a slice's flat pieces, per direction,
    // chosen once for the grid.
    std::array<std::array<std::uint64_t, 2>, 3> every{};
    if (!straight) {
        auto bends = grid_bends(*transforms, base, steps, counts);
        if (!bends) co_return tev_helper::fail(std::move(bends).error());
        for (const auto& d : kSliceDirections)
            every[d.axis] = piece_cells((*bends)[d.axis], {counts[d.first], counts[d.second]}, fit->tolerance / 2.0);
    }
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
            std::string slice_name = fmt::format("{}-slice-{}-{}", name, direction.letter, i);
            // The image first: it checks the grid's counts against its
            // values, which back the lattice's size too.
            gltf_bin::BinBuffer image;
            const auto& values = voxet->metadata.properties[property_index];
            if (auto r = image.push_grid_image({values, map, counts, static_cast<std::uint8_t>(direction.axis), i}); !r)
                co_return tev_helper::fail(std::move(r).error());
            TilePlacement placement;
            std::optional<TexturedQuad> drawn;
            if (straight) {
                placement = TilePlacement{std::nullopt, box_of(std::span<const Point>(crs84_corners).subspan(4 * i, 4)),
                                          shared_bounds, 0.0, {centre.x, centre.y, centre.z}};
                drawn = textured_quad_mesh(tev_geometry::CommonData{slice_name, {}, {}, {}, false}, shared_corners,
                                           kQuadTriangles, std::vector<Float3>(kQuadTexture.begin(), kQuadTexture.end()),
                                           std::move(image));
            } else {
                auto placed_centre = placed_point(*transforms, centre);
                if (!placed_centre) co_return tev_helper::fail(std::move(placed_centre).error());
                auto lattice = slice_lattice(base + steps[direction.axis] * (static_cast<double>(i) + 0.5),
                                             steps[direction.first], steps[direction.second],
                                             {counts[direction.first], counts[direction.second]}, every[direction.axis]);
                VertexPlacement place{*transforms, *placed_centre, {}, {}};
                if (auto r = place.place(lattice.points); !r) co_return tev_helper::fail(std::move(r).error());
                placement = TilePlacement{std::nullopt, place.crs84.box(), place.ecef.box(), 0.0,
                                          {placed_centre->x, placed_centre->y, placed_centre->z}};
                drawn = TexturedQuad{tev_geometry::TinMesh::from_parts(
                                         tev_geometry::CommonData{slice_name, {}, Point{0, 0, 0}, {}, false},
                                         std::move(lattice.points), std::move(lattice.triangles)),
                                     std::move(lattice.texture_coordinates), std::move(image)};
            }
            auto written = co_await gltf_helper::write_textured_surface(
                std::move(drawn->surface), std::move(drawn->texture_coordinates), std::move(drawn->image),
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
