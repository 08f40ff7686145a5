/*
 * Offers the CSV writer to the client as a boxed writer and as a callable that writes a running
 * download to files.
 */
#include "tev3_api/writers/csv.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/csv.hpp"
#include "tev_network/writer_downloads/csv.hpp"

namespace tev3_api::writers::csv {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

Result<Writer> build(const WriterBuild&) { return tev_writers::csv::boxed_csv_writer(); }

Result<DownloadWriter> download(const WriterConstructionArgs& args) {
    // A refusal is returned at construction, so the caller gets no callable that could only fail
    // later.
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    // The table is written as the points and values arrive.
    return DownloadWriter([](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        return tev_writers::csv::write_download(std::move(files), download);
    });
}

}  // namespace tev3_api::writers::csv
