#pragma once

// Process-wide logging, trace and error-report set-up of the client core.
//
// `setup_logging` reads OPENTELEMETRY (the trace target) and NO_COLOR,
// builds the trace run time when there is a target, installs the error
// report handler (plain when NO_COLOR is set at all, coloured otherwise) and
// installs the subscriber through tev_helper::opentelemetry_helper with the
// filter variable LOGGING and the service name "TEV-CLIENT". With LOGGING
// unset nothing is written and nothing exported. `init_logging_once` runs
// it at most once per process.

#include <optional>

#include <asio/any_io_executor.hpp>

namespace tev3_api::common {

// Runs the set-up; throws what the subscriber's installation throws.
void setup_logging();

// Runs setup_logging once per process. A failure inside it is reported on
// standard error as "Failed to initialize logging due to panic: Panic: '...'"
// and the caller goes on without logging. Other callers wait meanwhile.
void init_logging_once();

// The executor of the trace run time (two threads, kept until the process
// ends), or nothing when the set-up built none.
std::optional<asio::any_io_executor> trace_runtime();

} // namespace tev3_api::common
