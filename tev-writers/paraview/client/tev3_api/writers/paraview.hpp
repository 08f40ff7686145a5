/*
 * Declares one options struct for each legacy VTK encoding and specialises writer_descriptor for
 * it, which ties the options type to its name, title, build function and describe function.
 */
#pragma once

// The legacy VTK writers in the client: their options and descriptors.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::paraview {
Result<Writer> build_ascii(const WriterBuild& build);
Result<Writer> build_binary(const WriterBuild& build);
std::string describe_ascii(const WriterOptions& options);
std::string describe_binary(const WriterOptions& options);
}  // namespace tev3_api::writers::paraview

namespace tev3_api::feature_api::writer_options {

struct VtkAsciiOptions {
    bool write_sgrid_as_vtk_hexahdron = false;
};
struct VtkBinOptions {
    bool write_sgrid_as_vtk_hexahdron = false;
};

// Both build functions share one signature, as do both describe functions, so a descriptor paired
// with the other encoding's function would still compile. Keep the pointers matched to the options
// type by hand.
template <>
inline constexpr WriterDescriptor writer_descriptor<VtkAsciiOptions>{
    .name = "VtkAscii",
    .title = "legacy VTK",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::paraview::build_ascii,
    .describe = &writers::paraview::describe_ascii};
template <>
inline constexpr WriterDescriptor writer_descriptor<VtkBinOptions>{
    .name = "VtkBin",
    .title = "legacy VTK",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::paraview::build_binary,
    .describe = &writers::paraview::describe_binary};

}  // namespace tev3_api::feature_api::writer_options
