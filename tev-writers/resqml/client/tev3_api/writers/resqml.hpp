#pragma once

// The RESQML writer in the client: its options, its descriptor and its download form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::resqml {
Result<Writer> build(const WriterBuild& build);
Result<DownloadWriter> download(const WriterConstructionArgs& args);
}  // namespace tev3_api::writers::resqml

namespace tev3_api::feature_api::writer_options {

struct ResqmlOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<ResqmlOptions>{
    .name = "Resqml",
    .title = "RESQML",
    .srs = {SrsPolicy::Optional},
    .writes_by_record = true,
    .construct = &writers::resqml::build,
    .download = &writers::resqml::download};

}  // namespace tev3_api::feature_api::writer_options
