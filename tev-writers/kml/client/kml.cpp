/*
 * Turns the client's KML options into a boxed writer, and separately reports their text form and
 * the reference system the output ends in. The writer descriptor reaches these three functions
 * through pointers, so their signatures must match its fields. They share no state, and each reads
 * the options afresh.
 */
#include "tev3_api/writers/kml.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/kml.hpp"
#include <fmt/format.h>

namespace tev3_api::writers::kml {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

Result<Writer> build(const WriterBuild& build) {
    const auto& kml = build.options<wo::KmlOptions>();
    // The SRS policy has made sure the feature has a reference.
    tev_writers::kml::KmlSettings settings;
    settings.srs = bw::to_description(*build.srs);
    settings.alt_global_projection = kml.alt_global_projection;
    if (kml.geoid_correction) {
        // Order matters: source first, target second. Both are strings, so a swap would still
        // compile.
        settings.geoid_correction = std::pair(kml.geoid_correction->proj_from, kml.geoid_correction->proj_to);
    }
    // An unset radius is passed on empty, not replaced by a default here.
    settings.radius_a = kml.radius_a;
    settings.radius_b = kml.radius_b;
    return tev_writers::kml::boxed_kml_writer(std::move(settings));
}

namespace {
std::string opt_text(const std::optional<std::string>& s) {
    // The debug format quotes and escapes the text, so a set but empty string gives Some("") and
    // stays distinct from None.
    return s ? fmt::format("Some({:?})", *s) : std::string("None");
}
std::string opt_number(const std::optional<double>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); }
}  // namespace

std::string describe(const WriterOptions& options) {
    const auto& o = std::get<wo::KmlOptions>(options);
    return fmt::format("KmlOptions {{ alt_global_projection: {}, geoid_correction: {}, radius_a: {}, radius_b: {} }}",
                       opt_text(o.alt_global_projection),
                       o.geoid_correction ? fmt::format("Some(ProjHeightCorrection {{ proj_from: {:?}, proj_to: {:?} }})",
                                                        o.geoid_correction->proj_from, o.geoid_correction->proj_to)
                                          : std::string("None"),
                       opt_number(o.radius_a), opt_number(o.radius_b));
}

std::optional<SrsDescription> final_system(const WriterOptions& options) {
    const auto& kml = std::get<wo::KmlOptions>(options);
    // The user's projection text stands alone; name, authority and code stay empty.
    if (kml.alt_global_projection) return SrsDescription{{}, {}, {}, *kml.alt_global_projection, std::nullopt};
    // Dropping the five characters of "EPSG:" from "EPSG:4979" leaves the code "4979", so the
    // constant must keep a prefix of that length.
    return SrsDescription{"WGS 84", "EPSG", std::string(tev_writers::kml::kDefaultGlobalReference.substr(5)),
                          std::nullopt, std::nullopt};
}

}  // namespace tev3_api::writers::kml
