#pragma once

// The column ledger around one write of the writer factory: opened on the
// output-file set before the writer sees the geometry, closed after a
// write that succeeded with the one WARN naming what the writer did not
// write. A write inside another checked write (the composite profile's
// writers) reports to the outer write's ledger.

#include <memory>
#include <string_view>

#include "tev_geometry/column_ledger.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_writers/file_writer.hpp"

namespace tev3_api::feature_api::write_ledger {

// The ledger of the geometry's parts and columns, set on `files`; none when
// `files` already carries the ledger of an outer write.
std::shared_ptr<tev_geometry::ColumnLedger> open_ledger(tev_writers::file_writer::FileWriter& files,
                                                        const tev_geometry::BufferedGeometry& geometry);

// The written set's files named, the WARN of what was left out given and
// the ledger taken off the set. `variant`: the writer's options variant.
void close_ledger(const std::shared_ptr<tev_geometry::ColumnLedger>& ledger,
                  tev_writers::file_writer::FileWriter& files, std::string_view variant, std::string_view geometry_name);

// The writer's name as a user knows it ("GOCAD", "3D Tiles", …) from its
// options variant's name; an unknown variant keeps its own.
std::string_view writer_title(std::string_view variant);

} // namespace tev3_api::feature_api::write_ledger
