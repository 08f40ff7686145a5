#pragma once

// Where the tests find the tree and the built tools. ctest sets
// FERROX_SOURCE_DIR and FERROX_BINARY_DIR for every test (ferrox_test);
// a test binary run by hand falls back to the directories it was built
// from.

#include <cstdint>
#include <filesystem>

namespace tev_testing {

std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// A built program, relative to the build directory
// (e.g. "tools/grpc-peer/grpc_peer"); throws std::runtime_error naming the
// path when it is not there or not executable.
std::filesystem::path built_tool(const std::filesystem::path& relative);

// A file of the source tree (e.g. "tools/h2-peer/h2_peer.py"); throws when
// it does not exist.
std::filesystem::path source_file(const std::filesystem::path& relative);

// The interpreter for Python peers: Debian's packages (h2, zstandard,
// grpcio) are visible only to it.
std::filesystem::path system_python();

// A loopback TCP port on which nothing listens at the moment of the call,
// for tests of a refused connection. Servers themselves bind port 0.
std::uint16_t unused_port();

}  // namespace tev_testing
