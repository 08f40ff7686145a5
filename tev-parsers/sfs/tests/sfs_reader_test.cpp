/*
 * Feeds short and generated SFS texts to the reader and compares the points, elements, names,
 * property columns and error texts that come out. Whole reads take a geometry text, with a
 * property text beside it if there is one, from a FileCache or a temporary directory. Where the
 * content matters, the collection is flattened into plain Part values that can be compared with
 * ==. A second group calls the geometry step directly and checks how many bytes it consumes, and a
 * third streams text into sinks defined here that count, or that forward one push at a time. The
 * expected error strings are exact, so a reworded message in the reader fails these tests.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "sfs_support.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::sfs {
namespace {

namespace fs = std::filesystem;
using test::run;
using namespace tev_geometry;

// The outcome of one read, flattened for comparison.
struct Part {
    std::string name;
    // The variant index keeps apart two parts with equal points and elements but different
    // geometry kinds.
    std::size_t kind = 0;
    std::vector<Point> points;
    // Vertex indices of one element, filled up with zeros: a segment from 3 to 4 is {3, 4, 0, 0}.
    // A filler zero looks like vertex 0, so only the kind tells how many slots count.
    std::vector<std::array<std::uint64_t, 4>> elements;
    std::vector<std::string> columns;  // debug forms
    // Compares member by member, which is what lets whole vectors of parts be checked with one
    // ASSERT_EQ.
    friend bool operator==(const Part&, const Part&) = default;
};

// Gives one entry per part, in the order of the collection. A payload that matches neither branch
// below still gets an entry, with its kind set and everything else empty, so the part count stays
// right.
std::vector<Part> flatten(const ReadableSubdividedGeometry& g) {
    std::vector<Part> out;
    for (const auto& part : g.parts) {
        Part p;
        p.kind = part.variant().index();
        std::visit(
            [&](const auto& payload) {
                using T = std::remove_cvref_t<decltype(payload)>;
                // Point sets have a branch of their own that leaves the elements empty; the other
                // branch is chosen by the presence of a primitives member, not by type.
                if constexpr (std::is_same_v<T, BufferedPointSet>) {
                    p.name = payload.metadata.name;
                    p.points = payload.points;
                    for (const auto& c : payload.metadata.properties) p.columns.push_back(c.debug());
                } else if constexpr (requires { payload.primitives; }) {
                    p.name = payload.metadata.name;
                    for (std::size_t i = 0; i < payload.points.size(); ++i) p.points.push_back(payload.points[i]);
                    for (std::size_t i = 0; i < payload.primitives.size(); ++i) {
                        // std::copy writes as many indices as the primitive has, so this array
                        // must be at least as long as the largest primitive. Four is enough for a
                        // tetrahedron.
                        std::array<std::uint64_t, 4> e{0, 0, 0, 0};
                        const auto& v = payload.primitives[i].vertices;
                        std::copy(v.begin(), v.end(), e.begin());
                        p.elements.push_back(e);
                    }
                    for (const auto& c : payload.metadata.properties) p.columns.push_back(c.debug());
                }
            },
            part.variant());
        out.push_back(std::move(p));
    }
    return out;
}

// A read of any source into memory, as a collection.
template <typename Source>
asio::awaitable<tev_helper::Result<ReadableSubdividedGeometry>> read_source(Source source, std::string name) {
    // The source and the name are taken by value, so they live in the coroutine frame while the
    // read is suspended. The mode is fixed to Sfsp here, and the sink state gives up its
    // collection only after a successful read.
    auto state = co_await parse_file_in_span({}, std::move(source), std::move(name), MemorySfsStarter{}, SfsReadMode::Sfsp);
    if (!state) co_return std::unexpected(std::move(state).error());
    co_return state->take();
}

// The plus flag alone picks the parser. That parser is a temporary that lives until the end of the
// return expression, and run drives the read to its end within it.
tev_helper::Result<ReadableSubdividedGeometry> read_cached(const FileCache& cache, const std::string& name, bool plus,
                                                           std::vector<CrossParseProperty> requests = {}) {
    if (plus) return run(SfsPlusParser(std::move(requests)).parse_cached(cache, name));
    return run(SfsParser(std::move(requests)).parse_cached(cache, name));
}

// Both texts are stored under .SFSP names even when plus is false, so the mode comes from the
// parser and not from the extension. The property text is found by its name, the geometry's stem
// followed by "_property"; without one, no such entry exists in the cache.
tev_helper::Result<ReadableSubdividedGeometry> read_text(const std::string& geometry, bool plus = true,
                                                         std::optional<std::string> properties = std::nullopt) {
    FileCache cache;
    cache.insert("file.SFSP", geometry);
    if (properties) cache.insert("file_property.SFSP", *properties);
    return read_cached(cache, "file.SFSP", plus);
}

// One row of a table test: either an error text, or the expected counts of each part.
struct GeometryCase {
    std::string text;
    std::string error;  // empty: success
    std::vector<std::pair<std::size_t, std::size_t>> parts;  // points, elements per part
    // Left empty, the name of the first part is not checked.
    std::string first_name = "";
};

// Runs each case as its own read. A failed ASSERT returns from this function only: the remaining
// cases of the table are skipped, while the calling test goes on.
void check(const std::vector<GeometryCase>& cases, bool plus) {
    for (const auto& c : cases) {
        auto r = read_text(c.text, plus);
        // The start of the text identifies the case in a failure message without printing all of
        // it.
        const std::string label = c.text.substr(0, 80);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().full(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(r) << label << ": " << r.error().full();
        const auto parts = flatten(*r);
        // Has to be fatal, because the loop below indexes c.parts with the number of parts that
        // were read.
        ASSERT_EQ(parts.size(), c.parts.size()) << label;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].points.size(), c.parts[i].first) << label << " part " << i;
            EXPECT_EQ(parts[i].elements.size(), c.parts[i].second) << label << " part " << i;
        }
        if (!c.first_name.empty()) {
            EXPECT_EQ(parts[0].name, c.first_name) << label;
        }
        // The collection is named after the file, while the parts carry names such as
        // "Tin-Metadata".
        EXPECT_EQ(r->metadata.name, "file.SFSP");
    }
}

const std::string kNoProgressText(kNoProgress);

// White space is part of the grammar. Points of a line string may be parted by one or two blanks
// without a comma, but three blanks fail. A blank before the closing paren of a point is accepted
// and a newline there is not, and a blank between the two opening parens of a multipoint stops the
// read.
TEST(SfsReader, GeometryKindsAndTheirParts) {
    // The counts follow from how each kind is stored. A tin ring of four points gives three
    // vertices and one triangle, so two rings give {6, 2} with nothing shared. The last ring point
    // need not repeat the first, as the triangle case shows. A tetrahedron takes four points of
    // its ring, so rings of four and five points give {8, 2}. A line string of n points gives n -
    // 1 segments: 3 and 2 points make {5, 3}.
    check({
              {"multipoint z ((1 2 3), (4 5 6))", "", {{2, 0}}, "Point-Metadata"},
              {"multipoint z (1 2 3, 4 5 6)", kNoProgressText, {}},
              {"multipoint z ()", "Parsed SFS file contains an empty geometry and will not be stored.", {}},
              {"multipoint (( 1 2 ))", "", {{1, 0}}},
              {"tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((0 0 1, 1 0 1, 0 1 1, 0 0 1)))", "", {{6, 2}}, "Tin-Metadata"},
              {"tin z (((0 0 0, 1 0 0)))", "too few points to build a triangle", {}},
              {"triangle z ((0 0 0, 1 0 0, 0 1 0, 0 0 1))", "", {{3, 1}}},
              {"multipolygon z (((0 0 0, 1 0 0, 0 1 0, 0 0 1)), ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 5 5 5)))", "", {{8, 2}},
               "Tetrahedral-Metadata"},
              {"multipolygon z (((0 0 0, 1 0 0, 0 1 0)))", "too few points to build a Tetrahedralsurface", {}},
              {"multilinestring z ((0 0 0, 1 1 1, 2 2 2), (5 5 5, 6 6 6))", "", {{5, 3}}, "Multiline-Metadata"},
              {"multilinestring z ((0 0 0 1 1 1  2 2 2))", "", {{3, 2}}},
              {"multilinestring z ((0 0 0   1 1 1))", "neither 3D point nor EMPTY found in Linestring/SinglePoint", {}},
              {"point z (1 2 3 )", "", {{1, 0}}},
              {"point z (1 2 3\n)", "incorrect file format! point z is missing right paren after its 3D point", {}},
              {"linestring z (1 2 3, 4 5 6)", "", {{2, 1}}},
              {"polyhedralsurface z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))", "incorrect main_geometry_state or sub_geometry", {}},
              {"geometrycollection (point (1 2))", "not implemented", {}},
              {"multipoint z EMPTY)", "Statestack empty but further data found! Too many closing delimiters in Parsed File?", {}},
              {"multipoint z EMPTY, multipoint ((1 2))", "neither 3D point nor EMPTY found in Linestring/SinglePoint", {}},
              {"multipoint z EMPTY\nmultipoint ((1 2))", "early End of Buffer or wrong fileformat", {}},
              {"multipoint z EMPTY", "early End of Buffer or wrong fileformat", {}},
              {"", "early End of Buffer or wrong fileformat", {}},
              {"   \n", "early End of Buffer or wrong fileformat", {}},
              {"tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0))", kNoProgressText, {}},
              {"tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0", "neither 3D point nor EMPTY found in Linestring/SinglePoint", {}},
              {"multipoint z (( 1 2 3))", "", {{1, 0}}},
              {"multipoint z ( (1 2 3))", kNoProgressText, {}},
              {"multipoint z ((INF -nan 1.))", "", {{1, 0}}},
          },
          true);
}

TEST(SfsReader, NetsOnlyInThePlusMode) {
    // Two triangles over four points, joined along the edge from 1 to 2. Indices count from zero,
    // so 3 is the highest valid one and the case below with index 4 fails.
    const std::string net = "trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2)";
    // The text that is refused here is accepted in the next table, so only the mode can make the
    // difference.
    check({{net, "Trianglenet/Tetrahedronnet only supported in SFSP", {}}}, false);
    check({
              {net, "", {{4, 2}}, "Tin-Metadata"},
              {"trianglenet z ((0 0 0, 1 0 0, 0 1 0, 1 1 0), 0 1 2, 1 3 2, 0 1 4)", "Vertexindex 4 not found", {}},
              {"trianglenet ((0 0, 1 0, 0 1), 0 1 2)", "2D not implemented for this type", {}},
              {"trianglenet z ((0 0 0, 1 0 0, 0 1 0))", "incomplete or missing index", {}},
              {"tetrahedronnet z ((0 0 0, 1 0 0, 0 1 0, 0 0 1), 0 1 2 3, 3 2 1 0)", "", {{4, 2}},
               "Tetrahedral-Metadata"},
          },
          true);
    // The table checks counts only; this second read looks at the indices themselves.
    auto r = read_text(net);
    ASSERT_TRUE(r);
    const auto parts = flatten(*r);
    // Each triangle has three indices, and the fourth slot is the zero that flatten fills in.
    // Indices 1 and 2 occur in both triangles, which is why four points are enough where a tin
    // would store six.
    EXPECT_EQ(parts[0].elements, (std::vector<std::array<std::uint64_t, 4>>{{0, 1, 2, 0}, {1, 3, 2, 0}}))
        << "the triangles share vertices";
}

// Geometries follow one another after white space, with no comma between them, and the parts keep
// the order of the text.
TEST(SfsReader, EveryGeometryOfTheLastTextIsRead) {
    // Before: only the first of the geometries that the last read held
    // reached the sink.
    check({
              {"multipoint z ((1 2 3))\ntin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))\nmultipoint z ((1 1 1), (2 2 2))", "",
               {{1, 0}, {3, 1}, {2, 0}}},
          },
          true);
}

TEST(SfsReader, WhiteSpaceAfterTheLastGeometry) {
    // Before: 200 or more blanks after the geometry failed the file.
    for (std::size_t blanks : {0, 1, 199, 200, 201, 70000}) {
        // The counts 199, 200 and 201 lie around the 200 bytes that a geometry step holds back,
        // and 70000 is more than the 65,536 bytes of one read, so the text then ends in a read of
        // nothing but white space.
        auto r = read_text("multipoint z ((1 2 3))" + std::string(blanks, ' ') + "\n");
        ASSERT_TRUE(r) << blanks << ": " << r.error().full();
        EXPECT_EQ(flatten(*r).size(), 1U);
    }
    // White space where the next geometry may follow, cut by a read.
    auto two = read_text("multipoint z ((1 2 3))" + std::string(70000, ' ') + "multipoint z ((4 5 6))");
    // The gap is longer than one read, so the second geometry begins in a later read than the
    // first one ended.
    ASSERT_TRUE(two) << two.error().full();
    EXPECT_EQ(flatten(*two).size(), 2U);
    // White space there is consumed as it comes, never carried: more of it
    // than a token may hold is still read.
    auto far = read_text("multipoint z ((1 2 3))" + std::string(17 << 20, '\n') + "multipoint z ((4 5 6))");
    // 17 MiB of newlines is above the 16 MiB limit for a token, so this would fail if white space
    // were carried over like an unfinished token.
    ASSERT_TRUE(far) << far.error().full();
    EXPECT_EQ(flatten(*far).size(), 2U);
    // A blank file still fails.
    auto blank = read_text(std::string(70000, ' '));
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().full(), "early End of Buffer or wrong fileformat");
}

TEST(SfsReader, PropertyRowsGoToTheLastPart) {
    // The first line names the columns and the second gives their types. The values run on row by
    // row with ";" as the only separator: with two columns, (1;;2;0) is the row 1 and nothing,
    // then the row 2 and 0.
    auto r = read_text("multipoint z ((1 2 3), (4 5 6))", true, "a;b\nint;bool\n(1;;2;0)\n");
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_EQ(r->parts.size(), 1U);
    const auto& props = r->parts[0].properties();
    // Fatal, since both columns are indexed below.
    ASSERT_EQ(props.size(), 2U);
    EXPECT_EQ(props[0].name(), "a");
    EXPECT_EQ(props[0].type(), PropertyType::Integer);
    EXPECT_EQ(props[1].type(), PropertyType::Bool);
    // std::get throws if the column holds another type, so the type given in the second line also
    // decides which alternative must be named here.
    const auto& a = std::get<CachedPropertyContainer<std::int64_t>>(props[0].data());
    const auto& b = std::get<CachedPropertyContainer<bool>>(props[1].data());
    ASSERT_EQ(a->len(), 2U);
    EXPECT_EQ(a->get_owned(0), std::optional<std::int64_t>(1));
    EXPECT_EQ(a->get_owned(1), std::optional<std::int64_t>(2));
    EXPECT_EQ(b->get_owned(0), std::optional<bool>(false)) << "a missing bool reads as false";
    EXPECT_EQ(b->get_owned(1), std::optional<bool>(false));
    // The collection has columns of the same names, but the values go into the part's own columns.
    EXPECT_EQ(r->metadata.properties[0].len(), 0U) << "the collection's template columns stay empty";
}

TEST(SfsReader, PropertyFileFailures) {
    // Each of these cases must fail; the texts that succeed follow after the loop.
    struct Case {
        std::string geometry;
        std::string properties;
        std::string error;
    };
    const std::string mp = "multipoint z ((1 2 3), (4 5 6))";
    // The geometry has two points, so (1;2) would fit one column. Three values for two columns
    // leave a row half filled and fail, as does a word that is no number. A missing right paren
    // shows up as a read that no longer advances. In the last row the property text is good, and
    // the geometry's failure is the one reported.
    const std::vector<Case> cases = {
        {mp, "a\nint\n(1;2) x", "Unexpected text after the SFS property values"},
        {mp, "a\nint\n(1;2;", "parsing error - infinite loop catch(buffer has not consumed any bytes for too long)"},
        {mp, "a\nint\n(1;2", "parsing error - infinite loop catch(buffer has not consumed any bytes for too long)"},
        {mp, "a\nint\n(1;x)", "property values arent float OR /\n\t\t\t\t\tproperty data is no multiple of properties"},
        {mp, "a;b\nint;int\n(1;2;3)", "property values arent float OR /\n\t\t\t\t\tproperty data is no multiple of properties"},
        {mp, "a\nint\n", "Missing initial left paren"},
        {"multipoint z (1 2 3)", "a\nint\n(1)", kNoProgressText},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.geometry, true, c.properties);
        ASSERT_FALSE(r) << c.properties;
        EXPECT_EQ(r.error().full(), c.error) << c.properties;
    }
    // An empty values block adds nothing; white space after ")" is fine.
    EXPECT_TRUE(read_text(mp, true, "a\nint\n("));
    // Only white space may follow the right paren; the first case above has an x there and fails.
    EXPECT_TRUE(read_text(mp, true, "a\nint\n(1;2)\n  \n"));
}

TEST(SfsReader, RequestedColumnsAndTheirChecks) {
    FileCache cache;
    cache.insert("file.SFSP", "multipoint z ((1 2 3), (4 5 6))");
    // Six values for three columns make two rows: 1.5, 1, " x " and 2, 0, "y".
    cache.insert("file_property.SFSP", "depth;flag;name\nfloat;bool;string\n(1.5;1; x ;2;0;y)");
    using P = ParserPropertyType;
    auto as_int = read_cached(cache, "file.SFSP", true, {{"depth", "", P::Int64}});
    // A float word asked for as Int64 reads its values as integers, so
    // "1.5" does not fit.
    ASSERT_FALSE(as_int);
    // A request sets the type of a column and does not select columns. One that names no existing
    // column, such as nothere, is ignored and does not fail the read.
    auto as_f64 = read_cached(cache, "file.SFSP", true, {{"depth", "", P::Float64}, {"nothere", "", P::Bool}});
    ASSERT_TRUE(as_f64) << as_f64.error().full();
    EXPECT_EQ(as_f64->parts[0].properties()[0].type(), PropertyType::Float64);
    // The same file column can be stored in either float width, depending on the request.
    auto as_f32 = read_cached(cache, "file.SFSP", true, {{"depth", "", P::Float32}});
    ASSERT_TRUE(as_f32);
    EXPECT_EQ(as_f32->parts[0].properties()[0].type(), PropertyType::Float32);
    // A bool column has no numeric form to ask for, so the request itself is refused, whatever the
    // values are.
    auto bad = read_cached(cache, "file.SFSP", true, {{"flag", "", P::Float64}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().full(),
              "Incompatible properties: Trying to parse a native Bool property as Float64. This is not permitted.");
    // Columns keep the order of the header line, so name is at index 2 although it was not
    // requested.
    const auto& name = std::get<CachedPropertyContainer<std::string>>(as_f64->parts[0].properties()[2].data());
    EXPECT_EQ(name->get_owned(0), std::optional<std::string>("x ")) << "leading blank skipped, trailing kept";
}

TEST(SfsReader, FilePairsAndConfinement) {
    tev_testing::TempDir tmp{"ferrox-sfs"};
    fs::create_directories(tmp / "in");
    // The stream is a temporary, closed at the end of the statement, so the text is on disk before
    // the next read. Binary mode keeps the newlines as written.
    auto write = [&](const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; };
    write(tmp / "in" / "file_12.SFSP", "multipoint z ((1 2 3))");
    // Both spellings of the property file exist for file_12. The one with the number at the end
    // has to win, which the column name a, and not b, shows below.
    write(tmp / "in" / "file_property_12.SFSP", "a\nint\n(7)");
    write(tmp / "in" / "file_12_property.SFSP", "b\nint\n(8)");
    // A valid file outside the root directory, so reading it through ".." can only fail because of
    // the path and not because the file is missing or malformed.
    write(tmp / "x.SFSP", "multipoint z ((1 2 3))");
    const SfsPlusParser reader({});
    auto r = run(run_parser<MemorySink>(tmp / "in", reader, "file_12.SFSP", MemorySink{}));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(r->parts[0].properties()[0].name(), "a");
    auto out = run(run_parser<MemorySink>(tmp / "in", reader, "../x.SFSP", MemorySink{}));
    ASSERT_FALSE(out);
    // Fatal, because the pointer is dereferenced in the next check.
    ASSERT_NE(parser_cause(out.error()), nullptr);
    EXPECT_TRUE(parser_cause(out.error())->is<parser_error::NonLocalPath>());
    // A property file that is there but cannot be read ends the read.
    fs::create_directories(tmp / "in" / "dir_property.SFSP");
    // The geometry is good, and a directory stands where its property file would be. That is an
    // error, unlike the absent property file of lone.SFS.
    write(tmp / "in" / "dir.SFSP", "multipoint z ((1 2 3))");
    auto unreadable = run(run_parser<MemorySink>(tmp / "in", reader, "dir.SFSP", MemorySink{}));
    ASSERT_FALSE(unreadable);
    EXPECT_NE(parser_cause(unreadable.error()), nullptr);
    // No property file: no columns.
    write(tmp / "in" / "lone.SFS", "multipoint z ((1 2 3))");
    auto lone = run(run_parser<MemorySink>(tmp / "in", reader, "lone.SFS", MemorySink{}));
    ASSERT_TRUE(lone);
    EXPECT_TRUE(lone->parts[0].properties().empty());
    // Only the property file is optional; a missing geometry file fails the read.
    auto missing = run(run_parser<MemorySink>(tmp / "in", reader, "gone.SFS", MemorySink{}));
    EXPECT_FALSE(missing);
}

TEST(SfsReader, ReadErrorEndsTheRead) {
    // A directory file whose read fails (EISDIR through a descriptor that
    // opened fine is hard to get; a source that fails after its first
    // bytes stands in): the read error ends the run, no cut geometry passes.
    struct FailingFile {
        // True until the first read has delivered its bytes; each later call fails.
        bool first = true;
        tev_helper::Result<std::size_t> read(std::span<char> out) {
            if (!first) return tev_helper::fail("Input/output error");
            first = false;
            // Ends in the middle of a line string. The copy needs an output span of at least these
            // 39 bytes.
            const std::string_view head = "multilinestring z ((0 0 0, 1 1 1, 2 2 2";
            std::memcpy(out.data(), head.data(), head.size());
            return head.size();
        }
    };
    MemorySfsSink sink("f", {});
    FailingFile file;
    auto r = run(parse_stream(file, sink, SfsReadMode::Sfsp));
    ASSERT_FALSE(r);
    // The source's own message comes through, not the one for a text that ends too early.
    EXPECT_EQ(r.error().full(), "Input/output error");
}

// Long rows and tokens, non-ASCII strings and two geometries, cut at every
// position: the same result wherever the reads end.
TEST(SfsReader, EveryReadBoundaryGivesOneResult) {
    // The 1 stands at the 300th decimal place, so the value is 1e-300. With 302 characters, the
    // number alone is longer than the 200 bytes a step holds back.
    const std::string tiny = "0." + std::string(299, '0') + "1";  // a 300-digit number
    const std::string geometry = "multipoint z ((1 2 3))\n\nmultipoint z ((" + tiny + " 2 3), (4 5 6), (7 8 " + tiny +
                                 "))  \n";
    std::string long_text(300, 'y');
    // The strings hold characters of two, three and four UTF-8 bytes, so some of the cuts fall
    // inside a character. Six values for two columns make three rows, one for each point of the
    // second geometry.
    const std::string properties = "name;v\nstring;float\n(\xc3\xa4\xe2\x82\xac;1e-300;" + long_text + "\xf0\x9f\x98\x80;" +
                                   tiny + ";  \xc3\xa4 ;-inf)\n";
    FileCache cache;
    cache.insert("file.SFSP", geometry);
    cache.insert("file_property.SFSP", properties);
    // The read with cut 0 is the reference for all the others.
    const test::CutSource whole{&cache, 0};
    auto reference = run(read_source(whole, "file.SFSP"));
    ASSERT_TRUE(reference) << reference.error().full();
    const auto want = flatten(*reference);
    // These checks pin down the reference itself; without them, every cut could agree on a wrong
    // result.
    ASSERT_EQ(want.size(), 2U);
    ASSERT_EQ(want[1].points.size(), 3U);
    EXPECT_EQ(want[1].points[0].x, 1e-300);
    // The loop runs to the end of the longer text, so every position of both files gets its cut.
    const std::size_t longest = std::max(geometry.size(), properties.size());
    for (std::size_t cut = 1; cut <= longest; ++cut) {
        const test::CutSource source{&cache, cut};
        auto r = run(read_source(source, "file.SFSP"));
        ASSERT_TRUE(r) << "cut at " << cut << ": " << r.error().full();
        // Compares names, kinds, points, elements and the debug text of the columns, and stops at
        // the first cut that differs.
        ASSERT_EQ(flatten(*r), want) << "cut at " << cut;
    }
}

TEST(SfsReader, Utf8CutAtTheEndAndLongTokens) {
    FileCache cache;
    cache.insert("file.SFSP", "multipoint z ((1 2 3))");
    // The values block ends after two bytes of a three-byte character.
    cache.insert("file_property.SFSP", "s\nstring\n(\xe2\x82");
    auto cut = read_cached(cache, "file.SFSP", true);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().full(), "incomplete utf-8 byte sequence from index 0") << "counted from the values block";
    // A token the reader will not wait for.
    auto huge = read_text("multipoint z ((1" + std::string(17 << 20, '0') + " 2 3))");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().full(), "SFS token or row longer than 16 MiB");
    // Up to 16 MiB it waits for the token, and reads it.
    auto long_ok = read_text("multipoint z ((1" + std::string(4 << 20, '0') + " 2 3))");
    ASSERT_TRUE(long_ok) << long_ok.error().full();
}

// Rows that count the elements (and not the vertices) are element columns,
// as our writer stores a solid's cell columns; any other count stays on the
// vertices.
TEST(SfsReader, RowsCountingTheElementsAreElementColumns) {
    struct Case {
        std::string geometry;
        std::string rows;
        // The alignment expected for the single column a.
        MeshPropertyAlignment want;
    };
    // Five points and two tetrahedra: two rows fit the elements and five fit the vertices.
    const std::string solid = "tetrahedronnet z ((0 0 0, 1 0 0, 0 1 0, 0 0 1, 1 1 1), 0 1 2 3, 1 2 3 4)";
    // Four points and two triangles.
    const std::string tin = "trianglenet z ((0 0 1, 10 0 2, 0 10 3, 10 10 4), 0 1 2, 1 3 2)";
    // Three and two points give five vertices, but 2 + 1 = 3 segments.
    const std::string lines = "multilinestring z ((0 0 0, 1 0 0, 1 1 0), (5 5 5, 6 5 5))";
    const std::vector<Case> cases{
        {solid, "(1;2)", MeshPropertyAlignment::Primitive},
        {solid, "(1;2;3;4;5)", MeshPropertyAlignment::Vertex},
        {tin, "(1;2)", MeshPropertyAlignment::Primitive},
        {tin, "(1;2;3;4)", MeshPropertyAlignment::Vertex},
        {lines, "(1;2;3)", MeshPropertyAlignment::Primitive},
        {lines, "(1;2;3;4;5)", MeshPropertyAlignment::Vertex},
        // As many vertices as elements: the vertices keep them.
        {"trianglenet z ((0 0 0, 1 0 0, 0 1 0), 0 1 2, 0 2 1, 1 0 2)", "(1;2;3)", MeshPropertyAlignment::Vertex},
    };
    for (const auto& c : cases) {
        auto r = read_text(c.geometry, true, "a\nint\n" + c.rows);
        ASSERT_TRUE(r) << c.geometry << ": " << r.error().full();
        ASSERT_EQ(r->parts.size(), 1U);
        const auto& props = r->parts[0].properties();
        ASSERT_EQ(props.size(), 1U);
        EXPECT_EQ(props[0].alignment, c.want) << c.geometry << " " << c.rows;
        const auto& a = std::get<CachedPropertyContainer<std::int64_t>>(props[0].data());
        // There is one column, so each value is a row, and the number of values is one more than
        // the number of semicolons: (1;2;3) has two and gives three.
        ASSERT_EQ(a->len(), std::count(c.rows.begin(), c.rows.end(), ';') + 1U) << c.geometry;
        EXPECT_EQ(a->get_owned(0), std::optional<std::int64_t>(1)) << c.geometry;
    }
}

TEST(SfsReader, WarnsWhenRowsFitNeitherVerticesNorElements) {
    // Collects the log lines so that they can be compared as text below.
    auto sink = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    auto old = tev_helper::log::set_sink(sink);
    // The last part has two points and no elements, so three rows fit neither count. The read
    // still succeeds and only warns.
    auto r = read_text("multipoint z ((1 2 3))\nmultipoint z ((1 2 3), (4 5 6))", true, "a\nint\n(1;2;3)");
    // The log sink is shared by the whole process. It has to be put back before the first ASSERT,
    // which would leave the test early and keep the capture in place for later tests.
    tev_helper::log::set_sink(old);
    ASSERT_TRUE(r);
    const auto lines = sink->lines(tev_helper::log::Level::Warn);
    // Compares the whole list, so a further warning or another order fails as well.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "tev_parsers::sfs: SFS property rows (3) fit neither the vertices nor the elements of the last part",
                         "tev_parsers::sfs: SFS property rows go to the last of 2 geometries"}));
}

} // namespace
} // namespace tev_parsers::sfs

namespace tev_parsers::sfs {
namespace {

TEST(SfsGeometryStep, HoldsBackShortTextsAndReadsEveryCompleteGeometry) {
    MemorySfsSink sink("f", {});
    SfsFactory<MemorySfsSink> factory(sink);
    const std::string short_text = "multipoint z ((1 2 3))";
    // The final argument says whether the text is complete. With false, 22 bytes are too few to
    // start on; with true, as further below, a text of any length is worked through.
    auto held = test::run(parse_geometry_chunk(short_text, factory, SfsReadMode::Sfs, false));
    EXPECT_FALSE(held.error);
    EXPECT_EQ(held.consumed, 0U) << "200 bytes or fewer wait for more input";
    EXPECT_EQ(held.vertices + held.elements, 0U);

    // One step reads every geometry it can; only the last 200 bytes or fewer
    // wait for the next read. (Before, a step ended after each geometry and
    // the text left over was copied each time: quadratic in the geometries.)
    const std::string line = "multipoint z ((1 2 3))\n";
    // 100 lines of 23 bytes make 2300 bytes.
    std::string lines;
    for (int i = 0; i < 100; ++i) lines += line;
    auto many = test::run(parse_geometry_chunk(lines, factory, SfsReadMode::Sfs, false));
    ASSERT_FALSE(many.error);
    // 91 geometries leave 207 bytes: the 92nd is opened ("multipoint z (",
    // its part started), and its point waits with the 193 bytes left.
    EXPECT_EQ(many.consumed, 91 * line.size() + 14);
    EXPECT_EQ(lines.size() - many.consumed, 193U);
    // One more part than points: a part is started when its geometry opens, before its first point
    // has been read.
    EXPECT_EQ(sink.part_count(), 92U);
    EXPECT_EQ(many.vertices, 91U);

    // A new sink and factory, since the first pair still has its 92nd geometry open.
    MemorySfsSink last_sink("f", {});
    SfsFactory<MemorySfsSink> last(last_sink);
    const std::string two = "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((0 0 0, 1 0 0, 0 1 0, 0 0 0)))\nmultipoint z ((1 2 3))\n ";
    auto both = test::run(parse_geometry_chunk(two, last, SfsReadMode::Sfs, true));
    ASSERT_FALSE(both.error);
    // Two triangles with three vertices each, plus the one point of the multipoint.
    EXPECT_EQ(both.vertices, 7U);
    EXPECT_EQ(both.elements, 2U);
    EXPECT_EQ(both.consumed, two.size()) << "the white space after the last geometry is consumed too";
    EXPECT_EQ(last_sink.part_count(), 2U);

    // The factory is reused after two finished geometries. A comma is not accepted where a
    // geometry has to begin.
    auto comma = test::run(parse_geometry_chunk(", multipoint z ((1 2 3))", last, SfsReadMode::Sfs, true));
    // The step reports a failure inside its result, so error must be set before it is read.
    ASSERT_TRUE(comma.error);
    EXPECT_EQ(comma.error->full(), "early End of Buffer or wrong fileformat");
}

// A sink that keeps only counts and the x of every point: room for the
// many parts of a large file without holding them.
struct CountingSink {
    // Each push below returns its outcome at once and never has to wait.
    static constexpr bool kAlwaysReady = true;
    std::size_t parts = 0;
    std::uint64_t points = 0;
    // Together with the number of points, this shows a point that was lost, doubled or cut short
    // by a read boundary, without storing any.
    std::uint64_t x_sum = 0;
    asio::awaitable<tev_helper::Result<void>> start_part(SfsPartKind, std::string_view) {
        ++parts;
        co_return tev_helper::Result<void>{};
    }
    PushOutcome<> push_point_set_point(std::array<double, 3> p) {
        // The cast needs an x that is not negative; the test writes 0, 1, 2 and so on.
        x_sum += static_cast<std::uint64_t>(p[0]);
        // Returns the index of the new point, which is the count before the increment: 0 for the
        // first one.
        return points++;
    }
    // Vertices and elements are neither counted nor numbered, so this sink suits texts made of
    // multipoints only.
    PushOutcome<> push_vertex(std::array<double, 3>) { return std::uint64_t{0}; }
    PushOutcome<> push_element(SfsPartKind, std::array<std::uint64_t, 4>) { return std::uint64_t{0}; }
    [[nodiscard]] std::size_t part_count() const { return parts; }
    [[nodiscard]] SfsPartKind last_part_kind() const { return SfsPartKind::PointSet; }
    // A fixed answer that is right for multipoints of a single point.
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const { return {1, 0}; }
    // Without columns there is no property value to push, so push_value below only has to satisfy
    // the interface.
    [[nodiscard]] std::vector<PropertyType> column_types() const { return {}; }
    tev_helper::Result<PushOutcome<>> push_value(std::size_t, PropertyValue) { return PushOutcome<>(std::uint64_t{0}); }
};

// 700,000 one-point multipoints, a line each (19.5 MB, as our writer
// appends them): read whole, none lost. (Before, each read added a chunk
// while a step took one geometry, and the text outgrew the 16 MiB a single
// token may take.)
TEST(SfsStream, ManySmallGeometriesOfALargeFile) {
    constexpr std::uint64_t kCount = 700000;
    auto text = std::make_shared<std::string>();
    text->reserve(kCount * 28);
    for (std::uint64_t i = 0; i < kCount; ++i) fmt::format_to(std::back_inserter(*text), "multipoint z (({} 2.5 -3))\n", i);
    // Makes sure that the text really exceeds the 16 MiB token limit; a shorter one would not show
    // that finished geometries are let go.
    ASSERT_GT(text->size(), std::size_t{19} << 20);
    CountingSink sink;
    CachedFile file(text);
    auto r = test::run(parse_stream(file, sink, SfsReadMode::Sfs));
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(sink.parts, kCount);
    EXPECT_EQ(sink.points, kCount);
    // The sum of 0 to 699,999, which is 244,999,650,000.
    EXPECT_EQ(sink.x_sum, kCount * (kCount - 1) / 2);
}

// The in-memory sink behind the single pushes only, so the reader's close
// takes its point-by-point path.
struct SinglePushSfsSink {
    static constexpr bool kAlwaysReady = true;
    // Accessible to the test, which takes the collected parts out of it for the comparison.
    MemorySfsSink inner{"f", {}};
    asio::awaitable<tev_helper::Result<void>> start_part(SfsPartKind k, std::string_view name) {
        return inner.start_part(k, name);
    }
    PushOutcome<> push_point_set_point(std::array<double, 3> p) { return inner.push_point_set_point(p); }
    PushOutcome<> push_vertex(std::array<double, 3> p) { return inner.push_vertex(p); }
    PushOutcome<> push_element(SfsPartKind k, std::array<std::uint64_t, 4> e) { return inner.push_element(k, e); }
    [[nodiscard]] std::size_t part_count() const { return inner.part_count(); }
    [[nodiscard]] SfsPartKind last_part_kind() const { return inner.last_part_kind(); }
    [[nodiscard]] std::pair<std::uint64_t, std::uint64_t> last_part_counts() const { return inner.last_part_counts(); }
    [[nodiscard]] std::vector<PropertyType> column_types() const { return inner.column_types(); }
    tev_helper::Result<PushOutcome<>> push_value(std::size_t i, PropertyValue v) { return inner.push_value(i, std::move(v)); }
};
// The comparison below rests on this: if the wrapper also offered batches, both reads would take
// the same path and agree without proving anything.
static_assert(SfsSink<SinglePushSfsSink> && !SfsBatchSink<SinglePushSfsSink>);

// Random texts of every kind of part, one of them a net large enough that
// the reader's lists grow toward the bound of the unread text, and a net
// naming a point it does not have: the batched close reads each exactly as
// the point-by-point close does, failures with the same text.
TEST(SfsStream, BatchedClosesEqualSinglePushes) {
    // The seed is fixed, so a failure can be repeated with the same build.
    std::mt19937_64 rng(5);
    auto point = [&](std::string& s) { fmt::format_to(std::back_inserter(s), "{} {} {}", rng() % 1000, rng() % 1000, -(rng() % 50) / 4.0); };
    // Writes a net in the form "kind z ((points), a b c, ...)" with the given number of corners
    // per entry. With bad set, entries must be at least 3, as the bad entry is the third from the
    // end.
    auto net = [&](std::string_view kind, std::size_t points, std::size_t corners, std::size_t entries, bool bad) {
        std::string s = fmt::format("{} z ((", kind);
        for (std::size_t i = 0; i < points; ++i) {
            if (i > 0) s += ", ";
            point(s);
        }
        s += ")";
        for (std::size_t e = 0; e < entries; ++e) {
            s += ",";
            for (std::size_t k = 0; k < corners; ++k) {
                // The bad index equals the number of points, one past the last valid index. For
                // 800 points and 2000 entries it is the 800 in entry 1997, after many good entries
                // have been read.
                const std::size_t index = bad && e == entries - 3 && k == 1 ? points : rng() % points;
                fmt::format_to(std::back_inserter(s), " {}", index);
            }
        }
        return s + ")\n";
    };
    std::string lines = "multilinestring z ((";
    for (std::size_t i = 0; i < 3000; ++i) {
        // About one point in 40 starts a new line string, so the strings differ in length.
        if (i > 0) lines += rng() % 40 == 0 ? "), (" : ", ";
        point(lines);
    }
    // The last line string has a single point, which adds a vertex but no segment.
    lines += "), (";
    point(lines);
    lines += "))\n";
    std::string points = "multipoint z ((";
    for (std::size_t i = 0; i < 500; ++i) {
        if (i > 0) points += "), (";
        point(points);
    }
    points += "))\n";
    const std::vector<std::string> texts = {
        lines + points + "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)), ((1 1 1, 2 1 1, 1 2 1, 1 1 1)))\n",
        net("trianglenet", 50000, 3, 100000, false) + net("tetrahedronnet", 900, 4, 3000, false) + lines,
        net("trianglenet", 800, 3, 2000, true),
    };
    for (const std::string& text : texts) {
        // Both reads share the same bytes, so a difference can only come from the sinks.
        const auto bytes = std::make_shared<const std::string>(text);
        MemorySfsSink batched("f", {});
        CachedFile a(bytes);
        auto ra = test::run(parse_stream(a, batched, SfsReadMode::Sfsp));
        SinglePushSfsSink single;
        CachedFile b(bytes);
        auto rb = test::run(parse_stream(b, single, SfsReadMode::Sfsp));
        // Both must succeed or both must fail; only then can the results or the messages be
        // compared.
        ASSERT_EQ(ra.has_value(), rb.has_value()) << text.substr(0, 60);
        if (!ra) {
            EXPECT_EQ(ra.error().full(), rb.error().full());
            // Ties the failure to the bad index. The first two texts do not contain that index, so
            // a failure of theirs is caught here too, even if both sinks agree on it.
            EXPECT_NE(ra.error().full().find("Vertexindex 800 not found"), std::string::npos) << ra.error().full();
            continue;
        }
        // EXPECT_TRUE on the comparison keeps a failure from printing tens of thousands of points.
        EXPECT_TRUE(flatten(batched.take()) == flatten(single.inner.take())) << text.substr(0, 60);
    }
}

TEST(SfsStream, SourceOfExactlyOneChunk) {
    // 65,536 bytes: a full first read, then the read that finds the end.
    std::string text = "multipoint z ((1 2 3))";
    text += std::string(65536 - text.size(), ' ');
    ASSERT_EQ(text.size(), 65536U);
    MemorySfsSink sink("f", {});
    CachedFile file(std::make_shared<const std::string>(text));
    auto r = test::run(parse_stream(file, sink, SfsReadMode::Sfs));
    ASSERT_TRUE(r) << r.error().full();
    // One point and no elements: the blanks that fill up the chunk add nothing.
    EXPECT_EQ(sink.last_part_counts(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
}

} // namespace
} // namespace tev_parsers::sfs
