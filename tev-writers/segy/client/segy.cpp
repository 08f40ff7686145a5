#include "tev3_api/writers/segy.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/segy.hpp"
#include "tev_network/writer_downloads/segy.hpp"
#include <fmt/format.h>

namespace tev3_api::writers::segy {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

Result<Writer> build(const WriterBuild& build) {
    auto text = bw::segy_srs_text(build.args.target_srs, build.args.header);
    if (!text) return std::unexpected(std::move(text.error()));
    return tev_writers::segy::boxed_segy_writer(
        {std::move(*text), build.options<wo::SegyOptions>().write_original_text_header});
}

Result<DownloadWriter> download(const WriterConstructionArgs& args) {
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    auto srs = bw::segy_srs_text(args.target_srs, args.header);
    if (!srs) return std::unexpected(std::move(srs.error()));
    // A cube can outgrow memory: it is written a band of levels at a time.
    tev_writers::segy::SegyWriterSettings settings{
        std::move(*srs), std::get<wo::SegyOptions>(args.writer_options).write_original_text_header};
    return DownloadWriter([settings](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        return tev_writers::segy::write_download(settings, std::move(files), download);
    });
}

std::string describe(const WriterOptions& options) {
    const auto& o = std::get<wo::SegyOptions>(options);
    return fmt::format("SegyOptions {{ write_original_text_header: {} }}", o.write_original_text_header);
}

}  // namespace tev3_api::writers::segy
