/*
 * Refuses a download whose header names another kind than a profile, and otherwise buffers the
 * whole feature and passes it to the in-memory write_file.
 */
#include "tev_network/writer_downloads/profile.hpp"

#include <utility>

namespace tev_writers::profile {

asio::awaitable<Result<FileWriter>> write_download(std::shared_ptr<ProfileWriter> state, FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download) {
    if (download.parts().meta().kind != tev_geometry::GeometryKind::Profile) {
        // Nothing of it could be written: its data is not fetched.
        co_await download.cancel();
        co_return tev_helper::fail("Unsupported geometry type");
    }
    // Buffering ends before write_file starts, so a failed download returns before any inner
    // writer has run.
    auto geometry = co_await download.into_buffered_geometry();
    if (!geometry) co_return std::unexpected(std::move(geometry.error()).context("reading the download"));
    co_return co_await write_file(std::move(state), std::move(files), std::move(*geometry));
}

} // namespace tev_writers::profile
