/*
 * Emits the STL reader's `parse_into` for an upload sink of the create family and of the update
 * family. Each instantiation gives the collection's sender or an error, so a further family would
 * need its own instantiation here.
 */
#include "tev_network/sending_geometry/stl_upload.hpp"

#include "tev_parsers/stl/reader.hpp"

namespace tev_parsers::stl {

using tev_network::sending_geometry::CreateFamily;
using tev_network::sending_geometry::TinUploadSink;
using tev_network::sending_geometry::UpdateFamily;

template asio::awaitable<tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<CreateFamily>>>>
parse_into<TinUploadSink<CreateFamily>>(std::filesystem::path, std::string, TinUploadSink<CreateFamily>);
template asio::awaitable<tev_helper::Result<std::unique_ptr<tev_network::sending_geometry::CollectionSender<UpdateFamily>>>>
parse_into<TinUploadSink<UpdateFamily>>(std::filesystem::path, std::string, TinUploadSink<UpdateFamily>);

} // namespace tev_parsers::stl
