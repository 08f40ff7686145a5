#pragma once

// The last line behind the checks of a public entry that reads or writes
// outside bytes: whatever a reader or a writer throws (an allocation that
// failed, a broken invariant deep in a library) becomes that entry's
// error value naming the file, so no input ends the caller. Readers and
// writers still check counts before they allocate; this only keeps a
// missed case from reaching std::terminate.

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tev_helper/error.hpp"

namespace tev_helper {

enum class Access { Reading, Writing };

// "{file}: out of memory while reading {object}" ("… writing …") for
// std::bad_alloc and std::length_error, the budget text itself for a list
// that outgrew the read's memory account, "{file}: {what}" for any other
// exception (the one in flight, so call it from a catch block).
Error error_of_exception(std::exception_ptr exception, std::string_view file, std::string_view object, Access access);

// What an exception says: "out of memory" for an allocation that failed
// (std::bad_alloc, std::length_error), its what() otherwise, or "unknown
// failure" for one that is no std::exception.
std::string exception_text(const std::exception_ptr& exception);

// The error a task's exception becomes where no file is named: the budget
// text for a list that outgrew the read's account, exception_text for any
// other.
Error error_of_exception(const std::exception_ptr& exception);

// The completion of a task started beside its caller (asio::co_spawn). A
// task that throws (an allocation that failed, a list past the budget, a
// broken invariant) would otherwise end unseen, and whoever waits for its
// result would wait for good. `keep` is given the failure and wakes the
// waiter with it; where even that cannot be made (the process is out of
// memory), `wake` (which must not allocate) wakes the waiter without it.
template <class Keep, class Wake>
auto report_task_failure(Keep keep, Wake wake) {
    return [keep = std::move(keep), wake = std::move(wake)](const std::exception_ptr& failure) mutable noexcept {
        if (!failure) return;
        try {
            keep(error_of_exception(failure));
        } catch (...) {
            wake();
        }
    };
}

namespace guard_detail {
template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<std::expected<T, Error>> : std::true_type {};
}  // namespace guard_detail

// Runs fn() (which returns a Result<T>) and answers any exception it lets
// out as error_of_exception.
template <class F>
auto guard_entry(std::string_view file, std::string_view object, Access access, F&& fn) -> std::invoke_result_t<F&&> {
    using R = std::invoke_result_t<F&&>;
    static_assert(guard_detail::IsResult<R>::value, "guard_entry wraps a function that returns a Result");
    try {
        return std::forward<F>(fn)();
    } catch (...) {
        return R(std::unexpect, error_of_exception(std::current_exception(), file, object, access));
    }
}

}  // namespace tev_helper
