#pragma once

// The Isatis reader streaming into an upload (a new feature or new content
// of an existing one, whichever the target opens): the same header check,
// grid set-up and record loop as the reader into memory, with every value
// pushed into the one grid part of the collection as soon as it is read.
// Everything the file can be refused for before its data (header, decimal
// symbol, requested types, zero cells) is refused before the upload opens;
// a failure afterwards drops the collection unfinished, which resets the
// stream so that nothing is stored. The open collection is handed back;
// the caller finishes it.
//
//   auto collection = co_await tev_parsers::isatis::upload(requested, target, dir, "grid.hd", &records);

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/property_type.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::isatis {

// Reads inside the span "parse_file", as the read into memory does.
// `records_read` (if given) takes the number of cells read, once the read
// has succeeded.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::vector<CrossParseProperty> requested, UploadTarget& target, std::filesystem::path input_dir,
       std::string file_name, std::uint64_t* records_read = nullptr);

} // namespace tev_parsers::isatis
