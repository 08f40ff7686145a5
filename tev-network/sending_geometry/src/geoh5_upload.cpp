// The geoh5 object reader, compiled once per upload family.
#include "tev_network/sending_geometry/geoh5_upload.hpp"

namespace tev_parsers::geoh5 {
// The prepared read and the sink are both taken by non-const reference, so the caller keeps them
// alive until the awaited read completes.
template asio::awaitable<tev_helper::Result<void>> read_object<
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>>(
    PreparedRead&, tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>&);
// Same template for the update family; a signature change must be made in both instantiations.
template asio::awaitable<tev_helper::Result<void>> read_object<
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    PreparedRead&, tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>&);
} // namespace tev_parsers::geoh5
