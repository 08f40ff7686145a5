#include "dak/app/run.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <malloc.h>
#include <pthread.h>

#include "dak/app/assets.hpp"
#include "dak/app/bridge.hpp"
#include "dak/app/commands.hpp"
#include "dak/app/credential_store.hpp"
#include "dak/app/http_host.hpp"
#include "dak/app/registry.hpp"
#include "dak/app/run_locks.hpp"
#include "app/gdal_helper.hpp"
#include "shell/window.hpp"
#include "tev3_api/common/logging.hpp"

namespace dak {

namespace {

struct Options {
    bool help = false;
    bool http_host = false;
    std::uint16_t http_port = 0;
    bool memory_credentials = false;
    std::optional<std::string> gdal_target;
    shell::WindowOptions window;
};

constexpr const char* kUsage =
    "usage: ferrox [--help] [--http-host[=PORT]] [--test-credential-store=memory] [--test-gdal-target=DIR]\n"
    "              [--test-self-test=FILE] [--test-snapshot=FILE] [--test-self-test-login=FILE]\n"
    "              [--test-window-label=LABEL]\n"
    "\n"
    "Opens the window of the program. Without a display, start it with --http-host and open the\n"
    "address it prints on standard output in a browser on this machine.\n"
    "\n"
    "  -h, --help                      show this text and exit\n"
    "  --http-host[=PORT]              also serve the page and the bridge on 127.0.0.1 (a free port by default)\n"
    "                                  and print the page's address with its access token on standard output;\n"
    "                                  without a display the program runs headless until SIGINT or SIGTERM\n"
    "  --test-credential-store=memory  keep secrets in memory only (tests)\n"
    "  --test-gdal-target=DIR          unpack the projection data into DIR (tests)\n"
    "  --test-self-test=FILE           window: run the bridge self-test, write its report to FILE and quit\n"
    "  --test-snapshot=FILE            window: save a PNG snapshot of the page during the self-test\n"
    "  --test-self-test-login=FILE     window: the self-test checks the connection record (JSON) in FILE\n"
    "  --test-window-label=LABEL       window: label the window LABEL (tests of the set-up hook)\n"
    "\n"
    "Environment: LOGGING (log filter, e.g. \"warn\" or \"info,tev3_api=debug\"; unset: no log lines),\n"
    "OPENTELEMETRY (span export: otlp://HOST:PORT or file://DIR), NO_COLOR, XDG_CONFIG_HOME\n"
    "(settings in $XDG_CONFIG_HOME/ferrox/). Passwords go to the desktop's Secret Service; without one\n"
    "they are kept only while the program runs.\n";

std::optional<Options> parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        auto value = [&](std::string_view prefix) -> std::optional<std::string> {
            if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
            return std::nullopt;
        };
        if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--http-host") {
            o.http_host = true;
        } else if (auto v = value("--http-host=")) {
            o.http_host = true;
            char* end = nullptr;
            unsigned long port = std::strtoul(v->c_str(), &end, 10);
            if (v->empty() || *end != '\0' || port > 65535) return std::nullopt;
            o.http_port = static_cast<std::uint16_t>(port);
        } else if (a == "--test-credential-store=memory") {
            o.memory_credentials = true;
        } else if (auto v = value("--test-gdal-target=")) {
            o.gdal_target = *v;
        } else if (auto v = value("--test-self-test=")) {
            o.window.self_test_report = *v;
        } else if (auto v = value("--test-snapshot=")) {
            o.window.self_test_snapshot = *v;
        } else if (auto v = value("--test-self-test-login=")) {
            std::ifstream in(*v, std::ios::binary);
            if (!in) return std::nullopt;
            o.window.self_test_login = std::string(std::istreambuf_iterator<char>(in), {});
        } else if (auto v = value("--test-window-label=")) {
            o.window.label = *v;
        } else {
            return std::nullopt;
        }
    }
    return o;
}

// The application context: what the shell needs before it opens anything.
struct Context {
    std::shared_ptr<app::CommandRegistry> registry;
    const app::FrontendAssetSet* assets = nullptr;
    app::PackageInfo package;
};

Context generate_context(std::shared_ptr<app::CredentialStore> credentials) {
    Context c;
    c.registry = std::make_shared<app::CommandRegistry>();
    app::register_credential_commands(*c.registry, std::move(credentials));
    app::register_command_bodies(*c.registry);
    app::register_run_lock_commands(*c.registry, std::make_shared<app::RunLocks>(app::kRunLockLease));
    app::register_unsupported_commands(*c.registry);
    c.assets = &app::FrontendAssetSet::embedded();
    c.package = app::package_info();
    return c;
}

struct ContextJob {
    std::shared_ptr<app::CredentialStore> credentials;
    std::optional<Context> context;
    bool panicked = false;
};

void* build_context(void* p) {
    auto* job = static_cast<ContextJob*>(p);
    try {
        job->context = generate_context(job->credentials);
    } catch (...) {
        job->panicked = true;
    }
    return nullptr;
}

// The thread that waits for the stop signals of the headless host. Shared
// libraries may start threads before main (the web engine's JavaScript
// runtime does), and those do not block the signals: one delivered there
// would end the process on the spot. The handler hands it to the waiter,
// which blocks it, so it stays pending there for sigwait.
pthread_t g_stop_waiter;

void pass_stop_signal(int sig) { pthread_kill(g_stop_waiter, sig); }

void set_stop_handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool has_display() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

// Blocks of 1 MiB and more (the texts and columns of a feature copy, up to
// GBs) get pages of their own, which go back to the system when freed. By
// default glibc raises that threshold (to up to 32 MiB) once the first
// such block is freed, and serves later ones from the arenas of the threads
// that ask; what a thread's arena frees at its top stays there (the trim
// threshold rises with it, and malloc_trim does not trim those tops), so
// after copies on the run time's threads the program would hold a copy's
// peak per thread. A fixed threshold also keeps the trim threshold at its
// default.
void fix_allocator_thresholds() { mallopt(M_MMAP_THRESHOLD, 1 << 20); }

} // namespace

int run(int argc, char** argv) {
    fix_allocator_thresholds();
    auto options = parse(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }

    // Logging and trace export as LOGGING and OPENTELEMETRY say; with
    // LOGGING unset the program writes no log lines at all. Made before
    // GDAL's set-up so that its messages are filtered the same way.
    tev3_api::common::init_logging_once();

    // 1. Projection data, before anything can touch GDAL.
    std::optional<std::filesystem::path> target;
    if (options->gdal_target) target = *options->gdal_target;
    auto gdal = tev_helper::gdal_helper::setup_gdal(std::nullopt, std::nullopt, target);
    if (!gdal) {
        std::fprintf(stderr, "Failed to setup gdal: %s\n", gdal.error().full().c_str());
        return 101;
    }
    // Kept until the process ends.
    auto gdal_dir = std::move(*gdal);

    // Signals for the headless host are taken by sigwait below, so every
    // thread started from here on keeps them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // With the host on, the signals are blocked before any thread starts:
    // whether the program ends up headless is only known once the display
    // has been tried, and then only this thread waits for them.
    if (options->http_host) {
        pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
        g_stop_waiter = pthread_self();
        set_stop_handler(pass_stop_signal);
    } else if (!has_display()) {
        std::fputs("running the application failed: cannot open the display (neither DISPLAY nor WAYLAND_DISPLAY "
                   "is set); start with --http-host to use the page in a browser on this machine\n",
                   stderr);
        return 101;
    }

    std::shared_ptr<app::CredentialStore> credentials;
    if (options->memory_credentials) {
        credentials = std::make_shared<app::MemoryCredentialStore>();
    } else {
        credentials = std::make_shared<app::FallbackCredentialStore>(
            app::make_secret_service_store(app::package_info().identifier));
    }

    // 2. The context, built on a thread of its own with an 8 MiB stack.
    ContextJob job{credentials, std::nullopt, false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    if (int err = pthread_create(&thread, &attr, build_context, &job); err != 0) {
        pthread_attr_destroy(&attr);
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
        return 101;
    }
    pthread_attr_destroy(&attr);
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context) {
        std::fprintf(stderr, "the generated application context panicked during its creation\n");
        return 101;
    }
    Context& context = *job.context;

    // What an earlier run that was killed left of its feature copies.
    app::remove_stale_staging_directories();

    // 3. The run time, the bridge and its hosts.
    app::Runtime runtime;
    app::Bridge bridge(context.registry, runtime.context(), app::default_config_dir());
    std::unique_ptr<app::HttpHost> http;
    if (options->http_host) {
        try {
            http = std::make_unique<app::HttpHost>(runtime.context(), bridge, *context.assets, options->http_port);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "running the application failed: the loopback host cannot listen: %s\n", e.what());
            return 101;
        }
        http->start();
        std::fprintf(stderr, "ferrox: loopback host listening on %s\n", http->base_url().c_str());
        // The address with the token goes to standard output only, for the
        // process that started us; it is never logged.
        std::cout << http->page_url() << std::endl;
    }

    // A display that is named but cannot be opened (a stale DISPLAY over
    // ssh) leaves the host serving alone rather than ending the program.
    const bool headless = options->http_host && (!has_display() || !shell::open_display());
    int status = 0;
    if (headless) {
        std::fputs("ferrox: no display: open the page's address (printed on standard output) in a browser on this "
                   "machine; SIGINT (Ctrl-C) or SIGTERM ends the program\n",
                   stderr);
        int sig = 0;
        sigwait(&stop_signals, &sig);
    } else {
        if (options->http_host) {
            // The window ends the program on these signals as it always has.
            set_stop_handler(SIG_DFL);
            pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
        }
        status = shell::run_window(bridge, *context.assets, options->window);
    }
    if (http) http->stop();
    runtime.stop();
    return status;
}

} // namespace dak
