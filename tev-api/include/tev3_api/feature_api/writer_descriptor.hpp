#pragma once

// One descriptor per writer, by its options type: the name of its errors
// and logs, the title the write ledger gives it, its SRS rule, whether it
// writes archives, its construction and, for a writer that takes the
// download while it arrives, its download form. The variant's name
// (`variant_name`), the ledger's titles (`writer_title`), the factory's SRS
// handling and both factories (`construct_writer`,
// `construct_download_writer`) read it; an options type added to
// `WriterOptions` without its descriptor, or a descriptor without its
// construction, does not compile.

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>

#include "tev3_api/feature_api/writer_options.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_network::receiving_geometry {
class FeatureDownload;
}  // namespace tev_network::receiving_geometry

namespace tev3_api::feature_api::boxed_writer_helper {

// How a format's writer treats the feature's SRS.
enum class SrsPolicy : std::uint8_t {
    NotUsed,
    Required,  // resolution error or no SRS fails (the latter with the row's message)
    Optional,  // resolution error fails; no SRS is handed on as absent
    Tolerant,  // anything but a definition becomes the empty definition
    Segy,      // segy_srs_text
    I3s,       // i3s_writer_settings
};

using Writer = tev_writers::BoxedWriter<tev_geometry::BufferedGeometry>;

// The plain way's writer: takes the download while its parts arrive.
using DownloadWriter = std::function<asio::awaitable<tev_helper::Result<tev_writers::FileWriter>>(
    tev_writers::FileWriter, tev_network::receiving_geometry::FeatureDownload&)>;

struct WriterConstructionArgs;
// What a construction is handed: the factory's arguments and the SRS its
// descriptor's rule resolved (boxed_writer_helper.cpp).
struct WriterBuild;

using ConstructWriter = tev_helper::Result<Writer> (*)(const WriterBuild& build);
using ConstructDownloadWriter = tev_helper::Result<DownloadWriter> (*)(const WriterConstructionArgs& args);

// Each writer's construction, named by its descriptor (boxed_writer_helper.cpp).
tev_helper::Result<Writer> build_gocad_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_sfs_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_sfs_plus_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_stl_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_usd_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_isatis_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_csv_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_geojson_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_tev_web_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_vtk_ascii_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_vtk_bin_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_gltf_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_tiles3d_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_kml_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_segy_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_obj_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_geotiff_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_gpkg_cloud_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_shp_cloud_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_shp_collection_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_gpkg_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_shp_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_i3s_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_resqml_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_ifc_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_dxf_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_composite_profile_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_netcdf_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_svg_intersection_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_svg_profile_writer(const WriterBuild& build);
tev_helper::Result<Writer> build_svg_projection_writer(const WriterBuild& build);

// The download forms of the writers that take the download while it
// arrives, named by their descriptors (save_feature.cpp).
tev_helper::Result<DownloadWriter> gocad_download_form(const WriterConstructionArgs& args);
tev_helper::Result<DownloadWriter> isatis_download_form(const WriterConstructionArgs& args);
tev_helper::Result<DownloadWriter> csv_download_form(const WriterConstructionArgs& args);
tev_helper::Result<DownloadWriter> segy_download_form(const WriterConstructionArgs& args);
tev_helper::Result<DownloadWriter> point_cloud_download_form(const WriterConstructionArgs& args);
tev_helper::Result<DownloadWriter> resqml_download_form(const WriterConstructionArgs& args);
tev_helper::Result<DownloadWriter> composite_profile_download_form(const WriterConstructionArgs& args);
tev_helper::Result<DownloadWriter> netcdf_download_form(const WriterConstructionArgs& args);

}  // namespace tev3_api::feature_api::boxed_writer_helper

namespace tev3_api::feature_api::writer_options {

using boxed_writer_helper::SrsPolicy;

struct SrsRule {
    SrsPolicy policy = SrsPolicy::NotUsed;
    std::string_view missing_message;  // Required: the refusal without SRS, naming the writer
};

struct WriterDescriptor {
    std::string_view name;   // the variant's name ("Stl")
    std::string_view title;  // the ledger's name of the writer ("STL")
    SrsRule srs;
    // Whether it writes several geometries into one archive
    // (`construct_multigeometry_writer` builds it; the others it refuses).
    bool archive = false;
    // Whether it writes the positions as the feature's SRS record places
    // them, without a transformation of its own: a record whose text and
    // code disagree is then named by the factory's wrapper (the writers
    // that transform name it from their transformation).
    bool writes_by_record = false;
    // How the factory builds it, once the SRS rule has run.
    boxed_writer_helper::ConstructWriter construct = nullptr;
    // How the plain way's download builds it when the writer takes the
    // download while it arrives; without one the writer gets the feature
    // once it is complete.
    boxed_writer_helper::ConstructDownloadWriter download = nullptr;
};

template <class Options>
inline constexpr bool has_no_writer_descriptor_v = false;

template <class Options>
consteval WriterDescriptor no_writer_descriptor() {
    static_assert(has_no_writer_descriptor_v<Options>, "every writer options type has its descriptor here");
    return {};
}

// The descriptor of the writer of `Options`: one specialisation per type.
template <class Options>
inline constexpr WriterDescriptor writer_descriptor = no_writer_descriptor<Options>();

template <>
inline constexpr WriterDescriptor writer_descriptor<GocadOptions>{
    .name = "Gocad",
    .title = "GOCAD",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_gocad_writer,
    .download = &boxed_writer_helper::gocad_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<SfsOptions>{
    .name = "Sfs",
    .title = "SFS",
    .srs = {SrsPolicy::NotUsed},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_sfs_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<SfsPlusOptions>{
    .name = "SfsPlus",
    .title = "SFS+",
    .srs = {SrsPolicy::NotUsed},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_sfs_plus_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<StlOptions>{
    .name = "Stl",
    .title = "STL",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_stl_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<UsdOptions>{
    .name = "Usd",
    .title = "USD",
    .srs = {SrsPolicy::NotUsed},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_usd_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<IsatisOptions>{
    .name = "Isatis",
    .title = "Isatis",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_isatis_writer,
    .download = &boxed_writer_helper::isatis_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<CsvOptions>{
    .name = "Csv",
    .title = "CSV",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_csv_writer,
    .download = &boxed_writer_helper::csv_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<GeoJsonOptions>{
    .name = "GeoJson",
    .title = "GeoJSON",
    .srs = {SrsPolicy::Optional},
    .archive = true,
    .construct = &boxed_writer_helper::build_geojson_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<TevWebOptions>{
    .name = "TevWeb",
    .title = "web viewer",
    .srs = {SrsPolicy::Optional},
    .construct = &boxed_writer_helper::build_tev_web_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<VtkAsciiOptions>{
    .name = "VtkAscii",
    .title = "legacy VTK",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_vtk_ascii_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<VtkBinOptions>{
    .name = "VtkBin",
    .title = "legacy VTK",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_vtk_bin_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<GltfOptions>{
    .name = "Gltf",
    .title = "glTF",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_gltf_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<Tiles3dOptions>{
    .name = "Tiles3D",
    .title = "3D Tiles",
    .srs = {SrsPolicy::Required, "SRS must be present for 3D Tiles writer."},
    .archive = true,
    .construct = &boxed_writer_helper::build_tiles3d_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<KmlOptions>{
    .name = "Kml",
    .title = "KML",
    .srs = {SrsPolicy::Required, "KML writer requires a SRS but none was supplied."},
    .construct = &boxed_writer_helper::build_kml_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<SegyOptions>{
    .name = "Segy",
    .title = "SEG-Y",
    .srs = {SrsPolicy::Segy},
    .construct = &boxed_writer_helper::build_segy_writer,
    .download = &boxed_writer_helper::segy_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<ObjOptions>{
    .name = "Obj",
    .title = "OBJ",
    .srs = {SrsPolicy::NotUsed},
    .archive = true,
    .construct = &boxed_writer_helper::build_obj_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<GeoTiffOptions>{
    .name = "GeoTiff",
    .title = "GeoTIFF",
    .srs = {SrsPolicy::Required, "SRS must be present for GeoTIFF writer."},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_geotiff_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<GpkgCloudOptions>{
    .name = "GpkgCloud",
    .title = "GeoPackage point cloud",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_gpkg_cloud_writer,
    .download = &boxed_writer_helper::point_cloud_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpCloudOptions>{
    .name = "ShpCloud",
    .title = "Shapefile point cloud",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_shp_cloud_writer,
    .download = &boxed_writer_helper::point_cloud_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpCollectionOptions>{
    .name = "ShpCollection",
    .title = "Shapefile collection",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_shp_collection_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<GpkgOptions>{
    .name = "Gpkg",
    .title = "GeoPackage",
    .srs = {SrsPolicy::Optional},
    .archive = true,
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_gpkg_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpOptions>{
    .name = "Shp",
    .title = "Shapefile",
    .srs = {SrsPolicy::Optional},
    .archive = true,
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_shp_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<I3sOptions>{
    .name = "I3S",
    .title = "I3S",
    .srs = {SrsPolicy::I3s},
    .construct = &boxed_writer_helper::build_i3s_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<ResqmlOptions>{
    .name = "Resqml",
    .title = "RESQML",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_resqml_writer,
    .download = &boxed_writer_helper::resqml_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<IfcOptions>{
    .name = "Ifc",
    .title = "IFC",
    .srs = {SrsPolicy::Tolerant},
    .archive = true,
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_ifc_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<DxfOptions>{
    .name = "DXF",
    .title = "DXF",
    .srs = {SrsPolicy::NotUsed},
    .archive = true,
    .writes_by_record = true,
    .construct = &boxed_writer_helper::build_dxf_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<CompositeProfileWriterOptions>{
    .name = "CompositeProfileWriter",
    .title = "composite profile",
    .srs = {SrsPolicy::Tolerant},
    .construct = &boxed_writer_helper::build_composite_profile_writer,
    .download = &boxed_writer_helper::composite_profile_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<NetcdfOptions>{
    .name = "Netcdf",
    .title = "netCDF",
    .srs = {SrsPolicy::Optional},
    .construct = &boxed_writer_helper::build_netcdf_writer,
    .download = &boxed_writer_helper::netcdf_download_form};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgIntersectionOptions>{
    .name = "SvgIntersection",
    .title = "SVG intersection",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_svg_intersection_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgProfileOptions>{
    .name = "SvgProfile",
    .title = "SVG profile",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_svg_profile_writer};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgProjectionOptions>{
    .name = "SvgProjection",
    .title = "SVG projection",
    .srs = {SrsPolicy::NotUsed},
    .construct = &boxed_writer_helper::build_svg_projection_writer};

namespace detail {
template <std::size_t... I>
consteval auto every_writer_descriptor(std::index_sequence<I...>) {
    return std::array<WriterDescriptor, sizeof...(I)>{
        writer_descriptor<std::variant_alternative_t<I, WriterOptions>>...};
}
}  // namespace detail

// Every writer's descriptor, in the variant's order.
inline constexpr auto kWriterDescriptors =
    detail::every_writer_descriptor(std::make_index_sequence<std::variant_size_v<WriterOptions>>{});

// A writer that needs an SRS refuses its absence in words of its own.
static_assert([] {
    for (const auto& d : kWriterDescriptors) {
        if (d.srs.policy == SrsPolicy::Required && d.srs.missing_message.empty()) return false;
    }
    return true;
}());

// Every writer is built from its descriptor alone.
static_assert([] {
    for (const auto& d : kWriterDescriptors) {
        if (d.construct == nullptr) return false;
    }
    return true;
}(), "every writer descriptor names its construction");

// The descriptor of the options' writer.
inline const WriterDescriptor& descriptor_of(const WriterOptions& options) {
    return kWriterDescriptors[options.index()];
}

}  // namespace tev3_api::feature_api::writer_options
