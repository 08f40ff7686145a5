#pragma once

// What a VTK file becomes before any geometry is built: the file read into
// a model, its pieces loaded, the geometry kind and the property list
// decided, the origin of a grid, and the layout of an elevation grid kept
// as an unstructured grid of quads.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tev_geometry/common.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/header.hpp"
#include "tev_parsers/property_type.hpp"
#include "tev_parsers/vtk/model.hpp"

namespace tev_parsers::vtk {

inline constexpr std::string_view kTarget = "tev_parsers::vtk";

// The geometry kinds of the reader framework (numbered as the feature types).
using FeatureType = ReaderGeometryKind;

enum class Alignment : std::uint8_t { Vertex = 0, Cell = 1 };

struct VtkPropertyDescription {
    std::string name;
    Alignment alignment = Alignment::Vertex;
    ParserPropertyType type = ParserPropertyType::Float64;
    friend bool operator==(const VtkPropertyDescription&, const VtkPropertyDescription&) = default;
};

// Opens `file_name` inside `base_dir` and parses it: the text after the
// last '.' of the name as given is the extension, exactly "vtk" reads the
// legacy form, anything else XML. No '.': "No file extension could be
// extracted". Parse errors carry the file's name as context.
tev_helper::Result<VtkModel> read_vtk_file(std::filesystem::path base_dir, std::string_view file_name);

// Piece `index` of the data set: inline, or read from its piece file,
// which must lie inside the base directory (resolved from the directory of
// the file that names it).
tev_helper::Result<std::shared_ptr<const Piece>> load_piece(const VtkModel& model, std::size_t index);

// The VTK name of a cell type number ("Polygon", "Hexahedron", ...).
std::string_view cell_type_name(std::uint8_t type);

// One array a property is read from: its values and what it becomes.
struct SelectedArray {
    const TypedBuffer* data = nullptr;
    VtkPropertyDescription description;
};

// What one attribute yields: one-component scalars and generic arrays,
// and the one-component arrays of field data, of the integer types up to
// Int64 (not UInt64) and the two float types.
std::vector<VtkPropertyDescription> describe_attribute(const Attribute& attribute, Alignment alignment);
// The cell attributes' descriptions, then the point attributes', appended.
void collect_property_descriptions(const Attributes& attributes, std::vector<VtkPropertyDescription>& out);

// The arrays that become properties of a piece read as `kind`, in the
// order of the descriptions: an elevation grid leaves its cell arrays out
// (with `warn`, a WARN names each one left out: the kind decision warns,
// the later steps that select again do not).
std::vector<SelectedArray> select_arrays(const Piece& piece, FeatureType kind, bool warn = false);

struct KindDecision {
    FeatureType kind = FeatureType::Undefined;
    std::vector<VtkPropertyDescription> properties;
};
// The geometry kind and the property list of a model.
tev_helper::Result<KindDecision> convert_unstructured_grid(const VtkModel& model);

tev_helper::Result<tev_geometry::Point> data_set_origin(const VtkModel& model, FeatureType kind);

struct ElevationLayout {
    std::int64_t row_length = 0;
    std::int64_t row_count = 0;
    double dx = 0;
    double dy = 0;
};
// The layout of an elevation grid stored as quads over points laid out row
// after row; a piece that cannot hold such a grid fails with "Invalid
// elevation grid layout: {what}".
tev_helper::Result<ElevationLayout> elevation_grid_layout(const Piece& piece);

// The header of a VTK file: name = the title, kind and properties as
// decided above, byte range 0 and 0.
tev_helper::Result<std::vector<ModelHeader>> read_model_headers(const std::filesystem::path& base_dir,
                                                                std::string_view file_name);

} // namespace tev_parsers::vtk
