// The program's credential store when the Secret Service is missing or goes
// away mid-run: once one call fails, every later one (and the status) stays
// with the memory of this run, so a password is never split between a
// service that answers for some keys and one that does not.

#include <gtest/gtest.h>

#include "dak/app/credential_store.hpp"

namespace dak::app {
namespace {

using tev_helper::fail;
using tev_helper::Result;

// A durable store that answers (from its own memory) until it is told to
// fail, as the Secret Service does when its bus or keyring goes away.
class FlakyDurable final : public CredentialStore {
public:
    explicit FlakyDurable(int* calls, bool* down) : calls_(calls), down_(down) {}
    Result<void> put(const std::string& key, const std::string& secret) override {
        ++*calls_;
        if (*down_) return fail(std::string("The credential store (Secret Service) is not available: gone"));
        return inner_.put(key, secret);
    }
    Result<std::optional<std::string>> get(const std::string& key) override {
        ++*calls_;
        if (*down_) return fail(std::string("The credential store (Secret Service) is not available: gone"));
        return inner_.get(key);
    }
    Result<void> remove(const std::string& key) override {
        ++*calls_;
        if (*down_) return fail(std::string("The credential store (Secret Service) is not available: gone"));
        return inner_.remove(key);
    }

private:
    int* calls_;
    bool* down_;
    MemoryCredentialStore inner_;
};

struct Fallback {
    int calls = 0;
    bool down = false;
    FallbackCredentialStore store{std::make_unique<FlakyDurable>(&calls, &down)};
};

TEST(AppCredentialStore, AnsweringServiceIsUsedAndReportedPersistent) {
    Fallback f;
    ASSERT_TRUE(f.store.put("1/password", "a"));
    EXPECT_EQ(f.store.get("1/password").value(), std::optional<std::string>("a"));
    auto status = f.store.status();
    EXPECT_TRUE(status.persistent);
    EXPECT_EQ(status.reason, "");
    EXPECT_EQ(f.calls, 2) << "a store that has answered is not probed again";
}

TEST(AppCredentialStore, TheFirstFailureMovesTheRunToMemoryForGood) {
    struct Case {
        const char* name;
        bool fail_on_status;  // the first failure comes from the status probe, else from a put
    };
    for (const Case c : {Case{"probe", true}, Case{"put", false}}) {
        SCOPED_TRACE(c.name);
        Fallback f;
        f.down = true;
        if (c.fail_on_status) {
            EXPECT_FALSE(f.store.status().persistent);
        }
        ASSERT_TRUE(f.store.put("2/password", "b")) << "the call itself succeeds";
        const int calls_when_down = f.calls;
        EXPECT_EQ(calls_when_down, 1);
        // The service comes back: nothing goes there any more, or the
        // password just kept in memory would be missing from it.
        f.down = false;
        EXPECT_EQ(f.store.get("2/password").value(), std::optional<std::string>("b"));
        ASSERT_TRUE(f.store.remove("2/password"));
        EXPECT_EQ(f.store.get("2/password").value(), std::optional<std::string>());
        auto status = f.store.status();
        EXPECT_FALSE(status.persistent);
        EXPECT_EQ(status.reason, "The credential store (Secret Service) is not available: gone");
        EXPECT_EQ(f.calls, calls_when_down);
    }
}

}  // namespace
}  // namespace dak::app
