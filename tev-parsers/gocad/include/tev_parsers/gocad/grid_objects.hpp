#pragma once

// Where the entry hands grid objects (Voxet, GSurf, SGrid) to their
// readers. `text` stands just after the object's first line; an SGrid
// reader may open the file again with the options' byte range.

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/object_text.hpp"
#include "tev_parsers/gocad/records.hpp"

namespace tev_parsers::gocad {

struct GocadReadOptions;

template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_grid_object(ObjectText& text, GocadKind kind,
                                                           const GocadReadOptions& options,
                                                           const std::filesystem::path& dir,
                                                           const std::string& file_name, Sink& sink) {
    (void)text;
    (void)options;
    (void)dir;
    (void)file_name;
    (void)sink;
    co_return tev_helper::failf("Reading GOCAD {} objects is not part of this build.", gocad_kind_name(kind));
}

} // namespace tev_parsers::gocad
