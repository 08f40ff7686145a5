#include "tev_geometry/ready.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gtest/gtest.h>

#include "tev_geometry/s_grid_ops.hpp"

namespace {

using namespace tev_geometry;
namespace mesh = tev_geometry::buffered_geometry::mesh;

TetraMesh one_tetrahedron() {
    return mesh::from_segments(CommonData{"t", {}, {}, {}, false},
                               std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                               std::vector<Tetrahedron>{Tetrahedron{{0, 1, 2, 3}}});
}

// Work that suspends before it completes, as a real conversion would.
asio::awaitable<tev_helper::Result<TinMesh>> hull_later(TetraMesh solid) {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return mesh::extract_hull_surface(solid, true, false);
}

// Per-kind dispatch with one pending type: a solid needs work, a TIN is
// handed back as it is, anything else is an error known at once.
asio::awaitable<tev_helper::Result<TinMesh>> as_surface(BufferedGeometry g) {
    if (auto* solid = g.get_if<GeometryKind::Tetrahedral>()) return hull_later(std::move(*solid));
    if (auto* tin = g.get_if<GeometryKind::Tin>()) return boxed_ready(tev_helper::Result<TinMesh>(std::move(*tin)));
    return boxed_ready(tev_helper::Result<TinMesh>(tev_helper::fail("not a surface")));
}

TEST(BoxedReady, OneAwaitableTypeForReadyAndPendingKinds) {
    const TinMesh tin = TinMesh::from_parts(CommonData{"surface", {}, {}, {}, false},
                                            std::vector<Point>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}},
                                            std::vector<Triangle>{Triangle{{0, 1, 2}}});
    struct Case {
        const char* what;
        BufferedGeometry in;
        std::string name_or_error;
        std::size_t triangles;
    };
    Case cases[] = {
        {"solid: pending work", BufferedGeometry::make<GeometryKind::Tetrahedral>(one_tetrahedron()), "t_hull_surface", 4},
        {"TIN: ready payload", BufferedGeometry::make<GeometryKind::Tin>(tin), "surface", 1},
        {"point set: ready error", BufferedGeometry::make<GeometryKind::PointSet>(BufferedPointSet{}), "not a surface", 0},
    };
    for (auto& c : cases) {
        asio::io_context io;
        std::optional<tev_helper::Result<TinMesh>> got;
        auto pending = as_surface(std::move(c.in));
        ASSERT_TRUE(pending.valid()) << c.what;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await std::move(pending); }, asio::detached);
        io.run();
        ASSERT_TRUE(got.has_value()) << c.what;
        // The await consumed the operation: there is nothing left to await.
        EXPECT_FALSE(pending.valid()) << c.what;
        if (c.triangles == 0) {
            ASSERT_FALSE(*got) << c.what;
            EXPECT_EQ(got->error().message(), c.name_or_error);
        } else {
            ASSERT_TRUE(*got) << c.what;
            EXPECT_EQ((*got)->metadata.name, c.name_or_error);
            EXPECT_EQ((*got)->primitives.size(), c.triangles);
        }
    }
}

// The value is handed over on the first await, without a trip through the
// executor: nothing else queued runs in between.
TEST(BoxedReady, CompletesWithoutSuspending) {
    asio::io_context io;
    std::vector<std::string> order;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        asio::post(io, [&] { order.push_back("other work"); });
        order.push_back(std::to_string(co_await boxed_ready(42)));
    }, asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<std::string>{"42", "other work"}));
}

} // namespace
