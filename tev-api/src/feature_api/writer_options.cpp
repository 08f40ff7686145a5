#include "tev3_api/feature_api/writer_options.hpp"

#include <type_traits>

namespace tev3_api::feature_api::writer_options {

namespace {

template <class T>
inline constexpr bool unnamed_writer_options_v = false;

// Each options type's name, by type: a writer added to the variant without
// its name here does not compile, wherever in the variant it is put.
template <class T>
constexpr std::string_view writer_options_name() {
    if constexpr (std::is_same_v<T, GocadOptions>) return "Gocad";
    else if constexpr (std::is_same_v<T, SfsOptions>) return "Sfs";
    else if constexpr (std::is_same_v<T, SfsPlusOptions>) return "SfsPlus";
    else if constexpr (std::is_same_v<T, StlOptions>) return "Stl";
    else if constexpr (std::is_same_v<T, UsdOptions>) return "Usd";
    else if constexpr (std::is_same_v<T, IsatisOptions>) return "Isatis";
    else if constexpr (std::is_same_v<T, CsvOptions>) return "Csv";
    else if constexpr (std::is_same_v<T, GeoJsonOptions>) return "GeoJson";
    else if constexpr (std::is_same_v<T, TevWebOptions>) return "TevWeb";
    else if constexpr (std::is_same_v<T, VtkAsciiOptions>) return "VtkAscii";
    else if constexpr (std::is_same_v<T, VtkBinOptions>) return "VtkBin";
    else if constexpr (std::is_same_v<T, GltfOptions>) return "Gltf";
    else if constexpr (std::is_same_v<T, Tiles3dOptions>) return "Tiles3D";
    else if constexpr (std::is_same_v<T, KmlOptions>) return "Kml";
    else if constexpr (std::is_same_v<T, SegyOptions>) return "Segy";
    else if constexpr (std::is_same_v<T, ObjOptions>) return "Obj";
    else if constexpr (std::is_same_v<T, GeoTiffOptions>) return "GeoTiff";
    else if constexpr (std::is_same_v<T, GpkgCloudOptions>) return "GpkgCloud";
    else if constexpr (std::is_same_v<T, ShpCloudOptions>) return "ShpCloud";
    else if constexpr (std::is_same_v<T, ShpCollectionOptions>) return "ShpCollection";
    else if constexpr (std::is_same_v<T, GpkgOptions>) return "Gpkg";
    else if constexpr (std::is_same_v<T, ShpOptions>) return "Shp";
    else if constexpr (std::is_same_v<T, I3sOptions>) return "I3S";
    else if constexpr (std::is_same_v<T, ResqmlOptions>) return "Resqml";
    else if constexpr (std::is_same_v<T, IfcOptions>) return "Ifc";
    else if constexpr (std::is_same_v<T, DxfOptions>) return "DXF";
    else if constexpr (std::is_same_v<T, CompositeProfileWriterOptions>) return "CompositeProfileWriter";
    else if constexpr (std::is_same_v<T, NetcdfOptions>) return "Netcdf";
    else if constexpr (std::is_same_v<T, SvgIntersectionOptions>) return "SvgIntersection";
    else if constexpr (std::is_same_v<T, SvgProfileOptions>) return "SvgProfile";
    else if constexpr (std::is_same_v<T, SvgProjectionOptions>) return "SvgProjection";
    else {
        static_assert(unnamed_writer_options_v<T>, "every writer options type has its name here");
        return {};
    }
}

} // namespace

std::string_view variant_name(const WriterOptions& options) {
    return std::visit([](const auto& o) { return writer_options_name<std::decay_t<decltype(o)>>(); }, options);
}

} // namespace tev3_api::feature_api::writer_options
