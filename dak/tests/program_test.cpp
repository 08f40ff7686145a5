// The program as a whole: started as a process, headless with the loopback
// host, in its window under Xvfb, and with its credential store on a real
// Secret Service in a private D-Bus session.

#include <filesystem>
#include <fstream>
#include <regex>

#include <csignal>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tev_testing/child_process.hpp>
#include <tev_testing/temp_dir.hpp>
#include <tev_testing/test_certs.hpp>

#include "http_client.hpp"
#include "test_server/fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dak::app::testing::http;
using dak::app::testing::invoke_body;
using dak::app::testing::Request;
using Json = nlohmann::json;

bool on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "";
    std::size_t start = 0;
    while (start <= p.size()) {
        auto end = p.find(':', start);
        std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

struct Program {
    tev_testing::TempDir dir{"ferrox-program"};
    tev_testing::ChildOptions options() const {
        tev_testing::ChildOptions o;
        o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
        o.env["HOME"] = (dir / "home").string();
        // GTK would otherwise start an accessibility bus that outlives the test.
        o.env["NO_AT_BRIDGE"] = "1";
        o.env["GTK_A11Y"] = "none";
        return o;
    }
    // The projection data go to one place per test, not a new directory per start.
    std::vector<std::string> args(std::vector<std::string> more) const {
        more.push_back("--test-gdal-target=" + (dir / "proj").string());
        return more;
    }
};

TEST(ProgramHeadless, ServesThePageAndTheBridgeOnLoopbackWithoutADisplay) {
    Program p;
    auto options = p.options();
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "OPENTELEMETRY"};
    // Warnings for the user are shown only when asked for, inside the span
    // of their command, which names the server.
    options.env["LOGGING"] = "warn";
    options.env["NO_COLOR"] = "1";
    tev_testing::ChildProcess ferrox(FERROX_PROGRAM, p.args({"--http-host", "--test-credential-store=memory"}),
                                     options);
    auto line = ferrox.wait_for_line(std::regex(R"(^http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/index\.html$)"));
    const auto port = static_cast<std::uint16_t>(std::stoi(line.groups[1]));
    const std::string token = line.groups[2];
    ferrox.wait_for_line(std::regex("loopback host listening on http://127\\.0\\.0\\.1:" + line.groups[1] + "/$"));

    auto page = http(port, Request{"GET", "/" + token + "/index.html"});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("__ferrox/bridge.js"), std::string::npos);
    EXPECT_EQ(http(port, Request{"GET", "/index.html"}).status, 403);

    auto invoke = [&](const std::string& command, const Json& args) {
        auto reply = http(port, Request{"POST", "/" + token + "/__ferrox/invoke", "",
                                        "http://127.0.0.1:" + line.groups[1], "application/json",
                                        invoke_body(command, args)});
        EXPECT_EQ(reply.status, 200) << command;
        return Json::parse(reply.body);
    };
    // A call nested 10,000 levels deep is refused, and the program answers
    // the calls after it.
    auto deep = http(port, Request{"POST", "/" + token + "/__ferrox/invoke", "", "", "application/json",
                                   R"({"command":"x","args":)" + std::string(10000, '[') + std::string(10000, ']') +
                                       "}"});
    EXPECT_EQ(deep.status, 400);
    EXPECT_EQ(deep.body, "JSON nested deeper than 256 levels\n");
    EXPECT_EQ(invoke("check_login", Json{{"login", Json::object()}})["ok"], false);
    // A class the tree cannot show is left out with a warning the user can see.
    test_server::TestServer server({.seed = "source", .tls = true});
    const Json login{{"host", server.host()},       {"port", server.port()},
                     {"user", "tester"},            {"password", "secret"},
                     {"certPath", tev_testing::TestCerts::get().ca.pem.string()},
                     {"useProxy", false},           {"proxyUrl", nullptr}};
    EXPECT_EQ(invoke("list_feature_tree", Json{{"login", login}})["ok"], true);
    EXPECT_EQ(invoke("credential_store_put", Json{{"key", "4/password"}, {"secret", "hunter2"}}),
              (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("credential_store_get", Json{{"key", "4/password"}}), (Json{{"ok", true}, {"value", "hunter2"}}));
    auto rid = invoke("plugin:store|load", Json{{"path", "persistance.json"}, {"autoSave", true}})["value"];
    EXPECT_EQ(invoke("plugin:store|set", Json{{"rid", rid}, {"key", "gui"}, {"value", {{"theme", "dark"}}}})["ok"],
              true);

    fs::path file = p.dir / "config" / "ferrox" / "persistance.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string stored = tev_testing::read_file(file);
    EXPECT_EQ(stored, R"({"gui":{"theme":"dark"}})");
    EXPECT_EQ(stored.find("hunter2"), std::string::npos) << "secrets never go into the settings file";

    auto status = ferrox.stop();
    EXPECT_TRUE(status.success()) << status.describe();
    // The token went to standard output only; secrets went nowhere.
    EXPECT_EQ(ferrox.stderr_text().find(token), std::string::npos);
    EXPECT_EQ(ferrox.stderr_text().find("hunter2"), std::string::npos);
    EXPECT_EQ(ferrox.stdout_text().find("hunter2"), std::string::npos);
    EXPECT_NE(ferrox.stderr_text().find("left out of the feature tree"), std::string::npos) << ferrox.stderr_text();
    // A time-stamped line inside the command's span, which names the server
    // but not the password.
    EXPECT_TRUE(std::regex_search(ferrox.stderr_text(),
                                  std::regex(R"((^|\n)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN )"
                                             R"(list_feature_tree\{login=tester@127\.0\.0\.1:\d+\}: )")))
        << ferrox.stderr_text();
    EXPECT_EQ(ferrox.stderr_text().find("secret"), std::string::npos);
}

// A real browser shows the page through the loopback host, and the page's
// settings read goes through the bridge: the stored footer offset arrives.
TEST(ProgramHeadless, ChromiumRendersThePageThroughTheLoopbackHost) {
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    Program p;
    p.dir.write_file("config/ferrox/persistance.json", R"({"gui":{"theme":"light","footerOffset":42}})");
    auto options = p.options();
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    tev_testing::ChildProcess ferrox(FERROX_PROGRAM, p.args({"--http-host", "--test-credential-store=memory"}),
                                     options);
    auto line = ferrox.wait_for_line(std::regex(R"(^http://127\.0\.0\.1:\d+/[0-9a-f]{64}/index\.html$)"));
    auto r = tev_testing::run("/usr/bin/chromium",
                              {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                               "--disable-component-update", "--no-first-run",
                               "--user-data-dir=" + (p.dir / "chromium").string(), "--virtual-time-budget=5000",
                               "--dump-dom", line.line},
                              options, std::chrono::seconds(90));
    ASSERT_TRUE(r.status.success()) << r.status.describe() << r.stderr_text;
    EXPECT_NE(r.stdout_text.find("class=\"frame\""), std::string::npos) << r.stdout_text.substr(0, 2000);
    EXPECT_NE(r.stdout_text.find("--footer-offset: 42px"), std::string::npos) << r.stdout_text.substr(0, 2000);
}

TEST(ProgramStartup, FailuresExitWithTheirTextsAndCodes) {
    Program p;
    auto plain = p.dir.write_file("plain-file", "x");
    auto options = p.options();
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto r = tev_testing::run(FERROX_PROGRAM, {"--http-host", "--test-gdal-target=" + plain.string()}, options);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 101);
    EXPECT_TRUE(r.stderr_text.starts_with("Failed to setup gdal: Couldn't create the directory")) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "") << "no window, no host before the data are ready";

    r = tev_testing::run(FERROX_PROGRAM, {"--no-such-flag"}, options);
    EXPECT_EQ(r.status.code, 2);
    EXPECT_NE(r.stderr_text.find("usage: ferrox"), std::string::npos);

    // A window without a display cannot be built; the text says what to do.
    r = tev_testing::run(FERROX_PROGRAM, p.args({"--test-credential-store=memory"}), options);
    EXPECT_EQ(r.status.code, 101);
    EXPECT_TRUE(r.stderr_text.starts_with("running the application failed: cannot open the display")) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find("--http-host"), std::string::npos) << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "");
}

// --help (and -h) answer on standard output, succeed, and name every option
// the program accepts, wherever it stands among the others.
TEST(ProgramStartup, HelpListsEveryOptionAndSucceeds) {
    Program p;
    auto options = p.options();
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    const std::vector<std::string> every_option = {
        "--help",           "--http-host[=PORT]",    "--test-credential-store=memory", "--test-gdal-target=DIR",
        "--test-self-test=FILE", "--test-snapshot=FILE", "--test-self-test-login=FILE", "--test-window-label=LABEL"};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                                                 std::vector<std::string>{"--http-host", "--help"}}) {
        auto r = tev_testing::run(FERROX_PROGRAM, args, options);
        EXPECT_TRUE(r.status.success()) << args[0] << ": " << r.status.describe() << r.stderr_text;
        EXPECT_TRUE(r.stdout_text.starts_with("usage: ferrox")) << r.stdout_text;
        EXPECT_EQ(r.stderr_text, "");
        for (const auto& option : every_option) {
            EXPECT_NE(r.stdout_text.find(option), std::string::npos) << option << " missing from\n" << r.stdout_text;
        }
        EXPECT_FALSE(std::filesystem::exists(p.dir / "proj")) << "help starts nothing";
    }
}

// With the host and a DISPLAY that names no server (a stale one over ssh),
// the program keeps serving the page instead of ending.
TEST(ProgramHeadless, ADisplayThatCannotBeOpenedLeavesTheHostServing) {
    Program p;
    auto options = p.options();
    options.env["DISPLAY"] = ":97";
    options.unset_env = {"WAYLAND_DISPLAY"};
    tev_testing::ChildProcess ferrox(FERROX_PROGRAM, p.args({"--http-host", "--test-credential-store=memory"}),
                                     options);
    auto line = ferrox.wait_for_line(std::regex(R"(^http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/index\.html$)"));
    ferrox.wait_for_line(std::regex("no display: open the page's address"));
    const auto port = static_cast<std::uint16_t>(std::stoi(line.groups[1]));
    EXPECT_EQ(http(port, Request{"GET", "/" + line.groups[2] + "/index.html"}).status, 200);
    auto status = ferrox.stop();
    EXPECT_TRUE(status.success()) << status.describe() << ferrox.stderr_text();
}

// A stop signal that lands on any thread of the headless program ends it
// cleanly, also on a thread a shared library started before main without
// blocking the signal (the web engine's JavaScript runtime starts one): a
// process-wide SIGTERM may be delivered to such a thread.
TEST(ProgramHeadless, AStopSignalOnAnyThreadEndsItCleanly) {
    Program p;
    auto options = p.options();
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    tev_testing::ChildProcess ferrox(FERROX_PROGRAM, p.args({"--http-host", "--test-credential-store=memory"}),
                                     options);
    ferrox.wait_for_line(std::regex("no display: open the page's address"));
    const pid_t pid = ferrox.pid();
    pid_t target = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        if (tid == pid) continue;
        std::ifstream status(task.path() / "status");
        std::uint64_t blocked = ~std::uint64_t{0};
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("SigBlk:")) blocked = std::stoull(line.substr(7), nullptr, 16);
        }
        if ((blocked & (std::uint64_t{1} << (SIGTERM - 1))) == 0) {
            target = tid;
            break;
        }
    }
    if (target == 0) GTEST_SKIP() << "no thread of the program leaves SIGTERM unblocked";
    ASSERT_EQ(::syscall(SYS_tgkill, pid, target, SIGTERM), 0);
    auto status = ferrox.wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << "the program did not end";
    EXPECT_TRUE(status->success()) << status->describe() << ferrox.stderr_text();
}

class ProgramWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!on_path("xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed (scripts/setup.sh installs it)";
    }
};

TEST_F(ProgramWindow, OpensMainShowsThePageAndAnswersThroughTheBridge) {
    Program p;
    const char* binary_dir = std::getenv("FERROX_BINARY_DIR");
    fs::path shot = fs::path(binary_dir ? binary_dir : p.dir.path().c_str()) / "dak" / "ferrox-window.png";
    fs::create_directories(shot.parent_path());
    fs::remove(shot);
    fs::path report = p.dir / "report.json";
    test_server::TestServer server({.seed = "source", .tls = true});
    fs::path login = p.dir / "login.json";
    std::ofstream(login) << Json{{"host", server.host()}, {"port", server.port()}, {"user", "tester"},
                                 {"password", "secret"}, {"certPath", tev_testing::TestCerts::get().ca.pem.string()},
                                 {"useProxy", false}, {"proxyUrl", nullptr}}
                                .dump();
    auto r = tev_testing::run("xvfb-run",
                              {"-a", "-s", "-screen 0 1024x768x24", FERROX_PROGRAM,
                               "--test-credential-store=memory", "--test-self-test=" + report.string(),
                               "--test-self-test-login=" + login.string(),
                               "--test-snapshot=" + shot.string(), "--test-gdal-target=" + (p.dir / "proj").string()},
                              p.options(), std::chrono::seconds(120));
    ASSERT_TRUE(r.status.success()) << r.status.describe() << "\n" << r.stderr_text;
    Json got = Json::parse(tev_testing::read_file(report));
    EXPECT_EQ(got["windowTitle"], "Ferrox 3.18.1");
    EXPECT_EQ(got["label"], "main");
    EXPECT_EQ(got["width"], 800);
    EXPECT_EQ(got["height"], 600);
    const Json& page = got["page"];
    ASSERT_TRUE(page.is_object()) << got.dump(2);
    EXPECT_EQ(page["location"], "ferrox://app/index.html");
    EXPECT_EQ(page["hasBridge"], true);
    EXPECT_GE(page["rootChildren"].get<int>(), 1) << "the front end rendered itself";
    EXPECT_GT(page["styleSheets"][0].get<int>(), 0) << "the style sheet was served and applied";
    // Round trips through the page's own bridge: a login checked against a
    // real storage server, and failures that come back as strings.
    EXPECT_EQ(page["checkLogin"], Json::parse(R"({"ok":true,"value":null})")) << page.dump(2);
    EXPECT_EQ(server.journal("/TevStableUserApi/ListOwners").size(), 1u);
    EXPECT_EQ(page["checkLoginUnreachable"]["ok"], false);
    EXPECT_EQ(page["checkLoginUnreachable"]["errorType"], "string");
    EXPECT_EQ(page["checkLoginUnreachable"]["error"], "transport error: cannot connect to 127.0.0.1:1: Connection refused");
    EXPECT_EQ(page["unknown"]["error"], "Command no_such_command not found");
    EXPECT_EQ(page["setTitle"]["error"], "plugin:window|set_title not allowed on window \"main\"");
    EXPECT_EQ(page["storeEntries"]["value"], Json::parse(R"([["selfTest",{"n":1}]])"));
    // A call nested 10,000 levels deep is refused; the program lives on.
    EXPECT_EQ(page["deep"], "bridge: JSON nested deeper than 256 levels");
    ASSERT_EQ(page["parallel"].size(), 3u);
    EXPECT_EQ(page["parallel"][2]["error"],
              "invalid args `login` for command `add_srs`: command add_srs missing required key login");
    EXPECT_EQ(page["windowOpened"], false);
    EXPECT_EQ(page["locationAfterNavigation"], "ferrox://app/index.html");
    fs::path file = p.dir / "config" / "ferrox" / "persistance.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The snapshot stays in the build directory as a test artefact.
    ASSERT_TRUE(fs::exists(shot));
    EXPECT_GT(fs::file_size(shot), 1000u);
    EXPECT_EQ(tev_testing::read_file(shot).substr(1, 3), "PNG");
}

TEST_F(ProgramWindow, AWindowNotLabelledMainStopsTheProgram) {
    Program p;
    auto r = tev_testing::run("xvfb-run",
                              {"-a", FERROX_PROGRAM, "--test-credential-store=memory", "--test-window-label=other",
                               "--test-gdal-target=" + (p.dir / "proj").string()},
                              p.options(), std::chrono::seconds(120));
    EXPECT_EQ(r.status.code, 101) << r.status.describe();
    EXPECT_NE(r.stderr_text.find("Missing main window"), std::string::npos) << r.stderr_text;
}

TEST(ProgramCredentials, WithoutASecretServiceEveryCallFailsClearly) {
    tev_testing::ChildOptions o;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ferrox-test-bus";
    auto told = tev_testing::run(FERROX_CREDENTIAL_PROBE, {"status"}, o);
    EXPECT_TRUE(told.stdout_text.starts_with("memory: The credential store (Secret Service) is not available: "))
        << told.stdout_text << told.stderr_text;
    for (std::vector<std::string> args : {std::vector<std::string>{"put", "1/password", "pw"},
                                          std::vector<std::string>{"get", "1/password"},
                                          std::vector<std::string>{"remove", "1/password"}}) {
        auto r = tev_testing::run(FERROX_CREDENTIAL_PROBE, args, o);
        EXPECT_EQ(r.status.code, 1) << args[0];
        EXPECT_TRUE(r.stderr_text.starts_with("The credential store (Secret Service) is not available: "))
            << r.stderr_text;
        EXPECT_EQ(r.stderr_text.find("pw\n"), std::string::npos);
    }
}

// Without a Secret Service the program keeps the passwords for its own run:
// every call succeeds, the page learns why they will not be remembered, the
// log says it once, and no secret reaches the settings file or any output.
TEST(ProgramCredentials, WithoutASecretServicePasswordsLastTheRunAndThePageIsTold) {
    Program p;
    auto options = p.options();
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/ferrox-test-bus";
    // The log line is a warning: shown when warnings are asked for.
    options.env["LOGGING"] = "warn";
    tev_testing::ChildProcess ferrox(FERROX_PROGRAM, p.args({"--http-host"}), options);
    auto line = ferrox.wait_for_line(std::regex(R"(^http://127\.0\.0\.1:(\d+)/([0-9a-f]{64})/index\.html$)"));
    const auto port = static_cast<std::uint16_t>(std::stoi(line.groups[1]));
    auto invoke = [&](const std::string& command, const Json& args) {
        auto reply = http(port, Request{"POST", "/" + line.groups[2] + "/__ferrox/invoke", "",
                                        "http://127.0.0.1:" + line.groups[1], "application/json",
                                        invoke_body(command, args)});
        EXPECT_EQ(reply.status, 200) << command;
        return Json::parse(reply.body);
    };
    // Asked before any secret was stored, and again after: the same answer.
    for (int round = 0; round < 2; ++round) {
        auto status = invoke("credential_store_status", Json::object());
        ASSERT_EQ(status["ok"], true) << status.dump();
        EXPECT_EQ(status["value"]["persistent"], false);
        EXPECT_TRUE(status["value"]["reason"].get<std::string>().starts_with(
            "The credential store (Secret Service) is not available: "))
            << status.dump();
        if (round == 0) {
            EXPECT_EQ(invoke("credential_store_get", Json{{"key", "9/password"}}), (Json{{"ok", true}, {"value", nullptr}}));
            EXPECT_EQ(invoke("credential_store_put", Json{{"key", "9/password"}, {"secret", "hunter2"}}),
                      (Json{{"ok", true}, {"value", nullptr}}));
            EXPECT_EQ(invoke("credential_store_put", Json{{"key", "9/proxyPassword"}, {"secret", "p2"}}),
                      (Json{{"ok", true}, {"value", nullptr}}));
        }
    }
    EXPECT_EQ(invoke("credential_store_get", Json{{"key", "9/password"}}), (Json{{"ok", true}, {"value", "hunter2"}}));
    EXPECT_EQ(invoke("credential_store_remove", Json{{"key", "9/password"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("credential_store_get", Json{{"key", "9/password"}}), (Json{{"ok", true}, {"value", nullptr}}));
    EXPECT_EQ(invoke("credential_store_get", Json{{"key", "9/proxyPassword"}}), (Json{{"ok", true}, {"value", "p2"}}));

    auto status = ferrox.stop();
    EXPECT_TRUE(status.success()) << status.describe();
    const std::string err = ferrox.stderr_text();
    std::size_t said = 0;
    for (auto at = err.find("passwords are kept in memory"); at != std::string::npos;
         at = err.find("passwords are kept in memory", at + 1)) {
        ++said;
    }
    EXPECT_EQ(said, 1u) << err;
    for (const std::string secret : {"hunter2", "p2\n", "\"p2\""}) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(ferrox.stdout_text().find(secret), std::string::npos) << secret;
    }
    EXPECT_FALSE(fs::exists(p.dir / "config" / "ferrox" / "persistance.json")) << "no file holds them either";
}

// A real Secret Service: the program says the passwords are remembered.
TEST(ProgramCredentials, RoundTripThroughGnomeKeyringInAPrivateSession) {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
        GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
    }
    tev_testing::TempDir home("ferrox-keyring");
    tev_testing::ChildOptions o;
    o.env["HOME"] = home.path().string();
    o.env["XDG_DATA_HOME"] = (home / "data").string();
    o.env["XDG_RUNTIME_DIR"] = home.path().string();
    o.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"};
    const std::string probe = FERROX_CREDENTIAL_PROBE;
    // The daemon runs in the session's foreground and is stopped before the
    // session ends, so nothing outlives the test.
    const std::string script =
        "printf 'ferrox-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
        "kr=$!\nsleep 1\n" +
        probe + " status\n" + probe + " get 7/password\n" + probe + " put 7/password 'pw with space'\n" + probe + " get 7/password\n" +
        probe + " put 7/password second\n" + probe + " get 7/password\n" + probe + " remove 7/password\n" + probe +
        " remove 7/password\n" + probe + " get 7/password\n" + "kill $kr\nwait $kr 2>/dev/null\nexit 0\n";
    auto r = tev_testing::run("dbus-run-session", {"--", "sh", "-c", script}, o, std::chrono::seconds(90));
    EXPECT_TRUE(r.status.success()) << r.status.describe() << r.stderr_text;
    EXPECT_EQ(r.stdout_text, "persistent\n<none>\nok\npw with space\nok\nsecond\nok\nok\n<none>") << r.stderr_text;
}

}  // namespace
