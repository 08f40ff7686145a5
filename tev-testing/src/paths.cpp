/*
 * Turns environment settings and build-time defaults into the paths and the port number that tests
 * need. The folder lookups read the environment on each call. The two checked lookups build on
 * them and throw with the full path, so a missing tool or file shows up before a child process
 * fails over it.
 */
#include "tev_testing/paths.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tev_testing {

namespace {

// An empty variable counts as unset, so `FERROX_BINARY_DIR=` still gives the built-in folder.
std::filesystem::path from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::filesystem::path(v) : std::filesystem::path(fallback);
}

}  // namespace

std::filesystem::path source_dir() { return from_env("FERROX_SOURCE_DIR", TEV_TESTING_SOURCE_DIR); }
std::filesystem::path binary_dir() { return from_env("FERROX_BINARY_DIR", TEV_TESTING_BINARY_DIR); }

std::filesystem::path built_tool(const std::filesystem::path& relative) {
    auto p = binary_dir() / relative;
    if (::access(p.c_str(), X_OK) != 0) {
        throw std::runtime_error("built tool " + p.string() + " is missing (build its target first): " +
                                 std::strerror(errno));
    }
    return p;
}

std::filesystem::path source_file(const std::filesystem::path& relative) {
    auto p = source_dir() / relative;
    if (!std::filesystem::exists(p)) throw std::runtime_error("source file " + p.string() + " is missing");
    return p;
}

std::filesystem::path system_python() { return "/usr/bin/python3"; }

std::uint16_t unused_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 makes the kernel choose a free port, which getsockname() then reads back into `addr`.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first, since close() may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("bind 127.0.0.1:0: ") + std::strerror(err));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace tev_testing
