/*
 * Exercises the `plugin:store|` commands of a Bridge and checks both the answers and the file they
 * leave on disk. A test first sends load, which answers a number, the rid, and passes that number
 * to the later commands to say which store they mean. With autoSave on, the file already holds a
 * change when its answer arrives; otherwise save writes it. Each StoreFixture has its own
 * directory and bridge, so a second one behaves like a new run of the program with nothing in
 * memory.
 */
#include <filesystem>
#include <future>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <tev_testing/temp_dir.hpp>

#include "app_test_support.hpp"
#include "dak/app/registry.hpp"
#include "dak/app/settings_store.hpp"

namespace dak::app {
namespace {

namespace fs = std::filesystem;
using testing::call;

struct StoreFixture {
    tev_testing::TempDir dir{"dak-store"};
    Runtime runtime{4};
    // The registry is empty, so the store commands are served without being registered. The ferrox
    // directory is not made here; a test that puts a file there beforehand creates it itself.
    Bridge bridge{std::make_shared<CommandRegistry>(), runtime.context(), dir / "ferrox"};

    Answer store(const std::string& name, Json args) { return call(bridge, "plugin:store|" + name, std::move(args)); }
    // Opens a store with autoSave on and returns its rid. A refused load fails the test and gives
    // 0, since its text is an error message and not a number to parse.
    std::uint32_t load(const std::string& path = "persistance.json") {
        Answer a = store("load", Json{{"path", path}, {"autoSave", true}});
        EXPECT_TRUE(a.ok) << a.text;
        return a.ok ? Json::parse(a.text).get<std::uint32_t>() : 0;
    }
    fs::path file() const { return dir / "ferrox" / "persistance.json"; }
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AppSettingsStore, PageRoundTripWritesAPrivateFile) {
    StoreFixture f;
    auto rid = f.load();
    EXPECT_EQ(f.store("entries", Json{{"rid", rid}}), Answer::success("[]"));
    EXPECT_EQ(f.store("set", Json{{"rid", rid}, {"key", "gui"}, {"value", {{"theme", "dark"}, {"footerOffset", 3}}}}),
              Answer::success("null"));
    EXPECT_EQ(f.store("set", Json{{"rid", rid}, {"key", "serverList"}, {"value", Json::array()}}),
              Answer::success("null"));
    // Every handle of one file shares its map; another file has its own.
    EXPECT_EQ(f.load(), rid);
    auto other = f.load("other.json");
    EXPECT_NE(other, rid);
    EXPECT_EQ(f.store("length", Json{{"rid", other}}), Answer::success("0"));
    // The top-level keys stand in the order they were set, while the keys inside a value are
    // sorted: footerOffset comes before theme although theme was sent first.
    EXPECT_EQ(f.store("entries", Json{{"rid", rid}}),
              Answer::success(R"([["gui",{"footerOffset":3,"theme":"dark"}],["serverList",[]]])"));

    EXPECT_EQ(mode_of(f.file()), 0600u);
    EXPECT_EQ(mode_of(f.file().parent_path()), 0700u);
    EXPECT_EQ(Json::parse(tev_testing::read_file(f.file())),
              (Json{{"gui", {{"theme", "dark"}, {"footerOffset", 3}}}, {"serverList", Json::array()}}));
    EXPECT_EQ(names_in(f.file().parent_path()), (std::vector<std::string>{"persistance.json"}))
        << "no temporary file is left behind";

    // A new program run reads what the last one wrote.
    StoreFixture g;
    // The file must be in place before g loads, because load is what reads it into memory.
    fs::create_directories(g.file().parent_path());
    fs::copy_file(f.file(), g.file());
    auto rid2 = g.load();
    // get answers a pair: the value, and whether the key was there.
    EXPECT_EQ(g.store("get", Json{{"rid", rid2}, {"key", "gui"}}),
              Answer::success(R"([{"footerOffset":3,"theme":"dark"},true])"));
    EXPECT_EQ(g.store("has", Json{{"rid", rid2}, {"key", "migrationUi"}}), Answer::success("false"));
}

TEST(AppSettingsStore, AFileIsReplacedAtomicallyWithMode0600) {
    StoreFixture f;
    fs::create_directories(f.file().parent_path());
    tev_testing::write_file(f.file(), R"({"keep":1})");
    ::chmod(f.file().c_str(), 0644);
    // Taken before the write. Writing in place would keep the inode, while a renamed file brings
    // its own, which differs because the old file still exists when the new one is created.
    const ino_t before = inode_of(f.file());
    auto rid = f.load();
    ASSERT_EQ(f.store("set", Json{{"rid", rid}, {"key", "k"}, {"value", "v"}}), Answer::success("null"));
    // A new file took the old one's place by rename: never a half-written file.
    EXPECT_NE(inode_of(f.file()), before);
    EXPECT_EQ(mode_of(f.file()), 0600u);
    // The old key stays in front of the new one, so the file keeps the order of the keys; sorted,
    // "k" would come before "keep".
    EXPECT_EQ(tev_testing::read_file(f.file()), R"({"keep":1,"k":"v"})");
}

TEST(AppSettingsStore, WritesKeepTheOrderInWhichTheyWereIssued) {
    StoreFixture f;
    auto rid = f.load();
    constexpr int kWrites = 60;
    std::vector<std::future<Answer>> answers;
    std::vector<std::shared_ptr<std::promise<Answer>>> promises;
    // All issued before any is answered.
    for (int i = 0; i < kWrites; ++i) {
        auto p = std::make_shared<std::promise<Answer>>();
        answers.push_back(p->get_future());
        // Sent with invoke and not with the call helper, which would wait for each answer before
        // sending the next. The callback shares the promise through a shared_ptr, because a
        // promise cannot be copied.
        f.bridge.invoke(Call{"plugin:store|set", Json{{"rid", rid}, {"key", "serverList"}, {"value", i}}, {},
                             [p](Answer a) { p->set_value(std::move(a)); }});
    }
    for (auto& a : answers) EXPECT_EQ(a.get(), Answer::success("null"));
    // All writes go to the same key, so the value on disk tells which came last: 59, the last one
    // issued. If an earlier one were written last, a smaller number would be left.
    EXPECT_EQ(Json::parse(tev_testing::read_file(f.file())), (Json{{"serverList", kWrites - 1}}));
}

TEST(AppSettingsStore, AFailedWriteLeavesTheOldFileAndNoTemporaryFile) {
    StoreFixture f;
    auto rid = f.load();
    // The file's place is taken by a directory: the rename cannot succeed.
    fs::create_directories(f.file() / "blocker");
    Answer a = f.store("set", Json{{"rid", rid}, {"key", "k"}, {"value", 1}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("Couldn't replace ")) << a.text;
    EXPECT_EQ(names_in(f.file().parent_path()), (std::vector<std::string>{"persistance.json"}));
    EXPECT_TRUE(fs::is_directory(f.file() / "blocker"));
}

TEST(AppSettingsStore, AnUnreadableFileIsRefusedAndKept) {
    // A cut-off object, valid JSON of the wrong kind and a byte that is not UTF-8 are all refused
    // with the same words.
    for (std::string bad : {"{\"serverList\": [", "[1,2]", "\xff"}) {
        StoreFixture g;  // a fresh program: nothing in memory yet
        fs::create_directories(g.file().parent_path());
        tev_testing::write_file(g.file(), bad);
        Answer a = g.store("load", Json{{"path", "persistance.json"}, {"autoSave", true}});
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.text.find("is not a JSON object"), std::string::npos) << a.text;
        EXPECT_EQ(tev_testing::read_file(g.file()), bad) << "what the user stored is never overwritten";
    }
}

TEST(AppSettingsStore, AFileNestedTooDeeplyIsRefusedAndKept) {
    std::string deep = "{\"serverList\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
    // 255 arrays inside the outer object make 256 levels, the deepest that is accepted; the other
    // text has 10001.
    std::string edge = "{\"k\":" + std::string(255, '[') + std::string(255, ']') + "}";
    for (const auto& [text, ok] : {std::pair{deep, false}, std::pair{edge, true}}) {
        StoreFixture g;
        fs::create_directories(g.file().parent_path());
        tev_testing::write_file(g.file(), text);
        Answer a = g.store("load", Json{{"path", "persistance.json"}, {"autoSave", true}});
        EXPECT_EQ(a.ok, ok) << a.text;
        if (!ok) {
            EXPECT_NE(a.text.find("is nested deeper than 256 levels"), std::string::npos) << a.text;
            EXPECT_EQ(tev_testing::read_file(g.file()), text) << "what the user stored is never overwritten";
        }
    }
}

TEST(AppSettingsStore, BadArgumentsAndPathsAreRefused) {
    StoreFixture f;
    struct Case {
        std::string command;
        Json args;
    };
    // The first three paths lead out of the store directory: a/../../b.json goes down one level
    // and up two. Further cases leave out an argument, give the rid as a string or use a rid that
    // was not handed out.
    const Case cases[] = {
        {"load", Json{{"path", "../escape.json"}}},
        {"load", Json{{"path", "/etc/passwd"}}},
        {"load", Json{{"path", "a/../../b.json"}}},
        {"load", Json{{"path", ""}}},
        {"load", Json::object()},
        {"set", Json{{"rid", 99}, {"key", "k"}, {"value", 1}}},
        {"entries", Json{{"rid", "1"}}},
        {"set", Json{{"rid", 1}, {"key", "k"}}},
    };
    f.load();
    for (const auto& c : cases) {
        Answer a = f.store(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.command << " " << c.args.dump();
    }
    EXPECT_FALSE(fs::exists(f.dir / "escape.json"));
}

TEST(AppSettingsStore, DeleteClearAndKeys) {
    StoreFixture f;
    auto rid = f.load();
    f.store("set", Json{{"rid", rid}, {"key", "a"}, {"value", 1}});
    f.store("set", Json{{"rid", rid}, {"key", "b"}, {"value", 2}});
    EXPECT_EQ(f.store("keys", Json{{"rid", rid}}), Answer::success(R"(["a","b"])"));
    EXPECT_EQ(f.store("values", Json{{"rid", rid}}), Answer::success("[1,2]"));
    EXPECT_EQ(f.store("delete", Json{{"rid", rid}, {"key", "a"}}), Answer::success("true"));
    // The answer tells whether the key was there, so the second delete says false and is still a
    // success.
    EXPECT_EQ(f.store("delete", Json{{"rid", rid}, {"key", "a"}}), Answer::success("false"));
    EXPECT_EQ(tev_testing::read_file(f.file()), R"({"b":2})");
    EXPECT_EQ(f.store("clear", Json{{"rid", rid}}), Answer::success("null"));
    EXPECT_EQ(tev_testing::read_file(f.file()), "{}");
}

TEST(AppSettingsStore, WithoutAutoSaveOnlySaveWrites) {
    StoreFixture f;
    Answer loaded = f.store("load", Json{{"path", "manual.json"}, {"autoSave", false}});
    ASSERT_TRUE(loaded.ok) << loaded.text;
    auto rid = Json::parse(loaded.text);
    const fs::path file = f.dir / "ferrox" / "manual.json";
    EXPECT_EQ(f.store("set", Json{{"rid", rid}, {"key", "a"}, {"value", 1}}), Answer::success("null"));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(f.store("save", Json{{"rid", rid}}), Answer::success("null"));
    EXPECT_EQ(tev_testing::read_file(file), R"({"a":1})");
    EXPECT_EQ(mode_of(file), 0600u);
    // reload brings back what is on disk.
    f.store("set", Json{{"rid", rid}, {"key", "b"}, {"value", 2}});
    // b was set after the save, so it exists only in memory and reload drops it.
    EXPECT_EQ(f.store("reload", Json{{"rid", rid}}), Answer::success("null"));
    EXPECT_EQ(f.store("keys", Json{{"rid", rid}}), Answer::success(R"(["a"])"));
}

TEST(AppSettingsStore, DefaultDirectoryFollowsXdgConfigHome) {
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv. Later
    // `old` only tells whether the variable was set.
    std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", "/somewhere/cfg", 1);
    EXPECT_EQ(default_config_dir(), fs::path("/somewhere/cfg/ferrox"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    ::setenv("HOME", std::getenv("HOME") ? std::getenv("HOME") : "/root", 1);
    EXPECT_EQ(default_config_dir(), fs::path(std::getenv("HOME")) / ".config" / "ferrox");
    // The environment belongs to the whole process, so the variable is put back for the tests that
    // follow, or removed if it was not set before.
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace dak::app
