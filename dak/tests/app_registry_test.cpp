/*
 * Sends commands through a Bridge and compares the answers, mostly by their exact text. Each test
 * owns a Fixture whose registry holds the credential commands and the commands without a body;
 * some tests add coroutine bodies of their own under new names. A call runs on the fixture's
 * runtime while the calling thread blocks in the helper until the answer arrives. The bridge is
 * made on first use by b() and shares the registry with the fixture.
 */
#include <atomic>
#include <set>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <tev_testing/temp_dir.hpp>

#include "app_test_support.hpp"
#include "dak/app/credential_store.hpp"
#include "dak/app/registry.hpp"

namespace dak::app {
namespace {

using testing::call;
using testing::login_json;

// Members are destroyed in reverse order: the bridge goes first, then the runtime whose context it
// was given, then the registry, and the temporary directory last.
struct Fixture {
    tev_testing::TempDir dir{"dak-registry"};
    std::shared_ptr<CommandRegistry> registry = std::make_shared<CommandRegistry>();
    Runtime runtime{4};
    std::unique_ptr<Bridge> bridge;

    Fixture() {
        register_credential_commands(*registry, std::make_shared<MemoryCredentialStore>());
        register_unsupported_commands(*registry);
    }
    Bridge& b() {
        if (!bridge) bridge = std::make_unique<Bridge>(registry, runtime.context(), dir.path());
        return *bridge;
    }
};

TEST(AppRegistry, AllProgramCommandsAreRegisteredAndAnswerNotSupportedYet) {
    Fixture f;
    ASSERT_EQ(program_command_names().size(), 22u);
    for (auto name : program_command_names()) {
        ASSERT_NE(f.registry->find(name), nullptr) << name;
        // A superset of the keys: whichever logins a command reads, it finds them, so the answer
        // comes from the missing body and not from an argument check.
        Json args = {{"login", login_json()}, {"sourceLogin", login_json()}, {"targetLogin", login_json()},
                     {"payload", 7}};
        Answer a = call(f.b(), std::string(name), args);
        EXPECT_FALSE(a.ok) << name << ": a command without a body must never succeed";
        EXPECT_EQ(a.text, not_supported_text(name));
    }
}

TEST(AppRegistry, NamesAreMatchedExactly) {
    Fixture f;
    struct Case {
        std::string name;
        std::string expected;
    };
    // The name comes back in the answer exactly as it was sent. For "check_login " that gives two
    // blanks before "not found": the one in the name and the one in the text.
    const Case cases[] = {
        {"Check_login", "Command Check_login not found"},
        {"check_login ", "Command check_login  not found"},
        {"CHECK_LOGIN", "Command CHECK_LOGIN not found"},
        {"", "Command  not found"},
        {"edit_moma", "Command edit_moma not found"},
    };
    for (const auto& c : cases) {
        Answer a = call(f.b(), c.name, Json::object());
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.expected);
    }
}

TEST(AppRegistry, ArgumentsAreReadInTableOrderAndStopAtTheFirstFailure) {
    Fixture f;
    struct Case {
        std::string command;
        std::optional<Json> args;
        std::string expected;
    };
    // An empty object for add_srs lacks both login and payload, yet only login is named, because
    // reading stops there. With login present the next error names payload. For add_feature
    // payload is given and targetLogin is not, so targetLogin is named. An array has no keys and
    // is answered like an object without login, while a call with no JSON at all has its own text.
    const Case cases[] = {
        {"list_srs", Json::object(),
         "invalid args `login` for command `list_srs`: command list_srs missing required key login"},
        {"add_srs", Json::object(),
         "invalid args `login` for command `add_srs`: command add_srs missing required key login"},
        {"add_srs", Json{{"login", login_json()}},
         "invalid args `payload` for command `add_srs`: command add_srs missing required key payload"},
        {"add_feature", Json{{"sourceLogin", login_json()}, {"payload", 1}},
         "invalid args `targetLogin` for command `add_feature`: command add_feature missing required key targetLogin"},
        {"list_srs", Json::array(),
         "invalid args `login` for command `list_srs`: command list_srs missing required key login"},
        {"list_srs", std::nullopt,
         "invalid args `login` for command `list_srs`: command list_srs expected a value for key login but the IPC "
         "call used a bytes payload"},
        // Members a command does not read are ignored.
        {"check_login", Json{{"login", login_json()}, {"payload", 1}}, "`check_login` is not supported yet"},
    };
    for (const auto& c : cases) {
        Answer a = call(f.b(), c.command, c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, c.expected) << c.command;
    }
}

TEST(AppRegistry, ABadLoginIsRefusedWithTheRecordReadersMessageAndNoPassword) {
    Fixture f;
    Json login = login_json();
    // A number where a string belongs makes the reader refuse the record, and its digits are easy
    // to look for in the error text.
    login["password"] = 12345;
    Answer a = call(f.b(), "list_srs", Json{{"login", login}});
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("invalid args `login` for command `list_srs`: ")) << a.text;
    EXPECT_EQ(a.text.find("12345"), std::string::npos) << a.text;
}

// The frame turns everything a body can do into exactly one answer.
TEST(AppDispatch, ErrorsExceptionsAndUnwritableResultsBecomeErrorTexts) {
    Fixture f;
    f.registry->add("fails", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        // The context is wrapped around the cause, and the answer shows the outermost message
        // only: "inner cause" does not reach the caller.
        tev_helper::Error e("inner cause");
        e.context("outer message");
        co_return tev_helper::fail(std::move(e));
    });
    // The co_return after the throw is never reached, but it makes the lambda a coroutine. Without
    // it the lambda would be a plain function that throws while being called, not when its
    // awaitable is awaited.
    f.registry->add("throws", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        throw std::logic_error("broken invariant");
        co_return Json(nullptr);
    });
    // An int has no what(), so the answer can only say "unknown exception".
    f.registry->add("throws_early", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        throw 42;
        co_return Json(nullptr);
    });
    // The bytes are not valid UTF-8. The body itself succeeds, and the failure comes later, when
    // the result is written out as text.
    f.registry->add("bad_utf8", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        co_return Json(std::string("\xff\xfe"));
    });
    f.registry->add("works", [](const records::CommandArgs& args) -> asio::awaitable<CommandResult> {
        co_return Json{{"echo", *args.json()}, {"n", 5}};
    });
    Answer a = call(f.b(), "fails", Json::object());
    EXPECT_EQ(a, Answer::failure("outer message"));
    a = call(f.b(), "throws", Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, "command throws failed: broken invariant");
    a = call(f.b(), "throws_early", Json::object());
    EXPECT_EQ(a, Answer::failure("command throws_early failed: unknown exception"));
    a = call(f.b(), "bad_utf8", Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_TRUE(a.text.starts_with("JSON error: ")) << a.text;
    a = call(f.b(), "works", Json{{"x", 1}});
    EXPECT_EQ(a, Answer::success(R"({"echo":{"x":1},"n":5})"));
    // The program goes on answering after all of that.
    a = call(f.b(), "credential_store_get", Json{{"key", "1/password"}});
    EXPECT_EQ(a, Answer::success("null"));
}

TEST(AppDispatch, SeveralCallsAreInFlightAtOnce) {
    Fixture f;
    constexpr int kCalls = 4;
    auto arrived = std::make_shared<std::atomic<int>>(0);
    // Each call waits until all have started: this only ends if they run
    // at the same time, not one after another.
    f.registry->add("meet", [arrived](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        arrived->fetch_add(1);
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // At most 2000 waits of 5 ms, about 10 seconds, which is below the 30 seconds the call
        // helper waits. Calls that do not overlap therefore end with the message below and not
        // with "<no answer>". The timer suspends the coroutine and leaves its thread free for the
        // others.
        for (int i = 0; i < 2000 && arrived->load() < kCalls; ++i) {
            timer.expires_after(std::chrono::milliseconds(5));
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (arrived->load() < kCalls) co_return tev_helper::fail("calls did not overlap");
        co_return Json(arrived->load());
    });
    // The bridge is made once, before the callers' threads start: made
    // lazily by each, it raced, and a call could land on a bridge that
    // another thread then replaced.
    auto& bridge = f.b();
    std::vector<std::future<Answer>> answers;
    for (int i = 0; i < kCalls; ++i) {
        // launch::async is needed because call blocks until its answer: deferred calls would run
        // one by one inside get(), and the first would wait for others that had not started.
        answers.push_back(std::async(std::launch::async, [&] { return call(bridge, "meet", Json::object()); }));
    }
    for (auto& a : answers) {
        EXPECT_EQ(a.get(), Answer::success("4"));
    }
}

TEST(AppCredentials, MemoryStoreRoundTripAndArgumentChecks) {
    Fixture f;
    auto& b = f.b();
    EXPECT_EQ(call(b, "credential_store_get", Json{{"key", "3/password"}}), Answer::success("null"));
    EXPECT_EQ(call(b, "credential_store_put", Json{{"key", "3/password"}, {"secret", "s3cr\"et"}}),
              Answer::success("null"));
    // The quote in the secret comes back escaped, because the answer is JSON text and not the bare
    // string.
    EXPECT_EQ(call(b, "credential_store_get", Json{{"key", "3/password"}}), Answer::success(R"("s3cr\"et")"));
    EXPECT_EQ(call(b, "credential_store_get", Json{{"key", "3/proxyPassword"}}), Answer::success("null"));
    EXPECT_EQ(call(b, "credential_store_remove", Json{{"key", "3/password"}}), Answer::success("null"));
    // Removing a key that is already gone succeeds with the same answer as the first removal.
    EXPECT_EQ(call(b, "credential_store_remove", Json{{"key", "3/password"}}), Answer::success("null"));
    EXPECT_EQ(call(b, "credential_store_get", Json{{"key", "3/password"}}), Answer::success("null"));

    Answer missing = call(b, "credential_store_put", Json{{"key", "3/password"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text,
              "invalid args `secret` for command `credential_store_put`: command credential_store_put missing "
              "required key secret");
    Answer wrong = call(b, "credential_store_put", Json{{"key", "k"}, {"secret", 987654}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.text.find("987654"), std::string::npos) << "a secret never reaches an error text";
}

}  // namespace
}  // namespace dak::app
