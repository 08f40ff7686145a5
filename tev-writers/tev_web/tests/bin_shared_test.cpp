// The web viewer's point and line buffers, byte for byte, and read back by
// an independent Python reader.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/bin_shared.hpp"
#include "tev_writers/tev_web/web_common.hpp"

namespace {

namespace bs = tev_writers::tev_web::bin_shared;
namespace tw = tev_writers::tev_web;
using tev_geometry::LineSegment;
using tev_geometry::Point;
using tev_writers::file_writer::FileWriter;
using tev_writers::file_writer::OutputStream;

// Runs `fill` on the stream of "name.bin" and hands back the file's bytes
// and its path.
template <typename Fill>
std::pair<std::string, std::filesystem::path> written(const tev_testing::TempDir& dir, const std::string& name,
                                                      Fill fill) {
    // The file is created inside the caller's TempDir, so the returned path stays usable while
    // that object lives.
    FileWriter files(dir.path());
    auto stream = files.file_for_single_extension(name, "bin");
    // The function returns a value, which rules out the ASSERT macros here: they leave the
    // function with a plain return.
    EXPECT_TRUE(stream.has_value());
    auto result = fill(*stream->stream);
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    // Closing comes before the read, so that both the returned bytes and a later child process see
    // the whole file.
    EXPECT_TRUE(files.close_files().has_value());
    const auto path = dir / stream->file_name;
    return {tev_testing::read_file(path), path};
}

// Reinterprets the bytes as 32-bit values in the host's byte order; memcpy avoids any alignment
// demand on the string's buffer. The division drops up to three trailing bytes, so callers have to
// check the byte count separately.
std::vector<std::uint32_t> as_u32(const std::string& bytes) {
    std::vector<std::uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

// Lets the Python reader decode the file in a separate process; `kind` names the layout it should
// expect, and its JSON output is parsed for comparison.
nlohmann::json read_back(const std::string& kind, const std::filesystem::path& path) {
    const auto peer = tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, kind, path.string()});
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return nlohmann::json::parse(peer.stdout_text);
}

// Taken from the writer's own constant, so the expected lists below follow its marker.
constexpr std::uint32_t kEnd = bs::kStripEnd;

TEST(TevWebBinShared, LineStripsAreByteExactAndDecodeToTheSegments) {
    struct Case {
        const char* name;
        std::vector<LineSegment> segments;
        std::vector<std::uint32_t> indices;
    };
    // A segment extends the current strip when it starts at the vertex where the last one ended.
    // For 0-1, 1-2, 5-6 the second adds just the 2; the third starts at 5, so the strip is closed
    // with the marker and a new one opens. A degenerate segment keeps both its equal vertices, and
    // an empty list gives an empty file without a lone marker.
    const std::vector<Case> cases{
        {"chain and jump", {{{0, 1}}, {{1, 2}}, {{5, 6}}}, {0, 1, 2, kEnd, 5, 6, kEnd}},
        {"one chain", {{{0, 1}}, {{1, 2}}, {{2, 3}}}, {0, 1, 2, 3, kEnd}},
        {"two apart", {{{0, 1}}, {{2, 3}}}, {0, 1, kEnd, 2, 3, kEnd}},
        {"degenerate", {{{4, 4}}}, {4, 4, kEnd}},
        {"largest index", {{{0, bs::kMaxLineVertex}}}, {0, 0xFFFFFFFEU, kEnd}},
        {"no segments", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        const auto [bytes, path] =
            written(dir, "index", [&](OutputStream& out) { return bs::write_line_indices(c.segments, out); });
        EXPECT_EQ(as_u32(bytes), c.indices);
        // Catches stray trailing bytes, which as_u32 would silently cut off.
        EXPECT_EQ(bytes.size(), c.indices.size() * 4);
        // Created as an array explicitly: a default json value is null, and with no segments it
        // would stay null and differ from the reader's empty list.
        nlohmann::json expected = nlohmann::json::array();
        for (const auto& s : c.segments) expected.push_back({s.vertices[0], s.vertices[1]});
        EXPECT_EQ(read_back("strips", path), expected);
    }
}

TEST(TevWebBinShared, AnIndexTheFileCannotHoldIsRefusedBeforeAnyByte) {
    // The first segment is valid and the second is one above the limit, so a writer that checked
    // while writing would already have put out bytes for the first.
    const std::vector<LineSegment> segments{{{0, 1}}, {{1, 0xFFFFFFFFULL}}};
    const auto checked = bs::check_line_indices(segments);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(),
              "Line vertex index 4294967295 is larger than 4294967294, the largest a line index file holds.");
    // 2^32 would become 0 if it were narrowed to 32 bits; it must be refused, not wrapped to a
    // valid index.
    EXPECT_FALSE(bs::check_line_indices(std::vector<LineSegment>{{{0, 1ULL << 32}}}).has_value());

    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    auto stream = files.file_for_single_extension("index", "bin");
    ASSERT_TRUE(stream.has_value());
    // The writer refuses the list itself; callers do not have to run check_line_indices first.
    EXPECT_FALSE(bs::write_line_indices(segments, *stream->stream).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    // Opening the stream has already created the file, so a refusal shows as a file of length 0
    // and not as a missing one.
    EXPECT_EQ(std::filesystem::file_size(dir / stream->file_name), 0U);
}

TEST(TevWebBinShared, PositionsAndTextureCoordinatesAreOffsetsFromTheBox) {
    // The coordinates are chosen so that the differences are exact in 32-bit floats, for example
    // -4.5 - (-5.0) = 0.5, which lets the results be compared without a tolerance.
    const Point origin{100.0, 200.0, -5.0};
    const std::vector<Point> points{{100.0, 200.0, -5.0}, {102.0, 201.0, -4.5}, {101.0, 204.0, 0.0}};
    {
        tev_testing::TempDir dir;
        const auto [bytes, path] =
            written(dir, "coord", [&](OutputStream& out) { return bs::write_positions(points, origin, out); });
        // Three points of three 4-byte floats: 3 * 3 * 4 = 36.
        EXPECT_EQ(bytes.size(), 36U);
        // The first point equals the origin, so its offsets are zero in all twelve bytes.
        EXPECT_EQ(bytes.substr(0, 12), std::string(12, '\0'));
        EXPECT_EQ(read_back("f32x3", path), nlohmann::json::parse("[[0,0,0],[2,1,0.5],[1,4,5]]"));
    }
    {
        tev_testing::TempDir dir;
        // The output follows the index list, not the point list: repeats are written again, and
        // point 1 is left out because no index names it.
        const std::vector<std::uint64_t> picked{2, 0, 2};
        const auto [bytes, path] = written(
            dir, "coord", [&](OutputStream& out) { return bs::write_indexed_positions(picked, points, origin, out); });
        EXPECT_EQ(read_back("f32x3", path), nlohmann::json::parse("[[1,4,5],[0,0,0],[1,4,5]]"));
    }
    // Box sizes for the same three points. On an axis with a size the result is offset / size: the
    // second point gives 2 / 4 = 0.5 and 1 / 8 = 0.125.
    struct Case {
        const char* name;
        double size_x;
        double size_y;
        const char* uv;
    };
    // A flat axis puts every point at 0 on it: nothing to divide by.
    const std::vector<Case> cases{
        {"box", 4.0, 8.0, "[[0,0],[0.5,0.125],[0.25,0.5]]"},
        {"flat x", 0.0, 8.0, "[[0,0],[0,0.125],[0,0.5]]"},
        {"flat both", 0.0, 0.0, "[[0,0],[0,0],[0,0]]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_testing::TempDir dir;
        const auto [bytes, path] = written(dir, "texcoord", [&](OutputStream& out) {
            return bs::write_planar_texture_coordinates(points, origin, c.size_x, c.size_y, out);
        });
        // Three points of two 4-byte floats: 3 * 2 * 4 = 24.
        EXPECT_EQ(bytes.size(), 24U);
        EXPECT_EQ(read_back("f32x2", path), nlohmann::json::parse(c.uv));
    }
    {
        tev_testing::TempDir dir;
        const auto [bytes, path] = written(dir, "colors", [](OutputStream& out) {
            // The first component, 0.25, is the opacity and is not written; the file holds red,
            // green and blue as a single row.
            return bs::write_colour_channels(tev_geometry::Color{0.25F, 1.0F, 0.5F, 0.0F}, out);
        });
        EXPECT_EQ(read_back("f32x3", path), nlohmann::json::parse("[[1,0.5,0]]"));
    }
}

TEST(TevWebBinShared, AttributesAreReadByKindAndName) {
    using Key = tev_geometry::ObjectAttributeKey;
    // The values deliberately clash with some of the reads below: "m_flipnormal" is a text that
    // looks like a bool, and "label" is an integer that is read as a float.
    const tev_geometry::AttributeList attributes{
        {Key::custom("m_flipnormal"), std::string("true")},
        {Key::custom("flag"), true},
        {Key::custom("scale"), 2.5},
        {Key::custom("label"), std::int64_t{3}},
        {Key(Key::Kind::Oname), std::string("well")},
    };
    // An attribute that exists with another type gives the type's default (false, 0.0 or an empty
    // text), while an absent one gives nullopt. Nothing is converted: the text "true" reads as
    // false, and the integer 3 reads as 0.0. Callers can therefore tell "absent" from "present",
    // but not a wrong type from a real default.
    EXPECT_EQ(tw::custom_attribute_bool("m_flipnormal", attributes), false);
    EXPECT_EQ(tw::custom_attribute_bool("flag", attributes), true);
    EXPECT_EQ(tw::custom_attribute_bool("absent", attributes), std::nullopt);
    EXPECT_EQ(tw::custom_attribute_float("scale", attributes), 2.5);
    EXPECT_EQ(tw::custom_attribute_float("label", attributes), 0.0);
    EXPECT_EQ(tw::custom_attribute_float("absent", attributes), std::nullopt);
    EXPECT_EQ(tw::custom_attribute_string("m_flipnormal", attributes), "true");
    EXPECT_EQ(tw::custom_attribute_string("scale", attributes), "");
    EXPECT_EQ(tw::custom_attribute_string("absent", attributes), std::nullopt);

    struct Case {
        const char* name;
        tev_geometry::AttributeList list;
        // nullopt means that geometry_id must fail.
        std::optional<std::int64_t> id;
    };
    // Just an integer under the Id kind counts. A text "17" is not parsed, and an unset value is
    // treated like a missing one, with the same error message.
    const std::vector<Case> cases{
        {"integer id", {{Key(Key::Kind::Id), std::int64_t{-17}}}, -17},
        {"no id", attributes, std::nullopt},
        {"text id", {{Key(Key::Kind::Id), std::string("17")}}, std::nullopt},
        {"unset id", {{Key(Key::Kind::Id), std::monostate{}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto id = bs::geometry_id(c.list);
        if (c.id) {
            ASSERT_TRUE(id.has_value());
            EXPECT_EQ(*id, *c.id);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error().message(), "Should have an `m_gid` attribute.");
        }
    }
}

TEST(TevWebBinShared, RecordTextsAreTheViewersNames) {
    const std::string version = tw::version_text();
    // 8 characters of prefix, 12 of commit and the closing bracket make 21. This is an ASSERT
    // because substr(8, 12) below throws when the text is shorter than 8.
    ASSERT_EQ(version.size(), std::string("3.18.1 (").size() + 12 + 1);
    EXPECT_TRUE(version.starts_with("3.18.1 ("));
    EXPECT_TRUE(version.ends_with(")"));
    EXPECT_EQ(version.substr(8, 12).find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(tw::web_feature_type_name(tw::WebFeatureType::PointCloud), "POINT_CLOUD");
    EXPECT_EQ(tw::web_feature_type_name(tw::WebFeatureType::SGridDynamicColoring), "SGRID_DYNAMIC_COLORING");
    // The last entry of its name table, as is Profile below; a name added or dropped earlier in a
    // table would shift these.
    EXPECT_EQ(tw::web_feature_type_name(tw::WebFeatureType::Line), "LINE");
    EXPECT_EQ(tw::web_geometry_kind_name(tw::WebGeometryKind::Segy2D), "Segy2D");
    EXPECT_EQ(tw::web_geometry_kind_name(tw::WebGeometryKind::Profile), "Profile");
}

} // namespace
