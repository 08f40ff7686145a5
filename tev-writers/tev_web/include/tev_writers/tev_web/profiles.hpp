#pragma once

// Geological profiles for the web viewer: the position line, the
// subfeatures of each kind in one coordinate file (and, for lines, one
// colour file) cut into ranges per part, an attribute file per part and
// the description "inline.json".

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/tev_web/id_index.hpp"

namespace tev_writers::tev_web::profiles {

struct ProfileConfig {
    // The subfeature kind of the position line.
    std::string position_line_kind = "Position Line";
    std::shared_ptr<const IdIndex> ids;
    // Feature id → the image attached to that subfeature.
    std::map<std::int64_t, std::string> images;
};

// A Profile geometry: checks come before any file. A subfeature id that
// repeats gets "{id}_{n}" for its attribute file and its entries, so no
// file is overwritten.
tev_helper::Result<void> write_web_profile(file_writer::FileWriter& files, const tev_geometry::BufferedGeometry& profile,
                                           const ProfileConfig& config, const std::optional<std::string>& srs_code);

} // namespace tev_writers::tev_web::profiles
