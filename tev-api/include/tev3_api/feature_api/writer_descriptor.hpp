#pragma once

// One descriptor per writer, by its options type: the name of its errors
// and logs, the title the write ledger gives it, its SRS rule and whether
// it writes archives. The
// variant's name (`variant_name`), the ledger's titles (`writer_title`) and
// the factory's SRS handling read it; an options type added to
// `WriterOptions` without its descriptor does not compile.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "tev3_api/feature_api/writer_options.hpp"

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
inline constexpr WriterDescriptor writer_descriptor<GocadOptions>{"Gocad", "GOCAD", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<SfsOptions>{"Sfs", "SFS", {SrsPolicy::NotUsed}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<SfsPlusOptions>{"SfsPlus", "SFS+", {SrsPolicy::NotUsed}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<StlOptions>{"Stl", "STL", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<UsdOptions>{"Usd", "USD", {SrsPolicy::NotUsed}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<IsatisOptions>{"Isatis", "Isatis", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<CsvOptions>{"Csv", "CSV", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<GeoJsonOptions>{"GeoJson", "GeoJSON", {SrsPolicy::Optional}, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<TevWebOptions>{"TevWeb", "web viewer", {SrsPolicy::Optional}};
template <>
inline constexpr WriterDescriptor writer_descriptor<VtkAsciiOptions>{"VtkAscii", "legacy VTK", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<VtkBinOptions>{"VtkBin", "legacy VTK", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<GltfOptions>{"Gltf", "glTF", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<Tiles3dOptions>{
    "Tiles3D", "3D Tiles", {SrsPolicy::Required, "SRS must be present for 3D Tiles writer."}, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<KmlOptions>{
    "Kml", "KML", {SrsPolicy::Required, "KML writer requires a SRS but none was supplied."}};
template <>
inline constexpr WriterDescriptor writer_descriptor<SegyOptions>{"Segy", "SEG-Y", {SrsPolicy::Segy}};
template <>
inline constexpr WriterDescriptor writer_descriptor<ObjOptions>{"Obj", "OBJ", {SrsPolicy::NotUsed}, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<GeoTiffOptions>{
    "GeoTiff", "GeoTIFF", {SrsPolicy::Required, "SRS must be present for GeoTIFF writer."}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<GpkgCloudOptions>{
    "GpkgCloud", "GeoPackage point cloud", {SrsPolicy::Optional}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpCloudOptions>{
    "ShpCloud", "Shapefile point cloud", {SrsPolicy::Optional}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpCollectionOptions>{
    "ShpCollection", "Shapefile collection", {SrsPolicy::Optional}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<GpkgOptions>{"Gpkg", "GeoPackage", {SrsPolicy::Optional}, true, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<ShpOptions>{"Shp", "Shapefile", {SrsPolicy::Optional}, true, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<I3sOptions>{"I3S", "I3S", {SrsPolicy::I3s}};
template <>
inline constexpr WriterDescriptor writer_descriptor<ResqmlOptions>{"Resqml", "RESQML", {SrsPolicy::Optional}, false, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<IfcOptions>{"Ifc", "IFC", {SrsPolicy::Tolerant}, true, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<DxfOptions>{"DXF", "DXF", {SrsPolicy::NotUsed}, true, true};
template <>
inline constexpr WriterDescriptor writer_descriptor<CompositeProfileWriterOptions>{
    "CompositeProfileWriter", "composite profile", {SrsPolicy::Tolerant}};
template <>
inline constexpr WriterDescriptor writer_descriptor<NetcdfOptions>{"Netcdf", "netCDF", {SrsPolicy::Optional}};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgIntersectionOptions>{
    "SvgIntersection", "SVG intersection", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgProfileOptions>{
    "SvgProfile", "SVG profile", {SrsPolicy::NotUsed}};
template <>
inline constexpr WriterDescriptor writer_descriptor<SvgProjectionOptions>{
    "SvgProjection", "SVG projection", {SrsPolicy::NotUsed}};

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

// The descriptor of the options' writer.
inline const WriterDescriptor& descriptor_of(const WriterOptions& options) {
    return kWriterDescriptors[options.index()];
}

}  // namespace tev3_api::feature_api::writer_options
