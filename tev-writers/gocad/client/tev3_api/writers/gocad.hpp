#pragma once

// The GOCAD writer in the client: its options, its descriptor and its download form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::gocad {
Result<Writer> build(const WriterBuild& build);
Result<DownloadWriter> download(const WriterConstructionArgs& args);
std::string describe(const WriterOptions& options);
// The GOCAD extensions of the object files (the data files beside a grid
// have none of these): the download's main file is the first of them.
bool object_file(std::string_view name);
}  // namespace tev3_api::writers::gocad

namespace tev3_api::feature_api::writer_options {

struct GocadOptions {
    bool gocad_write_feature_attributes = false;
    bool gocad_write_geometries_as_separate_file = false;
};

template <>
inline constexpr WriterDescriptor writer_descriptor<GocadOptions>{
    .name = "Gocad",
    .title = "GOCAD",
    .srs = {SrsPolicy::NotUsed},
    .main_file = &writers::gocad::object_file,
    .construct = &writers::gocad::build,
    .download = &writers::gocad::download,
    .describe = &writers::gocad::describe};

}  // namespace tev3_api::feature_api::writer_options
