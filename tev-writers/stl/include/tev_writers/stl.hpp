#pragma once

// The STL writer: one geometry made of triangles, or one that can be turned
// into triangles, as one binary STL file "<name>.stl" of the run's file set
// (80 zero bytes, the facet count, 50 bytes a facet, little-endian).
//
// The triangles are checked in a first pass over the geometry and written
// in a second, so a refused geometry leaves no file and the mesh is never
// copied into a facet list. The file's entry is closed after the write: a
// second geometry of the same name goes to "<name>_1.stl". A write that
// fails on the way (a full disk) removes its file.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"

namespace tev_writers::stl {

// One facet as written: the unit normal and the three corners, each rounded
// from 64 to 32 bits.
struct StlTriangle {
    std::array<float, 3> normal{};
    std::array<std::array<float, 3>, 3> vertices{};
    friend bool operator==(const StlTriangle&, const StlTriangle&) = default;
};

// The facet of one triangle. The normal is (B − A) × (C − A) divided by its
// length, both in 64 bits (a 32-bit cross product of large coordinates would
// overflow), pointing to the side from which A, B, C run counter-clockwise.
// A degenerate triangle is the geometry model's error; an index outside
// `points` is refused with "Triangle {t} refers to point {i} of {n}".
tev_helper::Result<StlTriangle> to_stl_triangle(const tev_geometry::Triangle& t,
                                                std::span<const tev_geometry::Point> points);

// The geometry as the one TIN that is written: a TIN itself, a solid's
// outer surface (points merged, no properties), a structured grid's
// segmentation, an elevation grid's triangulation, a collection's parts
// merged; every other kind "Unsupported geometry kind". Conversion errors
// are passed on.
// With the write's ledger, a merge records there what it fills.
tev_helper::Result<tev_geometry::TinMesh> triangle_mesh(tev_geometry::BufferedGeometry geometry,
                                                        tev_geometry::ColumnLedger* ledger = nullptr);

// Every facet of the geometry in order; the first degenerate triangle is
// the error.
tev_helper::Result<std::vector<StlTriangle>> collect_triangles(tev_geometry::BufferedGeometry geometry);

// Writes the geometry as "<name>.stl" and hands the file set back. More
// than 4294967295 facets: "Binary STL holds at most 4294967295 triangles,
// got {n}", no file.
tev_helper::Result<FileWriter> write_geometry(FileWriter files, tev_geometry::BufferedGeometry geometry);

// The writer entry of the feature transfer (settings: none).
BoxedWriter<tev_geometry::BufferedGeometry> boxed_stl_writer();

} // namespace tev_writers::stl
