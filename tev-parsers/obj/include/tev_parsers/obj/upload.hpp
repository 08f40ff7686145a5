#pragma once

// The OBJ reader streaming into an upload (a new feature or new content of
// an existing one, whichever the target opens): the file is loaded whole
// first (a face may name any earlier position), then each selected model
// is sent as one TIN part with its texture columns. The open collection is
// handed back; the caller finishes it. A file the loader refuses opens no
// upload.
//
//   auto collection = co_await tev_parsers::obj::upload(settings, target, dir, "model.obj", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/obj/parser.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::obj {

// `points_read` (if given) takes the points sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(ObjSettings settings, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::obj
