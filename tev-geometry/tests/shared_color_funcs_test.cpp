/*
 * Turns columns of property values into colours through a colour map and compares the results with
 * hand-worked ones. Two small maps, one of intervals and one of named quanta, serve the tests;
 * helpers build a typed column and drain the resulting stream into a vector. The first two tests
 * work on the streams themselves, for plain columns and for traces of a fixed sample count, and
 * the last colours entire geometries to bytes. Refusals are checked twice over, by the returned
 * error and by the warning caught in a capture sink, which replaces the global log sink and has to
 * be taken out again.
 */
#include <vector>

#include <gtest/gtest.h>

#include "tev_geometry/color/shared_color_funcs.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"

namespace shared_color_funcs_test {

using namespace tev_geometry;
using namespace tev_geometry::color;

namespace {
// Black to white reaches this same grey at 2.5, so a row holding 2.5 could not tell an
// interpolated colour from a missing value; the rows below avoid it.
const ColorNoAlpha kNoData{0.25F, 0.25F, 0.25F};
// Black at 0 and white at 10, so a value v between them becomes the grey v/10, and 15 stays at
// white.
Colormap black_white() {
    return Colormap(1, "bw", kNoData, "*", 0, false,
                    ColormapSegments{std::vector<ColormapInterval>{{0, {0, 0, 0}}, {10, {1, 1, 1}}}});
}
// The tests expect red for true and blue for false, so a swapped lookup shows at once.
Colormap bools() {
    return Colormap(2, "b", kNoData, "*", 0, false,
                    ColormapSegments{std::vector<ColormapQuantum>{{"true", {1, 0, 0}, 0, "yes"}, {"false", {0, 0, 1}, 1, "no"}}});
}
// Pulls until next() returns an empty optional, which leaves the stream spent; a second look at
// the same column needs a new stream.
std::vector<Color> drain(ColorStream& s) {
    std::vector<Color> out;
    while (auto c = s.next()) out.push_back(*c);
    return out;
}
// T sets both the type of the column and the type of every pushed value, so the two agree by
// construction. An empty optional in rows stands for a missing value.
template <PropertyType T>
Property column(std::vector<std::optional<ElementOf<T>>> rows, MeshPropertyAlignment a = MeshPropertyAlignment::Vertex,
                const char* name = "p") {
    Property p{RawProperty::new_empty(T, name), a};
    for (auto& r : rows) (void)p.raw.push_value(PropertyValue::of<T>(r));
    return p;
}
} // namespace

TEST(ColorStreams, ColumnKindsAgainstMapKinds) {
    const auto bw = black_white();
    auto ints = column<PropertyType::Integer>({5, std::nullopt, 15});
    auto s = colors_for_property(bw, ints.data());
    ASSERT_TRUE(s.has_value());
    // Read before draining, and the missing value counts as a row too.
    EXPECT_EQ((*s)->size_hint().first, 3U);
    // 5 lies halfway, giving 0.5 in each channel; the missing row takes the opaque no-data colour;
    // 15 is past the last stop and is held at white. Color lists alpha first.
    EXPECT_EQ(drain(**s), (std::vector<Color>{{1, 0.5F, 0.5F, 0.5F}, kNoData.opaque(), {1, 1, 1, 1}}));

    const auto b = bools();
    auto flags = column<PropertyType::Bool>({true, false, std::nullopt});
    // The temporary that owns the stream lives to the end of this full expression, so drain can
    // read through it.
    EXPECT_EQ(drain(**colors_for_property(b, flags.data())),
              (std::vector<Color>{{1, 1, 0, 0}, {1, 0, 0, 1}, kNoData.opaque()}));

    struct Refused {
        const ColorMapping* map;
        PropertyData data;
        const char* tpe;
    };
    // The Boolean column was accepted by the discrete map above and is refused here by the
    // interval map, while a timestamp is refused by both. tpe is the name as logged, which need
    // not be the enum's: VecInt is reported as "List of Integer".
    const std::vector<Refused> refused{
        {&bw, flags.data(), "Boolean"},
        {&bw, column<PropertyType::String>({std::string("a")}).data(), "String"},
        {&b, column<PropertyType::Timestamp>({Timestamp{}}).data(), "Timestamp"},
        {&bw, column<PropertyType::Timestamp>({Timestamp{}}).data(), "Timestamp"},
        {&b, column<PropertyType::VecInt>({std::vector<std::int64_t>{1}}).data(), "List of Integer"},
    };
    for (const auto& r : refused) {
        // A new sink for each row keeps the count of one event per refusal meaningful.
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        tev_helper::log::set_sink(capture);
        auto got = colors_for_property(*r.map, r.data);
        // Removed before the assertions, because a failing ASSERT returns from the test at once
        // and would leave the capture installed for the tests after it.
        tev_helper::log::set_sink(nullptr);
        ASSERT_FALSE(got.has_value()) << r.tpe;
        EXPECT_TRUE(geometry_cause(got.error())->is<geometry_error::PropertyTypeMismatch>());
        ASSERT_EQ(capture->events().size(), 1U) << r.tpe;
        // The wording says discrete whichever map was given, so rows with the interval map expect
        // it as well.
        EXPECT_EQ(capture->events()[0].message, "Invalid property type for discrete colormap");
        EXPECT_EQ(*capture->events()[0].field("tpe"), r.tpe);
    }
    // Skipping and indexing.
    auto again = colors_for_property(bw, ints.data());
    // nth counts from zero and consumes what it passes: it skips 5 and the missing row, returns
    // the colour of 15, and leaves the stream at its end.
    EXPECT_EQ((*again)->nth(2), (Color{1, 1, 1, 1}));
    EXPECT_EQ((*again)->next(), std::nullopt);
}

TEST(ColorStreams, SegyTracesTable) {
    const auto bw = black_white();
    const Color nd = kNoData.opaque();
    // Expected colours come from the map itself, so the table tests trimming, cutting and padding
    // and not the interpolation.
    auto c = [&](float x) { return bw.interpolate_color(x); };
    using Trace = std::optional<std::vector<float>>;
    // One row of a vector column, the trim switch, and the colours wanted. A trace without a value
    // is an empty optional.
    struct Case {
        Trace trace;
        bool trim;
        std::vector<Color> want;
    };
    // Every row yields five colours: seven samples are cut to the first five, three are padded
    // with no-data. With trim, zeros before the first and after the last non-zero sample become
    // no-data, while a zero between them keeps its colour, as in the last row, where -0.0 also
    // counts as zero. Without trim, leading zeros are coloured like other samples.
    const std::vector<Case> cases{
        {std::vector<float>{0, 0, 3, 4, 0}, true, {nd, nd, c(3), c(4), nd}},
        {std::vector<float>{1, 2, 3, 4, 5, 6, 7}, true, {c(1), c(2), c(3), c(4), c(5)}},
        {std::nullopt, true, {nd, nd, nd, nd, nd}},
        {std::vector<float>{0, 0, 0}, true, {nd, nd, nd, nd, nd}},
        {std::vector<float>{0, 0, 3}, false, {c(0), c(0), c(3), nd, nd}},
        {std::vector<float>{-0.0F, 2, 0, 5, 0, 0}, true, {nd, c(2), c(0), c(5), nd}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto col = column<PropertyType::VecFloat32>({cases[i].trace});
        // 5 is the sample count wanted per trace; with a single trace in the column it is also the
        // length of the stream.
        auto s = segy_colors_for_property(bw, col.data(), 5, cases[i].trim);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(drain(**s), cases[i].want) << "case " << i;
    }
    auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    tev_helper::log::set_sink(capture);
    // A column of single floats is refused even though its element type fits, since a trace is a
    // vector per row.
    auto wrong = segy_colors_for_property(bw, column<PropertyType::Float32>({1.0F}).data(), 5, false);
    tev_helper::log::set_sink(nullptr);
    EXPECT_FALSE(wrong.has_value());
    // at(0) throws when nothing was logged, which fails the test instead of reading past the end.
    EXPECT_EQ(capture->events().at(0).message, "Invalid property type for segy colorizing");
}

TEST(ColorGeometry, NamedPropertiesKindsAndBytes) {
    const auto bw = black_white();
    auto ps = BufferedPointSet::create("p", {}, {}, {}, false);
    ps.points = {{0, 0, 0}, {1, 0, 0}};
    // Both columns are named "d"; the second holds zeros, so picking it would show as black
    // points.
    ps.metadata.properties = {column<PropertyType::Float64>({5.0, 20.0}, MeshPropertyAlignment::Vertex, "d"),
                              column<PropertyType::Float64>({0.0, 0.0}, MeshPropertyAlignment::Vertex, "d")};
    auto r = color_geometry(BufferedGeometry::make<GeometryKind::PointSet>(ps), &bw, std::string("d"));
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->rgba.has_value());
    // The first property of the name: 5 → 127 (0.5·255 truncated), 20 → white.
    EXPECT_EQ(*r->rgba, (std::vector<std::array<std::uint8_t, 4>>{{127, 127, 127, 255}, {255, 255, 255, 255}}));

    auto missing = color_geometry(BufferedGeometry::make<GeometryKind::PointSet>(ps), &bw, std::string("x"));
    EXPECT_TRUE(geometry_cause(missing.error())->is<geometry_error::PropertyNotFound>());
    // The kind decides here: a voxet comes back as it is, with success and without colours, where
    // the point set above gave an error for a name it lacks.
    auto voxet = color_geometry(BufferedGeometry::make<GeometryKind::Voxet>(BufferedVoxet{}), &bw, std::string("d"));
    ASSERT_TRUE(voxet.has_value());
    EXPECT_FALSE(voxet->rgba.has_value());
    EXPECT_EQ(voxet->geometry.kind(), GeometryKind::Voxet);

    // A TIN with a primitive property: vertices split, the values moved onto them.
    auto tin = TinMesh::new_empty("t", {}, {}, {}, false);
    // Four corners for two triangles that share the edge between points 1 and 2.
    for (Point p : {Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{1, 1, 0}}) tin.push_point(p);
    tin.push_element(Triangle{{0, 1, 2}});
    tin.push_element(Triangle{{1, 3, 2}});
    // The two values differ, so the shared points 1 and 2 cannot carry both and are doubled: 4 + 2
    // = 6 points.
    tin.metadata.properties = {column<PropertyType::Float64>({0.0, 10.0}, MeshPropertyAlignment::Primitive, "cell")};
    auto colored = color_geometry(BufferedGeometry::make<GeometryKind::Tin>(tin), &bw, std::string("cell"));
    ASSERT_TRUE(colored.has_value());
    const auto* m = colored->geometry.get_if<GeometryKind::Tin>();
    EXPECT_EQ(m->points.size(), 6U);
    EXPECT_EQ(m->metadata.properties[0].alignment, MeshPropertyAlignment::Vertex);
    EXPECT_EQ(colored->rgba->size(), 6U);
    // The last point belongs to the second triangle, whose value 10 is the white end of the map.
    EXPECT_EQ(colored->rgba->back(), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));

    // Equal primitive values share their corners.
    tin.metadata.properties = {column<PropertyType::Float64>({4.0, 4.0}, MeshPropertyAlignment::Primitive, "cell")};
    // With 4.0 on both triangles nothing has to be doubled, so the four points remain and the
    // second triangle keeps its indices.
    auto shared = buffered_geometry::mesh::split_by_property_value(tin);
    EXPECT_EQ(shared.points.size(), 4U);
    EXPECT_EQ(shared.primitives[1], (Triangle{{1, 3, 2}}));
}

} // namespace shared_color_funcs_test
