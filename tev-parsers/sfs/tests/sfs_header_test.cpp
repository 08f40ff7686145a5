/*
 * Parses small SFS texts with parse_header and checks the kind, name, code, property list or error
 * message that comes back. The fixture stores each text twice, in a temporary directory and in a
 * FileCache, and parses it from both sources, which must agree on success and on the error
 * message. A test therefore writes its files first and then asks for the joint answer, which is
 * the directory's. Cases in a loop reuse one file name, so they rely on a second write replacing
 * the first in both places.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tev_parsers/sfs/header.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::sfs {
namespace {

namespace fs = std::filesystem;
using K = ReaderGeometryKind;

class SfsHeader : public ::testing::Test {
protected:
    // The temporary stream closes at the end of its statement, so the file is complete before a
    // parser opens it. Binary mode keeps the bytes equal to those in the cache, line ends
    // included.
    void write(const std::string& name, const std::string& text) {
        std::ofstream(tmp / name, std::ios::binary) << text;
        cache.insert(name, text);
    }
    // Both sources must answer alike.
    tev_helper::Result<std::optional<ModelHeader>> both(const std::string& path, bool sfsp, K expected) {
        auto d = parse_header(DirectorySource{tmp.path()}, path, sfsp, expected);
        auto c = parse_header(CacheSource{&cache}, path, sfsp, expected);
        EXPECT_EQ(d.has_value(), c.has_value()) << path;
        // The check above does not stop the test when the two differ, so error() is read only once
        // both are known to have failed.
        if (!d && !c) {
            EXPECT_EQ(d.error().full(), c.error().full());
        }
        return d;
    }
    tev_testing::TempDir tmp{"ferrox-sfs-header"};
    FileCache cache;
};

// A kind that does not fit the expected one is no error: the read succeeds with an empty optional.
// Undefined as the expected kind accepts the multipoint, and a geometrycollection is reported as
// Undefined even where Tin or MultiLine is expected.
TEST_F(SfsHeader, KeywordsAndTheExpectedKind) {
    struct Case {
        std::string head;
        K expected;
        std::optional<K> found;  // absent: no header
    };
    // The found kind need not equal the expected one: a multilinestring satisfies Profile but is
    // reported as MultiLine. These reads pass sfsp as false, and trianglenet and tetrahedronnet
    // are still recognised.
    const std::vector<Case> cases = {
        {"multipoint z ((1 2 3))", K::Undefined, K::PointSet},
        {"multipoint z ((1 2 3))", K::PointSet, K::PointSet},
        {"multipoint z ((1 2 3))", K::Tin, std::nullopt},
        {"tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))", K::Tin, K::Tin},
        {"trianglenet z ((0 0 0), 0 0 0)", K::Tin, K::Tin},
        {"tetrahedronnet z ((0 0 0), 0 0 0 0)", K::Tetrahedral, K::Tetrahedral},
        {"multipolygon z (((0 0 0)))", K::Tetrahedral, K::Tetrahedral},
        {"multilinestring z ((0 0 0, 1 1 1))", K::MultiLine, K::MultiLine},
        {"multilinestring z ((0 0 0, 1 1 1))", K::Profile, K::MultiLine},
        {"multipoint z ((1 2 3))", K::MultiLine, std::nullopt},
        {"multipoint z ((1 2 3))", K::Profile, std::nullopt},
        {"geometrycollection (point (1 2))", K::Tin, K::Undefined},
        {"geometrycollection (point (1 2))", K::MultiLine, K::Undefined},
        {"multipoint EMPTY", K::PointSet, K::PointSet},
    };
    for (const auto& c : cases) {
        write("f.SFS", c.head);
        auto r = both("f.SFS", false, c.expected);
        ASSERT_TRUE(r) << c.head << ": " << r.error().full();
        ASSERT_EQ(r->has_value(), c.found.has_value()) << c.head;
        if (c.found) {
            EXPECT_EQ((*r)->geometry_kind, *c.found) << c.head;
            EXPECT_EQ((*r)->name, "f");
            EXPECT_EQ((*r)->code, 2);
            EXPECT_TRUE((*r)->properties.empty());
        }
    }
}

// The message tells two failures apart: point and linestring are known words that give no header,
// while a leading blank, upper case, a cut word or an empty file is no geometry at all.
TEST_F(SfsHeader, BadHeads) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"point (1 2)", "Malformated SFS file. Cannot parse header."},
        {"linestring (1 2, 3 4)", "Malformated SFS file. Cannot parse header."},
        {" multipoint z ((1 2 3))", "Invalid SFS geometry."},
        {"MULTIPOINT z ((1 2 3))", "Invalid SFS geometry."},
        {"multi", "Invalid SFS geometry."},
        {"", "Invalid SFS geometry."},
    };
    for (const auto& [head, message] : cases) {
        write("f.SFS", head);
        auto r = both("f.SFS", false, K::Undefined);
        ASSERT_FALSE(r) << head;
        EXPECT_EQ(r.error().full(), message) << head;
    }
    // The text is a good one, so the failure can come only from the file name.
    write("noext", "multipoint z ((1 2 3))");
    auto r = both("noext", false, K::Undefined);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "Invalid filename (no extension)");
}

TEST_F(SfsHeader, PropertyHeads) {
    struct Case {
        std::string property_file;
        std::string error;  // empty: success
        std::vector<ReaderProperty> properties;
    };
    using P = ParserPropertyType;
    // Bare float means Float64, the same as float 8 bytes. The last case is a names line of 17 <<
    // 20 = 17825792 characters, which is refused.
    const std::vector<Case> cases = {
        {"depth;name\nfloat;string\n(1;a)", "", {{"depth", 0, P::Float64}, {"name", 0, P::String}}},
        {"a;b;c;d;e;f\nint;float 4 bytes;float 8 bytes;bool;string;float\n(",
         "",
         {{"a", 0, P::Int64}, {"b", 0, P::Float32}, {"c", 0, P::Float64}, {"d", 0, P::Bool}, {"e", 0, P::String},
          {"f", 0, P::Float64}}},
        {"a;b\nint\n(", "Property types and names do not match: Something is missing.", {}},
        {"a;b\nint;float\n", "Missing initial left paren", {}},
        {"a;b\n", "Missing initial left paren", {}},
        {"a;b\nint;float\n x", "Missing initial left paren", {}},
        {"(a;b\nint;float\n(", "Invalid property file", {}},
        {"a;b\nint;real\n(", "Unknown property type detected.", {}},
        {"a\xff;b\nint;float\n(", "stream did not contain valid UTF-8", {}},
        {std::string(17 << 20, 'a') + "\nint\n(", "Invalid property file", {}},
    };
    // The geometry stays the same for the whole loop; each case replaces only the property file
    // paired with it by name.
    write("f.SFSP", "multipoint z ((1 2 3))");
    for (const auto& c : cases) {
        write("f_property.SFSP", c.property_file);
        auto r = both("f.SFSP", true, K::Undefined);
        // Cut to 40 characters so that a failure of the oversized case does not print its whole
        // text.
        const std::string label = c.property_file.substr(0, 40);
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << label;
            EXPECT_EQ(r.error().full(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(r) << label << ": " << r.error().full();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->properties, c.properties) << label;
    }
    // A plain SFS read never looks at the property file, however broken.
    auto plain = both("f.SFSP", false, K::Undefined);
    // The property file still in place is the oversized one from the last case, which fails when
    // sfsp is true.
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)->properties.empty());
    // No property file: no properties.
    fs::remove(tmp / "f_property.SFSP");
    // The fixture's cache still holds f_property.SFSP, since the removal touched only the
    // directory. A fresh cache is needed, and the two sources are called separately.
    FileCache only;
    only.insert("f.SFSP", "multipoint z ((1 2 3))");
    auto none = parse_header(CacheSource{&only}, "f.SFSP", true, K::Undefined);
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)->properties.empty());
    auto none_dir = parse_header(DirectorySource{tmp.path()}, "f.SFSP", true, K::Undefined);
    ASSERT_TRUE(none_dir);
    EXPECT_TRUE((*none_dir)->properties.empty());
}

TEST_F(SfsHeader, NameLosesBothExtensionsAndThePathStaysInside) {
    write("a.SFSP.SFSP", "multipoint z ((1 2 3))");
    auto r = both("a.SFSP.SFSP", false, K::Undefined);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->name, "a");
    auto outside = parse_header(DirectorySource{tmp.path() / "sub"}, "../a.SFSP.SFSP", false, K::Undefined);
    fs::create_directories(tmp / "sub");
    // The source is rooted at sub while the file exists one level above it, so the refusal is
    // about leaving the root and not about a missing file.
    outside = parse_header(DirectorySource{tmp.path() / "sub"}, "../a.SFSP.SFSP", false, K::Undefined);
    ASSERT_FALSE(outside);
    ASSERT_NE(parser_cause(outside.error()), nullptr);
    EXPECT_TRUE(parser_cause(outside.error())->is<parser_error::NonLocalPath>());
}

} // namespace
} // namespace tev_parsers::sfs
