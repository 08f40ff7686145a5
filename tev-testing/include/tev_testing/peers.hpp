#pragma once

// Starting the test peers of tools/: the grpc++ and grpc-go echo servers
// (tools/grpc-peer, tools/go-grpc-peer) and the scripted HTTP/2 server
// (tools/h2-peer).
// Both print "listening on 127.0.0.1:PORT" once they accept connections;
// the returned Peer owns the process and stops it when it goes away.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tev_testing/child_process.hpp"

namespace tev_testing {

struct Peer {
    ChildProcess process;
    std::uint16_t port = 0;

    // "127.0.0.1:PORT"
    [[nodiscard]] std::string address() const;
};

enum class Tls { Off, On };

// tools/grpc-peer/grpc_peer on a free port. With Tls::On it serves
// TestCerts' server certificate (trust TestCerts::get().ca). `extra_args`
// are appended to the command line.
Peer start_grpc_peer(Tls tls = Tls::On, std::vector<std::string> extra_args = {});

// tools/go-grpc-peer/go_grpc_peer: the same echo service on grpc-go, a
// second independent server, with the same flags and TLS rule as
// start_grpc_peer (no --gzip or --max-concurrent-streams).
Peer start_go_grpc_peer(Tls tls = Tls::On, std::vector<std::string> extra_args = {});

// tools/h2-peer/h2_peer.py (with /usr/bin/python3) on a free port, TLS with
// TestCerts' server certificate unless Tls::Off. `args` are its flags
// (e.g. {"--scenario", "zstd-reply"}).
Peer start_h2_peer(std::vector<std::string> args = {}, Tls tls = Tls::On);

// The h2 peer's per-stream reports ("record {json}" lines, see
// tools/h2-peer/README.md), in the order the streams ended: waits until
// there are at least `count` and returns the first `count`.
std::vector<nlohmann::json> wait_for_h2_records(ChildProcess& h2_peer, std::size_t count,
                                                std::chrono::milliseconds timeout = 30s);

// GOCAD grid companion files written by numpy
// (tev-parsers/gocad/tests/peers/numpy_files.py, under /usr/bin/python3)
// into `dir`: `layout` (JSON) maps each file name to its pieces, as that script's
// "write" command takes them. An independent encoder, so that the readers
// are not checked against bytes our own code made. Throws
// std::runtime_error with the script's error output when it fails.
void write_numpy_files(const std::filesystem::path& dir, const std::string& layout);

}  // namespace tev_testing
