// The GOCAD writer writes nothing its own reader refuses or changes: each
// row is written; a refused one fails with a text naming what it refuses
// and leaves no file; an accepted one reads back (in memory and through
// the header scan) with its name, colour, attributes, property names and
// split-face cells as they were.

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include "round_trip_support.hpp"
#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "write_support.hpp"

namespace refusals_test {
namespace {

namespace fs = std::filesystem;
using namespace tev_testing::geometry;
using tev_testing::files_in;
using tev_testing::run;
using tev_testing::TempDir;
namespace gocad = tev_writers::gocad;
using tev_geometry::AttributeList;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using tev_geometry::PropertyList;
using tev_geometry::PropertyType;
using tev_writers::file_writer::FileWriter;
using Key = ObjectAttributeKey::Kind;
using D = tev_geometry::SplitFaceDirection;

using gocad_write_support::write;

// One triangle on three points, so a property column passed in needs three values. The attributes
// are set on the finished geometry's metadata.
BufferedGeometry surface(AttributeList attributes, PropertyList properties = {}) {
    auto g = tin("obj", {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {tev_geometry::Triangle{{0, 1, 2}}}, std::move(properties));
    g.metadata().attributes = std::move(attributes);
    return g;
}

// Four points in a 2 x 2 x 1 arrangement with point-aligned properties, so a column needs four
// values. Cells, if given, go into a single split face named fault, the name the refusal text
// quotes; with no cells the grid has no split face.
BufferedGeometry sgrid(std::string name, PropertyList columns, std::vector<std::uint64_t> cells = {}) {
    std::vector<tev_geometry::BufferedSplitFace> faces;
    if (!cells.empty()) {
        auto f = tev_geometry::BufferedSplitFace::with_capacity(true, "fault", cells.size());
        for (auto c : cells) {
            // Indices and orientations run in parallel, so one of each is pushed per cell. The
            // index goes in as given, which lets a row pass a number far outside this small grid.
            f.cell_indices.push(c);
            f.cell_orientations.push(D::UPlus);
        }
        faces.push_back(std::move(f));
    }
    auto g = tev_geometry::BufferedSGrid::create(meta(std::move(name), std::move(columns)), {{0, 0, 0}, {2, 2, 1}},
                                                 {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}, std::nullopt, false, {},
                                                 faces, tev_geometry::GridPropertyAlignment::Point);
    EXPECT_TRUE(g) << g.error().full();
    return BufferedGeometry::make<GeometryKind::SGrid>(std::move(*g));
}

// What a header line gives back: every written attribute as its stored
// name and value text, in order.
std::vector<std::pair<std::string, std::string>> attribute_texts(const AttributeList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [k, v] : list) {
        // The colour is compared on its own through object_colour, so it is left out here. The row
        // with typed attributes has four entries and yields three pairs.
        if (k.kind() == Key::Color || k.kind() == Key::Oname || k.kind() == Key::Segy) continue;
        // An attribute without a value yields no pair, whereas an empty string is a value and
        // yields a pair with empty text.
        if (std::holds_alternative<std::monostate>(v)) continue;
        out.emplace_back(k.to_string(), tev_geometry::attribute_value_text(v));
    }
    return out;
}

struct Row {
    std::string label;
    // A function rather than a geometry, because writing consumes its argument: a row is built
    // once to be written and once more as the expected source, for both file layouts, four times
    // in all.
    std::function<BufferedGeometry()> make;
    std::optional<std::string> refusal;  // none: accepted
    // The property names read back, where the writer renamed them.
    std::vector<std::string> names_back = {};
};

TEST(GocadWriterRefusals, RefusedLeavesNoFileAcceptedReadsBackExactly) {
    // The key is made as a custom one whatever its spelling, which is how a row can offer "m_coc"
    // or "color" under a custom key.
    auto custom = [](std::string key, std::string value) {
        return AttributeList{{ObjectAttributeKey::custom(std::move(key)), ObjectAttributeValue(std::move(value))}};
    };
    // Three values to match the three points of surface, with the middle one missing so that a gap
    // is part of the round trip under odd names too.
    auto named = [](std::string name) {
        return PropertyList{column<PropertyType::Float64>(std::move(name), {1.5, std::nullopt, -2})};
    };
    // The conversion wraps modulo 2^64, so -5 becomes 18446744073709551611, the number the refusal
    // text must show.
    const std::uint64_t minus_five = static_cast<std::uint64_t>(std::int64_t{-5});
    // The rows capture the lambdas above and minus_five by reference, so these have to live as
    // long as the rows are used. Refusal texts are compared whole, so a change of wording in the
    // writer has to be made here as well.
    const std::vector<Row> rows = {
        // Attributes.
        {"attribute 'name'", [&] { return surface(custom("name", "other")); },
         "The attribute 'name' cannot be written to a GOCAD header: the reader takes it for the object's name"},
        {"attribute 'color'", [&] { return surface(custom("color", "1 0 0")); },
         "The attribute 'color' cannot be written to a GOCAD header: the reader takes it for the object's colour"},
        {"attribute '*solid*color'", [&] { return surface(custom("*solid*color", "#ff0000")); },
         "The attribute '*solid*color' cannot be written to a GOCAD header: the reader takes it for the object's "
         "colour"},
        {"custom key spelled as another attribute", [&] { return surface(custom("m_coc", "x")); },
         "The custom attribute 'm_coc' cannot be written to a GOCAD header: the reader takes that key for another "
         "attribute"},
        {"a key twice",
         [&] {
             // The attribute list itself accepts a repeated key; it is the writer that has to
             // notice it. The values differ, "1" and "2", so keeping just one of them would lose
             // data.
             auto a = custom("dup", "1");
             a.emplace_back(ObjectAttributeKey::custom("dup"), std::string("2"));
             return surface(std::move(a));
         },
         "The attribute 'dup' appears twice; a GOCAD header keeps one value per key"},
        {"empty key", [&] { return surface(custom("", "x")); },
         "An attribute with an empty key cannot be written to a GOCAD header"},
        {"key needing quotes with a quote", [&] { return surface(custom("a\"{", "x")); },
         "The attribute key 'a\"{' cannot be written to a GOCAD header: it needs quotes and holds a double quote or a "
         "line break"},
        {"key that is not UTF-8", [&] { return surface(custom("k\xff", "x")); },
         "An attribute key that is not UTF-8 cannot be written to a GOCAD header"},
        {"value with a line break", [&] { return surface(custom("k", "a\nb")); },
         "The value of attribute 'k' holds a line break, which a GOCAD header cannot carry"},
        {"value with leading blanks", [&] { return surface(custom("k", "  x")); },
         "The value of attribute 'k' begins with a blank, which a GOCAD header does not keep"},
        {"value that is only blanks", [&] { return surface(custom("k", " ")); },
         "The value of attribute 'k' begins with a blank, which a GOCAD header does not keep"},
        {"value that is not UTF-8", [&] { return surface(custom("k", "\xc3")); },
         "The value of attribute 'k' is not UTF-8 and cannot be written to a GOCAD header"},
        {"key with ; { }", [&] { return surface(custom("a;b{c}", "v")); }, std::nullopt},
        {"key with a colon", [&] { return surface(custom("a:b", "v")); }, std::nullopt},
        {"key that is a closing brace", [&] { return surface(custom("}", "v")); }, std::nullopt},
        {"key with blanks around it", [&] { return surface(custom(" k\t", "v")); }, std::nullopt},
        {"key that reads as an END line", [&] { return surface(custom("END x", "v")); }, std::nullopt},
        {"value with quotes, braces and a trailing blank", [&] { return surface(custom("k", "say \"}\" ;{ ")); },
         std::nullopt},
        {"empty value", [&] { return surface(custom("k", "")); }, std::nullopt},
        {"typed attributes and colour",
         [&] {
             // Integer, colour, double and string values under both known and custom keys. The
             // colour components are exact in binary, and the alpha of 0.125 differs from an
             // opaque 1, so a dropped alpha shows.
             return surface({{Key::CapturedVersion, std::int64_t{7}},
                             {Key::Color, tev_geometry::Color{1.0F, 0.25F, 0.5F, 0.125F}},
                             {ObjectAttributeKey::custom("ratio"), 0.1},
                             {Key::SubfeatureKind, std::string("Horizon")}});
         },
         std::nullopt},
        // Property names.
        // A property without a name is named after its place, beside a
        // column that holds that name already.
        {"empty property name",
         [&] {
             // The unnamed property is in first place and would become column_1, but the second
             // column already has that name. The existing name wins although it comes later, and
             // the unnamed one is numbered on to column_1_2.
             PropertyList p = named("");
             p.push_back(column<PropertyType::Float64>("column_1", {4, 5, 6}));
             return surface({}, std::move(p));
         },
         std::nullopt, {"column_1_2", "column_1"}},
        // A name the file cannot carry is written as one it can: a double
        // quote where the name needs quotes, and a control character, each
        // "_", numbered where it then meets another column's name.
        {"property name needing quotes with a quote", [&] { return surface({}, named("\"a b")); }, std::nullopt,
         {"_a b"}},
        {"property name beginning with a quote", [&] { return surface({}, named("\"ab")); }, std::nullopt, {"_ab"}},
        {"property name with a control character", [&] { return surface({}, named("a\x01")); }, std::nullopt, {"a_"}},
        {"property names with a line feed, a DEL and a C1 control",
         [&] {
             // "a\nb" turns into a_b, which the next column already holds, so it becomes a_b_2
             // while the real a_b stays. The two bytes c2 85 are one UTF-8 character and give a
             // single "_", hence "x_y z", which does not collide with x_y.
             PropertyList p = named("a\nb");
             p.push_back(column<PropertyType::Float64>("a_b", {4, 5, 6}));
             p.push_back(column<PropertyType::Float64>("x\x7fy", {7, 8, 9}));
             p.push_back(column<PropertyType::Float64>("x\xc2\x85y z", {10, 11, 12}));
             return surface({}, std::move(p));
         },
         std::nullopt, {"a_b_2", "a_b", "x_y", "x_y z"}},
        {"property names with blanks, braces and a quote",
         [&] {
             // No names_back here, so these names must return unchanged. The quote in a"b is
             // inside a name without blanks and may stay, unlike the one in "a b above, which has
             // to be replaced.
             PropertyList p = named("two words");
             p.push_back(column<PropertyType::Float64>("{x}", {1, 2, 3}));
             p.push_back(column<PropertyType::Float64>("a\"b", {1, 2, 3}));
             return surface({}, std::move(p));
         },
         std::nullopt},
        {"grid property with an empty name",
         [&] { return sgrid("sg", {column<PropertyType::Float64>("", {1, 2, 3, 4})}); }, std::nullopt, {"column_1"}},
        {"grid property name with blanks",
         [&] { return sgrid("sg", {column<PropertyType::Float64>("net gross", {1, 2, 3, 4})}); }, std::nullopt},
        // Split-face cells.
        {"negative split-face cell", [&] { return sgrid("sg", {}, {3, minus_five}); },
         "Split face fault holds the cell 18446744073709551611, beyond the cells a GOCAD file can name"},
        {"largest split-face cell a file names",
         [&] { return sgrid("sg", {}, {0, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())}); },
         std::nullopt},
        // Object names.
        {"empty object name",
         [&] {
             // The name is emptied on the finished geometry, so the helper's own "obj" does not
             // hide the case.
             auto g = surface({});
             g.metadata().name = "";
             return g;
         },
         "The object name '' cannot be written to a GOCAD header: it is empty"},
        {"object name beginning with a blank",
         [&] {
             auto g = surface({});
             g.metadata().name = " obj";
             return g;
         },
         "The object name ' obj' cannot be written to a GOCAD header: it begins with a blank, which is not kept"},
        // Inside a collection, after a part that would be written first.
        {"refused part of a collection",
         [&] {
             // The grid's property name has a control character, which alone would merely be
             // replaced by "_", so the refusal expected is the one about the cell. The surface
             // before it is acceptable, yet it must not leave a file behind either.
             std::vector<BufferedGeometry> parts;
             parts.push_back(surface({}));
             parts.push_back(sgrid("late", {column<PropertyType::Float64>("a\x01", {1, 2, 3, 4})}, {3, minus_five}));
             return collection("obj", std::move(parts));
         },
         "Split face fault holds the cell 18446744073709551611, beyond the cells a GOCAD file can name"},
    };
    for (const auto& row : rows) {
        // Both layouts run for every row, since a refusal has to leave the directory empty, and an
        // accepted object has to read back the same, whichever way the files are split.
        for (const bool separate : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", row.label, separate ? "own files" : "one file"));
            TempDir dir;
            // The expected geometry is built separately from the one written below, which is
            // handed over to the writer.
            BufferedGeometry source = row.make();
            // Where the writer renames, the expected names are replaced by position before
            // anything is compared; values and types stay those of the row. Rows without
            // names_back skip this loop and expect their own names.
            for (std::size_t k = 0; k < row.names_back.size(); ++k) {
                source.metadata().properties[k].raw.name = row.names_back[k];
            }
            auto files = write(dir.path(), row.make(), true, separate);
            if (row.refusal) {
                ASSERT_FALSE(files);
                // The root text is compared, without whatever context full() would add around it.
                EXPECT_EQ(files.error().root(), *row.refusal);
                // The directory was new and empty, so anything listed here was created by the
                // refused write. The names are joined into the message to show which file stayed.
                const auto left = files_in(dir.path());
                EXPECT_TRUE(left.empty()) << fmt::format("{}", fmt::join(left, " "));
                continue;
            }
            ASSERT_TRUE(files) << files.error().full();
            // Closing comes before both the header scan and the parse, which open the same file
            // again.
            ASSERT_TRUE(files->close_files());
            // A surface gives one file in either layout. A grid gives two, plus one per property:
            // the split-face row without columns expects 2, the row with the column "net gross"
            // expects 3.
            ASSERT_EQ(files->written_files().size(), 1U + (source.kind() == GeometryKind::SGrid ?
                                                                  1U + source.metadata().properties.size() : 0U));
            // The first entry has to be the file with the object's header, as both the scan and
            // the parser start from it.
            const std::string file = files->written_files()[0].string();

            // The header scan lists the object with what its header says.
            auto headers = tev_parsers::gocad::parse_gocad_headers(dir.path(), file,
                                                                   tev_parsers::ReaderGeometryKind::Undefined);
            ASSERT_TRUE(headers) << headers.error().full();
            ASSERT_EQ(headers->size(), 1U);
            const auto& h = (*headers)[0];
            EXPECT_EQ(h.name, source.metadata().name);
            // The scan has its own attribute type, so its entries are turned into the same name
            // and text pairs. Comparing the vectors checks the order too, and since the source
            // side leaves out the colour, the scan must not list it among the attributes.
            std::vector<std::pair<std::string, std::string>> scanned;
            for (const auto& a : h.attributes) {
                scanned.emplace_back(a.name, tev_geometry::attribute_value_text(a.value));
            }
            EXPECT_EQ(scanned, attribute_texts(source.metadata().attributes));

            // Read into memory: the same, in the model's terms, with the
            // properties and split faces of the source.
            tev_parsers::gocad::GocadParser parser(tev_parsers::gocad::GocadReadOptions{
                std::nullopt, std::nullopt, gocad_round_trip::declarations(source.metadata().properties),
                std::nullopt});
            auto got = run(parser.parse(dir.path(), file, tev_parsers::MemorySink{}));
            ASSERT_TRUE(got) << got.error().full();
            ASSERT_EQ(got->parts.size(), 1U);
            // Name, colour and properties are looked up on the part, but the attributes on the
            // metadata of the whole result, where the reader puts them for a file with one object.
            const auto& part = got->parts[0];
            EXPECT_EQ(part.metadata().name, source.metadata().name);
            EXPECT_EQ(attribute_texts(got->metadata.attributes), attribute_texts(source.metadata().attributes));
            // A key's text, looked up again, must give the same key. This catches a key that came
            // back as custom although its spelling belongs to a known attribute, which equal texts
            // alone would not reveal.
            for (const auto& [k, v] : got->metadata.attributes) {
                EXPECT_TRUE(ObjectAttributeKey::from_stored_name(k.to_string()) == k) << k.to_string();
            }
            EXPECT_EQ(gocad::object_colour(part), gocad::object_colour(source));
            // The count is asserted first, so a lost or added column stops the row before the
            // columns are compared one by one.
            ASSERT_EQ(part.metadata().properties.size(), source.metadata().properties.size());
            expect_same_columns(part.metadata().properties, source.metadata().properties);
            // Only grid rows have split faces. For these the cell numbers must match in value and
            // order, up to 9223372036854775807, the largest a signed 64-bit integer holds.
            if (const auto* s = source.get_if<GeometryKind::SGrid>()) {
                const auto* back = part.get_if<GeometryKind::SGrid>();
                ASSERT_NE(back, nullptr);
                ASSERT_EQ(back->split_faces.size(), s->split_faces.size());
                for (std::size_t i = 0; i < s->split_faces.size(); ++i) {
                    EXPECT_EQ(back->split_faces[i].cell_indices.get(), s->split_faces[i].cell_indices.get());
                }
            }
        }
    }
}

// A grid refused while it is written (a value equal to its column's
// no-data value, met only in the data phase) takes every file of the
// write with it, the one the entry opened first included; a file that was
// there before keeps its bytes.
TEST(GocadWriterRefusals, LateRefusalRemovesWhatTheWriteCreated) {
    // The name is a parameter so that the same grid serves the shared check and the second write
    // below. The lowest double is the second of four values, which the text counts from 0 as row
    // 1; the column "ok" before it is acceptable.
    auto bad_grid = [](std::string name) {
        return sgrid(std::move(name),
                     {column<PropertyType::Float64>("ok", {1, 2, 3, 4}),
                      column<PropertyType::Float64>("perm", {1, std::numeric_limits<double>::lowest(), 3, 4})});
    };
    gocad_write_support::expect_grid_refusal_leaves_directory(
        bad_grid,
        "Property 'perm' of type Float (64-bit) cannot be staged exactly: the value -1.7976931348623157e+308 at row 1 "
        "is its no-data value");
    // Files of an earlier geometry in the same set stay.
    TempDir dir;
    // The result is the file set of this write. It is passed on to the next write, so the point
    // set and the grid belong to one set.
    auto first = write(dir.path(), point_set("first", {{0, 0, 0}}), false);
    ASSERT_TRUE(first) << first.error().full();
    auto second = run(gocad::make_writer(false, false).write_boxed(std::move(*first), bad_grid("second")));
    ASSERT_FALSE(second);
    // The whole listing is compared, so this checks both that first.vs is still there and that
    // nothing named after the second object remains.
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"first.vs"});
}

// An object read into memory and written back keeps its HEADER colour
// and attributes (before, the writer wrote grey80 and no attribute).
TEST(GocadWriterRefusals, ReadAndWrittenBackKeepsHeaderColourAndAttributes) {
    TempDir dir;
    // The input differs from the writer's own style on purpose of the comparison below: vertices
    // are numbered from 1, mesh comes before the colour, and the coordinate system has no name or
    // axis lines.
    dir.write_file("in.ts",
                   "GOCAD TSurf 1\nHEADER {\nname: test\nmesh: on\n*solid*color: 1 0.447059 0.337255 1\n"
                   "*border*bstone: on\n}\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nZPOSITIVE Elevation\n"
                   "END_ORIGINAL_COORDINATE_SYSTEM\nTFACE\nVRTX 1 0 0 0\nVRTX 2 1 0 0\nVRTX 3 0 1 0\nTRGL 1 2 3\nEND\n");
    tev_parsers::gocad::GocadParser parser(tev_parsers::gocad::GocadReadOptions{});
    auto read = run(parser.parse(dir.path(), "in.ts", tev_parsers::MemorySink{}));
    ASSERT_TRUE(read) << read.error().full();
    TempDir out;
    // The parsed result goes back in as a collection, the form in which the reader returns even a
    // single object.
    auto files = write(out.path(), BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(*read)), true);
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    // The whole text is compared, so the layout is fixed as well. The file is named after the
    // object, test, not after in.ts. The colour now comes first, the other attributes follow in
    // their order, vertices count from 0 so that TRGL 1 2 3 becomes 0 1 2, and the coordinate
    // system is written out with its name and axes.
    EXPECT_EQ(tev_testing::read_file(out.path() / "test.ts"),
              "GOCAD TSurf 1.0\nHEADER{\nname: test\n*solid*color: 1 0.447059 0.337255 1\nmesh: on\n"
              "*border*bstone: on\n}\n\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nAXIS_NAME \"X\" \"Y\" \"Z\"\n"
              "AXIS_UNIT \"m\" \"m\" \"m\"\nZPOSITIVE Elevation\nEND_ORIGINAL_COORDINATE_SYSTEM\n\nTFACE\n"
              "VRTX 0 0 0 0\nVRTX 1 1 0 0\nVRTX 2 0 1 0\nTRGL 0 1 2\nEND\n");
}

// The same for the files other programs wrote (read where they lie;
// skipped when their folder is absent): every mesh object read, written
// back and read again has the colour and attributes it had.
TEST(GocadWriterRefusals, RealFilesWrittenBackKeepTheirHeaders) {
    // The macro also declares dir, which the rest of the test reads from.
    FERROX_REAL_DATA_OR_SKIP(dir, "gocad");
    for (const std::string file : {"2triangles.ts", "Fault_without_crs.ts", "closed_lines.pl", "points.vs",
                                   "sgrid_tsurf.ts", "surf2d_multi.ts", "ts-2props.ts"}) {
        // The scan supplies the byte range of each object, so a file with several objects is
        // checked one object at a time.
        auto listed = tev_parsers::gocad::parse_gocad_headers(dir, file, tev_parsers::ReaderGeometryKind::Undefined);
        ASSERT_TRUE(listed) << listed.error().full();
        for (const auto& h : *listed) {
            if (h.geometry_kind == tev_parsers::ReaderGeometryKind::SGrid) continue;  // its files are not there
            SCOPED_TRACE(file + ": " + h.name);
            // The range limits the parser to the object the header describes, which is why
            // parts.at(0) below is that object. No property types are declared, as only headers
            // are compared.
            tev_parsers::gocad::GocadParser parser(tev_parsers::gocad::GocadReadOptions{
                static_cast<std::uint64_t>(h.byte_range.first), static_cast<std::uint64_t>(h.byte_range.second), {},
                std::nullopt});
            auto first = run(parser.parse(dir, file, tev_parsers::MemorySink{}));
            ASSERT_TRUE(first) << first.error().full();
            // Colour and attribute texts are taken now because the geometry is moved into the
            // writer a few lines down and cannot be asked afterwards.
            const auto colour = gocad::object_colour(first->parts.at(0));
            const auto texts = attribute_texts(first->metadata.attributes);
            // Output goes to a directory of its own, so the source folder is only read.
            TempDir out;
            auto files =
                write(out.path(), BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(*first)), true);
            ASSERT_TRUE(files) << files.error().full();
            ASSERT_TRUE(files->close_files());
            const std::string written = files->written_files().at(0).string();
            // No byte range this time: the new file was written from one object and is read whole.
            tev_parsers::gocad::GocadParser again_parser(tev_parsers::gocad::GocadReadOptions{});
            auto again = run(again_parser.parse(out.path(), written, tev_parsers::MemorySink{}));
            ASSERT_TRUE(again) << again.error().full();
            EXPECT_EQ(gocad::object_colour(again->parts.at(0)), colour);
            EXPECT_EQ(attribute_texts(again->metadata.attributes), texts);
            // When the header states a colour, the parsed object must have exactly that one;
            // otherwise only the equality before and after writing is checked.
            if (h.color) {
                EXPECT_EQ(colour, *h.color);
            }
            // The parsed object must have as many attributes as the scan listed. Without this,
            // attributes dropped on the first read would go unnoticed, since the second read would
            // lack them too.
            EXPECT_EQ(texts.size(), h.attributes.size());
        }
    }
}

} // namespace
} // namespace refusals_test
