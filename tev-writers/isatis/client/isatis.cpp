/*
 * Offers the writer in two forms: `build` gives the boxed writer for a finished geometry,
 * `download` a callable that writes a grid while it arrives.
 */
#include "tev3_api/writers/isatis.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/isatis.hpp"
#include "tev_network/writer_downloads/isatis.hpp"

namespace tev3_api::writers::isatis {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

Result<Writer> build(const WriterBuild&) { return tev_writers::isatis::boxed_isatis_writer(); }

Result<DownloadWriter> download(const WriterConstructionArgs& args) {
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    // A grid can outgrow memory: its rows are written as they arrive.
    return DownloadWriter([](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        // The lambda captures nothing and only forwards the awaitable, so `download` must outlive
        // that awaitable.
        return tev_writers::isatis::write_download(std::move(files), download);
    });
}

}  // namespace tev3_api::writers::isatis
