/*
 * Compiles the OBJ read for both upload families, with the same kind of sink the X3DOM upload
 * uses.
 */
#include "tev_network/sending_geometry/obj_upload.hpp"

#include "tev_parsers/obj/reader.hpp"

namespace tev_parsers::obj {

using tev_network::sending_geometry::CollectionSender;
using tev_network::sending_geometry::CreateFamily;
using tev_network::sending_geometry::TinUploadSink;
using tev_network::sending_geometry::UpdateFamily;

// Settings and sink are taken by value, so the coroutine holds its own; on success the caller
// receives ownership of the family's sender.
template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<CreateFamily>>>>
parse_into<TinUploadSink<CreateFamily>>(ObjSettings, std::filesystem::path, std::string,
                                        TinUploadSink<CreateFamily>);
template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<UpdateFamily>>>>
parse_into<TinUploadSink<UpdateFamily>>(ObjSettings, std::filesystem::path, std::string,
                                        TinUploadSink<UpdateFamily>);

} // namespace tev_parsers::obj
