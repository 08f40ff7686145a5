// GOCAD files exported by other programs, read where they lie (never
// copied into the project): every object of every file is listed by the
// header scan and read, or refused with the text that names why.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include "tev_testing/real_data.hpp"

#include "tev_parsers/gocad/header.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_testing/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tev_parsers::gocad;
using tev_parsers::ReaderGeometryKind;

struct Expected {
    std::string name;
    ReaderGeometryKind kind;
    std::size_t elements;   // points of a VSet, else segments, triangles or tetrahedra; 0 for grids
    std::string refusal;    // empty: read
};

std::size_t elements_of(const tev_geometry::BufferedGeometry& part) {
    using K = tev_geometry::GeometryKind;
    if (const auto* p = part.get_if<K::PointSet>()) return p->points.size();
    if (const auto* l = part.get_if<K::MultiLine>()) return l->primitives.size();
    if (const auto* t = part.get_if<K::Tin>()) return t->primitives.size();
    if (const auto* s = part.get_if<K::Tetrahedral>()) return s->primitives.size();
    return 0;
}

TEST(GocadRealFiles, EveryObjectListedAndRead) {
    FERROX_REAL_DATA_OR_SKIP(dir, "gocad");
    using K = ReaderGeometryKind;
    // Kinds and counts as the files hold them; the SGrid's companion files
    // were not published with it, and the voxet keeps its values as text.
    const std::map<std::string, std::vector<Expected>> files = {
        {"2triangles.ts", {{"2triangles.ts", K::Tin, 2, ""}}},
        {"Fault_without_crs.ts", {{"Fault", K::Tin, 0, ""}}},
        {"closed_lines.pl", {{"xs+ls-ore-25", K::MultiLine, 0, ""}}},
        {"normal_lines.pl", {{"ls-fcl-25", K::MultiLine, 0, ""}}},
        {"points.vs", {{"points", K::PointSet, 0, ""}}},
        {"sgrid_tsurf.ts",
         {{"model_A1_box", K::SGrid, 0, "Failed to open file: Failed to canonicalize"},
          {"FractureSet_N20_1fract_visualisation", K::Tin, 2, ""}}},
        {"surf2d.ts", {{"section1", K::Tin, 0, ""}}},
        {"surf2d_multi.ts", {{"section1", K::Tin, 0, ""}, {"section1", K::Tin, 0, ""}}},
        {"ts-2props.ts", {{"test", K::Tin, 0, ""}}},
        {"test.vo", {}},
        {"test.wl", {}},
    };
    // Every GOCAD file of the folder is in the table.
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (ext == ".ts" || ext == ".pl" || ext == ".vs" || ext == ".vo" || ext == ".wl" || ext == ".so" ||
            ext == ".sg" || ext == ".gp") {
            EXPECT_TRUE(files.contains(name)) << name << " is not in the table";
        }
    }
    for (const auto& [file, expected] : files) {
        SCOPED_TRACE(file);
        auto listed = parse_gocad_headers(dir, file, K::Undefined);
        ASSERT_TRUE(listed) << listed.error().full();
        ASSERT_EQ(listed->size(), expected.size());
        // Parts and elements of the objects of the first one's kind, read
        // alone.
        std::size_t alone_parts = 0;
        std::size_t alone_elements = 0;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const auto& h = (*listed)[i];
            const auto& want = expected[i];
            SCOPED_TRACE(want.name);
            EXPECT_EQ(h.name, want.name);
            EXPECT_EQ(h.geometry_kind, want.kind);
            GocadParser parser(GocadReadOptions{static_cast<std::uint64_t>(h.byte_range.first),
                                                static_cast<std::uint64_t>(h.byte_range.second), {}, std::nullopt});
            auto read = tev_testing::run(parser.parse(dir, file, tev_parsers::MemorySink{}));
            if (!want.refusal.empty()) {
                ASSERT_FALSE(read);
                EXPECT_NE(read.error().full().find(want.refusal), std::string::npos) << read.error().full();
                continue;
            }
            ASSERT_TRUE(read) << read.error().full();
            EXPECT_EQ(read->metadata.name, want.name);
            ASSERT_FALSE(read->parts.empty());
            std::size_t elements = 0;
            for (const auto& part : read->parts) elements += elements_of(part);
            EXPECT_GT(elements, 0U);
            if (want.kind == expected.front().kind) {
                alone_parts += read->parts.size();
                alone_elements += elements;
            }
            if (want.elements > 0) {
                EXPECT_EQ(elements, want.elements);
            }
            // The header's colour comes along (as the scan lists it).
            const auto& colour = tev_geometry::attribute_lookup(read->metadata.attributes,
                                                                tev_geometry::ObjectAttributeKey::Kind::Color);
            if (h.color) {
                EXPECT_EQ(std::get<tev_geometry::Color>(colour), *h.color);
            } else {
                EXPECT_TRUE(std::holds_alternative<std::monostate>(colour));
            }
        }
        if (expected.empty()) continue;
        // Read whole, the file is one collection of those objects' parts,
        // or the first object's refusal.
        auto whole = tev_testing::run(GocadParser(GocadReadOptions{}).parse(dir, file, tev_parsers::MemorySink{}));
        if (!expected.front().refusal.empty()) {
            ASSERT_FALSE(whole);
            EXPECT_NE(whole.error().full().find(expected.front().refusal), std::string::npos) << whole.error().full();
            continue;
        }
        ASSERT_TRUE(whole) << whole.error().full();
        EXPECT_EQ(whole->metadata.name, expected.front().name);
        std::size_t elements = 0;
        for (const auto& part : whole->parts) elements += elements_of(part);
        EXPECT_EQ(whole->parts.size(), alone_parts);
        EXPECT_EQ(elements, alone_elements);
    }
    // Read alone, the objects the scan leaves out keep their refusals.
    struct Alone {
        std::string file;
        std::string message;
    };
    for (const auto& c : {Alone{"test.vo", "ASCII_DATA_FILE voxets are not supported"},
                          Alone{"test.wl", "GOCAD Well objects are not read"}}) {
        GocadParser parser(GocadReadOptions{});
        auto read = tev_testing::run(parser.parse(dir, c.file, tev_parsers::MemorySink{}));
        ASSERT_FALSE(read) << c.file;
        EXPECT_EQ(read.error().root(), c.message);
    }
}

} // namespace
