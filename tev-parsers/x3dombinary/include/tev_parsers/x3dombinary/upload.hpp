#pragma once

// The X3DOM binary reader streaming into an upload (a new feature or new
// content of an existing one, whichever the target opens): the same read
// as into memory, vertices and triangles sent in chunks while they are
// read. The open collection is handed back; the caller finishes it.
// Missing buffers, or sizes that hold too few vertices or no triangle,
// open no upload.
//
//   auto collection = co_await tev_parsers::x3dombinary::upload(settings, target, dir, "model", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/upload_sink.hpp"
#include "tev_parsers/x3dombinary/parser.hpp"

namespace tev_parsers::x3dombinary {

// `points_read` (if given) takes the points sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(const X3domBinaryParser& settings, UploadTarget& target, std::filesystem::path input_dir,
       std::string selected, std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::x3dombinary
