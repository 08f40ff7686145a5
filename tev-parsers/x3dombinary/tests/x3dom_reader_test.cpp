// The X3DOM binary reader into memory: the names derived from the selected
// one, record sizes and partial records, the colour file, the fixed error
// texts, indices beyond the vertices, and buffers numpy wrote.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tev_parsers/x3dombinary/parser.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers::x3dombinary {
namespace {

using tev_geometry::GeometryKind;

// Copies the values' bytes as they lie in memory, so the buffer is little-endian where the host
// is. T is named at the call so that plain literals such as 0 and 1 take the width of the file's
// records.
template <typename T>
std::string le(std::initializer_list<T> values) {
    std::string out;
    for (T v : values) {
        char b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        out.append(b, sizeof v);
    }
    return out;
}

// 36 bytes, the smallest vertex file the reader accepts.
const std::string kThree = le<float>({0, 0, 0, 1, 0, 0, 0, 1, 0});

// `settings` is a local that the coroutine holds by reference; this works because the read is run
// to its end before the function returns.
tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read(const tev_testing::TempDir& dir,
                                                                  const std::string& selected, bool short_indices = false) {
    X3domBinaryParser settings;
    settings.short_indices = short_indices;
    return tev_testing::run(parse_file(settings, dir.path(), selected));
}

// Requires a successful read whose first part is a TIN, since the pointer is dereferenced
// unchecked. The reference points into `g`, which must stay alive while it is used.
const tev_geometry::TinMesh& tin_of(const tev_geometry::ReadableSubdividedGeometry& g) {
    return *g.parts.at(0).get_if<GeometryKind::Tin>();
}

// Relies on the colour being the first attribute; std::get throws if that attribute holds another
// type.
tev_geometry::Color colour_of(const tev_geometry::ReadableSubdividedGeometry& g) {
    return std::get<tev_geometry::Color>(g.metadata.attributes.at(0).second);
}

TEST(X3domReader, RecordTable) {
    struct Case {
        const char* what;
        std::string coord;
        std::string indexes;
        bool short_indices;
        std::size_t points;
        std::size_t triangles;
        std::string error;
    };
    // The 40-byte file holds 3 vertices and 4 spare bytes, the 13-byte one a triangle and 1 spare
    // byte. In "two vertices" the indices are in range, so only the vertex count can be the
    // reason; with no indexes as well, the same text shows that vertices are checked before
    // triangles. In the last case the first triangle is good and the second names vertex 3 of 3,
    // hence "triangle 1" counted from 0.
    const std::vector<Case> cases = {
        {"three vertices, one triangle", kThree, le<std::uint32_t>({0, 1, 2}), false, 3, 1, ""},
        {"40-byte coordinates, 13-byte indexes", kThree + "abcd", le<std::uint32_t>({2, 1, 0}) + "x", false, 3, 1, ""},
        {"16-bit indices, six bytes a triangle", kThree, le<std::uint16_t>({0, 1, 2, 2, 1, 0}), true, 3, 2, ""},
        {"two vertices", le<float>({0, 0, 0, 1, 1, 1}), le<std::uint32_t>({0, 1, 1}), false, 0, 0,
         "X3DOM binary does not contain enough vertices (2<3)."},
        {"two vertices, no indexes", le<float>({0, 0, 0, 1, 1, 1}), "", false, 0, 0,
         "X3DOM binary does not contain enough vertices (2<3)."},
        {"empty coordinates", "", le<std::uint32_t>({0, 1, 2}), false, 0, 0,
         "X3DOM binary does not contain enough vertices (0<3)."},
        {"no triangles", kThree, "", false, 0, 0, "X3DOM binary does not contain any triangles."},
        {"11-byte index file", kThree, le<std::uint32_t>({0, 1, 2}).substr(0, 11), false, 0, 0,
         "X3DOM binary does not contain any triangles."},
        {"an index beyond the vertices", kThree, le<std::uint32_t>({0, 1, 2, 0, 1, 3}), false, 0, 0,
         "X3DOM binary triangle 1 refers to vertex 3 of 3"},
    };
    // The directory is shared by the cases and gets no color_intern, so the successful ones must
    // show the default colour.
    tev_testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write_file("coord", c.coord);
        dir.write_file("indexes", c.indexes);
        // "anything" does not contain "coord", so the default names written above are read.
        auto got = read(dir, "anything", c.short_indices);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            // root() is compared because the triangle error also carries the index file's name as
            // context.
            EXPECT_EQ(got.error().root(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(got->metadata.name, "Tin-Metadata");
        // Alpha comes first: this is opaque green.
        EXPECT_EQ(colour_of(*got), (tev_geometry::Color{1.0F, 0.0F, 1.0F, 0.0F}));
        EXPECT_EQ(tin_of(*got).points.get().size(), c.points);
        EXPECT_EQ(tin_of(*got).primitives.get().size(), c.triangles);
    }
}

TEST(X3domReader, ColourFile) {
    struct Case {
        const char* what;
        std::string bytes;
        std::optional<tev_geometry::Color> colour;  // none: fails
    };
    // The bytes are in file order r, g, b, a and the expected Color is in the order a, r, g, b.
    // The fifth float of the 20-byte file, 7, must have no effect, and 15 bytes fall one short of
    // a colour.
    const std::vector<Case> cases = {
        {"red at half alpha", le<float>({1, 0, 0, 0.5F}), tev_geometry::Color{0.5F, 1, 0, 0}},
        {"20 bytes: the first 16", le<float>({0, 0, 1, 1, 7}), tev_geometry::Color{1, 0, 0, 1}},
        {"15 bytes", le<float>({1, 0, 0, 0.5F}).substr(0, 15), std::nullopt},
    };
    tev_testing::TempDir dir;
    dir.write_file("coord", kThree);
    dir.write_file("indexes", le<std::uint32_t>({0, 1, 2}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.write_file("color_intern", c.bytes);
        auto got = read(dir, "coord");
        if (!c.colour) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().root(), "failed to fill whole buffer");
            // The file name is in the context, so it is looked for in full() and not in root().
            EXPECT_NE(got.error().full().find("color_intern"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(colour_of(*got), *c.colour);
    }
}

// The selected name chooses the three files; one without "coord" reads the
// defaults.
TEST(X3domReader, NamesComeFromTheSelection) {
    tev_testing::TempDir dir;
    dir.write_file("coord", kThree);
    dir.write_file("indexes", le<std::uint32_t>({0, 1, 2}));
    // Six vertices here against three in the default file, so the point count tells which set was
    // read.
    dir.write_file("part.coord.bin", kThree + kThree);
    dir.write_file("part.indexes.bin", le<std::uint32_t>({0, 1, 2, 3, 4, 5}));
    auto derived = read(dir, "part.coord.bin");
    ASSERT_TRUE(derived.has_value()) << derived.error().full();
    EXPECT_EQ(tin_of(*derived).points.get().size(), 6U);
    auto defaults = read(dir, "whatever.bin");
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(tin_of(*defaults).points.get().size(), 3U);
    // The read already ends at other.coord.bin, which is opened first and is not written here
    // either.
    EXPECT_FALSE(read(dir, "other.coord.bin").has_value());  // no other.indexes.bin
}

TEST(X3domReader, EveryPrefixOfTheVertexFileReadsOrFailsWithAText) {
    // Four vertices, 48 bytes; the second triangle below needs the last of them.
    const std::string coord = kThree + le<float>({1, 1, 1});
    tev_testing::TempDir dir;
    dir.write_file("indexes", le<std::uint32_t>({0, 1, 2, 1, 2, 3}));
    for (std::size_t n = 0; n <= coord.size(); ++n) {
        dir.write_file("coord", coord.substr(0, n));
        auto got = read(dir, "coord");
        // Below 36 bytes there are fewer than three vertices. From 36 to 47 there are three, which
        // pass the size check, but the second triangle names vertex 3 and is refused. Only the
        // full 48 bytes succeed.
        if (n >= 48) {
            EXPECT_TRUE(got.has_value()) << n;
        } else {
            ASSERT_FALSE(got.has_value()) << n;
            EXPECT_FALSE(got.error().root().empty());
        }
    }
}

TEST(X3domReader, BuffersNumpyWrote) {
    tev_testing::TempDir dir;
    const auto peer = tev_testing::run("/usr/bin/python3", {X3DOM_NUMPY_WRITER, dir.path().string()});
    if (!peer.status.success()) GTEST_SKIP() << "numpy unavailable: " << peer.stderr_text;
    // The writer prints the number of points and then of triangles. If either were missing, the
    // counts would be 0 and could not match a successful read.
    std::istringstream counts(peer.stdout_text);
    std::size_t points = 0;
    std::size_t triangles = 0;
    counts >> points >> triangles;
    auto got = read(dir, "part.coord.bin");
    ASSERT_TRUE(got.has_value()) << got.error().full();
    const auto& tin = tin_of(*got);
    ASSERT_EQ(tin.points.get().size(), points);
    EXPECT_EQ(tin.primitives.get().size(), triangles);
    // The file holds 32-bit floats, so the expected value is 0.2F widened, which differs from the
    // double 0.2. 1e7 is a whole number below 2^24 and survives the float exactly.
    EXPECT_EQ(tin.points.get()[7].x, static_cast<double>(0.2F));
    EXPECT_EQ(tin.points.get()[7].y, 1e7);
    EXPECT_EQ(tin.primitives.get()[1].vertices, (std::array<std::uint64_t, 3>{0, 6, 5}));
    // The four components differ, so a swapped channel would show, and each is an exact binary
    // fraction, so plain equality holds.
    EXPECT_EQ(colour_of(*got), (tev_geometry::Color{0.125F, 0.25F, 0.5F, 0.75F}));
}

} // namespace
} // namespace tev_parsers::x3dombinary
