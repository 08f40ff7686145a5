#pragma once

// The FDSN event reader streaming into an upload (a new feature or new
// content of an existing one, whichever the target opens): the same read
// as into memory, one point-set part named as the file, one point per event
// with its fields as values, each sent as it is read through the point
// readers' PointUploadSink. The open collection is handed back; the caller
// finishes it. A file refused before the collection opens leaves nothing on
// the server; a read that fails drops the collection unfinished, which
// resets the stream.
//
//   auto collection = co_await tev_parsers::fdsn::upload(target, dir, "events.txt", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::fdsn {

// `points_read` (if given) takes the points sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::fdsn
