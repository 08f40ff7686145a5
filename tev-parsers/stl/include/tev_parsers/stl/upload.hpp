#pragma once

// The STL reader streaming into an upload (a new feature or new content of
// an existing one, whichever the target opens): the same read as into
// memory, its points and triangles sent in chunks while the file is read.
// The open collection is handed back; the caller finishes it. A missing
// file opens no upload; a read that fails drops the collection, which
// resets the stream.
//
//   auto collection = co_await tev_parsers::stl::upload(target, dir, "part.stl", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::stl {

// `points_read` (if given) takes the points sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::stl
