/*
 * Builds the version text and maps two enums to their fixed record names, using the enumerator's
 * value as the index into a constexpr table.
 */
#include "tev_writers/tev_web/web_common.hpp"

#include <array>

#ifndef TEV_WEB_BUILD_COMMIT
// Used when the build defines no commit; version_text accepts exactly 12 characters at compile
// time.
#define TEV_WEB_BUILD_COMMIT "000000000000"
#endif

namespace tev_writers::tev_web {

std::string version_text() {
    constexpr std::string_view commit = TEV_WEB_BUILD_COMMIT;
    static_assert(commit.size() == 12, "the build commit is 12 hex digits");
    return "3.18.1 (" + std::string(commit) + ")";
}

std::string_view web_feature_type_name(WebFeatureType type) {
    static constexpr std::array<std::string_view, 9> kNames{
        "REGULAR_GRID", "REGULAR_GRID_DYNAMIC_COLORING", "REGULAR_GRID_SLICES", "SGRID", "SGRID_DYNAMIC_COLORING",
        "SGRID_SLICES", "GRID_ISO_FACES", "POINT_CLOUD", "LINE"};
    // The order of kNames must follow the enumerators' values, and at() throws std::out_of_range
    // for a value of 9 or more.
    return kNames.at(static_cast<std::size_t>(type));
}

std::string_view web_geometry_kind_name(WebGeometryKind kind) {
    static constexpr std::array<std::string_view, 10> kNames{"PointSet", "MultiLine", "Tin",    "Tetrahedral",
                                                             "Voxet",    "SGrid",     "Segy2D", "Segy3D",
                                                             "ElevationGrid", "Profile"};
    return kNames.at(static_cast<std::size_t>(kind));
}

} // namespace tev_writers::tev_web
