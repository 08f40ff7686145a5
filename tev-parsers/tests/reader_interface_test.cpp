/*
 * Checks the base that the readers share: the parser errors and their texts, opening input files
 * inside a root directory, the cache of in-memory files, the conversion table for requested
 * columns, and the memory account that goes with a read. The file tests work on a temporary
 * directory tree and use a hook that runs just before a file is opened to swap names on disk. The
 * read tests start small readers through run_parser on an io_context; nothing runs until the
 * context is run or polled, so futures are read after that. What a reader observes during its
 * turns is left in a Seen, which the test inspects once the read has ended. Counting descriptors
 * relies on /proc, so that test needs Linux.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <thread>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tev_helper/log.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev_parsers {
namespace {

namespace fs = std::filesystem;
using namespace parser_error;
using tev_geometry::PropertyType;

// ---- ParserError ----

TEST(ParserError, MessagesAndDebugFormsOfEveryVariant) {
    struct Case {
        ParserError error;
        std::string message;
        std::string debug;
    };
    // The rows stand in the order of the variant's alternatives, which the loop checks through
    // index(). A new error goes into the row that matches its place in the variant.
    const std::vector<Case> cases = {
        {InvalidSyntax{"ABC"}, "invalid syntax: 'ABC' ", R"(InvalidSyntax { t: "ABC" })"},
        {InvalidFile{""}, "invalid file : ''", R"(InvalidFile { filename: "" })"},
        {InvalidGeometry{"segy", "no traces"}, "File (type: segy) cannot be parsed into a valid geometry: no traces.",
         R"(InvalidGeometry { f_type: "segy", msg: "no traces" })"},
        {IncompleteFile{}, "The file is incomplete", "IncompleteFile"},
        {VoxetNotOrthogonal{}, "Voxet axes are not orthogonal! Non-Orthogonal Voxets are not supported currently.",
         "VoxetNotOrthogonal"},
        {OneDimensionalVoxet{}, "One dimensional grids are not yet supported.", "OneDimensionalVoxet"},
        {BrokenGSurf{"GSurf is missing height property."}, "GSurf is broken: GSurf is missing height property.",
         R"(BrokenGSurf { msg: "GSurf is missing height property." })"},
        {IncompatibleProperties{"x"}, "Incompatible properties: x", R"(IncompatibleProperties { msg: "x" })"},
        {IncompatibleZAxis{"time"},
         "Z-axis type is incompatible with geometry, parsing options or feature class: time.",
         R"(IncompatibleZAxis { msg: "time" })"},
        {InvalidTimestamp{"%d.%m.%Y %H:%M:%S", "2024-01-01"},
         "Expected timestamp in the `%d.%m.%Y %H:%M:%S`, got 2024-01-01",
         R"(InvalidTimestamp { format: "%d.%m.%Y %H:%M:%S", timestamp: "2024-01-01" })"},
        {NonLocalPath{R"(D:\in)", R"(D:\other\a.ts)"},
         R"(Requested a non-local path: D:\other\a.ts is not a subdirectory of D:\in)",
         R"(NonLocalPath { root: "D:\\in", child: "D:\\other\\a.ts" })"},
        {ProfilePointOutsideOfPositionLine{10, 12.5},
         "Point outside of tolerated line length (Max len = 10, point length = 12.5)",
         "ProfilePointOutsideOfPositionLine { max_accepted_length: 10, point_length: 12.5 }"},
        {ProfilePointOutsideOfEpsilonDistance{0.5, 3},
         "Point located outside of epsilon distance. Distance: 3, Accepted distance: 0.5",
         "ProfilePointOutsideOfEpsilonDistance { epsilon_distance: 0.5, point_distance: 3 }"},
        {ProfileInputBoxTooShifted{0.1, 1e21},
         "Bounding Box origin outside of tolerated margin. 0.1, Tolerated distance: 1000000000000000000000",
         "ProfileInputBoxTooShifted { translation_length: 0.1, accepted_distance: 1000000000000000000000 }"},
        {ProfileInputBoxTooLarge{{1.5, 2}, 0.1},
         "Bounding Box size outside of tolerated margin. x: 1.5, y: 2, Tolerated scale: 0.1",
         "ProfileInputBoxTooLarge { box_scaling: (1.5, 2), margin: 0.1 }"},
    };
    // Fails as soon as an alternative is added without a row here, so no error type can go without
    // its texts being checked.
    ASSERT_EQ(cases.size(), std::variant_size_v<ParserError::Variant>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(c.error.index(), i) << "table order follows the variant order";
        EXPECT_EQ(c.error.message(), c.message);
        EXPECT_EQ(c.error.debug(), c.debug);
        // These errors are the innermost ones; none has a further cause beneath it.
        EXPECT_EQ(c.error.source(), nullptr);
    }
}

TEST(ParserError, NonFiniteNumbersAndTheShortestForm) {
    // Numbers print with the fewest digits that read back to the same double, and without an
    // exponent. The double nearest to 1e23 lies slightly below it, yet the shortest digits are a
    // single 1, which is then filled up with zeros. 0.1 + 0.2 needs seventeen digits because it is
    // not the double nearest to 0.3. Negative zero keeps its sign.
    const std::vector<std::pair<double, std::string>> cases = {
        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"}, {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "-0"},          {2.0, "2"},        {1e-7, "0.0000001"},
        {1e23, "100000000000000000000000"},
    };
    for (const auto& [v, text] : cases) EXPECT_EQ(message_number(v), text);
}

// Two callers pass the error on by moving it into a new std::unexpected, as the readers' callers
// do. The typed cause must survive each move and not be flattened into text.
TEST(ParserError, TravelsAsTypedCauseThroughLayersWithoutContext) {
    auto inner = []() -> tev_helper::Result<int> { return parser_fail(IncompleteFile{}); };
    auto middle = [&]() -> tev_helper::Result<int> {
        auto r = inner();
        if (!r) return std::unexpected(std::move(r).error());
        return *r;
    };
    auto outer = [&]() -> tev_helper::Result<int> {
        auto r = middle();
        if (!r) return std::unexpected(std::move(r).error());
        return *r;
    };
    const auto r = outer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "The file is incomplete");
    ASSERT_NE(parser_cause(r.error()), nullptr);
    EXPECT_TRUE(parser_cause(r.error())->is<IncompleteFile>());
    // An error made from plain text has no parser cause; the lookup answers with null, which
    // callers have to check before use.
    EXPECT_EQ(parser_cause(tev_helper::Error("plain")), nullptr);
}

// ---- Input files ----

struct LogCapture {
    // Must be declared before old: members are initialised in order of declaration, and old's
    // initialiser installs this sink.
    std::shared_ptr<tev_helper::log::CaptureSink> sink = std::make_shared<tev_helper::log::CaptureSink>();
    // set_sink installs the capture and hands back the sink that was active, which the destructor
    // restores. Captures may therefore be nested, as long as they end in reverse order.
    std::shared_ptr<tev_helper::log::Sink> old = tev_helper::log::set_sink(sink);
    ~LogCapture() { tev_helper::log::set_sink(old); }
    [[nodiscard]] std::vector<std::string> lines() const { return sink->lines(); }
};

// Binary mode keeps the bytes as given. The stream is closed on return, so the content is there
// when a test opens the file next.
void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string read_all(LocalFile& f) {
    std::string out;
    // The buffer is smaller than the test contents, so a file takes several reads: "inside" needs
    // at least two of 3 bytes and then one that returns 0 for the end.
    char buf[3];
    for (;;) {
        auto n = f.read(buf);
        EXPECT_TRUE(n.has_value());
        // EXPECT_TRUE does not leave the function, so a failed read has to end the loop here.
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// Each test gets a fresh tree: the root "in" with a.ts and an empty sub, a sibling "in2", and a
// file beside both. The sibling's name begins with the root's name, so a check that compared paths
// as plain strings would take it for a part of the root.
class LocalFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(in / "sub");
        fs::create_directories(in2);
        write_file(in / "a.ts", "inside");
        write_file(tmp / "outside.ts", "outside");
        write_file(in2 / "a.ts", "sibling");
    }
    // The hook outlives a test unless it is cleared, and the hooks set here capture the test by
    // reference. Left in place, one would run in a later test on an object that is gone.
    void TearDown() override { testing::set_before_open_hook({}); }

    // Declared first because the two paths below are built from it.
    tev_testing::TempDir tmp{"ferrox-parsers"};
    fs::path in = tmp / "in";
    fs::path in2 = tmp / "in2";
};

// The pointer leads into the error passed in, so it is valid only while that error lives. Null
// means there is no parser cause or it is of another kind.
const NonLocalPath* non_local(const tev_helper::Error& e) {
    const auto* p = parser_cause(e);
    return p != nullptr ? p->get_if<NonLocalPath>() : nullptr;
}

TEST_F(LocalFiles, NamesThatLeaveTheInputDirectoryAreRefused) {
    fs::create_symlink(tmp / "outside.ts", in / "link.ts");
    fs::create_symlink(in2, in / "dirlink");
    // Each name is paired with the place it really leads to, which the error must report as its
    // child.
    const std::vector<std::pair<std::string, fs::path>> cases = {
        {"../outside.ts", tmp / "outside.ts"},           // up one level
        {(tmp / "outside.ts").string(), tmp / "outside.ts"},  // absolute name
        {"link.ts", tmp / "outside.ts"},                 // link inside, target outside
        {"../in2/a.ts", in2 / "a.ts"},                   // sibling whose name begins like the root
        {"dirlink/a.ts", in2 / "a.ts"},                  // a linked directory
        {"../gone.ts", tmp / "gone.ts"},                 // outside, and nothing of that name there
    };
    for (const auto& [name, target] : cases) {
        auto r = open_local_file(in, name);
        ASSERT_FALSE(r) << name;
        const auto* e = non_local(r.error());
        ASSERT_NE(e, nullptr) << name << ": " << r.error().full();
        EXPECT_EQ(e->root, in.string());
        // The target is resolved with weakly_canonical because "../gone.ts" does not exist: the
        // existing part of the path is resolved and the rest appended, where canonical would
        // throw.
        EXPECT_EQ(e->child, fs::weakly_canonical(target).string());
    }
}

TEST_F(LocalFiles, RootIsReportedAsPassedEvenWithDotDot) {
    // The root in/sub/.. is the same directory as in, but the error must show it as it was passed.
    // From there "../outside.ts" leads to the temporary directory, one level above the root.
    const fs::path odd_root = in / "sub" / "..";
    auto r = open_local_file(odd_root, "../outside.ts");
    ASSERT_FALSE(r);
    ASSERT_NE(non_local(r.error()), nullptr);
    EXPECT_EQ(non_local(r.error())->root, odd_root.string());
}

TEST_F(LocalFiles, PathsThatStayInsideOpenAndRead) {
    // Names with dots are fine as long as the place they resolve to is inside; dots are not
    // refused as such.
    for (const std::string name : {"a.ts", "sub/../a.ts", "./a.ts"}) {
        auto r = open_local_file(in, name);
        ASSERT_TRUE(r) << name << ": " << r.error().full();
        EXPECT_EQ(read_all(*r), "inside");
    }
}

TEST_F(LocalFiles, MissingEmptyAndDirectoryNames) {
    LogCapture log;
    {
        auto r = open_local_file(in, "nope.ts");
        ASSERT_FALSE(r);
        // The message shows the joined path, since nothing could be resolved. A missing name is a
        // platform error with context above it, not a parser error, hence the null cause below.
        EXPECT_EQ(r.error().message(), fmt::format("Failed to canonicalize `{}`", (in / "nope.ts").string()));
        EXPECT_EQ(r.error().chain().size(), 2U) << "the platform's error stays beneath";
        EXPECT_EQ(parser_cause(r.error()), nullptr);
    }
    // An empty name joined to the root is the root itself, so both names reach an existing
    // directory. That is InvalidFile with the resolved path, and the same path goes to the log.
    for (const std::string name : {"", "sub"}) {
        auto r = open_local_file(in, name);
        ASSERT_FALSE(r) << name;
        const auto* p = parser_cause(r.error());
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(p->is<InvalidFile>());
        const fs::path canon = fs::canonical(in / name);
        EXPECT_EQ(p->get_if<InvalidFile>()->filename, canon.string());
        const auto lines = log.lines();
        EXPECT_NE(std::find(lines.begin(), lines.end(), "tev_parsers: " + canon.string() + " is no file!"),
                  lines.end());
    }
}

TEST_F(LocalFiles, LinkSwappedInAfterTheCheckDoesNotEscape) {
    // At the moment of the check a.ts is still a plain file inside the root, so a check of the
    // name alone would pass. The hook then turns it into a link to a file outside, and the refusal
    // has to come from what happens after that.
    testing::set_before_open_hook([&] {
        fs::remove(in / "a.ts");
        fs::create_symlink(tmp / "outside.ts", in / "a.ts");
    });
    auto r = open_local_file(in, "a.ts");
    // The streamed text is evaluated only if the assertion fails, which is when r holds an open
    // file, so reading through *r is valid there.
    ASSERT_FALSE(r) << "opened: " << read_all(*r);
    ASSERT_NE(non_local(r.error()), nullptr) << r.error().full();
}

// Here the last part of the path is a plain file before and after the swap, and only the directory
// above it becomes a link. Refusing links in the last part alone would not catch this.
TEST_F(LocalFiles, DirectoryLinkSwappedInAfterTheCheckDoesNotEscape) {
    // The file must exist under the original sub, or the open would already fail as a missing name
    // before the hook's change could matter.
    write_file(in / "sub" / "a.ts", "deeper");
    write_file(in2 / "x" , "");
    fs::create_directories(tmp / "elsewhere");
    write_file(tmp / "elsewhere" / "a.ts", "escaped");
    testing::set_before_open_hook([&] {
        fs::remove_all(in / "sub");
        fs::create_directory_symlink(tmp / "elsewhere", in / "sub");
    });
    auto r = open_local_file(in, "sub/a.ts");
    ASSERT_FALSE(r) << "opened: " << read_all(*r);
    ASSERT_NE(non_local(r.error()), nullptr) << r.error().full();
}

// Opening a FIFO for reading normally waits until someone opens it for writing. Nobody does here,
// so a blocking open would hang the test instead of failing it.
TEST_F(LocalFiles, FifoSwappedInIsNoFileAndDoesNotBlock) {
    testing::set_before_open_hook([&] {
        fs::remove(in / "a.ts");
        // ASSERT_EQ returns from the lambda, not from the test; a failed mkfifo is still recorded
        // as a failure.
        ASSERT_EQ(::mkfifo((in / "a.ts").c_str(), 0600), 0);
    });
    auto r = open_local_file(in, "a.ts");
    ASSERT_FALSE(r);
    const auto* p = parser_cause(r.error());
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->is<InvalidFile>());
}

TEST_F(LocalFiles, NoDescriptorLeftOpenByFailures) {
    // The directory iterator holds a descriptor of its own and counts it. It does so in both
    // counts, so the comparison is not affected.
    auto count_fds = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    fs::create_symlink(tmp / "outside.ts", in / "link.ts");
    const std::size_t before = count_fds();
    // The five names fail in different ways: outside by path, outside by link, the root itself, a
    // directory, and a missing name. Fifty rounds make 250 failures, so a descriptor left open in
    // even one of the ways adds fifty to the count.
    for (int i = 0; i < 50; ++i) {
        for (const std::string name : {"../outside.ts", "link.ts", "", "sub", "nope"}) {
            EXPECT_FALSE(open_local_file(in, name));
        }
    }
    EXPECT_EQ(count_fds(), before);
}

TEST(LocalFile, LineReadingIsBoundedAndKeepsTheLineFeed) {
    tev_testing::TempDir tmp{"ferrox-parsers"};
    // The third line has 20000 bytes and no line feed, twice the limit it is read with below.
    write_file(tmp / "f", "one\ntwo\n" + std::string(20000, 'x'));
    auto f = open_local_file(tmp.path(), "f");
    ASSERT_TRUE(f);
    std::string line;
    // The count includes the line feed: "one" and its end make 4.
    ASSERT_EQ(*read_line(*f, line, 100, "too long"), 4U);
    EXPECT_EQ(line, "one\n");
    line.clear();
    ASSERT_EQ(*read_line(*f, line, 100, "too long"), 4U);
    EXPECT_EQ(line, "two\n");
    line.clear();
    // A line over the limit is an error carrying the caller's text, not a shortened line. Without
    // the bound, a file without line feeds would be read into memory whole.
    auto r = read_line(*f, line, 10000, "too long");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "too long");
}

TEST(FileCache, OpensAViewOfTheHeldBytes) {
    FileCache cache;
    auto bytes = std::make_shared<const std::string>("multipoint z ((1 2 3))");
    cache.insert("file.SFSP", bytes);
    auto a = cache.open("file.SFSP");
    auto b = open_cached_file(cache, "file.SFSP");
    ASSERT_TRUE(a && b);
    // Equal data pointers show that an open shares the inserted string. Large cached files are
    // thus held once, however often they are opened.
    EXPECT_EQ(a->bytes().data(), bytes->data()) << "no copy";
    char buf[10];
    ASSERT_EQ(*a->read(buf), 10U);
    EXPECT_EQ(std::string_view(buf, 10), "multipoint");
    // b was opened before a was read, so its position shows that two views of one entry do not
    // share a read position.
    EXPECT_EQ(b->position(), 0U) << "each open starts at byte 0";
}

TEST(FileCache, MissingNameIsInvalidFileWithDebugLine) {
    LogCapture log;
    FileCache cache;
    // The held name begins like the one asked for, so a lookup by prefix would wrongly find it.
    cache.insert("polyline.sfsp", "x");
    auto r = cache.open("polyline_property.sfsp");
    ASSERT_FALSE(r);
    const auto* p = parser_cause(r.error());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->is<InvalidFile>());
    EXPECT_EQ(p->get_if<InvalidFile>()->filename, "polyline_property.sfsp");
    EXPECT_EQ(r.error().message(), "invalid file : 'polyline_property.sfsp'");
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "tev_parsers: Cache does not contain polyline_property.sfsp"),
              lines.end());
    EXPECT_FALSE(cache.open("POLYLINE.sfsp")) << "names compare byte for byte";
}

// ---- Requested property columns ----

TEST(NewParserProperty, TheWholeConversionTable) {
    using P = ParserPropertyType;
    const std::vector<P> all = {P::Int64,      P::Float32,    P::Float64,    P::Bool,    P::String,
                                P::VecInt64,   P::VecFloat32, P::VecFloat64, P::VecBool, P::Timestamp};
    // Pairs are native type first, requested type second, and the table is not symmetric: Float32
    // may be widened to Float64 but not the other way round, and a String may become a Timestamp
    // but not the reverse. No vector type converts to anything but itself.
    const std::set<std::pair<P, P>> allowed = {{P::Int64, P::Float32},   {P::Int64, P::Float64},
                                               {P::Float32, P::Int64},   {P::Float32, P::Float64},
                                               {P::Float64, P::Int64},   {P::String, P::Timestamp}};
    // All 100 pairs are tried: the ten equal ones and the six in the table succeed, the other 84
    // must be refused. A conversion added to the code without a change to the table therefore
    // fails here.
    for (P native : all) {
        for (P requested : all) {
            const CrossParseProperty request{"depth", "%d.%m.%Y %H:%M:%S", requested};
            auto r = new_parser_property(request, "depth", native);
            const bool ok = native == requested || allowed.contains({native, requested});
            ASSERT_EQ(r.has_value(), ok) << name(native) << " as " << name(requested);
            if (ok) {
                EXPECT_EQ(r->type(), to_property_type(requested)) << "the requested type, never the native one";
                EXPECT_EQ(r->name(), "depth");
                // The column is created empty; values are added later by the reader that asked for
                // it.
                EXPECT_EQ(r->len(), 0U);
            } else {
                EXPECT_EQ(r.error().message(),
                          fmt::format("Incompatible properties: Trying to parse a native {} property as {}. This is "
                                      "not permitted.",
                                      name(native), name(requested)));
            }
        }
    }
}

TEST(NewParserProperty, NamesAreCheckedAfterTypesByteForByte) {
    struct Case {
        std::string requested_name;
        ParserPropertyType requested;
        std::string file_name;
        ParserPropertyType native;
        std::string message;  // empty: success
    };
    using P = ParserPropertyType;
    // The second row has both a wrong name and a wrong type and expects the type message, which
    // fixes the order of the two checks. The third differs from the file's name only by a trailing
    // space, so names are not trimmed.
    const std::vector<Case> cases = {
        {"Depth", P::Int64, "depth", P::Int64,
         "Incompatible properties: Property names in crossparser do not match (depth vs Depth)"},
        {"Depth", P::Int64, "depth", P::Bool,
         "Incompatible properties: Trying to parse a native Bool property as Int64. This is not permitted."},
        {"depth ", P::Int64, "depth", P::Int64,
         "Incompatible properties: Property names in crossparser do not match (depth vs depth )"},
        {"when", P::Timestamp, "when", P::String, ""},
    };
    for (const auto& c : cases) {
        auto r = new_parser_property({c.requested_name, "", c.requested}, c.file_name, c.native);
        if (c.message.empty()) {
            ASSERT_TRUE(r) << r.error().full();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), c.message);
            ASSERT_NE(parser_cause(r.error()), nullptr);
            EXPECT_TRUE(parser_cause(r.error())->is<IncompatibleProperties>());
        }
    }
}

// Two enums describe these types, and the mapping must go by meaning. A cast between them would
// rely on both listing their types in the same order. Int64 also has a different name on the other
// side, Integer.
TEST(NewParserProperty, TypesCorrespondByNameNotNumber) {
    EXPECT_EQ(to_property_type(ParserPropertyType::Float32), PropertyType::Float32);
    EXPECT_EQ(to_property_type(ParserPropertyType::Float64), PropertyType::Float64);
    EXPECT_EQ(to_property_type(ParserPropertyType::VecFloat32), PropertyType::VecFloat32);
    EXPECT_EQ(to_property_type(ParserPropertyType::VecFloat64), PropertyType::VecFloat64);
    EXPECT_EQ(to_property_type(ParserPropertyType::Int64), PropertyType::Integer);
}

// ---- Reader interface ----

// A stand-in reader that names what it was given.
class EchoParser final : public Parser<MemorySink> {
public:
    // Mutable because parse is const, as the interface demands.
    mutable int calls = 0;
    // The directory and the name are taken by value, so the coroutine owns them across suspensions
    // and does not depend on the caller's arguments.
    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(fs::path dir, std::string file,
                                                                 MemorySink) const override {
        ++calls;
        if (file.empty()) co_return tev_helper::fail("no file");
        auto meta = tev_geometry::CommonData{};
        meta.name = (dir / file).string();
        co_return MemorySink::Output{std::move(meta), {}};
    }
};

TEST(RunParser, CompletesWithExactlyTheReadersResult) {
    asio::io_context io;
    EchoParser parser;
    // A reader held through the interface pointer is run the same way as one on the stack. Both
    // objects must outlive io.run(), because the coroutines use them until they end.
    BoxedParser<MemorySink> boxed = std::make_unique<EchoParser>();
    // co_spawn only queues the read; the reader's body has not run when the future is returned.
    // The directory need not exist, since this reader opens nothing.
    auto ok = asio::co_spawn(io, run_parser(fs::path("/in"), parser, "a.ts", MemorySink{}), asio::use_future);
    auto bad = asio::co_spawn(io, run_parser(fs::path("/in"), *boxed, "", MemorySink{}), asio::use_future);
    io.run();
    // Waiting on a future before io.run() would block for good, as this thread is the one that
    // runs the reads.
    auto r = ok.get();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->metadata.name, "/in/a.ts");
    EXPECT_EQ(parser.calls, 1);
    auto e = bad.get();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().full(), "no file");
}

// ---- The read's account follows the read ----

// A reader that takes `bytes` of its own (no growth helper, no charge),
// gives the thread away and, once resumed, notes what it finds: the current
// account, the thread it runs on and what the account holds.
struct Seen {
    // Shared pointers keep the account alive after the read has ended, so its name and identity
    // can still be compared then.
    std::shared_ptr<tev_helper::MemoryAccount> before;
    std::shared_ptr<tev_helper::MemoryAccount> after;
    std::thread::id thread_before;
    std::thread::id thread_after;
    std::uint64_t allocated_after = 0;
};

class HoldingParser final : public Parser<MemorySink> {
public:
    // The Seen is held by reference and written during the read, so it must outlive the
    // io_context's run. The pause decides how the reader suspends, which is what the tests vary.
    HoldingParser(std::size_t bytes, Seen& seen, std::function<asio::awaitable<void>()> pause)
        : bytes_(bytes), seen_(seen), pause_(std::move(pause)) {}
    asio::awaitable<tev_helper::Result<MemorySink::Output>> parse(fs::path, std::string, MemorySink) const override {
        seen_.before = tev_helper::current_memory_account();
        seen_.thread_before = std::this_thread::get_id();
        // The buffer is a local of the coroutine and lives across the pause, so its bytes are
        // still allocated when the account is read after resuming.
        std::vector<char> held(bytes_, 'x');
        co_await pause_();
        seen_.after = tev_helper::current_memory_account();
        seen_.thread_after = std::this_thread::get_id();
        // A read without an account reports 0, which then fails the lower bounds in the tests
        // instead of dereferencing null.
        seen_.allocated_after = seen_.after ? seen_.after->allocated() : 0;
        co_return MemorySink::Output{tev_geometry::CommonData{}, {}};
    }

private:
    std::size_t bytes_;
    Seen& seen_;
    std::function<asio::awaitable<void>()> pause_;
};

// Posts the rest of the coroutine to the back of its own executor's queue, so other queued work
// gets a turn before it resumes.
asio::awaitable<void> yield_thread() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Two reads take turns on one thread: each turn runs under its own
// account, so each is charged what it took itself and nothing of the
// other's, and after both the thread is in no read.
TEST(ReadAccount, TwoReadsInterleavedOnOneThreadEachChargeTheirOwn) {
    asio::io_context io;
    Seen a_seen;
    Seen b_seen;
    // Both reads start before either resumes: a takes 8 MiB and yields, b takes 2 MiB and yields,
    // then a goes on. If the account were set only at the start of a read, a would resume under
    // b's.
    HoldingParser a(8 * kMiB, a_seen, yield_thread);
    HoldingParser b(2 * kMiB, b_seen, yield_thread);
    auto a_done = asio::co_spawn(io, run_parser(fs::path("/in"), a, "a.obj", MemorySink{}), asio::use_future);
    auto b_done = asio::co_spawn(io, run_parser(fs::path("/in"), b, "b.obj", MemorySink{}), asio::use_future);
    io.run();
    ASSERT_TRUE(a_done.get());
    ASSERT_TRUE(b_done.get());
    ASSERT_TRUE(a_seen.before && b_seen.before);
    EXPECT_EQ(a_seen.before->name(), "a.obj");
    EXPECT_EQ(b_seen.before->name(), "b.obj");
    EXPECT_EQ(a_seen.after, a_seen.before);
    EXPECT_EQ(b_seen.after, b_seen.before);
    // The bounds leave up to 1 MiB for small allocations of the read itself, but no room for the
    // other read's buffer: mixed up, either account would hold 10 MiB, above both 9 and 3.
    EXPECT_GE(a_seen.allocated_after, 8 * kMiB);
    EXPECT_LT(a_seen.allocated_after, 9 * kMiB);
    EXPECT_GE(b_seen.allocated_after, 2 * kMiB);
    EXPECT_LT(b_seen.allocated_after, 3 * kMiB);
    EXPECT_EQ(tev_helper::current_memory_account(), nullptr);
}

// A read that suspends on one thread and resumes on another takes its
// account along: the second thread's turn is charged to it.
TEST(ReadAccount, AReadResumedOnAnotherThreadKeepsItsAccount) {
    asio::io_context io;
    // The hour is never waited for. The timer serves as a signal that the second thread gives by
    // cancelling it.
    asio::steady_timer wake(io, std::chrono::hours(1));
    Seen seen;
    HoldingParser parser(4 * kMiB, seen, [&wake]() -> asio::awaitable<void> {
        // A cancelled wait completes with an error. Redirecting it into ec keeps it from being
        // thrown into the reader, which would end the read before its second half.
        std::error_code ec;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    });
    auto done = asio::co_spawn(io, run_parser(fs::path("/in"), parser, "c.vtk", MemorySink{}), asio::use_future);
    // poll runs what is ready and returns while the read still waits on the timer; run would stay
    // here until the timer expired.
    io.poll();
    ASSERT_TRUE(seen.before);
    // Between the read's turns this thread is in no read.
    EXPECT_EQ(tev_helper::current_memory_account(), nullptr);
    std::thread other([&] {
        // No other thread touches the io_context or the timer at this point, so they need no lock.
        // restart clears a possible stopped state, in which run would return at once.
        wake.cancel();
        io.restart();
        io.run();
    });
    // Joining first also orders the memory accesses: what the other thread wrote into seen can be
    // read here without a lock.
    other.join();
    ASSERT_TRUE(done.get());
    EXPECT_NE(seen.thread_after, seen.thread_before);
    EXPECT_EQ(seen.after, seen.before);
    EXPECT_GE(seen.allocated_after, 4 * kMiB);
}

// Whatever a reader allocates counts, not only what it declares: its own
// buffer past the budget is refused with the budget text before it is
// taken, and the read's entry answers with that text.
TEST(ReadAccount, AReadersOwnBufferPastTheBudgetIsRefused) {
    asio::io_context io;
    Seen seen;
    HoldingParser parser(64 * kMiB, seen, yield_thread);
    // The test creates the account itself and hands it over in the sink, so it can be examined
    // after the read. The budget of 16 MiB is the 16777216 bytes in the message below, and the
    // reader's buffer of 64 MiB is four times that.
    auto account = std::make_shared<tev_helper::MemoryAccount>("d.ts", 16 * kMiB, true);
    auto done = asio::co_spawn(io, run_parser(fs::path("/in"), parser, "d.ts", MemorySink{account}), asio::use_future);
    io.run();
    auto r = done.get();
    ASSERT_FALSE(r);
    // The text starts with the name given to the account, so the user can tell which file was too
    // large.
    EXPECT_TRUE(r.error().full().starts_with("d.ts needs ")) << r.error().full();
    EXPECT_TRUE(r.error().full().ends_with(" bytes while it is read, more than the memory budget of 16777216 bytes"))
        << r.error().full();
    // The refused buffer was never charged.
    EXPECT_LT(account->allocated(), 16 * kMiB);
}

// Work a read starts for something else (an upload's transport, which
// outlives the read's turns and frees the messages the read made) runs on
// the executor beneath every read's account: it is neither charged to the
// read nor refused with it. The read here has been refused once already,
// so under its own account it could take no more than a few bytes; the
// work takes a mebibyte.
TEST(ReadAccount, WorkStartedBeneathTheAccountIsNoPartOfTheRead) {
    asio::io_context io;
    Seen seen;
    // Starts out as a real account on purpose: the later check for null can pass only if the work
    // ran and replaced it.
    auto seen_by_work = std::make_shared<tev_helper::MemoryAccount>("not seen", 1, false);
    std::size_t took = 0;
    bool refused = false;
    bool nested_unwrapped = false;
    HoldingParser parser(kMiB, seen, [&]() -> asio::awaitable<void> {
        // The refusal is caught inside the reader, so the read goes on and can start the work
        // afterwards.
        try {
            std::vector<char> past_the_budget(64 * kMiB, 'x');
        } catch (const tev_helper::MemoryBudgetExceeded&) {
            refused = true;
        }
        // The executor the read itself runs on, which carries its account; it is the starting
        // point for both checks below.
        const auto own = co_await asio::this_coro::executor;
        // A read inside another runs under both accounts' executors.
        const asio::any_io_executor nested =
            AccountExecutor<asio::any_io_executor>(own, std::make_shared<tev_helper::MemoryAccount>("outer", kMiB, true));
        // Both layers must come off, the one added here and the read's own beneath it. Removing
        // just the outermost would leave work of an inner read charged to the outer one.
        const asio::any_io_executor outside = without_read_account(nested);
        // target returns null if the executor holds a different type, so the pointer is checked
        // before use. What is expected is one wrapper with no account directly around the
        // io_context's executor.
        const auto* plain = outside.target<AccountExecutor<asio::any_io_executor>>();
        nested_unwrapped = plain != nullptr && plain->account() == nullptr &&
                           plain->inner() == asio::any_io_executor(io.get_executor());
        // Awaiting the work keeps this frame alive until it is done, which the references captured
        // by the inner lambda depend on.
        co_await asio::co_spawn(
            without_read_account(own),
            [&]() -> asio::awaitable<void> {
                seen_by_work = tev_helper::current_memory_account();
                std::vector<char> message(kMiB, 'y');
                took = message.size();
                co_return;
            },
            asio::use_awaitable);
    });
    auto account = std::make_shared<tev_helper::MemoryAccount>("e.ts", 16 * kMiB, true);
    auto done = asio::co_spawn(io, run_parser(fs::path("/in"), parser, "e.ts", MemorySink{account}), asio::use_future);
    io.run();
    (void)done.get();
    EXPECT_TRUE(refused);
    EXPECT_TRUE(nested_unwrapped);
    EXPECT_EQ(seen_by_work, nullptr);
    EXPECT_EQ(took, kMiB);
    // After the foreign work has finished, the read resumes on its own executor and is under its
    // account again.
    EXPECT_EQ(seen.after, account);
    EXPECT_LT(account->allocated(), 16 * kMiB);
}

} // namespace
} // namespace tev_parsers
