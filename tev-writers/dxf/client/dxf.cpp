/*
 * Connects the client's writer record to the DXF library. Neither factory reads its build request,
 * as the format has no options, and a sub-writer request is answered by storing a default DxfPlan
 * in it.
 */
#include "tev3_api/writers/dxf.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/dxf/dxf.hpp"
#include "tev3_api/client_helper/sub_writer.hpp"

namespace tev3_api::writers::dxf {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

Result<Writer> build(const WriterBuild&) { return tev_writers::dxf::boxed_dxf_writer(); }

// Every geometry into one drawing.
ArchiveResult archive(const ArchiveBuild&) { return tev_writers::dxf::multigeometry_dxf_writer(); }

Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request) {
    request.plan = client_helper::sub_writer::DxfPlan{};
    return {};
}

}  // namespace tev3_api::writers::dxf
