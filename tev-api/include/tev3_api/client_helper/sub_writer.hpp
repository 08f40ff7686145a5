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

#include "tev3_api/feature_api/writer_options.hpp"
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

// The options record of the writer factories: one for both.
using feature_api::writer_options::DxfOptions;
using feature_api::writer_options::GeoJsonOptions;
using feature_api::writer_options::GpkgOptions;
using feature_api::writer_options::IfcOptions;
using feature_api::writer_options::ObjOptions;
using feature_api::writer_options::ShpOptions;
using feature_api::writer_options::Tiles3dOptions;
using feature_api::writer_options::WriterOptions;
using feature_api::writer_options::variant_name;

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

// What the narrow factory asks a writer's descriptor (`.sub_writer`) and
// the plan it answers with.
struct SubWriterRequest {
    WriterOptions options;
    std::optional<feature_class_api::types::FeatureType> kind;
    std::optional<std::string> text;
    const std::optional<std::vector<bool>>& flags;
    std::optional<SubWriterPlan> plan;
};

// The plan for one part, from the writer's descriptor; other formats fail with "Writing of <name> files is
// not supported by this function.".
tev_helper::Result<SubWriterPlan> plan_sub_writer(WriterOptions options,
                                                  std::optional<feature_class_api::types::FeatureType> kind,
                                                  std::optional<std::string> text,
                                                  const std::optional<std::vector<bool>>& flags);

} // namespace tev3_api::client_helper::sub_writer
