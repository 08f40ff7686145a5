#pragma once

// The SFS and SFS+ readers streaming into an upload (a new feature or new
// content of an existing one, whichever the target opens): the same read
// as into memory, every part, point, element and property value sent in
// chunks while the files are read. The collection opens when the read
// starts; every geometry opens a part, and property rows go to the part
// read last (the columns are announced on every part, so a property file
// that belongs to one of several geometries is not for this form). The open
// collection is handed back; the caller finishes it. A read that fails
// drops the collection unfinished, which resets the stream.
//
//   auto collection = co_await tev_parsers::sfs::upload<SfsReadMode::Sfs>(requests, target, dir, "a.SFS", &points);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/sfs/lexical.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::sfs {

// `Mode` is `Sfs` or `Sfsp` (nets admitted). `points_read` (if given) takes
// the points of every part, once the read succeeded, for progress.
template <SfsReadMode Mode>
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::vector<CrossParseProperty> requests, UploadTarget& target, std::filesystem::path input_dir,
       std::string file_name, std::uint64_t* points_read = nullptr);

extern template asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload<SfsReadMode::Sfs>(std::vector<CrossParseProperty>, UploadTarget&, std::filesystem::path, std::string,
                         std::uint64_t*);
extern template asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload<SfsReadMode::Sfsp>(std::vector<CrossParseProperty>, UploadTarget&, std::filesystem::path, std::string,
                          std::uint64_t*);

} // namespace tev_parsers::sfs
