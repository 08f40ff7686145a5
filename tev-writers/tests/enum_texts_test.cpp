/*
 * Pins the texts of the enumerations by comparing selected values with literal strings, then walks
 * the numeric range of three of them to find duplicates. The first test goes through fmt, the
 * second calls `text` directly.
 */
#include "tev_writers/enum_texts.hpp"
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using namespace tev_writers;

TEST(EnumTexts, ExactTextsThroughFormatting) {
    EXPECT_EQ(fmt::format("{}", ResqmlObjectKind::Rels), ".rels");
    EXPECT_EQ(fmt::format("{}", ResqmlObjectKind::PolylineSetRepresentation), "obj_PolylineSetRepresentation");
    EXPECT_EQ(fmt::format("{}", ResqmlObjectKind::Grid2dRepresentation), "obj_Grid2dRepresentation");
    EXPECT_EQ(fmt::format("{}", ResqmlObjectKind::LocalDepth3dCrs), "obj_LocalDepth3dCrs");
    EXPECT_EQ(fmt::format("{}", ResqmlObjectKind::IjkGridRepresentation), "obj_IjkGridRepresentation");
    EXPECT_EQ(fmt::format("{}", ResqmlObjectKind::HorizonInterpretation), "obj_HorizonInterpretation");
    EXPECT_EQ(fmt::format("{}", IndexableElementKind::Nodes), "nodes");
    EXPECT_EQ(fmt::format("{}", IndexableElementKind::Cells), "cells");
    EXPECT_EQ(fmt::format("{}", IndexableElementKind::Triangles), "triangles");
    EXPECT_EQ(fmt::format("{}", ResqmlObjectKind::LocalTime3dCrs), "obj_LocalTime3dCrs");
    EXPECT_EQ(fmt::format("{}", GltfSectionKind::Points), "points");
    EXPECT_EQ(fmt::format("{}", GltfSectionKind::XzVolumeSlice), "xz_volume_slice");
    EXPECT_EQ(fmt::format("{}", GltfSectionKind::XyVolumeSliceWireframe), "xy_volume_slice_wireframe");
    EXPECT_EQ(fmt::format("{}", VoxetSectionKind::VoxetVolumePlanes), "voxet_volume_planes");
    EXPECT_EQ(fmt::format("{}", VoxetSectionKind::VoxetPlanes), "voxet_planes");
    // The section kind sits between the other parts of a mesh name.
    EXPECT_EQ(fmt::format("{}_{}_{}", "grid", GltfSectionKind::YzPlaneSlice, 3), "grid_yz_plane_slice_3");
}

TEST(EnumTexts, EveryVariantHasItsOwnText) {
    // Object kinds: obj_ prefix on all but Rels, no two alike.
    std::set<std::string_view> seen;
    // The bounds of these loops are written by hand. An enumerator added after the last value is
    // not checked until its bound is raised.
    for (int i = 0; i <= 15; ++i) {
        const auto t = text(static_cast<ResqmlObjectKind>(i));
        EXPECT_TRUE(seen.insert(t).second) << t;
        // Value 14 is `Rels`, whose text is ".rels"; for it both sides are false. Moving `Rels`
        // within the enumeration breaks this line even if every text stays right.
        EXPECT_EQ(t.starts_with("obj_"), i != 14) << t;
    }
    // Texts need to differ only within one enumeration, so the set is emptied before the next.
    seen.clear();
    for (int i = 0; i <= 11; ++i) EXPECT_TRUE(seen.insert(text(static_cast<GltfSectionKind>(i))).second);
    seen.clear();
    for (int i = 0; i <= 2; ++i) EXPECT_TRUE(seen.insert(text(static_cast<VoxetSectionKind>(i))).second);
}

} // namespace
