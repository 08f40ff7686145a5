/*
 * Compiles the IFC read for both upload families, each handing back a collection sender on
 * success.
 */
#include "tev_network/sending_geometry/ifc_upload.hpp"

namespace tev_parsers::ifc {

using tev_network::sending_geometry::CreateFamily;
using tev_network::sending_geometry::IfcUploadSink;
using tev_network::sending_geometry::UpdateFamily;

// The sink goes in by value and the sender comes out in a unique_ptr, so the caller owns the
// sender afterwards.
template asio::awaitable<tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<CreateFamily>>>>
parse_into<IfcUploadSink<CreateFamily>>(std::filesystem::path, std::string, IfcReadOptions, IfcUploadSink<CreateFamily>);
template asio::awaitable<tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<UpdateFamily>>>>
parse_into<IfcUploadSink<UpdateFamily>>(std::filesystem::path, std::string, IfcReadOptions, IfcUploadSink<UpdateFamily>);

} // namespace tev_parsers::ifc
