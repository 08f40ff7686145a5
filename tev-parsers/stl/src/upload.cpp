/*
 * Reads one STL file through parse_into with a TinUploadSink over the caller's target and counter,
 * and returns the resulting UploadCollection.
 */
#include "tev_parsers/stl/upload.hpp"

#include <utility>

#include "tev_parsers/stl/reader.hpp"
#include "tev_parsers/tin_upload.hpp"

namespace tev_parsers::stl {

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name, std::uint64_t* points_read) {
    // The sink keeps the address of target, so target must outlive the awaited call.
    co_return co_await parse_into(std::move(input_dir), std::move(file_name), TinUploadSink(&target, points_read));
}

} // namespace tev_parsers::stl
