#pragma once

// The USD writer: one geometry as one USD text stage "<name>.usda" of the
// run's file set: a triangle surface as a `Mesh`, lines as `BasisCurves`
// (one curve per line string), each with a one-colour preview material.
//
// Solids become their rebuilt surface, structured grids their segmentation
// and elevation grids their triangulation; a collection is merged (also
// when a segmentation yields one). Point sets, voxets and SEG-Y sections are
// refused. Every refusal and conversion happens before the file exists,
// the text is streamed, and a failed write removes its file. The file's
// entry is closed after the write: the same name again goes to "_1".

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::usd {

// Writes the geometry and hands the file set back.
tev_helper::Result<FileWriter> write_usd(FileWriter files, tev_geometry::BufferedGeometry geometry);

// The writer entry of the feature transfer (settings: none).
BoxedWriter<tev_geometry::BufferedGeometry> boxed_usd_writer();

} // namespace tev_writers::usd
