#pragma once

// Whether an IJK grid can be read as a voxet: no K gaps, no split
// coordinate lines and no split faces. Reads no array.

#include <span>

#include "tev_helper/error.hpp"
#include "tev_parsers/resqml/epc.hpp"

namespace tev_parsers::resqml {

tev_helper::Result<void> check_voxet_compatible(const Record& grid, const ObjectStore& store,
                                                std::span<const Relationship> relationships);

} // namespace tev_parsers::resqml
