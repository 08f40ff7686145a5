/*
 * Instantiates the reader for the upload sink and wraps it in a coroutine that owns the sink until
 * the open collection is taken out.
 */
#include "tev_parsers/picked_segy_horizons/upload.hpp"

#include <utility>

#include "tev_parsers/picked_segy_horizons/reader_impl.hpp"

namespace tev_parsers::picked_segy_horizons {

template asio::awaitable<tev_helper::Result<void>> read_picked_horizons<segy::SegyUploadSink>(
    std::filesystem::path, std::string, segy::SegyUploadSink&);

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name, std::uint64_t* points_read) {
    segy::SegyUploadSink sink(&target);
    auto done = co_await read_picked_horizons(std::move(input_dir), std::move(file_name), sink);
    if (!done) co_return std::unexpected(std::move(done).error());
    // Adds to the caller's count and does so only after a successful read, so a failure leaves it
    // unchanged.
    if (points_read != nullptr) *points_read += sink.items();
    co_return sink.take();
}

} // namespace tev_parsers::picked_segy_horizons
