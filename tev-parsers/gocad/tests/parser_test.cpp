// A GOCAD file read whole (no byte range): every object of one kind is a
// part of the one collection, each part as that object reads alone by the
// range the listing gives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gocad_fixtures.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {
namespace whole_file {

using namespace tev_parsers::gocad;
using tev_testing::run;

// A part as text, its name left out: kind, points, elements, grid frame
// and every column with its alignment and rows.
std::string part_text(const tev_geometry::BufferedGeometry& part) {
    // The part is wrapped in a collection of its own because test::dump takes a whole collection.
    // The origin and, for voxets, the frame and columns are then appended, so two parts that
    // differ in any of these give different texts.
    tev_geometry::ReadableSubdividedGeometry one;
    one.parts.push_back(part);
    std::string out = test::dump(one, false);
    const tev_geometry::CommonData& meta = part.metadata();
    out += fmt::format("origin {} {} {}\n", meta.origin.x, meta.origin.y, meta.origin.z);
    // get_if yields null for a part of another kind, so parts that are no voxets end with their
    // origin line.
    if (const auto* v = part.get_if<tev_geometry::GeometryKind::Voxet>()) {
        const auto& o = v->orientation;
        out += fmt::format("bounds {} {} {} - {} {} {}; u {} {} {}; v {} {} {}; w {} {} {}\n", v->bounds.lower.x,
                           v->bounds.lower.y, v->bounds.lower.z, v->bounds.upper.x, v->bounds.upper.y,
                           v->bounds.upper.z, o.u_direction.u, o.u_direction.v, o.u_direction.w, o.v_direction.u,
                           o.v_direction.v, o.v_direction.w, o.w_direction.u, o.w_direction.v, o.w_direction.w);
        // Alignment has to be in the text: a cell column and a point column with equal rows would
        // otherwise compare as the same.
        for (const auto& c : meta.properties) {
            out += fmt::format("  column {} {} {}\n", c.name(),
                               c.alignment == tev_geometry::MeshPropertyAlignment::Primitive ? "cells" : "points",
                               test::column_text(c));
        }
    }
    return out;
}

// Default options read the whole file; a byte range in them reads one object. The parse is driven
// to its end by run, so a caller gets the finished collection or the error.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(const tev_testing::TempDir& dir,
                                                                  const std::string& file, GocadReadOptions options) {
    return run(GocadParser(std::move(options)).parse(dir.path(), file, tev_parsers::MemorySink{}));
}

// Builds one complete TSurf object with two TFACE blocks, which is why a surface's name stands
// twice in the expected part names. `properties` holds names parted by single blanks, and `values`
// is the row text repeated on all six vertices, so it needs one word per name.
std::string tsurf(std::string_view name, std::string_view properties, std::string_view values, double z) {
    std::string out = fmt::format("GOCAD TSurf 1\nHEADER {{\nname:{}\n}}\n", name);
    if (!properties.empty()) {
        // The number of columns is the number of blanks plus one: "a b" has one blank, so n is 2
        // and the lines become "ESIZES 1 1" and "NO_DATA_VALUES -99999 -99999". A doubled blank
        // between names would count a column too many.
        const auto n = static_cast<std::size_t>(std::count(properties.begin(), properties.end(), ' ') + 1);
        std::string esizes, no_data;
        for (std::size_t i = 0; i < n; ++i) {
            esizes += " 1";
            no_data += " -99999";
        }
        // No blank follows ESIZES or NO_DATA_VALUES in the format, since the loop put one in front
        // of each entry.
        out += fmt::format("PROPERTIES {}\nESIZES{}\nNO_DATA_VALUES{}\n", properties, esizes, no_data);
    }
    // Vertex ids go on across the two faces without clashing: 1, 2, 3 in the first and 11, 12, 13
    // in the second. The face number is also the y coordinate, so the two parts differ in their
    // points.
    for (int f = 0; f < 2; ++f) {
        out += "TFACE\n";
        for (int i = 1; i <= 3; ++i) {
            // Vertices with values need the PVRTX keyword. Without properties the line is a VRTX
            // whose empty `values` leaves just a trailing blank.
            out += fmt::format("{} {} {} {} {} {}\n", properties.empty() ? "VRTX" : "PVRTX", 10 * f + i, i, f, z,
                               values);
        }
        out += fmt::format("TRGL {} {} {}\n", 10 * f + 1, 10 * f + 2, 10 * f + 3);
    }
    // The closing END line lets objects be joined by plain concatenation, and makes the size of
    // one text the byte at which the next object starts.
    return out + "END\n";
}

// One ILINE, so this object adds a single part between the surfaces' pairs.
const std::string kTracePLine = "GOCAD PLine 1\nHEADER {\nname:trace\n}\nILINE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nSEG 1 2\nEND\n";
// An object of a kind that is not read. Beside readable objects it is left out with a warning; as
// the sole object of a file it makes the read fail, as the kinds test below checks.
const std::string kWellObject = "GOCAD Well 1\nHEADER {\nname:w1\n}\nEND\n";

TEST(GocadWholeFile, EveryObjectOfAKindReadIsAPart) {
    tev_testing::TempDir dir;
    // The voxet texts name data files beside them, so these have to be in the folder before the
    // first read.
    tev_testing::write_numpy_files(dir.path(), std::string(test::kTwoVoxetFiles));
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> part_names;       // of the whole read, in order
        std::vector<std::string> left_out;          // kinds named by a WARN
    };
    // Part names follow file order, not kind. In the fourth case the points come first, then the
    // surface twice for its two TFACE blocks, then the two voxets.
    const std::vector<Case> cases{
        {"two voxets over one frame", std::string(test::kTwoVoxets), {"cells", "nodes"}, {}},
        {"two surfaces with their own columns",
         tsurf("top", "a", "1.5", 0) + tsurf("base", "a b", "2.5 7", -10),
         {"top", "top", "base", "base"},
         {}},
        {"a line between surfaces", tsurf("top", "", "", 0) + kTracePLine + tsurf("base", "", "", -10),
         {"top", "top", "trace", "base", "base"},
         {}},
        {"points, a surface and two voxets",
         "GOCAD VSet 1\nHEADER {\nname:pts\n}\nPROPERTIES d\nNO_DATA_VALUES -99999\nESIZES 1\nPVRTX 1 0 0 0 4\n"
         "PVRTX 2 1 1 1 5\nEND\n" + tsurf("top", "a", "1.5", 0) + std::string(test::kTwoVoxets),
         {"pts", "top", "top", "cells", "nodes"},
         {}},
        {"a well before a surface", kWellObject + tsurf("top", "a", "3", 0) + tsurf("base", "a", "4", 1),
         {"top", "top", "base", "base"},
         {"Well"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same file, so the listing and the reads further down see this
        // case's text.
        tev_testing::write_file(dir / "model.gp", c.text);
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        auto whole = read(dir, "model.gp", {});
        // The sink is shared by the whole process. It is taken out before the first ASSERT, which
        // may return early, and before the single-object reads, whose warnings would otherwise
        // join the count.
        tev_helper::log::set_sink(nullptr);
        ASSERT_TRUE(whole) << whole.error().full();
        ASSERT_EQ(whole->parts.size(), c.part_names.size());
        // The collection is named after the first object that was read: with the well in front the
        // name is "top", not "w1".
        EXPECT_EQ(whole->metadata.name, c.part_names.front());
        for (std::size_t i = 0; i < c.part_names.size(); ++i) {
            EXPECT_EQ(whole->parts[i].metadata().name, c.part_names[i]) << i;
        }
        const auto warnings = capture->lines(tev_helper::log::Level::Warn);
        // For cases with an empty `left_out` this also demands that the read gave no warning at
        // all.
        ASSERT_EQ(warnings.size(), c.left_out.size()) << fmt::format("{}", fmt::join(warnings, "\n"));
        for (std::size_t i = 0; i < c.left_out.size(); ++i) {
            EXPECT_NE(warnings[i].find(fmt::format("Left out the GOCAD {} object at byte", c.left_out[i])),
                      std::string::npos)
                << warnings[i];
        }

        // Each object the listing names reads alone as the parts it gave.
        auto listed = parse_gocad_headers(dir.path(), "model.gp", tev_parsers::ReaderGeometryKind::Undefined);
        ASSERT_TRUE(listed) << listed.error().full();
        // Runs on across the listed objects, so the parts read alone, laid end to end, have to
        // match the whole read in order. The well must be absent from the listing, since reading
        // it alone would fail the ASSERT below.
        std::size_t next = 0;
        for (const auto& h : *listed) {
            auto alone = read(dir, "model.gp",
                              {static_cast<std::uint64_t>(h.byte_range.first),
                               static_cast<std::uint64_t>(h.byte_range.second), {}, std::nullopt});
            ASSERT_TRUE(alone) << h.name << ": " << alone.error().full();
            for (const auto& part : alone->parts) {
                ASSERT_LT(next, whole->parts.size());
                EXPECT_EQ(part_text(whole->parts[next]), part_text(part)) << h.name << " part " << next;
                ++next;
            }
        }
        // Catches parts of the whole read that no listed object accounts for.
        EXPECT_EQ(next, whole->parts.size());
    }

    // A later object's parts keep its own colour.
    tev_testing::write_file(dir / "colours.ts", tsurf("top", "", "", 0) +
                                                    "GOCAD TSurf 1\nHEADER {\nname:base\n*solid*color:#ff0000\n}\n"
                                                    "TFACE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\nEND\n");
    auto coloured = read(dir, "colours.ts", {});
    ASSERT_TRUE(coloured) << coloured.error().full();
    // Two parts come from "top" and one from "base", so index 2 is the coloured object.
    ASSERT_EQ(coloured->parts.size(), 3U);
    const auto colour_of = [](const tev_geometry::BufferedGeometry& part) {
        return tev_geometry::attribute_lookup(part.metadata().attributes, tev_geometry::ObjectAttributeKey::Kind::Color);
    };
    // The first surface sets no colour and must not pick up the one of the object after it.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(colour_of(coloured->parts[0])));
    EXPECT_EQ(std::get<tev_geometry::Color>(colour_of(coloured->parts[2])), *parse_color("#ff0000"));

    // The two voxets are one grid to a writer: the node part's samples lie
    // on the cell part's corners.
    tev_testing::write_file(dir / "two.vo", test::kTwoVoxets);
    auto two = read(dir, "two.vo", {});
    ASSERT_TRUE(two) << two.error().full();
    EXPECT_TRUE(tev_geometry::parts_over_one_grid(*two));
    EXPECT_EQ(two->parts[0].metadata().properties[0].alignment, tev_geometry::MeshPropertyAlignment::Primitive);
    EXPECT_EQ(two->parts[1].metadata().properties[0].alignment, tev_geometry::MeshPropertyAlignment::Vertex);
}

// A byte range still reads that object alone; a failing later object
// fails the read, naming where it starts.
TEST(GocadWholeFile, ARangeReadsOneObjectAndALaterFaultFailsTheRead) {
    tev_testing::TempDir dir;
    const std::string first = tsurf("top", "a", "1", 0);
    const std::string broken = "GOCAD TSurf 1\nHEADER {\nname:broken\n}\nTFACE\nVRTX 1 0 0 0\nTRGL 1 2 3\nEND\n";
    tev_testing::write_file(dir / "model.ts", first + broken);
    // The range covers just the first object, so the broken one behind it does not matter here.
    auto alone = read(dir, "model.ts", {0, first.size(), {}, std::nullopt});
    ASSERT_TRUE(alone) << alone.error().full();
    EXPECT_EQ(alone->parts.size(), 2U);
    // The broken object's triangle names vertices 2 and 3, which it does not define. It starts
    // right after the first text, hence the offset first.size() in the message.
    auto whole = read(dir, "model.ts", {});
    ASSERT_FALSE(whole);
    EXPECT_NE(whole.error().full().find(fmt::format("GOCAD object at byte {}", first.size())), std::string::npos)
        << whole.error().full();
}

// The kinds of the README: VSet, PLine, TSurf, TSolid, Voxet, GSurf and
// SGrid read into their geometry; an object of any other kind (Well, a
// group) and a grid whose values lie in an ASCII_DATA_FILE are refused
// with a text that names the kind.
TEST(GocadKinds, EveryKindTheReadmeNamesIsReadOrRefusedByName) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), std::string(test::kTwoVoxetFiles));
    // The GSurf has AXIS_N 3 2, so its height file holds 3 x 2 = 6 values of four bytes, matching
    // PROP_ESIZE 4.
    tev_testing::write_numpy_files(dir.path(), R"({"gs_z@@": [{"dtype": ">f4", "values": [1, 2, 3, 4, 5, 6]}],
        "sg_points@@": [{"dtype": ">f4", "arange": [0, 24, 1000]}]})");
    const std::string gsurf = "GOCAD GSurf 1\nHEADER {\nname:top\n}\nORIGIN 10 20 30\nAXIS_U 1 0 0\nAXIS_V 0 1 0\n"
                              "AXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 2 1 0\nAXIS_N 3 2\nPROPERTY 1 Z\nPROP_ESIZE 1 4\n"
                              "PROP_ETYPE 1 IEEE\nPROP_FILE 1 gs_z@@\nEND\n";
    // Left without its END line, so that a case can close it as it is or add an ASCII_DATA_FILE
    // line first.
    const std::string sgrid = "GOCAD SGrid 1\nHEADER {\nname:sg\n}\nAXIS_N 2 2 2\nPROP_ALIGNMENT POINTS\nPOINTS_FILE sg_points@@\n";
    const std::string ascii_voxet = "GOCAD Voxet 1\nHEADER {\nname:v\n}\nAXIS_O 0 0 0\nAXIS_U 1 0 0\nAXIS_V 0 1 0\n"
                                    "AXIS_W 0 0 1\nAXIS_MIN 0 0 0\nAXIS_MAX 1 1 1\nAXIS_N 2 2 2\n"
                                    "ASCII_DATA_FILE values.txt\nEND\n";
    // The text file exists, so the refusals below cannot come from a missing file.
    tev_testing::write_file(dir / "values.txt", "0 0 0 1\n");
    struct Case {
        const char* file;
        std::string text;
        std::optional<tev_geometry::GeometryKind> reads;
        const char* refusal;  // a text the refusal holds, naming the kind
    };
    using K = tev_geometry::GeometryKind;
    // The "a.gs" case cuts the last four bytes, "END\n", off the readable GSurf, so that the added
    // ASCII_DATA_FILE line still falls inside the object.
    const Case cases[] = {
        {"v.vs", std::string(test::kVSet), K::PointSet, ""},
        {"l.pl", std::string(test::kPLine), K::MultiLine, ""},
        {"t.ts", std::string(test::kTSurf), K::Tin, ""},
        {"s.so", std::string(test::kTSolid), K::Tetrahedral, ""},
        {"two.vo", std::string(test::kTwoVoxets), K::Voxet, ""},
        {"g.gs", gsurf, K::ElevationGrid, ""},
        {"g.sg", sgrid + "END\n", K::SGrid, ""},
        {"a.sg", sgrid + "ASCII_DATA_FILE values.txt\nEND\n", std::nullopt, "ASCII_DATA_FILE SGrids are not supported"},
        {"a.gs", gsurf.substr(0, gsurf.size() - 4) + "ASCII_DATA_FILE values.txt\nEND\n", std::nullopt,
         "ASCII_DATA_FILE GSurfs are not supported"},
        {"w.wl", kWellObject, std::nullopt, "GOCAD Well objects are not read"},
        {"h.gp", "GOCAD HomogeneousGroup 1\nHEADER {\nname:g\n}\nEND\n", std::nullopt,
         "GOCAD HomogeneousGroup objects are not read"},
        {"a.vo", ascii_voxet, std::nullopt, "ASCII_DATA_FILE voxets are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        tev_testing::write_file(dir / c.file, c.text);
        auto g = read(dir, c.file, {});
        if (c.reads) {
            ASSERT_TRUE(g) << g.error().full();
            // A collection without parts would pass the loop below without a single check.
            ASSERT_FALSE(g->parts.empty());
            for (const auto& part : g->parts) EXPECT_EQ(part.kind(), *c.reads);
        } else {
            ASSERT_FALSE(g);
            EXPECT_NE(g.error().full().find(c.refusal), std::string::npos) << g.error().full();
        }
    }
}

} // namespace whole_file
} // namespace
