/*
 * Turns the client's option structs into running glTF and 3D Tiles writers; the writer descriptors
 * hold pointers to these functions. The build functions translate options into a boxed writer, and
 * for 3D Tiles the subfeature filter is wrapped around that writer, on the archive path as well.
 * The sub-writer path builds no writer: it splits the same options into a plan and a separate
 * filter. Segmented grids bypass the boxed writers and stream their parts straight into the format
 * code, consuming the grid's parts as they go.
 */
#include "tev3_api/writers/gltf.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/gltf/gltf.hpp"
#include "tev_writers/gltf/gltf_sgrid.hpp"
#include "tev_writers/gltf/tiles3d/tiles3d.hpp"
#include "tev_writers/filtered/filtered.hpp"
#include "tev3_api/client_helper/sub_writer.hpp"
#include <fmt/format.h>

namespace tev3_api::writers::gltf {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;

Result<Writer> build_gltf(const WriterBuild& build) {
    // Without a slice config the ratio is 0.75, the same value UvwSlicesConfig defaults to, so an
    // absent config and a default one act alike; keep the two equal.
    const auto& gltf = build.options<wo::GltfOptions>();
    // The axis flip stays unset: the write takes it from z_axis_is_up.
    tev_writers::gltf::GltfWriter writer{build.args.texture_file,
                                         gltf.uvw_slice_config ? gltf.uvw_slice_config->maximal_free_ram_ratio : 0.75F,
                                         gltf.z_axis_is_up, gltf.write_normals, std::nullopt};
    return tev_writers::gltf::boxed_gltf_writer(std::move(writer));
}

// A coroutine that holds the grid by reference: the caller must keep it alive until the result is
// awaited. Its parts are moved out, so the grid can't be written a second time.
FilesResult gltf_segments(tev_writers::FileWriter files, SegmentedGrid& grid) {
    co_return co_await tev_writers::gltf::gltf_sgrid::write_volume_planes(grid.name, std::move(grid.parts), std::move(files));
}

std::string describe_gltf(const WriterOptions& options) {
    const auto& o = std::get<wo::GltfOptions>(options);
    // Doubled braces print as single ones. Default options give "GltfOptions { z_axis_is_up:
    // false, write_normals: false, uvw_slice_config: None }".
    return fmt::format("GltfOptions {{ z_axis_is_up: {}, write_normals: {}, uvw_slice_config: {} }}", o.z_axis_is_up,
                       o.write_normals,
                       o.uvw_slice_config ? fmt::format("Some(UvwSlicesConfig {{ maximal_free_ram_ratio: {} }})",
                                                        o.uvw_slice_config->maximal_free_ram_ratio)
                                          : std::string("None"));
}

namespace {

// The 3D Tiles writer's settings of the options (the filter lists go to the
// filtered writer around it).
tev_writers::gltf::tiles3d::Tiles3dSettings tiles3d_settings(const wo::Tiles3dOptions& o) {
    // The values are matched by position, and three of them are plain bools, so a swapped pair
    // would still compile.
    return {o.write_normals, o.tiling_threshold, o.max_lod, o.base_uri, o.enforce_triangulation, o.voxet_segmentation,
            o.geometric_error_exaggeration};
}

constexpr std::string_view kNoSrs = wo::writer_descriptor<wo::Tiles3dOptions>.srs.missing_message;

}  // namespace

Result<Writer> build_tiles3d(const WriterBuild& build) {
    const auto& tiles = build.options<wo::Tiles3dOptions>();
    // The required rule made sure of the SRS.
    auto writer = tev_writers::gltf::tiles3d::make_writer(bw::to_description(*build.srs), tiles3d_settings(tiles));
    return tev_writers::filtered::with_filter(tiles.include_subfeature_kinds, tiles.exclude_subfeature_kinds,
                                              tev_writers::gltf::tiles3d::boxed_tiles3d_writer(std::move(writer)));
}

std::optional<SrsDescription> tiles3d_final_system(const WriterOptions&) {
    return SrsDescription{"WGS 84 (CRS84)", "OGC", "CRS84", std::nullopt, std::nullopt};
}

ArchiveResult tiles3d_archive(const ArchiveBuild& build) {
    const auto& tiles = build.options<wo::Tiles3dOptions>();
    // The filtered writer around the 3D Tiles archive. Every tile is
    // placed on the globe: without a reference nothing could be written.
    if (build.srs.code_type.empty() && build.srs.code_value.empty() && !build.srs.proj4_param) {
        // Reached only when code type, code value and proj4 text are all missing; a proj4 text
        // alone is enough to go on.
        return tev_helper::fail(std::string(kNoSrs));
    }
    auto writer = tev_writers::gltf::tiles3d::make_writer(build.srs, tiles3d_settings(tiles));
    return tev_writers::filtered::with_filter(tiles.include_subfeature_kinds, tiles.exclude_subfeature_kinds,
                                              tev_writers::gltf::tiles3d::tiles3d_archive_writer(std::move(writer)));
}

std::optional<std::string> tiles3d_preexisting_archive(const WriterOptions& options) {
    return std::get<wo::Tiles3dOptions>(options).use_preexisting_archive;
}

Result<void> tiles3d_sub_writer(client_helper::sub_writer::SubWriterRequest& request) {
    namespace sw = client_helper::sub_writer;
    auto& tiles = std::get<wo::Tiles3dOptions>(request.options);
    sw::Tiles3dPlan plan;
    // The include list is tested for presence, not content: a present but empty list still creates
    // a filter, one that lets nothing through.
    if (tiles.include_subfeature_kinds || !tiles.exclude_subfeature_kinds.empty()) {
        plan.filter = sw::FeatureFilter{tiles.include_subfeature_kinds, tiles.exclude_subfeature_kinds};
    }
    // The filter above copies its lists from these options, so it has to be built before this move
    // empties them.
    plan.options = std::move(tiles);
    // From here the kinds live in plan.filter alone.
    plan.options.include_subfeature_kinds.reset();
    plan.options.exclude_subfeature_kinds.clear();
    request.plan = std::move(plan);
    return {};
}

FilesResult tiles3d_segments(tev_writers::FileWriter files, SegmentedGrid& grid) {
    // Two layers to unpack: the outer result carries a failed lookup, the inner optional a feature
    // without a reference.
    auto srs = bw::resolve_feature_srs(grid.header);
    if (!srs) co_return std::unexpected(std::move(srs.error()));
    if (!*srs) co_return tev_helper::fail(std::string(kNoSrs));
    // Comes after the reference checks, so an empty grid without a reference still fails, while
    // one with a reference returns its files unchanged and gets no tileset.
    if (grid.parts.empty()) co_return files;
    // The segments go into one tileset named after the feature, with the
    // writer's defaults: the options' fields do not apply on this way.
    auto writer = std::make_shared<tev_writers::gltf::tiles3d::Tiles3dWriter>(bw::to_description(**srs), std::nullopt);
    writer->tileset_name = grid.name;
    // Tiles collect in a file set of their own, which joins the caller's only once the tileset is
    // finalised.
    tev_writers::FileWriter tiles = files.clone_settings();
    for (auto& part : grid.parts) {
        // The file set moves into each write and comes back in its result, so after an error there
        // is nothing left to continue with.
        auto written = co_await tev_writers::gltf::tiles3d::write_glb_tiles(
            writer, std::move(tiles), BufferedGeometry::make<GeometryKind::Tin>(std::move(part)));
        if (!written) co_return std::unexpected(std::move(written.error()));
        tiles = std::move(*written);
    }
    // Consumes the shared writer's contents, so it must follow the last part.
    if (auto r = tev_writers::gltf::tiles3d::finalise(std::move(*writer), tiles); !r)
        co_return std::unexpected(std::move(r.error()));
    if (auto r = files.join(std::move(tiles)); !r) co_return std::unexpected(std::move(r.error()));
    co_return files;
}

}  // namespace tev3_api::writers::gltf
