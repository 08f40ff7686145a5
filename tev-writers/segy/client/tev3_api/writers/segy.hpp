#pragma once

// The SEG-Y writer in the client: its options, its descriptor and its download form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::segy {
Result<Writer> build(const WriterBuild& build);
Result<DownloadWriter> download(const WriterConstructionArgs& args);
std::string describe(const WriterOptions& options);
}  // namespace tev3_api::writers::segy

namespace tev3_api::feature_api::writer_options {

struct SegyOptions {
    bool write_original_text_header = false;
};

template <>
inline constexpr WriterDescriptor writer_descriptor<SegyOptions>{
    .name = "Segy",
    .title = "SEG-Y",
    .srs = {SrsPolicy::Own},
    .construct = &writers::segy::build,
    .download = &writers::segy::download,
    .describe = &writers::segy::describe};

}  // namespace tev3_api::feature_api::writer_options
