/*
 * Reads an error's chain, which holds the root cause first and the newest context last, so full()
 * walks it backwards: {"no file", "load failed"} becomes "load failed: no file".
 */
#include "tev_helper/error.hpp"

namespace tev_helper {

namespace {
const std::string kEmpty;
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.back(); }

const std::string& Error::root() const { return chain_.empty() ? kEmpty : chain_.front(); }

std::string Error::full() const {
    std::string out;
    for (auto it = chain_.rbegin(); it != chain_.rend(); ++it) {
        if (!out.empty()) {
            out += ": ";
        }
        out += *it;
    }
    return out;
}

} // namespace tev_helper
