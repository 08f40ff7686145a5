/*
 * Keeps track of the executor the current thread does its I/O on and hands out holders for it. A
 * scope object puts an executor in a thread-local slot; get_runtime() wraps that one, or builds a
 * private io_context when the slot is empty. A holder that owns its context drains it on
 * destruction.
 */
#include "tev3_api/common/runtime.hpp"

#include <exception>

namespace tev3_api::common {

namespace {

struct Current {
    asio::any_io_executor executor;
    bool multi_threaded = false;
};

thread_local std::optional<Current> t_current;

} // namespace

struct RuntimeScope::Saved {
    std::optional<Current> previous;
};

// The initialiser copies the old slot before the body overwrites it. Nested scopes must therefore
// end in reverse order, on the thread that opened them.
RuntimeScope::RuntimeScope(asio::any_io_executor executor, bool multi_threaded)
    : saved_(std::make_unique<Saved>(Saved{t_current})) {
    t_current = Current{std::move(executor), multi_threaded};
}

RuntimeScope::~RuntimeScope() { t_current = std::move(saved_->previous); }

std::shared_ptr<RuntimeHolder> RuntimeHolder::handle(asio::any_io_executor executor, bool multi_threaded) {
    auto h = std::shared_ptr<RuntimeHolder>(new RuntimeHolder());
    h->executor_ = std::move(executor);
    h->multi_threaded_ = multi_threaded;
    return h;
}

tev_helper::Result<std::shared_ptr<RuntimeHolder>> RuntimeHolder::owned() {
    try {
        auto h = std::shared_ptr<RuntimeHolder>(new RuntimeHolder());
        h->owned_ = std::make_unique<asio::io_context>(1);
        h->executor_ = h->owned_->get_executor();
        return h;
    } catch (const std::exception& e) {
        return tev_helper::fail(e.what());
    }
}

RuntimeHolder::~RuntimeHolder() {
    if (owned_) {
        // Work still queued (the closing of a channel) runs before the
        // context goes.
        executor_ = asio::any_io_executor();
        // restart() clears a stopped state left by an earlier run, in which poll() would return at
        // once. poll() runs ready handlers and never waits.
        owned_->restart();
        owned_->poll();
        owned_->stop();
    }
}

tev_helper::Result<std::shared_ptr<RuntimeHolder>> get_runtime() {
    if (t_current) {
        return RuntimeHolder::handle(t_current->executor, t_current->multi_threaded);
    }
    return RuntimeHolder::owned();
}

tev_helper::Result<std::shared_ptr<RuntimeHolder>> get_runtime(asio::any_io_executor current) {
    // The flag comes from this thread's scope, not from the executor passed in; without a scope it
    // is false.
    bool multi = t_current && t_current->multi_threaded;
    return RuntimeHolder::handle(std::move(current), multi);
}

} // namespace tev3_api::common
