// The local steps of an upload: the attribute mapping a class description
// implies, a caller's mapping in its place, the main file's path checks and
// the z-axis number.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tev3_api/feature_api/attribute_mapping.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"

namespace tev3_api::feature_api::intern {
namespace {

using feature_class_api::types::AttributeDescription;
using feature_class_api::types::FeatureClass;
using feature_class_api::types::FeatureClassTag;
using feature_class_api::types::FeatureType;
using tev_geometry::ObjectAttributeKey;

using Entry = std::tuple<std::string, std::optional<std::string>, std::int64_t>;

// The table as sorted (stored name, kind, id) triples.
std::vector<Entry> entries(const AttributeMapping& m) {
    // The order of the table does not matter to the tests, so the triples are sorted; an entry
    // without a kind comes before the same name with one. The key is reduced to its text, which
    // hides what sort of key it is.
    std::vector<Entry> out;
    for (const auto& [k, id] : m) out.emplace_back(k.key.to_string(), k.subfeature_kind, id);
    std::sort(out.begin(), out.end());
    return out;
}

// Sets only what the mapping tests compare; the other fields keep their defaults.
AttributeDescription attr(std::string name, std::int64_t id) {
    AttributeDescription a;
    a.name = std::move(name);
    a.id = id;
    return a;
}

TEST(ClassAttributeMapping, ByKindAndTags) {
    // Every case gets the same two kinds and their attributes, so an expected table without dip
    // and oname shows that this type of class leaves them out.
    const auto kinds = std::vector<feature_class_api::types::SubFeature>{{.name = "A"}, {.name = "B"}};
    const auto groups = std::vector<feature_class_api::types::SubFeatureAttributes>{
        {"A", {attr("dip", 11)}}, {"B", {attr("dip", 12), attr("oname", 13)}}};
    struct Case {
        const char* name;
        FeatureType type;
        std::vector<FeatureClassTag> tags;
        std::vector<AttributeDescription> own;
        std::vector<Entry> expected;
    };
    // For a plain profile, m_subfeature_kind with id 3 appears three times: without a kind, for A
    // and for B. An attribute of a group appears only under its own kind, so dip has id 11 for A
    // and 12 for B.
    const std::vector<Case> cases{
        {"point set", FeatureType::PointSet, {}, {attr("depth", 1)}, {}},
        {"SGrid", FeatureType::SGrid, {FeatureClassTag::TexturedGeometry}, {attr("depth", 1)}, {}},
        {"unknown kind", FeatureType::Unknown, {}, {attr("depth", 1)}, {}},
        {"point set composite: the parts' attributes only",
         FeatureType::PointSet,
         {FeatureClassTag::SHPCollection},
         {attr("depth", 1)},
         {{"dip", "A", 11}, {"dip", "B", 12}, {"oname", "B", 13}}},
        {"profile composite: its own attributes as well",
         FeatureType::Profile,
         {FeatureClassTag::SHPCollection},
         {attr("depth", 1)},
         {{"depth", std::nullopt, 1}, {"dip", "A", 11}, {"dip", "B", 12}, {"oname", "B", 13}}},
        {"profile: the sub-feature-kind attribute per kind and without",
         FeatureType::Profile,
         {},
         {attr("m_subfeature_kind", 3)},
         {{"dip", "A", 11},
          {"dip", "B", 12},
          {"m_subfeature_kind", std::nullopt, 3},
          {"m_subfeature_kind", "A", 3},
          {"m_subfeature_kind", "B", 3},
          {"oname", "B", 13}}},
        {"SEG-Y: its own attributes",
         FeatureType::Segy3D,
         {},
         {attr("m_text_header", 7), attr("Colour", 8)},
         {{"Colour", std::nullopt, 8}, {"m_text_header", std::nullopt, 7}}},
        {"a later equal key wins", FeatureType::Segy2D, {}, {attr("x", 1), attr("x", 2)}, {{"x", std::nullopt, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FeatureClass cls;
        cls.feature_type = c.type;
        cls.tags = c.tags;
        cls.attributes = c.own;
        cls.sub_features = kinds;
        cls.sub_feature_attributes = groups;
        EXPECT_EQ(entries(class_attribute_mapping(cls)), c.expected);
    }
    // The SEG-Y text header is a key of its own, not a custom name.
    FeatureClass segy;
    // entries() would show the same text for a custom key of this name, so the key's kind is
    // checked directly. The class has one attribute, which makes begin() that entry.
    segy.feature_type = FeatureType::Segy3D;
    segy.attributes = {attr("m_text_header", 7)};
    EXPECT_NE(class_attribute_mapping(segy).begin()->first.key.kind(), ObjectAttributeKey::Kind::Custom);
}

// The class gives three entries: m_subfeature_kind without a kind and for A, both with id 3, and
// depth with id 4. The calls below show which of them survive no mapping, an empty one and a
// filled one.
TEST(ClassAttributeMapping, CallerMappingKeepsOnlyTheClassSubFeatureKindEntries) {
    FeatureClass cls;
    cls.feature_type = FeatureType::Profile;
    cls.sub_features = {{.name = "A"}};
    cls.attributes = {attr("m_subfeature_kind", 3), attr("depth", 4)};
    const auto from_class = class_attribute_mapping(cls);
    EXPECT_EQ(entries(merge_user_mapping(from_class, std::nullopt)), entries(from_class));
    // An empty mapping is not the same as none: it replaces the class's entries, so depth is
    // dropped and only the sub-feature-kind entries stay.
    EXPECT_EQ(entries(merge_user_mapping(from_class, std::vector<UserAttributeMappingEntry>{})),
              (std::vector<Entry>{{"m_subfeature_kind", std::nullopt, 3}, {"m_subfeature_kind", "A", 3}}));
    // The caller's id 21 for m_subfeature_kind of A loses to the class's 3, while dip and depth
    // are taken from the caller. The class's own depth with id 4 is gone, not merged beside the
    // caller's 22.
    const std::vector<UserAttributeMappingEntry> user{
        {"dip", std::nullopt, 20}, {"m_subfeature_kind", std::string("A"), 21}, {"depth", std::string("A"), 22}};
    EXPECT_EQ(entries(merge_user_mapping(from_class, user)),
              (std::vector<Entry>{{"depth", "A", 22},
                                  {"dip", std::nullopt, 20},
                                  {"m_subfeature_kind", std::nullopt, 3},
                                  {"m_subfeature_kind", "A", 3}}));
}

TEST(UploadSteps, MainFilePathChecks) {
    // An empty error means that the path is accepted and split into parent and name; otherwise
    // only the error text is compared.
    struct Case {
        std::string directory, file;
        std::string parent, name, error;
    };
    // An absolute file name replaces the directory, and a trailing slash or "/." is dropped before
    // the split. A bare root has no parent, and ".." has a parent but no file name. Among the byte
    // cases, ff never occurs in UTF-8 and c3 lacks its second byte, while the accepted name holds
    // characters of two, three and four bytes.
    const std::vector<Case> cases{
        {"/data/stage", "grid.sg", "/data/stage", "grid.sg", ""},
        {"/data/stage/", "grid.sg", "/data/stage", "grid.sg", ""},
        {"", "grid.sg", "", "grid.sg", ""},
        {"/data", "/abs/grid.sg", "/abs", "grid.sg", ""},
        {"/data/stage", "sub/", "/data/stage", "sub", ""},
        {"/data/stage", "sub/.", "/data/stage", "sub", ""},
        {"/", "grid.sg", "/", "grid.sg", ""},
        {"", "", "", "", "Path without parent passed"},
        {"/", "", "", "", "Path without parent passed"},
        {"//", "", "", "", "Path without parent passed"},
        {"/data", "..", "", "", "Path without filename passed"},
        {"", "..", "", "", "Path without filename passed"},
        {"/data", "grid\xff.sg", "", "", "None UTF8 path passed"},
        {"/data", "grid\xc3.sg", "", "", "None UTF8 path passed"},
        {"/data", "grid\xed\xa0\x80.sg", "", "", "None UTF8 path passed"},  // a surrogate
        {"/data", "grid\xc0\xae.sg", "", "", "None UTF8 path passed"},      // an overlong "."
        {"/data", "gr\xc3\xbc\xe2\x82\xac\xf0\x9f\x99\x82.sg", "/data", "gr\xc3\xbc\xe2\x82\xac\xf0\x9f\x99\x82.sg", ""},
        // Only the file name is checked: the folder reaches the reader as it is.
        {"/d\xff", "grid.sg", "/d\xff", "grid.sg", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory + " + " + c.file);
        auto r = main_file(c.directory, c.file);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(r->directory, c.parent);
            EXPECT_EQ(r->file_name, c.name);
        } else {
            // The result must be a failure before its error may be read.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full(), c.error);
        }
    }
}

// Only 1 and 2 name an axis. Zero is refused like any other number rather than read as a default.
TEST(UploadSteps, ZAxisNumbers) {
    EXPECT_EQ(temporal_z_axis(1), false);
    EXPECT_EQ(temporal_z_axis(2), true);
    for (int z : {0, 3, -1}) {
        auto r = temporal_z_axis(z);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().full(), "Could not identify z-axis type.");
    }
}

} // namespace
} // namespace tev3_api::feature_api::intern
