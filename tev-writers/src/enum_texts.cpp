/*
 * Maps enumerators of four kinds to fixed texts. Each overload of text passes its own table to
 * pick, which indexes it by the enumerator's numeric value, so table order must follow those
 * values. The returned views refer to string literals and stay valid for the whole run.
 */
#include "tev_writers/enum_texts.hpp"

#include <array>

namespace tev_writers {
namespace {

template <std::size_t N, typename E>
std::string_view pick(const std::array<std::string_view, N>& texts, E kind) {
    // A negative value converts to a huge index, so the single upper bound check covers both ends.
    const auto i = static_cast<std::size_t>(kind);
    // Values outside the enumeration cannot be made by the writers; answer
    // the empty text rather than read past the table.
    return i < N ? texts[i] : std::string_view{};
}

// Inserting a text midway shifts all later ones: value 14 gives ".rels" and 15
// "obj_LocalTime3dCrs". A missing text would leave an empty view at the end.
constexpr std::array<std::string_view, 16> kResqml{
    "obj_PolylineSetRepresentation", "obj_PointSetRepresentation",  "obj_TriangulatedSetRepresentation",
    "obj_Grid2dRepresentation",      "obj_IjkGridRepresentation",   "obj_SubRepresentation",
    "obj_LocalDepth3dCrs",           "obj_EpcExternalPartReference", "obj_CategoricalProperty",
    "obj_ContinuousProperty",        "obj_DiscreteProperty",        "obj_StringTableLookup",
    "obj_GeneticBoundaryFeature",    "obj_HorizonInterpretation",   ".rels",
    "obj_LocalTime3dCrs",
};
constexpr std::array<std::string_view, 3> kIndexable{"nodes", "cells", "triangles"};
constexpr std::array<std::string_view, 12> kGltf{
    "points",          "triangles",       "lines",
    "yz_plane_slice",  "xz_plane_slice",  "xy_plane_slice",
    "yz_volume_slice", "xz_volume_slice", "xy_volume_slice",
    "yz_volume_slice_wireframe", "xz_volume_slice_wireframe", "xy_volume_slice_wireframe",
};
constexpr std::array<std::string_view, 3> kVoxet{"voxet_wireframes", "voxet_volume_planes", "voxet_planes"};

} // namespace

std::string_view text(ResqmlObjectKind kind) { return pick(kResqml, kind); }
std::string_view text(IndexableElementKind kind) { return pick(kIndexable, kind); }
std::string_view text(GltfSectionKind kind) { return pick(kGltf, kind); }
// With three texts, value 2 gives "voxet_planes" and 3 the empty view.
std::string_view text(VoxetSectionKind kind) { return pick(kVoxet, kind); }

} // namespace tev_writers
