/*
 * Sends a point file to the reader for its format, which writes into the caller's sink; the result
 * tells only success or failure. Only the two families instantiated at the end can be linked from
 * other sources.
 */
#include "tev_network/sending_geometry/point_upload.hpp"

#include "tev_parsers/fdsn/read_impl.hpp"
#include "tev_parsers/sax_quake/read_impl.hpp"
#include "tev_parsers/surpac/read_impl.hpp"

namespace tev_network::sending_geometry {

// The sink is a reference used across suspension, so it must outlive the awaited read, while
// directory and name are owned here and moved into the one reader chosen.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> read_points_into(PointFormat format, std::filesystem::path directory,
                                                           std::string file_name, PointUploadSink<Family>& sink) {
    switch (format) {
    case PointFormat::Fdsn:
        co_return co_await tev_parsers::fdsn::parse(std::move(directory), std::move(file_name), sink);
    case PointFormat::SaxQuake:
        co_return co_await tev_parsers::sax_quake::parse_file(std::move(directory), std::move(file_name), sink);
    case PointFormat::Surpac:
        co_return co_await tev_parsers::surpac::parse(std::move(directory), std::move(file_name), sink);
    }
    // Each case returns, so only a format value outside the three gets here, before anything was
    // read.
    co_return tev_helper::fail("unknown point reader");
}

template asio::awaitable<tev_helper::Result<void>> read_points_into<CreateFamily>(PointFormat, std::filesystem::path,
                                                                                  std::string,
                                                                                  PointUploadSink<CreateFamily>&);
template asio::awaitable<tev_helper::Result<void>> read_points_into<UpdateFamily>(PointFormat, std::filesystem::path,
                                                                                  std::string,
                                                                                  PointUploadSink<UpdateFamily>&);

} // namespace tev_network::sending_geometry
