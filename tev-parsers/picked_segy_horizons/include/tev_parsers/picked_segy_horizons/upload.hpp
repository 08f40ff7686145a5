#pragma once

// The picked horizon reader streaming into an upload (a new feature or new
// content of an existing one, whichever the target opens), through the
// SEG-Y readers' upload sink (tev_parsers/segy/upload.hpp): the whole file
// is read before the upload opens, then its one TIN part takes the vertices
// and triangles one at a time. The open collection is handed back; the
// caller finishes it. A read that fails drops the collection unfinished,
// which resets the stream.
//
//   auto collection = co_await tev_parsers::picked_segy_horizons::upload(target, dir, "picks.txt", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_parsers/segy/upload.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::picked_segy_horizons {

extern template asio::awaitable<tev_helper::Result<void>> read_picked_horizons<segy::SegyUploadSink>(
    std::filesystem::path, std::string, segy::SegyUploadSink&);

// `points_read` (if given) takes the vertices sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read = nullptr);

} // namespace tev_parsers::picked_segy_horizons
