#pragma once

// The output format of a download into files with its settings: one
// variant per format, in the protocol's order (the variant's index is the
// format's number). The writer factory (boxed_writer_helper.hpp) and the
// narrow sub-writer factory (client_helper/sub_writer.hpp) both take it.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tev3_api/parser_api/types.hpp"
#include "tev_writers/gdal_layer_options.hpp"
#include "tev_writers/profile/subfeature_kind.hpp"
#include "tev_writers/svg/settings.hpp"

namespace tev3_api::feature_api::writer_options {

using parser_api::types::CoordinateOrientation;
using parser_api::types::CoordinateSpace;
using parser_api::types::UpAxis;

struct GocadOptions {
    bool gocad_write_feature_attributes = false;
    bool gocad_write_geometries_as_separate_file = false;
};
struct SfsOptions {};
struct SfsPlusOptions {};
struct StlOptions {};
struct UsdOptions {};
struct IsatisOptions {};
struct CsvOptions {};
struct GeoJsonOptions {};
// Switches of the web-viewer output, by name.
struct TevWebFeatureFlags {
    std::vector<std::string> enabled;
};
struct TevWebOptions {
    std::optional<std::map<std::string, std::string>> uvw_slice_config;
    std::string position_line_kind_name;
    std::optional<std::int64_t> default_surface_sections_count;
    TevWebFeatureFlags feature_flags;
};
struct VtkAsciiOptions {
    bool write_sgrid_as_vtk_hexahdron = false;
};
struct VtkBinOptions {
    bool write_sgrid_as_vtk_hexahdron = false;
};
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
struct ProjHeightCorrection {
    std::string proj_from;
    std::string proj_to;
};
struct KmlOptions {
    std::optional<std::string> alt_global_projection;
    std::optional<ProjHeightCorrection> geoid_correction;
    std::optional<double> radius_a;
    std::optional<double> radius_b;
};
struct SegyOptions {
    bool write_original_text_header = false;
};
struct ObjOptions {
    std::optional<std::string> use_preexisting_archive;
    UpAxis up_axis = UpAxis::Z;
    bool write_normals = false;
    CoordinateOrientation coordinate_orientation = CoordinateOrientation::RightHanded;
};
struct GeoTiffOptions {};
struct GpkgCloudOptions {};
struct ShpCloudOptions {};
struct ShpCollectionOptions {};
struct GpkgOptions {
    std::optional<std::string> use_preexisting_archive;
    bool skip_feature_id = false;
};
struct ShpOptions {
    std::optional<std::string> use_preexisting_archive;
};
struct I3sOptions {};
struct ResqmlOptions {};
struct IfcOptions {
    std::optional<std::string> use_preexisting_archive;
    std::string features_json;  // empty: the writer's default
};
struct DxfOptions {};
struct CompositeProfileWriterOptions;
struct NetcdfOptions {};
// The three SVG section drawings take the drawing writers' own settings.
// The intersection and profile drawings share their fields; the tag keeps
// them apart in the variant.
template <int Tag>
struct SvgSectionOptions {
    tev_writers::svg::PositionLineSetting position_line = tev_writers::svg::Detect{};
    std::optional<double> min_height;
    std::optional<double> max_height;
    std::optional<double> point_projection_distance;
    tev_writers::svg::FontSetting font = tev_writers::svg::DefaultFontFamily::BitstreamVeraSans;
    tev_writers::svg::CanvasSize size = tev_writers::svg::AutomaticRatio{1000, 1.0};
    double scale = 1.0;
    bool draw_legend = false;
};
using SvgIntersectionOptions = SvgSectionOptions<28>;
using SvgProfileOptions = SvgSectionOptions<29>;
struct SvgProjectionOptions {
    tev_writers::svg::FontSetting font = tev_writers::svg::DefaultFontFamily::BitstreamVeraSans;
    tev_writers::svg::CanvasSize size = tev_writers::svg::AutomaticRatio{1000, 1.0};
    double scale = 1.0;
    bool draw_legend = false;
};

using WriterOptions =
    std::variant<GocadOptions, SfsOptions, SfsPlusOptions, StlOptions, UsdOptions, IsatisOptions, CsvOptions,
                 GeoJsonOptions, TevWebOptions, VtkAsciiOptions, VtkBinOptions, GltfOptions, Tiles3dOptions, KmlOptions,
                 SegyOptions, ObjOptions, GeoTiffOptions, GpkgCloudOptions, ShpCloudOptions, ShpCollectionOptions,
                 GpkgOptions, ShpOptions, I3sOptions, ResqmlOptions, IfcOptions, DxfOptions,
                 CompositeProfileWriterOptions, NetcdfOptions, SvgIntersectionOptions, SvgProfileOptions,
                 SvgProjectionOptions>;

// One sub-feature kind of a composite profile and the writer of its parts.
// The options are shared and never changed after construction.
struct ProfileSubfeatureWriterOption {
    // A kind's text, or the entry of the additional lines.
    tev_writers::profile::SubfeatureKindName kind;
    std::shared_ptr<const WriterOptions> writer_options;
    CoordinateSpace coordinate_space = CoordinateSpace::Paper2d;
    // How the kind's layer is made when its writer appends it to the
    // position line's GeoPackage; other writers ignore it.
    std::optional<tev_writers::GdalLayerOptions> layer_options;
};
struct CompositeProfileWriterOptions {
    std::shared_ptr<const WriterOptions> position_line_writer;
    std::optional<std::string> position_line_kind_name;
    std::vector<ProfileSubfeatureWriterOption> subfeature_writers;
};

// The variant's name ("Gocad", "Stl", "Tiles3D", ...).
std::string_view variant_name(const WriterOptions& options);

} // namespace tev3_api::feature_api::writer_options
