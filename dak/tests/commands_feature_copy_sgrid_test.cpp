// The structured-grid road of add_feature and edit_feature: the staging
// directory, the header read of the staged main file, and whole copies
// between two real test storage servers, read back from the destination's
// dump by an independent decoder (compare_sgrids.py, numpy) to the last
// bit. A grid that cannot be copied exactly, or a copy that fails, leaves
// the destination untouched and no staging directory behind.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../src/commands/feature_copy_sgrid.hpp"
#include "dak/app/commands.hpp"
#include "catalogue_commands_support.hpp"
#include "cutting_proxy.hpp"
#include "test_server/seed.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace dak::catalogue_tests {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace af = dak::add_feature;

// ---- The staging directory ----

std::vector<fs::path> staging_dirs(const fs::path& parent) {
    // Looks at the direct children of the folder only, in no particular order. The iterator throws
    // if the folder does not exist.
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(parent))
        if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path());
    return out;
}

// Checks the name, the access rights and the removal of the directory. The inner block ends the
// guards' lives, so the checks after it see what their destructors left.
TEST(SGridStaging, DirectoryIsPrivateUniqueAndRemovedWithItsContent) {
    tev_testing::TempDir parent;
    // Declared outside the block because the path is needed after the guard that owns the
    // directory is gone.
    fs::path first;
    {
        auto a = af::StagingDirectory::create_in(parent.path());
        auto b = af::StagingDirectory::create_in(parent.path());
        ASSERT_TRUE(a && b);
        first = a->path();
        const auto name = first.filename().string();
        // Ten characters are the four of ".tmp" followed by six letters or digits.
        ASSERT_EQ(name.size(), 10U) << name;
        EXPECT_TRUE(name.starts_with(".tmp")) << name;
        // The cast is needed because isalnum() is undefined for negative values, which a plain
        // char can hold.
        for (char c : name.substr(4)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << name;
        EXPECT_NE(a->path(), b->path());
        struct stat st {};
        ASSERT_EQ(::stat(first.c_str(), &st), 0);
        // The mask strips the file type bits; 0700 leaves the directory to its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700U);
        // Content of every kind goes with it.
        fs::create_directories(first / "sub" / "deeper");
        std::ofstream(first / "grid.sg") << "x";
        std::ofstream(first / "sub" / "deeper" / "grid__points@@") << "y";
        // The link points outside the directory. Removal has to delete the link and not follow it,
        // which the last check of the test confirms by looking for the target.
        fs::create_symlink("/etc/hostname", first / "link");
        // A moved guard removes once, where it ends.
        auto moved = std::move(*a);
        EXPECT_TRUE(fs::exists(first));
    }
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(staging_dirs(parent.path()).empty());
    EXPECT_TRUE(fs::exists("/etc/hostname"));
}

// A start removes the staging directories a killed run of the program left,
// and nothing else: not those of a process that still runs, not another
// program's ".tmp" folders.
TEST(SGridStaging, AStartRemovesOnlyWhatAKilledRunLeft) {
    // A child process plays the killed run, because only a process that has really ended can leave
    // a directory that belongs to nobody. The sweep is then tried against that directory, one in
    // use and two foreign ones.
    tev_testing::TempDir parent;
    // A run that was killed: its directory names a process that has ended.
    const pid_t child = ::fork();
    if (child == 0) {
        auto staging = af::StagingDirectory::create_in(parent.path());
        std::ofstream(staging->path() / "grid.sg") << "x";
        std::_Exit(staging ? 0 : 1);  // no destructors: the directory stays, as after a kill
    }
    int status = 0;
    // Waiting also reaps the child. Until then it would linger as a zombie whose process id still
    // exists.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Listed before the other directories are made, so the single entry is certain to be the
    // child's.
    const auto left = staging_dirs(parent.path());
    ASSERT_EQ(left.size(), 1U);
    // One of this process, still at work; and another program's folders.
    auto running = af::StagingDirectory::create_in(parent.path());
    ASSERT_TRUE(running);
    // The two foreign folders test different things: one has a matching name and no owner file,
    // the other has an owner file whose content is garbage. Neither the name nor the mere presence
    // of the file may be enough to delete a folder.
    fs::create_directory(parent.path() / ".tmpABCDEF");
    fs::create_directory(parent.path() / ".tmpGHIJKL");
    std::ofstream(parent.path() / ".tmpGHIJKL" / ".ferrox-staging-owner") << "garbage\n";

    EXPECT_EQ(dak::app::remove_stale_staging_directories(parent.path()), 1U);
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_TRUE(fs::exists(running->path()));
    EXPECT_TRUE(fs::exists(parent.path() / ".tmpABCDEF"));
    EXPECT_TRUE(fs::exists(parent.path() / ".tmpGHIJKL"));
    // A second sweep finds nothing more, so the directories that were kept are not counted as
    // removed.
    EXPECT_EQ(dak::app::remove_stale_staging_directories(parent.path()), 0U);
}

// Each case is a parent folder in which no directory can be made, and the error has to carry the
// reason in words.
TEST(SGridStaging, FolderThatCannotServeFailsWithTheIoError) {
    tev_testing::TempDir parent;
    std::ofstream(parent.path() / "plain") << "a file";
    struct Case {
        fs::path parent;
        std::string error;
    };
    // The byte 0xff cannot occur in UTF-8. That folder does not exist either, yet the error speaks
    // of the encoding, so the path is checked before anything is created.
    const std::vector<Case> cases = {
        {parent.path() / "missing", "Failed to create temp dir: No such file or directory."},
        {parent.path() / "plain", "Failed to create temp dir: Not a directory."},
        {parent.path() / "bad\xff", "Failed to create temp dir: the temporary folder's path is not valid UTF-8."},
    };
    for (const auto& c : cases) {
        auto d = af::StagingDirectory::create_in(c.parent);
        ASSERT_FALSE(d) << c.parent;
        EXPECT_EQ(d.error().message(), c.error);
    }
}

// Feeds lists of saved files through the choice of the main file and then through its use, so that
// both ends agree on which file is the grid.
TEST(SGridStaging, MainFileIsTheGridWhateverItsPlace) {
    struct Case {
        std::vector<std::string> files;
        std::string main;
    };
    // In the case with "g.vo" ahead of "g.sg" no grid is reported although one is in the list.
    // "g.sgx" shows that the whole extension has to match and not just its beginning.
    const std::vector<Case> cases = {
        {{"g.sg", "g__points@@", "g__poro@@"}, "g.sg"},
        {{"g__points@@", "g__flags@@", "g.sg"}, "g.sg"},
        // An object file of another kind is no grid.
        {{"g__points@@", "g.vo", "g.sg"}, ""},
        {{"g.sgx", "g__points@@"}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // The save names its main file by role, as it does for the road.
        tev3_api::feature_api::SavedFeatureFiles saved;
        saved.file_names = c.files;
        saved.main_file =
            tev3_api::feature_api::intern::main_file_of(c.files, tev3_api::feature_api::writer_options::GocadOptions{});
        auto m = af::main_staged_file(saved);
        // An empty expected name stands for the error, which is the same for a list without a grid
        // and for an empty list.
        if (c.main.empty()) {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error().message(), "Missing main file name");
        } else {
            ASSERT_TRUE(m) << m.error().message();
            EXPECT_EQ(*m, c.main);
        }
    }
}

// Writes the text of a grid header without its companion files, which is enough for a test that
// reads nothing but the header.
std::string sgrid_header(const std::string& name, const std::vector<std::string>& properties) {
    std::string text = "GOCAD SGrid 1\nHEADER {\nname: " + name +
                       "\n}\nAXIS_N 3 2 2\nPROP_ALIGNMENT POINTS\nPOINTS_FILE g__points@@\n";
    for (std::size_t i = 0; i < properties.size(); ++i) {
        // Properties are numbered from 1 in the header but their files from 0: "porosity" at index
        // 0 becomes PROPERTY 1 with the file g__0@@.
        text += fmt::format("PROPERTY {} \"{}\"\nPROP_ESIZE {} 8\nPROP_ETYPE {} IEEE\nPROP_FILE {} g__{}@@\n", i + 1,
                            properties[i], i + 1, i + 1, i + 1, i);
    }
    return text + "END\n";
}

// The columns of a staged file are matched by name to the properties of the destination class,
// giving one entry per column. The file must hold exactly one grid header.
TEST(SGridStaging, PropertyIdsComeFromTheStagedHeaderByName) {
    tev_testing::TempDir dir;
    std::ofstream(dir.path() / "one.sg") << sgrid_header("g", {"porosity", "unknown", "active"});
    // Two headers in one file give the count of 2 in the expected error; the surface header in the
    // next file is not counted as a grid and gives 0.
    std::ofstream(dir.path() / "two.sg") << sgrid_header("a", {"porosity"}) << sgrid_header("b", {"porosity"});
    std::ofstream(dir.path() / "none.sg") << "GOCAD TSurf 1\nHEADER {\nname: t\n}\nEND\n";
    af::fct::FeatureClass destination;
    // The same name twice: the first wins.
    destination.properties = {{.name = "active", .id = 31}, {.name = "porosity", .id = 17},
                              {.name = "porosity", .id = 99}};
    struct Case {
        std::string file;
        std::vector<std::optional<std::int64_t>> ids;
        std::string error;
    };
    // The columns "porosity", "unknown" and "active" become 17, none and 31. The result follows
    // the file's order, not the class's, and the second "porosity" with id 99 is never used.
    const std::vector<Case> cases = {
        // In column order; a column the class lacks maps to none, no error.
        {"one.sg", {17, std::nullopt, 31}, ""},
        {"two.sg", {}, "Expected exactly 1 parsed feature header, but got 2."},
        {"none.sg", {}, "Expected exactly 1 parsed feature header, but got 0."},
    };
    for (const auto& c : cases) {
        // Only the fields set here are filled in; the header is read from main_file, which holds
        // the full path.
        af::TransferContext context;
        context.feature_kind = af::ApiFeatureType::SGrid;
        context.staging_directory = dir.path().string();
        context.main_file = (dir.path() / c.file).string();
        auto ids = af::sgrid_property_ids(context, destination);
        if (c.error.empty()) {
            ASSERT_TRUE(ids) << c.file << ": " << ids.error().message();
            EXPECT_EQ(*ids, c.ids) << c.file;
        } else {
            ASSERT_FALSE(ids) << c.file;
            EXPECT_EQ(ids.error().message(), c.error);
        }
    }
}

// ---- Whole copies between two servers ----

// The seeds of make_sgrid_seeds.py, made once per test program.
const json& sgrid_seed() {
    // The static local is initialised once, so the script runs once however many servers are
    // built. If the script fails, the exception leaves the static uninitialised and the next
    // caller tries again.
    static const json seed = [] {
        tev_testing::TempDir dir;
        const std::string cmd =
            std::string("/usr/bin/python3 ") + DAK_TEST_DIR + "/make_sgrid_seeds.py " + dir.path().string();
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_sgrid_seeds.py failed");
        // The JSON is read into memory before the lambda returns, because the temporary directory
        // disappears with it.
        std::ifstream in(dir.path() / "seed.json");
        return json::parse(in);
    }();
    return seed;
}

// Both servers of a copy start from the same seed, so an id like 6000 or 6001 exists on either
// side. The version can be set to test the feature-level check, and extra arguments change the
// server's behaviour.
test_server::ServerOptions grid_server(std::string version = "3.18.1", std::vector<std::string> args = {}) {
    test_server::ServerOptions o{.seed = "copy", .tls = true};
    o.seed_json = sgrid_seed();
    o.version = std::move(version);
    o.extra_args = std::move(args);
    return o;
}

// The colour parts are exact binary fractions, so they survive a conversion to float unchanged.
// The count is -(2^53 + 1), which a double cannot hold, so a detour through floating point would
// change it.
json grid_info(std::int64_t id, const std::string& name) {
    return json{{"id", id},
                {"name", name},
                {"color", {{"r", 0.25}, {"g", 0.5}, {"b", 0.75}, {"a", 0.125}}},
                {"modelFeature", "model of " + name},
                {"objectPropertyValues", json::array({{{"name", "throw"}, {"value", "2.5"}},
                                                      {{"name", "count"}, {"value", "-9007199254740993"}}})}};
}

// The id in featureInfo names the grid on the source. The destination gives the copy an id of its
// own, which the command answers.
json add_grid(const json& source, const json& target, std::int64_t id, std::int64_t class_id,
              const std::string& name = "copied grid") {
    return json{{"sourceLogin", source},
                {"targetLogin", target},
                {"payload", {{"featureInfo", grid_info(id, name)}, {"featureClassId", class_id}}}};
}

// Two ids are in play: the one in featureInfo is the grid read from the source, the one beside it
// is the feature overwritten on the destination.
json edit_grid(const json& source, const json& target, std::int64_t id, std::int64_t target_id,
               const std::string& name = "edited grid") {
    return json{{"sourceLogin", source},
                {"targetLogin", target},
                {"payload", {{"featureInfo", grid_info(id, name)}, {"id", target_id}}}};
}

// A missing commit gives a text of its own, so it cannot be confused with a commit that has an
// empty message.
std::string commit_text(const json& dump, std::int64_t id) {
    for (const auto& c : dump.at("commits"))
        if (test_server::seed::number(c.at("id")) == id) return c.value("commit_message", "");
    return "<no commit>";
}

// The independent decoder's verdict on two grids; empty when equal.
std::string grid_difference(const json& source_dump, std::int64_t source_id, const json& dest_dump,
                            std::int64_t dest_id) {
    // Both dumps go through files to a separate program. The temporary streams close at the end of
    // their statements, so the data is on disk before the program reads it.
    tev_testing::TempDir dir;
    std::ofstream(dir.path() / "a.json") << source_dump.dump();
    std::ofstream(dir.path() / "b.json") << dest_dump.dump();
    const auto out = dir.path() / "out.txt";
    const std::string cmd = fmt::format("/usr/bin/python3 {}/compare_sgrids.py {} {} {} {} > {} 2>&1", DAK_TEST_DIR,
                                        (dir.path() / "a.json").string(), source_id,
                                        (dir.path() / "b.json").string(), dest_id, out.string());
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The exit code decides. A failure without output still gives a text, because an empty string
    // would be taken for equality.
    return rc == 0 ? std::string() : (text.empty() ? std::string("compare_sgrids.py failed") : text);
}

// Calls that write to a storage (the lock included).
std::vector<std::string> destination_writes(test_server::TestServer& server) {
    // A test that finds this list empty concludes that the destination was not written to. A write
    // through a method not named here goes unnoticed, so a new writing call of the commands has to
    // be added.
    static const std::vector<std::string> writing = {
        "/TevStableCommitsApi/CreateCommit", "/TevStableLockApi/AcquireLock", "/TevStableLockApi/ReleaseLock",
        "/TevFeatureApi/create_feature2",    "/TevFeatureApi/update_feature2",
        "/TevStableFeatureApi/UploadNewFeatureFromSfs", "/TevStableFeatureApi/UpdateFeatureFromSfs"};
    std::vector<std::string> out;
    // Walks the journal in its order and keeps repeats, so the result also shows the sequence of
    // the writes.
    for (const auto& c : server.journal()) {
        const std::string m = c.at("method");
        for (const auto& w : writing)
            if (m == w) out.push_back(m);
    }
    return out;
}

// Points the process's temporary folder at a directory of the test's own,
// so that every staging directory of a command can be seen.
class PrivateTemp {
public:
    // dir_ is built before this body runs, so it lies in the previous temporary folder. The tests
    // declare this object ahead of their servers, so it also outlives them.
    PrivateTemp() {
        // The test certificates are made once, in the temporary folder of
        // the first use: not in this one, which goes with the test.
        (void)tev_testing::TestCerts::get();
        // The value is copied into a string, because the pointer from getenv() may become invalid
        // once the variable is set again.
        if (const char* t = std::getenv("TMPDIR")) previous_ = t;
        ::setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // The variable is put back before dir_ is destroyed, so it never names a folder that is gone.
    // If it was unset before, it is unset again rather than left empty.
    ~PrivateTemp() {
        if (previous_) ::setenv("TMPDIR", previous_->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }
    // Sends later staging to a folder of the test's choice, for instance one that cannot be used.
    void point_at(const fs::path& p) { ::setenv("TMPDIR", p.c_str(), 1); }
    // Returns to the private folder and not to the previous value; that is left to the destructor.
    void restore() { ::setenv("TMPDIR", dir_.path().c_str(), 1); }
    [[nodiscard]] std::vector<fs::path> left() const { return staging_dirs(dir_.path()); }

private:
    tev_testing::TempDir dir_;
    // Empty means that TMPDIR was not set at all, which differs from its being set to an empty
    // text.
    std::optional<std::string> previous_;
};

// The logins are declared after the servers because members are initialised in the order of
// declaration and each login is taken from its running server.
struct GridServers {
    test_server::TestServer source;
    test_server::TestServer destination;
    json source_login;
    json target_login;
    explicit GridServers(test_server::ServerOptions s = grid_server(), test_server::ServerOptions d = grid_server())
        : source(std::move(s)), destination(std::move(d)), source_login(login_of(source)),
          target_login(login_of(destination)) {}
};

// One grid serves both commands: add_feature copies source_id into class_id, and edit_feature
// writes it over edit_target.
struct GridCase {
    std::string what;
    std::int64_t source_id;
    std::int64_t class_id;
    std::int64_t edit_target;
};

const std::vector<GridCase>& grid_cases() {
    // The lower bounds differ along each axis and one is negative, so swapped axes or a lost sign
    // would show in the comparison.
    static const std::vector<GridCase> cases = {
        {"point-aligned, lower bound 2 1 3", 6000, 60, 6001},
        {"cell-aligned, lower bound -3 7 1", 6100, 61, 6101},
        {"time domain", 6200, 62, 6201},
    };
    return cases;
}

// Copies each kind of grid by both commands and lets the separate decoder compare source and
// destination. The round is repeated with a server on which an update ends the lock by itself.
TEST(SGridCopy, AddedAndEditedGridsReadBackIdenticalToTheLastBit) {
    for (const bool ends_lock : {false, true}) {
        PrivateTemp temp;
        std::vector<std::string> args;
        if (ends_lock) args.push_back("--update-ends-lock");
        GridServers s(grid_server(), grid_server("3.18.1", args));
        Commands commands;
        // One dump of the source is enough for all cases, since the copies only read from that
        // server.
        const json source_dump = s.source.dump();
        for (const auto& c : grid_cases()) {
            const std::string what = c.what + (ends_lock ? " (update ends lock)" : "");
            s.destination.clear_journal();
            auto added = commands.call("add_feature", add_grid(s.source_login, s.target_login, c.source_id,
                                                               c.class_id, "copy " + std::to_string(c.source_id)));
            ASSERT_TRUE(added.ok) << what << ": " << added.text;
            // The text of the answer is the id of the new feature, written as a JSON number.
            const auto new_id = json::parse(added.text).get<std::int64_t>();
            json dump = s.destination.dump();
            // f points into dump, so it is valid only as long as dump is left alone. After the
            // edit dump is replaced, and the pointer is looked up again.
            const json* f = test_server::seed::dump_feature(dump, new_id);
            ASSERT_NE(f, nullptr) << what;
            EXPECT_EQ(test_server::seed::number(f->at("feature_class_id")), c.class_id) << what;
            EXPECT_EQ(grid_difference(source_dump, c.source_id, dump, new_id), "") << what;
            // The class name is needed for the commit message: 60 gives "GridsOnNodes", 61
            // "GridsOnCells", and the remaining case "TimeGrids".
            const auto class_name = fmt::format("{}", c.class_id == 60 ? "GridsOnNodes"
                                                      : c.class_id == 61 ? "GridsOnCells"
                                                                         : "TimeGrids");
            // For grid 6000 the message reads "DAK: Uploading Feature copy 6000 into Class
            // geo.GridsOnNodes"; it uses the name from the payload.
            EXPECT_EQ(commit_text(dump, f->at("commitId")),
                      fmt::format("DAK: Uploading Feature copy {} into Class geo.{}", c.source_id, class_name))
                << what;
            EXPECT_TRUE(dump.at("locks").empty()) << what;
            EXPECT_TRUE(temp.left().empty()) << what;

            s.destination.clear_journal();
            auto edited =
                commands.call("edit_feature", edit_grid(s.source_login, s.target_login, c.source_id, c.edit_target));
            ASSERT_TRUE(edited.ok) << what << ": " << edited.text;
            // An edit creates no id, so its answer is JSON null, while an add answers a number.
            EXPECT_EQ(edited.text, "null");
            dump = s.destination.dump();
            f = test_server::seed::dump_feature(dump, c.edit_target);
            EXPECT_EQ(grid_difference(source_dump, c.source_id, dump, c.edit_target), "") << what;
            // Takes the feature's name from the dump made after the edit and adds the edited
            // feature's id in brackets.
            EXPECT_EQ(commit_text(dump, f->at("commitId")),
                      fmt::format("DAK: Updating Feature {}({}) in Class geo.{}", f->at("name").get<std::string>(),
                                  c.edit_target, class_name))
                << what;
            // No lock is left, whether the storage ends it or the update
            // gives it back.
            EXPECT_TRUE(dump.at("locks").empty()) << what << ": " << dump.at("locks");
            EXPECT_TRUE(temp.left().empty()) << what;
        }
    }
}

// Checks the feature level on each side in turn. A refusal must come before the destination is
// written to, and a point set has to go through the very same servers.
TEST(SGridCopy, RoadIsChosenByTheSourceClassAndNeedsTheInternalServiceOnBothSides) {
    PrivateTemp temp;
    struct Case {
        std::string what;
        std::string source_version;
        std::string destination_version;
        std::string error;
    };
    // The level has to be reached within the same major version: 3.17.9 and 3.17.0 are below
    // 3.18.0, and 4.0.0 is refused although it is higher.
    const std::vector<Case> cases = {
        {"source too old", "3.17.9", "3.18.1", "Tev-Api requires feature level 3.18.0 but server only supports level 3.17.9"},
        {"destination too old", "3.18.1", "3.17.0",
         "Tev-Api requires feature level 3.18.0 but server only supports level 3.17.0"},
        {"destination too new", "3.18.1", "4.0.0",
         "Tev-Api requires feature level 3.18.0 but server only supports level 4.0.0"},
    };
    for (const auto& c : cases) {
        GridServers s(grid_server(c.source_version), grid_server(c.destination_version));
        Commands commands;
        for (const bool edit : {false, true}) {
            const std::string what = c.what + (edit ? " (edit)" : " (add)");
            s.destination.clear_journal();
            auto a = edit ? commands.call("edit_feature", edit_grid(s.source_login, s.target_login, 6000, 6001))
                          : commands.call("add_feature", add_grid(s.source_login, s.target_login, 6000, 60));
            ASSERT_FALSE(a.ok) << what;
            // The text is searched rather than compared whole, so it may be embedded in a longer
            // answer.
            EXPECT_NE(a.text.find(c.error), std::string::npos) << what << ": " << a.text;
            EXPECT_TRUE(destination_writes(s.destination).empty()) << what;
            EXPECT_TRUE(temp.left().empty()) << what;
        }
        // Only the grid road needs the internal service: a point set copies.
        s.source.clear_journal();
        auto points = commands.call("add_feature", json{{"sourceLogin", s.source_login},
                                                        {"targetLogin", s.target_login},
                                                        {"payload", {{"featureInfo", grid_info(1000, "points")},
                                                                     {"featureClassId", 10}}}});
        EXPECT_TRUE(points.ok) << c.what << ": " << points.text;
        // The version was not even asked for, so the point-set copy is independent of the internal
        // service and did not merely tolerate its answer.
        EXPECT_TRUE(s.source.journal("/TevNetworkApi/get_version").empty()) << c.what;
    }
}

// These grids cannot be copied faithfully. The refusal has to come before a lock or a commit, so
// that the destination looks as if the command had never run.
TEST(SGridCopy, RefusedBeforeTheDestinationIsTouched) {
    PrivateTemp temp;
    GridServers s;
    Commands commands;
    struct Case {
        std::string what;
        std::int64_t source_id;
        std::int64_t class_id;  // add_feature's class
        std::int64_t target_id; // edit_feature's feature
        std::vector<std::string> error_parts;
    };
    // The add and the edit share one expected text because the edited feature lies in the class
    // the add names: 6001 belongs to class 60 and 6201 to class 62. The two no-data cases use the
    // lowest Float64 and the lowest Int64; such a real value could not be told from a gap in the
    // staged file.
    const std::vector<Case> cases = {
        {"time grid into a height class", 6200, 60, 6001,
         {"The coordinate system 2 of the source class differs from 1 of feature class 60"}},
        {"height grid into a time class", 6000, 62, 6201,
         {"The coordinate system 1 of the source class differs from 2 of feature class 62"}},
        // The staging's own writer refuses a column without a numeric form
        // and names it.
        {"a String column", 6300, 63, 6301,
         {"Gocad SGrid does not support Non-numeric found: property 'label' of type String"}},
        {"a Float64 value at the no-data value", 6301, 63, 6300,
         {"Property 'porosity' of type Float (64-bit) cannot be staged exactly: the value "
          "-1.7976931348623157e+308 at row 7 is its no-data value"}},
        {"an Int64 value at the no-data value", 6302, 63, 6300,
         {"Property 'cell_code' of type Integer cannot be staged exactly: the value -9223372036854775808 at row 3 "
          "is its no-data value"}},
    };
    for (const auto& c : cases) {
        for (const bool edit : {false, true}) {
            const std::string what = c.what + (edit ? " (edit)" : " (add)");
            s.destination.clear_journal();
            // Taken before each command, so that a difference can be pinned on the one case that
            // caused it.
            const json before = s.destination.dump();
            auto a = edit ? commands.call("edit_feature", edit_grid(s.source_login, s.target_login, c.source_id,
                                                                    c.target_id))
                          : commands.call("add_feature", add_grid(s.source_login, s.target_login, c.source_id,
                                                                  c.class_id));
            ASSERT_FALSE(a.ok) << what;
            for (const auto& part : c.error_parts)
                EXPECT_NE(a.text.find(part), std::string::npos) << what << ": " << a.text;
            EXPECT_TRUE(destination_writes(s.destination).empty()) << what;
            const json after = s.destination.dump();
            // The whole list of commits is compared, so even an empty commit would count as a
            // trace.
            EXPECT_EQ(after.at("commits"), before.at("commits")) << what;
            EXPECT_TRUE(after.at("locks").empty()) << what;
            EXPECT_TRUE(temp.left().empty()) << what;
        }
    }
}

// The temporary folder is made unusable after the servers have started, so only the commands meet
// the bad path.
TEST(SGridCopy, StagingThatCannotBeWrittenFailsOnlyThisRoad) {
    PrivateTemp temp;
    GridServers s;
    Commands commands;
    tev_testing::TempDir elsewhere;
    std::ofstream(elsewhere.path() / "plain") << "not a folder";
    temp.point_at(elsewhere.path() / "plain");
    for (const bool edit : {false, true}) {
        s.destination.clear_journal();
        auto a = edit ? commands.call("edit_feature", edit_grid(s.source_login, s.target_login, 6000, 6001))
                      : commands.call("add_feature", add_grid(s.source_login, s.target_login, 6000, 60));
        EXPECT_FALSE(a.ok);
        // A plain file where a folder is expected gives this reason, and the whole answer is
        // compared: the message reaches the user without additions.
        EXPECT_EQ(a.text, "Failed to create temp dir: Not a directory.");
        EXPECT_TRUE(destination_writes(s.destination).empty());
    }
    // The point-set road never writes to disk.
    auto points = commands.call("add_feature", json{{"sourceLogin", s.source_login},
                                                    {"targetLogin", s.target_login},
                                                    {"payload", {{"featureInfo", grid_info(1000, "points")},
                                                                 {"featureClassId", 10}}}});
    // TMPDIR still names the plain file at this point, which is what makes this success
    // meaningful.
    EXPECT_TRUE(points.ok) << points.text;
    temp.restore();
}

// Lowers this process's file size limit (the soft one) for as long as it
// lives, with SIGXFSZ ignored: a write beyond the limit then fails with
// EFBIG, as on a full disk, instead of ending the process.
class FileSizeLimit {
public:
    // The signal is ignored before the limit is lowered, so no write can end the process in
    // between. Only the soft limit changes; the hard one is kept, because an unprivileged process
    // could not raise it again.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before_);
        handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = before_;
        lowered.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &lowered);
    }
    // Restores in reverse: first the limit, then the handler. The other way round, a write beyond
    // the limit could still kill the process in the gap.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before_);
        ::signal(SIGXFSZ, handler_);
    }
    // A copy would restore the old limit a second time, possibly while another object still relies
    // on the lowered one.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit before_{};
    void (*handler_)(int) = SIG_DFL;
};

// The staged files cannot all be written (the disk is full, as far as the
// process can tell): the copy fails with the write's own error, the
// staging directory is gone and the destination never heard of it.
TEST(SGridCopy, StagingWriteThatFailsPartwayLeavesNothing) {
    // Sets the file size limit at three heights so that the write fails at different files of the
    // staging, and then copies the same grid without a limit to show that the grid itself was not
    // the cause.
    PrivateTemp temp;
    GridServers s;
    Commands commands;
    // The limit holds for each file: 6401's staged points file holds
    // 96 KiB, each of its five columns 32 KiB, its main file some KiB of
    // text.
    struct Case {
        std::string what;
        rlim_t limit;
    };
    // With 16 KiB a column of 32 KiB does not fit, and neither do the points. With 40 KiB every
    // column fits and only the points file of 96 KiB breaks off.
    const std::vector<Case> cases = {
        // The main file, below the writer's buffer, reaches the disk only
        // as it is closed: the close's failure is the copy's.
        {"in the main file, as it closes", 512},
        {"in every companion file", 16 * 1024},
        {"in the points, every column whole", 40 * 1024},
    };
    for (const auto& c : cases) {
        for (const bool edit : {false, true}) {
            const std::string what = c.what + (edit ? " (edit)" : " (add)");
            s.destination.clear_journal();
            const json before = s.destination.dump();
            // Declared outside the block, so that the answer can be examined once the limit is
            // lifted. The limit holds for the whole process and would also hit files written
            // during the checks.
            Answer a;
            {
                FileSizeLimit limit(c.limit);
                a = edit ? commands.call("edit_feature", edit_grid(s.source_login, s.target_login, 6401, 6400))
                         : commands.call("add_feature", add_grid(s.source_login, s.target_login, 6401, 64));
            }
            ASSERT_FALSE(a.ok) << what;
            // "File too large" is the system's text for EFBIG, so the reason of the write itself
            // arrives and not a later error caused by it.
            EXPECT_EQ(a.text, "Write failed: File too large") << what;
            EXPECT_TRUE(temp.left().empty()) << what;
            EXPECT_TRUE(destination_writes(s.destination).empty()) << what;
            const json after = s.destination.dump();
            EXPECT_EQ(after.at("commits"), before.at("commits")) << what;
            EXPECT_TRUE(after.at("locks").empty()) << what;
        }
    }
    // With the limit back, the same grid copies whole.
    auto a = commands.call("add_feature", add_grid(s.source_login, s.target_login, 6401, 64));
    ASSERT_TRUE(a.ok) << a.text;
    // The same seed grid that failed above has to match bit for bit, so no trace of the failed
    // attempts reaches a later copy.
    EXPECT_EQ(grid_difference(s.source.dump(), 6401, s.destination.dump(), json::parse(a.text).get<std::int64_t>()),
              "");
    EXPECT_TRUE(temp.left().empty());
}

// Breaks the copy at one call after another, from the version check to the middle of the upload,
// and checks the same things after each: features, geometry, locks, commits, open calls and
// staging.
TEST(SGridCopy, FaultsLeaveNothingHalfDone) {
    struct Row {
        std::string name;
        // Chooses the server that gets the fault, since the same method, such as the version call,
        // can fail on either side.
        bool on_source;
        json fault;
        // Part of the answer's text; the rest may depend on the transport.
        std::string error;
        // Set for the lock row, which is run with the edit command alone.
        bool edit_only = false;
    };
    const std::string load = "/TevFeatureApi/load_feature2";
    // An empty error text means that only the failure itself is checked. "*STREAM*" stands for the
    // upload method, which differs between the two commands and is filled in by the loop. A count
    // in after_messages or end_after_messages lets the stream begin before it breaks.
    const std::vector<Row> rows = {
        {"download refused", true, {{"method", load}, {"code", 14}, {"message", "source down"}}, "source down"},
        {"download fails after a message", true,
         {{"method", load}, {"code", 13}, {"message", "source broke"}, {"after_messages", 3}}, "source broke"},
        {"download reset after a message", true, {{"method", load}, {"reset_stream", true}, {"after_messages", 3}},
         ""},
        {"download ends early with OK", true, {{"method", load}, {"end_after_messages", 3}}, ""},
        {"version call refused", true,
         {{"method", "/TevNetworkApi/get_version"}, {"code", 12}, {"message", "no such method"}}, "no such method"},
        {"destination version call refused", false,
         {{"method", "/TevNetworkApi/get_version"}, {"code", 12}, {"message", "no such method"}}, "no such method"},
        {"destination class refused", false,
         {{"method", "/TevStableFeatureClassApi/GetFeatureClassDescription"}, {"code", 14}, {"message", "no class"}},
         "no class"},
        {"destination SRS list refused", false,
         {{"method", "/TevStableSrsApi/ListSrs"}, {"code", 14}, {"message", "no srs"}}, "no srs"},
        {"lock held by another user", false,
         {{"method", "/TevStableLockApi/AcquireLock"}, {"code", 9}, {"message", "Locked by another user"}},
         "Locked by another user", true},
        {"commit refused", false,
         {{"method", "/TevStableCommitsApi/CreateCommit"}, {"code", 7}, {"message", "no commits today"}},
         "no commits today"},
        {"stream refused at once", false, {{"method", "*STREAM*"}, {"code", 3}, {"message", "refused"}}, "refused"},
        {"stream fails after a message", false,
         {{"method", "*STREAM*"}, {"code", 13}, {"message", "broke midway"}, {"after_messages", 2}}, "broke midway"},
        {"stream reset after a message", false, {{"method", "*STREAM*"}, {"reset_stream", true}, {"after_messages", 2}},
         ""},
    };
    PrivateTemp temp;
    GridServers s;
    Commands commands;
    for (const bool edit : {false, true}) {
        for (const auto& row : rows) {
            if (row.edit_only && !edit) continue;
            const std::string what = std::string(edit ? "edit: " : "add: ") + row.name;
            // Works on a copy, because the row is used again for the other command and must keep
            // its placeholder.
            json fault = row.fault;
            if (fault.at("method") == "*STREAM*")
                fault["method"] = edit ? "/TevFeatureApi/update_feature2" : "/TevFeatureApi/create_feature2";
            // Both servers are cleared, since the fault before may have sat on the other side or
            // may not have been reached.
            s.source.clear_faults();
            s.destination.clear_faults();
            (row.on_source ? s.source : s.destination).add_fault(fault);
            s.destination.clear_journal();
            const json before = s.destination.dump();
            auto a = edit ? commands.call("edit_feature", edit_grid(s.source_login, s.target_login, 6000, 6001))
                          : commands.call("add_feature", add_grid(s.source_login, s.target_login, 6000, 60));
            EXPECT_FALSE(a.ok) << what;
            if (!row.error.empty()) {
                EXPECT_NE(a.text.find(row.error), std::string::npos) << what << ": " << a.text;
            }
            const json after = s.destination.dump();
            // Features are counted over all classes, so a half-stored grid would be found even in
            // a class the command did not name.
            std::size_t features_before = 0, features_after = 0;
            for (const auto& c : before.at("featureClasses")) features_before += c.at("features").size();
            for (const auto& c : after.at("featureClasses")) features_after += c.at("features").size();
            EXPECT_EQ(features_after, features_before) << what;
            // The number of features cannot reveal a damaged edit, so the geometry of the edited
            // feature is compared as well. A missing field counts as null on both sides.
            EXPECT_EQ(test_server::seed::dump_feature(after, 6001)->value("geometryStream", json()),
                      test_server::seed::dump_feature(before, 6001)->value("geometryStream", json()))
                << what;
            EXPECT_TRUE(after.at("locks").empty()) << what << ": " << after.at("locks");
            // A commit exists only once the upload was about to start, and
            // then it holds no change; the destination refused the upload, so
            // the answer says so, naming the commit.
            for (std::size_t i = before.at("commits").size(); i < after.at("commits").size(); ++i) {
                // The loop starts at the old number of commits and so sees only those made by this
                // command. For failures ahead of the commit it has nothing to look at.
                const auto commit = test_server::seed::number(after.at("commits")[i].at("id"));
                EXPECT_TRUE(after.at("commitChanges").at(std::to_string(commit)).empty()) << what;
                EXPECT_NE(a.text.find(fmt::format("; commit {} holds no change", commit)), std::string::npos)
                    << what << ": " << a.text;
            }
            // A call not marked done would mean that an upload stream was left open on the server
            // after the command had already answered.
            for (const auto& call : s.destination.journal()) EXPECT_TRUE(call.at("done").get<bool>()) << what;
            EXPECT_TRUE(temp.left().empty()) << what;
        }
    }
    // The program still answers, and the copy goes through without faults.
    s.source.clear_faults();
    s.destination.clear_faults();
    // The servers are the ones that went through all the faults, so this copy also shows that none
    // of them left the source, the destination or the program in a lasting bad state.
    auto a = commands.call("add_feature", add_grid(s.source_login, s.target_login, 6000, 60));
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(grid_difference(s.source.dump(), 6000, s.destination.dump(), json::parse(a.text).get<std::int64_t>()),
              "");
}

// The grid's reply is lost: the call ends OK without a message, or the
// destination stored the grid and a proxy that drops what the server sends
// from the upload on cuts the connection once the server's journal shows the
// call done. The answer says it as the SFS road does, in words, naming the
// commit as one that may hold the grid (after the cut it does).
TEST(SGridCopy, ReplyLostAfterAStoredUploadSaysTheDestinationMayHoldIt) {
    // Runs four combinations, add and edit with a missing reply and with a cut connection. In each
    // the command cannot know whether the grid was stored, and its answer has to admit that.
    PrivateTemp temp;
    for (const bool edit : {false, true}) {
        for (const bool cut : {false, true}) {
            const std::string what = std::string(edit ? "edit" : "add") + (cut ? ", connection cut" : ", no reply");
            GridServers s;
            // The command reaches the destination through the proxy, because its port replaces the
            // server's in the login. The test itself talks to the server directly and can still
            // read the journal and the dump after the cut.
            test_proxy::CuttingProxy proxy(s.destination.port());
            json target = s.target_login;
            target["port"] = proxy.port();
            const std::string stream = edit ? "/TevFeatureApi/update_feature2" : "/TevFeatureApi/create_feature2";
            if (cut) {
                // The delay keeps the reply back for a second, which leaves time to notice the
                // call and stop the replies before one gets through.
                s.destination.add_fault({{"method", stream}, {"delay_ms", 1000}});
            } else {
                s.destination.add_fault({{"method", stream}, {"no_reply", true}});
            }
            Commands commands;
            // The command runs in a second thread because the test has to act while the upload is
            // under way. The future is declared last, so if an assertion ends the test early its
            // destructor waits for the command before the servers and the proxy go.
            auto pending = std::async(std::launch::async, [&] {
                return edit ? commands.call("edit_feature", edit_grid(s.source_login, target, 6000, 6001))
                            : commands.call("add_feature", add_grid(s.source_login, target, 6000, 60));
            });
            if (cut) {
                // Polls the journal up to 6000 times with 5 ms between, so about 30 seconds at the
                // least before giving up. With done false it is enough that the call has appeared;
                // with true the call must also have finished.
                auto call_seen = [&](bool done) {
                    for (int i = 0; i < 6000; ++i) {
                        const auto calls = s.destination.journal(stream);
                        if (!calls.empty() && (!done || calls.front().at("done").get<bool>())) return true;
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    }
                    return false;
                };
                ASSERT_TRUE(call_seen(false)) << what;
                // The order matters. Holding replies before the upload is seen would swallow the
                // answers to earlier calls that the command still needs, and cutting before the
                // call is done could leave the grid unstored.
                proxy.hold_replies();
                ASSERT_TRUE(call_seen(true)) << what;
                proxy.cut();
            }
            const auto a = pending.get();
            ASSERT_FALSE(a.ok) << what;
            const json after = s.destination.dump();
            // The newest commit stands last in the dump, and each round has fresh servers, so this
            // is the commit of the command just run.
            const auto commit = test_server::seed::number(after.at("commits").back().at("id"));
            EXPECT_NE(a.text.find(fmt::format("; the destination may hold it in commit {}: compare again", commit)),
                      std::string::npos)
                << what << ": " << a.text;
            // The text for a refused upload must not appear, as it would claim that the commit is
            // empty when the grid may be in it.
            EXPECT_EQ(a.text.find("holds no change"), std::string::npos) << what << ": " << a.text;
            // An internal name for the failure must not reach the user; the answer has to describe
            // it in words.
            EXPECT_EQ(a.text.find("TransportFailure"), std::string::npos) << what << ": " << a.text;
            if (cut) {
                EXPECT_TRUE(a.text.starts_with("The connection to the server failed: ")) << what << ": " << a.text;
            } else {
                EXPECT_TRUE(a.text.starts_with("code: 'Internal error', message: \"Missing response message.\""))
                    << what << ": " << a.text;
            }
            if (cut) {
                // The server had stored it before the cut.
                if (edit) {
                    // The feature existed before the edit, so the proof of storage is that it now
                    // refers to the new commit.
                    EXPECT_EQ(test_server::seed::number(test_server::seed::dump_feature(after, 6001)->at("commitId")),
                              commit)
                        << what;
                } else {
                    const auto& changes = after.at("commitChanges").at(std::to_string(commit));
                    // For an add the proof is the commit itself: exactly one change, and that one
                    // a creation.
                    ASSERT_EQ(changes.size(), 1U) << what << ": " << changes;
                    EXPECT_EQ(changes[0].at("change"), "created") << what;
                }
            }
            // The lock has to be gone even though the connection that carried the upload was cut.
            EXPECT_TRUE(after.at("locks").empty()) << what << ": " << after.at("locks");
            EXPECT_TRUE(temp.left().empty()) << what;
        }
    }
}

} // namespace
} // namespace dak::catalogue_tests
