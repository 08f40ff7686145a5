#include "tev_writers/filtered/filtered.hpp"

#include <filesystem>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_testing::read_file;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using Kinds = std::vector<std::string>;

template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*out);
}

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

BufferedGeometry points(std::string name, std::optional<std::string> kind) {
    tev_geometry::BufferedPointSet ps;
    ps.metadata.name = std::move(name);
    ps.points.push_back({1, 2, 3});
    if (kind) ps.metadata.attributes.emplace_back(ObjectAttributeKey::Kind::SubfeatureKind, *kind);
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(ps));
}

BufferedGeometry collection(GeometryKind kind, std::string name, std::vector<BufferedGeometry> parts) {
    tev_geometry::ReadableSubdividedGeometry c;
    c.metadata.name = std::move(name);
    c.parts = std::move(parts);
    if (kind == GeometryKind::Profile) return BufferedGeometry::make<GeometryKind::Profile>(std::move(c));
    return BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}

BufferedGeometry sample(GeometryKind kind) {
    std::vector<BufferedGeometry> parts;
    parts.push_back(points("pa", "A"));
    parts.push_back(points("pb", "B"));
    parts.push_back(points("pn", std::nullopt));
    return collection(kind, "top", std::move(parts));
}

// The object names the GOCAD writer behind the filter put into its files,
// one object per file.
std::set<std::string> written(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& f : files_in(dir)) {
        const std::string text = read_file(dir / f);
        const auto at = text.find("name: ");
        names.insert(text.substr(at + 6, text.find('\n', at) - at - 6));
    }
    return names;
}

TEST(FilteredWriter, FiltersPartsBeforeTheInnerWriter) {
    struct Case {
        const char* what;
        std::optional<Kinds> include;
        Kinds exclude;
        std::set<std::string> objects;
    };
    const std::vector<Case> cases = {
        {"no filter", std::nullopt, {}, {"A: pa", "B: pb", "pn"}},
        {"include A", Kinds{"A"}, {}, {"A: pa", "pn"}},
        {"exclude B", std::nullopt, {"B"}, {"A: pa", "pn"}},
        {"A in both lists", Kinds{"A"}, {"A"}, {"pn"}},
        {"empty include", Kinds{}, {}, {"pn"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // Separate files: one object per part, named after it.
        auto writer = tev_writers::filtered::with_filter(c.include, c.exclude, tev_writers::gocad::make_writer(false, true));
        auto files = run(writer.write_boxed(FileWriter(dir.path()), sample(GeometryKind::Profile)));
        ASSERT_TRUE(files) << c.what << ": " << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(written(dir.path()), c.objects) << c.what;
    }
}

TEST(FilteredWriter, NonCollectionsPassWhateverTheirKind) {
    TempDir dir;
    auto writer = tev_writers::filtered::with_filter(Kinds{}, {"B"}, tev_writers::gocad::make_writer(false, false));
    auto files = run(writer.write_boxed(FileWriter(dir.path()), points("single", "B")));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"single.vs"});
    // The same writer again: the second write sees only its own geometry.
    auto again = run(writer.write_boxed(FileWriter(dir.path()), points("other", std::nullopt)));
    ASSERT_TRUE(again) << again.error().full();
    ASSERT_TRUE(again->close_files());
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"single.vs", "other.vs"}));
}

TEST(FilteredWriter, EmptyFirstPartChainIsEmptyCollection) {
    std::vector<BufferedGeometry> inner;
    inner.push_back(collection(GeometryKind::SubdividedGeometry, "inner", {}));
    inner.push_back(points("later", std::nullopt));
    struct Case {
        const char* what;
        std::optional<Kinds> include;
        BufferedGeometry g;
    };
    std::vector<Case> cases;
    cases.push_back({"empty at the top", std::nullopt, collection(GeometryKind::SubdividedGeometry, "e", {})});
    cases.push_back({"empty first part", std::nullopt, collection(GeometryKind::SubdividedGeometry, "o", std::move(inner))});
    cases.push_back({"every part dropped", Kinds{"C"}, sample(GeometryKind::SubdividedGeometry)});
    // Separate files would write an empty collection as nothing: the
    // filter refuses it before.
    for (auto& c : cases) {
        TempDir dir;
        if (c.include) {
            auto& parts = c.g.get_if<GeometryKind::SubdividedGeometry>()->parts;
            parts.erase(parts.begin() + 2);
        }
        auto writer = tev_writers::filtered::with_filter(c.include, {}, tev_writers::gocad::make_writer(false, true));
        auto files = run(writer.write_boxed(FileWriter(dir.path()), std::move(c.g)));
        ASSERT_FALSE(files) << c.what;
        const auto* cause = tev_geometry::geometry_cause(files.error());
        ASSERT_NE(cause, nullptr) << c.what;
        EXPECT_TRUE(cause->is<tev_geometry::geometry_error::EmptyCollection>()) << c.what;
        EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
    }
    // A Profile whose every part was dropped is no collection of first
    // parts: it reaches the inner writer.
    TempDir dir;
    auto writer = tev_writers::filtered::with_filter(Kinds{"C"}, {}, tev_writers::gocad::make_writer(false, true));
    std::vector<BufferedGeometry> parts;
    parts.push_back(points("pa", "A"));
    auto files = run(writer.write_boxed(FileWriter(dir.path()), collection(GeometryKind::Profile, "p", std::move(parts))));
    ASSERT_TRUE(files) << files.error().full();
    EXPECT_TRUE(files_in(dir.path()).empty());
}

} // namespace
