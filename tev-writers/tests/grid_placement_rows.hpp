#pragma once

// The writers of the grid placement table (grid_placement_test.cpp), by the
// names of their descriptors: each writes every grid of the table, and its
// reference reader finds every sample at its place. The client's writer
// bounds test holds every registered writer that writes a grid to this
// list, so that a new grid writer gets its row here or a reason there.

#include <array>
#include <string_view>

namespace grid_placement {

inline constexpr std::array<std::string_view, 16> kPlacedWriters{
    "Gocad", "Isatis", "Csv",    "Netcdf", "VtkAscii", "VtkBin", "Resqml", "Segy",
    "GeoJson", "Stl",  "Obj",    "Gltf",   "Tiles3D",  "TevWeb", "Kml",    "GeoTiff",
};

// The readers of the table's inputs, by their registered format names:
// each input is a grid such a reader reads. The client's reader bounds test
// holds every registered reader that reads a grid to this list, so that a
// new reader of grids gets its input here.
inline constexpr std::array<std::string_view, 6> kPlacedReaders{"GOCAD", "ISATIS", "NETCDF", "RESQML", "SEGY", "VTK"};

}  // namespace grid_placement
