#pragma once

// The reader factory: a file format and its parsing options become one
// reader object, in the form its caller feeds (into memory, or into the
// upload of a new feature or of an update). No file is read here; the
// options the chosen reader needs are checked and defaulted, the requested
// property types converted.
//
// Every format's row is its reader descriptor's (`format_row`, from the
// format registry); a reader of this build is one function of the sink
// form's `ReaderRows`. A format whose reader is not in
// this build answers "The reader for {} files is not part of this build.",
// the formats that are only ever written "Parsing of {} files is not
// supported by this function.".

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/reader_row.hpp"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev3_api/parser_api/types.hpp"
#include "tev_helper/guard.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/fdsn/parser.hpp"
#include "tev_parsers/gdal_based/readers.hpp"
#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_parsers/sax_quake/parser.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/sfs/parser.hpp"
#include "tev_parsers/obj/parser.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_parsers/ifc/parser.hpp"
#include "tev_parsers/stl/parser.hpp"
#include "tev_parsers/surpac/parser.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_parsers/x3dombinary/parser.hpp"

namespace tev3_api::feature_api::boxed_parser_helper {

using client_helper::FileFormat;
using parser_api::types::FileParsingOptions;
using parser_api::types::PropertyCrossParseRequest;
using tev_parsers::ParserPropertyDeclaration;
using tev_parsers::ParserPropertyType;

inline constexpr std::string_view kTarget = "tev3_api::feature_api::boxed_parser_helper";
// The time format every converted request carries.
inline constexpr std::string_view kTimestampFormat = "%d.%m.%Y %H:%M:%S";

// ---- Shared steps of every form ----

// The feature-class property type as the readers' type; `Unknown` fails.
tev_helper::Result<ParserPropertyType> parser_property_type(feature_class_api::types::PropertyDataType type);

// One reader request per cross-parse request, in order.
tev_helper::Result<std::vector<ParserPropertyDeclaration>> parser_property_requests(
    const std::vector<PropertyCrossParseRequest>& requests);

// The server feature type the IFC and RESQML readers take; absent stands
// for "undefined" (SubdividedGeometry, Unknown, or no type given).
std::optional<feature_class_api::types::FeatureType> reader_feature_type(
    std::optional<feature_class_api::types::FeatureType> fc_geometry_type);


// The row of every `FileFormat`: its reader descriptor's (tev3_api/formats/
// registry.hpp), `WriteOnly` for a format registered without a reader,
// `NotBuilt` for a number no format has or a reader without its descriptor.
ReaderRow format_row(FileFormat format);

tev_helper::Error reader_not_built(FileFormat format);
tev_helper::Error parsing_not_supported(FileFormat format);

// The debug form of the options as the construction event shows it: the
// fields that are set, by name.
std::string options_debug(const FileParsingOptions& options);

// ---- Sink forms ----

// What a row's reader is built from: the converted requests, the options
// (each reader takes the fields it reads), the feature type derived for the
// IFC and RESQML readers, and the z-axis flag, handed on unchanged.
struct ReaderInputs {
    std::vector<ParserPropertyDeclaration> requests;
    FileParsingOptions options;
    std::optional<feature_class_api::types::FeatureType> feature_type;
    std::optional<bool> temporal_z_axis;
    // The SEG-Y readers' settings, built (navigation line read) before the
    // row's reader.
    tev_parsers::segy::ExtendedSegySettings segy;
};

// The SEG-Y readers' settings from the options: the converted SEG-Y part
// (defaults without one), its navigation file, dimensionality and time
// unit; the z axis from `temporal_z_axis` (absent: either); the navigation
// file read into its points.
asio::awaitable<tev_helper::Result<tev_parsers::segy::ExtendedSegySettings>> segy_reader_settings(
    std::optional<parser_api::types::ApiSegySettings> settings, std::optional<bool> temporal_z_axis);

// The GOCAD reader's options: the byte range of the object, the requests,
// and the z-axis flag as its domain (absent stays absent: the reader then
// takes the file's own ZPOSITIVE).
tev_parsers::gocad::GocadReadOptions gocad_options(ReaderInputs in);

// The feature readers' settings: the model name and its name column; the
// feature's geometry decides its kind. The point-set reader's: the model
// name and the requests.
tev_parsers::gdal_based::FeatureReaderSettings gdal_feature_settings(const ReaderInputs& in);
tev_parsers::gdal_based::PointCloudSettings gdal_point_cloud_settings(ReaderInputs in);
// The RESQML reader's options: the object UUID (checked before, see
// check_reader_options) and whether the feature class holds voxets.
tev_parsers::resqml::ResqmlReadOptions resqml_options(const ReaderInputs& in);
// The OBJ reader's settings: the model name, the shift (none: zero), y-up
// only for `up_axis` Y, left-handed only for `LeftHanded`.
tev_parsers::obj::ObjSettings obj_settings(const ReaderInputs& in);
// The IFC reader's options: the kind asked for (absent: undefined) and the
// alignment tolerances (none: zeros, step constant unset).
tev_parsers::ifc::IfcReadOptions ifc_options(const ReaderInputs& in);

// The reader constructors of one sink form. The in-memory form is here; an
// upload form specialises this template beside its sink.
template <typename Sink>
struct ReaderRows;

template <>
struct ReaderRows<tev_parsers::MemorySink> {
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> sfs(ReaderInputs in) {
        return std::make_unique<const tev_parsers::sfs::SfsParser>(std::move(in.requests));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> sfs_plus(ReaderInputs in) {
        return std::make_unique<const tev_parsers::sfs::SfsPlusParser>(std::move(in.requests));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> isatis(ReaderInputs in) {
        return std::make_unique<const tev_parsers::isatis::IsatisParser>(std::move(in.requests));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> gocad(ReaderInputs in) {
        return std::make_unique<const tev_parsers::gocad::GocadParser>(gocad_options(std::move(in)));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> shp(ReaderInputs in) {
        return std::make_unique<const tev_parsers::gdal_based::ShapefileParser>(gdal_feature_settings(in));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> gpkg(ReaderInputs in) {
        return std::make_unique<const tev_parsers::gdal_based::GeoPackageParser>(gdal_feature_settings(in));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> shp_collection(ReaderInputs /*in*/) {
        return std::make_unique<const tev_parsers::gdal_based::ShapefileCollectionParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> shp_point_cloud(ReaderInputs in) {
        return std::make_unique<const tev_parsers::gdal_based::MergeShapefileParser>(
            gdal_point_cloud_settings(std::move(in)));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> resqml(ReaderInputs in) {
        return std::make_unique<const tev_parsers::resqml::ResqmlParser>(resqml_options(in));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> stl(ReaderInputs /*in*/) {
        return std::make_unique<const tev_parsers::stl::StlParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> obj(ReaderInputs in) {
        return std::make_unique<const tev_parsers::obj::ObjParser>(obj_settings(in));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> x3dom_bin(ReaderInputs /*in*/) {
        return std::make_unique<const tev_parsers::x3dombinary::X3domBinaryParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> geoh5(ReaderInputs in) {
        return std::make_unique<const tev_parsers::geoh5::Geoh5Parser>(std::move(*in.options.subfeature_id));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> netcdf(ReaderInputs) {
        return std::make_unique<const tev_parsers::netcdf::NetcdfParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> fdsn(ReaderInputs /*in*/) {
        return std::make_unique<const tev_parsers::fdsn::FdsnParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> surpac(ReaderInputs /*in*/) {
        return std::make_unique<const tev_parsers::surpac::SurpacParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> sax_quake(ReaderInputs /*in*/) {
        return std::make_unique<const tev_parsers::sax_quake::SaxonQuakeParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> vtk(ReaderInputs) {
        return std::make_unique<const tev_parsers::vtk::VtkParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> segy(ReaderInputs in, tev_parsers::segy::SegyReaderKind k) {
        return std::make_unique<const tev_parsers::segy::SegyParser>(k, std::move(in.segy));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> picked_segy_horizons(ReaderInputs /*in*/) {
        return std::make_unique<const tev_parsers::picked_segy_horizons::PickedHorizonsParser>();
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> ifc(ReaderInputs in) {
        return std::make_unique<const tev_parsers::ifc::IfcParser>(ifc_options(in));
    }
    static tev_parsers::BoxedParser<tev_parsers::MemorySink> composite_profile(
        std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup) {
        return std::make_unique<const tev_parsers::profile_parser::CompositeProfileParser>(std::move(setup));
    }
};

// The composite profile reader's set-up from the options: the defaults
// with the settings that are present, the position line's reader and one
// reader per other entry, each built in memory in list order (the first
// error ends). The options were checked before (check_reader_options).
asio::awaitable<tev_helper::Result<std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup>>>
composite_profile_setup(FileParsingOptions options, std::optional<bool> temporal_z_axis);

// ---- Option checks ----

// The checks a reader's construction makes on its options before the reader
// itself exists: RESQML needs its object UUID ("Uuid is obligatory for
// RESQML parser.", or the UUID reader's error), geoh5 the object to read
// ("No object selected for parsing of Geoh5 archive."), the SEG-Y readers
// settings that convert (the conversion's error), the composite
// profile a model name ("No model name set") and a reader set-up for its
// position-line kind ("No parser setup for the position line kind `{}`
// found"), then every one of its sub-readers, built in memory in list
// order (the position line first; the first error ends). They run whether
// or not the reader is part of this build, so a refusal reads the same
// before and after the reader lands.
asio::awaitable<tev_helper::Result<void>> check_reader_options(FileFormat file_format, const FileParsingOptions& options,
                                                               std::optional<bool> temporal_z_axis);

// A UUID in its hyphenated (36 characters), simple (32 hex digits), braced
// or "urn:uuid:" form, as 16 bytes.
tev_helper::Result<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);

// The kind the composite profile takes as its position line.
inline constexpr std::string_view kDefaultPositionLineKind = "Position Line";

// ---- The factory ----

// Builds the reader of `file_format` in the form of `Sink`. The options are
// consumed; `temporal_z_axis` (true: times, false: heights, absent: not
// known) is handed on unchanged to the readers that take it.
template <typename Sink>
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<Sink>>> construct_parser_for_unguarded(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis);

// Whatever building a reader throws comes back as its error.
template <typename Sink>
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<Sink>>> construct_parser_for(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis) {
    try {
        co_return co_await construct_parser_for_unguarded<Sink>(file_format, std::move(options), temporal_z_axis);
    } catch (...) {
        co_return std::unexpected(tev_helper::error_of_exception(std::current_exception(),
                                                                 client_helper::name(file_format), "its reader",
                                                                 tev_helper::Access::Reading));
    }
}

template <typename Sink>
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<Sink>>> construct_parser_for_unguarded(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis) {
    auto requests = parser_property_requests(options.crossparse_properties);
    if (!requests) co_return std::unexpected(std::move(requests.error()));
    auto feature_type = reader_feature_type(options.fc_geometry_type);
    TEV_DEBUG(kTarget, "Construct parser", tev_helper::log::field("file_format", client_helper::name(file_format)),
              tev_helper::log::field("options", options_debug(options)));
    if (auto checked = co_await check_reader_options(file_format, options, temporal_z_axis); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    ReaderInputs in{std::move(*requests), std::move(options), feature_type, temporal_z_axis, {}};
    const ReaderRow row = format_row(file_format);
    if (row == ReaderRow::Segy || row == ReaderRow::SegyPoint || row == ReaderRow::SegyLine) {
        auto segy = co_await segy_reader_settings(in.options.segy_settings, temporal_z_axis);
        if (!segy) co_return std::unexpected(std::move(segy.error()));
        in.segy = std::move(*segy);
    }
    using SegyKind = tev_parsers::segy::SegyReaderKind;
    switch (row) {
    case ReaderRow::Sfs: co_return ReaderRows<Sink>::sfs(std::move(in));
    case ReaderRow::SfsPlus: co_return ReaderRows<Sink>::sfs_plus(std::move(in));
    case ReaderRow::Isatis: co_return ReaderRows<Sink>::isatis(std::move(in));
    case ReaderRow::Gocad: co_return ReaderRows<Sink>::gocad(std::move(in));
    case ReaderRow::Shp: co_return ReaderRows<Sink>::shp(std::move(in));
    case ReaderRow::Gpkg: co_return ReaderRows<Sink>::gpkg(std::move(in));
    case ReaderRow::ShpCollection: co_return ReaderRows<Sink>::shp_collection(std::move(in));
    case ReaderRow::ShpPointCloud: co_return ReaderRows<Sink>::shp_point_cloud(std::move(in));
    case ReaderRow::Resqml: co_return ReaderRows<Sink>::resqml(std::move(in));
    case ReaderRow::Stl: co_return ReaderRows<Sink>::stl(std::move(in));
    case ReaderRow::X3domBin: co_return ReaderRows<Sink>::x3dom_bin(std::move(in));
    case ReaderRow::Obj: co_return ReaderRows<Sink>::obj(std::move(in));
    case ReaderRow::Geoh5: co_return ReaderRows<Sink>::geoh5(std::move(in));
    case ReaderRow::Netcdf: co_return ReaderRows<Sink>::netcdf(std::move(in));
    case ReaderRow::Fdsn: co_return ReaderRows<Sink>::fdsn(std::move(in));
    case ReaderRow::Surpac: co_return ReaderRows<Sink>::surpac(std::move(in));
    case ReaderRow::SaxQuake: co_return ReaderRows<Sink>::sax_quake(std::move(in));
    case ReaderRow::Vtk: co_return ReaderRows<Sink>::vtk(std::move(in));
    case ReaderRow::Segy: co_return ReaderRows<Sink>::segy(std::move(in), SegyKind::Grid);
    case ReaderRow::SegyPoint: co_return ReaderRows<Sink>::segy(std::move(in), SegyKind::Points);
    case ReaderRow::SegyLine: co_return ReaderRows<Sink>::segy(std::move(in), SegyKind::Line);
    case ReaderRow::PickedSegyHorizons: co_return ReaderRows<Sink>::picked_segy_horizons(std::move(in));
    case ReaderRow::Ifc: co_return ReaderRows<Sink>::ifc(std::move(in));
    case ReaderRow::CompositeProfile: {
        auto setup = co_await composite_profile_setup(std::move(in.options), temporal_z_axis);
        if (!setup) co_return std::unexpected(std::move(setup.error()));
        co_return ReaderRows<Sink>::composite_profile(std::move(*setup));
    }
    case ReaderRow::NotBuilt: co_return std::unexpected(reader_not_built(file_format));
    case ReaderRow::WriteOnly: co_return std::unexpected(parsing_not_supported(file_format));
    }
    co_return std::unexpected(reader_not_built(file_format));
}

// The in-memory form, which every recursive construction also builds.
asio::awaitable<tev_helper::Result<tev_parsers::BoxedParser<tev_parsers::MemorySink>>> construct_parser(
    FileFormat file_format, FileParsingOptions options, std::optional<bool> temporal_z_axis);

} // namespace tev3_api::feature_api::boxed_parser_helper
