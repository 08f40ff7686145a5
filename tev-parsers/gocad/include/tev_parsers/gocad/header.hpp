#pragma once

// The header scan of a GOCAD file: the byte range of every object, and for
// each object of the wanted kind its name, colour, custom attributes, REGION
// names (in colour-map order), property descriptions and z-axis kind, read
// from the object's header part only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::gocad {

struct ObjectRange {
    std::uint64_t start = 0;  // the object's GOCAD line
    std::uint64_t end = 0;    // just past its END line (exclusive)
    friend bool operator==(const ObjectRange&, const ObjectRange&) = default;
};

// Lines starting "GOCAD" open an object, "END" alone or followed by a
// blank or CR closes it ("END_ORIGINAL_COORDINATE_SYSTEM" does not). A
// file ending inside an object: "Gocad file ends with incomplete geometry."
tev_helper::Result<std::vector<ObjectRange>> find_object_ranges(LocalFile& file);

// The colour of the first HEADER block of the batch: key "color", else the
// kind's own key (PLine *line*color, VSet *atoms*color, TSolid, TSurf and
// GSurf *solid*color; grids none). No block or key: none.
tev_helper::Result<std::optional<tev_geometry::Color>> header_color(const RecordBatch& batch, GocadKind kind);

// The custom attributes of the first HEADER block: every key but name and
// the colour keys, as text values.
tev_helper::Result<std::vector<ReaderAttribute>> header_attributes(const RecordBatch& batch);

// The objects of `file_name` below `dir` of the wanted kind (Undefined:
// all; MultiLine and Profile: PLine), in file order. Objects of kinds not
// read (a Well ...) are left out with an INFO event, grids whose values
// are in an ASCII_DATA_FILE with a WARN naming them.
tev_helper::Result<std::vector<ModelHeader>> parse_gocad_headers(const std::filesystem::path& dir,
                                                                 std::string_view file_name,
                                                                 ReaderGeometryKind wanted);

// The client's name for the same scan.
inline tev_helper::Result<std::vector<ModelHeader>> read_model_headers(const std::filesystem::path& dir,
                                                                       std::string_view file_name,
                                                                       ReaderGeometryKind wanted) {
    return parse_gocad_headers(dir, file_name, wanted);
}

ReaderGeometryKind feature_type_of(GocadKind kind);

} // namespace tev_parsers::gocad
