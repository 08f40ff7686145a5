#pragma once

// The records of a Shapefile as its index and their headers declare them,
// held to the running read's budget before the library reads any: the
// library reads a record whole, and decodes it whole, inside one call.

#include <filesystem>
#include <string_view>

#include "tev_helper/error.hpp"

namespace tev_parsers::gdal_based {

// Fails with the budget's text, naming the record and its points, when a
// record of the file at `shp` declares more than the running read's budget
// has room for (what the read already holds taken off). Files of single
// points and files the library will not open pass: the open names them.
// One pass over the index; a record's header is read only where its length
// could matter.
tev_helper::Result<void> check_shapefile_records(const std::filesystem::path& shp, std::string_view file_name);

}  // namespace tev_parsers::gdal_based
