/*
 * Makes the compiler emit `SfsReader::parse_into` for uploads here, in one translation unit, for
 * the two read modes `Sfs` and `Sfsp` crossed with the create and update families. Each
 * instantiation takes the upload starter by value and gives an awaitable of the upload's state or
 * an error. The instantiations stand in `tev_parsers::sfs` because C++ requires an explicit
 * instantiation to sit in a namespace that encloses the template.
 */
#include "tev_network/sending_geometry/sfs_upload.hpp"

namespace tev_parsers::sfs {

template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::CreateFamily>>>
SfsReader<SfsReadMode::Sfs>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>) const;
template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::UpdateFamily>>>
SfsReader<SfsReadMode::Sfs>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>) const;
// The read mode is a template argument of the reader, so `Sfsp` needs its own pair of
// instantiations beside the `Sfs` pair.
template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::CreateFamily>>>
SfsReader<SfsReadMode::Sfsp>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::CreateFamily>) const;
template asio::awaitable<tev_helper::Result<tev_network::sending_geometry::SfsUploadState<tev_network::sending_geometry::UpdateFamily>>>
SfsReader<SfsReadMode::Sfsp>::parse_into<tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string, tev_network::sending_geometry::SfsUploadStarter<tev_network::sending_geometry::UpdateFamily>) const;

} // namespace tev_parsers::sfs
