/*
 * Connects the SEG-Y writer to the client's feature API in two forms, an in-memory writer and a
 * streamed download, and prints its options. Both forms first settle the SRS text through the same
 * function, so a request without a usable SRS fails before a writer object exists. That text and
 * the text-header flag then travel together as the writer's settings.
 */
#include "tev3_api/writers/segy.hpp"
#include "tev3_api/writers/segy_srs.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/segy.hpp"
#include "tev_network/writer_downloads/segy.hpp"
#include <fmt/format.h>

namespace tev3_api::feature_api::boxed_writer_helper {

using tev_helper::Result;

Result<std::string> segy_srs_text(const std::optional<TargetSrs>& target_srs, const StreamHeader& header) {
    // The header's SRS wins over the request's. An SRS message with no case set falls through to
    // the request. EPSG code 4326 becomes "epsg:4326".
    if (header.has_srs()) {
        const auto& s = header.srs();
        switch (s.srs_case()) {
        case ::ResponseSrs::kProj4: return fmt::format("proj4:{}", s.proj4());
        case ::ResponseSrs::kSrsDef: return fmt::format("{}:{}", s.srs_def().code_type(), s.srs_def().code_name());
        case ::ResponseSrs::kWkt: return fmt::format("wkt:{}", s.wkt());
        case ::ResponseSrs::kEsriWkt: return fmt::format("esri:{}", s.esri_wkt());
        case ::ResponseSrs::kEpsg: return fmt::format("epsg:{}", s.epsg());
        case ::ResponseSrs::SRS_NOT_SET: break;
        }
    }
    if (target_srs) {
        if (const auto* p = std::get_if<srs_api::RequestSrsParam>(&*target_srs)) {
            return fmt::format("{}: {}", name(p->param_type), p->definition);
        }
        return tev_helper::failf("Malconfigured SRS request: {}", debug(*target_srs));
    }
    return tev_helper::fail("Impossible to determine SRS.");
}

}  // namespace tev3_api::feature_api::boxed_writer_helper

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
    // Runs first, so a refused request reports that reason and not an SRS error.
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    auto srs = bw::segy_srs_text(args.target_srs, args.header);
    if (!srs) return std::unexpected(std::move(srs.error()));
    // A cube can outgrow memory: it is written a band of levels at a time.
    tev_writers::segy::SegyWriterSettings settings{
        std::move(*srs), std::get<wo::SegyOptions>(args.writer_options).write_original_text_header};
    // The settings are captured by value because the callback runs after this function has
    // returned; each call passes on its own copy.
    return DownloadWriter([settings](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        return tev_writers::segy::write_download(settings, std::move(files), download);
    });
}

std::string describe(const WriterOptions& options) {
    const auto& o = std::get<wo::SegyOptions>(options);
    return fmt::format("SegyOptions {{ write_original_text_header: {} }}", o.write_original_text_header);
}

}  // namespace tev3_api::writers::segy
