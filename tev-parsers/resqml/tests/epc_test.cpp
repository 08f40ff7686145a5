/*
 * Checks how an EPC package becomes a store of RESQML objects, from single strings up to whole
 * files. Three table tests pass literals to the parsers for content types, relationship ids and
 * part names. The later tests run from_epc on generated packages and inspect the store it returns.
 * A part that is left out does not fail the load, so those checks also read the log events held by
 * a Capture, which has to exist before from_epc is called.
 */
#include "tev_parsers/resqml/epc.hpp"

#include <sys/resource.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "resqml_fixtures.hpp"

namespace resqml_epc_test {

using namespace tev_parsers::resqml;
using resqml_fixtures::Capture;
using tev_helper::log::Level;

// Dereferences the parse result without a check, so pass it well-formed UUID literals only.
Uuid id(const char* text) { return *tev_helper::parse_uuid(text); }

TEST(ResqmlEpc, ContentTypes) {
    struct Case {
        const char* text;
        const char* result;  // "major.minor type", "none" or the error
    };
    // Version and type may come in either order, with spaces or quotes around a value, and 2.0.1
    // yields 2.0. The mime type is matched case-sensitively, so the capital A gives "none" and not
    // an error. Bad version numbers fail with the integer parser's text: 300 does not fit and -1
    // is rejected, yet +2 is accepted.
    const Case cases[] = {
        {"application/x-resqml+xml;version=2.0;type=obj_PointSetRepresentation", "2.0 obj_PointSetRepresentation"},
        {"application/x-eml+xml;version=2.0;type=obj_EpcExternalPartReference", "2.0 obj_EpcExternalPartReference"},
        {"application/x-resqml+xml; type=obj_Grid2dRepresentation ; version=2.0.1", "2.0 obj_Grid2dRepresentation"},
        {"application/x-resqml+xml;version=\"2.0\";type=obj_X", "2.0 obj_X"},
        {"application/vnd.openxmlformats-package.relationships+xml", "none"},
        {"Application/x-resqml+xml;version=2.0;type=obj_X", "none"},
        {"application/x-resqml+xml", "Unknown mime format"},
        {"application/x-resqml+xml;version=2.0", "Unknown mime format"},
        {"application/x-resqml+xml;version=x;", "Unknown mime format"},
        {"application/x-resqml+xml;version=2;type=obj_X", "Unknown mime format"},
        {"application/x-resqml+xml;version2.0;type=obj_X", "Unknown mime format"},
        {"application/x-resqml+xml;version=2.300;type=obj_X", "number too large to fit in target type"},
        {"application/x-resqml+xml;version=.0;type=obj_X", "cannot parse integer from empty string"},
        {"application/x-resqml+xml;version=2.-1;type=obj_X", "invalid digit found in string"},
        {"application/x-resqml+xml;version=+2.0;type=obj_X", "2.0 obj_X"},
    };
    for (const auto& c : cases) {
        auto got = parse_content_type(c.text);
        std::string shown;
        // The error has to be ruled out first, since the other branches read through got. Versions
        // are dereferenced only once object_type is set, which relies on the parser filling the
        // three together.
        if (!got) shown = got.error().full();
        else if (!got->object_type) shown = "none";
        else shown = fmt::format("{}.{} {}", *got->_resqml_major_version, *got->_resqml_minor_version, *got->object_type);
        EXPECT_EQ(shown, c.result) << c.text;
    }
}

TEST(ResqmlEpc, RelationshipIds) {
    const char* uuid = "8be0e944-c927-11eb-b7c1-80e650222718";
    const std::string target = fmt::format("obj_IjkGridRepresentation_{}.xml", uuid);
    struct Case {
        std::string id;
        std::string target;
        std::string type;
        const char* result;  // "hdf5", "none" or the UUID
    };
    // An HDF5 link is recognised by the exact id Hdf5File or by the relationship type. A UUID may
    // stand in the id bare, after an underscore, before a suffix or in braces; for rId1 it comes
    // from the target's file name. Upper-case digits come back in lower case.
    const Case cases[] = {
        {"Hdf5File", "x.h5", "", "hdf5"},
        {"rId3", "x.h5", "http://schemas.energistics.org/package/2012/relationships/externalResource", "hdf5"},
        {std::string("_") + uuid, "", "", uuid},
        {uuid, "", "", uuid},
        {std::string("_") + uuid + "_extra", "", "", uuid},
        {"{8BE0E944-C927-11EB-B7C1-80E650222718}", "", "", uuid},
        {"rId1", target, "", uuid},
        {"rId1", "folder/" + target, "", uuid},
        {"rId1", "docProps/core.xml", "", "none"},
        {"hdf5file", "", "", "none"},
    };
    for (const auto& c : cases) {
        const auto got = parse_relationship_id(c.id, c.target, c.type);
        std::string shown = got.kind == RelationshipId::Kind::Hdf5File ? "hdf5"
                            : got.uuid                                  ? tev_helper::to_string(*got.uuid)
                                                                        : "none";
        EXPECT_EQ(shown, c.result) << c.id << " " << c.target;
    }
}

TEST(ResqmlEpc, PartNamesArePackagingEquivalent) {
    // A null second entry means the name is refused. In a/./b/../c.xml the dot is dropped and ..
    // removes b, leaving a/c.xml; in a/../../x.xml the second .. has nothing left to remove. The
    // %2E%2E row shows that escapes are decoded before dot segments are judged.
    const std::pair<const char*, const char*> cases[] = {
        {"/RESQML/Obj_A.xml", "resqml/obj_a.xml"},
        {"/a%20b/c.xml", "a b/c.xml"},
        {"a/./b/../c.xml", "a/c.xml"},
        {"/%5BContent_Types%5D.xml", "[content_types].xml"},
        {"/../x.xml", nullptr},
        {"a/../../x.xml", nullptr},
        {"%2E%2E/x.xml", nullptr},
    };
    for (const auto& [name, normal] : cases) {
        const auto got = normalize_part_name(name);
        if (!normal) {
            EXPECT_EQ(got, std::nullopt) << name;
        }
        else EXPECT_EQ(got, std::string(normal)) << name;
    }
}

class ResqmlPackages : public ::testing::Test {
protected:
    // GoogleTest runs this before each test of the fixture, and a fatal failure here keeps the
    // test body from running.
    void SetUp() override {
        dir_ = resqml_fixtures::packages("fixtures");
        ASSERT_FALSE(dir_.empty()) << "make_packages.py failed";
    }
    std::filesystem::path dir_;
};

// Every mended loader fault, each on the package real writers' forms.
TEST_F(ResqmlPackages, RealWritersFormsLoadAndABadPartCostsOnlyItself) {
    Capture capture;
    auto store = from_epc(dir_, "real_style.epc");
    ASSERT_TRUE(store) << store.error().full();

    // The eml proxy is stored, with its HDF5 relationship.
    const auto* hdf = store->find(id("8f0d7d33-0000-4000-8000-000000000001"));
    ASSERT_NE(hdf, nullptr);
    EXPECT_EQ(hdf->object.kind, ResqmlKind::EpcExternalPartReference);
    ASSERT_EQ(hdf->relationships.size(), 1U);
    EXPECT_EQ(hdf->relationships[0].id.kind, RelationshipId::Kind::Hdf5File);

    // A part in a folder finds its relationships beside it; "rId1" resolves
    // through its target.
    const auto* points = store->find(id("33333333-3333-4333-8333-333333333333"));
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->part_name, "RESQML/obj_PointSetRepresentation_33333333-3333-4333-8333-333333333333.xml");
    ASSERT_EQ(points->relationships.size(), 1U);
    EXPECT_EQ(points->relationships[0].id.uuid, id("22222222-2222-4222-8222-222222222222"));

    // An empty relationships part is an empty list; a missing one keeps
    // the object, with the INFO event.
    ASSERT_NE(store->find(id("11111111-1111-4111-8111-111111111111")), nullptr);
    EXPECT_TRUE(store->find(id("11111111-1111-4111-8111-111111111111"))->relationships.empty());
    const auto* grid2d = store->find(id("66666666-6666-4666-8666-666666666666"));
    ASSERT_NE(grid2d, nullptr);
    EXPECT_TRUE(grid2d->relationships.empty());
    EXPECT_TRUE(capture.has(Level::Info, "Orphaned relationship(66666666-6666-4666-8666-666666666666:"
                                         "obj_Grid2dRepresentation_66666666-6666-4666-8666-666666666666.xml: Part "
                                         "_rels/obj_Grid2dRepresentation_66666666-6666-4666-8666-666666666666.xml.rels "
                                         "is not in the package)"));

    // The failed part is left out with a warning naming part, type and
    // error; looking it up gives the reason.
    const Uuid broken = id("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
    EXPECT_EQ(store->find(broken), nullptr);
    // find gives just null for the failed part, while lookup hands back the parse error kept from
    // the load, here the missing Title.
    auto looked = store->lookup(broken);
    ASSERT_FALSE(looked);
    EXPECT_EQ(looked.error().full(),
              "Object aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa could not be read: missing field `Title`");
    EXPECT_TRUE(capture.has(Level::Warn, "Part /obj_PointSetRepresentation_aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.xml "
                                         "of type obj_PointSetRepresentation is left out: missing field `Title`"));

    // Skipped without failing: an absent non-RESQML part (INFO), an empty
    // part name (WARN), an unknown RESQML type (INFO).
    EXPECT_TRUE(capture.has(Level::Info, "Part docProps/missing.xml of [Content_Types].xml is not in the package"));
    EXPECT_TRUE(capture.has(Level::Warn, "has an empty name and is skipped"));
    bool unknown_type = false;
    // The type name sits in the event's tpe field and not in its message, so the events are
    // searched one by one. The field text keeps its quotation marks, hence the escaped quotes.
    for (const auto& e : capture.sink().events()) {
        if (e.message == "Unknown RESQML TYPE" && e.field("tpe") && *e.field("tpe") == "\"obj_WellboreFeature\"") {
            unknown_type = true;
        }
    }
    EXPECT_TRUE(unknown_type);
    // An exact total catches parts lost or stored by mistake that no lookup above names; it
    // changes whenever the fixture package gains or loses a readable object.
    EXPECT_EQ(store->size(), 18U);
    ASSERT_EQ(capture.sink().opened_spans().size(), 1U);
    EXPECT_EQ(capture.sink().opened_spans()[0].name, "from_epc");
}

TEST_F(ResqmlPackages, OfTwoPartsWithOneUuidTheLaterStaysAtItsPlace) {
    auto store = from_epc(dir_, "duplicate.epc");
    ASSERT_TRUE(store) << store.error().full();
    std::vector<std::string> order;
    // The visiting order is what is tested: the two parts sharing a UUID leave one object, which
    // carries the later part's name and is visited last, after the grid.
    store->for_each([&](const Uuid&, const StoredObject& s) { order.push_back(s.part_name); });
    ASSERT_EQ(order.size(), 3U);
    EXPECT_TRUE(order[2].starts_with("second_")) << order[2];
    EXPECT_TRUE(order[1].starts_with("obj_Grid2d")) << order[1];
}

// Packages built to exhaust a reader fail with a clear text and without
// reading what they announce.
TEST(ResqmlHostilePackages, FailClearlyInBoundedMemory) {
    const auto dir = resqml_fixtures::packages("hostile");
    ASSERT_FALSE(dir.empty()) << "make_packages.py failed";
    // Each text is searched for inside the full error, so context around it may change. many.epc
    // holds one entry more than the limit, 100001 against 100000, and so tests the boundary
    // itself.
    const std::pair<const char*, const char*> cases[] = {
        {"doctype.epc", "XML part [Content_Types].xml declares a DOCTYPE"},
        {"zero_gib.epc", "XML part [Content_Types].xml is larger than 64 MiB"},
        {"dotdot.epc", "Part name /../x.xml leaves the package"},
        {"encrypted.epc", "Encrypted part [Content_Types].xml is not supported"},
        {"many.epc", "The package has 100001 entries; at most 100000 are read"},
        {"no_types.epc", "Part [Content_Types].xml is not in the package"},
        {"not_a_zip.epc", "The package is no zip archive: Not a zip archive"},
    };
    for (const auto& [name, text] : cases) {
        auto got = from_epc(dir, name);
        ASSERT_FALSE(got) << name;
        EXPECT_NE(got.error().full().find(text), std::string::npos) << name << ": " << got.error().full();
    }
    // ru_maxrss is the process's high-water mark, so one reading after the loop covers every
    // package, along with whatever ran earlier in the same process. Linux counts it in kilobytes:
    // 512 * 1024 of them are 512 MiB.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    EXPECT_LT(usage.ru_maxrss, 512L * 1024) << "peak resident kilobytes";
}

} // namespace resqml_epc_test
