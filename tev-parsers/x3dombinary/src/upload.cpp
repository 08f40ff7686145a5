/*
 * Runs the shared read with a sink that sends to the upload target; `target` and `points_read` are
 * passed on as pointers, so both must outlive the awaited read.
 */
#include "tev_parsers/x3dombinary/upload.hpp"

#include <utility>

#include "tev_parsers/tin_upload.hpp"
#include "tev_parsers/x3dombinary/reader.hpp"

namespace tev_parsers::x3dombinary {

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(const X3domBinaryParser& settings, UploadTarget& target, std::filesystem::path input_dir,
       std::string selected, std::uint64_t* points_read) {
    co_return co_await parse_into(settings, std::move(input_dir), std::move(selected),
                                  TinUploadSink(&target, points_read));
}

} // namespace tev_parsers::x3dombinary
