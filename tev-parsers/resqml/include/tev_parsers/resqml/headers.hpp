#pragma once

// The feature headers of an EPC package: one per point set, polyline set,
// triangulated set, 2-D grid and IJK grid, with its name, kind,
// properties, Citation attributes and local CRS facts. No array is read,
// but where a voxet is asked for: an IJK grid is listed as one only when
// its nodes lie on the lattice the voxet read takes (voxet_lattice), else
// as the structured grid it is. Headers come in package order.

#include <filesystem>
#include <string_view>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/resqml/dataset.hpp"
#include "tev_parsers/resqml/epc.hpp"

namespace tev_parsers::resqml {

// Loads the package (`from_epc`) and lists it; a requested kind of Voxet
// lists the IJK grids that are voxets as such.
tev_helper::Result<std::vector<ModelHeader>> read_resqml_headers(const std::filesystem::path& base_dir,
                                                                 std::string_view file_name,
                                                                 ReaderGeometryKind requested);

// The listing of a loaded store, its arrays found through `files`.
std::vector<ModelHeader> resqml_headers(const ObjectStore& store, ReaderGeometryKind requested, ArrayFiles& files);

} // namespace tev_parsers::resqml
