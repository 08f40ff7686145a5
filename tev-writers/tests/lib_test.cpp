#include "tev_writers/lib.hpp"

#include <filesystem>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tev_testing/temp_dir.hpp"

// A second geometry form, as a streamed download would hand it over: only
// what the entries read of it.
struct StreamedStandIn {
    tev_geometry::GeometryKind kind;
    std::string name;
    std::vector<StreamedStandIn> parts;
};

// Lets the entries read a StreamedStandIn. The specialization must be declared before anything
// instantiates a writer for that type.
template <>
struct tev_writers::GeometryForm<StreamedStandIn> {
    static tev_geometry::GeometryKind kind(const StreamedStandIn& g) { return g.kind; }
    static const std::string& name(const StreamedStandIn& g) { return g.name; }
    // Null ends the first-part chain. Otherwise the pointer refers into g.parts, so it is good
    // only while g lives and its parts are not changed.
    static const StreamedStandIn* first_part(const StreamedStandIn& g) {
        return g.parts.empty() ? nullptr : &g.parts.front();
    }
};

namespace {

namespace fs = std::filesystem;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_testing::TempDir;
using namespace tev_writers;

// Runs one coroutine to its end on a private io_context and hands its result back to blocking test
// code. The task must finish with a value on that context.
template <typename T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    // Optional, so T needs no default constructor; Result<FileWriter> is filled in only when the
    // task returns.
    std::optional<T> out;
    // Spawning only queues the work and io.run executes it. The lambda may capture by reference
    // because out and task live in this frame until io.run has returned.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*out);
}

// Everything but the name keeps its value-initialized state, as the entries are tested on kind and
// name alone.
template <GeometryKind K>
BufferedGeometry leaf(std::string name) {
    typename BufferedGeometry::PayloadOf<K> payload{};
    payload.metadata.name = std::move(name);
    return BufferedGeometry::make<K>(std::move(payload));
}

BufferedGeometry collection(std::string name, std::vector<BufferedGeometry> parts,
                            GeometryKind kind = GeometryKind::SubdividedGeometry) {
    tev_geometry::ReadableSubdividedGeometry c;
    c.metadata.name = std::move(name);
    c.parts = std::move(parts);
    // The kind is a template argument of make, so the runtime value has to be branched on. Both
    // kinds share one payload type, and a kind other than Profile ends up as SubdividedGeometry.
    if (kind == GeometryKind::Profile) return BufferedGeometry::make<GeometryKind::Profile>(std::move(c));
    return BufferedGeometry::make<GeometryKind::SubdividedGeometry>(std::move(c));
}

std::set<std::string> files_in(const fs::path& dir) {
    // A set, because directory iteration has no defined order. Subdirectories would show up here
    // by name too.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A GOCAD writer stand-in: keeps the configuration it was handed and fails
// when told to.
template <typename G>
struct GocadStandIn {
    // Shared, so that the test can read what was recorded by whichever copy of the run function
    // the writer holds.
    std::shared_ptr<std::vector<GocadWriterSettings>> seen = std::make_shared<std::vector<GocadWriterSettings>>();
    bool fail = false;
    GocadRun<G> run() const {
        return [seen = seen, fail = fail](GocadWriterSettings config, FileWriter files,
                                          G) -> asio::awaitable<Result<FileWriter>> {
            // Recorded before the failure check, so a failing run is counted as well.
            seen->push_back(config);
            if (fail) co_return tev_helper::fail("stand-in writer failed");
            co_return files;
        };
    }
};

TEST(WriterEntries, GocadExtensionFollowsTheLeafKind) {
    struct Case {
        BufferedGeometry geometry;
        std::string file;
        std::string extension;
    };
    std::vector<Case> cases;
    cases.push_back({leaf<GeometryKind::PointSet>("wells"), "wells.vs", "vs"});
    cases.push_back({leaf<GeometryKind::Tin>("top"), "top.ts", "ts"});
    cases.push_back({leaf<GeometryKind::MultiLine>("faults"), "faults.pl", "pl"});
    cases.push_back({leaf<GeometryKind::Tetrahedral>("body"), "body.so", "so"});
    cases.push_back({leaf<GeometryKind::Voxet>("cube"), "cube.vo", "vo"});
    cases.push_back({leaf<GeometryKind::SGrid>("grid"), "grid.sg", "sg"});
    cases.push_back({leaf<GeometryKind::ElevationGrid>("dem"), "dem.gs", "gs"});
    cases.push_back({leaf<GeometryKind::Segy2D>("line"), "line.pl", "pl"});
    cases.push_back({leaf<GeometryKind::Segy3D>("survey"), "survey.vo", "vo"});
    {
        std::vector<BufferedGeometry> parts;
        parts.push_back(leaf<GeometryKind::Tin>("first part"));
        // A different kind from the first part: were this one consulted, the extension would be vs
        // and not ts.
        parts.push_back(leaf<GeometryKind::PointSet>("second part"));
        cases.push_back({collection("horizons", std::move(parts)), "horizons.ts", "ts"});
    }
    {
        // Nested: the outer collection names the file, the innermost first
        // part gives the kind.
        std::vector<BufferedGeometry> inner;
        inner.push_back(leaf<GeometryKind::MultiLine>("deep"));
        std::vector<BufferedGeometry> outer;
        outer.push_back(collection("inner", std::move(inner)));
        cases.push_back({collection("outer", std::move(outer)), "outer.pl", "pl"});
    }
    {
        std::vector<BufferedGeometry> parts;
        parts.push_back(leaf<GeometryKind::MultiLine>("segment"));
        // A Profile is followed to its first part just as a subdivided geometry is: the MultiLine
        // gives pl, the profile gives the name.
        cases.push_back({collection("section", std::move(parts), GeometryKind::Profile), "section.pl", "pl"});
    }
    // Not const, since the geometry is moved out of the case; the file and extension stay usable
    // for the checks.
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        GocadStandIn<BufferedGeometry> stand_in;
        GocadWriterSettings settings;
        settings.gocad_write_feature_attributes = true;
        // A decoy: the geometry's own name has to replace it, or the file name check fails.
        settings.output_target.name = "from settings";
        auto writer = gocad_writer<BufferedGeometry>(settings, stand_in.run());
        auto files = run(writer.write_boxed(FileWriter(dir.path()), std::move(c.geometry)));
        ASSERT_TRUE(files) << files.error().full();
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{c.file});
        // Must be an ASSERT, because front() below needs an element.
        ASSERT_EQ(stand_in.seen->size(), 1u);
        const auto& config = stand_in.seen->front();
        EXPECT_EQ(config.extension, c.extension);
        EXPECT_EQ(config.output_target.mark, GocadOutputTarget::Mark::Opened);
        // The target name carries no extension: "top" and "ts" together make "top.ts".
        EXPECT_EQ(config.output_target.name + "." + c.extension, c.file);
        EXPECT_TRUE(config.gocad_write_feature_attributes);
    }
}

// The separate-file flag leaves the opening to the writer; a failing writer
// still leaves the file the entry opened; an empty first-part chain is
// refused before anything is opened or run. Both geometry forms behave the
// same.
template <typename G>
void gocad_flags_and_failures(G tin, G empty_chain) {
    {
        TempDir dir;
        GocadStandIn<G> stand_in;
        GocadWriterSettings settings;
        settings.gocad_write_geometries_as_separate_file = true;
        auto writer = gocad_writer<G>(settings, stand_in.run());
        auto files = run(writer.write_boxed(FileWriter(dir.path()), tin));
        ASSERT_TRUE(files);
        EXPECT_TRUE(files_in(dir.path()).empty());
        ASSERT_EQ(stand_in.seen->size(), 1u);
        EXPECT_EQ(stand_in.seen->front().output_target,
                  (GocadOutputTarget{GocadOutputTarget::Mark::Separate, "top"}));
    }
    {
        TempDir dir;
        GocadStandIn<G> stand_in;
        stand_in.fail = true;
        auto writer = gocad_writer<G>(GocadWriterSettings{}, stand_in.run());
        auto files = run(writer.write_boxed(FileWriter(dir.path()), tin));
        ASSERT_FALSE(files);
        EXPECT_EQ(files.error().message(), "stand-in writer failed");
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"top.ts"});
    }
    {
        TempDir dir;
        GocadStandIn<G> stand_in;
        auto writer = gocad_writer<G>(GocadWriterSettings{}, stand_in.run());
        auto files = run(writer.write_boxed(FileWriter(dir.path()), empty_chain));
        ASSERT_FALSE(files);
        // Guards the dereference below: the pointer is null when the error has no geometry cause.
        ASSERT_NE(tev_geometry::geometry_cause(files.error()), nullptr);
        EXPECT_TRUE(tev_geometry::geometry_cause(files.error())->template is<tev_geometry::geometry_error::EmptyCollection>());
        EXPECT_TRUE(stand_in.seen->empty());
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

TEST(WriterEntries, GocadFlagsAndFailuresBufferedForm) {
    std::vector<BufferedGeometry> empty_inner;
    std::vector<BufferedGeometry> outer;
    outer.push_back(collection("inner", std::move(empty_inner)));
    // A usable leaf beside the empty first part. The walk goes outer, inner, nothing, and must
    // fail without falling back to this sibling.
    outer.push_back(leaf<GeometryKind::Tin>("never reached"));
    gocad_flags_and_failures<BufferedGeometry>(leaf<GeometryKind::Tin>("top"), collection("outer", std::move(outer)));
}

TEST(WriterEntries, GocadFlagsAndFailuresStreamedForm) {
    StreamedStandIn tin{GeometryKind::Tin, "top", {}};
    // The chain is outer, then the Profile "inner", whose parts are empty, so first_part returns
    // null there.
    StreamedStandIn empty{GeometryKind::SubdividedGeometry, "outer", {{GeometryKind::Profile, "inner", {}}}};
    gocad_flags_and_failures<StreamedStandIn>(tin, empty);
}

// The settings are never changed: one writer serves several geometries,
// each under its own name.
TEST(WriterEntries, SettingsServeManyGeometries) {
    TempDir dir;
    std::vector<std::optional<std::string>> names;
    ObjWriterSettings settings;
    settings.output_name = "from settings";
    settings.option_number = 7;
    ObjRun<BufferedGeometry> stand_in = [&names](ObjWriterSettings config, FileWriter files,
                                                 BufferedGeometry) -> asio::awaitable<Result<FileWriter>> {
        names.push_back(config.output_name);
        // EXPECT and not ASSERT: a failed ASSERT does a plain return, which a coroutine does not
        // allow.
        EXPECT_EQ(config.option_number, 7u);
        co_return files;
    };
    auto writer = obj_writer<BufferedGeometry>(settings, stand_in);
    FileWriter files(dir.path());
    for (const char* name : {"a", "b"}) {
        auto back = run(writer.write_boxed(std::move(files), leaf<GeometryKind::Tin>(name)));
        ASSERT_TRUE(back);
        // The writer was moved into the call, so the returned one is put back before the next
        // round uses it.
        files = std::move(*back);
    }
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"a", "b"}));
}

TEST(WriterEntries, GeoJsonWritesCollectedFeatures) {
    struct Case {
        int features;
        nlohmann::json expected;
    };
    auto feature = [](int i) {
        return nlohmann::json{{"type", "Feature"}, {"properties", {{"i", i}}}, {"geometry", nullptr}};
    };
    // A single feature is written bare; none or several are wrapped in a FeatureCollection. The
    // empty list is spelled json::array() because empty braces would give null.
    const std::vector<Case> cases = {
        {0, {{"type", "FeatureCollection"}, {"features", nlohmann::json::array()}}},
        {1, feature(0)},
        {2, {{"type", "FeatureCollection"}, {"features", {feature(0), feature(1)}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.features);
        TempDir dir;
        // Takes the settings by reference, unlike the GOCAD and OBJ runs: the features pushed here
        // are how the result gets back to the entry, which writes them out after the run.
        GeoJsonRun<BufferedGeometry> collect = [&](GeoJsonWriterSettings& config, FileWriter files,
                                                   BufferedGeometry) -> asio::awaitable<Result<FileWriter>> {
            for (int i = 0; i < c.features; ++i) config.features.push_back(feature(i));
            co_return files;
        };
        auto writer = geojson_writer<BufferedGeometry>(GeoJsonWriterSettings{}, collect);
        auto files = run(writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::PointSet>("wells")));
        ASSERT_TRUE(files) << files.error().full();
        // Closed before reading, so that no output is still held in a buffer.
        ASSERT_TRUE(files->close_files());
        const std::string text = tev_testing::read_file(dir / "wells.json");
        // Compares parsed values, so key order and blanks do not matter; the layout is checked
        // separately below.
        EXPECT_EQ(nlohmann::json::parse(text), c.expected);
        // Matches a key directly inside the outermost object. Compact output has no newline, and a
        // four-blank indent has a blank where the quote is expected.
        EXPECT_NE(text.find("\n  \""), std::string::npos); // two-blank indentation
    }
}

TEST(WriterEntries, BoxedWriterForwards) {
    TempDir dir;
    GocadStandIn<BufferedGeometry> stand_in;
    auto inner = gocad_writer<BufferedGeometry>(GocadWriterSettings{}, stand_in.run());
    auto outer = boxed_writer(inner);
    EXPECT_NE(outer.type_id(), inner.type_id());
    // The OBJ writer gets an empty run function, which is fine as it is only asked for its type id
    // and never run.
    EXPECT_NE(inner.type_id(),
              obj_writer<BufferedGeometry>(ObjWriterSettings{}, ObjRun<BufferedGeometry>{}).type_id());
    auto files = run(outer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("top")));
    ASSERT_TRUE(files);
    // One call on the outer writer must reach the inner run exactly once.
    EXPECT_EQ(stand_in.seen->size(), 1u);
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"top.ts"});
}

TEST(FeatureTransfer, CopiesShareOneProgressCounter) {
    struct Client {
        int id;
    };
    auto handle = std::make_shared<int>(5);
    auto sink = FeatureTransfer<Client, std::string, std::shared_ptr<int>>::with_progress(Client{3}, "request", handle);
    auto copy = sink;
    EXPECT_EQ(sink.progress->load(), 0u);
    // Added through the copy and read through the original: 0 plus 4 must show as 4 there.
    copy.progress->fetch_add(4);
    EXPECT_EQ(sink.progress->load(), 4u);
    EXPECT_EQ(copy.client.id, 3);
    EXPECT_EQ(copy.request, "request");
    EXPECT_EQ(copy.handle.get(), handle.get());
    // Same client value and same handle, yet a separate counter: sharing comes from copying a
    // transfer, not from building it with equal arguments.
    auto other = FeatureTransfer<Client, std::string, std::shared_ptr<int>>::with_progress(Client{3}, "r", handle);
    EXPECT_NE(other.progress.get(), sink.progress.get());
}

} // namespace
