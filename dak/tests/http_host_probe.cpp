// The loopback host alone in a process of its own, for tests that change
// what a process may hold (its open-file limit) or measure what it took
// (its peak memory).
//
//   dak_http_host_probe --config DIR [--nofile N] [--header-timeout-ms MS] [--idle-timeout-ms MS]
//
// Prints "listening on 127.0.0.1:PORT" and "prefix /TOKEN" on stdout, then
// serves until SIGTERM or SIGINT. On SIGUSR1 it prints one line
// "stats accept_failures=A open_connections=C peak_rss_kib=K".

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/resource.h>

#include "dak/app/credential_store.hpp"
#include "dak/app/http_host.hpp"
#include "dak/app/registry.hpp"

using namespace dak::app;

int main(int argc, char** argv) {
    std::string config;
    long nofile = 0;
    HttpHostLimits limits;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--config") config = value;
        else if (name == "--nofile") nofile = std::strtol(value, nullptr, 10);
        else if (name == "--header-timeout-ms") limits.header_timeout = std::chrono::milliseconds(std::atol(value));
        else if (name == "--idle-timeout-ms") limits.idle_timeout = std::chrono::milliseconds(std::atol(value));
        else {
            std::fprintf(stderr, "unknown option %s\n", name.c_str());
            return 2;
        }
    }
    if (config.empty()) {
        std::fprintf(stderr, "--config DIR is required\n");
        return 2;
    }
    if (nofile > 0) {
        rlimit limit{static_cast<rlim_t>(nofile), static_cast<rlim_t>(nofile)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            std::fprintf(stderr, "setrlimit: %s\n", std::strerror(errno));
            return 1;
        }
    }
    // The signals are taken by sigwait below, never by another thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto registry = std::make_shared<CommandRegistry>();
    register_credential_commands(*registry, std::make_shared<MemoryCredentialStore>());
    register_unsupported_commands(*registry);
    Runtime runtime(4);
    Bridge bridge(registry, runtime.context(), config);
    HttpHost host(runtime.context(), bridge, FrontendAssetSet::embedded(), 0, limits);
    host.start();
    std::string url = host.page_url();
    auto start = url.find('/', 7);
    std::printf("listening on 127.0.0.1:%u\nprefix %s\n", static_cast<unsigned>(host.port()),
                url.substr(start, url.rfind('/') - start).c_str());
    std::fflush(stdout);
    while (true) {
        int sig = 0;
        sigwait(&signals, &sig);
        if (sig != SIGUSR1) break;
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        auto stats = host.stats();
        std::printf("stats accept_failures=%llu open_connections=%llu peak_rss_kib=%ld\n",
                    static_cast<unsigned long long>(stats.accept_failures),
                    static_cast<unsigned long long>(stats.open_connections), usage.ru_maxrss);
        std::fflush(stdout);
    }
    host.stop();
    runtime.stop();
    return 0;
}
