/*
 * Turns a caught exception into an error or a text. One path builds a message from the file, the
 * object and the direction of access, the other has only the exception to go by. Both rethrow the
 * stored exception and let the catch clauses sort it, so the pointer passed in must not be null.
 */
#include "tev_helper/guard.hpp"

#include <fmt/format.h>

#include "tev_helper/memory_budget.hpp"

namespace tev_helper {

Error error_of_exception(std::exception_ptr exception, std::string_view file, std::string_view object,
                         Access access) {
    const char* verb = access == Access::Reading ? "reading" : "writing";
    try {
        std::rethrow_exception(std::move(exception));
    } catch (const MemoryBudgetExceeded& e) {
        // A list that outgrew the read's account: the budget text names
        // the read already.
        return e.error();
    } catch (const std::bad_alloc&) {
        return Error::format("{}: out of memory while {} {}", file, verb, object);
    } catch (const std::length_error&) {
        // Containers throw length_error when asked for more than their maximum size, so it gets
        // the memory wording; the clause must precede std::exception, its base. Reading object
        // "tile 3" of "a.tif" gives "a.tif: out of memory while reading tile 3".
        return Error::format("{}: out of memory while {} {}", file, verb, object);
    } catch (const std::exception& e) {
        return Error::format("{}: {}", file, e.what());
    } catch (...) {
        return Error::format("{}: unknown failure while {} {}", file, verb, object);
    }
}

std::string exception_text(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const std::bad_alloc&) {
        return "out of memory";  // short enough to need no allocation
    } catch (const std::length_error&) {
        return "out of memory";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

Error error_of_exception(const std::exception_ptr& exception) {
    try {
        std::rethrow_exception(exception);
    } catch (const MemoryBudgetExceeded& e) {
        // A budget refusal keeps its own error; anything else is rethrown a second time inside
        // exception_text to get its wording.
        return e.error();
    } catch (...) {
        return Error(exception_text(exception));
    }
}

}  // namespace tev_helper
