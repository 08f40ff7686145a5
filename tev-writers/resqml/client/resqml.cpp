#include "tev3_api/writers/resqml.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/resqml/resqml.hpp"
#include "tev_network/writer_downloads/resqml.hpp"

namespace tev3_api::writers::resqml {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

// The RESQML writer names a local CRS by an EPSG code only.
Result<Writer> build(const WriterBuild& build) {
    std::optional<std::string> code;
    if (build.srs && build.srs->code_type == "EPSG") code = build.srs->code_name;
    return tev_writers::resqml::make_writer(std::move(code));
}

Result<DownloadWriter> download(const WriterConstructionArgs& args) {
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    auto srs = bw::optional_writer_srs(args);
    if (!srs) return std::unexpected(std::move(srs.error()));
    // The arrays are spooled while they arrive and written a slab at a time.
    tev_writers::resqml::ResqmlWriter record;
    if (*srs && (*srs)->code_type == "EPSG") record.srs_code = (*srs)->code_value;
    if (*srs && (*srs)->proj4_param) record.checked_record = **srs;
    return DownloadWriter([record](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        return tev_writers::resqml::write_download(record, std::move(files), download);
    });
}

}  // namespace tev3_api::writers::resqml
