/*
 * Checks which plan plan_sub_writer picks for a writer's options, and which error it gives for
 * those it refuses. Besides the options, a call takes an optional feature type, an optional text
 * and an optional flag list; in these tests the feature type and the flags change the outcome for
 * IFC alone. The result holds a variant, so each test names the expected alternative with std::get
 * or holds_alternative and then reads the settings carried over. The tests share no state and can
 * run in any order.
 */
#include "tev3_api/client_helper/sub_writer.hpp"

#include <gtest/gtest.h>

namespace sub_writer_test {

using namespace tev3_api::client_helper::sub_writer;
using FT = tev3_api::feature_class_api::types::FeatureType;
using Flags = std::optional<std::vector<bool>>;

// Every case passes Tin, a kind the IFC cases below accept, so the refusal comes from the options
// type. The name is set into the message: StlOptions gives "Writing of Stl files is not supported
// by this function."
TEST(SubWriter, RefusedFormatsNameTheirVariant) {
    const std::pair<WriterOptions, const char*> cases[] = {
        {tev3_api::feature_api::writer_options::StlOptions{}, "Stl"},
        {tev3_api::feature_api::writer_options::GocadOptions{}, "Gocad"},
        {tev3_api::feature_api::writer_options::CompositeProfileWriterOptions{}, "CompositeProfileWriter"},
        {tev3_api::feature_api::writer_options::SvgProjectionOptions{}, "SvgProjection"},
        {tev3_api::feature_api::writer_options::ShpCollectionOptions{}, "ShpCollection"},
    };
    for (const auto& [options, name] : cases) {
        auto got = plan_sub_writer(options, FT::Tin, std::nullopt, std::nullopt);
        ASSERT_FALSE(got.has_value()) << name;
        EXPECT_EQ(got.error().full(), std::string("Writing of ") + name + " files is not supported by this function.");
    }
    // These two formats do get a plan, so no refusal message ever shows their names; they are
    // asked for directly. The spelling differs from the type names: Tiles3dOptions gives
    // "Tiles3D".
    EXPECT_EQ(variant_name(Tiles3dOptions{}), "Tiles3D");
    EXPECT_EQ(variant_name(DxfOptions{}), "DXF");
}

TEST(SubWriter, AcceptedFormats) {
    EXPECT_TRUE(std::holds_alternative<GeoJsonPlan>(*plan_sub_writer(GeoJsonOptions{}, std::nullopt, std::nullopt, std::nullopt)));
    // DXF takes an Unknown kind, which IFC refuses below.
    EXPECT_TRUE(std::holds_alternative<DxfPlan>(*plan_sub_writer(DxfOptions{}, FT::Unknown, std::nullopt, std::nullopt)));
    auto shp = plan_sub_writer(ShpOptions{}, std::nullopt, std::nullopt, std::nullopt);
    // Shapefile and GeoPackage share one plan type, and the shapefile flag alone tells them apart.
    EXPECT_TRUE(std::get<GdalVectorPlan>(*shp).shapefile);
    auto gpkg = plan_sub_writer(GpkgOptions{std::nullopt, true}, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(std::get<GdalVectorPlan>(*gpkg).shapefile);
    EXPECT_TRUE(std::get<GdalVectorPlan>(*gpkg).skip_feature_id);
    ObjOptions obj_options;
    obj_options.up_axis = tev3_api::parser_api::types::UpAxis::Y;
    obj_options.coordinate_orientation = tev3_api::parser_api::types::CoordinateOrientation::LeftHanded;
    auto obj = plan_sub_writer(obj_options, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(std::get<ObjPlan>(*obj).options.up_axis, tev3_api::parser_api::types::UpAxis::Y);
    EXPECT_EQ(std::get<ObjPlan>(*obj).options.coordinate_orientation,
              tev3_api::parser_api::types::CoordinateOrientation::LeftHanded);
}

// The filter has three states: absent when neither list is given, present with an empty include
// list, and present with only an exclude list.
TEST(SubWriter, TilesFilter) {
    Tiles3dOptions bare;
    bare.max_lod = 4;
    bare.base_uri = "https://tiles.example/";
    bare.use_preexisting_archive = "tiles.zip";
    auto got = plan_sub_writer(bare, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(std::get<Tiles3dPlan>(*got).filter.has_value());
    EXPECT_EQ(std::get<Tiles3dPlan>(*got).options.max_lod, std::optional<std::uint8_t>(4));
    EXPECT_EQ(std::get<Tiles3dPlan>(*got).options.base_uri, "https://tiles.example/");

    // An include list that is set but empty must not collapse into "no filter", so the optional
    // and its content are checked separately.
    Tiles3dOptions empty_include = bare;
    empty_include.include_subfeature_kinds = std::vector<std::string>{};
    got = plan_sub_writer(empty_include, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::get<Tiles3dPlan>(*got).filter.has_value());
    EXPECT_TRUE(std::get<Tiles3dPlan>(*got).filter->include->empty());

    // Starts from bare again, not from empty_include, so include stays unset while exclude is
    // filled.
    Tiles3dOptions exclude = bare;
    exclude.exclude_subfeature_kinds = {"image"};
    got = plan_sub_writer(exclude, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(std::get<Tiles3dPlan>(*got).filter.has_value());
    EXPECT_FALSE(std::get<Tiles3dPlan>(*got).filter->include.has_value());
    EXPECT_EQ(std::get<Tiles3dPlan>(*got).filter->exclude, std::vector<std::string>{"image"});
}

TEST(SubWriter, IfcGeometryKinds) {
    struct Case {
        std::optional<FT> kind;
        Flags flags;
        WriterGeometryKind want;
        // Whether the "surface" text, passed in every case, must turn up in the plan's sgrid_text.
        bool text_kept;
    };
    // Most kinds map to their namesake; a missing kind gives None and a Profile is written as
    // MultiLine. SGrid also depends on the flags: {true} turns it into Tin and keeps the text,
    // while {false, true} leaves it SGrid and drops the text.
    const Case cases[] = {
        {std::nullopt, std::nullopt, WriterGeometryKind::None, false},
        {FT::PointSet, std::nullopt, WriterGeometryKind::PointSet, false},
        {FT::Tin, std::nullopt, WriterGeometryKind::Tin, false},
        {FT::MultiLine, std::nullopt, WriterGeometryKind::MultiLine, false},
        {FT::Profile, std::nullopt, WriterGeometryKind::MultiLine, false},
        {FT::Tetrahedral, std::nullopt, WriterGeometryKind::Tetrahedral, false},
        {FT::Voxet, std::nullopt, WriterGeometryKind::Voxet, false},
        {FT::SGrid, std::nullopt, WriterGeometryKind::SGrid, false},
        {FT::SGrid, Flags{{false, true}}, WriterGeometryKind::SGrid, false},
        {FT::SGrid, Flags{{true}}, WriterGeometryKind::Tin, true},
        {FT::ElevationGrid, std::nullopt, WriterGeometryKind::ElevationGrid, false},
        {FT::Segy2D, std::nullopt, WriterGeometryKind::Segy2D, false},
        {FT::Segy3D, Flags{std::vector<bool>{}}, WriterGeometryKind::Segy3D, false},  // flags unread here
    };
    for (const auto& c : cases) {
        auto got = plan_sub_writer(IfcOptions{}, c.kind, std::string("surface"), c.flags);
        ASSERT_TRUE(got.has_value()) << static_cast<int>(c.want);
        const auto& plan = std::get<IfcPlan>(*got);
        EXPECT_EQ(plan.kind, c.want);
        EXPECT_EQ(plan.sgrid_text.has_value(), c.text_kept);
        EXPECT_FALSE(plan.features_json.has_value());
    }
    // Pins the numbers behind the enumerators, so reordering them fails here even though the
    // mapping above would still pass.
    EXPECT_EQ(static_cast<int>(WriterGeometryKind::Tin), 2);
    EXPECT_EQ(static_cast<int>(WriterGeometryKind::PointSet), 0);

    // An empty flag list is an error for SGrid only: no list at all is accepted above, and so is
    // an empty one with Segy3D. The two unreachable-code texts differ in their ending, so they are
    // compared in full.
    const std::tuple<std::optional<FT>, Flags, const char*> bad[] = {
        {FT::SubdividedGeometry, std::nullopt, "internal error: entered unreachable code"},
        {FT::Unknown, std::nullopt, "internal error: entered unreachable code: Unknown writer types are not supported"},
        {FT::SGrid, Flags{std::vector<bool>{}}, "The flag list of a structured grid for the IFC writer is empty"},
    };
    for (const auto& [kind, flags, text] : bad) {
        auto got = plan_sub_writer(IfcOptions{}, kind, std::nullopt, flags);
        ASSERT_FALSE(got.has_value()) << text;
        EXPECT_EQ(got.error().full(), text);
    }
}

TEST(SubWriter, IfcFeatureDescriptionText) {
    auto got = plan_sub_writer(IfcOptions{std::nullopt, ""}, FT::Tin, std::nullopt, std::nullopt);
    EXPECT_FALSE(std::get<IfcPlan>(*got).features_json.has_value());  // empty: the default description
    // Text that is not empty reaches the plan character for character.
    got = plan_sub_writer(IfcOptions{std::nullopt, "{\"a\":1}"}, FT::Tin, std::nullopt, std::nullopt);
    EXPECT_EQ(std::get<IfcPlan>(*got).features_json, "{\"a\":1}");
}

} // namespace sub_writer_test
