// The small steps of the download into files: whether a collection starts
// with a TIN, the axis exchange of the scene output, and writing one
// optional geometry.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <typeindex>

#include "tev3_api/feature_api/writer_support.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/error.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace writer_support_test {

using tev_testing::run;

using namespace tev_geometry;
// Another name Point may be in scope where this file is compiled with others.
using tev_geometry::Point;
namespace fa = tev3_api::feature_api;
using tev_writers::FileWriter;

// A mesh of one triangle whose name, "t", matters further down: the failing writer puts it into
// its message, and the test expects "cannot write t".
BufferedGeometry tin() {
    return BufferedGeometry::make<GeometryKind::Tin>(
        TinMesh::from_parts(CommonData{"t", {}, {}, {}, false}, {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {Triangle{{0, 1, 2}}}));
}
// The part that is not a TIN. It takes no arguments, just like tin(), so that both fit as plain
// function pointers in the case table.
BufferedGeometry points() {
    return BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet::create("p", {}, {}, {}, false));
}

TEST(FirstPartIsTin, OnlyTheFirstPartCounts) {
    struct Case {
        const char* name;
        // Factories instead of finished geometries, so each case builds its own parts in the
        // listed order.
        std::vector<BufferedGeometry (*)()> parts;
        bool expected;
    };
    const std::vector<Case> cases{
        {"TIN, then points", {tin, points}, true},
        {"points, then TIN", {points, tin}, false},
        {"one TIN", {tin}, true},
    };
    for (const auto& c : cases) {
        ReadableSubdividedGeometry g{CommonData{"c", {}, {}, {}, false}, {}};
        for (auto* make : c.parts) g.parts.push_back(make());
        auto r = first_part_is_tin(g);
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(*r, c.expected) << c.name;
    }
    // A collection without parts yields an error and not false, so "no TIN in front" and "nothing
    // to look at" stay apart for the caller. The typed cause must also be reachable from the
    // error, not just its text.
    auto empty = first_part_is_tin(ReadableSubdividedGeometry{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "The collection is empty.");
    ASSERT_NE(geometry_cause(empty.error()), nullptr);
    EXPECT_TRUE(std::holds_alternative<geometry_error::EmptyCollection>(geometry_cause(empty.error())->value()));
}

TEST(AxisSwapMatrix, MapsPointsAndCarriesItsSettings) {
    struct Case {
        bool keep_axes;
        bool flip;
        Point expected;  // image of (1, 2, 3)
        // Row by row, applied to a column (x, y, z, 1). In the last case the rows give x = 1, y =
        // 3 and z = -2 for the point (1, 2, 3).
        std::array<double, 16> matrix;
        // The sign per source axis. The -1 stands in the second place in both negating cases, even
        // where the negated value ends up as the third coordinate. Note that flip negates y when
        // the axes are kept, but leaves it alone when they are exchanged.
        Vec3 scale;
        std::array<Axis, 3> axes;
    };
    const std::vector<Case> cases{
        {true, false, {1, 2, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, 1, 1}, {Axis::X, Axis::Y, Axis::Z}},
        {true, true, {1, -2, 3}, {1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, {1, -1, 1}, {Axis::X, Axis::Y, Axis::Z}},
        {false, true, {1, 3, 2}, {1, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1}, {1, 1, 1}, {Axis::X, Axis::Z, Axis::Y}},
        {false, false, {1, 3, -2}, {1, 0, 0, 0, 0, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 1}, {1, -1, 1}, {Axis::X, Axis::Z, Axis::Y}},
    };
    for (const auto& c : cases) {
        const auto label = ::testing::Message() << "keep_axes " << c.keep_axes << ", flip " << c.flip;
        auto t = fa::axis_swap_matrix(c.keep_axes, c.flip);
        // The transformation is held through a base pointer; the cast gives null for another kind,
        // hence the assertion before the members are read.
        const auto* custom = dynamic_cast<const CustomTransform*>(t.transformation.get());
        ASSERT_NE(custom, nullptr) << label;
        std::array<double, 16> stored{};
        // Flattens the 4x4 matrix by rows: i = 9 reads row 2, column 1, the place of the -1 in the
        // last case.
        for (std::size_t i = 0; i < 16; ++i) stored[i] = custom->matrix[i / 4][i % 4];
        EXPECT_EQ(stored, c.matrix) << label;
        EXPECT_EQ(custom->scale, c.scale) << label;
        EXPECT_EQ((std::array<Axis, 3>{custom->x_axis_swap, custom->y_axis_swap, custom->z_axis_swap}), c.axes) << label;
        EXPECT_EQ(custom->origin, (Point{0, 0, 0})) << label;
        EXPECT_EQ(custom->translate, (Vec3{0, 0, 0})) << label;
        ASSERT_NE(t.point_step, nullptr);
        EXPECT_TRUE(t.point_step->is_identity()) << label;

        // Through the whole-geometry transformation, as the writers use it.
        auto g = BufferedGeometry::make<GeometryKind::Tin>(TinMesh::from_parts(
            CommonData{"t", {}, {}, {}, false}, {{1, 2, 3}, {0, 0, 0}, {0, 1, 0}}, {Triangle{{0, 1, 2}}}));
        // Changes g in place, so the vertex (1, 2, 3) is compared afterwards in the same object.
        ASSERT_TRUE(transform_geometry(t, g)) << label;
        EXPECT_EQ(g.get_if<GeometryKind::Tin>()->points[0], c.expected) << label;
    }
}

// A writer that counts its calls and answers with its file set or an error.
struct CountingWriter final : tev_writers::BoxedWriter<BufferedGeometry>::Interface {
    // Behind a shared pointer for two reasons: write_boxed is const and still has to count, and
    // the test reads the number after it has let go of the writer.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    bool fail = false;
    [[nodiscard]] std::type_index type_id() const override { return typeid(CountingWriter); }
    asio::awaitable<tev_helper::Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry g) const override {
        // Counted before the failure branch, so a failed attempt is a call too.
        ++*calls;
        if (fail) co_return tev_helper::failf("cannot write {}", g.metadata().name);
        co_return std::move(files);
    }
};

TEST(WriteOptionalGeometry, AbsentIsNothingPresentIsTheWritersResult) {
    tev_testing::TempDir dir{"ferrox-optional-geometry"};
    struct Case {
        const char* name;
        bool present;
        bool fail;
        int calls;
        // Empty means the call must succeed. An absent geometry succeeds even with a failing
        // writer, as that writer is not reached.
        std::string error;
    };
    const std::vector<Case> cases{
        {"absent", false, false, 0, ""},
        {"absent, with a failing writer", false, true, 0, ""},
        {"present", true, false, 1, ""},
        {"present, the writer fails", true, true, 1, "cannot write t"},
    };
    for (const auto& c : cases) {
        auto impl = std::make_shared<CountingWriter>();
        impl->fail = c.fail;
        // Has to be copied before impl is reset below, or the counter could no longer be reached.
        auto calls = impl->calls;
        std::optional<BufferedGeometry> g;
        if (c.present) g = tin();
        auto r = run(fa::intern::write_optional_geometry(std::move(g), FileWriter(dir.path()),
                                                         tev_writers::BoxedWriter<BufferedGeometry>(impl)));
        impl.reset();
        EXPECT_EQ(calls->load(), c.calls) << c.name;
        if (!c.error.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(r) << c.name << ": " << r.error().full();
        // Two layers: the result says whether writing went well, the optional inside it whether
        // there was anything to write. An absent geometry is thus a success holding nothing.
        EXPECT_EQ(r->has_value(), c.present) << c.name;
        if (*r) {
            EXPECT_EQ((*r)->output_directory(), dir.path()) << c.name;
        }
    }
}

} // namespace writer_support_test
