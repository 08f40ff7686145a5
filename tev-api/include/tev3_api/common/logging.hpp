#pragma once

// Process-wide logging set-up of the client core.
//
// `setup_logging` installs a sink that writes events to standard error,
// filtered by the environment variable LOGGING: comma-separated directives
// "target=level" (a target matches itself and every module below it, the
// longest match wins) and an optional bare "level" for every other target.
// Unset or empty, nothing is logged. `init_logging_once` runs it at most
// once per process; nothing runs it unless a caller asks for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tev_helper/log.hpp"

namespace tev3_api::common {

struct LogDirective {
    std::string target;  // empty: every target
    tev_helper::log::Level level = tev_helper::log::Level::Off;
};

// Parses a LOGGING value; directives that do not parse are skipped.
std::vector<LogDirective> parse_log_filter(std::string_view text);

// The level at which `target` logs under `directives` (Off when none
// matches).
tev_helper::log::Level level_for(const std::vector<LogDirective>& directives, std::string_view target);

// One line of the stderr sink: "LEVEL target: message name=value ...".
std::string format_log_line(const tev_helper::log::Event& event);

// Installs the stderr sink with the filter from LOGGING.
void setup_logging();

// Runs setup_logging once per process. A failure inside it is reported on
// standard error as "Failed to initialize logging due to panic: Panic: '...'"
// and the caller goes on without logging.
void init_logging_once();

} // namespace tev3_api::common
