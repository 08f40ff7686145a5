#pragma once

// The composite profile reader streaming into an upload (a new feature or
// new content of an existing one, whichever the target opens): the
// collection is opened as a profile, every placed part and the position
// line go out in chunks while the sub-feature files are read one after the
// other (each into memory by its own reader). The open collection is
// handed back; the caller finishes it. A bad position line opens no
// upload; a read that fails drops the collection, which resets the stream.
//
//   auto collection = co_await tev_parsers::profile_parser::upload(setup, target, dir, "line.pl");

#include <filesystem>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::profile_parser {

// `file_name` is the position line's file, as for the in-memory reader.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::shared_ptr<const CompositeProfileSetup> setup, UploadTarget& target, std::filesystem::path input_dir,
       std::string file_name, std::uint64_t* counted = nullptr);

} // namespace tev_parsers::profile_parser
