// The test storage server. Prints "listening on HOST:PORT" once it accepts
// calls; stops on SIGTERM or SIGINT. See README.md for the options.

#include "runtime.hpp"
#include "services.hpp"
#include "store.hpp"

#include <absl/synchronization/mutex.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <iostream>
#include <sstream>

namespace {

using nlohmann::json;

// Ends the process with status 2, for mistakes in the options or the config file. A seed that does
// not load or an address that cannot be bound makes main return 1 instead, so a caller can tell
// the two apart. As it does not return, the code after a call may rely on the tested condition.
[[noreturn]] void usage(const std::string& error) {
    std::cerr << "test_server: " << error << "\n"
              << "usage: test_server [--config FILE] [--host ADDR] [--port N] [--tls --cert FILE --key FILE]\n"
              << "                   [--version SEMVER] [--compression N] [--seed FILE] [--user NAME:PASSWORD]...\n"
              << "                   [--no-journal] [--lenient-client-names] [--stream-limit BYTES]\n"
              << "                   [--upload-memory-limit BYTES]\n";
    std::exit(2);
}

// Throws for a file that does not open and for text that is not JSON. The caller decides what that
// means: for --config it ends in usage, for the seed file in a plain message and status 1.
json read_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    // Parsed from memory: the stream adapter reads a large seed a character
    // at a time.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return json::parse(text);
}

// Lays the keys present in c over s. Each value() call falls back to what s already holds, so
// {"port": 6000} changes the port and leaves the rest as it was. A key whose value has the wrong
// JSON type throws.
void apply_config(test_server::Settings& s, const json& c) {
    s.host = c.value("host", s.host);
    s.port = c.value("port", s.port);
    s.tls = c.value("tls", s.tls);
    s.cert_file = c.value("cert", s.cert_file);
    s.key_file = c.value("key", s.key_file);
    s.semver = c.value("version", s.semver);
    s.version_number = c.value("versionNumber", s.version_number);
    s.compression = c.value("compression", s.compression);
    s.seed_file = c.value("seed", s.seed_file);
    s.journal = c.value("journal", s.journal);
    s.strict_client_names = c.value("strictClientNames", s.strict_client_names);
    s.update_ends_lock = c.value("updateEndsLock", s.update_ends_lock);
    s.single_geometry_download = c.value("singleGeometryDownload", s.single_geometry_download);
    s.single_geometry_count = c.value("singleGeometryCount", s.single_geometry_count);
    s.stream_limit = c.value("streamLimit", s.stream_limit);
    s.upload_memory_limit = c.value("uploadMemoryLimit", s.upload_memory_limit);
    // Logins are appended, not replaced, so those of a config file and those of --user options add
    // up. An entry without "user" or "password" throws from at().
    for (const auto& u : c.value("users", json::array()))
        s.logins.push_back({u.at("user").get<std::string>(), u.at("password").get<std::string>()});
}

}  // namespace

int main(int argc, char** argv) {
    // Debian's abseil is built with its mutexes' deadlock detection on,
    // which records the order of every lock taken in grpc++ and forgets it
    // at every mutex's end: several per cent of the server's work on small
    // calls, for a check that guards abseil's users, not these calls.
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
    test_server::Settings settings;
    try {
        for (int i = 1; i < argc; ++i) {
            std::string a = argv[i];
            // Takes the value of the current option and moves i past it, which works because i is
            // captured by reference. The loop then goes on with the argument after the value.
            auto next = [&]() -> std::string {
                if (i + 1 >= argc) usage(a + " needs a value");
                return argv[++i];
            };
            // A config file takes effect at its place in the command line: with port 6000 in the
            // file, "--config f --port 7000" gives 7000 and the reverse order gives 6000.
            if (a == "--config") apply_config(settings, read_json(next()));
            else if (a == "--host") settings.host = next();
            else if (a == "--port") settings.port = std::stoi(next());
            else if (a == "--tls") settings.tls = true;
            else if (a == "--cert") settings.cert_file = next();
            else if (a == "--key") settings.key_file = next();
            else if (a == "--version") settings.semver = next();
            else if (a == "--compression") settings.compression = std::stoi(next());
            else if (a == "--texture-chunk-size") settings.texture_chunk_size = std::stoul(next());
            else if (a == "--stream-limit") settings.stream_limit = std::stoull(next());
            else if (a == "--upload-memory-limit") settings.upload_memory_limit = std::stoull(next());
            else if (a == "--seed") settings.seed_file = next();
            else if (a == "--no-journal") settings.journal = false;
            else if (a == "--lenient-client-names") settings.strict_client_names = false;
            else if (a == "--update-ends-lock") settings.update_ends_lock = true;
            else if (a == "--single-geometry-download") settings.single_geometry_download = true;
            else if (a == "--single-geometry-count") settings.single_geometry_download = settings.single_geometry_count = true;
            else if (a == "--user") {
                auto v = next();
                // Splits at the first colon, as authorize does with Basic credentials, so a
                // password may contain colons: "ann:a:b" gives the user "ann" and the password
                // "a:b".
                auto colon = v.find(':');
                if (colon == std::string::npos) usage("--user takes NAME:PASSWORD");
                settings.logins.push_back({v.substr(0, colon), v.substr(colon + 1)});
            } else usage("unknown option " + a);
        }
        // Checked after the whole loop, so the order of the options does not matter and paths from
        // a config file count too.
        if (settings.tls && (settings.cert_file.empty() || settings.key_file.empty()))
            usage("--tls needs --cert and --key");
    } catch (const std::exception& e) {
        usage(e.what());
    }

    // Signals are taken by sigwait below, not by whichever thread is hit.
    sigset_t signals;
    // The mask has to be set before the server starts its threads, since a new thread inherits the
    // mask of its creator. A signal that arrives while the seed loads stays pending until sigwait
    // takes it.
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Declared before the registry and the server so that it is destroyed after them; the control
    // function below keeps references to both store and registry.
    test_server::Store store;
    try {
        if (!settings.seed_file.empty()) {
            auto seeded = test_server::load_seed(store, read_json(settings.seed_file));
            // The server takes its settings by value, so the logins of the seed must be in before
            // it is constructed.
            for (auto& [u, p] : seeded.logins) settings.logins.push_back({u, p});
        }
    } catch (const std::exception& e) {
        std::cerr << "test_server: " << e.what() << "\n";
        return 1;
    }

    test_server::Registry registry;
    // The registry has no lock of its own. It is filled here, before start, and only read once
    // calls run.
    test_server::register_storage_services(registry, store, settings);
    // Answers the control commands that the server does not handle itself, on the thread of the
    // control call. The invalid_argument thrown for an unknown command reaches the client as
    // INVALID_ARGUMENT with this text.
    auto control = [&store, &registry](const std::string& cmd, const json& args) -> json {
        if (cmd == "dump") return test_server::dump_store(store);
        if (cmd == "seed") {
            auto seeded = test_server::load_seed(store, args);
            return {{"logins", seeded.logins.size()}};
        }
        if (cmd == "methods") {
            json out = json::array();
            for (const auto& [path, m] : registry.all()) {
                const char* kind = m.kind == test_server::CallKind::Unary             ? "unary"
                                   : m.kind == test_server::CallKind::ServerStreaming ? "server_streaming"
                                                                                      : "client_streaming";
                out.push_back({{"path", path}, {"kind", kind}, {"request", m.request->full_name()},
                               {"reply", m.reply->full_name()}});
            }
            return out;
        }
        throw std::invalid_argument("unknown control command " + cmd);
    };
    test_server::Server server(settings, registry, control);
    int port = 0;
    try {
        port = server.start();
    } catch (const std::exception& e) {
        std::cerr << "test_server: " << e.what() << "\n";
        return 1;
    }
    std::string host = settings.host.find(':') != std::string::npos ? "[" + settings.host + "]" : settings.host;
    std::printf("listening on %s:%d\n", host.c_str(), port);
    // Stdout is fully buffered when it is a pipe, so without the flush a process waiting for this
    // line would not see it while the server runs.
    std::fflush(stdout);

    int sig = 0;
    sigwait(&signals, &sig);
    server.shutdown();
    return 0;
}
