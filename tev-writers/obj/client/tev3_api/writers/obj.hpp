/*
 * Declares the four functions that writer_descriptor<ObjOptions> points to, so that code holding
 * only the descriptor can reach the OBJ writer.
 */
#pragma once

// The OBJ writer in the client: its options, its descriptor and its archive form.

#include "tev3_api/feature_api/writer_record.hpp"
#include "tev3_api/parser_api/types.hpp"

namespace tev3_api::writers::obj {
Result<Writer> build(const WriterBuild& build);
ArchiveResult archive(const ArchiveBuild& build);
std::optional<std::string> preexisting_archive(const WriterOptions& options);
Result<void> sub_writer(client_helper::sub_writer::SubWriterRequest& request);
}  // namespace tev3_api::writers::obj

namespace tev3_api::feature_api::writer_options {

// With the defaults (Z up, right-handed) coordinates reach the file unchanged.
struct ObjOptions {
    // Handed on by preexisting_archive; the writer settings do not take it up.
    std::optional<std::string> use_preexisting_archive;
    parser_api::types::UpAxis up_axis = parser_api::types::UpAxis::Z;
    bool write_normals = false;
    parser_api::types::CoordinateOrientation coordinate_orientation =
        parser_api::types::CoordinateOrientation::RightHanded;
};

// The function pointers need the declarations above, so these must stay ahead of the descriptor.
template <>
inline constexpr WriterDescriptor writer_descriptor<ObjOptions>{
    .name = "Obj",
    .title = "OBJ",
    .srs = {SrsPolicy::NotUsed},
    .texture = TextureUse::Referenced,
    .construct = &writers::obj::build,
    .archive = &writers::obj::archive,
    .preexisting_archive = &writers::obj::preexisting_archive,
    .sub_writer = &writers::obj::sub_writer};

}  // namespace tev3_api::feature_api::writer_options
