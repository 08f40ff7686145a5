/*
 * Two factories for netCDF output, one wrapping the boxed writer and one returning a callable that
 * writes from a download; both work out the srs before any writing starts.
 */
#include "tev3_api/writers/netcdf.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/netcdf.hpp"
#include "tev_network/writer_downloads/netcdf.hpp"

namespace tev3_api::writers::netcdf {

namespace bw = feature_api::boxed_writer_helper;
namespace rg = tev_network::receiving_geometry;
namespace wo = feature_api::writer_options;

Result<Writer> build(const WriterBuild& build) { return tev_writers::netcdf::boxed_netcdf_writer(bw::gis_srs(build)); }

Result<DownloadWriter> download(const WriterConstructionArgs& args) {
    // Refused arguments end here with their error, before the srs is looked at.
    if (auto refused = bw::factory_refusals(args); !refused) return std::unexpected(std::move(refused.error()));
    auto srs = bw::optional_writer_srs(args);
    if (!srs) return std::unexpected(std::move(srs.error()));
    // A voxet can outgrow memory: its planes are written as they arrive.
    return DownloadWriter([srs = std::move(*srs)](tev_writers::FileWriter files, rg::FeatureDownload& download) {
        // The srs was moved into the callable, since this runs after the factory's locals are
        // gone.
        return tev_writers::netcdf::write_download(std::move(files), download, srs);
    });
}

}  // namespace tev3_api::writers::netcdf
