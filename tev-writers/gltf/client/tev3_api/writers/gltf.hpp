#pragma once

// The glTF and 3D Tiles writers in the client: their options, descriptors, the 3D
// Tiles archive form and both writes of a segmented grid.

#include "tev3_api/feature_api/writer_record.hpp"
#include <vector>

namespace tev3_api::writers::gltf {
Result<Writer> build_gltf(const WriterBuild& build);
// The classes' surfaces as the volume planes of one GLB.
FilesResult gltf_segments(tev_writers::FileWriter files, SegmentedGrid& grid);
std::string describe_gltf(const WriterOptions& options);

Result<Writer> build_tiles3d(const WriterBuild& build);
// Every tile is placed on the globe, in the system of CRS84.
std::optional<SrsDescription> tiles3d_final_system(const WriterOptions& options);
ArchiveResult tiles3d_archive(const ArchiveBuild& build);
std::optional<std::string> tiles3d_preexisting_archive(const WriterOptions& options);
Result<void> tiles3d_sub_writer(client_helper::sub_writer::SubWriterRequest& request);
// The classes' surfaces as the tiles of one tileset named after the feature.
FilesResult tiles3d_segments(tev_writers::FileWriter files, SegmentedGrid& grid);
}  // namespace tev3_api::writers::gltf

namespace tev3_api::feature_api::writer_options {

struct UvwSlicesConfig {
    float maximal_free_ram_ratio = 0.75F;
};
struct GltfOptions {
    bool z_axis_is_up = false;
    bool write_normals = false;
    std::optional<UvwSlicesConfig> uvw_slice_config;
};
struct Tiles3dOptions {
    bool write_normals = false;
    std::optional<std::string> use_preexisting_archive;
    std::optional<std::uint64_t> tiling_threshold;
    std::optional<std::uint8_t> max_lod;
    std::optional<std::string> base_uri;
    bool enforce_triangulation = false;
    bool voxet_segmentation = false;
    std::optional<double> geometric_error_exaggeration;
    // Present-but-empty includes nothing; absent includes every kind.
    std::optional<std::vector<std::string>> include_subfeature_kinds;
    std::vector<std::string> exclude_subfeature_kinds;
};

template <>
inline constexpr WriterDescriptor writer_descriptor<GltfOptions>{
    .name = "Gltf",
    .title = "glTF",
    .srs = {SrsPolicy::NotUsed},
    .transforms_positions = true,
    .texture = TextureUse::Packed,
    .construct = &writers::gltf::build_gltf,
    .segments = &writers::gltf::gltf_segments,
    .describe = &writers::gltf::describe_gltf};
template <>
inline constexpr WriterDescriptor writer_descriptor<Tiles3dOptions>{
    .name = "Tiles3D",
    .title = "3D Tiles",
    .srs = {SrsPolicy::Required, "SRS must be present for 3D Tiles writer."},
    .transforms_positions = true,
    .final_system = &writers::gltf::tiles3d_final_system,
    .construct = &writers::gltf::build_tiles3d,
    .archive = &writers::gltf::tiles3d_archive,
    .preexisting_archive = &writers::gltf::tiles3d_preexisting_archive,
    .sub_writer = &writers::gltf::tiles3d_sub_writer,
    .segments = &writers::gltf::tiles3d_segments};

}  // namespace tev3_api::feature_api::writer_options
