#pragma once

// Which writer the narrow writer factory builds for one part of a feature:
// the sub-feature writers of a composite profile writer and the writer of a
// feature's download context. This module decides and checks; the writers
// themselves are built from the plan by the writer framework.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tev3_api/feature_class_api/types.hpp"
#include "tev_helper/error.hpp"

namespace tev3_api::client_helper::sub_writer {

// Geometry kind of the writer interface; a writer that holds none stores
// `None`.
enum class WriterGeometryKind : std::uint8_t {
    PointSet = 0,
    MultiLine = 1,
    Tin = 2,
    Tetrahedral = 3,
    Voxet = 4,
    SGrid = 5,
    Segy2D = 6,
    Segy3D = 7,
    ElevationGrid = 8,
    Profile = 9,
    None = 10,
};

// Options of the formats this factory builds.
struct Tiles3dOptions {
    bool write_normals = false;
    std::optional<double> tiling_threshold;
    std::uint32_t max_lod = 0;
    std::optional<std::string> base_uri;
    bool enforce_triangulation = false;
    bool voxet_segmentation = false;
    std::optional<double> geometric_error_exaggeration;
    std::optional<std::vector<std::string>> include_subfeature_kinds;
    std::vector<std::string> exclude_subfeature_kinds;
    bool use_preexisting_archive = false;  // not used by the sub-writers
};
struct ObjOptions {
    std::uint8_t up_axis = 0;
    std::uint8_t coordinate_orientation = 0;
};
struct GpkgOptions {
    bool skip_feature_id = false;
};
struct IfcOptions {
    std::optional<std::string> features_json;
};

// One variant per output format, in the enumeration's order. The formats
// this factory refuses carry their options elsewhere; here they are only
// their names.
template <int N>
struct OtherFormat {};

struct GeoJsonOptions {};
struct ShpOptions {};
struct DxfOptions {};

using WriterOptions = std::variant<OtherFormat<0> /*Gocad*/, OtherFormat<1> /*Sfs*/, OtherFormat<2> /*SfsPlus*/,
                                   OtherFormat<3> /*Stl*/, OtherFormat<4> /*Usd*/, OtherFormat<5> /*Isatis*/,
                                   OtherFormat<6> /*Csv*/, GeoJsonOptions, OtherFormat<8> /*TevWeb*/,
                                   OtherFormat<9> /*VtkAscii*/, OtherFormat<10> /*VtkBin*/, OtherFormat<11> /*Gltf*/,
                                   Tiles3dOptions, OtherFormat<13> /*Kml*/, OtherFormat<14> /*Segy*/, ObjOptions,
                                   OtherFormat<16> /*GeoTiff*/, OtherFormat<17> /*GpkgCloud*/, OtherFormat<18> /*ShpCloud*/,
                                   OtherFormat<19> /*ShpCollection*/, GpkgOptions, ShpOptions, OtherFormat<22> /*I3S*/,
                                   OtherFormat<23> /*Resqml*/, IfcOptions, DxfOptions,
                                   OtherFormat<26> /*CompositeProfileWriter*/, OtherFormat<27> /*Netcdf*/,
                                   OtherFormat<28> /*SvgIntersection*/, OtherFormat<29> /*SvgProfile*/,
                                   OtherFormat<30> /*SvgProjection*/>;

// The variant's name ("Gocad", "Stl", "Tiles3D", ...).
std::string_view variant_name(const WriterOptions& options);

// Sub-feature filter around a 3D Tiles writer.
struct FeatureFilter {
    std::optional<std::vector<std::string>> include;
    std::vector<std::string> exclude;
};

struct GeoJsonPlan {};
struct DxfPlan {};
struct ObjPlan {
    ObjOptions options;
};
struct GdalVectorPlan {
    bool shapefile = false;  // else GeoPackage
    bool skip_feature_id = false;
};
struct Tiles3dPlan {
    Tiles3dOptions options;
    std::optional<FeatureFilter> filter;
};
struct IfcPlan {
    WriterGeometryKind kind = WriterGeometryKind::None;
    std::optional<std::string> sgrid_text;      // handed on for a structured grid given as a TIN
    std::optional<std::string> features_json;  // present and not empty, else the writer's default
};

using SubWriterPlan = std::variant<GeoJsonPlan, Tiles3dPlan, ObjPlan, GdalVectorPlan, DxfPlan, IfcPlan>;

// The IFC writer's geometry kind (and text) for a feature kind; absent
// gives `None`. A structured grid becomes a TIN with `text` when the first
// flag is set. `SubdividedGeometry` and `Unknown` fail, as does a flag list
// that is present but empty for a structured grid.
tev_helper::Result<IfcPlan> ifc_geometry(std::optional<feature_class_api::types::FeatureType> kind,
                                         std::optional<std::string> text,
                                         const std::optional<std::vector<bool>>& flags);

// The plan for one part; other formats fail with "Writing of <name> files is
// not supported by this function.".
tev_helper::Result<SubWriterPlan> plan_sub_writer(WriterOptions options,
                                                  std::optional<feature_class_api::types::FeatureType> kind,
                                                  std::optional<std::string> text,
                                                  const std::optional<std::vector<bool>>& flags);

} // namespace tev3_api::client_helper::sub_writer
