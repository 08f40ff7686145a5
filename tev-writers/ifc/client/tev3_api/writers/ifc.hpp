#pragma once

// The IFC writer in the client: its options, its descriptor, its archive form and its
// write of a segmented grid.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::ifc {
Result<Writer> build(const WriterBuild& build);
ArchiveResult archive(const ArchiveBuild& build);
std::optional<std::string> preexisting_archive(const WriterOptions& options);
Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request);
// The classes' surfaces as the TINs of one archive.
FilesResult write_segments(tev_writers::FileWriter files, SegmentedGrid& grid);
}  // namespace tev3_api::writers::ifc

namespace tev3_api::feature_api::writer_options {

struct IfcOptions {
    std::optional<std::string> use_preexisting_archive;
    std::string features_json;  // empty: the writer's default
};

template <>
inline constexpr WriterDescriptor writer_descriptor<IfcOptions>{
    .name = "Ifc",
    .title = "IFC",
    .srs = {SrsPolicy::Tolerant},
    .writes_by_record = true,
    .construct = &writers::ifc::build,
    .archive = &writers::ifc::archive,
    .preexisting_archive = &writers::ifc::preexisting_archive,
    .sub_writer = &writers::ifc::sub_writer,
    .segments = &writers::ifc::write_segments};

}  // namespace tev3_api::feature_api::writer_options
