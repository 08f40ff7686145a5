#include "tev_writers/writer_entries.hpp"

#include <filesystem>
#include <set>
#include <stdexcept>

#include <tbb/parallel_for.h>

#include <gtest/gtest.h>

#include "streamed_stand_in.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tev_testing::files_in;
using tev_testing::run;
using tev_testing::geometry::collection;
using tev_testing::geometry::leaf;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_testing::TempDir;
using namespace tev_writers;

// A GOCAD writer stand-in: keeps the configuration it was handed and fails
// when told to.
template <typename G>
struct GocadStandIn {
    std::shared_ptr<std::vector<GocadWriterSettings>> seen = std::make_shared<std::vector<GocadWriterSettings>>();
    bool fail = false;
    GocadRun<G> run() const {
        // The captures are copies, so fail must be set before run() is called. The coroutine body
        // reads them through the closure, which therefore has to live until the awaitable has
        // finished.
        return [seen = seen, fail = fail](GocadWriterSettings config, FileWriter files,
                                          G) -> asio::awaitable<Result<FileWriter>> {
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
    // Each row gives the geometry, the file expected in the folder and the extension expected in
    // the settings. Extensions are not unique to a kind: a MultiLine and a Segy2D both give "pl",
    // a Voxet and a Segy3D both give "vo".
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
        // The first part decides: the Tin gives "ts", although the point set after it would give
        // "vs" on its own. The file takes the collection's name and not that of a part.
        parts.push_back(leaf<GeometryKind::Tin>("first part"));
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
        cases.push_back({collection("section", std::move(parts), GeometryKind::Profile), "section.pl", "pl"});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        GocadStandIn<BufferedGeometry> stand_in;
        GocadWriterSettings settings;
        settings.gocad_write_feature_attributes = true;
        // A name already in the settings must lose against the geometry's name; the check on
        // output_target.name below would fail if it survived.
        settings.output_target.name = "from settings";
        auto writer = gocad_writer<BufferedGeometry>(settings, stand_in.run());
        auto files = run(writer.write_boxed(FileWriter(dir.path()), std::move(c.geometry)));
        ASSERT_TRUE(files) << files.error().full();
        // The files are closed before the folder is listed.
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{c.file});
        ASSERT_EQ(stand_in.seen->size(), 1u);
        const auto& config = stand_in.seen->front();
        EXPECT_EQ(config.extension, c.extension);
        EXPECT_EQ(config.output_target.mark, GocadOutputTarget::Mark::Opened);
        // For the first row this reads "wells" + "." + "vs" = "wells.vs". The name handed to the
        // writer therefore carries no extension, and the two fields together give the file.
        EXPECT_EQ(config.output_target.name + "." + c.extension, c.file);
        // A setting that has nothing to do with the name must come through unchanged.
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
        // With this flag the entry opens nothing: the folder stays empty, yet the writer still
        // runs once and gets the name "top" with the Separate mark, so that it can open its own
        // files.
        settings.gocad_write_geometries_as_separate_file = true;
        auto writer = gocad_writer<G>(settings, stand_in.run());
        // tin is passed as a copy because the next block writes it again.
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
        // The file is opened before the writer runs, so its failure leaves "top.ts" behind while
        // the error comes back with its message unchanged.
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"top.ts"});
    }
    {
        TempDir dir;
        GocadStandIn<G> stand_in;
        auto writer = gocad_writer<G>(GocadWriterSettings{}, stand_in.run());
        auto files = run(writer.write_boxed(FileWriter(dir.path()), empty_chain));
        ASSERT_FALSE(files);
        // The error is a general one, and geometry_cause looks up the geometry error inside it.
        // The null check comes first because the next line follows the pointer.
        ASSERT_NE(tev_geometry::geometry_cause(files.error()), nullptr);
        EXPECT_TRUE(tev_geometry::geometry_cause(files.error())->template is<tev_geometry::geometry_error::EmptyCollection>());
        // Neither a recorded call nor a file exists, which shows that the chain of first parts is
        // followed to its end before the entry does anything else.
        EXPECT_TRUE(stand_in.seen->empty());
        EXPECT_TRUE(files_in(dir.path()).empty());
    }
}

// The chain goes through first parts alone: "outer" leads to "inner", which is empty, and that
// ends in EmptyCollection. The Tin beside "inner" would give a usable kind, but it is not looked
// at.
TEST(WriterEntries, GocadFlagsAndFailuresBufferedForm) {
    std::vector<BufferedGeometry> empty_inner;
    std::vector<BufferedGeometry> outer;
    outer.push_back(collection("inner", std::move(empty_inner)));
    outer.push_back(leaf<GeometryKind::Tin>("never reached"));
    gocad_flags_and_failures<BufferedGeometry>(leaf<GeometryKind::Tin>("top"), collection("outer", std::move(outer)));
}

TEST(WriterEntries, GocadFlagsAndFailuresStreamedForm) {
    StreamedStandIn tin{GeometryKind::Tin, "top", {}};
    // The same shape in the streamed form: a subdivided geometry whose one part is a Profile
    // without parts, so first_part gives null on the second step.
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
    // names is captured by reference, so the vector must outlive every run of the writer; it is
    // declared ahead of the writer for that reason.
    ObjRun<BufferedGeometry> stand_in = [&names](ObjWriterSettings config, FileWriter files,
                                                 BufferedGeometry) -> asio::awaitable<Result<FileWriter>> {
        names.push_back(config.output_name);
        EXPECT_EQ(config.option_number, 7u);
        co_return files;
    };
    auto writer = obj_writer<BufferedGeometry>(settings, stand_in);
    FileWriter files(dir.path());
    for (const char* name : {"a", "b"}) {
        // The file writer is moved in and comes back in the result, so it has to be taken from
        // there before the next round can use it.
        auto back = run(writer.write_boxed(std::move(files), leaf<GeometryKind::Tin>(name)));
        ASSERT_TRUE(back);
        files = std::move(*back);
    }
    // Had the first run stored "a" in the writer's own settings, or had "from settings" been kept,
    // this list would differ.
    EXPECT_EQ(names, (std::vector<std::optional<std::string>>{"a", "b"}));
}

TEST(WriterEntries, BoxedWriterForwards) {
    TempDir dir;
    GocadStandIn<BufferedGeometry> stand_in;
    auto inner = gocad_writer<BufferedGeometry>(GocadWriterSettings{}, stand_in.run());
    auto outer = boxed_writer(inner);
    // Boxing a writer again adds a layer with a type of its own, so the ids of the inner and outer
    // boxes differ even though both write the same way.
    EXPECT_NE(outer.type_id(), inner.type_id());
    // The OBJ writer gets an empty run function, which is fine here because it is asked for its
    // type and never run.
    EXPECT_NE(inner.type_id(),
              obj_writer<BufferedGeometry>(ObjWriterSettings{}, ObjRun<BufferedGeometry>{}).type_id());
    auto files = run(outer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("top")));
    ASSERT_TRUE(files);
    EXPECT_EQ(stand_in.seen->size(), 1u);
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"top.ts"});
}

// A copy of the transfer shares its counter through a shared pointer: adding 4 through the copy
// shows as 4 in the first one. The client and the request are equal in both, and the handle points
// to the same object. A second call of with_progress starts a counter of its own, even with an
// equal client and the same handle.
TEST(FeatureTransfer, CopiesShareOneProgressCounter) {
    struct Client {
        int id;
    };
    auto handle = std::make_shared<int>(5);
    auto sink = FeatureTransfer<Client, std::string, std::shared_ptr<int>>::with_progress(Client{3}, "request", handle);
    auto copy = sink;
    EXPECT_EQ(sink.progress->load(), 0u);
    copy.progress->fetch_add(4);
    EXPECT_EQ(sink.progress->load(), 4u);
    EXPECT_EQ(copy.client.id, 3);
    EXPECT_EQ(copy.request, "request");
    EXPECT_EQ(copy.handle.get(), handle.get());
    auto other = FeatureTransfer<Client, std::string, std::shared_ptr<int>>::with_progress(Client{3}, "r", handle);
    EXPECT_NE(other.progress.get(), sink.progress.get());
}

} // namespace

namespace {

// A reader stand-in that records what it was asked for and answers with
// what the test tells it.
template <typename Sink>
struct RecordingParser : tev_parsers::Parser<Sink> {
    // Mutable because parse is const in the parser interface and still has to record the call.
    mutable std::vector<std::pair<std::string, std::string>> calls;
    std::function<tev_helper::Result<typename Sink::Output>(const Sink&)> answer;
    asio::awaitable<tev_helper::Result<typename Sink::Output>> parse(std::filesystem::path dir, std::string file,
                                                                     Sink sink) const override {
        calls.emplace_back(dir.string(), file);
        // answer must be set before the reader is awaited, since calling an empty std::function
        // throws.
        co_return answer(sink);
    }
};

// A sink type of the test's own: its Output is a plain string, and the shared counter lets the
// test steer the answer from outside.
struct UploadStandIn {
    using Output = std::string;
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
};

TEST(ParserEntries, RunTheReaderOnItsFirstStep) {
    RecordingParser<tev_parsers::MemorySink> memory;
    memory.answer = [](const tev_parsers::MemorySink&) {
        tev_geometry::ReadableSubdividedGeometry c;
        c.metadata.name = "read";
        return tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>(std::move(c));
    };
    auto pending = parse_to_memory(memory, "/in", "a.SFS");
    EXPECT_TRUE(memory.calls.empty()); // nothing before it is awaited
    // The awaitable is moved in and can be run once. One recorded call afterwards shows that the
    // reader ran a single time, with the folder and the file name as given.
    auto read = run(std::move(pending));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->metadata.name, "read");
    EXPECT_EQ(memory.calls, (std::vector<std::pair<std::string, std::string>>{{"/in", "a.SFS"}}));

    RecordingParser<UploadStandIn> upload;
    upload.answer = [](const UploadStandIn& sink) -> tev_helper::Result<std::string> {
        // The counter picks the outcome: 0 makes the reader fail, and the value 1 stored before
        // the second run makes it answer "uploaded". This also shows that the sink handed to the
        // entry reaches the reader with its counter.
        if (sink.progress->load() == 0) return tev_helper::fail("reader failed");
        return std::string("uploaded");
    };
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto failed = run(parse_for_new_feature(upload, "/in", "b.SFSP", UploadStandIn{counter}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "reader failed");
    counter->store(1);
    auto updated = run(parse_for_update(upload, "/dl", "c.SFSP", UploadStandIn{counter}));
    ASSERT_TRUE(updated);
    EXPECT_EQ(*updated, "uploaded");
    EXPECT_EQ(upload.calls.back(), (std::pair<std::string, std::string>{"/dl", "c.SFSP"}));
}

} // namespace

// Whatever a reader or a writer throws, on its own thread or in a pool's
// task, comes back as the entry's error naming the file: no input ends the
// caller.
namespace entry_guard {

// The kinds of exception the guard test goes through; each one has a case in throw_it and a row in
// the test's table.
enum class Throw { BadAlloc, LengthError, Runtime, Invariant };

void throw_it(Throw what) {
    // A new enumerator needs its own case here: a value without one would leave the switch and
    // return without throwing.
    switch (what) {
    case Throw::BadAlloc: throw std::bad_alloc();
    case Throw::LengthError: throw std::length_error("vector::reserve");
    case Throw::Runtime: throw std::runtime_error("disk on fire");
    case Throw::Invariant: throw tev_helper::InvariantError("triangle vertex inside the point list");
    }
}

// Throws on the calling thread, or from a TBB task. Of the 64 iterations only number 37 throws;
// TBB then cancels the remaining work and throws the exception again in the thread that called
// parallel_for.
void throw_from(Throw what, bool in_task) {
    if (!in_task) throw_it(what);
    tbb::parallel_for(0, 64, [what](int i) {
        if (i == 37) throw_it(what);
    });
}

struct ThrowingReader : tev_parsers::Parser<tev_parsers::MemorySink> {
    Throw what;
    bool in_task;
    ThrowingReader(Throw w, bool t) : what(w), in_task(t) {}
    asio::awaitable<Result<tev_geometry::ReadableSubdividedGeometry>> parse(std::filesystem::path, std::string,
                                                                           tev_parsers::MemorySink) const override {
        // The co_return below makes this a coroutine, so the throw happens inside the awaited body
        // and not at the call of parse. The sink and the path play no part.
        throw_from(what, in_task);
        co_return tev_geometry::ReadableSubdividedGeometry{};
    }
};

// Implements the boxed interface directly instead of going through a run function, so the
// exception starts in write_boxed itself and the guard around it is what gets tested.
struct ThrowingWriter : BoxedWriter<BufferedGeometry>::Interface {
    Throw what;
    bool in_task;
    ThrowingWriter(Throw w, bool t) : what(w), in_task(t) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(ThrowingWriter); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry) const override {
        throw_from(what, in_task);
        co_return files;
    }
};

}  // namespace entry_guard

// Runs each exception kind twice, thrown directly and from a pool task, through a read and a
// write. Both ways must give the same text. Running out of memory and a too large container length
// share one message, while other exceptions keep their own text. A read error starts with the file
// name, a write error with the output folder.
TEST(EntryGuard, ExceptionsOfReadersAndWritersBecomeTheEntrysError) {
    using entry_guard::Throw;
    TempDir dir("entry-guard");
    struct Row {
        Throw what;
        const char* read;   // the read's error text
        const char* write;  // the write's, after the output folder
    } rows[] = {
        {Throw::BadAlloc, "top.ts: out of memory while reading the file", ": out of memory while writing \"top\""},
        {Throw::LengthError, "top.ts: out of memory while reading the file",
         ": out of memory while writing \"top\""},
        {Throw::Runtime, "top.ts: disk on fire", ": disk on fire"},
        {Throw::Invariant, "top.ts: triangle vertex inside the point list", ": triangle vertex inside the point list"},
    };
    for (const auto& row : rows) {
        for (bool in_task : {false, true}) {
            SCOPED_TRACE(std::string(row.read) + (in_task ? " (in a pool task)" : ""));
            const entry_guard::ThrowingReader reader(row.what, in_task);
            auto read = run(tev_parsers::run_parser(dir.path(), reader, "top.ts", tev_parsers::MemorySink{}));
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().full(), row.read);
            const BoxedWriter<BufferedGeometry> writer(std::make_shared<entry_guard::ThrowingWriter>(row.what, in_task));
            auto written = run(writer.write_boxed(FileWriter(dir.path()), leaf<GeometryKind::Tin>("top")));
            ASSERT_FALSE(written);
            // The folder differs from run to run, so it is put in front here. For the runtime
            // error the full text is the folder followed by ": disk on fire".
            EXPECT_EQ(written.error().full(), dir.path().string() + row.write);
        }
    }
}
