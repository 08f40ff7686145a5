/*
 * Writes structured grids, and ready-made surface parts, as binary glTF files made of tiles.
 * write_sgrid sends a grid without properties to the plain mesh writer; otherwise it pulls batches
 * of slices from a generator, colours each slice per vertex and passes it through write_tiled.
 * write_volume_planes does the same for parts that carry one colour each. write_tiled appends to
 * flat tile lists and notes in entries how many tiles each slice gave, and the documents are built
 * from those lists and counts, so tiles and counts must stay in the same order.
 */
#include <tev_writers/gltf/gltf_sgrid.hpp>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include <tev_algorithms/segmentation.hpp>
#include <tev_algorithms/segmentation/uvw_slices.hpp>
#include <tev_geometry/color/shared_color_funcs.hpp>
#include <tev_writers/gltf/gltf.hpp>
#include <tev_writers/gltf/gltf_bin.hpp>
#include <tev_writers/gltf/gltf_json.hpp>
#include <tev_writers/gltf/gltf_point_and_mesh.hpp>
#include <tev_writers/writer_helper/colour_helper.hpp>

namespace tev_writers::gltf::gltf_sgrid {

namespace tiling = writer_helper::tiling_helper;

namespace {

// Moves the tiles over, so the source keeps its length but its elements are no longer usable.
void append_marked(std::vector<TileGeometry>& tiles, std::vector<TileGeometry>& to, std::uint8_t mark) {
    to.reserve(to.size() + tiles.size());
    for (auto& t : tiles) {
        t.kind = static_cast<tiling::TileKind>(mark);
        to.push_back(std::move(t));
    }
}

} // namespace

// Appends to the three lists only after both tilings have succeeded, so a failure leaves them as
// they were. A skipped slice adds no entry, which means entries can be shorter than the list of
// slices. The span in vertex_ids views the caller's vector, which must live until this coroutine
// has finished.
asio::awaitable<tev_helper::Result<void>> write_tiled(
    tev_geometry::TinMesh surface, std::optional<tev_geometry::LineMesh> outline,
    std::optional<std::span<const std::int32_t>> vertex_ids, std::vector<TileGeometry>& outline_tiles,
    std::vector<TileGeometry>& surface_tiles, std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries,
    tev_geometry::Point origin, std::uint8_t surface_kind, std::uint8_t outline_kind, bool normals) {
    // An empty outline means an empty slice: the section writer shows
    // nothing for it, so neither part is tiled.
    if (surface.points.get().empty() || (outline && outline->points.get().empty())) co_return tev_helper::Result<void>{};
    tiling::NormalSource surface_normals = tiling::NoNormals{};
    if (normals) surface_normals = tiling::NormalsFromTriangles{};
    auto surface_result = co_await tiling::build_tiles<tev_geometry::Triangle>(
        origin, tiling::VertexAttributeSource::none(), std::move(surface), std::move(surface_normals), vertex_ids,
        kTileLimit);
    if (!surface_result) co_return tev_helper::fail(std::move(surface_result).error());
    std::vector<TileGeometry> lines;
    if (outline) {
        auto line_result = co_await tiling::build_tiles<tev_geometry::LineSegment>(
            origin, tiling::VertexAttributeSource::none(), std::move(*outline), tiling::NoNormals{}, std::nullopt,
            kTileLimit);
        if (!line_result) co_return tev_helper::fail(std::move(line_result).error());
        lines = std::move(*line_result);
    }
    // The order is (outline tiles, surface tiles), and the readers of entries unpack it that way.
    // Without an outline the first number is 0.
    entries.emplace_back(lines.size(), surface_result->size());
    append_marked(*surface_result, surface_tiles, surface_kind);
    append_marked(lines, outline_tiles, outline_kind);
    co_return tev_helper::Result<void>{};
}

namespace {

tev_helper::Result<void> write_sections_file(file_writer::FileWriter& files, const std::string& file_name,
                                             std::vector<TileGeometry>& tiles,
                                             std::array<std::vector<std::uint64_t>, 3> per_section, bool volume_planes) {
    // Nothing to draw means no file at all, and that is a success.
    if (tiles.empty()) return {};
    auto document = gltf_json::sgrid::sections_document(tiles, std::move(per_section), volume_planes);
    if (!document) return tev_helper::fail(std::move(document).error());
    // The length is worked out before the file is created, so a document or length that fails
    // leaves no entry behind. The null argument stands for the image buffer: these files carry
    // colours per vertex and no images, and binary_length and write_glb must be told the same.
    auto length = gltf_bin::glb_length(file_name + ".glb", document->size(), gltf_bin::binary_length(tiles, nullptr));
    if (!length) return tev_helper::fail(std::move(length).error());
    auto file = files.file_for_single_extension(file_name, "glb");
    if (!file) return tev_helper::fail(std::move(file).error());
    auto written = gltf_bin::write_glb(*file->stream, std::move(*document), tiles, nullptr);
    if (!written) return tev_helper::fail(std::move(written).error());
    // The handle with its stream is let go before the entry is closed; keep this order.
    file = {};
    return files.close_entry(file_name, "glb");
}

} // namespace

// The map and the property name are optional: without a name the first property colours the
// slices, without a map a default material does. Both volume and wireframe files are written per
// batch, before the next batch is asked for.
asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_sgrid(std::optional<tev_geometry::Colormap> map,
                                                                         tev_geometry::BufferedSGrid grid,
                                                                         file_writer::FileWriter files,
                                                                         std::optional<std::string> property_name,
                                                                         float ratio, bool write_normals) {
    namespace seg = tev_algorithms::segmentation;
    namespace pm = gltf_point_and_mesh;
    const std::string name = grid.metadata.name;
    // Without properties there is nothing to colour the slices by, so the grid becomes a single
    // triangle mesh, named after the grid with the suffix _as_mesh.
    if (grid.metadata.properties.empty()) {
        auto segmented = seg::segment_grid(grid, false, 0);
        if (!segmented) co_return tev_helper::fail(std::move(segmented).error());
        auto* tin = segmented->get_if<tev_geometry::GeometryKind::Tin>();
        tev_helper::invariant(tin != nullptr, "the segmentation of a structured grid without properties is a TIN");
        tin->metadata.name = name + "_as_mesh";
        co_return co_await pm::write_mesh<tev_geometry::Triangle>(
            std::move(*tin), std::nullopt, std::nullopt,
            write_normals ? tiling::NormalSource{tiling::NormalsFromTriangles{}} : tiling::NormalSource{tiling::NoNormals{}},
            std::move(files));
    }
    const std::string colouring = property_name.value_or(grid.metadata.properties.front().name());
    tev_geometry::Colormap material = map ? std::move(*map) : default_material(grid.metadata.properties.front().name());
    // Shared by the tiles of all slices, so that they are cut relative to the same point.
    const tev_geometry::Point origin = grid.metadata.origin;
    auto generator = seg::uvw_slices::convert_to_meshes(grid, material, seg::uvw_slices::UvwSlicesConfig{ratio});
    if (!generator) co_return tev_helper::fail(std::move(generator).error());
    using K = gltf_bin::GltfMeshKind;
    // One pair per direction, (surface kind, outline kind), in the order xy, xz, yz. The array
    // directions below must keep this order, as both are indexed by d.
    const std::array<std::pair<K, K>, 3> kinds{{{K::XyPlaneSlice, K::XyVolumeSliceWireframe},
                                                {K::XzPlaneSlice, K::XzVolumeSliceWireframe},
                                                {K::YzPlaneSlice, K::YzVolumeSliceWireframe}}};
    while (auto batch = generator->next()) {
        // Two layers: an empty optional has ended the loop already, while a batch that is present
        // may still hold an error.
        if (!*batch) co_return tev_helper::fail(std::move(*batch).error());
        auto& b = **batch;
        // These pointers lead into the current batch and are valid for this round of the loop
        // only. The slices behind them are moved out below.
        std::array<std::pair<std::vector<tev_geometry::TinMesh>*, std::vector<tev_geometry::LineMesh>*>, 3> directions{
            {{&b.xy_faces, &b.xy_lines}, {&b.xz_faces, &b.xz_lines}, {&b.yz_faces, &b.yz_lines}}};
        std::vector<TileGeometry> volume_tiles;
        std::vector<TileGeometry> wireframe_tiles;
        std::array<std::vector<std::pair<std::uint64_t, std::uint64_t>>, 3> entries;
        for (std::size_t d = 0; d < 3; ++d) {
            auto& faces = *directions[d].first;
            auto& lines = *directions[d].second;
            // Face s and outline s belong together; if the lists differ in length, the surplus of
            // the longer one is not drawn.
            for (std::size_t s = 0; s < std::min(faces.size(), lines.size()); ++s) {
                // Has to come before the colouring: the colours are looked up from the properties
                // of the split surface, so they match the vertices that get tiled.
                auto surface = tev_geometry::buffered_geometry::mesh::split_by_property_value(std::move(faces[s]));
                auto stream = tev_geometry::color::colors_for_named_property(material, surface.metadata.properties,
                                                                             colouring);
                if (!stream) co_return tev_helper::fail(std::move(stream).error());
                const auto colours = pm::pack_colours(tev_geometry::color::colors_to_rgba8(**stream));
                auto tiled = co_await write_tiled(
                    std::move(surface), std::move(lines[s]), std::span<const std::int32_t>(colours), wireframe_tiles,
                    volume_tiles, entries[d], origin, gltf_bin::tile_kind_of(kinds[d].first),
                    gltf_bin::tile_kind_of(kinds[d].second), write_normals);
                if (!tiled) co_return tev_helper::fail(std::move(tiled).error());
            }
        }
        std::array<std::vector<std::uint64_t>, 3> volume_counts;
        std::array<std::vector<std::uint64_t>, 3> wireframe_counts;
        // Splits the pairs into one count list per file. If the xy direction gave surfaces of 2
        // and 1 tiles and xz one of 3, volume_counts is {2, 1}, {3}, {} and the flat list holds
        // those 6 tiles in the same order.
        for (std::size_t d = 0; d < 3; ++d) {
            for (const auto& [outline, surface] : entries[d]) {
                volume_counts[d].push_back(surface);
                wireframe_counts[d].push_back(outline);
            }
        }
        if (auto r = write_sections_file(files, name + "_sgrid_volume_planes", volume_tiles, std::move(volume_counts), true);
            !r) {
            co_return tev_helper::fail(std::move(r).error());
        }
        if (auto r = write_sections_file(files, name + "_sgrid_wireframes", wireframe_tiles, std::move(wireframe_counts),
                                         false);
            !r) {
            co_return tev_helper::fail(std::move(r).error());
        }
    }
    co_return files;
}

asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_volume_planes(std::string name,
                                                                                 std::vector<tev_geometry::TinMesh> parts,
                                                                                 file_writer::FileWriter files) {
    namespace colour = writer_helper::colour_helper;
    std::vector<TileGeometry> volume_tiles;
    std::vector<TileGeometry> no_outlines;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> entries;
    // All tiles share one offset: the parts' minimum corner after the axes
    // are exchanged.
    std::optional<tev_geometry::Point> origin;
    // The first pass must finish before any part is tiled, because the origin is the minimum over
    // all parts. Points (1, 5, -2) and (3, 0, 4) become (1, -2, 5) and (3, 4, 0), giving the
    // origin (1, -2, 0). Parts without points are passed over and do not touch it.
    for (auto& part : parts) {
        part = tev_geometry::buffered_geometry::mesh::split_by_property_value(std::move(part));
        if (part.points.get().empty()) continue;
        for (auto& p : part.points.mut()) {
            std::swap(p.y, p.z);
            if (!origin) origin = p;
            origin = tev_geometry::Point{std::min(origin->x, p.x), std::min(origin->y, p.y), std::min(origin->z, p.z)};
        }
        if (auto r = gltf_point_and_mesh::check_finite(part.metadata.name, part.points.get()); !r) {
            co_return tev_helper::fail(std::move(r).error());
        }
    }
    using K = gltf_bin::GltfMeshKind;
    for (auto& part : parts) {
        const auto c = colour::pick_preferred_color(
            {colour::PreferredColor::Move, colour::PreferredColor::Constrained, colour::PreferredColor::Feature},
            part.metadata);
        // NaN is turned into 0 first, since converting it to an integer is undefined. Fractions
        // are cut off, not rounded: 0.5 gives 127.
        auto byte = [](float v) { return static_cast<std::uint32_t>(std::isnan(v) ? 0.0F : std::clamp(v * 255.0F, 0.0F, 255.0F)); };
        // Red sits in the lowest byte and alpha in the highest. Opaque red is 0xFF0000FF, which as
        // a signed number is -16776961; a negative value is therefore normal.
        const auto packed = static_cast<std::int32_t>(byte(c.r) | (byte(c.g) << 8) | (byte(c.b) << 16) | (byte(c.a) << 24));
        // Every vertex of the part gets the same colour. The point count has to be read here,
        // before the part is moved into write_tiled.
        const std::vector<std::int32_t> colours(part.points.get().size(), packed);
        // With no outline given, no_outlines stays empty and the outline kind marks nothing. A
        // part without points returns early and adds no entry. The fallback origin applies only
        // when all parts are empty.
        auto tiled = co_await write_tiled(std::move(part), std::nullopt, std::span<const std::int32_t>(colours), no_outlines,
                                          volume_tiles, entries, origin.value_or(tev_geometry::Point{}),
                                          gltf_bin::tile_kind_of(K::XyVolumeSlice),
                                          gltf_bin::tile_kind_of(K::XyVolumeSliceWireframe), false);
        if (!tiled) co_return tev_helper::fail(std::move(tiled).error());
    }
    std::array<std::vector<std::uint64_t>, 3> per_section;
    // All parts count as sections of the first family; the other two lists stay empty.
    for (const auto& [outline, surface] : entries) per_section[0].push_back(surface);
    // Unlike write_sections_file, this path has no early return for an empty tile list and goes on
    // to the document and the file.
    auto document = gltf_json::sgrid::sections_document(volume_tiles, std::move(per_section), true);
    if (!document) co_return tev_helper::fail(std::move(document).error());
    const std::string file_name = name + "_sgrid_volume_planes";
    auto length = gltf_bin::glb_length(file_name + ".glb", document->size(), gltf_bin::binary_length(volume_tiles, nullptr));
    if (!length) co_return tev_helper::fail(std::move(length).error());
    auto file = files.file_for_single_extension(file_name, "glb");
    if (!file) co_return tev_helper::fail(std::move(file).error());
    auto written = gltf_bin::write_glb(*file->stream, std::move(*document), volume_tiles, nullptr);
    if (!written) co_return tev_helper::fail(std::move(written).error());
    file = {};
    if (auto closed = files.close_entry(file_name, "glb"); !closed) co_return tev_helper::fail(std::move(closed).error());
    co_return files;
}

} // namespace tev_writers::gltf::gltf_sgrid
