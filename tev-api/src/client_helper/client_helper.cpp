#include "tev3_api/client_helper.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/guard.hpp"

#include "tev_parsers/fdsn/mod.hpp"
#include "tev_parsers/gdal_based/access.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_parsers/isatis/header.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_parsers/obj/mod.hpp"
#include "tev_parsers/picked_segy_horizons/mod.hpp"
#include "tev_parsers/ifc/mod.hpp"
#include "tev_parsers/x3dombinary/mod.hpp"
#include "tev_parsers/resqml/headers.hpp"
#include "tev_parsers/sfs/header.hpp"
#include "tev_parsers/surpac/mod.hpp"
#include "tev_parsers/vtk/analysis.hpp"
#include "tev_helper/utf8.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <system_error>

namespace tev3_api::client_helper {

namespace fs = std::filesystem;
using feature_class_api::types::PropertyDataType;

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

bool tin_or_any(ApiFeatureType requested) {
    const auto kind = reader_kind(requested);
    return kind == ReaderGeometryKind::Tin || kind == ReaderGeometryKind::Undefined;
}

// Geometry file, index file and optional colour file of one model, named
// from the geometry file's name; the colour file starts with four
// little-endian 32-bit floats r, g, b, a.
tev_helper::Result<std::vector<ModelHeader>> x3dom_headers(ApiFeatureType requested, const fs::path& directory,
                                                           const std::string& file_name) {
    if (!tin_or_any(requested)) return std::vector<ModelHeader>{};
    auto geometry = tev_parsers::open_local_file(directory, file_name);
    if (!geometry) return std::unexpected(std::move(geometry).error());
    auto indexes = tev_parsers::open_local_file(directory, replace_all(file_name, "coord", "indexes"));
    if (!indexes) return std::unexpected(std::move(indexes).error());
    ModelHeader header;
    const std::string color_name = replace_all(file_name, "coord", "color_intern");
    if (auto color = tev_parsers::open_local_file(directory, color_name)) {
        auto c = tev_parsers::x3dombinary::read_color(*color, color_name);
        if (!c) return std::unexpected(std::move(c).error());
        header.color = *c;
    }
    header.name = replace_all(file_name, ".coord", "");
    header.geometry_kind = ReaderGeometryKind::Tin;
    return std::vector<ModelHeader>{std::move(header)};
}

tev_helper::Result<std::vector<ModelHeader>> stl_headers(ApiFeatureType requested, const fs::path& directory,
                                                         const std::string& file_name) {
    auto file = tev_parsers::open_local_file(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    if (!tin_or_any(requested)) return std::vector<ModelHeader>{};
    const std::string stem = fs::path(file_name).stem().string();
    if (stem.empty() || !tev_helper::valid_utf8(stem)) return tev_helper::fail("TIN-metadata");
    ModelHeader header;
    header.name = stem;
    header.geometry_kind = ReaderGeometryKind::Tin;
    header.color = HeaderColor{1.0F, 0.0F, 1.0F, 0.0F};
    return std::vector<ModelHeader>{std::move(header)};
}

// The catalogue's columns are fixed, so the content is not read.
tev_helper::Result<std::vector<ModelHeader>> earthquake_headers(const fs::path& directory, const std::string& file_name) {
    auto file = tev_parsers::open_local_file(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    ModelHeader header;
    header.name = file_name;
    header.geometry_kind = ReaderGeometryKind::PointSet;
    header.srs = HeaderSrs{"+proj=longlat +datum=WGS84 +no_defs +type=crs", 4326};
    using T = ReaderPropertyType;
    header.properties = {
        {"ERG_ID", 0, T::Int64},        {"ERGTIME_UTC", 0, T::Timestamp}, {"ERGTIME_MEZ", 0, T::Timestamp},
        {"MAG_ML", 0, T::Float64},      {"FEHLER_MAG", 0, T::Float64},    {"FEHLER_HW", 0, T::Float64},
        {"FEHLER_RW", 0, T::Float64},   {"FEHLER_TIEFE_IN_M", 0, T::Float64}, {"NAME", 0, T::String},
        {"URSACHE", 0, T::String},      {"MELDETYP", 0, T::String},
    };
    return std::vector<ModelHeader>{std::move(header)};
}

PropertyDataType property_type(ReaderPropertyType t) {
    switch (t) {
    case ReaderPropertyType::Int64: return PropertyDataType::Int;
    case ReaderPropertyType::Float32: return PropertyDataType::Float32;
    case ReaderPropertyType::Float64: return PropertyDataType::Float64;
    case ReaderPropertyType::Bool: return PropertyDataType::Bool;
    case ReaderPropertyType::String: return PropertyDataType::String;
    case ReaderPropertyType::VecInt64: return PropertyDataType::VecInt;
    case ReaderPropertyType::VecFloat32: return PropertyDataType::VecFloat32;
    case ReaderPropertyType::VecFloat64: return PropertyDataType::VecFloat64;
    case ReaderPropertyType::VecBool: return PropertyDataType::VecBool;
    case ReaderPropertyType::Timestamp: return PropertyDataType::Timestamp;
    }
    return PropertyDataType::Unknown;
}

} // namespace

std::string_view name(FileFormat format) {
    switch (format) {
    case FileFormat::SFS: return "SFS";
    case FileFormat::SFSPLUS: return "SFSPLUS";
    case FileFormat::GOCAD: return "GOCAD";
    case FileFormat::X3DOMBIN: return "X3DOMBIN";
    case FileFormat::ISATIS: return "ISATIS";
    case FileFormat::CSV: return "CSV";
    case FileFormat::I3S: return "I3S";
    case FileFormat::USD: return "USD";
    case FileFormat::IFC: return "IFC";
    case FileFormat::SEGY: return "SEGY";
    case FileFormat::SEGYPOINT: return "SEGYPOINT";
    case FileFormat::SEGYLINE: return "SEGYLINE";
    case FileFormat::OBJ: return "OBJ";
    case FileFormat::STL: return "STL";
    case FileFormat::GPKG: return "GPKG";
    case FileFormat::SHP: return "SHP";
    case FileFormat::TEVWEB: return "TEVWEB";
    case FileFormat::SHPCOLLECTION: return "SHPCOLLECTION";
    case FileFormat::GLTF: return "GLTF";
    case FileFormat::KML: return "KML";
    case FileFormat::SHPPOINTCLOUD: return "SHPPOINTCLOUD";
    case FileFormat::RESQML: return "RESQML";
    case FileFormat::GEOTIFF: return "GEOTIFF";
    case FileFormat::TILES3D: return "TILES3D";
    case FileFormat::NETCDF: return "NETCDF";
    case FileFormat::FDSN: return "FDSN";
    case FileFormat::SAXQUAKE: return "SAXQUAKE";
    case FileFormat::GPKGPOINTCLOUD: return "GPKGPOINTCLOUD";
    case FileFormat::GEOH5: return "GEOH5";
    case FileFormat::PICKED_SEGY_HORIZONS: return "PICKED_SEGY_HORIZONS";
    case FileFormat::SURPAC: return "SURPAC";
    case FileFormat::COMPOSITE_PROFILE_PARSER: return "COMPOSITE_PROFILE_PARSER";
    case FileFormat::VTK: return "VTK";
    }
    return "?";
}

ReaderGeometryKind reader_kind(ApiFeatureType requested) {
    switch (requested) {
    case ApiFeatureType::PointSet: return ReaderGeometryKind::PointSet;
    case ApiFeatureType::Tin: return ReaderGeometryKind::Tin;
    case ApiFeatureType::MultiLine: return ReaderGeometryKind::MultiLine;
    case ApiFeatureType::Tetrahedral: return ReaderGeometryKind::Tetrahedral;
    case ApiFeatureType::Voxet: return ReaderGeometryKind::Voxet;
    case ApiFeatureType::SGrid: return ReaderGeometryKind::SGrid;
    case ApiFeatureType::Profile: return ReaderGeometryKind::Profile;
    case ApiFeatureType::ElevationGrid: return ReaderGeometryKind::ElevationGrid;
    case ApiFeatureType::Segy2D: return ReaderGeometryKind::Segy2D;
    case ApiFeatureType::Segy3D: return ReaderGeometryKind::Segy3D;
    // A collection of parts, or a kind this client does not know, asks
    // for models of any kind.
    case ApiFeatureType::SubdividedGeometry:
    case ApiFeatureType::Unknown: return ReaderGeometryKind::Undefined;
    }
    return ReaderGeometryKind::Undefined;
}

tev_helper::Result<ParsedFeatureHeader> parsed_header_from_parser(ModelHeader header) {
    ParsedFeatureHeader out;
    out.attributes.reserve(header.attributes.size());
    for (auto& a : header.attributes) {
        AttributeKind kind{};
        switch (a.kind) {
        case 1: kind = AttributeKind::Integer; break;
        case 2: kind = AttributeKind::Float; break;
        case 3: kind = AttributeKind::Text; break;
        case 4: kind = AttributeKind::Boolean; break;
        case 5: kind = AttributeKind::TimeStamp; break;
        default: return tev_helper::fail("Unknown parser attribute kind.");
        }
        out.attributes.push_back(ParsedAttribute{std::move(a.name), std::move(a.value), kind});
    }
    out.properties.reserve(header.properties.size());
    for (auto& p : header.properties) {
        out.properties.push_back(ParsedProperty{std::move(p.name), std::nullopt, p.alignment, property_type(p.type)});
    }
    switch (header.geometry_kind) {
    case ReaderGeometryKind::PointSet: out.geometry_type = ApiFeatureType::PointSet; break;
    case ReaderGeometryKind::MultiLine: out.geometry_type = ApiFeatureType::MultiLine; break;
    case ReaderGeometryKind::Tin: out.geometry_type = ApiFeatureType::Tin; break;
    case ReaderGeometryKind::Tetrahedral: out.geometry_type = ApiFeatureType::Tetrahedral; break;
    case ReaderGeometryKind::Voxet: out.geometry_type = ApiFeatureType::Voxet; break;
    case ReaderGeometryKind::SGrid: out.geometry_type = ApiFeatureType::SGrid; break;
    case ReaderGeometryKind::Profile: out.geometry_type = ApiFeatureType::Profile; break;
    case ReaderGeometryKind::ElevationGrid: out.geometry_type = ApiFeatureType::ElevationGrid; break;
    case ReaderGeometryKind::Segy2D: out.geometry_type = ApiFeatureType::Segy2D; break;
    case ReaderGeometryKind::Segy3D: out.geometry_type = ApiFeatureType::Segy3D; break;
    // A reader that leaves the kind open has read a file it could not
    // classify: an error for this file, not a stop.
    case ReaderGeometryKind::Undefined: return tev_helper::fail("internal error: entered unreachable code");
    }
    out.name = std::move(header.name);
    out.text_pairs = std::move(header.text_pairs);
    out.optional_text = std::move(header.optional_text);
    out.srs = std::move(header.srs);
    out.byte_range = header.byte_range;
    out.color = header.color;
    out.code = header.code;
    return out;
}

namespace {

// At most one header: the feature of an SFS geometry file.
tev_helper::Result<std::vector<ModelHeader>> sfs_headers(bool sfsp, ApiFeatureType requested,
                                                         const fs::path& directory, const std::string& file_name) {
    auto header = tev_parsers::sfs::parse_header(tev_parsers::sfs::DirectorySource{directory}, file_name, sfsp,
                                                 reader_kind(requested));
    if (!header) return std::unexpected(std::move(header).error());
    std::vector<ModelHeader> out;
    if (*header) out.push_back(std::move(**header));
    return out;
}

} // namespace

namespace {
tev_helper::Result<std::vector<ParsedFeatureHeader>> read_feature_headers_unguarded(FileFormat format,
                                                                                   ApiFeatureType requested,
                                                                                   const fs::path& directory,
                                                                                   const std::string& file_name);
}  // namespace

// Whatever a header reader throws comes back as the listing's error naming
// the file. The listing is a read like any other: it runs inside an
// account of its own (or of the read it is part of), so a reader that
// builds the whole model to list it is held to the budget as its read is.
tev_helper::Result<std::vector<ParsedFeatureHeader>> read_feature_headers(FileFormat format, ApiFeatureType requested,
                                                                         const fs::path& directory,
                                                                         const std::string& file_name) {
    auto account = tev_helper::current_memory_account();
    if (!account) account = std::make_shared<tev_helper::MemoryAccount>(file_name, tev_helper::memory_budget(), true);
    const tev_helper::MemoryAccountScope scope(account);
    return tev_helper::guard_entry(
        file_name, "its headers", tev_helper::Access::Reading,
        [&]() -> tev_helper::Result<std::vector<ParsedFeatureHeader>> {
            auto headers = read_feature_headers_unguarded(format, requested, directory, file_name);
            if (!headers) return headers;
            if (auto measured = tev_helper::check_read_heap(); !measured) {
                return std::unexpected(std::move(measured).error());
            }
            return headers;
        });
}

namespace {
tev_helper::Result<std::vector<ParsedFeatureHeader>> read_feature_headers_unguarded(FileFormat format,
                                                                                   ApiFeatureType requested,
                                                                                   const fs::path& directory,
                                                                                   const std::string& file_name) {
    tev_helper::Result<std::vector<ModelHeader>> headers;
    switch (format) {
    case FileFormat::X3DOMBIN: headers = x3dom_headers(requested, directory, file_name); break;
    case FileFormat::STL: headers = stl_headers(requested, directory, file_name); break;
    case FileFormat::SAXQUAKE: headers = earthquake_headers(directory, file_name); break;
    case FileFormat::FDSN: headers = tev_parsers::fdsn::parse_header(directory, file_name); break;
    case FileFormat::SURPAC: headers = tev_parsers::surpac::parse_header(directory, file_name); break;
    case FileFormat::SEGY:
    case FileFormat::SEGYPOINT:
    case FileFormat::SEGYLINE: return tev_helper::fail("Internal Error: Segy headers are parsed elsewhere.");
    case FileFormat::SFS:
    case FileFormat::SFSPLUS: headers = sfs_headers(format == FileFormat::SFSPLUS, requested, directory, file_name); break;
    case FileFormat::ISATIS: headers = tev_parsers::isatis::read_feature_headers(directory, file_name); break;
    case FileFormat::GOCAD:
        headers = tev_parsers::gocad::read_model_headers(directory, file_name, reader_kind(requested));
        break;
    case FileFormat::RESQML:
        headers = tev_parsers::resqml::read_resqml_headers(directory, file_name, reader_kind(requested));
        break;
    case FileFormat::GEOH5: headers = tev_parsers::geoh5::parse_header(directory, file_name, reader_kind(requested)); break;
    case FileFormat::NETCDF: headers = tev_parsers::netcdf::read_model_info(directory, file_name); break;
    case FileFormat::VTK: headers = tev_parsers::vtk::read_model_headers(directory, file_name); break;
    case FileFormat::SHP:
        headers = tev_parsers::gdal_based::shapefile_headers(directory, file_name, {.feature_type = reader_kind(requested)});
        break;
    case FileFormat::GPKG:
        headers = tev_parsers::gdal_based::geopackage_headers(directory, file_name, {.feature_type = reader_kind(requested)});
        break;
    case FileFormat::SHPCOLLECTION:
        headers = tev_parsers::gdal_based::collection_headers(directory, file_name, {.feature_type = reader_kind(requested)});
        break;
    case FileFormat::SHPPOINTCLOUD:
        headers = tev_parsers::gdal_based::point_cloud_headers(directory, file_name, {.feature_type = reader_kind(requested)});
        break;
    case FileFormat::OBJ: headers = tev_parsers::obj::read_model_info(directory, file_name, reader_kind(requested)); break;
    case FileFormat::IFC: headers = tev_parsers::ifc::read_model_info(directory, file_name, reader_kind(requested)); break;
    case FileFormat::PICKED_SEGY_HORIZONS:
        headers = tev_parsers::picked_segy_horizons::read_picked_horizon_header(directory, file_name);
        break;
    default: return tev_helper::fail("This header parser does not support this file format yet.");
    }
    if (!headers) return std::unexpected(std::move(headers).error());
    std::vector<ParsedFeatureHeader> out;
    out.reserve(headers->size());
    for (auto& h : *headers) {
        auto parsed = parsed_header_from_parser(std::move(h));
        if (!parsed) return std::unexpected(std::move(parsed).error());
        out.push_back(std::move(*parsed));
    }
    return out;
}
}  // namespace

} // namespace tev3_api::client_helper
