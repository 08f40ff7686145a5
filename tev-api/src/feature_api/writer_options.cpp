#include "tev3_api/feature_api/writer_options.hpp"

#include <iterator>

namespace tev3_api::feature_api::writer_options {

std::string_view variant_name(const WriterOptions& options) {
    static constexpr std::string_view names[] = {
        "Gocad",       "Sfs",       "SfsPlus",  "Stl",           "Usd",     "Isatis",       "Csv",        "GeoJson",
        "TevWeb",      "VtkAscii",  "VtkBin",   "Gltf",          "Tiles3D", "Kml",          "Segy",       "Obj",
        "GeoTiff",     "GpkgCloud", "ShpCloud", "ShpCollection", "Gpkg",    "Shp",          "I3S",        "Resqml",
        "Ifc",         "DXF",       "CompositeProfileWriter",    "Netcdf",  "SvgIntersection", "SvgProfile", "SvgProjection"};
    static_assert(std::size(names) == std::variant_size_v<WriterOptions>);
    return names[options.index()];
}

} // namespace tev3_api::feature_api::writer_options
