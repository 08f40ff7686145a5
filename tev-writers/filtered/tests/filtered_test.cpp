/*
 * Runs the filtering writers in front of real GOCAD writers in temporary directories and judges
 * them by the object names and files left there. For the archive face a logging writer sits in
 * between, because a skipped geometry and one that lost all its parts both leave no file and only
 * the log tells them apart. The small builders at the top make parts with kind A, kind B and no
 * kind, and the case tables combine these with include and exclude lists. The last test covers the
 * adapter that the logging writer itself relies on.
 */
#include "tev_writers/filtered/filtered.hpp"

#include <filesystem>
#include <set>
#include <typeindex>

#include <gtest/gtest.h>

#include "tev_geometry/error.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace {

namespace fs = std::filesystem;
using tev_testing::files_in;
using tev_testing::run;
using tev_testing::geometry::collection;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::ObjectAttributeKey;
using tev_testing::read_file;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using Kinds = std::vector<std::string>;

// Without a kind the attribute is left off altogether, not set to an empty text. That makes the
// kind-less case which an include list lets through.
BufferedGeometry points(std::string name, std::optional<std::string> kind) {
    tev_geometry::BufferedPointSet ps;
    ps.metadata.name = std::move(name);
    ps.points.push_back({1, 2, 3});
    if (kind) ps.metadata.attributes.emplace_back(ObjectAttributeKey::Kind::SubfeatureKind, *kind);
    return BufferedGeometry::make<GeometryKind::PointSet>(std::move(ps));
}

// The kind-less part has to stay last: EmptyFirstPartChainIsEmptyCollection removes it by its
// index, 2.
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
        // The name runs from behind the marker, six characters long, to the end of that line. For
        // a part with a kind the expected text has the kind in front, as in "A: pa".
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
    // The lists judge only parts that have a kind, so pn is left in all rows. With A in both
    // lists, pa falls to the exclude list and pb is missing from the include list, which leaves pn
    // alone.
    const std::vector<Case> cases = {
        {"no filter", std::nullopt, {}, {"A: pa", "B: pb", "pn"}},
        {"include A", Kinds{"A"}, {}, {"A: pa", "pn"}},
        {"exclude B", std::nullopt, {"B"}, {"A: pa", "pn"}},
        {"A in both lists", Kinds{"A"}, {"A"}, {"pn"}},
        {"empty include", Kinds{}, {}, {"pn"}},
    };
    for (const auto& c : cases) {
        // A new directory for each case, since written collects the names from all files it finds
        // there.
        TempDir dir;
        // Separate files: one object per part, named after it.
        auto writer = tev_writers::filtered::with_filter(c.include, c.exclude, tev_writers::gocad::make_writer(false, true));
        auto files = run(writer.write_boxed(FileWriter(dir.path()), sample(GeometryKind::Profile)));
        ASSERT_TRUE(files) << c.what << ": " << files.error().full();
        // The files are closed before they are read back, so the comparison sees finished output.
        ASSERT_TRUE(files->close_files());
        EXPECT_EQ(written(dir.path()), c.objects) << c.what;
    }
}

TEST(FilteredWriter, NonCollectionsPassWhateverTheirKind) {
    TempDir dir;
    // Kind B fails both lists here, being absent from the include list and present in the exclude
    // list. The point set is still written, because this face filters the parts of a collection
    // and never the geometry handed to it.
    auto writer = tev_writers::filtered::with_filter(Kinds{}, {"B"}, tev_writers::gocad::make_writer(false, false));
    auto files = run(writer.write_boxed(FileWriter(dir.path()), points("single", "B")));
    ASSERT_TRUE(files) << files.error().full();
    ASSERT_TRUE(files->close_files());
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"single.vs"});
    // The same writer again: the second write sees only its own geometry.
    auto again = run(writer.write_boxed(FileWriter(dir.path()), points("other", std::nullopt)));
    ASSERT_TRUE(again) << again.error().full();
    ASSERT_TRUE(again->close_files());
    // The first file is still there beside the second, so reusing the writer neither repeats nor
    // removes earlier output.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"single.vs", "other.vs"}));
}

TEST(FilteredWriter, EmptyFirstPartChainIsEmptyCollection) {
    std::vector<BufferedGeometry> inner;
    // The chain runs from "o" to "inner" and ends there without parts. The point set "later" comes
    // second and must not save the collection from being refused.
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
    // The list names only C, so pa and pb are dropped; pn is taken out by hand in the loop below.
    cases.push_back({"every part dropped", Kinds{"C"}, sample(GeometryKind::SubdividedGeometry)});
    // Separate files would write an empty collection as nothing: the
    // filter refuses it before.
    for (auto& c : cases) {
        TempDir dir;
        if (c.include) {
            // Index 2 is pn. It has no kind and would pass the include list, leaving one part and
            // a chain that is not empty. Only the case built from sample has an include list, so
            // the index exists.
            auto& parts = c.g.get_if<GeometryKind::SubdividedGeometry>()->parts;
            parts.erase(parts.begin() + 2);
        }
        auto writer = tev_writers::filtered::with_filter(c.include, {}, tev_writers::gocad::make_writer(false, true));
        auto files = run(writer.write_boxed(FileWriter(dir.path()), std::move(c.g)));
        ASSERT_FALSE(files) << c.what;
        // The typed cause is compared and not the message, so a change of wording does not break
        // the test.
        const auto* cause = tev_geometry::geometry_cause(files.error());
        ASSERT_NE(cause, nullptr) << c.what;
        EXPECT_TRUE(cause->is<tev_geometry::geometry_error::EmptyCollection>()) << c.what;
        // An empty directory shows that the refusal came before any output.
        EXPECT_TRUE(files_in(dir.path()).empty()) << c.what;
    }
    // A Profile whose every part was dropped is no collection of first
    // parts: it reaches the inner writer.
    TempDir dir;
    // The part has kind A and the list names only C, so "p" goes on with no parts. With one file
    // per part, that gives a success and no file.
    auto writer = tev_writers::filtered::with_filter(Kinds{"C"}, {}, tev_writers::gocad::make_writer(false, true));
    std::vector<BufferedGeometry> parts;
    parts.push_back(points("pa", "A"));
    auto files = run(writer.write_boxed(FileWriter(dir.path()), collection(GeometryKind::Profile, "p", std::move(parts))));
    ASSERT_TRUE(files) << files.error().full();
    EXPECT_TRUE(files_in(dir.path()).empty());
}

// ---------------------------------------------------------------- multigeometry face

// The archive behind the filter: geometries go to a real GOCAD writer (one
// file per object) through the single-writer adapter; the archive names,
// the part counts it received and the finish are logged.
struct ArchiveLog {
    std::vector<std::string> names;
    // Name and number of direct parts; the number is 0 for a geometry that is not a collection.
    std::vector<std::pair<std::string, std::size_t>> received;
    int finished = 0;
};
class LoggedArchive final : public tev_writers::MultigeometryWriter {
public:
    // The log is shared because the filter destroys this archive in its finish, and the test reads
    // the log after that.
    explicit LoggedArchive(std::shared_ptr<ArchiveLog> log) : log_(std::move(log)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(LoggedArchive); }
    tev_helper::Result<void> set_geometry_kind(GeometryKind) override { return {}; }
    tev_helper::Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        log_->names.emplace_back(name);
        return files;
    }
    asio::awaitable<tev_helper::Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry g) override {
        // At most one of the two lookups matches. A point set matches neither and keeps 0, as the
        // row "num" expects.
        std::size_t parts = 0;
        if (const auto* c = g.get_if<GeometryKind::SubdividedGeometry>()) parts = c->parts.size();
        if (const auto* c = g.get_if<GeometryKind::Profile>()) parts = c->parts.size();
        // Logged before the write, as g is moved away by it. An empty collection also shows up
        // here although it leaves no file.
        log_->received.emplace_back(g.metadata().name, parts);
        co_return co_await gocad_.write_boxed(std::move(files), std::move(g));
    }
    asio::awaitable<tev_helper::Result<void>> finish(FileWriter& files) override {
        ++log_->finished;
        co_return co_await gocad_.finish(files);
    }

private:
    std::shared_ptr<ArchiveLog> log_;
    tev_writers::SingleWriterAdapter gocad_{tev_writers::gocad::make_writer(false, true)};
};

// Adds the kind to whichever payload the geometry holds. It appends and does not replace, so it is
// used on geometries that have no kind yet. The value type is the general attribute value, which
// lets a case pass a number.
BufferedGeometry kinded(BufferedGeometry g, tev_geometry::ObjectAttributeValue kind) {
    std::visit([&](auto& payload) {
        payload.metadata.attributes.emplace_back(ObjectAttributeKey::Kind::SubfeatureKind, std::move(kind));
    }, g.variant());
    return g;
}

TEST(FilteredMultigeometryWriter, SkipsRejectedGeometriesAndPrunesParts) {
    struct Case {
        const char* what;
        std::optional<Kinds> include;
        Kinds exclude;
        // A function and not a ready geometry, since the table is const and write_boxed takes its
        // geometry by value: each run builds its own. The lambdas in the table must not capture,
        // or they would not convert to this pointer.
        BufferedGeometry (*make)();
        std::vector<std::pair<std::string, std::size_t>> received;  // what reached the archive
        std::set<std::string> objects;                               // what the GOCAD files hold
    };
    // An empty received list means the geometry itself was rejected; an entry with the count 0 for
    // a collection means it went on without parts. The two rows with no objects differ only in
    // this.
    const std::vector<Case> cases = {
        {"no filter", std::nullopt, {}, [] { return sample(GeometryKind::Profile); }, {{"top", 3}},
         {"A: pa", "B: pb", "pn"}},
        {"empty include: only kind-less parts", Kinds{}, {}, [] { return sample(GeometryKind::SubdividedGeometry); },
         {{"top", 1}}, {"pn"}},
        {"letter case differs: nothing excluded", std::nullopt, {"b"},
         [] { return sample(GeometryKind::SubdividedGeometry); }, {{"top", 3}}, {"A: pa", "B: pb", "pn"}},
        {"the collection's own kind excluded", Kinds{"A", "B"}, {"X"},
         [] { return kinded(sample(GeometryKind::SubdividedGeometry), std::string("X")); }, {}, {}},
        {"every part rejected: an empty collection goes on", Kinds{"C"}, {},
         [] {
             // Built by hand because sample would add pn, which a list naming only C does not
             // drop.
             std::vector<BufferedGeometry> parts;
             parts.push_back(points("pa", "A"));
             parts.push_back(points("pb", "B"));
             return collection(GeometryKind::SubdividedGeometry, "top", std::move(parts));
         },
         {{"top", 0}}, {}},
        {"a kind that is no text passes", std::nullopt, {"B"},
         [] { return kinded(points("num", std::nullopt), std::int64_t{7}); }, {{"num", 0}}, {"num"}},
        {"nested: a rejected part takes its parts along", std::nullopt, {"B"},
         [] {
             // The part "ia" has kind A and would pass by itself, but it sits in "sub" of kind B
             // and goes with it. Of the two parts of "top" only pa is left, hence the count 1.
             std::vector<BufferedGeometry> inner;
             inner.push_back(points("ia", "A"));
             std::vector<BufferedGeometry> parts;
             parts.push_back(kinded(collection(GeometryKind::SubdividedGeometry, "sub", std::move(inner)), std::string("B")));
             parts.push_back(points("pa", "A"));
             return collection(GeometryKind::SubdividedGeometry, "top", std::move(parts));
         },
         {{"top", 1}}, {"A: pa"}},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto log = std::make_shared<ArchiveLog>();
        auto writer = tev_writers::filtered::with_filter(c.include, c.exclude, std::make_unique<LoggedArchive>(log));
        // Tin matches none of the geometries written below; the filter accepts any kind and does
        // not pass it on.
        ASSERT_TRUE(writer->set_geometry_kind(GeometryKind::Tin)) << c.what;
        auto files = writer->begin_archive(FileWriter(dir.path()), "archive");
        ASSERT_TRUE(files) << c.what;
        auto written_files = run(writer->write_boxed(std::move(*files), c.make()));
        ASSERT_TRUE(written_files) << c.what << ": " << written_files.error().full();
        // finish takes the files by reference, and the same object is closed afterwards, so it
        // needs a name that outlives the writer.
        FileWriter back = std::move(*written_files);
        auto done = run(tev_writers::finish_writer(std::move(writer), back));
        ASSERT_TRUE(done) << c.what;
        ASSERT_TRUE(back.close_files()) << c.what;
        EXPECT_EQ(log->received, c.received) << c.what;
        // The inner finish runs once also where the only geometry was skipped.
        EXPECT_EQ(log->finished, 1) << c.what;
        EXPECT_EQ(written(dir.path()), c.objects) << c.what;
    }
}

TEST(FilteredMultigeometryWriter, ArchiveNameIdentityAndConversionFailure) {
    TempDir dir;
    auto log = std::make_shared<ArchiveLog>();
    // The conversion into memory fails: the archive never sees the geometry.
    tev_writers::filtered::ToBuffered<BufferedGeometry> failing =
        [](BufferedGeometry) -> asio::awaitable<tev_helper::Result<BufferedGeometry>> {
        co_return tev_helper::fail("Download cancelled");
    };
    // Built through the constructor because with_filter for archives takes no conversion.
    tev_writers::filtered::FilteredMultigeometryWriter writer(std::make_unique<LoggedArchive>(log), std::nullopt,
                                                              failing);
    // Both faces report the same type, and this does not depend on whether a filter is set.
    EXPECT_EQ(writer.type_id(), std::type_index(typeid(tev_writers::filtered::FilteredWriter<BufferedGeometry>)));
    EXPECT_EQ(writer.type_id(),
              tev_writers::filtered::with_filter(std::nullopt, {}, tev_writers::gocad::make_writer(false, false)).type_id());
    EXPECT_FALSE(writer.filter().has_value()) << "no include list and no exclude entry: no filter";
    auto first = writer.begin_archive(FileWriter(dir.path()), "first");
    ASSERT_TRUE(first);
    auto second = writer.begin_archive(std::move(*first), "second");
    ASSERT_TRUE(second);
    // The second call succeeds, but its name stops at the filter.
    EXPECT_EQ(log->names, std::vector<std::string>{"first"});
    auto failed = run(writer.write_boxed(std::move(*second), points("p", std::nullopt)));
    ASSERT_FALSE(failed);
    // The message of the conversion reaches the caller unchanged.
    EXPECT_EQ(failed.error().message(), "Download cancelled");
    EXPECT_TRUE(log->received.empty());
    EXPECT_TRUE(files_in(dir.path()).empty());
}

TEST(SingleWriterAdapter, IgnoresTheNameAndWritesThroughItsWriter) {
    TempDir dir;
    tev_writers::SingleWriterAdapter adapter(tev_writers::gocad::make_writer(false, false));
    EXPECT_EQ(adapter.type_id(), std::type_index(typeid(tev_writers::SingleWriterAdapter)));
    ASSERT_TRUE(adapter.set_geometry_kind(GeometryKind::SGrid));
    auto files = adapter.begin_archive(FileWriter(dir.path()), "ignored");
    ASSERT_TRUE(files);
    EXPECT_EQ(files->output_directory(), dir.path());
    EXPECT_TRUE(files_in(dir.path()).empty());
    for (const char* name : {"one", "two"}) {
        auto next = run(adapter.write_boxed(std::move(*files), points(name, std::nullopt)));
        ASSERT_TRUE(next) << next.error().full();
        // The write took the files by move; the ones it returns replace them for the next round.
        files.emplace(std::move(*next));
    }
    ASSERT_TRUE(run(adapter.finish(*files)));
    ASSERT_TRUE(files->close_files());
    // The archive name gave no file, and the two writes gave one file each, named after the
    // geometry.
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"one.vs", "two.vs"}));
}

} // namespace
