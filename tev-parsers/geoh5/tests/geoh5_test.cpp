/*
 * Runs the geoh5 reader against real HDF5 files that a Python script writes once for the suite,
 * and compares what comes back as text. Most tests take one path: a file name and an object path
 * go through the fixture's read into memory, and dump turns the geometry into lines that are
 * matched whole, by prefix or by substring. Listings through parse_header are checked separately,
 * since they describe objects without giving their points or values. A second sink, which lacks
 * the in-place interfaces, sends the same objects down the slab route so that both routes can be
 * held against each other. The files are shared by the tests and stay on disk until the suite is
 * torn down.
 */
#include "tev_parsers/geoh5/parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <hdf5.h>

#include "tev_helper/memory_budget.hpp"
#include "tev_parsers/gocad/mesh.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

using tev_parsers::ReaderGeometryKind;
using tev_parsers::geoh5::Geoh5Parser;
namespace helper = tev_parsers::geoh5::helper;

// Group and object names carry their own braces, which is harmless because they are arguments and
// not part of the format string: "{g1}" and "{pts}" give /GEOSCIENCE/Groups/{g1}/Objects/{pts}.
std::string object_path(std::string_view group, std::string_view object) {
    return fmt::format("/GEOSCIENCE/Groups/{}/Objects/{}", group, object);
}

// Turns one column value into text by the alternative the variant holds. Text is quoted, so an
// empty string prints as '' and stays distinct from a missing value, which prints as None.
std::string value_text(const tev_geometry::PropertyValue& v) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<O, std::optional<std::string>>) {
                return o ? fmt::format("'{}'", *o) : "None";
            } else if constexpr (std::is_same_v<O, std::optional<std::int64_t>> ||
                                 std::is_same_v<O, std::optional<double>> || std::is_same_v<O, std::optional<float>>) {
                return o ? fmt::format("{}", *o) : "None";
            } else {
                // Value kinds without a branch above all print as the same mark, so a comparison
                // cannot tell their values apart. A test for such a kind needs its own branch
                // first.
                return "?";
            }
        },
        v.value);
}

// A read as text: name, attribute count, each part's kind, points,
// elements and columns (name, alignment, values).
std::string dump(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::string out = fmt::format("{} attributes={}\n", g.metadata.name, g.metadata.attributes.size());
    for (const auto& part : g.parts) {
        std::visit(
            [&](const auto& payload) {
                using T = std::decay_t<decltype(payload)>;
                // Only these three payloads have the members used below. The test is made at
                // compile time, so the visitor still compiles for the other alternatives of the
                // variant, which fall to the last branch.
                if constexpr (std::is_same_v<T, tev_geometry::BufferedPointSet> ||
                              std::is_same_v<T, tev_geometry::LineMesh> || std::is_same_v<T, tev_geometry::TinMesh>) {
                    out += fmt::format("part {}\n", tev_geometry::kind_name(part.kind()));
                    for (const auto& p : payload.points) out += fmt::format(" p {} {} {}\n", p.x, p.y, p.z);
                    // A point set has no elements to print, so its points are followed directly by
                    // its columns. The other two print their vertex indices, two for a line cell
                    // and three for a triangle.
                    if constexpr (!std::is_same_v<T, tev_geometry::BufferedPointSet>) {
                        for (const auto& e : payload.primitives) out += fmt::format(" e {}\n", fmt::join(e.vertices, " "));
                    }
                    // Columns print in stored order, so the expected texts also fix the order of
                    // the data. An alignment other than Vertex prints as "cell".
                    for (const auto& c : payload.metadata.properties) {
                        out += fmt::format(" {} {}:", c.name(),
                                           c.alignment == tev_geometry::MeshPropertyAlignment::Vertex ? "vertex" : "cell");
                        for (std::size_t i = 0; i < c.len(); ++i) out += " " + value_text(tev_geometry::value_at(c, i));
                        out += "\n";
                    }
                } else {
                    out += "other part\n";
                }
            },
            part.variant());
    }
    return out;
}

// Owns the directory of generated files for the whole suite. The tests only add to it or read from
// it, so they do not depend on the order in which they run.
class Geoh5Files : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tev_testing::TempDir("tev-geoh5");
        // The script gets the directory as its one argument and fills it. If it fails, its stderr
        // becomes the failure message, and the directory is still deleted by the teardown because
        // dir_ was set first.
        const auto r = tev_testing::run(GEOH5_PYTHON, {GEOH5_FIXTURE_SCRIPT, dir_->path().string()});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    static void TearDownTestSuite() {
        // Deleted here and not at static destruction, so that the directory object ends with the
        // suite. After this, read has no directory to work in.
        delete dir_;
        dir_ = nullptr;
    }
    // Parses one object into memory and waits for the result. The parser is a local that the
    // coroutine may use, so the coroutine has to finish within this statement, and run does that
    // by returning the finished Result.
    static tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(const std::string& file,
                                                                             const std::string& path) {
        Geoh5Parser parser(path);
        return tev_testing::run(parser.parse(dir_->path(), file, tev_parsers::MemorySink{}));
    }
    static inline tev_testing::TempDir* dir_ = nullptr;
};

// Checks the filter by kind. Profile and MultiLine both select the line object, Undefined selects
// all four, and a kind that matches nothing gives an empty list and no error. The two surfaces
// share the id {tin} and differ only by group, so just the path tells them apart.
TEST_F(Geoh5Files, ListingKeepsTheObjectsOfTheRequestedKind) {
    const std::string lines = "lines MultiLine " + object_path("{g1}", "{lines}");
    const std::string points = "points PointSet " + object_path("{g1}", "{pts}");
    const std::string tin1 = "surface Tin " + object_path("{g1}", "{tin}");
    const std::string tin2 = "surface Tin " + object_path("{g2}", "{tin}");
    const struct {
        ReaderGeometryKind requested;
        std::vector<std::string> listed;
    } cases[] = {
        {ReaderGeometryKind::Undefined, {lines, points, tin1, tin2}},
        {ReaderGeometryKind::Profile, {lines}},
        {ReaderGeometryKind::MultiLine, {lines}},
        {ReaderGeometryKind::Tin, {tin1, tin2}},
        {ReaderGeometryKind::PointSet, {points}},
        {ReaderGeometryKind::Voxet, {}},
    };
    for (const auto& c : cases) {
        auto headers = tev_parsers::geoh5::parse_header(dir_->path(), "main.geoh5", c.requested);
        ASSERT_TRUE(headers) << headers.error().full();
        std::vector<std::string> listed;
        for (const auto& h : *headers) {
            // The object path travels in optional_text, and it is the same string that read takes,
            // so a listed entry can be opened as it stands. The vectors are compared in order, so
            // the listing order is checked too.
            listed.push_back(fmt::format("{} {} {}", h.name, helper::kind_name(h.geometry_kind), *h.optional_text));
        }
        EXPECT_EQ(listed, c.listed) << helper::kind_name(c.requested);
    }
}

TEST_F(Geoh5Files, HeaderCarriesAttributesAndTheDataThatBecomeProperties) {
    auto headers = tev_parsers::geoh5::parse_header(dir_->path(), "main.geoh5", ReaderGeometryKind::PointSet);
    ASSERT_TRUE(headers) << headers.error().full();
    ASSERT_EQ(headers->size(), 1U);
    const auto& h = (*headers)[0];
    // Own attributes by name, "ID" and "Name" among them (the colour has
    // no kind in a listing, the pair is no scalar), then the object data.
    std::vector<std::string> attributes;
    for (const auto& a : h.attributes) {
        attributes.push_back(fmt::format("{}={} kind {}", a.name, tev_geometry::attribute_value_text(a.value), a.kind));
    }
    // The number after each attribute follows its value type: 3 for text, 1 for an integer, 4 for
    // a flag, 2 for a floating-point number. Six entries are listed here, while the full read of
    // the same object counts seven with the colour.
    EXPECT_EQ(attributes, (std::vector<std::string>{"ID={pts} kind 3", "Name=points kind 3", "a=text é kind 3", "b=7 kind 1", "flag=true kind 4",
                                                    "c=3.5 kind 2"}));
    std::vector<std::string> properties;
    for (const auto& p : h.properties) {
        properties.push_back(fmt::format("{} {} {}", p.name, p.alignment, tev_parsers::name(p.type)));
    }
    // Alignment 0 belongs to vertex data: grade and big come back as vertex columns when the
    // object is read. The flag data "ok" appears in this list but gives no column in that read.
    EXPECT_EQ(properties, (std::vector<std::string>{"grade 0 Int64", "ok 0 Bool", "big 0 Int64"}));
}

// Compares whole dumps, so one changed coordinate, index, value or column order fails the case.
// The values sit at edges on purpose of coverage: 1e+300 and 1e-300, both ends of the signed
// 64-bit range, and empty, quoted and non-ASCII text.
TEST_F(Geoh5Files, ObjectsReadWithTheirData) {
    const struct {
        const char* object;
        std::string dump;
    } cases[] = {
        // Bool data are listed but not read; unsigned 64-bit bits as they are.
        {"{pts}", "points attributes=7\npart PointSet\n p 0 0 0\n p 1 2 3\n p -1.5 0.25 1e+300\n"
                  " grade vertex: 1 2 255\n big vertex: -1 0 5\n"},
        {"{lines}", "lines attributes=2\npart MultiLine\n p 0 0 0\n p 1 0 0\n p 2 0 0\n p 3 0 0\n e 0 1\n e 1 2\n"
                    " e 2 3\n length cell: 1.5 2.5 -3.5\n label vertex: 'a' '' '<&>\"'' 'ü x'\n"},
        {"{tin}", "surface attributes=2\npart Tin\n p 0 0 0\n p 1 0 0\n p 1 1 0\n p 0 1 5\n e 0 1 2\n e 0 2 3\n"
                  " depth vertex: 0 -1 2.5 1e-300\n code cell: -9223372036854775808 9223372036854775807\n"},
    };
    for (const auto& c : cases) {
        auto g = read("main.geoh5", object_path("{g1}", c.object));
        ASSERT_TRUE(g) << c.object << ": " << g.error().full();
        EXPECT_EQ(dump(*g), c.dump) << c.object;
    }
    // The read keeps the colour attribute the listing leaves out.
    auto g = read("main.geoh5", object_path("{g1}", "{pts}"));
    ASSERT_TRUE(g);
    const auto& colour = tev_geometry::attribute_lookup(g->metadata.attributes,
                                                         tev_geometry::ObjectAttributeKey::from_stored_name("colour"));
    ASSERT_TRUE(std::holds_alternative<tev_geometry::Color>(colour));
    // The components 1, 0.5 and 0.25 are exact in binary floating point, so plain equality is
    // enough here. Other fractions could need a tolerance.
    EXPECT_EQ(std::get<tev_geometry::Color>(colour), (tev_geometry::Color{1.0F, 0.5F, 0.25F, 1.0F}));
}

// Each row pairs a file and an object with a fragment of the error it must give. The fragments
// name the object, dataset, cell or counts at fault, so a reader change that keeps failing but
// loses that detail is caught as well.
TEST_F(Geoh5Files, RefusedFilesAndObjectsSayWhy) {
    const std::string o = object_path("{g}", "{o}");
    const struct {
        std::string file;
        std::string path;
        std::string message;  // a part of the full error text
    } cases[] = {
        {"missing.geoh5", o, "Invalid path: Failed to canonicalize"},
        {"../outside.geoh5", o, "Invalid path: "},
        {"truncated.geoh5", o, "Invalid path: "},
        {"main.geoh5", object_path("{g1}", "{quad}"), "Could not determine geometry type for \"quads\"."},
        {"main.geoh5", object_path("{g1}", "{none}"), "Could not determine geometry type for \"nothing\"."},
        {"main.geoh5", object_path("{g1}", "{gone}"), "HDF5 path /GEOSCIENCE/Groups/{g1}/Objects/{gone}"},
        {"aliased.geoh5", object_path("{g}", "alias"), "HDF5 path " + object_path("{g}", "alias") + " crosses a soft link"},
        {"cell_range.geoh5", o, "Cell 0 refers to vertex 3 of 3 in \"bad\""},
        {"negative_cell.geoh5", o, "Cell 0 refers to vertex -1 of 2 in \"neg\""},
        {"strip_past.geoh5", o, "Cell 29999 refers to vertex 30002 of 30002 in \"strip\""},
        {"count_mismatch.geoh5", o, "Data \"v\" has 2 values, the object has 3 vertices"},
        {"cell_mismatch.geoh5", o, "Data \"w\" has 2 values, the object has 1 cells"},
        {"two_dim.geoh5", o, "Data \"m\" is not one-dimensional: 2 dimensions"},
        {"external.geoh5", o, "HDF5 path " + o + "/Vertices crosses an external link"},
        {"virtual.geoh5", o, "Dataset " + o + "/Vertices stores its values outside the file"},
        {"huge.geoh5", o, "Dataset " + o + "/Vertices of "},
        {"huge.geoh5", o, "huge.geoh5 declares 1099511627776 elements of 24 bytes"},
        {"no_name.geoh5", o, "Attribute \"Name\""},
        {"fixed_name.geoh5", o, "Attribute \"Name\" is no scalar variable-length string"},
    };
    for (const auto& c : cases) {
        auto g = read(c.file, c.path);
        // A file that reads when it should not ends the test at once, because there is no error to
        // look into. A wrong message only marks its row and lets the others run.
        ASSERT_FALSE(g) << c.file;
        EXPECT_NE(g.error().full().find(c.message), std::string::npos) << c.file << ": " << g.error().full();
    }
    // The same strip with every index in range: every triangle as stored,
    // across the reads it takes.
    {
        auto g = read("strip.geoh5", o);
        ASSERT_TRUE(g) << g.error().full();
        std::string want;
        // Triangle k joins vertices k, k + 1 and k + 2, so the last one, 29999, ends at vertex
        // 30001.
        for (std::uint64_t k = 0; k < 30000; ++k) want += fmt::format(" e {} {} {}\n", k, k + 1, k + 2);
        std::string got;
        std::istringstream lines(dump(*g));
        for (std::string line; std::getline(lines, line);) {
            // rfind with position 0 tests for a prefix, which keeps the element lines and drops
            // names, points and columns.
            if (line.rfind(" e ", 0) == 0) got += line + "\n";
        }
        // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 30000 lines each.
        EXPECT_TRUE(got == want);
    }
    // A listing fails as a whole on an object it cannot describe.
    auto headers = tev_parsers::geoh5::parse_header(dir_->path(), "no_name.geoh5", ReaderGeometryKind::Undefined);
    EXPECT_FALSE(headers);
}

// Arrays stored compressed count with their decoded size against the memory
// budget before a chunk is inflated: deflated zeros of 805 MB under a
// budget of 128 MiB and of 2 GiB under one of 1 GiB are refused at once;
// a small compressed object reads whole.
TEST_F(Geoh5Files, CompressedArraysCountWithTheirDecodedSize) {
    const std::string o = object_path("{g}", "{o}");
    // The middle of both refusal messages, shared so that the rows differ only in their numbers.
    // Sizes follow from the declared counts: 33554432 vertices of 24 bytes need 805306368, and
    // 268435456 values of 8 bytes need 2147483648.
    const std::string budget = " bytes, more than the memory budget of ";
    const struct {
        std::string file;
        std::uint64_t budget;
        std::string expected;
    } cases[] = {
        {"deflated_vertices.geoh5", 134217728,
         "Dataset " + o + "/Vertices of deflated_vertices.geoh5 declares 33554432 values stored compressed; they need "
         "805306368" + budget + "134217728 bytes"},
        {"deflated_data.geoh5", std::uint64_t{1} << 30,
         "Dataset " + o + "/Data/{v}/Data of deflated_data.geoh5 declares 268435456 values stored compressed; they "
         "need 2147483648" + budget + "1073741824 bytes"},
        {"deflated_small.geoh5", 134217728, "ok: small attributes=2\npart PointSet\n p 0 0 0\n p 1 1 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The limit is not tied to this scope, so it is put back right after the read. Left in
        // place, it would also apply to the reads further down and to later tests in the process.
        tev_helper::set_memory_budget_limit(c.budget);
        auto g = read(c.file, o);
        tev_helper::set_memory_budget_limit(std::nullopt);
        // Success and failure become one string, so a single table covers both. Only as many
        // characters as the row expects are compared, which lets the small object's row give its
        // first two points and leave out the rest.
        const std::string got = g ? "ok: " + dump(*g) : g.error().full();
        EXPECT_EQ(got.substr(0, c.expected.size()), c.expected);
    }
    // Arrays of one gzip chunk (read whole) and cells in chunks (checked
    // like stored ones): every value as h5py wrote it.
    auto one = read("deflated_cells.geoh5", object_path("{g}", "{t}"));
    ASSERT_TRUE(one) << one.error().full();
    EXPECT_EQ(dump(*one), "one chunk attributes=2\npart Tin\n p 0 0 0.5\n p 1 0 -1.25\n p 2 0 3\n p 0 1 1e-300\n"
                          " p 1 1 7\n p 2 1 -2\n e 0 1 4\n e 0 4 3\n e 1 2 5\n e 1 5 4\n a vertex: 1.5 -2 3 4 5 6\n");
    // Four vertices allow indices 0 to 3, so the 9 in cell 2 must be found after inflating, with
    // the same message an uncompressed array gives.
    auto bad = read("deflated_cells.geoh5", object_path("{g}", "{l}"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().full().find("Cell 2 refers to vertex 9 of 4 in \"bad curve\""), std::string::npos)
        << bad.error().full();
    // Data deflated in chunks of 1000 values (the last partly filled)
    // inflate chunk by chunk into their columns, every stored type widened
    // as h5py wrote it; a damaged chunk fails the read with its reason.
    auto columns = read("deflated_columns.geoh5", o);
    ASSERT_TRUE(columns) << columns.error().full();
    const auto column_text = dump(*columns);
    // Builds the full text line of a column of 2500 values, which fill two chunks of 1000 and half
    // of a third. The leading space and the closing newline make the later search match a complete
    // line and not part of a longer one.
    const auto row = [](std::string name, auto value) {
        std::string out = " " + name + " vertex:";
        for (int k = 0; k < 2500; ++k) out += " " + fmt::format("{}", value(k));
        return out + "\n";
    };
    for (const auto& expected :
         {row("i4", [](int k) { return k * 3 - 7; }), row("i2", [](int k) { return k % 300 - 150; }),
          row("u1", [](int k) { return k % 256; }), row("f4", [](int k) { return static_cast<float>(k * 0.25); }),
          row("f8", [](int k) { return k * -1.5 + 0.125; })}) {
        EXPECT_NE(column_text.find(expected), std::string::npos) << expected.substr(0, 60);
    }
    auto damaged = read("deflated_columns.geoh5", object_path("{g}", "{bad}"));
    ASSERT_FALSE(damaged);
    EXPECT_NE(damaged.error().full().find("/Data/{d}/Data of deflated_columns.geoh5: its chunk at 0 does not inflate"),
              std::string::npos)
        << damaged.error().full();
    // An object path that names nothing: one sentence naming the path and
    // the file, not the library's calls.
    auto nothing = read("deflated_columns.geoh5", object_path("{g}", "{nothing}"));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().full(),
              "HDF5 path /GEOSCIENCE/Groups/{g}/Objects/{nothing} of deflated_columns.geoh5 names nothing in the file");
    // The small object whole: every vertex and value as h5py wrote them.
    auto g = read("deflated_small.geoh5", o);
    ASSERT_TRUE(g) << g.error().full();
    const auto text = dump(*g);
    // The object has 4096 vertices, so the last has x = 4095 and the last "half" value is 4095 *
    // 0.5 = 2047.5. The newline after that value proves that nothing follows it in the column.
    EXPECT_NE(text.find(" p 4095 0 0\n"), std::string::npos);
    EXPECT_NE(text.find(" half vertex: 0 0.5 1 1.5 "), std::string::npos);
    EXPECT_NE(text.find(" 2047.5\n"), std::string::npos);
}

// Narrow integers stored uncompressed are widened by the reader itself on
// their way into the columns and the cells: every value as h5py wrote it,
// with its sign or without one, across the type's whole range and past one
// block of the widening; a negative cell index inside such a block is no
// vertex.
TEST_F(Geoh5Files, UncompressedNarrowIntegersWidenAsStored) {
    auto g = read("plain_columns.geoh5", object_path("{g}", "{o}"));
    ASSERT_TRUE(g) << g.error().full();
    const auto text = dump(*g);
    // The second parameter only carries the type T; its value is unused. The sum is cut to T's
    // width through the unsigned type and then given T's sign: for k = 3 it is 121516, whose low 8
    // bits are 172, so u1 shows 172 and i1 shows -84.
    const auto row = []<typename T>(const char* name, T) {
        std::string out = fmt::format(" {} vertex:", name);
        for (std::uint64_t k = 0; k < 200; ++k) {
            auto v = static_cast<T>(static_cast<std::make_unsigned_t<T>>(k * 40503 + 7));
            // Two neighbouring rows hold the ends of the type's range, which the formula alone
            // need not reach. For the unsigned types the minimum is 0.
            if (k == 70) v = std::numeric_limits<T>::min();
            if (k == 71) v = std::numeric_limits<T>::max();
            // Widened to 64 bits before printing, as the reader's columns are, so the u4 maximum
            // must read 4294967295 and not -1.
            out += fmt::format(" {}", static_cast<std::int64_t>(v));
        }
        return out + "\n";
    };
    for (const auto& expected : {row("i1", std::int8_t{}), row("i2", std::int16_t{}), row("i4", std::int32_t{}),
                                 row("u1", std::uint8_t{}), row("u2", std::uint16_t{}), row("u4", std::uint32_t{})}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected.substr(0, 60);
    }
    auto bad = read("plain_columns.geoh5", object_path("{g}", "{neg}"));
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().full().find("Cell 30 refers to vertex -1 of 42 in \"neg block\""), std::string::npos)
        << bad.error().full();
}

// One member does not hide the workspace: a soft link among the objects is
// passed over in the listing, and an object without a "Data" group is
// listed and read without data.
TEST_F(Geoh5Files, ASoftLinkOrAnObjectWithoutDataKeepsTheListing) {
    auto aliased = tev_parsers::geoh5::parse_header(dir_->path(), "aliased.geoh5", ReaderGeometryKind::Undefined);
    ASSERT_TRUE(aliased) << aliased.error().full();
    std::vector<std::string> names;
    for (const auto& h : *aliased) names.push_back(h.name);
    // Sorted because this test is about which objects are listed, not in what order. The alias is
    // absent from the three names, while reading it by its path is an error in the table of
    // refused files.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"curve", "points", "surface"}));
    auto curve = read("aliased.geoh5", object_path("{g}", "{c}"));
    ASSERT_TRUE(curve) << curve.error().full();
    EXPECT_EQ(dump(*curve), "curve attributes=2\npart MultiLine\n p 0 0 0\n p 1 0 0\n p 2 0 0\n e 0 1\n e 1 2\n");

    auto bare = tev_parsers::geoh5::parse_header(dir_->path(), "no_data.geoh5", ReaderGeometryKind::Undefined);
    ASSERT_TRUE(bare) << bare.error().full();
    ASSERT_EQ(bare->size(), 1U);
    EXPECT_EQ(bare->at(0).name, "bare");
    // A missing "Data" group counts as no properties, and the read below gives the point without
    // any column.
    EXPECT_TRUE(bare->at(0).properties.empty());
    auto read_bare = read("no_data.geoh5", object_path("{g}", "{o}"));
    ASSERT_TRUE(read_bare) << read_bare.error().full();
    EXPECT_EQ(dump(*read_bare), "bare attributes=2\npart PointSet\n p 0 0 0\n");
}

// Checks two helpers below the parser: how a stored HDF5 type is classified, and how an attribute
// is found from a list of names. The classes are finer than the listed types: this object's
// listing shows only Int64 and Bool, while U8, Usize and H5Color are told apart here.
TEST_F(Geoh5Files, StoredTypesClassifyAndNamedAttributesResolve) {
    auto file = tev_hdf5::File::open_read(dir_->path() / "main.geoh5");
    ASSERT_TRUE(file);
    const struct {
        const char* object;
        const char* data;
        const char* type;
    } cases[] = {
        {"{pts}", "{d1}", "U8"},      {"{pts}", "{d2}", "F64"},   {"{pts}", "{d3}", "Bool"},
        {"{pts}", "{d4}", "H5Color"}, {"{pts}", "{d5}", "Usize"}, {"{pts}", "{d6}", "Unsupported"},
        {"{lines}", "{l1}", "F32"},   {"{lines}", "{l2}", "StringUnicode"}, {"{tin}", "{t2}", "I64"},
    };
    for (const auto& c : cases) {
        auto d = file->open_dataset(object_path("{g1}", c.object) + "/Data/" + c.data + "/Data");
        ASSERT_TRUE(d) << c.data;
        // Declared outside the block so that the type handle outlives the guard; the 0 is replaced
        // before use.
        auto type = tev_hdf5::Handle(0);
        {
            // The data set's own datatype, through the layer's raw access.
            auto guard = tev_hdf5::enter_library();
            type = tev_hdf5::Handle(H5Dget_type(d->id()));
        }
        EXPECT_EQ(helper::name(helper::dataset_value_type(type.get())), c.type) << c.data;
    }
    auto object = helper::open_group(*file, object_path("{g1}", "{pts}"));
    ASSERT_TRUE(object);
    // The order of the names decides, not the order in the file: "missing" is passed over and "b"
    // wins over "a". Since "a" is text, picking it would make the std::get below throw.
    const std::string_view b_then_a[] = {"missing", "b", "a"};
    auto found = helper::first_present_attribute(object->handle.get(), b_then_a);
    // Two separate questions: whether the lookup worked and whether it found a name. Finding none
    // is a success with an empty optional, as the second lookup shows.
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(std::get<std::int64_t>(**found), 7);
    const std::string_view none[] = {"x", "y"};
    auto absent = helper::first_present_attribute(object->handle.get(), none);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
}

// The in-memory collection without its in-place lists and plain value
// slabs: a read into it goes the slab way, as an upload does.
struct SlabOnlySink {
    tev_parsers::gocad::MemoryMeshSink inner;
    auto open(const tev_parsers::gocad::GocadGeomInfo& info, tev_geometry::PropertyList columns) {
        return inner.open(info, std::move(columns));
    }
    auto start_part(tev_parsers::gocad::GocadKind kind) { return inner.start_part(kind); }
    auto push_point(const tev_geometry::Point& p) { return inner.push_point(p); }
    auto push_element(tev_parsers::gocad::GocadKind kind, std::array<std::uint64_t, 4> e) {
        return inner.push_element(kind, e);
    }
    auto push_value(std::size_t column, tev_geometry::PropertyValue v) { return inner.push_value(column, std::move(v)); }
    [[nodiscard]] std::size_t part_count() const { return inner.part_count(); }
    [[nodiscard]] std::uint64_t point_count() const { return inner.point_count(); }
    [[nodiscard]] std::uint64_t element_count() const { return inner.element_count(); }
    void push_points(std::span<const tev_geometry::Point> points, std::uint64_t bound) {
        inner.push_points(points, bound);
    }
    void push_elements(tev_parsers::gocad::GocadKind kind, std::span<const std::array<std::uint64_t, 4>> elements,
                       std::uint64_t bound) {
        inner.push_elements(kind, elements, bound);
    }
    // Rows arrive as optionals, so missing values pass through this call. That is the slab form,
    // in contrast to the plain value slabs this type leaves out.
    template <typename V>
    tev_helper::Result<void> push_rows(std::size_t column, std::span<const std::optional<V>> rows, std::uint64_t bound) {
        return inner.push_rows(column, rows, bound);
    }
};
static_assert(tev_parsers::gocad::GocadBatchMeshSink<SlabOnlySink>);
// Guards the comparison below: if the wrapper met one of these concepts, or the memory sink
// stopped meeting one, both reads could take the same route and agree without proving anything.
static_assert(!tev_parsers::geoh5::RoomSink<SlabOnlySink> && !tev_parsers::geoh5::PresentValuesSink<SlabOnlySink> &&
              !tev_parsers::geoh5::ValueRoomSink<SlabOnlySink>);
static_assert(tev_parsers::geoh5::RoomSink<tev_parsers::gocad::MemoryMeshSink> &&
              tev_parsers::geoh5::PresentValuesSink<tev_parsers::gocad::MemoryMeshSink> &&
              tev_parsers::geoh5::ValueRoomSink<tev_parsers::gocad::MemoryMeshSink>);

// The in-memory read writes vertices, cells and values in place; it gives
// what the slab way gives: the fixtures' point set, lines and TIN, and a
// TIN of 300007 vertices whose vertices, cells and both data sets (f8 and
// i4, read as 64-bit) each span several slabs, with its values at slab
// ends as h5py wrote them.
TEST_F(Geoh5Files, InPlaceReadsEqualTheSlabRead) {
    // Written by a second run of the script with other arguments, since only this test needs the
    // large file. It lies in the suite's directory and goes away with it.
    const auto made = tev_testing::run(GEOH5_PYTHON, {GEOH5_FIXTURE_SCRIPT, "big",
                                                      (dir_->path() / "slabs.geoh5").string(), "300007"});
    ASSERT_TRUE(made.status.success()) << made.stderr_text;
    struct Case {
        const char* file;
        std::string path;
    };
    const std::vector<Case> cases{{"main.geoh5", object_path("{g1}", "{pts}")},
                                  {"main.geoh5", object_path("{g1}", "{lines}")},
                                  {"main.geoh5", object_path("{g1}", "{tin}")},
                                  {"slabs.geoh5", object_path("{g}", "{o}")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto in_place = read(c.file, c.path);
        ASSERT_TRUE(in_place) << in_place.error().full();
        SlabOnlySink sink;
        // The lambda is called at once and its temporary lives to the end of the statement. The
        // coroutine reaches its captures through that temporary, so it must complete inside run;
        // storing the awaitable for later would leave it with dangling references.
        auto slabbed = tev_testing::run([&]() -> asio::awaitable<tev_helper::Result<void>> {
            auto prepared = tev_parsers::geoh5::prepare_read(dir_->path(), c.file, c.path);
            if (!prepared) co_return std::unexpected(std::move(prepared).error());
            co_return co_await tev_parsers::geoh5::read_object(*prepared, sink);
        }());
        ASSERT_TRUE(slabbed) << slabbed.error().full();
        // Taken only after the read has succeeded, and from the inner sink, which holds everything
        // the wrapper passed on.
        const auto want = dump(sink.inner.take());
        EXPECT_TRUE(dump(*in_place) == want);
        if (std::string_view(c.file) != "slabs.geoh5") continue;
        const auto* tin = in_place->parts.at(0).get_if<tev_geometry::GeometryKind::Tin>();
        ASSERT_NE(tin, nullptr);
        ASSERT_EQ(tin->points.size(), 300007u);
        // A strip of n vertices has n - 2 triangles: 300007 gives 300005.
        ASSERT_EQ(tin->primitives.size(), 300005u);
        // The last vertex and cell of the first slabs and the very last.
        for (const std::size_t i : {std::size_t{87380}, std::size_t{87381}, std::size_t{262143}, std::size_t{262144},
                                    std::size_t{300006}}) {
            // The division is on integers: vertex 87381 has x = 43690 and y = 1. Its two values
            // are 43690.5 and 87381, so a slab written one place off changes all four.
            EXPECT_EQ(tin->points[i].x, static_cast<double>(i / 2));
            EXPECT_EQ(tin->points[i].y, static_cast<double>(i % 2));
            EXPECT_EQ(value_text(tev_geometry::value_at(tin->metadata.properties[0], i)), fmt::format("{}", i * 0.5));
            EXPECT_EQ(value_text(tev_geometry::value_at(tin->metadata.properties[1], i)), fmt::format("{}", i));
        }
        // The last index is 300004 here, because there are two cells fewer than vertices. That
        // cell ends at vertex 300006, the last one.
        for (const std::size_t i : {std::size_t{87380}, std::size_t{87381}, std::size_t{262143}, std::size_t{262144},
                                    std::size_t{300004}}) {
            EXPECT_EQ(tin->primitives[i].vertices, (std::array<std::uint64_t, 3>{i, i + 1, i + 2}));
        }
    }
}

// Four threads read the same file at once, ten rounds of three objects each, and each result must
// equal the one read beforehand on a single thread.
TEST_F(Geoh5Files, ReadsOnSeveralThreadsEqualOneThread) {
    const std::vector<std::string> objects = {"{pts}", "{lines}", "{tin}"};
    std::vector<std::string> expected;
    for (const auto& o : objects) {
        auto g = read("main.geoh5", object_path("{g1}", o));
        ASSERT_TRUE(g);
        expected.push_back(dump(*g));
    }
    std::vector<std::vector<std::string>> got(4);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        // t is captured by value because the loop changes it while the threads run. Each thread
        // appends only to its own got[t], and got has its full size before the first thread
        // starts, so no lock is needed.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 10; ++round) {
                for (const auto& o : objects) {
                    auto g = read("main.geoh5", object_path("{g1}", o));
                    // An error is stored as its text, so a failed read still fills its place and
                    // appears later as a mismatch, with the reason visible.
                    got[t].push_back(g ? dump(*g) : g.error().full());
                }
            }
        });
    }
    // All threads are joined before got is read, since the main thread would otherwise race with
    // their appends.
    for (auto& th : threads) th.join();
    for (const auto& per_thread : got) {
        // Results repeat every three entries, so i % 3 finds the expected text: entry 4 is the
        // second round's {lines}.
        for (std::size_t i = 0; i < per_thread.size(); ++i) EXPECT_EQ(per_thread[i], expected[i % objects.size()]);
    }
}

} // namespace
