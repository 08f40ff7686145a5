#pragma once

// The GeoJSON writer in the client: its options, its descriptor and its archive form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::geojson {
Result<Writer> build(const WriterBuild& build);
ArchiveResult archive(const ArchiveBuild& build);
Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request);
// Its coordinates go out in WGS 84.
std::optional<SrsDescription> final_system(const WriterOptions& options);
}  // namespace tev3_api::writers::geojson

namespace tev3_api::feature_api::writer_options {

struct GeoJsonOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<GeoJsonOptions>{
    .name = "GeoJson",
    .title = "GeoJSON",
    .srs = {SrsPolicy::Optional},
    .transforms_positions = true,
    .final_system = &writers::geojson::final_system,
    .construct = &writers::geojson::build,
    .archive = &writers::geojson::archive,
    .sub_writer = &writers::geojson::sub_writer};

}  // namespace tev3_api::feature_api::writer_options
