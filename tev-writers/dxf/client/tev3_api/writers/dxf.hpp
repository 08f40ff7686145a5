#pragma once

// The DXF writer in the client: its options, its descriptor and its archive form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::dxf {
Result<Writer> build(const WriterBuild& build);
ArchiveResult archive(const ArchiveBuild& build);
Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request);
}  // namespace tev3_api::writers::dxf

namespace tev3_api::feature_api::writer_options {

struct DxfOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<DxfOptions>{
    .name = "DXF",
    .title = "DXF",
    .srs = {SrsPolicy::NotUsed},
    .writes_by_record = true,
    .construct = &writers::dxf::build,
    .archive = &writers::dxf::archive,
    .sub_writer = &writers::dxf::sub_writer};

}  // namespace tev3_api::feature_api::writer_options
