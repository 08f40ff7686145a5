#pragma once

// The Isatis writer in the client: its options, its descriptor and its download form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::isatis {
Result<Writer> build(const WriterBuild& build);
Result<DownloadWriter> download(const WriterConstructionArgs& args);
}  // namespace tev3_api::writers::isatis

namespace tev3_api::feature_api::writer_options {

struct IsatisOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<IsatisOptions>{
    .name = "Isatis",
    .title = "Isatis",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::isatis::build,
    .download = &writers::isatis::download};

}  // namespace tev3_api::feature_api::writer_options
