#pragma once

// How the program renders an error for the person reading standard error:
// once a report handler is installed, the whole chain, outermost first, one
// numbered link a line, coloured unless the handler was installed plain.
// The links' texts stay exactly as the error carries them.

#include <string>

#include "tev_helper/error.hpp"

namespace tev_helper::error_report {

enum class Theme { Coloured, Plain };

// Installs the process-wide handler; fails when one is installed already.
Result<void> install_handler(Theme theme);

// The report of `error`: with a handler, a line end and then
// "   0: outer", "   1: cause", ... one a line (no final line end); without
// one, the chain joined with ": " (Error::full).
std::string render(const Error& error);

} // namespace tev_helper::error_report
