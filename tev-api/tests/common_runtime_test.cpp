// Run-time holder, the asynchronous reader-writer lock of the session slot,
// the table of state-changing methods.

#include <gtest/gtest.h>

#include <cstdlib>

#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>

#include "common.pb.h"
#include "network.pb.h"
#include "common_support.hpp"
#include "tev3_api/common/async_rw_lock.hpp"
#include "tev3_api/common/method_effects.hpp"
#include "tev3_api/stable_api.hpp"
#include "tev_network/methods.hpp"

namespace tev3_api::common {
namespace {

using tev_helper::log::Level;

// A fixed result: getting 42 back shows that block_on ran the coroutine to its end and handed on
// its value.
asio::awaitable<int> forty_two() { co_return 42; }

TEST(RuntimeTest, PlainThreadGetsAnOwnedRunTimeAndARunTimeThreadItsHandle) {
    // The test's own thread belongs to no run time, so the holder has to bring one, and block_on
    // then drives it from this thread.
    auto owned = get_runtime();
    ASSERT_TRUE(owned) << owned.error().full();
    EXPECT_EQ((*owned)->kind(), RuntimeHolder::Kind::Owned);
    EXPECT_FALSE((*owned)->multi_threaded());
    EXPECT_EQ((*owned)->block_on(forty_two()), 42);

    testing::Runtime rt(2);
    std::promise<std::shared_ptr<RuntimeHolder>> from_task;
    // The lambda runs on a thread of rt, which is what makes get_runtime answer with a handle. The
    // promise carries the holder back, and get() below blocks until it is set.
    asio::post(rt.executor(), [&] { from_task.set_value(*get_runtime()); });
    auto handle = from_task.get_future().get();
    EXPECT_EQ(handle->kind(), RuntimeHolder::Kind::Handle);
    EXPECT_TRUE(handle->multi_threaded());
}

// The holder is taken by value, so the coroutine frame shares ownership while it is suspended. A
// channel that does not open gives a null pointer, which the caller has to check.
asio::awaitable<std::shared_ptr<stable_api::TevStableApi>> connect_on(std::shared_ptr<RuntimeHolder> holder,
                                                                      std::uint16_t port) {
    tev_grpc::ChannelOptions o;
    o.host = "localhost";
    o.port = port;
    o.trust_pem = tev_testing::TestCerts::get().ca.pem_text();
    auto ch = co_await tev_grpc::Channel::open(holder->executor(), std::move(o));
    if (!ch) co_return nullptr;
    auto api = co_await stable_api::TevStableApi::connect(holder, *ch, "tester", "secret", false);
    co_return std::make_shared<stable_api::TevStableApi>(std::move(api));
}

// The peer has a set route only for GetCompressionConfig. For this path the test expects its own
// message back, hence one type for request and reply.
asio::awaitable<ApiResult<::GetVersionResponse>> echo_on(std::shared_ptr<stable_api::TevStableApi> api) {
    ::GetVersionResponse m;
    m.set_semver("owned");
    co_return co_await api->feature_client.unary<::GetVersionResponse>("/TevStableFeatureApi/GetFeatureDescription", m);
}

TEST(RuntimeTest, OwnedRunTimeServesAClientAndEndsWithTheLastOne) {
    auto peer = tev_testing::start_h2_peer({"--route", "/TevStableNetworkApi/GetCompressionConfig=reply-hex:0801"});
    auto holder = *get_runtime();
    // A weak pointer adds no owner, so expired() tells exactly when the last shared owner is gone.
    std::weak_ptr<RuntimeHolder> watch = holder;
    auto api = holder->block_on(connect_on(holder, peer.port));
    ASSERT_NE(api, nullptr);
    auto reply = holder->block_on(echo_on(api));
    ASSERT_TRUE(reply) << reply.error().full();
    EXPECT_EQ(reply->semver(), "owned");
    holder.reset();
    EXPECT_FALSE(watch.expired()); // the client keeps its run time
    // The coroutine frames that held copies have ended by now, so the client is the last owner.
    api.reset();
    EXPECT_TRUE(watch.expired());
}

// ---------------------------------------------------------------- rw lock

asio::awaitable<void> take(AsyncRwLock& lock, bool exclusive, std::string name, std::vector<std::string>& order,
                           std::shared_ptr<asio::steady_timer> hold_until) {
    // Declared outside the branches so that the lock is held until the coroutine ends. A guard
    // local to a branch would release at its closing brace.
    AsyncRwLock::Guard guard;
    if (exclusive) {
        guard = co_await lock.write();
    } else {
        guard = co_await lock.read();
    }
    order.push_back(name + "+");
    std::error_code ec;
    // Cancelling the timer ends this wait. The error goes into ec instead of being thrown, so the
    // "-" entry is still written, with the lock held.
    co_await hold_until->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    order.push_back(name + "-");
}

TEST(AsyncRwLockTest, WaitersAreServedInArrivalOrder) {
    asio::io_context io;
    AsyncRwLock lock;
    std::vector<std::string> order;
    auto make_gate = [&] {
        auto t = std::make_shared<asio::steady_timer>(io);
        // The gate never opens by time, only by cancel(). A cancel reaches only a wait already
        // pending, so each gate must be cancelled after its task has got the lock.
        t->expires_at(std::chrono::steady_clock::time_point::max());
        return t;
    };
    auto r1 = make_gate(), r2 = make_gate(), w = make_gate(), r3 = make_gate();
    // Nothing runs before the first poll(), so the order of these spawns is the order of arrival
    // at the lock.
    asio::co_spawn(io, take(lock, false, "r1", order, r1), asio::detached);
    asio::co_spawn(io, take(lock, false, "r2", order, r2), asio::detached);
    asio::co_spawn(io, take(lock, true, "w", order, w), asio::detached);
    asio::co_spawn(io, take(lock, false, "r3", order, r3), asio::detached);
    // poll() runs what is ready and returns; run() would block here, as the closed gates stay
    // pending.
    io.poll();
    // Two readers share the lock; the writer waits, and the later reader
    // waits behind the writer.
    EXPECT_EQ(order, (std::vector<std::string>{"r1+", "r2+"}));
    r1->cancel();
    io.poll();
    // r2 still holds its share, so the writer must not have entered yet.
    EXPECT_EQ(order.back(), "r1-");
    r2->cancel();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+"}));
    // Only the writer's release lets r3 in, although r3 asked while the lock was held by readers
    // alone.
    w->cancel();
    io.poll();
    EXPECT_EQ(order, (std::vector<std::string>{"r1+", "r2+", "r1-", "r2-", "w+", "w-", "r3+"}));
    r3->cancel();
    io.poll();
    EXPECT_EQ(order.back(), "r3-");
}

// ---------------------------------------------------------- method effects

TEST(MethodEffectTest, EveryMethodIsClassifiedAndChangesAreNeverReads) {
    std::size_t reads = 0;
    for (const auto& m : tev_network::methods::all) {
        if (method_effect(m.path) == MethodEffect::ReadOnly) ++reads;
    }
    // Counted over the real method table: if one read-only entry had a misspelt path, its method
    // would count as changing and the sum would be 23. A new read-only method needs this number
    // raised.
    EXPECT_EQ(reads, 24u);
    for (std::string_view changing :
         {"/TevStableCommitsApi/CreateCommit", "/TevStableLockApi/AcquireLock", "/TevStableLockApi/ReleaseLock",
          "/TevStableFeatureApi/UploadNewFeatureFromSfs", "/TevStableFeatureApi/UpdateFeatureFromSfs",
          "/TevStableFeatureClassApi/RenameFeatureClass", "/TevStableFeatureClassApi/CreateFeatureClass",
          "/TevStableFeatureAttributeApi/DeleteFeatureAttribute", "/TevStableFeaturePropertyApi/AddFeatureProperty",
          "/TevStableColorMapApi/CreateColormap", "/TevStableColorMapApi/UpdateColormap",
          "/TevStableDynamicColorScalesApi/UpdateColorscale", "/TevStableMomaApi/CreateLinkAdjacency",
          "/TevStableMomaApi/RenameElement", "/TevStableSrsApi/CreateSrs", "/TevFeatureApi/create_feature2",
          "/TevFeatureApi/update_feature2", "/TevFeatureApi/stream_texture_upload", "/Unknown/Method"}) {
        // The last path, "/Unknown/Method", pins the default: a method without an entry counts as
        // state-changing.
        EXPECT_TRUE(is_state_changing(changing)) << changing;
    }
    // The effect belongs to the method, not its service: AcquireLock above changes state, while
    // GetFeatureDescriptionForLock on the same service is a read.
    for (std::string_view read : {"/TevNetworkApi/get_version", "/TevStableSrsApi/ListSrs",
                                  "/TevStableLockApi/GetFeatureDescriptionForLock", "/TevFeatureApi/load_feature2"}) {
        EXPECT_FALSE(is_state_changing(read)) << read;
    }
    // Every read-only entry names a real method: a typo would silently
    // make a read look state-changing.
    for (const auto& m : tev_network::methods::all) {
        if (!is_state_changing(m.path)) {
            EXPECT_NE(tev_network::methods::find(m.path), nullptr);
        }
    }
}

} // namespace
} // namespace tev3_api::common
