#pragma once

// What the memory and download forms of the entry share.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tev_writers/resqml/resqml.hpp"
#include "writer.hpp"

namespace tev_writers::resqml::detail {

struct WriteSettings {
    std::optional<std::string> originator;
    std::optional<std::string> srs_code;
};

// Chooses the pair "<stem>.epc"/"<stem>.h5" under one counter, runs `body`
// against a temporary array file and the package in memory, then moves both
// into place and closes the entry; a failure leaves neither file.
Result<FileWriter> write_package(FileWriter files, const WriteSettings& settings, const std::string& name,
                                 const std::function<Result<void>(Context&)>& body);

// The checks of one geometry that is no collection, before any file exists.
Result<void> check_leaf(const BufferedGeometry& g);
// One geometry that is no collection.
Result<void> write_leaf(Context& ctx, const BufferedGeometry& g);
// The geometries a write makes objects of: a profile's parts in order, a
// collection merged, each checked.
Result<std::vector<BufferedGeometry>> leaves_of(const BufferedGeometry& geometry);

} // namespace tev_writers::resqml::detail
