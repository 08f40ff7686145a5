#pragma once

// The VTK reader streaming into an upload (a new feature or new content of
// an existing one, whichever the target opens): the file, the decision,
// then the collection opened with the file's title, origin and columns,
// and the file's one part converted into it, a batch at a time. The open
// collection is handed back; the caller finishes it. A read that fails
// drops the collection unfinished, which resets the stream: nothing is
// stored.
//
//   auto collection = co_await tev_parsers::vtk::upload(target, dir, "model.vtu", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::vtk {

// `points_read` (if given) takes the points of the file, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::vtk
