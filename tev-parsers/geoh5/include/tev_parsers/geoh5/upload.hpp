#pragma once

// The geoh5 reader streaming into an upload (a new feature or new content
// of an existing one, whichever the target opens): one object of the file,
// with its data, pushed into the one part of a collection as it is read,
// through the GOCAD reader's upload sink. Everything the object can be
// refused for is checked before the upload opens; a failure afterwards
// drops the collection unfinished, which resets the stream: nothing is
// stored. The open collection is handed back; the caller finishes it.
//
//   auto collection = co_await tev_parsers::geoh5::upload(target, dir, "model.geoh5",
//                                                         "/GEOSCIENCE/Groups/{g}/Objects/{o}", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::geoh5 {

// The object at `object_path`; `points_read` (if given) takes the vertices
// sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::string object_path, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::geoh5
