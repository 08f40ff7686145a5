#pragma once

// The reader factory's upload forms: the readers that stream what they read
// into the upload of a new feature or of an update. Include this beside
// boxed_parser_helper.hpp where the upload engine is linked
// (tev_network_sending_geometry), then build with
//
//   construct_parser_for<UploadSink>(format, options, temporal_z_axis)
//
// where UploadSink is the writers' FeatureTransfer over the engine's
// UploadClient of the create or the update family.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev_parsers/fdsn/upload.hpp"
#include "tev_parsers/gdal_based/upload.hpp"
#include "tev_parsers/geoh5/upload.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_parsers/ifc/upload.hpp"
#include "tev_parsers/isatis/upload.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/obj/upload.hpp"
#include "tev_parsers/picked_segy_horizons/upload.hpp"
#include "tev_parsers/profile_parser/upload.hpp"
#include "tev_parsers/resqml/upload.hpp"
#include "tev_parsers/sax_quake/upload.hpp"
#include "tev_parsers/segy/upload.hpp"
#include "tev_parsers/sfs/upload.hpp"
#include "tev_parsers/stl/upload.hpp"
#include "tev_parsers/surpac/upload.hpp"
#include "tev_parsers/vtk/upload.hpp"
#include "tev_parsers/x3dombinary/upload.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"

namespace tev3_api::feature_api::boxed_parser_helper {

template <typename Family, typename Request, typename Handle>
struct ReaderRows<tev_writers::FeatureTransfer<tev_network::sending_geometry::UploadClient<Family>, Request, Handle>> {
    using Sink = tev_writers::FeatureTransfer<tev_network::sending_geometry::UploadClient<Family>, Request, Handle>;
    // A reader's upload form, its options bound, as the factory's parser.
    static tev_parsers::BoxedParser<Sink> form(std::string_view reader, tev_network::sending_geometry::UploadForm f) {
        return std::make_unique<const tev_network::sending_geometry::FormUploadParser<Family, Request, Handle>>(
            reader, std::move(f));
    }
    static tev_parsers::BoxedParser<Sink> sfs(ReaderInputs in) {
        return form("SFS", std::bind_front(tev_parsers::sfs::upload<tev_parsers::sfs::SfsReadMode::Sfs>,
                                           std::move(in.requests)));
    }
    static tev_parsers::BoxedParser<Sink> sfs_plus(ReaderInputs in) {
        return form("SFSPLUS", std::bind_front(tev_parsers::sfs::upload<tev_parsers::sfs::SfsReadMode::Sfsp>,
                                               std::move(in.requests)));
    }
    static tev_parsers::BoxedParser<Sink> isatis(ReaderInputs in) {
        return form("ISATIS", std::bind_front(tev_parsers::isatis::upload, std::move(in.requests)));
    }
    static tev_parsers::BoxedParser<Sink> gocad(ReaderInputs in) {
        return form("GOCAD", std::bind_front(tev_parsers::gocad::upload, gocad_options(std::move(in))));
    }
    using GdalReader = tev_parsers::gdal_based::UploadReader;
    static tev_parsers::BoxedParser<Sink> gdal(std::string_view reader, tev_parsers::gdal_based::UploadSettings s) {
        return form(reader, std::bind_front(tev_parsers::gdal_based::upload, std::move(s)));
    }
    static tev_parsers::BoxedParser<Sink> shp(ReaderInputs in) {
        return gdal("SHP", {GdalReader::Shapefile, gdal_feature_settings(in), {}});
    }
    static tev_parsers::BoxedParser<Sink> gpkg(ReaderInputs in) {
        return gdal("GPKG", {GdalReader::GeoPackage, gdal_feature_settings(in), {}});
    }
    static tev_parsers::BoxedParser<Sink> shp_collection(ReaderInputs /*in*/) {
        return gdal("SHPCOLLECTION", {GdalReader::ShapefileCollection, {}, {}});
    }
    static tev_parsers::BoxedParser<Sink> shp_point_cloud(ReaderInputs in) {
        return gdal("SHPPOINTCLOUD", {GdalReader::PointCloud, {}, gdal_point_cloud_settings(std::move(in))});
    }
    static tev_parsers::BoxedParser<Sink> resqml(ReaderInputs in) {
        return form("RESQML", std::bind_front(tev_parsers::resqml::upload, resqml_options(in)));
    }
    static tev_parsers::BoxedParser<Sink> stl(ReaderInputs /*in*/) { return form("STL", tev_parsers::stl::upload); }
    static tev_parsers::BoxedParser<Sink> obj(ReaderInputs in) {
        return form("OBJ", std::bind_front(tev_parsers::obj::upload, obj_settings(in)));
    }
    static tev_parsers::BoxedParser<Sink> x3dom_bin(ReaderInputs /*in*/) {
        // The form takes its settings by reference: the bound copy lives
        // as long as the parser.
        return form("X3DOMBIN", std::bind_front(tev_parsers::x3dombinary::upload,
                                             tev_parsers::x3dombinary::X3domBinaryParser{}));
    }
    static tev_parsers::BoxedParser<Sink> geoh5(ReaderInputs in) {
        return form("GEOH5", std::bind_front(tev_parsers::geoh5::upload, std::move(*in.options.subfeature_id)));
    }
    static tev_parsers::BoxedParser<Sink> netcdf(ReaderInputs) {
        return form("NETCDF", [](tev_parsers::UploadTarget& target, std::filesystem::path dir, std::string file,
                                 std::uint64_t* values) {
            return tev_parsers::netcdf::upload(target, std::move(dir), std::move(file), values);
        });
    }
    static tev_parsers::BoxedParser<Sink> fdsn(ReaderInputs /*in*/) { return form("FDSN", tev_parsers::fdsn::upload); }
    static tev_parsers::BoxedParser<Sink> surpac(ReaderInputs /*in*/) {
        return form("SURPAC", tev_parsers::surpac::upload);
    }
    static tev_parsers::BoxedParser<Sink> sax_quake(ReaderInputs /*in*/) {
        return form("SAXQUAKE", tev_parsers::sax_quake::upload);
    }
    static tev_parsers::BoxedParser<Sink> vtk(ReaderInputs) { return form("VTK", tev_parsers::vtk::upload); }
    static tev_parsers::BoxedParser<Sink> segy(ReaderInputs in, tev_parsers::segy::SegyReaderKind k) {
        using K = tev_parsers::segy::SegyReaderKind;
        const std::string_view reader = k == K::Grid ? "SEGY" : k == K::Points ? "SEGYPOINT" : "SEGYLINE";
        return form(reader, [k, settings = std::move(in.segy)](tev_parsers::UploadTarget& target,
                                                               std::filesystem::path dir, std::string file,
                                                               std::uint64_t* items) {
            return tev_parsers::segy::upload(target, std::move(dir), std::move(file), k, settings,
                                             tev_parsers::segy::kSegyBandBytes, items);
        });
    }
    static tev_parsers::BoxedParser<Sink> picked_segy_horizons(ReaderInputs /*in*/) {
        return form("PICKED_SEGY_HORIZONS", tev_parsers::picked_segy_horizons::upload);
    }
    static tev_parsers::BoxedParser<Sink> ifc(ReaderInputs in) {
        return form("IFC", std::bind_front(tev_parsers::ifc::upload, ifc_options(in)));
    }
    static tev_parsers::BoxedParser<Sink> composite_profile(
        std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup) {
        return form("COMPOSITE_PROFILE_PARSER", std::bind_front(tev_parsers::profile_parser::upload, std::move(setup)));
    }
};

} // namespace tev3_api::feature_api::boxed_parser_helper
