/*
 * Checks how names are cleaned and how unique output paths are chosen. The first tests cover the
 * two replacement functions, one of them compared with Python's character classes. The others call
 * unique_file_path in temporary folders and look at numbering, existing files, paths that try to
 * leave the folder, failures and threads. A CounterMap carries the numbering from call to call, so
 * most tests make their own and the order of calls within a test matters.
 */
#include "tev_helper/file.hpp"

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tev_helper::file;

TEST(SanitizeFileName, KeepsTheSafeSetAndReplacesEachCharacterOnce) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Top Layer/1:ä", "Top_Layer_1__"},
        {"well-01.v2", "well-01.v2"},
        {"a+b@[c]_d", "a+b@[c]_d"},
        {"back\\slash", "back_slash"},
        {"日本", "__"},            // one "_" per character, whatever its byte length
        {"x\xff" "y", "x_y"},      // a stray byte that is no UTF-8 sequence
        {"\xf0\x9f\x98\x80!", "__"}, // four-byte sequence, then an ASCII sign
        // Names that would name the folder itself or its parent.
        {"", "_"},
        {".", "_"},
        {"..", "_"},
        {"...", "..."},
        {"../x", ".._x"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_file_name(c.in), c.out) << c.in;
}

TEST(SanitizeFileName, UnchangedNameIsNotCopied) {
    // 64 characters are more than common string implementations keep inside the object, so the
    // text lies on the heap and a move keeps its address. With a short name the address would
    // change even without a copy.
    std::string name(64, 'a');
    const char* storage = name.data();
    const std::string out = sanitize_file_name(std::move(name));
    EXPECT_EQ(out.data(), storage);
    // Spaces are kept by this function, so this text needs no change either.
    std::string text = "Top Layer " + std::string(64, '1');
    const char* text_storage = text.data();
    EXPECT_EQ(replace_special_chars(std::move(text)).data(), text_storage);
}

TEST(ReplaceSpecialChars, KeepsUnicodeLettersNumbersAndSpaces) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Top Layer/1:ä", "Top Layer_1_ä"},
        {"", ""},
        {"tab\there\nnbsp\u00a0ok", "tab\there\nnbsp\u00a0ok"},
        {"Ωμέγα ٣ 日本 Ⅻ ½", "Ωμέγα ٣ 日本 Ⅻ ½"},
        {"a.b-c_d", "a_b_c_d"},
        {"\xc3", "_"}, // cut-off sequence
    };
    for (const auto& c : cases) EXPECT_EQ(replace_special_chars(c.in), c.out) << c.in;
}

// Python's str.isalnum / str.isspace as the independent reading of the
// Unicode classes, over letters, digits, marks, symbols and spaces of
// several scripts. Characters where the two Unicode notions differ by
// definition (combining vowel signs count as alphabetic, not as letters)
// are left out of the sample.
TEST(ReplaceSpecialChars, AgreesWithPython) {
    const std::string sample =
        "abcXYZ019 \t\r\n\v\f\u00a0\u2003\u3000\u2028_-.,;:!?/\\()[]{}<>@#$%^&*+=~`'\"|"
        "äöüßÆØÅçñ ΑΒΓαβγ АБВабв אבג ابت ١٢٣ ०१२ 日本語 한국어 ㄱ ꙮ Ⅰ Ⅻ ½ ² ① €£¥ ©®™ °±×÷ ←→ ☃ ♥ 😀 \u00ad\u200b";
    // The sample goes through a file, since its quotes, backslashes and dollar signs would not
    // pass unchanged through the shell command below.
    char path[] = "/tmp/ferrox-rsc-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, sample.data(), sample.size()), static_cast<ssize_t>(sample.size()));
    close(fd);
    // newline='' stops Python from turning "\r" into "\n" on reading, and writing encoded bytes to
    // the buffer keeps the output independent of the locale.
    const std::string cmd = std::string("/usr/bin/python3 -c \"import sys; t=open(sys.argv[1],encoding='utf-8',newline='').read(); "
                                        "sys.stdout.buffer.write(''.join(c if c.isalnum() or c.isspace() else '_' "
                                        "for c in t).encode())\" ") + path;
    // The smart pointer calls pclose on every way out of the test, including a failed assertion.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    ASSERT_NE(pipe, nullptr);
    std::string expected;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) expected.append(buf, n);
    // Removed only after the output has been read to its end, because Python opens the file some
    // time after popen returns.
    std::remove(path);
    // Empty output means that Python did not run or failed, which should show as such and not as a
    // difference in the text.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(replace_special_chars(sample), expected);
}

TEST(NumberedName, BaseThenUnderscoreCounter) {
    EXPECT_EQ(numbered_name("well", 0), "well");
    EXPECT_EQ(numbered_name("well", 1), "well_1");
    EXPECT_EQ(numbered_name("well", 25), "well_25");
}

// Reduces paths to their last part, so expectations need not contain the random folder name.
std::vector<std::string> names_of(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

TEST(UniqueFilePath, SeriesPerDirectoryAndBaseName) {
    tev_testing::TempDir dir;
    CounterMap map;
    std::vector<fs::path> got;
    // The files are never created here, so the rising numbers come from the map alone.
    for (int i = 0; i < 3; ++i) got.push_back(*unique_file_path(dir.path(), std::nullopt, numbered("well"), "ts", &map));
    EXPECT_EQ(names_of(got), (std::vector<std::string>{"well.ts", "well_1.ts", "well_2.ts"}));
    for (const auto& p : got) EXPECT_EQ(p.parent_path(), dir.path());

    // The extension is not part of the key; without one there is no dot.
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("well"), "obj", &map)->filename(), "well_3.obj");
    // A missing and an empty extension both leave out the dot and share one series: "pit", then
    // "pit_1".
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("pit"), std::nullopt, &map)->filename(), "pit");
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("pit"), "", &map)->filename(), "pit_1");

    // An independent map starts its own series.
    CounterMap other;
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("well"), "ts", &other)->filename(), "well.ts");
}

TEST(UniqueFilePath, SkipsFilesThatExist) {
    tev_testing::TempDir dir;
    dir.write_file("well_1.ts", "x");
    CounterMap map;
    // Number 0 is free; the second call finds well_1.ts on disk and moves on to 2.
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("well"), "ts", &map)->filename(), "well.ts");
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("well"), "ts", &map)->filename(), "well_2.ts");
    // A file made after the series began is stepped over too.
    dir.write_file("well_3.ts", "x");
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("well"), "ts", &map)->filename(), "well_4.ts");
    EXPECT_EQ(unique_file_path(dir.path(), std::nullopt, numbered("well"), "ts", &map)->filename(), "well_5.ts");
}

TEST(UniqueFilePath, UncachedSearchesFromZeroEveryTime) {
    tev_testing::TempDir dir;
    // Without a map nothing is remembered, and no file is made in between, so both calls give the
    // same path. The raw name is cleaned on the way.
    auto a = unique_file_path_uncached(dir.path(), std::nullopt, "Top Layer/1", "ts");
    auto b = unique_file_path_uncached(dir.path(), std::nullopt, "Top Layer/1", "ts");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->filename(), "Top_Layer_1.ts");
}

// No name a helper makes, from any sub-directory, base name or extension
// given as text, leaves or aliases the output folder.
TEST(UniqueFilePath, NothingLeavesTheOutputFolder) {
    tev_testing::TempDir root;
    const fs::path out = root / "out";
    // Texts are owned here as strings; the loop below passes views into them, which stay valid
    // because the array outlives the calls.
    struct Case {
        std::optional<std::string> sub_dir;
        std::string name;
        std::optional<std::string> ext;
    };
    const Case cases[] = {
        {"..", "x", "ts"}, {".", "x", "ts"}, {"../..", "x", "ts"}, {"/etc", "x", "ts"},
        {std::nullopt, "..", std::nullopt}, {std::nullopt, ".", std::nullopt}, {std::nullopt, "", std::nullopt},
        {std::nullopt, "../evil", "ts"},   {"a b", "well", "ts"},
    };
    CounterMap map;
    for (const auto& c : cases) {
        std::optional<std::string_view> sub;
        if (c.sub_dir) sub = *c.sub_dir;
        std::optional<std::string_view> ext;
        if (c.ext) ext = *c.ext;
        auto path = unique_file_path(out, sub, numbered(c.name), ext, &map);
        // Hostile names are expected to be cleaned and to succeed, not to be refused.
        ASSERT_TRUE(path) << c.name << ": " << path.error().full();
        // Resolves dots and links first, also for a file that does not exist yet, so the
        // comparison sees where the path really leads and not how it is spelled.
        const fs::path rel = fs::weakly_canonical(*path).lexically_relative(fs::weakly_canonical(out));
        EXPECT_FALSE(rel.empty()) << path->string();
        // A first part of ".." would mean a place outside the folder, and a bare "." the folder
        // itself.
        EXPECT_NE(*rel.begin(), "..") << path->string();
        EXPECT_NE(rel, ".") << path->string();
        if (c.sub_dir) {
            // One part for the sub-directory and one for the file: the sub-directory must neither
            // vanish nor split into several levels.
            EXPECT_EQ(std::distance(rel.begin(), rel.end()), 2) << path->string();
        }
    }
    EXPECT_TRUE(fs::is_directory(out / "a_b"));
    // Comes from the sub-directories ".." and ".", which are both cleaned to "_".
    EXPECT_TRUE(fs::is_directory(out / "_"));

    // An extension with separators is refused instead of cleaned, and the message repeats it
    // unchanged.
    auto refused = unique_file_path(out, std::nullopt, numbered("well"), "ts/../../x", &map);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Argument 'extension' has value 'ts/../../x' which is not supported");
}

TEST(UniqueFilePath, ExhaustedSeriesFailsAndStaysFailed) {
    tev_testing::TempDir dir;
    // A formatter whose every name exists: the search gives up after its bound.
    dir.write_file("same.ts", "x");
    // Ignores the counter, so each attempt gives same.ts, which exists.
    const NameFormatter same = [](std::uint64_t) { return std::string("same"); };
    CounterMap map;
    // The second round uses the same map and shows that a failed search does not leave a state in
    // which the next call succeeds.
    for (int i = 0; i < 2; ++i) {
        auto r = unique_file_path(dir.path(), std::nullopt, same, "ts", &map);
        ASSERT_FALSE(r);
        const auto* cause = r.error().cause_as<FileHelperError>();
        ASSERT_NE(cause, nullptr);
        const auto& kind = std::get<NoValidFilenameFound>(cause->kind);
        EXPECT_EQ(kind.name, "same");
        // The path is stored already in quotes, so message() inserts it as it is.
        EXPECT_EQ(kind.base_path, "\"" + dir.path().string() + "\"");
    }
    const FileHelperError error{NoValidFilenameFound{"\"/a\\\"b\"", "w"}};
    EXPECT_EQ(error.message(), "No valid filename for path '\"/a\\\"b\"' and file `w` found");
}

TEST(UniqueFilePath, DirectoryThatCannotBeMadeIsAnError) {
    tev_testing::TempDir dir;
    dir.write_file("blocker", "x");
    // "blocker" is a regular file, so no folder can be made below it.
    auto r = unique_file_path(dir / "blocker", "sub", numbered("well"), "ts");
    EXPECT_FALSE(r);
}

TEST(UniqueFilePath, ThreadsSharingAMapNeverGetTheSamePath) {
    tev_testing::TempDir dir;
    CounterMap map;
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    // Sized before the threads start, so the outer vector never moves, and each thread writes only
    // its own element. The map is the one thing they share without a lock in the test.
    std::vector<std::vector<fs::path>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) got[t].push_back(*unique_file_path(dir.path(), "sub", numbered("m"), "obj", &map));
        });
    }
    for (auto& t : threads) t.join();
    std::set<fs::path> all;
    for (const auto& v : got) all.insert(v.begin(), v.end());
    // The set drops duplicates, so 4 threads with 50 paths each must leave exactly 200 entries.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

} // namespace
