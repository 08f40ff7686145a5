/*
 * Connects the client's writer options to the GOCAD writer, either for geometry in memory or for a
 * running download. Both forms take the same two flags from GocadOptions, and the descriptor in
 * the header points at these functions.
 */
#include "tev3_api/writers/gocad.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_network/writer_downloads/gocad.hpp"
#include <fmt/format.h>

namespace tev3_api::writers::gocad {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

// The in-memory form; the flags are passed in the order make_writer expects.
Result<Writer> build(const WriterBuild& build) {
    const auto& gocad = build.options<wo::GocadOptions>();
    return tev_writers::gocad::make_writer(gocad.gocad_write_feature_attributes,
                                           gocad.gocad_write_geometries_as_separate_file);
}

// Refusals come first, before the options are read. The flags are copied into the lambda, which
// may run after `args` is gone.
Result<DownloadWriter> download(const WriterConstructionArgs& args) {
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    const auto& gocad = std::get<wo::GocadOptions>(args.writer_options);
    const bool attributes = gocad.gocad_write_feature_attributes;
    const bool separate = gocad.gocad_write_geometries_as_separate_file;
    return DownloadWriter([attributes, separate](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        return tev_writers::gocad::write_download(attributes, separate, std::move(files), download);
    });
}

std::string describe(const WriterOptions& options) {
    const auto& o = std::get<wo::GocadOptions>(options);
    return fmt::format("GocadOptions {{ gocad_write_feature_attributes: {}, gocad_write_geometries_as_separate_file: {} }}",
                       o.gocad_write_feature_attributes, o.gocad_write_geometries_as_separate_file);
}

// Compares the text after the last dot, case-sensitively: "big.sg" matches, "big.SG" and
// "big_points@@" do not.
bool object_file(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto ext = name.substr(dot + 1);
    return ext == "vs" || ext == "ts" || ext == "pl" || ext == "so" || ext == "vo" || ext == "sg" || ext == "gs";
}

}  // namespace tev3_api::writers::gocad
