// Header values and the header block: colours, integers, the z table
// against the three domain requirements, and the flag keywords per kind.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tev_parsers/gocad/header_info.hpp"
#include "tev_parsers/gocad/records.hpp"

namespace {

using namespace tev_parsers::gocad;

// The text gives red, green, blue and then an optional alpha, while the initialisers of Color here
// put alpha first. "0.5 0.25 1 0.5" therefore becomes {0.5, 0.5, 0.25, 1}, and a missing fourth
// number means alpha 1.
TEST(GocadHeaderValues, Colours) {
    struct Case {
        const char* text;
        tev_geometry::Color color;
    };
    // Hex digits are read in pairs and divided by 255, so "#ff8000" gives 255/255, 128/255 and 0.
    // Both letter cases are taken, and text after the colour does not make it fail.
    for (const auto& c : std::vector<Case>{{"1 0 0 0.5", {0.5F, 1, 0, 0}},
                                           {"1 0 0", {1, 1, 0, 0}},
                                           {"1 0 0 ", {1, 1, 0, 0}},
                                           {"0.5 0.25 1 0.5", {0.5F, 0.5F, 0.25F, 1}},
                                           {"#ff8000", {1, 1, 128.0F / 255.0F, 0}},
                                           {"#FF8000 trailing", {1, 1, 128.0F / 255.0F, 0}}}) {
        const auto got = parse_color(c.text);
        // ASSERT leaves the test before *got is read from a failed result. The streamed operands
        // are evaluated only when the check fails, so error() is not called on a success.
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.color) << c.text;
    }
    struct Bad {
        const char* text;
        const char* message;
    };
    // The full message is compared, including the input text it quotes. For "#12" that text is
    // empty, while "1 0" is quoted whole, so a change in how the parser consumes its input shows
    // up here.
    for (const auto& c : std::vector<Bad>{
             {"red", "Cannot read the colour with parse_color: Char (input: red)"},
             {"#12", "Cannot read the colour with parse_color: HexDigit (input: )"},
             {"#zz0000", "Cannot read the colour with parse_color: IsA (input: zz)"},
             {"1 0", "Cannot read the colour with parse_color: Incomplete(Unknown) (input: 1 0)"},
             {"", "Cannot read the colour with parse_color: Incomplete(Unknown) (input: )"}}) {
        const auto got = parse_color(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(GocadHeaderValues, Integers) {
    // A leading plus sign is allowed, and the range is that of a signed 64-bit integer, down to
    // its lowest value.
    EXPECT_EQ(parse_header_integer("+42"), 42);
    EXPECT_EQ(parse_header_integer("-9223372036854775808"), INT64_MIN);
    // The whole text has to be the number: a blank on either side, a fraction or a lone sign gives
    // nullopt. 9223372036854775808 is one above the largest 64-bit value and is refused, not
    // wrapped.
    for (const char* bad : {"", " 1", "9223372036854775808", "+", "1.5", "1 "}) {
        EXPECT_EQ(parse_header_integer(bad), std::nullopt) << bad;
    }
}

TEST(GocadHeaderValues, NameAndSplitFaceHeader) {
    EntryMap m;
    m.insert("Name", "x");
    // The key is matched with its case: "Name" alone does not count as a name, and the later
    // lower-case "name" is found beside it.
    EXPECT_EQ(header_name(m), std::nullopt);
    m.insert("name", "y");
    EXPECT_EQ(header_name(m), "y");
    // 0xFF cannot occur in UTF-8, so the owned copy holds the replacement character U+FFFD, the
    // bytes EF BF BD, in its place.
    EXPECT_EQ(SplitFaceHeader::to_owned("a\xff", 3, true), (SplitFaceHeader{"a\xEF\xBF\xBD", 3, true}));
}

// Parses header lines into records (texts stay in `text`).
std::vector<GocadRecord> records_of(const std::string& text) {
    std::vector<GocadRecord> out;
    std::string_view s = text;
    while (!s.empty()) {
        auto p = parse_record(s);
        EXPECT_EQ(p.status, ParseStatus::Matched) << s;
        if (!p.matched()) break;
        out.push_back(p.value);
        s = p.rest;
    }
    return out;
}

TEST(GocadHeaderBlock, ZTable) {
    const std::string height_ok;
    const char* unit_message_m = "Feature z-axis unit (m) is incompatible with feature class.";
    const char* unit_message_ms = "Feature z-axis unit (ms) is incompatible with feature class.";
    const char* unit_message_s = "Feature z-axis unit (s) is incompatible with feature class.";
    const char* time_needs_depth =
        "Temporal z-axis is required for this feature class, therefore ZPOSITIVE should be \"Depth\", but is not.";
    const char* ms_needs_depth = "Feature z-axis unit is \"ms\" or \"s\" therefore ZPOSITIVE should be \"Depth\", but is not.";
    const char* elevation_temporal =
        "Feature ZPositive is \"Elevation\". This is incompatible with feature classes with temporal z-axis";
    // One row holds three expectations, one per requirement. z_factor and temporal are compared
    // only for the read without a requirement, so in rows where that read fails their values are
    // not looked at.
    struct Case {
        std::string lines;
        std::optional<double> z_factor;  // with no requirement, when it passes
        bool temporal;
        std::string height;  // "" = success
        std::string time;
        std::string none;
    };
    // Elevation gives the factor 1 and Depth -1. Seconds are scaled by 1000 as well, hence -1000
    // for "m m s" with Depth. The third unit is the one for z, so a fourth changes nothing. Lines
    // take effect in order and the first offending one gives the message: under Time, "m m s"
    // before Elevation reports the temporal clash, while Elevation before "m m s" is already
    // refused for not being Depth.
    const std::vector<Case> cases{
        {"AXIS_UNIT m m m\nZPOSITIVE Elevation\n", 1.0, false, "", unit_message_m, ""},
        {"AXIS_UNIT m m m\nZPOSITIVE Depth\n", -1.0, false, "", unit_message_m, ""},
        {"AXIS_UNIT m m m\n", std::nullopt, false, "", unit_message_m, ""},
        {"ZPOSITIVE Elevation\n", 1.0, false, "", time_needs_depth, ""},
        {"AXIS_UNIT m m ms\nZPOSITIVE Depth\n", -1.0, true, unit_message_ms, "", ""},
        {"AXIS_UNIT m m ms\nZPOSITIVE Elevation\n", std::nullopt, true, unit_message_ms, ms_needs_depth, ms_needs_depth},
        {"AXIS_UNIT m m s\nZPOSITIVE Depth\n", -1000.0, true, unit_message_s, "", ""},
        {"AXIS_UNIT m m s\nZPOSITIVE Elevation\n", std::nullopt, true, unit_message_s, elevation_temporal,
         elevation_temporal},
        {"ZPOSITIVE Elevation\nAXIS_UNIT m m s\n", std::nullopt, false, elevation_temporal, time_needs_depth,
         elevation_temporal},
        {"ZPOSITIVE elevation\n", 1.0, false, "", time_needs_depth, ""},
        {"ZPOSITIVE Up\n", -1.0, false, "", "", ""},
        {"AXIS_UNIT m m\n", std::nullopt, false, "The geometry contains fewer than 3 axis units.",
         "The geometry contains fewer than 3 axis units.", "The geometry contains fewer than 3 axis units."},
        {"AXIS_UNIT m m ms km\n", std::nullopt, true, unit_message_ms, "", ""},
        {"ZPOSITIVE Elevation\nZPOSITIVE Elevation\n", std::nullopt, false, elevation_temporal, time_needs_depth,
         elevation_temporal},
    };
    for (const auto& c : cases) {
        // A named HEADER precedes the lines under test, because without one read_header fails
        // before the z-axis rules matter. The string is a local of the loop body, so it stays
        // alive for all three reads of its records.
        const std::string text = "HEADER {\nname:a\n}\n" + c.lines;
        const auto records = records_of(text);
        for (auto [domain, expected] :
             std::vector<std::pair<std::optional<ZAxisDomain>, std::string>>{{ZAxisDomain::Height, c.height},
                                                                              {ZAxisDomain::Time, c.time},
                                                                              {std::nullopt, c.none}}) {
            const auto info = read_header(records, domain, GocadKind::TSurf);
            if (expected.empty()) {
                ASSERT_TRUE(info) << c.lines << info.error().message();
                if (!domain) {
                    // The "ms"+Depth row keeps -1 from the Depth line.
                    EXPECT_EQ(info->z_factor, c.z_factor) << c.lines;
                    EXPECT_EQ(info->temporal_z_axis, c.temporal) << c.lines;
                }
            } else {
                ASSERT_FALSE(info) << c.lines;
                EXPECT_EQ(info.error().message(), expected) << c.lines;
            }
        }
    }
}

TEST(GocadHeaderBlock, NamesAndRegionsAndFlags) {
    auto r = read_header(records_of("NAME a\n"), std::nullopt, GocadKind::TSurf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "No Header found");
    // With several HEADER blocks the last one has to carry the name: a name in the first does not
    // make up for a second without one. The next case is the reverse, where the second block
    // supplies "b" after an empty name.
    r = read_header(records_of("HEADER {\nname:a\n}\nHEADER {\ncolor:1 0 0\n}\n"), std::nullopt, GocadKind::TSurf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no name in header found");
    r = read_header(records_of("HEADER {\nname:\n}\nHEADER {\nname:b\n}\n"), std::nullopt, GocadKind::TSurf);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "b");

    // For a Voxet the plain FLAGS_ lines describe the region flags, and REGION_FLAGS_FILE does not
    // replace the file they set. Of the three REGION lines only "A 1" is kept, since B has no
    // number and C has one that does not read. PROP_ALIGNMENT leaves the alignment Unset.
    const std::string voxet =
        "HEADER {\nname:v\n}\nREGION A 1\nREGION B\nREGION C x\nFLAGS_FILE v_flags@@\nFLAGS_ESIZE 4\n"
        "FLAGS_OFFSET 1\nFLAGS_BIT_LENGTH 10\nFLAGS_ARRAY_LENGTH 8\nREGION_FLAGS_FILE other@@\nPROP_ALIGNMENT POINTS\n";
    r = read_header(records_of(voxet), std::nullopt, GocadKind::Voxet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->regions, (std::vector<std::pair<std::string, std::int64_t>>{{"A", 1}}));
    EXPECT_EQ(r->region_flags_file, "v_flags@@");
    EXPECT_EQ(r->flag_esize, 4);
    EXPECT_EQ(r->flag_offset, 1);
    EXPECT_EQ(r->node_flags_offset, std::nullopt);
    EXPECT_EQ(r->prop_alignment, PropAlignment::Unset);
    EXPECT_TRUE(r->has_regions());

    // For an SGrid the same keywords split in two: FLAGS_FILE and FLAGS_OFFSET fill the node
    // fields, REGION_FLAGS_FILE the region one. Both element size lines share flag_esize, so the
    // later 1 replaces 4. Once CELLS has been read, a following "points" does not undo it.
    const std::string sgrid =
        "HEADER {\nname:s\n}\nFLAGS_FILE s_flags@@\nFLAGS_ESIZE 4\nFLAGS_OFFSET 2\nREGION_FLAGS_FILE s_regions@@\n"
        "REGION_FLAGS_ESIZE 1\nPROP_ALIGNMENT points\nPROP_ALIGNMENT CELLS\nPROP_ALIGNMENT points\n";
    r = read_header(records_of(sgrid), std::nullopt, GocadKind::SGrid);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->node_flags_file, "s_flags@@");
    EXPECT_EQ(r->region_flags_file, "s_regions@@");
    EXPECT_EQ(r->flag_esize, 1);
    EXPECT_EQ(r->node_flags_offset, 2);
    EXPECT_EQ(r->flag_offset, std::nullopt);
    EXPECT_EQ(r->prop_alignment, PropAlignment::Cells);

    // A value that does not read clears the field.
    r = read_header(records_of("HEADER {\nname:v\n}\nFLAGS_ESIZE 4\nFLAGS_ESIZE x\n"), std::nullopt, GocadKind::Voxet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->flag_esize, std::nullopt);
}

// The table is built from sided_face_sets alone and looked up by face name: F and G make its two
// entries, and H from face_sets stays out.
TEST(GocadHeaderBlock, SplitFaceTable) {
    GocadGeomInfo info = GocadGeomInfo::create(GocadKind::SGrid);
    info.sided_face_sets.insert({true, "F", 2});
    info.sided_face_sets.insert({true, "G", 1});
    info.face_sets.insert({false, "H", 1});
    const auto table = split_face_table(info);
    EXPECT_EQ(table.size(), 2U);
    EXPECT_EQ(table.at("F").count, 2);
}

} // namespace
