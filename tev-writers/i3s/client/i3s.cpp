/*
 * Turns a stream header and its first feature id into a boxed I3S writer. The header's SRS is
 * resolved to a definition, GDAL exports that as WKT, and the text goes with the id into the
 * writer's settings. A failed resolution falls back to the default-constructed definition; a
 * failure in a later step ends the build and its error is handed on.
 */
#include "tev3_api/writers/i3s.hpp"
#include "tev3_api/writers/i3s_srs.hpp"

#include <cpl_conv.h>
#include <ogr_srs_api.h>

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/i3s.hpp"
#include "tev_geometry/transformator/srs.hpp"

namespace tev3_api::feature_api::boxed_writer_helper {

namespace srs = tev_geometry::transformator::srs;
using tev_helper::Result;

Result<I3sSrsSettings> i3s_writer_settings(std::optional<std::uint64_t> first_feature_id, const StreamHeader& header) {
    WriterSrsDefinition definition;
    if (auto r = resolve_feature_srs(header); r && *r) definition = std::move(**r);
    auto ref = srs::spatial_ref_from_definition(to_description(definition));
    if (!ref) return std::unexpected(std::move(ref.error()));
    char* wkt = nullptr;
    const OGRErr e = OSRExportToWkt(static_cast<OGRSpatialReferenceH>(ref->get()), &wkt);
    std::string text = wkt != nullptr ? std::string(wkt) : std::string();
    // GDAL allocated the text, so it is released with CPLFree, before the error tests that may
    // return.
    CPLFree(wkt);
    if (e != OGRERR_NONE) return tev_helper::failf("OSRExportToWkt failed with OGRErr {}", static_cast<int>(e));
    if (!first_feature_id) return tev_helper::fail("Expected a feature id");
    // Id 4294967301, which is 2^32 + 5, becomes 5 here.
    return I3sSrsSettings{std::move(text), static_cast<std::uint32_t>(*first_feature_id & 0xFFFF'FFFFULL)};
}

}  // namespace tev3_api::feature_api::boxed_writer_helper

namespace tev3_api::writers::i3s {

Result<Writer> build(const WriterBuild& build) {
    auto settings = feature_api::boxed_writer_helper::i3s_writer_settings(build.args.first_feature_id, build.args.header);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto writer = tev_writers::i3s::I3sWriter::create({std::move(settings->wkt), settings->feature_id});
    if (!writer) return std::unexpected(std::move(writer.error()));
    return tev_writers::i3s::boxed_i3s_writer(std::move(*writer));
}

}  // namespace tev3_api::writers::i3s
