#pragma once

// Texts every file of the web-viewer output shares: the version written
// into each header and the names of the two enumerations the records carry.

#include <cstdint>
#include <string>
#include <string_view>

namespace tev_writers::tev_web {

// "3.18.1 (" + the build's commit, 12 hex digits + ")".
std::string version_text();

enum class WebFeatureType : std::uint8_t {
    RegularGrid = 0,
    RegularGridDynamicColoring = 1,
    RegularGridSlices = 2,
    SGrid = 3,
    SGridDynamicColoring = 4,
    SGridSlices = 5,
    GridIsoFaces = 6,
    PointCloud = 7,
    Line = 8,
};
// "REGULAR_GRID", ..., "POINT_CLOUD", "LINE".
std::string_view web_feature_type_name(WebFeatureType type);

enum class WebGeometryKind : std::uint8_t {
    PointSet,
    MultiLine,
    Tin,
    Tetrahedral,
    Voxet,
    SGrid,
    Segy2D,
    Segy3D,
    ElevationGrid,
    Profile,
};
// "PointSet", "MultiLine", ..., "Profile".
std::string_view web_geometry_kind_name(WebGeometryKind kind);

} // namespace tev_writers::tev_web
