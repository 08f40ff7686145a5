/*
 * Connects the two VTK writers to the client's feature API. The build functions read their own
 * options type out of a WriterBuild and box a writer from it; the describe functions turn the same
 * options into one line of text.
 */
#include "tev3_api/writers/paraview.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/paraview.hpp"
#include <fmt/format.h>

namespace tev3_api::writers::paraview {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

// The flag properties stay off in both VTK forms: a grid without node flags
// would lose its colour table to them.
Result<Writer> build_ascii(const WriterBuild& build) {
    return tev_writers::paraview::boxed_vtk_ascii_writer(
        {build.options<wo::VtkAsciiOptions>().write_sgrid_as_vtk_hexahdron, false});
}

Result<Writer> build_binary(const WriterBuild& build) {
    return tev_writers::paraview::boxed_vtk_bin_writer({build.options<wo::VtkBinOptions>().write_sgrid_as_vtk_hexahdron, false});
}

std::string describe_ascii(const WriterOptions& options) {
    // Doubled braces print as single ones, so default options read "VtkAsciiOptions {
    // write_sgrid_as_vtk_hexahdron: false }".
    return fmt::format("VtkAsciiOptions {{ write_sgrid_as_vtk_hexahdron: {} }}",
                       std::get<wo::VtkAsciiOptions>(options).write_sgrid_as_vtk_hexahdron);
}

std::string describe_binary(const WriterOptions& options) {
    return fmt::format("VtkBinOptions {{ write_sgrid_as_vtk_hexahdron: {} }}",
                       std::get<wo::VtkBinOptions>(options).write_sgrid_as_vtk_hexahdron);
}

}  // namespace tev3_api::writers::paraview
