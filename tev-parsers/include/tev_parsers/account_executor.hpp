#pragma once

// The executor a read runs on: another executor's, with the read's memory
// account made the current one of the thread for every turn the read's code
// takes on it. A coroutine that suspends and resumes on another thread
// takes its account along, and code of something else that runs on the
// thread between two turns is no part of the read: two reads interleaved
// on one thread each charge their own account.

#include <memory>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include "tev_helper/memory_budget.hpp"

namespace tev_parsers {

template <typename Inner>
class AccountExecutor {
public:
    AccountExecutor(Inner inner, std::shared_ptr<tev_helper::MemoryAccount> account) noexcept
        : inner_(std::move(inner)), account_(std::move(account)) {}

    template <typename F>
    void execute(F&& f) const {
        inner_.execute(Turn<std::decay_t<F>>{account_, std::forward<F>(f)});
    }

    template <typename Property>
        requires asio::can_query<const Inner&, const Property&>::value
    decltype(auto) query(const Property& p) const
        noexcept(asio::is_nothrow_query<const Inner&, const Property&>::value) {
        return asio::query(inner_, p);
    }

    template <typename Property>
        requires asio::can_require<const Inner&, const Property&>::value
    auto require(const Property& p) const {
        using Required = std::decay_t<decltype(asio::require(inner_, p))>;
        return AccountExecutor<Required>(asio::require(inner_, p), account_);
    }

    template <typename Property>
        requires asio::can_prefer<const Inner&, const Property&>::value
    auto prefer(const Property& p) const {
        using Preferred = std::decay_t<decltype(asio::prefer(inner_, p))>;
        return AccountExecutor<Preferred>(asio::prefer(inner_, p), account_);
    }

    [[nodiscard]] const Inner& inner() const noexcept { return inner_; }
    [[nodiscard]] const std::shared_ptr<tev_helper::MemoryAccount>& account() const noexcept { return account_; }

    friend bool operator==(const AccountExecutor& a, const AccountExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.account_ == b.account_;
    }
    friend bool operator!=(const AccountExecutor& a, const AccountExecutor& b) noexcept { return !(a == b); }

private:
    // One turn of the read's code, under its account.
    template <typename F>
    struct Turn {
        std::shared_ptr<tev_helper::MemoryAccount> account;
        F f;
        void operator()() {
            const tev_helper::MemoryAccountScope scope(account);
            std::move(f)();
        }
    };

    Inner inner_;
    std::shared_ptr<tev_helper::MemoryAccount> account_;
};

// `ex` outside every read's account: for work a read starts that is no
// part of it, such as the transport of an upload. That work outlives the
// read's turns and frees what the read allocated (the messages it sends);
// run under the read's account it would be charged to it and, once the
// read has been refused, refused with it, leaving its call neither ended
// nor failed. Each of its turns runs in no account, also the first, which
// starts inside the read's turn when the work is spawned.
inline asio::any_io_executor without_read_account(asio::any_io_executor ex) {
    using Read = AccountExecutor<asio::any_io_executor>;
    // target() alone does not check the type: it casts whatever is held.
    while (ex.target_type() == typeid(Read)) {
        // A copy first: the inner executor lives inside `ex`.
        asio::any_io_executor inner = ex.target<Read>()->inner();
        ex = std::move(inner);
    }
    return Read(std::move(ex), nullptr);
}

} // namespace tev_parsers
