// The lock that keeps runs against one destination apart: who holds it, who
// waits for what, and how a run that stops asking lets the next one go.

#include <gtest/gtest.h>

#include <future>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <tev_testing/temp_dir.hpp>

#include "app_test_support.hpp"
#include "dak/app/bridge.hpp"
#include "dak/app/registry.hpp"
#include "dak/app/run_locks.hpp"

namespace dak::app {
// Named, so that its helpers meet no other test's in a unity build.
namespace run_locks_test {
namespace {

using namespace std::chrono_literals;
using Clock = RunLocks::Clock;

// One step of a scenario: who asks (or gives back) at which second, and
// what the lock answers.
struct Step {
    int at;
    std::string run;
    enum { Take, GiveBack } what = Take;
    // For Take, whether the lock is granted; for GiveBack, what give_back returns, which is also
    // true for a run that was only waiting.
    bool granted = false;
    // The purpose given by the run at the head of the line, even if that run has not taken the
    // freed lock yet: at second 6 of the first scenario c is told "purpose of b".
    std::string waits_for = {};
    // Runs in front of the asking one, the holder included: with a holding and b waiting, c gets
    // 2.
    std::size_t ahead = 0;
};

struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

TEST(RunLocks, RunsTakeTheLockInTurnAndAreToldWhatTheyWaitFor) {
    // The lease is 10 seconds and an entry lasts through its full length: a holder that last asked
    // at 0 still blocks at 10 and has lost the lock at 11. Waiting runs lapse alike: b asked last
    // at 1, so c counts it at 8 but not at 12, while a, which asked again at 8, still holds.
    const Scenario scenarios[] = {
        {"a second and a third run wait in line behind the first",
         {{0, "a", Step::Take, true},
          {1, "b", Step::Take, false, "purpose of a", 1},
          {2, "c", Step::Take, false, "purpose of a", 2},
          {3, "a", Step::Take, true},
          {4, "b", Step::Take, false, "purpose of a", 1},
          {5, "a", Step::GiveBack, true},
          // c asks first, but b has been waiting longer.
          {6, "c", Step::Take, false, "purpose of b", 1},
          {6, "b", Step::Take, true},
          {7, "c", Step::Take, false, "purpose of b", 1},
          {8, "b", Step::GiveBack, true},
          {8, "c", Step::Take, true}}},
        {"a holder that stops asking loses the lock after a lease",
         {{0, "a", Step::Take, true},
          {5, "b", Step::Take, false, "purpose of a", 1},
          {10, "b", Step::Take, false, "purpose of a", 1},
          {11, "b", Step::Take, true},
          // The run that stopped asking is behind the one that took over.
          {12, "a", Step::Take, false, "purpose of b", 1}}},
        {"a waiting run that stops asking loses its place",
         {{0, "a", Step::Take, true},
          {1, "b", Step::Take, false, "purpose of a", 1},
          {2, "c", Step::Take, false, "purpose of a", 2},
          {8, "a", Step::Take, true},
          {8, "c", Step::Take, false, "purpose of a", 2},
          {12, "c", Step::Take, false, "purpose of a", 1},
          {13, "a", Step::GiveBack, true},
          {13, "c", Step::Take, true}}},
        {"giving back what is not held says so and changes nothing",
         {{0, "a", Step::GiveBack, false},
          {0, "a", Step::Take, true},
          {1, "b", Step::GiveBack, false},
          {1, "b", Step::Take, false, "purpose of a", 1},
          // A waiting run that gives up leaves the line.
          {2, "b", Step::GiveBack, true},
          {3, "c", Step::Take, false, "purpose of a", 1},
          {4, "a", Step::GiveBack, true},
          {4, "a", Step::GiveBack, false},
          {5, "c", Step::Take, true}}},
    };
    for (const auto& s : scenarios) {
        SCOPED_TRACE(s.name);
        RunLocks locks(10s);
        const auto start = Clock::now();
        for (const auto& step : s.steps) {
            SCOPED_TRACE("second " + std::to_string(step.at) + ", run " + step.run);
            // Time is computed and passed in, so a scenario of 13 seconds runs without sleeping.
            const auto now = start + std::chrono::seconds(step.at);
            if (step.what == Step::GiveBack) {
                EXPECT_EQ(locks.give_back("dest", step.run), step.granted);
                continue;
            }
            const RunLockAnswer a = locks.take("dest", step.run, "purpose of " + step.run, now);
            EXPECT_EQ(a.granted, step.granted);
            EXPECT_EQ(a.waits_for, step.waits_for);
            EXPECT_EQ(a.ahead, step.ahead);
        }
    }
}

// The commands as the page calls them, through the bridge.
struct Program {
    tev_testing::TempDir dir{"dak-run-locks"};
    std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
    Runtime runtime{2};
    std::unique_ptr<Bridge> bridge;

    explicit Program(Clock::duration lease) {
        register_run_lock_commands(*registry, std::make_shared<RunLocks>(lease));
        // The bridge is made once the lock commands are in the registry. It uses the runtime's
        // context, so it is declared last and destroyed first.
        bridge = std::make_unique<Bridge>(registry, runtime.context(), dir.path());
    }
    Answer call(const std::string& command, Json args) { return testing::call(*bridge, command, std::move(args)); }
};

Json login(std::string host, unsigned port, std::string user) {
    Json l = testing::login_json();
    l["host"] = std::move(host);
    l["port"] = port;
    l["user"] = std::move(user);
    return l;
}

Json lock_args(Json login, std::string run, std::string purpose = "a migration") {
    return Json{{"login", std::move(login)}, {"payload", {{"run", std::move(run)}, {"purpose", std::move(purpose)}}}};
}

Json granted() { return Json{{"granted", true}}; }
Json waits(std::string what, unsigned ahead) { return Json{{"granted", false}, {"waitsFor", std::move(what)}, {"ahead", ahead}}; }

TEST(RunLockCommands, OneRunPerDestinationServerAndUser) {
    // An hour is far longer than the test runs, so r1 keeps the lock without asking again.
    Program p(1h);
    const Json dest = login("db.example", 7000, "ann");
    ASSERT_EQ(Json::parse(p.call("lock_destination", lock_args(dest, "r1", "Migration from A started 10:00")).text), granted());

    struct Case {
        std::string name;
        Json login;
        Json expected;
    };
    // A destination is told apart by host, port and user, and the host's letter case does not
    // count: DB.Example meets the lock of db.example, while port 7001 or user bob gets a lock of
    // its own.
    const Case cases[] = {
        {"the same destination", dest, waits("Migration from A started 10:00", 1)},
        {"the host in other letters", login("DB.Example", 7000, "ann"), waits("Migration from A started 10:00", 1)},
        {"another user of the server", login("db.example", 7000, "bob"), granted()},
        {"another port", login("db.example", 7001, "ann"), granted()},
        {"another host", login("db2.example", 7000, "ann"), granted()},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = "other" + std::to_string(n++);
        const Answer a = p.call("lock_destination", lock_args(c.login, run));
        // Having to wait is a normal answer and not an error, so ok is true for the cases that are
        // not granted too.
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(Json::parse(a.text), c.expected);
        // Takes the run out of the line again. If other0 stayed, the second case would find two
        // runs ahead of it and not one.
        EXPECT_TRUE(p.call("unlock_destination", lock_args(c.login, run)).ok);
    }
    EXPECT_EQ(Json::parse(p.call("unlock_destination", lock_args(dest, "r1")).text), Json({{"held", true}}));
    // The second unlock is not an error: it answers that nothing was held. After it r2 gets the
    // lock at once, so no run of the cases above is left in line.
    EXPECT_EQ(Json::parse(p.call("unlock_destination", lock_args(dest, "r1")).text), Json({{"held", false}}));
    EXPECT_EQ(Json::parse(p.call("lock_destination", lock_args(dest, "r2")).text), granted());
}

TEST(RunLockCommands, ARunThatStopsAskingReleasesTheLock) {
    Program p(300ms);
    const Json dest = login("db.example", 7000, "ann");
    ASSERT_EQ(Json::parse(p.call("lock_destination", lock_args(dest, "gone", "the run that dies")).text), granted());
    ASSERT_EQ(Json::parse(p.call("lock_destination", lock_args(dest, "next")).text), waits("the run that dies", 1));
    // The waiting run keeps asking, the holder does not, until its lease is over.
    Json answer;
    // Up to 100 rounds of 50 ms, at least 5 seconds in all, for a lease of 300 ms. The pause is
    // shorter than the lease, so the waiting run keeps its place while the holder's runs out.
    for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(50ms);
        answer = Json::parse(p.call("lock_destination", lock_args(dest, "next")).text);
        if (answer == granted()) break;
    }
    EXPECT_EQ(answer, granted());
}

// A window closed during an upload leaves the upload running in the
// program: the next run waits until it has ended, even after the lease.
TEST(RunLockCommands, AWriteInFlightKeepsTheLockOfARunThatStoppedAsking) {
    tev_testing::TempDir dir{"dak-run-locks-write"};
    auto registry = std::make_shared<CommandRegistry>();
    // An upload that takes its time, and one that fails at once: both are counted until they end.
    registry->add("add_feature", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        // Two seconds outlast the 700 ms pause below, which in turn is longer than the lease of
        // 200 ms, so the lock is asked for while the upload still runs.
        asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
        co_await timer.async_wait(asio::use_awaitable);
        co_return Json(7);
    });
    registry->add("add_colormap", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        co_return tev_helper::fail(std::string("refused"));
    });
    register_run_lock_commands(*registry, std::make_shared<RunLocks>(200ms));
    Runtime runtime{2};
    Bridge bridge(registry, runtime.context(), dir.path());
    const Json dest = login("db.example", 7000, "ann");
    const auto lock = [&](const std::string& run) {
        return Json::parse(testing::call(bridge, "lock_destination", lock_args(dest, run, "run " + run)).text);
    };
    ASSERT_EQ(lock("gone"), granted());
    // A write that fails has to be taken off the count too: if it stayed, the lock of "gone" would
    // not lapse and the last loop would never be granted.
    EXPECT_FALSE(testing::call(bridge, "add_colormap", Json{{"login", dest}, {"payload", Json::object()}}).ok);
    // Runs on its own thread because the call blocks until the upload is answered, and the test
    // has to ask for the lock meanwhile. The destination being written to is targetLogin;
    // sourceLogin names another host.
    auto upload = std::async(std::launch::async, [&] {
        return testing::call(bridge, "add_feature",
                             Json{{"sourceLogin", login("src.example", 7000, "ann")}, {"targetLogin", dest}, {"payload", 1}});
    });
    // Well past the lease, the upload still running: the lock stays with the run that sent it.
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(lock("next"), waits("run gone", 1));
    // Waits for the upload to end. Only then can the lock lapse, and the loop below asks until it
    // does.
    EXPECT_EQ(upload.get(), Answer::success("7"));
    Json answer;
    for (int i = 0; i < 100 && answer != granted(); ++i) {
        answer = lock("next");
        if (answer != granted()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(answer, granted());
}

TEST(RunLockCommands, ArgumentsThatAreNotARunAreRefusedInWords) {
    Program p(1h);
    const Json dest = login("db.example", 7000, "ann");
    struct Case {
        std::string name;
        std::string command;
        Json args;
        std::string expected;
    };
    // A valid request with just `run` taken out, so nothing else can cause the refusal.
    Json no_run = lock_args(dest, "x");
    no_run["payload"].erase("run");
    // `expected` is a piece of the answer, found anywhere in it. The long purpose is one byte over
    // the limit, hence the 1001 in its text.
    const Case cases[] = {
        {"no run", "lock_destination", no_run, "`run` is missing or not a string"},
        {"an empty run", "lock_destination", lock_args(dest, ""), "`run` is empty"},
        {"a purpose too long", "lock_destination", lock_args(dest, "x", std::string(kRunPurposeLimit + 1, 'p')),
         "`purpose` is 1001 bytes long, at most 1000 are taken"},
        {"a payload that is no object", "unlock_destination", Json{{"login", dest}, {"payload", 3}}, "not an object"},
        {"no login", "unlock_destination", Json{{"payload", {{"run", "x"}}}}, "login"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = p.call(c.command, c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_NE(a.text.find(c.expected), std::string::npos) << a.text;
    }
    // None of them took the lock.
    EXPECT_EQ(Json::parse(p.call("lock_destination", lock_args(dest, "y")).text), granted());
}

} // namespace
} // namespace run_locks_test
} // namespace dak::app
