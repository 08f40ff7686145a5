/*
 * Connects the client's writer descriptor to the GeoJSON writers: one file per geometry, or many
 * geometries in one archive file.
 */
#include "tev3_api/writers/geojson.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/geojson/geojson.hpp"
#include "tev3_api/client_helper/sub_writer.hpp"

namespace tev3_api::writers::geojson {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

Result<Writer> build(const WriterBuild& build) {
    // Coordinates go out in WGS 84 when the feature has a reference.
    return tev_writers::geojson::boxed_geojson_writer(bw::gis_srs(build));
}

// An archive build hands over its reference unconditionally; a description without code and PROJ
// text still counts as no reference in the writer.
ArchiveResult archive(const ArchiveBuild& build) {
    return tev_writers::geojson::multigeometry_geojson_writer(std::optional<SrsDescription>(build.srs));
}

Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request) {
    request.plan = client_helper::sub_writer::GeoJsonPlan{};
    return {};
}

// EPSG:4979 has a height axis, matching the writer's transformation target.
std::optional<SrsDescription> final_system(const WriterOptions&) {
    return SrsDescription{"WGS 84", "EPSG", "4979", std::nullopt, std::nullopt};
}

}  // namespace tev3_api::writers::geojson
