// The geoh5 object reader over the GOCAD reader's upload sink, compiled
// once whatever the upload makes.
#include "tev_parsers/geoh5/upload.hpp"

#include <utility>

#include "tev_parsers/geoh5/parser.hpp"
#include "tev_parsers/gocad/upload.hpp"

namespace tev_parsers::geoh5 {

template asio::awaitable<tev_helper::Result<void>> read_object<gocad::GocadUploadSink>(PreparedRead&,
                                                                                      gocad::GocadUploadSink&);

// points_read may be null when no count is wanted. Otherwise the count is added to what it already
// holds, so one counter can sum several uploads. It is written after a suspension, so it must stay
// valid until the coroutine ends.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::string object_path, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read) {
    auto read = prepare_read(input_dir, file_name, object_path);
    if (!read) co_return std::unexpected(std::move(read).error());
    gocad::GocadUploadSink sink(&target);
    auto done = co_await read_object(*read, sink);
    if (!done) co_return std::unexpected(std::move(done).error());
    // Reached only after a complete read: a failure returns above and leaves the caller's total
    // untouched.
    if (points_read != nullptr) *points_read += sink.points_read();
    co_return sink.take();
}

} // namespace tev_parsers::geoh5
