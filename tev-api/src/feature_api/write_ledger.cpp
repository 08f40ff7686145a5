#include "tev3_api/feature_api/write_ledger.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tev3_api::feature_api::write_ledger {

std::string_view writer_title(std::string_view variant) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 31> titles{{
        {"Gocad", "GOCAD"},
        {"Sfs", "SFS"},
        {"SfsPlus", "SFS+"},
        {"Stl", "STL"},
        {"Usd", "USD"},
        {"Isatis", "Isatis"},
        {"Csv", "CSV"},
        {"GeoJson", "GeoJSON"},
        {"TevWeb", "web viewer"},
        {"VtkAscii", "legacy VTK"},
        {"VtkBin", "legacy VTK"},
        {"Gltf", "glTF"},
        {"Tiles3D", "3D Tiles"},
        {"Kml", "KML"},
        {"Segy", "SEG-Y"},
        {"Obj", "OBJ"},
        {"GeoTiff", "GeoTIFF"},
        {"GpkgCloud", "GeoPackage point cloud"},
        {"ShpCloud", "Shapefile point cloud"},
        {"ShpCollection", "Shapefile collection"},
        {"Gpkg", "GeoPackage"},
        {"Shp", "Shapefile"},
        {"I3S", "I3S"},
        {"Resqml", "RESQML"},
        {"Ifc", "IFC"},
        {"DXF", "DXF"},
        {"CompositeProfileWriter", "composite profile"},
        {"Netcdf", "netCDF"},
        {"SvgIntersection", "SVG intersection"},
        {"SvgProfile", "SVG profile"},
        {"SvgProjection", "SVG projection"},
    }};
    for (const auto& [v, title] : titles) {
        if (v == variant) return title;
    }
    return variant;
}

std::shared_ptr<tev_geometry::ColumnLedger> open_ledger(tev_writers::file_writer::FileWriter& files,
                                                        const tev_geometry::BufferedGeometry& geometry) {
    if (files.column_ledger() != nullptr) return nullptr;
    auto ledger = std::make_shared<tev_geometry::ColumnLedger>(tev_geometry::ColumnLedger::of(geometry));
    files.set_column_ledger(ledger);
    return ledger;
}

void close_ledger(const std::shared_ptr<tev_geometry::ColumnLedger>& ledger,
                  tev_writers::file_writer::FileWriter& files, std::string_view variant, std::string_view geometry_name) {
    if (!ledger) return;
    files.set_column_ledger(nullptr);
    // The files of this write: its entries (open or finished), else the
    // files it registered, else the geometry it wrote.
    std::vector<std::string> names = files.entry_file_names();
    if (names.empty()) {
        for (const auto& p : files.written_files()) names.push_back(p.string());
    }
    constexpr std::size_t kShown = 5;
    std::string file;
    if (names.empty()) {
        file = std::string(geometry_name);
    } else if (names.size() <= kShown) {
        file = fmt::format("{}", fmt::join(names, ", "));
    } else {
        file = fmt::format("{} and {} more files", fmt::join(names.begin(), names.begin() + kShown, ", "),
                           names.size() - kShown);
    }
    ledger->warn(writer_title(variant), file);
}

} // namespace tev3_api::feature_api::write_ledger
