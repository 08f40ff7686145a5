#pragma once

// The KML writer in the client: its options and its descriptor.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::kml {
Result<Writer> build(const WriterBuild& build);
std::string describe(const WriterOptions& options);
// The globe's system it writes in: the options' own, else WGS 84.
std::optional<SrsDescription> final_system(const WriterOptions& options);
}  // namespace tev3_api::writers::kml

namespace tev3_api::feature_api::writer_options {

struct ProjHeightCorrection {
    std::string proj_from;
    std::string proj_to;
};
struct KmlOptions {
    std::optional<std::string> alt_global_projection;
    std::optional<ProjHeightCorrection> geoid_correction;
    std::optional<double> radius_a;
    std::optional<double> radius_b;
};

template <>
inline constexpr WriterDescriptor writer_descriptor<KmlOptions>{
    .name = "Kml",
    .title = "KML",
    .srs = {SrsPolicy::Required, "KML writer requires a SRS but none was supplied."},
    .transforms_positions = true,
    .final_system = &writers::kml::final_system,
    .construct = &writers::kml::build,
    .describe = &writers::kml::describe};

}  // namespace tev3_api::feature_api::writer_options
