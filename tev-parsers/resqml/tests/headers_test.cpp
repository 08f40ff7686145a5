/*
 * Checks the listing of a RESQML package's representations. read_resqml_headers runs on a
 * generated package and on real ones with different requested geometry kinds, and shown flattens
 * each header into one line, so a whole listing is compared as a vector of strings, order
 * included. Messages about what was left out or changed kind are read from a Capture created
 * before the call. The date parser and the voxet check are also tested directly.
 */
#include "tev_parsers/resqml/headers.hpp"

#include <filesystem>
#include <map>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include "resqml_fixtures.hpp"
#include "tev_parsers/resqml/common.hpp"
#include "tev_parsers/resqml/ijk_grid.hpp"
#include "tev_parsers/resqml/properties.hpp"

namespace resqml_headers_test {

using namespace tev_parsers;
using namespace tev_parsers::resqml;
using resqml_fixtures::Capture;
using tev_helper::log::Level;

// "name kind code epsg [property alignment type ...] (uom pairs)" of one header.
std::string shown(const ModelHeader& h) {
    // A header without a reference system prints no-srs, one whose system has no EPSG code prints
    // none. Properties and text pairs follow in their stored order, so a changed order fails the
    // comparison. "tops 1 1 70000" is name tops, kind 1, code 1, EPSG 70000.
    std::string out = fmt::format("{} {} {} {}", h.name, static_cast<int>(h.geometry_kind), h.code,
                                  h.srs ? (h.srs->epsg ? std::to_string(*h.srs->epsg) : "none") : "no-srs");
    for (const auto& p : h.properties) out += fmt::format(" [{} {} {}]", p.name, p.alignment, name(p.type));
    for (const auto& [k, v] : h.text_pairs) out += fmt::format(" ({}={})", k, v);
    return out;
}

class ResqmlListing : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = resqml_fixtures::packages("fixtures");
        ASSERT_FALSE(dir_.empty()) << "make_packages.py failed";
    }
    std::filesystem::path dir_;
};

TEST_F(ResqmlListing, KindsOrderPropertiesUnitsAndGridRoads) {
    // The kind is the enumerator's number. Asking for voxets gives 5 for cube and bare, but
    // layered stays a structured grid, 6, because its K-gaps rule a voxet out.
    const std::vector<std::string> as_voxet{
        "tops 1 1 70000 (ProjectedUom=ft[US]) (VerticalUom=m)",
        "sticks 2 0 23031 (ProjectedUom=m) (VerticalUom=ft)",
        "top reservoir 3 0 23031 [depth 0 Float64] [zone 1 Int64] (ProjectedUom=m) (VerticalUom=ft)",
        "relief 8 0 23031 (ProjectedUom=m) (VerticalUom=ft)",
        "cube 5 0 23031 [facies 1 String] [codes 1 Int64] (ProjectedUom=m) (VerticalUom=ft)",
        "layered 6 0 23031 [porosity 0 Float64] (ProjectedUom=m) (VerticalUom=ft)",
        "bare 5 0 23031 (ProjectedUom=m) (VerticalUom=ft)",
    };
    Capture capture;
    auto voxets = read_resqml_headers(dir_, "real_style.epc", ReaderGeometryKind::Voxet);
    ASSERT_TRUE(voxets) << voxets.error().full();
    std::vector<std::string> got;
    for (const auto& h : *voxets) got.push_back(shown(h));
    EXPECT_EQ(got, as_voxet);
    // Properties on pillars or with several values per element are dropped with a warning, which
    // is why neither pillar dip nor velocity appears in the rows above.
    EXPECT_TRUE(capture.has(Level::Warn, "Property pillar dip (b0000004-0000-4000-8000-000000000004) on Pillars"));
    EXPECT_TRUE(capture.has(Level::Warn, "Property velocity has 3 values per element; only scalar properties are read"));
    EXPECT_TRUE(capture.has(Level::Warn, "relief (66666666-6666-4666-8666-666666666666) is listed without the "
                                         "attributes Author and Creation date"));

    // Any other requested kind takes every grid with pillar flags as SGrid
    // and leaves the bare grid out.
    auto sgrids = read_resqml_headers(dir_, "real_style.epc", ReaderGeometryKind::Tin);
    ASSERT_TRUE(sgrids);
    // Seven rows less bare leave six. bare comes last in the voxet listing, so cube keeps index 4;
    // the size is asserted first because that index is read next.
    ASSERT_EQ(sgrids->size(), 6U);
    EXPECT_EQ((*sgrids)[4].name, "cube");
    EXPECT_EQ((*sgrids)[4].geometry_kind, ReaderGeometryKind::SGrid);
    EXPECT_TRUE(capture.has(Level::Warn, "bare (99999999-9999-4999-8999-999999999999) is not listed: IJK grid must "
                                         "have PillarGeometryIsDefined in order to be parsed as an SGrid."));

    const auto& tops = (*voxets)[0];
    EXPECT_EQ(tops.optional_text, "33333333-3333-4333-8333-333333333333");
    ASSERT_EQ(tops.attributes.size(), 2U);
    EXPECT_EQ(tops.attributes[0].name, "Author");
    // std::get throws std::bad_variant_access if the value has another type, so this also checks
    // that the author is stored as text.
    EXPECT_EQ(std::get<std::string>(tops.attributes[0].value), "geologist");
    EXPECT_EQ(tops.attributes[1].name, "Creation date");
    EXPECT_EQ(tops.attributes[1].kind, static_cast<std::uint8_t>(ReaderAttributeKind::TimeStamp));
    // 2021-06-09T10:17:52Z; the sticks' zone-less time with a fraction is UTC.
    const auto& created = std::get<tev_helper::UtcDateTime>(tops.attributes[1].value);
    EXPECT_EQ(tev_helper::format_iso_utc(created), "2021-06-09T10:17:52");
    EXPECT_EQ(tev_helper::format_iso_utc(std::get<tev_helper::UtcDateTime>((*voxets)[1].attributes[1].value)),
              "2021-06-09T10:17:52.123");
    // Index 3 is relief, whose warning was checked above: both attributes are left out together,
    // and the header is still listed.
    EXPECT_TRUE((*voxets)[3].attributes.empty());
}

TEST(ResqmlDates, XsdDateTimes) {
    // Offsets are taken off to reach UTC: 05:06:07+01:00 becomes 04:06:07 and 05:06:07-00:30
    // becomes 05:36:07. A time without a zone counts as UTC, and the fraction .5 prints as .500.
    // The null rows must fail: another date format, 29 February in a year without one, a one-digit
    // offset hour, and a decimal point with no digits after it.
    const std::pair<const char*, const char*> cases[] = {
        {"2021-03-04T05:06:07Z", "2021-03-04T05:06:07"},
        {"2021-03-04 05:06:07+01:00", "2021-03-04T04:06:07"},
        {"2021-03-04t05:06:07.5-00:30", "2021-03-04T05:36:07.500"},
        {"2021-03-04T05:06:07", "2021-03-04T05:06:07"},
        {"04.03.2021", nullptr},
        {"2021-02-29T00:00:00Z", nullptr},
        {"2021-03-04T05:06:07+1:00", nullptr},
        {"2021-03-04T05:06:07. Z", nullptr},
    };
    for (const auto& [text, iso] : cases) {
        auto got = parse_xsd_date_time(text);
        if (!iso) {
            EXPECT_FALSE(got) << text;
            continue;
        }
        ASSERT_TRUE(got) << text << ": " << got.error().full();
        EXPECT_EQ(tev_helper::format_iso_utc(*got), iso) << text;
    }
}

TEST_F(ResqmlListing, VoxetRefusalsNameWhatSplitsTheGrid) {
    auto store = from_epc(dir_, "real_style.epc");
    ASSERT_TRUE(store);
    const auto* layered = store->find(*tev_helper::parse_uuid("88888888-8888-4888-8888-888888888888"));
    ASSERT_NE(layered, nullptr);
    // Called directly, the check returns its bare reason; reading a grid as a voxet puts "Cannot
    // parse IjkGrid as voxet" in front of it.
    auto refused = check_voxet_compatible(*layered->object.record, *store, layered->relationships);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full(), "IJK grid contains K-gaps: This grid cannot be parsed as a voxet.");
    const auto* cube = store->find(*tev_helper::parse_uuid("77777777-7777-4777-8777-777777777777"));
    EXPECT_TRUE(check_voxet_compatible(*cube->object.record, *store, cube->relationships));
}

// The packages another program wrote, read where they lie: every
// representation of each is listed, with its properties.
TEST(ResqmlRealPackages, EveryRepresentationIsListed) {
    FERROX_REAL_DATA_OR_SKIP(dir, "resqml");
    struct Case {
        const char* file;
        ReaderGeometryKind requested;
        std::vector<std::string> headers;
    };
    const std::string units = " (ProjectedUom=m) (VerticalUom=m)";
    // s_bend.epc is read under both requested kinds and must list the same headers, all of kind 6.
    // Its three grids share the name ROOT, so only position and properties tell them apart here.
    const Case cases[] = {
        {"block.epc", ReaderGeometryKind::Voxet,
         {"ROOT 6 0 none [ACTIVE 1 Int64] [NETGRS 1 Float64] [POROSITY 1 Float64] [PERMX 1 Float64] "
          "[PERMY 1 Float64] [PERMZ 1 Float64]" + units,
          "perturbed surface 8 0 none" + units, "random points defining a surface 1 0 none" + units,
          "delaunay triangulated surface 3 0 none" + units}},
        // The S-bend grid's nodes leave the lattice of its first cell: it is
        // the structured grid it is wherever it is listed.
        {"s_bend.epc", ReaderGeometryKind::Voxet,
         {"ROOT 6 0 none" + units, "ROOT 6 0 none [ACTIVE 1 Int64]" + units, "ROOT 6 0 none" + units}},
        {"s_bend.epc", ReaderGeometryKind::SGrid,
         {"ROOT 6 0 none" + units, "ROOT 6 0 none [ACTIVE 1 Int64]" + units, "ROOT 6 0 none" + units}},
        {"tic_tac_toe.epc", ReaderGeometryKind::Voxet,
         {"ROOT 5 0 none [DZ 1 Float64] [DY 1 Float64] [DX 1 Float64]" + units}},
    };
    for (const auto& c : cases) {
        // Created anew for each case, so that the counts of repeated warnings below cover one
        // listing only.
        Capture capture;
        auto got = read_resqml_headers(dir, c.file, c.requested);
        if (std::string_view(c.file) == "s_bend.epc" && c.requested == ReaderGeometryKind::Voxet) {
            EXPECT_TRUE(capture.has(Level::Info, "ROOT (8be0e944-c927-11eb-b7c1-80e650222718) is listed as a structured "
                                                 "grid: Cannot parse IjkGrid as voxet. Try parsing as SGrid.: node (50, 0, "
                                                 "0) lies off the lattice of cell (0, 0, 0)"));
        }
        ASSERT_TRUE(got) << c.file << ": " << got.error().full();
        // Each wellbore representation the listing leaves out is named once,
        // whatever kind is asked; so is every other one left out.
        if (std::string_view(c.file) == "s_bend.epc") {
            // Keyed by the whole log line: a representation reported twice in the same words
            // raises its count to 2 and fails the check below.
            std::map<std::string, int> named;
            for (const auto& l : capture.lines(Level::Warn)) {
                if (l.find("is not listed") != std::string::npos) ++named[l];
            }
            int wellbores = 0;
            for (const auto& [line, n] : named) {
                EXPECT_EQ(n, 1) << line;
                // The closing reason has wellbore in lower case, so the case-sensitive search for
                // Wellbore needs a match elsewhere in the line.
                if (line.find("Wellbore") != std::string::npos &&
                    line.ends_with("is not listed: RESQML wellbore representations are not read")) {
                    ++wellbores;
                }
            }
            EXPECT_EQ(wellbores, 16);
        }
        std::vector<std::string> listed;
        for (const auto& h : *got) {
            listed.push_back(shown(h));
            // A UUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
            EXPECT_EQ(h.optional_text->size(), 36U);
            ASSERT_EQ(h.attributes.size(), 2U) << c.file;
            EXPECT_EQ(h.attributes[0].name, "Author");
            EXPECT_FALSE(std::get<std::string>(h.attributes[0].value).empty());
        }
        EXPECT_EQ(listed, c.headers) << c.file;
    }
}

} // namespace resqml_headers_test
