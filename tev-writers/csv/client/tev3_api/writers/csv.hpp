#pragma once

// The CSV writer in the client: its options, its descriptor and its download form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::csv {
Result<Writer> build(const WriterBuild& build);
Result<DownloadWriter> download(const WriterConstructionArgs& args);
}  // namespace tev3_api::writers::csv

namespace tev3_api::feature_api::writer_options {

struct CsvOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<CsvOptions>{
    .name = "Csv",
    .title = "CSV",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::csv::build,
    .download = &writers::csv::download};

}  // namespace tev3_api::feature_api::writer_options
