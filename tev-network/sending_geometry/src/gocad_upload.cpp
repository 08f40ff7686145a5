/*
 * Compiles the GOCAD parser's streaming read for the create and the update upload sink.
 */
#include "tev_network/sending_geometry/gocad_upload.hpp"

namespace tev_parsers::gocad {

// The sink is passed by reference and the result holds no value, so the caller keeps the sink and
// uses it after the read.
template asio::awaitable<tev_helper::Result<void>>
GocadParser::parse_into<tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>>(
    std::filesystem::path, std::string,
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::CreateFamily>&) const;
template asio::awaitable<tev_helper::Result<void>>
GocadParser::parse_into<tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    std::filesystem::path, std::string,
    tev_network::sending_geometry::GocadUploadSink<tev_network::sending_geometry::UpdateFamily>&) const;

} // namespace tev_parsers::gocad
