// The netCDF grid reader, compiled once per upload family.
#include "tev_network/sending_geometry/netcdf_upload.hpp"

namespace tev_parsers::netcdf {
// Grid and sink are non-const references: they must stay alive until the awaited read ends, and
// the result reports only success or an error.
template asio::awaitable<tev_helper::Result<void>> read_grid<
    tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::CreateFamily>>(
    PreparedGrid&, tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::CreateFamily>&);
// The update family differs only in its sink type.
template asio::awaitable<tev_helper::Result<void>> read_grid<
    tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    PreparedGrid&, tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::UpdateFamily>&);
} // namespace tev_parsers::netcdf
