#include "tev_writers/file_writer.hpp"

#include <charconv>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tev_testing::files_in;
using tev_testing::read_file;
using tev_testing::TempDir;
using tev_writers::file_writer::FileWriter;
using tev_writers::file_writer::OutputStream;
using tev_writers::file_writer::standard_name;

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::vector<std::string> written(const FileWriter& fw) {
    std::vector<std::string> out;
    for (const auto& p : fw.written_files()) out.push_back(p.string());
    return out;
}

TEST(FileWriter, SameKeyGivesSameStreamAndOneFile) {
    TempDir dir;
    FileWriter fw(dir.path());
    auto a = fw.file_for_single_extension("model", "ts");
    auto b = fw.file_for_single_extension("model", "ts");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->stream.get(), b->stream.get());
    EXPECT_EQ(a->file_name, "model.ts");
    EXPECT_EQ(b->file_name, "model.ts");
    ASSERT_TRUE(a->stream->write("one "));
    ASSERT_TRUE(b->stream->write("two"));
    a = {};
    b = {};
    ASSERT_TRUE(fw.close_files());
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"model.ts"});
    EXPECT_EQ(read_file(dir / "model.ts"), "one two");
    EXPECT_EQ(written(fw), std::vector<std::string>{"model.ts"});
}

// File names: existing files push the name along the series; other
// characters become "_" in the name but not in the key; no extension means
// no dot; each request starts its own series, so a stem keeps its bare name
// beside another extension.
TEST(FileWriter, NamesOfNewFiles) {
    struct Case {
        std::vector<std::string> existing;
        std::string name;
        std::string ext;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, "model", "obj", "model.obj"},
        {{"model.obj"}, "model", "obj", "model_1.obj"},
        {{"model.obj", "model_1.obj"}, "model", "obj", "model_2.obj"},
        {{"model.obj"}, "model", "mtl", "model.mtl"},
        {{}, "notes", "", "notes"},
        {{}, "Top Layer/1:\xc3\xa4", "ts", "Top_Layer_1__.ts"},
        {{}, "a@b+[c]-d_e.f", "vs", "a@b+[c]-d_e.f.vs"},
        {{}, "..", "", "_"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + "." + c.ext);
        TempDir dir;
        for (const auto& e : c.existing) dir.write_file(e, "old");
        FileWriter fw(dir.path());
        auto got = fw.file_for_single_extension(c.name, c.ext);
        ASSERT_TRUE(got) << got.error().full();
        EXPECT_EQ(got->file_name, c.expected);
        // The key stays the raw name: asking again finds the same entry.
        auto again = fw.file_for_single_extension(c.name, c.ext);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->stream.get(), got->stream.get());
        for (const auto& e : c.existing) EXPECT_EQ(read_file(dir / e), "old");
    }
}

TEST(FileWriter, RefusedRequests) {
    TempDir dir;
    FileWriter fw(dir.path());
    const std::vector<std::optional<std::string>> none;
    auto empty = fw.file_for_extension(standard_name("x"), none);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "Expect at least one extension");
    for (const std::string& ext : std::vector<std::string>{"a/b", "..\\x", std::string("t\0s", 3)}) {
        auto bad = fw.file_for_single_extension("x", ext);
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().message(), "Invalid file extension: " + ext);
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A path handed out for some library to create must not be taken by the
// set before that library gets to it.
TEST(FileWriter, SkipsPathsHandedOutElsewhere) {
    TempDir dir;
    tev_writers::file_writer::note_handed_out_path(dir / "layer.shp");
    FileWriter fw(dir.path());
    auto got = fw.file_for_single_extension("layer", "shp");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->file_name, "layer_1.shp");
}

// The 257th request closes the 128 entries opened first; 129 are open
// afterwards, which /proc/self/fd confirms. A closed entry reopens at its
// end: earlier content kept, and a raw handle still seeks.
TEST(FileWriter, LimitClosesOldestAndReopenAppendsAndSeeks) {
    TempDir dir;
    const std::size_t before = open_descriptors();
    {
        FileWriter fw(dir.path());
        for (int i = 0; i < 256; ++i) {
            auto f = fw.file_for_single_extension("f" + std::to_string(i), "txt");
            ASSERT_TRUE(f);
            ASSERT_TRUE(f->stream->write("first"));
        }
        EXPECT_EQ(fw.open_count(), 256u);
        EXPECT_EQ(open_descriptors() - before, 256u);
        ASSERT_TRUE(fw.file_for_single_extension("f256", "txt"));
        EXPECT_EQ(fw.open_count(), 129u);
        EXPECT_EQ(open_descriptors() - before, 129u);
        const auto open = fw.open_files();
        EXPECT_EQ(open.front(), "f128.txt");
        EXPECT_EQ(read_file(dir / "f0.txt"), "first"); // flushed on closing

        auto again = fw.file_for_single_extension("f0", "txt");
        ASSERT_TRUE(again);
        EXPECT_EQ(again->file_name, "f0.txt");
        ASSERT_TRUE(again->stream->write(" second"));
        again = {};
        {
            auto raw = fw.raw_file_for_extension("f0", "txt");
            ASSERT_TRUE(raw);
            ASSERT_TRUE(raw->file->seek(0, SEEK_SET));
            ASSERT_TRUE(raw->file->write_all(std::string_view("F")));
        }
        EXPECT_EQ(fw.open_count(), 130u);
        // The table keeps the order of first opening.
        EXPECT_EQ(fw.entry_file_names().front(), "f0.txt");
        ASSERT_TRUE(fw.close_files());
        EXPECT_EQ(fw.written_files().size(), 257u);
        EXPECT_EQ(written(fw).front(), "f0.txt");
    }
    EXPECT_EQ(read_file(dir / "f0.txt"), "First second");
    EXPECT_EQ(open_descriptors(), before);
}

// The limit check closes the entries asked for least recently: a file
// opened first but still in use stays open, and so does a reopened one.
TEST(FileWriter, LimitClosesTheLeastRecentlyAskedFor) {
    TempDir dir;
    FileWriter fw(dir.path());
    auto ask = [&](const std::string& name) {
        auto f = fw.file_for_single_extension(name, "txt");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->stream->write(name + ";"));
    };
    for (int i = 0; i < 256; ++i) ask("f" + std::to_string(i));
    ask("f0");
    ask("f256");  // closes f1 .. f128
    EXPECT_EQ(fw.open_count(), 129u);
    auto open = fw.open_files();
    ASSERT_EQ(open.size(), 129u);
    EXPECT_EQ(open[0], "f0.txt");
    EXPECT_EQ(open[1], "f129.txt");
    ask("f1");  // reopened
    ask("f0");
    for (int i = 257; i < 383; ++i) ask("f" + std::to_string(i));
    ask("f383");  // closes f129 .. f256
    open = fw.open_files();
    ASSERT_EQ(open.size(), 129u);
    EXPECT_EQ(open[0], "f0.txt");
    EXPECT_EQ(open[1], "f1.txt");
    EXPECT_EQ(open[2], "f257.txt");
    ASSERT_TRUE(fw.close_files());
    EXPECT_EQ(read_file(dir / "f0.txt"), "f0;f0;f0;");
    EXPECT_EQ(read_file(dir / "f1.txt"), "f1;f1;");
}

// A stream somebody holds is never closed by the limit check; when every
// entry is held, the request fails instead.
TEST(FileWriter, HeldStreamsArePinned) {
    TempDir dir;
    FileWriter fw(dir.path());
    std::vector<std::shared_ptr<OutputStream>> held;
    for (int i = 0; i < 256; ++i) {
        auto f = fw.file_for_single_extension("p" + std::to_string(i), "txt");
        ASSERT_TRUE(f);
        if (i < 10) held.push_back(f->stream);
    }
    ASSERT_TRUE(fw.file_for_single_extension("next", "txt"));
    for (auto& s : held) {
        EXPECT_TRUE(s->is_open());
        ASSERT_TRUE(s->write("still here"));
    }
    const auto open = fw.open_files();
    EXPECT_EQ(open.front(), "p0.txt");
    EXPECT_EQ(fw.open_count(), 129u);

    FileWriter all(dir.path());
    std::vector<std::shared_ptr<OutputStream>> every;
    for (int i = 0; i < 256; ++i) {
        auto f = all.file_for_single_extension("q" + std::to_string(i), "txt");
        ASSERT_TRUE(f);
        every.push_back(f->stream);
    }
    auto refused = all.file_for_single_extension("one-more", "txt");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Output file limit reached: 256 files in use");
    EXPECT_FALSE(fs::exists(dir / "one-more.txt"));
    for (auto& s : every) EXPECT_TRUE(s->is_open());
}

// Companion files count as descriptors of their own, and reopen under the
// names they were created with.
TEST(FileWriter, CompanionsAreCountedAndReopened) {
    TempDir dir;
    dir.write_file("mesh.mtl", "taken");
    FileWriter fw(dir.path());
    const std::vector<std::optional<std::string>> exts = {"obj", "mtl"};
    // Writes go to every file of the entry.
    struct Both : OutputStream {
        std::vector<std::unique_ptr<OutputStream>> rest;
        explicit Both(std::vector<std::unique_ptr<OutputStream>> s)
            : OutputStream(tev_writers::file_writer::RawFile(::dup(s.front()->raw().value()->fd()))),
              rest(std::move(s)) {}
        tev_helper::Result<void> close_others() override {
            for (auto& r : rest) {
                if (auto c = r->close(); !c) return c;
            }
            return {};
        }
    };
    auto combine = [](std::vector<std::unique_ptr<OutputStream>> s) -> std::unique_ptr<OutputStream> {
        return std::make_unique<Both>(std::move(s));
    };
    auto got = fw.file_for_extension(standard_name("mesh"), exts, combine);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->file_name, "mesh.obj");
    EXPECT_TRUE(fs::exists(dir / "mesh_1.mtl"));
    EXPECT_EQ(fw.open_count(), 2u);
    got = {};
    for (int i = 0; i < 255; ++i) ASSERT_TRUE(fw.file_for_single_extension("x" + std::to_string(i), ""));
    EXPECT_NE(fw.open_files().front(), "mesh.obj");
    const std::size_t files_before = files_in(dir.path()).size();
    auto back = fw.file_for_extension(standard_name("mesh"), exts, combine);
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(back->file_name, "mesh.obj");
    EXPECT_EQ(files_in(dir.path()).size(), files_before);
    EXPECT_LE(fw.open_count(), FileWriter::kOpenFileLimit);
}

// Joining counts what it takes over and closes down to the limit: never
// more than 256 descriptors in one set.
TEST(FileWriter, JoinCountsAndLimits) {
    TempDir dir;
    const std::size_t before = open_descriptors();
    FileWriter a(dir.path());
    FileWriter b = a.clone_settings();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(a.file_for_single_extension("a" + std::to_string(i), "txt"));
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(b.file_for_single_extension("b" + std::to_string(i), "txt"));
    // Same key in both: this set's stream stays, the other file is recorded.
    ASSERT_TRUE(b.file_for_single_extension("a0", "txt"));
    EXPECT_EQ(open_descriptors() - before, 301u);
    ASSERT_TRUE(a.join(std::move(b)));
    EXPECT_LE(a.open_count(), FileWriter::kOpenFileLimit);
    EXPECT_EQ(open_descriptors() - before, a.open_count());
    EXPECT_EQ(written(a), std::vector<std::string>{"a0_1.txt"});
    auto again = a.file_for_single_extension("a0", "txt");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->file_name, "a0.txt");
    again = {};
    ASSERT_TRUE(a.close_files());
    EXPECT_EQ(a.written_files().size(), 301u);
    EXPECT_EQ(open_descriptors(), before);

    // Ten open entries into a set of 250: nothing is closed.
    FileWriter c(dir.path());
    FileWriter d(dir.path());
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(c.file_for_single_extension("c" + std::to_string(i), ""));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(d.file_for_single_extension("d" + std::to_string(i), ""));
    ASSERT_TRUE(c.join(std::move(d)));
    EXPECT_EQ(c.open_count(), 128u);

    FileWriter elsewhere(dir / "sub");
    auto refused = c.join(std::move(elsewhere));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Cannot join FileWriters of different directories.");
}

TEST(FileWriter, CloseFilesRecordsOnce) {
    TempDir dir;
    FileWriter fw(dir.path());
    ASSERT_TRUE(fw.close_files());
    EXPECT_TRUE(fw.written_files().empty());
    ASSERT_TRUE(fw.file_for_single_extension("b", "x"));
    ASSERT_TRUE(fw.file_for_single_extension("a", "x"));
    ASSERT_TRUE(fw.close_files());
    ASSERT_TRUE(fw.close_files());
    EXPECT_EQ(written(fw), (std::vector<std::string>{"b.x", "a.x"}));
}

// A failed write drops its entry: the stream is closed under its holder,
// the files (companions too) are gone, nothing is listed (also after
// close_files and a join), and the name is free again. A guard does it
// unless the write kept the entry.
TEST(FileWriter, DiscardedEntryLeavesNoFileAndNoOpenStream) {
    TempDir dir;
    FileWriter fw(dir.path());
    fw.discard_entry("never", "json");  // no entry: nothing to do
    const std::optional<std::string> pair[2]{std::string("epc"), std::string("h5")};
    {
        auto held = fw.file_for_extension(tev_writers::file_writer::standard_name("pkg"), pair,
                                           [](auto streams) { return std::move(streams.front()); });
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->stream->write("half"));
        {
            tev_writers::file_writer::EntryGuard failed(fw, "pkg", "epc");
        }
        EXPECT_FALSE(held->stream->is_open());
    }
    EXPECT_FALSE(fs::exists(dir / "pkg.epc"));
    EXPECT_FALSE(fs::exists(dir / "pkg.h5"));
    EXPECT_EQ(fw.open_count(), 0U);
    EXPECT_TRUE(fw.open_files().empty());
    EXPECT_TRUE(fw.entry_file_names().empty());
    {
        auto kept = fw.file_for_single_extension("doc", "json");
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept->stream->write("kept"));
        tev_writers::file_writer::EntryGuard done(fw, "doc", "json");
        done.keep();
    }
    ASSERT_TRUE(fw.file_for_extension(tev_writers::file_writer::standard_name("pkg"), pair,
                                      [](auto streams) { return std::move(streams.front()); }));
    FileWriter other(dir.path());
    ASSERT_TRUE(other.file_for_single_extension("other", "json"));
    other.discard_entry("other", "json");
    ASSERT_TRUE(fw.join(std::move(other)));
    ASSERT_TRUE(fw.close_files());
    EXPECT_EQ(read_file(dir / "doc.json"), "kept");
    EXPECT_FALSE(fs::exists(dir / "other.json"));
    EXPECT_EQ(written(fw), (std::vector<std::string>{"doc.json", "pkg.epc"}));
}

// A finished file closes its entry: the same name later is a new file, and
// both are listed once, also through a join.
TEST(FileWriter, ClosedEntryMakesTheNextFileOfItsNameNew) {
    TempDir dir;
    FileWriter fw(dir.path());
    ASSERT_TRUE(fw.close_entry("never", "json"));  // no entry: nothing to do
    for (const char* text : {"first", "second"}) {
        auto f = fw.file_for_single_extension("doc", "json");
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->stream->write(text));
        f = {};
        ASSERT_TRUE(fw.close_entry("doc", "json"));
        EXPECT_EQ(fw.open_count(), 0U);
    }
    FileWriter other(dir.path());
    ASSERT_TRUE(other.file_for_single_extension("doc", "json"));
    ASSERT_TRUE(other.close_entry("doc", "json"));
    ASSERT_TRUE(fw.join(std::move(other)));
    ASSERT_TRUE(fw.close_files());
    EXPECT_EQ(read_file(dir / "doc.json"), "first");
    EXPECT_EQ(read_file(dir / "doc_1.json"), "second");
    EXPECT_EQ(written(fw), (std::vector<std::string>{"doc.json", "doc_1.json", "doc_2.json"}));
}

// A name no directory entry holds is cut to 255 bytes where the names of
// its series agree: the number, a fixed ending and the extension stay, and
// names cut alike are numbered apart. Names of one write alike but for the
// case of their letters are numbered apart too (one file where case is not
// told); another write's file of such a name is left as it is.
TEST(FileWriter, NamesAFileSystemCannotTakeAreCutOrNumbered) {
    TempDir dir;
    FileWriter fw(dir.path());
    const std::string long_a(300, 'a');
    const auto name_of = [&](const tev_writers::file_writer::NameFunction& name, std::string_view ext) {
        const std::optional<std::string> e = ext.empty() ? std::nullopt : std::optional<std::string>(std::string(ext));
        auto f = fw.file_for_extension(name, std::span(&e, 1));
        EXPECT_TRUE(f) << f.error().full();
        return f ? f->file_name : std::string();
    };
    const std::string cut = name_of(standard_name(long_a), "bin");
    EXPECT_EQ(cut, std::string(251, 'a') + ".bin");
    // Another name of those first bytes: the next of the series.
    EXPECT_EQ(name_of(standard_name(long_a + "b"), "bin"), std::string(249, 'a') + "_1.bin");
    // A series with a fixed ending keeps it.
    const auto data = [&](std::string key) {
        return [key = std::move(key)](std::uint64_t c) { return (c == 0 ? key : key + "_" + std::to_string(c)) + "@@"; };
    };
    EXPECT_EQ(name_of(data(long_a), ""), std::string(253, 'a') + "@@");
    EXPECT_EQ(name_of(data(long_a + "c"), ""), std::string(251, 'a') + "_1@@");
    // Case only.
    EXPECT_EQ(name_of(standard_name("Zone"), "bin"), "Zone.bin");
    EXPECT_EQ(name_of(standard_name("zone"), "bin"), "zone_1.bin");
    EXPECT_EQ(name_of(standard_name("ZONE"), "bin"), "ZONE_2.bin");
    ASSERT_TRUE(fw.close_files());
    for (const auto& f : written(fw)) {
        EXPECT_LE(f.size(), 255U);
        EXPECT_TRUE(fs::is_regular_file(dir / f)) << f;
    }
    // Another write: a file of the other case from before is no file of it.
    dir.write_file("Old.txt", "old");
    FileWriter second(dir.path());
    auto f = second.file_for_single_extension("old", "txt");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->file_name, "old.txt");
    EXPECT_EQ(read_file(dir / "Old.txt"), "old");
}

// A flush that the file-size limit stops must come back as an error (at
// close_files, or to the request whose limit check closed the file), and
// the cut file must not be listed as output. Run in a child so that the
// limit does not touch the test process.
TEST(FileWriter, FailedCloseIsReportedAndNotRecorded) {
    TempDir dir;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit lim{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
        FileWriter fw(dir.path());
        {
            auto small = fw.file_for_single_extension("small", "txt");
            auto big = fw.file_for_single_extension("big", "txt");
            if (!small || !big) ::_exit(11);
            if (!small->stream->write("fits")) ::_exit(12);
            // Stays within the buffer, so the failure comes at closing.
            if (!big->stream->write(std::string(8000, 'x'))) ::_exit(13);
        }
        auto closed = fw.close_files();
        if (closed) ::_exit(14);
        if (closed.error().message().find("Write failed") == std::string::npos) ::_exit(15);
        const auto& w = fw.written_files();
        if (w.size() != 1 || w.front() != "small.txt") ::_exit(16);

        // The limit check closing a file whose flush fails: the request
        // that triggered it gets the error.
        FileWriter busy(dir.path());
        {
            auto first = busy.file_for_single_extension("overfull", "txt");
            if (!first || !first->stream->write(std::string(6000, 'y'))) ::_exit(17);
        }
        for (int i = 0; i < 255; ++i) {
            if (!busy.file_for_single_extension("idle" + std::to_string(i), "txt")) ::_exit(18);
        }
        auto triggered = busy.file_for_single_extension("trigger", "txt");
        if (triggered) ::_exit(19);
        if (triggered.error().message().find("Write failed") == std::string::npos) ::_exit(20);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileWriter, RegisterFileStaysInside) {
    TempDir dir;
    struct Case {
        fs::path path;
        std::optional<std::string> recorded; // none: "prefix not found"
    };
    const std::vector<Case> cases = {
        {"./a", "a"},
        {"sub/./b", "sub/b"},
        {dir / "c.txt", "c.txt"},
        {dir / "deep" / ".." / "d.txt", "d.txt"},
        {dir / ".." / "x", std::nullopt},
        {"../x", std::nullopt},
        {"sub/../../x", std::nullopt},
        {"/elsewhere/e.txt", std::nullopt},
        {dir.path(), std::nullopt},
        {".", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        FileWriter fw(dir.path());
        auto r = fw.register_file(c.path);
        if (c.recorded) {
            ASSERT_TRUE(r) << r.error().full();
            EXPECT_EQ(written(fw), std::vector<std::string>{*c.recorded});
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), "prefix not found");
            EXPECT_TRUE(fw.written_files().empty());
        }
    }
}

// Two sets writing the same names into one folder at the same time never
// share a file.
TEST(FileWriter, RacingSetsGetTheirOwnFiles) {
    TempDir dir;
    constexpr int kNames = 50;
    std::vector<std::string> names[2];
    auto run = [&](int who) {
        FileWriter fw(dir.path());
        for (int i = 0; i < kNames; ++i) {
            auto f = fw.file_for_single_extension("n" + std::to_string(i), "txt");
            ASSERT_TRUE(f);
            ASSERT_TRUE(f->stream->write(who == 0 ? "a" : "b"));
            names[who].push_back(f->file_name);
        }
        ASSERT_TRUE(fw.close_files());
    };
    std::thread t0(run, 0);
    std::thread t1(run, 1);
    t0.join();
    t1.join();
    std::set<std::string> all(names[0].begin(), names[0].end());
    all.insert(names[1].begin(), names[1].end());
    EXPECT_EQ(all.size(), 2u * kNames);
    for (const auto& n : names[0]) EXPECT_EQ(read_file(dir / n), "a");
    for (const auto& n : names[1]) EXPECT_EQ(read_file(dir / n), "b");
}

// Writes of every size land in order, through the buffer and past it.
// The ledger of a write lists what its sets made, and the removal after a
// failure takes exactly that: files of the set and of its clones and joined
// sets, the folders made for them (while empty), a path handed to a library
// with all it holds, and registered files; never another set's file, a
// file that was there before, or a folder another writer put a file into.
TEST(FileLedger, RemovesExactlyWhatTheWriteMade) {
    TempDir dir;
    const fs::path root = dir.path();
    dir.write_file("before.txt", "old");
    FileWriter write(root / "out" / "deep");
    FileWriter other(root / "out" / "deep");  // another writer, its own ledger
    const auto ledger = write.ledger();
    const std::size_t mark = ledger->mark();
    ASSERT_TRUE(write.file_for_single_extension("a", "txt"));
    FileWriter clone = write.clone_settings();
    EXPECT_EQ(clone.ledger(), ledger);
    ASSERT_TRUE(clone.file_for_single_extension("b", "txt"));
    FileWriter fresh(root / "out" / "deep");
    ASSERT_TRUE(fresh.file_for_single_extension("c", "txt"));
    ASSERT_TRUE(write.join(std::move(fresh)));
    ASSERT_TRUE(other.file_for_single_extension("foreign", "txt"));
    fs::create_directories(root / "out" / "deep" / "library");
    std::ofstream(root / "out" / "deep" / "library" / "part.bin") << "x";
    ledger->note(tev_writers::file_writer::FileLedger::Kind::Output, root / "out" / "deep" / "library");
    std::ofstream(root / "out" / "deep" / "made.bin") << "y";
    ASSERT_TRUE(write.register_file(root / "out" / "deep" / "made.bin"));
    EXPECT_EQ(ledger->made_since(mark).size(), 7U);  // two folders, a, b, c, the library's path, made.bin
    (void)write.close_files();
    (void)other.close_files();

    ledger->remove_since(mark, "test");
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) left.insert(fs::relative(e.path(), root).string());
    }
    // "out/deep" keeps the other writer's file, so both folders stay.
    EXPECT_EQ(left, (std::set<std::string>{"before.txt", "out/deep/foreign.txt"}));
    EXPECT_TRUE(ledger->made_since(mark).empty());

    // Without the other writer's file, the folders the write made go too.
    FileWriter again(root / "new");
    ASSERT_TRUE(again.file_for_single_extension("a", "txt"));
    (void)again.close_files();
    again.ledger()->remove_since(0, "test");
    EXPECT_FALSE(fs::exists(root / "new"));
    EXPECT_TRUE(fs::exists(root / "before.txt"));
}

TEST(OutputStream, WritesArriveInOrder) {
    TempDir dir;
    FileWriter fw(dir.path());
    std::string expected;
    {
        auto f = fw.file_for_single_extension("s", "bin");
        ASSERT_TRUE(f);
        auto& s = *f->stream;
        for (std::size_t len : {1u, 100u, 8191u, 8192u, 8193u, 20000u, 3u}) {
            std::string piece(len, static_cast<char>('a' + len % 26));
            ASSERT_TRUE(s.write(piece));
            expected += piece;
        }
        ASSERT_TRUE(s.print("{}-{}", 12, "x"));
        expected += "12-x";
        const std::string_view parts[] = {"p", "", "q"};
        ASSERT_TRUE(s.write_vectored(parts));
        expected += "pq";
        auto at = s.prepare(30);
        ASSERT_TRUE(at);
        auto end = std::to_chars(*at, *at + 30, 0.25);
        s.commit(static_cast<std::size_t>(end.ptr - *at));
        expected += "0.25";
        ASSERT_TRUE(s.put('!'));
        expected += "!";
    }
    ASSERT_TRUE(fw.close_files());
    EXPECT_EQ(read_file(dir / "s.bin"), expected);
}

} // namespace
