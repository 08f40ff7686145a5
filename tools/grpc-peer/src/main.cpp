// grpc_peer: an echo server on Debian's grpc++, the independent peer of the
// transport tests and benchmarks.
//
//   grpc_peer [--port N] [--tls-cert PEM --tls-key PEM] [--gzip]
//             [--max-concurrent-streams N]
//
// Listens on 127.0.0.1 (port 0 = a free port), plaintext unless a
// certificate and key are given, and prints "listening on 127.0.0.1:PORT"
// on stdout once it accepts calls. SIGTERM or SIGINT stop it. Each request
// says how to answer (see proto/echo.proto). After every client stream it
// prints "client-stream-end messages=N bytes=B end=half-closed|cancelled|
// server-status", so a test can tell a stream the client closed cleanly
// from one it reset; with `report_messages` also a line per message read.
// --max-concurrent-streams announces that limit in its SETTINGS, so a test
// can fill a client's request queue by holding a few calls open.

#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "echo.grpc.pb.h"

namespace {

std::mutex g_stdout_mutex;

void say(const std::string& line) {
    std::lock_guard lock(g_stdout_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string payload_of(const EchoRequest& request) {
    if (request.reply_size() == 0) return request.payload();
    std::string out(request.reply_size(), '\0');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(i % 251);
    return out;
}

void pause(const EchoRequest& request) {
    if (request.delay_ms()) std::this_thread::sleep_for(std::chrono::milliseconds(request.delay_ms()));
}

void split_pair(const std::string& pair, std::string& key, std::string& value) {
    auto eq = pair.find('=');
    key = pair.substr(0, eq);
    value = eq == std::string::npos ? std::string() : pair.substr(eq + 1);
}

// Request headers as the server saw them, and the reply headers the request
// asks for (they must be set before the first message goes out).
void prepare(grpc::ServerContext* context, const EchoRequest& request, EchoReply* seen_into) {
    if (seen_into) {
        for (const auto& [key, value] : context->client_metadata()) {
            seen_into->add_seen_metadata(std::string(key.data(), key.size()) + "=" +
                                         std::string(value.data(), value.size()));
        }
    }
    std::string key, value;
    for (const auto& h : request.reply_headers()) {
        split_pair(h, key, value);
        context->AddInitialMetadata(key, value);
    }
    for (const auto& t : request.reply_trailers()) {
        split_pair(t, key, value);
        context->AddTrailingMetadata(key, value);
    }
}

grpc::Status failure(const EchoRequest& request) {
    return {static_cast<grpc::StatusCode>(request.fail_code()), request.fail_message()};
}

class EchoServiceImpl final : public EchoService::Service {
    grpc::Status Unary(grpc::ServerContext* context, const EchoRequest* request, EchoReply* reply) override {
        prepare(context, *request, reply);
        pause(*request);
        if (request->fail_code() != 0) return failure(*request);
        reply->set_payload(payload_of(*request));
        return grpc::Status::OK;
    }

    grpc::Status ServerStream(grpc::ServerContext* context, const EchoRequest* request,
                              grpc::ServerWriter<EchoReply>* writer) override {
        EchoReply first;
        prepare(context, *request, &first);
        const std::string payload = payload_of(*request);
        for (std::uint32_t i = 0; i < request->reply_count(); ++i) {
            if (request->fail_code() != 0 && i == request->fail_after()) return failure(*request);
            pause(*request);
            EchoReply reply;
            if (i == 0) reply = first;
            reply.set_payload(payload);
            if (!writer->Write(reply)) return {grpc::StatusCode::CANCELLED, "client went away"};
        }
        pause(*request);
        if (request->fail_code() != 0) return failure(*request);
        return grpc::Status::OK;
    }

    grpc::Status ClientStream(grpc::ServerContext* context, grpc::ServerReader<EchoRequest>* reader,
                              EchoReply* reply) override {
        EchoRequest request, first;
        std::uint64_t messages = 0, bytes = 0;
        std::optional<grpc::Status> early;
        while (reader->Read(&request)) {
            if (messages == 0) {
                first = request;
                prepare(context, first, reply);
            }
            ++messages;
            bytes += request.payload().size();
            if (first.report_messages()) say("client-stream-message messages=" + std::to_string(messages));
            // The first message's options decide; a failure after N
            // messages answers while the client may still be sending.
            if (first.fail_code() != 0 && messages >= first.fail_after()) {
                early = failure(first);
                break;
            }
        }
        const char* end = early ? "server-status" : context->IsCancelled() ? "cancelled" : "half-closed";
        say("client-stream-end messages=" + std::to_string(messages) + " bytes=" + std::to_string(bytes) +
            " end=" + end);
        if (early) return *early;
        if (context->IsCancelled()) return {grpc::StatusCode::CANCELLED, "client reset the stream"};
        pause(first);
        if (messages == 0) prepare(context, first, reply);
        if (first.fail_code() != 0) return failure(first);
        reply->set_received_messages(messages);
        reply->set_received_bytes(bytes);
        reply->set_payload(payload_of(first));
        return grpc::Status::OK;
    }
};

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "grpc_peer: cannot read " << path << "\n";
        std::exit(2);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "grpc_peer: " << why << "\n"
              << "usage: grpc_peer [--port N] [--tls-cert PEM --tls-key PEM] [--gzip] [--max-concurrent-streams N]\n";
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    std::string cert_path, key_path;
    bool gzip = false;
    int max_streams = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value for " + arg);
            return argv[++i];
        };
        if (arg == "--port") port = std::atoi(value().c_str());
        else if (arg == "--tls-cert") cert_path = value();
        else if (arg == "--tls-key") key_path = value();
        else if (arg == "--gzip") gzip = true;
        else if (arg == "--max-concurrent-streams") max_streams = std::atoi(value().c_str());
        else usage("unknown argument " + arg);
    }
    if (cert_path.empty() != key_path.empty()) usage("--tls-cert and --tls-key go together");

    // The signals are taken by a thread of ours through sigwait; block them
    // before grpc++ starts its own threads, which inherit the mask.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::shared_ptr<grpc::ServerCredentials> credentials;
    if (cert_path.empty()) {
        credentials = grpc::InsecureServerCredentials();
    } else {
        grpc::SslServerCredentialsOptions options;
        options.pem_key_cert_pairs.push_back({read_whole(key_path), read_whole(cert_path)});
        credentials = grpc::SslServerCredentials(options);
    }

    EchoServiceImpl service;
    grpc::ServerBuilder builder;
    int selected_port = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), credentials, &selected_port);
    builder.RegisterService(&service);
    // Large client streams arrive as many messages; single large messages
    // must not be refused either.
    builder.SetMaxReceiveMessageSize(INT_MAX);
    builder.SetMaxSendMessageSize(INT_MAX);
    // Compression only when asked for: the client under test speaks zstd,
    // which grpc++ does not have.
    builder.SetDefaultCompressionAlgorithm(gzip ? GRPC_COMPRESS_GZIP : GRPC_COMPRESS_NONE);
    if (max_streams > 0) builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, max_streams);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || selected_port == 0) {
        std::cerr << "grpc_peer: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    });
    say("listening on 127.0.0.1:" + std::to_string(selected_port));
    server->Wait();
    stopper.join();
    return 0;
}
