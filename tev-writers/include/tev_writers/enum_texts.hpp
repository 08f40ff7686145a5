#pragma once

// Writer enumerations whose text ends up in output files: the object kinds
// and indexable elements of RESQML packages, and the section kinds that
// name meshes in glTF output. Each text form is total and fixed.

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tev_writers {

enum class ResqmlObjectKind : std::uint8_t {
    PolylineSetRepresentation = 0,
    PointSetRepresentation = 1,
    TriangulatedSetRepresentation = 2,
    Grid2dRepresentation = 3,
    IjkGridRepresentation = 4,
    SubRepresentation = 5,
    LocalDepth3dCrs = 6,
    EpcExternalPartReference = 7,
    CategoricalProperty = 8,
    ContinuousProperty = 9,
    DiscreteProperty = 10,
    StringTableLookup = 11,
    GeneticBoundaryFeature = 12,
    HorizonInterpretation = 13,
    Rels = 14,
    LocalTime3dCrs = 15,
};

enum class IndexableElementKind : std::uint8_t { Nodes = 0, Cells = 1, Triangles = 2 };

enum class GltfSectionKind : std::uint8_t {
    Points = 0,
    Triangles = 1,
    Lines = 2,
    YzPlaneSlice = 3,
    XzPlaneSlice = 4,
    XyPlaneSlice = 5,
    YzVolumeSlice = 6,
    XzVolumeSlice = 7,
    XyVolumeSlice = 8,
    YzVolumeSliceWireframe = 9,
    XzVolumeSliceWireframe = 10,
    XyVolumeSliceWireframe = 11,
};

enum class VoxetSectionKind : std::uint8_t { VoxetWireframes = 0, VoxetVolumePlanes = 1, VoxetPlanes = 2 };

// "obj_PolylineSetRepresentation", ..., ".rels" for Rels, "obj_LocalTime3dCrs".
std::string_view text(ResqmlObjectKind kind);
// "nodes", "cells", "triangles".
std::string_view text(IndexableElementKind kind);
// "points", ..., "xy_volume_slice_wireframe".
std::string_view text(GltfSectionKind kind);
// "voxet_wireframes", "voxet_volume_planes", "voxet_planes".
std::string_view text(VoxetSectionKind kind);

} // namespace tev_writers

template <typename E>
    requires(std::is_same_v<E, tev_writers::ResqmlObjectKind> || std::is_same_v<E, tev_writers::IndexableElementKind> ||
             std::is_same_v<E, tev_writers::GltfSectionKind> || std::is_same_v<E, tev_writers::VoxetSectionKind>)
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
    auto format(E kind, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(tev_writers::text(kind), ctx);
    }
};
