/*
 * Streams a read into an upload: parse pushes into a PointUploadSink over the target, whose finish
 * turns the read's result into what the caller gets back.
 */
#include "tev_parsers/surpac/upload.hpp"

#include <utility>

#include "tev_parsers/surpac/read_impl.hpp"
#include "tev_parsers/point_upload.hpp"

namespace tev_parsers::surpac {

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name, std::uint64_t* points_read) {
    PointUploadSink sink(&target, points_read);
    auto read = co_await parse(std::move(input_dir), std::move(file_name), sink);
    co_return sink.finish(std::move(read));
}

} // namespace tev_parsers::surpac
