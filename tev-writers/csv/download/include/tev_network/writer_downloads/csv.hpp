#pragma once

// The CSV writer over the streamed download: a single geometry, or the one
// part of a collection, is written row by row while it arrives.

#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tev_network/receiving_geometry.hpp"
#include "tev_writers/csv.hpp"

namespace tev_writers::csv {

// The cells of a downloading column as they arrive; none when another
// reader took the column's stream before.
class ReceivedCells {
public:
    ReceivedCells(tev_network::receiving_geometry::PropertyValueStream stream, tev_geometry::PropertyType type);
    asio::awaitable<Result<std::optional<CsvCell>>> next();

private:
    tev_network::receiving_geometry::PropertyValueStream stream_;
    tev_geometry::PropertyType type_;
    tev_geometry::PropertyValue held_;
};
std::optional<std::unique_ptr<ReceivedCells>> received_column_cells(
    tev_network::receiving_geometry::ReceivingGeometry& part, std::size_t k);

// One downloading part into the set's file "<name>.csv", left open in the
// set.
asio::awaitable<Result<FileWriter>> write_geometry(FileWriter files,
                                                   tev_network::receiving_geometry::ReceivingGeometry part);

// A whole download: a single geometry, or a collection of one part, written
// while it arrives; any other collection is assembled and goes through the
// entry.
asio::awaitable<Result<FileWriter>> write_download(FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download);

} // namespace tev_writers::csv
