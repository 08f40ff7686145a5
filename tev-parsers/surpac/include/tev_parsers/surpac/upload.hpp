#pragma once

// The Surpac reader streaming into an upload (a new feature or new content
// of an existing one, whichever the target opens): the same read as into
// memory, a string file as one point-set part and a DTM file as one TIN
// over the string file it names, named as the file given, each point and
// triangle sent as it is read through the point readers' PointUploadSink.
// The open collection is handed back; the caller finishes it. A file
// refused before the collection opens leaves nothing on the server; a read
// that fails drops the collection unfinished, which resets the stream.
//
//   auto collection = co_await tev_parsers::surpac::upload(target, dir, "relief.dtm", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::surpac {

// `points_read` (if given) takes the points sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::surpac
