#pragma once

// The legacy VTK writers: one geometry as one legacy VTK data file
// "<name>.vtk" (version 3.0), ASCII or BINARY (big-endian).
//
// Point sets become POLYDATA, triangle, line and tetrahedral meshes
// UNSTRUCTURED_GRID; structured grids either their solid of five
// tetrahedra a cell or, when asked, one hexahedron a live cell (split nodes
// become extra points); voxets and seismic cubes STRUCTURED_POINTS when
// their axes run along +x, +y, +z and STRUCTURED_GRID (every node listed)
// otherwise; elevation grids their triangulation. Properties become
// SCALARS arrays, the feature colour a two-entry lookup table.
//
// Every refusal and conversion comes before the file exists; the text or
// bytes are streamed, and a failed write removes its file. The file's entry
// is closed after the write: the same name again goes to "_1".

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::paraview {

enum class VtkEncoding : std::uint8_t { Ascii, Binary };

struct VtkWriterSettings {
    // Structured grids as hexahedra (else as a tetrahedral solid).
    bool write_sgrid_as_vtk_hexahdron = false;
    // With hexahedra: every named bit of the node flag words as an int
    // array, the four cell bits per live cell, the node bits per point.
    bool write_sgrid_flags = false;
};

// Writes the geometry and hands the file set back.
tev_helper::Result<FileWriter> write_vtk(FileWriter files, tev_geometry::BufferedGeometry geometry, VtkEncoding encoding,
                                         VtkWriterSettings settings);

// The writer entries of the feature transfer.
BoxedWriter<tev_geometry::BufferedGeometry> boxed_vtk_ascii_writer(VtkWriterSettings settings);
BoxedWriter<tev_geometry::BufferedGeometry> boxed_vtk_bin_writer(VtkWriterSettings settings);

} // namespace tev_writers::paraview
