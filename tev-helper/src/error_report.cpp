/*
 * Renders an error's chain as numbered lines once a theme is installed, and as the one-line full
 * text until then. The theme is a single process-wide atomic, so rendering takes no lock.
 */
#include "tev_helper/error_report.hpp"

#include <atomic>

namespace tev_helper::error_report {

namespace {
// 0: none, 1: coloured, 2: plain.
std::atomic<int> g_theme{0};
} // namespace

Result<void> install_handler(Theme theme) {
    int expected = 0;
    // Only the step from 0 succeeds, so of several racing callers one sets the theme and the
    // others get the error.
    if (!g_theme.compare_exchange_strong(expected, theme == Theme::Coloured ? 1 : 2)) {
        return fail("an error report handler is installed already");
    }
    return {};
}

std::string render(const Error& error) {
    const int theme = g_theme.load();
    if (theme == 0) return error.full();
    const bool colour = theme == 1;
    std::string out;
    const auto& chain = error.chain();
    std::size_t n = 0;
    // The newest context is number 0 and the root cause comes last; each line starts with the line
    // break, so the text begins with one.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it, ++n) {
        out += '\n';
        if (colour) {
            out += fmt::format("\x1b[35m{:>4}\x1b[0m: \x1b[31m{}\x1b[0m", n, *it);
        } else {
            out += fmt::format("{:>4}: {}", n, *it);
        }
    }
    return out;
}

} // namespace tev_helper::error_report
