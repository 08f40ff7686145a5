/*
 * Reads an OBJ file straight into the caller's upload target: parse_into feeds a sink that points
 * at the target and the counter, so both must outlive the awaited call.
 */
#include "tev_parsers/obj/upload.hpp"

#include <utility>

#include "tev_parsers/obj/reader.hpp"
#include "tev_parsers/tin_upload.hpp"

namespace tev_parsers::obj {

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(ObjSettings settings, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read) {
    co_return co_await parse_into(std::move(settings), std::move(input_dir), std::move(file_name),
                                  TinUploadSink(&target, points_read));
}

} // namespace tev_parsers::obj
