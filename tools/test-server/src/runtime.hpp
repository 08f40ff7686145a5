#pragma once

// The call machinery of the test server: one generic grpc++ service takes
// every call, checks the client headers and the authorization, applies the
// configured faults, writes the call journal and hands the call to the
// handler registered for its path. Handlers are plain functions on protocol
// messages; each call runs on a thread of its own, so they may block.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace test_server {

// Standard base64 ("=" padding), the server's own: the authorization
// header and the seeds' images. Decoding refuses anything else.
std::string base64_encode(const std::string& in);
std::optional<std::string> base64_decode(const std::string& in);

struct Login {
    std::string user;
    std::string password;
};

struct Settings {
    std::string host = "127.0.0.1";
    int port = 0;
    bool tls = false;
    std::string cert_file;
    std::string key_file;
    std::string semver = "3.18.1";
    std::int64_t version_number = 31801;
    // The value announced by GetCompressionConfig: 0 zstd, 1 none.
    int compression = 1;
    // Bytes of each texture chunk that download_texture sends.
    std::size_t texture_chunk_size = 1'000'000;
    std::string seed_file;
    std::vector<Login> logins;
    bool journal = true;
    // Oldest entries are dropped beyond this many.
    std::size_t journal_limit = 10000;
    // Check that internal services are called with the internal client name.
    bool strict_client_names = true;
    // A successful update_feature2 ends the caller's lock (off: the caller
    // releases it).
    bool update_ends_lock = false;
    // load_feature2 hands out a one-part collection as that part alone
    // (with `subgeometry_count` 1 when the second is set too).
    bool single_geometry_download = false;
    bool single_geometry_count = false;
    // Bytes one client stream may send before the server refuses it with
    // RESOURCE_EXHAUSTED, as a real server bounds a request (0: no bound).
    std::uint64_t stream_limit = std::uint64_t{4} << 30;
    // Memory the messages one client stream has sent may take in the server
    // (their decoded size, which a sparse message makes many times its
    // bytes), past which the server refuses the stream with
    // RESOURCE_EXHAUSTED, so that no upload takes the machine (0: no bound).
    std::uint64_t upload_memory_limit = std::uint64_t{2} << 30;
};

enum class CallKind { Unary, ServerStreaming, ClientStreaming };

// The stalls of the `stall_ms` fault in progress: a test waits until a
// stream holds still (`stalled`), acts in that moment, and lets every held
// stream go on at once (`release`) instead of waiting out the stall.
class Stalls {
public:
    // Holds the calling stream for up to `ms`, or until the next release.
    void hold(int ms) {
        std::unique_lock lock(mutex_);
        const std::uint64_t generation = generation_;
        ++held_;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return generation_ != generation; });
        --held_;
    }
    // Ends every stall in progress; returns how many there were.
    int release() {
        std::lock_guard lock(mutex_);
        ++generation_;
        cv_.notify_all();
        return held_;
    }
    int held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t generation_ = 0;
    int held_ = 0;
};

// A fault that the next matching calls meet (see README.md).
struct Fault {
    std::string method;  // "/Service/Method", or "*" for every storage method
    std::optional<int> code;
    std::string message;
    // With `code`: fail only after this many stream messages (sent by a
    // server stream, received by a client stream).
    std::int64_t after_messages = 0;
    int delay_ms = 0;
    // Wait this long before each stream message the server sends or reads.
    int message_delay_ms = 0;
    // Stop reading (client stream) or writing (server stream) for this long
    // once `after_messages` messages went through; the stream stays open.
    int stall_ms = 0;
    // Unary and client streaming: end with status OK but no reply message.
    bool no_reply = false;
    // Reset the HTTP/2 stream (RST_STREAM) instead of answering; with
    // `after_messages`, once that many stream messages have passed.
    bool reset_stream = false;
    // Server streams: end with status OK after this many messages, as a
    // server that stops early without saying so.
    std::int64_t end_after_messages = 0;
    // A reply the handler made is changed before it leaves: a JSON merge
    // patch (RFC 7386) on the message in protobuf's JSON form, `null`
    // removing a field. The handler still runs, so its changes to the
    // content stand. With `reply_index` >= 0 only that message of a server
    // stream is changed.
    std::optional<nlohmann::json> reply_patch;
    std::int64_t reply_index = -1;
    // The first `skip` calls of the method pass this fault by.
    std::int64_t skip = 0;
    // Remaining number of calls it applies to; negative means unlimited.
    std::int64_t times = 1;
};

struct JournalEntry {
    std::uint64_t seq = 0;
    std::string method;
    std::map<std::string, std::string> headers;  // authorization redacted
    std::string auth;                            // "basic", "session", "none"
    std::string user;
    // Each decoded request message as its JSON text: a text takes a few
    // bytes for each of its values, where a parsed tree takes a hundred, so
    // that the journal of a long upload stays within a small share of what
    // the upload's messages take (the bound of a client stream counts it).
    std::vector<std::string> requests;
    std::vector<std::size_t> request_sizes;  // encoded size of each request message
    int status_code = 0;
    std::string status_message;
    bool done = false;
    // Set once the call has ended: whether the client reset it (RST_STREAM)
    // before it was finished, rather than ending its side cleanly.
    std::optional<bool> cancelled;
};

class Journal {
public:
    explicit Journal(const Settings& s) : enabled_(s.journal), limit_(s.journal_limit) {}
    std::shared_ptr<JournalEntry> open(std::string method, std::map<std::string, std::string> headers);
    // Returns the bytes the entry holds for it.
    std::size_t add_request(const std::shared_ptr<JournalEntry>& e, std::string request, std::size_t size);
    // Drops the messages of a refused upload; its sizes, status and end stay.
    void forget_requests(const std::shared_ptr<JournalEntry>& e);
    void close(const std::shared_ptr<JournalEntry>& e, const grpc::Status& status);
    void ended(const std::shared_ptr<JournalEntry>& e, bool cancelled);
    nlohmann::json dump(const std::string& method_filter) const;
    void clear();
    void set_enabled(bool on);
    // Summary mode keeps the size of each request and its message kind
    // instead of the whole message (long uploads).
    void set_summary(bool on);
    [[nodiscard]] bool summary() const;

private:
    mutable std::mutex mutex_;
    bool summary_ = false;
    bool enabled_;
    std::size_t limit_;
    std::uint64_t next_seq_ = 1;
    std::vector<std::shared_ptr<JournalEntry>> entries_;
};

class Faults {
public:
    void add(Fault f);
    void clear();
    // The first fault that applies to `method`, consumed once.
    std::optional<Fault> take(const std::string& method);
    nlohmann::json dump() const;

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

class Sessions {
public:
    std::string create(const std::string& user);
    std::optional<std::string> user_of(const std::string& id) const;
    std::size_t invalidate_all();
    bool invalidate(const std::string& id);
    std::size_t count() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> sessions_;
};

class Call;
using Handler = std::function<grpc::Status(Call&)>;

struct Method {
    std::string path;
    CallKind kind;
    const google::protobuf::Descriptor* request = nullptr;
    const google::protobuf::Descriptor* reply = nullptr;
    Handler handler;
};

// What a client-streaming handler leaves to be done once its reply has
// reached the client: an upload is stored only then, so that a stream the
// client cancels stores nothing. The lock keeps other calls from seeing the
// store between the reply and the commit.
struct Deferred {
    std::unique_lock<std::mutex> lock;
    std::function<void()> commit;
};

class Registry {
public:
    void add(Method m);
    const Method* find(const std::string& path) const;
    const std::map<std::string, Method>& all() const { return methods_; }

    template <class Req, class Resp>
    void unary(const std::string& path, std::function<grpc::Status(const Req&, Resp&)> f);
    template <class Req, class Resp>
    void server_stream(const std::string& path, std::function<grpc::Status(const Req&, std::vector<Resp>&)> f);
    template <class Req, class Resp>
    void client_stream(const std::string& path,
                       std::function<grpc::Status(std::vector<Req>&, Resp&, Deferred&)> f);

    // A client stream handled message by message as it arrives: a refusal
    // ends the call at once. `Handler` (made per call by `make`) offers
    // `Status on_message(Req&, std::size_t index)` and
    // `Status finish(Resp&, Deferred&)`.
    template <class Req, class Resp, class Handler>
    void client_stream_each(const std::string& path, std::function<std::unique_ptr<Handler>()> make);

private:
    std::map<std::string, Method> methods_;
};

// One call in progress, seen from its handler thread.
class Call {
public:
    Call(grpc::GenericServerContext& ctx, grpc::GenericServerAsyncReaderWriter& stream, grpc::CompletionQueue& cq,
         Journal& journal);

    const std::string& method() const { return method_; }
    std::string header(const std::string& name) const;
    const std::string& user() const { return user_; }

    bool read_raw(std::string& bytes);
    bool write_raw(const std::string& bytes);
    // Returns whether the status went out (false when the client is gone).
    bool finish(const grpc::Status& status);
    bool finished() const { return finished_; }

    template <class M>
    bool read(M& m);
    template <class M>
    bool write(const M& m);
    // A reply message, changed first by the fault's `reply_patch` when it
    // applies to the `index`-th reply.
    template <class M>
    bool write_reply(const M& m, std::int64_t index = 0);
    // Fault checks around streamed messages; set by the dispatcher.
    std::optional<Fault> fault;
    std::optional<grpc::Status> stream_fault_after(std::int64_t count);
    void message_pause() const {
        if (fault && fault->message_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(fault->message_delay_ms));
    }
    // The `stall_ms` fault: holds the stream still before message `count`
    // (a `release` ends the stall early).
    void stall_at(std::int64_t count) const {
        if (!fault || fault->stall_ms <= 0 || count != fault->after_messages) return;
        if (stalls != nullptr) stalls->hold(fault->stall_ms);
        else std::this_thread::sleep_for(std::chrono::milliseconds(fault->stall_ms));
    }
    Stalls* stalls = nullptr;
    // Every server stream sends through these two, so that each stream
    // fault acts on every one alike. Before the `sent`-th message: the
    // status to end the call with (a failure, a reset, or OK for
    // `end_after_messages`), else none after the stall and the pause.
    std::optional<grpc::Status> before_sending(std::int64_t sent);
    // After the last of `sent` messages: a failure due there, else OK.
    grpc::Status after_sending(std::int64_t sent);
    // The status left by a failed read (undecodable message).
    std::optional<grpc::Status> read_error;

    void add_reply_header(const std::string& key, const std::string& value);
    void reset() { ctx_.TryCancel(); }

    // Internals used by the dispatcher.
    std::shared_ptr<JournalEntry> journal_entry;
    std::string user_;
    bool zstd_requests = false;
    // The bytes this call's client stream has sent, and its bound (0: none).
    std::uint64_t stream_bytes = 0;
    std::uint64_t stream_limit = 0;
    // The decoded size of the messages it has sent, what the journal keeps
    // of them, and the bound of the two together (0: none).
    std::uint64_t held_bytes = 0;
    std::uint64_t journal_bytes = 0;
    std::uint64_t upload_memory_limit = 0;
    // A refused upload leaves its status in the journal, not its messages.
    void forget_journaled_requests() {
        if (journal_entry) journal_.forget_requests(journal_entry);
        journal_bytes = 0;
    }

private:
    bool wait();
    grpc::GenericServerContext& ctx_;
    grpc::GenericServerAsyncReaderWriter& stream_;
    grpc::CompletionQueue& cq_;
    Journal& journal_;
    std::string method_;
    bool finished_ = false;
    bool done_tag_seen_ = false;
};

nlohmann::json message_to_json(const google::protobuf::Message& m);
// protobuf's JSON printer writes a float or double of -0.0 as the bare number
// -0, which nlohmann reads as the integer 0: dumps, journals and patched
// replies would lose the sign. This writes every bare -0 outside strings as
// -0.0 so that it is read as the floating-point -0.0.
std::string signed_zeros_as_floats(std::string_view json_text);
// The journal's copy of a request as JSON text: bytes fields cut to their
// first 1024 bytes.
std::string journal_text(const google::protobuf::Message& m);
// What a decoded message takes of the heap: protobuf's count of its
// objects, and what the allocator adds to each of them (a point of a
// point buffer is an object of its own, and the allocator's share of it is
// half of protobuf's count).
std::uint64_t held_by(const google::protobuf::Message& m);
// The names of the set top-level fields (the journal's summary of a message).
nlohmann::json set_field_names(const google::protobuf::Message& m);

template <class M>
bool Call::read(M& m) {
    std::string bytes;
    if (!read_raw(bytes)) return false;
    if (!m.ParseFromString(bytes)) {
        read_error = grpc::Status(grpc::StatusCode::INTERNAL, "Could not decode request message " + M::descriptor()->full_name());
        return false;
    }
    if (journal_entry)
        journal_bytes += journal_.add_request(
            journal_entry, journal_.summary() ? set_field_names(m).dump() : journal_text(m), bytes.size());
    return true;
}

template <class M>
bool Call::write(const M& m) {
    return write_raw(m.SerializeAsString());
}

// Applies `patch` to a copy of `m`; throws when the result is no `m`.
std::string patched_reply(const google::protobuf::Message& m, const nlohmann::json& patch);

template <class M>
bool Call::write_reply(const M& m, std::int64_t index) {
    if (fault && fault->reply_patch && (fault->reply_index < 0 || fault->reply_index == index)) {
        return write_raw(patched_reply(m, *fault->reply_patch));
    }
    return write(m);
}

template <class Req, class Resp>
void Registry::unary(const std::string& path, std::function<grpc::Status(const Req&, Resp&)> f) {
    add(Method{path, CallKind::Unary, Req::descriptor(), Resp::descriptor(), [f](Call& c) -> grpc::Status {
                   Req req;
                   if (!c.read(req)) {
                       if (c.read_error) return *c.read_error;
                       return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message");
                   }
                   Resp resp;
                   auto st = f(req, resp);
                   if (!st.ok()) return st;
                   if (c.fault && c.fault->no_reply) return grpc::Status::OK;
                   if (!c.write_reply(resp)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
                   return grpc::Status::OK;
               }});
}

template <class Req, class Resp>
void Registry::server_stream(const std::string& path,
                             std::function<grpc::Status(const Req&, std::vector<Resp>&)> f) {
    add(Method{path, CallKind::ServerStreaming, Req::descriptor(), Resp::descriptor(),
               [f](Call& c) -> grpc::Status {
                   Req req;
                   if (!c.read(req)) {
                       if (c.read_error) return *c.read_error;
                       return grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message");
                   }
                   std::vector<Resp> out;
                   auto st = f(req, out);
                   if (!st.ok()) return st;
                   std::int64_t sent = 0;
                   for (const auto& m : out) {
                       if (auto end = c.before_sending(sent)) return *end;
                       if (!c.write_reply(m, sent)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
                       ++sent;
                   }
                   return c.after_sending(sent);
               }});
}

// The collecting form of a client stream: every message is kept and the
// handler sees them all at the end. It reads through the same loop as the
// message-by-message form, so every stream fault acts on it alike.
template <class Req, class Resp>
struct CollectingHandler {
    std::function<grpc::Status(std::vector<Req>&, Resp&, Deferred&)> f;
    std::vector<Req> reqs;
    grpc::Status on_message(Req& r, std::size_t) {
        reqs.push_back(std::move(r));
        return grpc::Status::OK;
    }
    grpc::Status finish(Resp& resp, Deferred& deferred) { return f(reqs, resp, deferred); }
};

template <class Req, class Resp>
void Registry::client_stream(const std::string& path,
                             std::function<grpc::Status(std::vector<Req>&, Resp&, Deferred&)> f) {
    using Collecting = CollectingHandler<Req, Resp>;
    client_stream_each<Req, Resp, Collecting>(path, [f] { return std::make_unique<Collecting>(Collecting{f, {}}); });
}

template <class Req, class Resp, class Handler>
void Registry::client_stream_each(const std::string& path, std::function<std::unique_ptr<Handler>()> make) {
    add(Method{path, CallKind::ClientStreaming, Req::descriptor(), Resp::descriptor(),
               [make](Call& c) -> grpc::Status {
                   auto handler = make();
                   std::int64_t count = 0;
                   for (;;) {
                       c.stall_at(count);
                       if (auto fail = c.stream_fault_after(count)) return *fail;
                       Req r;
                       c.message_pause();
                       if (!c.read(r)) break;
                       // Beyond the bound the collected messages go with
                       // the handler, so the server stops growing.
                       if (c.stream_limit != 0 && c.stream_bytes > c.stream_limit) {
                           c.forget_journaled_requests();
                           return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                               "upload stream exceeds the server's limit of " +
                                                   std::to_string(c.stream_limit) + " bytes");
                       }
                       // Every handler keeps what it reads until the end,
                       // but the one that drops it.
                       if constexpr (!requires { Handler::kDropsMessages; }) {
                           c.held_bytes += held_by(r);
                       }
                       const std::uint64_t held = c.held_bytes + c.journal_bytes;
                       if (c.upload_memory_limit != 0 && held > c.upload_memory_limit) {
                           c.forget_journaled_requests();
                           return grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED,
                                               "upload holds " + std::to_string(held) +
                                                   " bytes in memory, past the server's limit of " +
                                                   std::to_string(c.upload_memory_limit) + " bytes");
                       }
                       auto st = handler->on_message(r, static_cast<std::size_t>(count));
                       if (!st.ok()) {
                           c.forget_journaled_requests();
                           return st;
                       }
                       ++count;
                   }
                   if (c.read_error) {
                       c.forget_journaled_requests();
                       return *c.read_error;
                   }
                   Resp resp;
                   Deferred deferred;
                   auto st = handler->finish(resp, deferred);
                   if (!st.ok()) {
                       c.forget_journaled_requests();
                       return st;
                   }
                   if (!(c.fault && c.fault->no_reply)) {
                       if (!c.write_reply(resp)) return grpc::Status(grpc::StatusCode::CANCELLED, "client gone");
                   }
                   if (c.finish(grpc::Status::OK) && deferred.commit) deferred.commit();
                   return grpc::Status::OK;
               }});
}

// The server process: listening socket, dispatcher and call threads.
class Server {
public:
    Server(Settings settings, Registry& registry, std::function<nlohmann::json(const std::string&, const nlohmann::json&)> control);
    ~Server();
    // Binds and starts; returns the port.
    int start();
    void wait();
    void shutdown();

    Journal& journal() { return journal_; }
    Faults& faults() { return faults_; }
    Sessions& sessions() { return sessions_; }

private:
    struct PendingCall;
    void dispatch_loop();
    void request_next();
    void run_call(std::unique_ptr<PendingCall> call);
    // A call thread: runs `first`, then waits for further calls while
    // fewer than kKeptCallThreads others wait.
    void call_thread(std::unique_ptr<PendingCall> first);
    grpc::Status authorize(Call& call, const Method* method);
    grpc::Status run_control(Call& call);

    Settings settings_;
    Registry& registry_;
    std::function<nlohmann::json(const std::string&, const nlohmann::json&)> control_;
    Journal journal_;
    Faults faults_;
    Sessions sessions_;
    Stalls stalls_;
    grpc::AsyncGenericService generic_;
    std::unique_ptr<grpc::ServerCompletionQueue> cq_;
    std::unique_ptr<PendingCall> request_next_pending_;
    std::unique_ptr<grpc::Server> server_;
    std::thread dispatcher_;
    std::mutex calls_mutex_;
    std::condition_variable calls_cv_;
    int active_calls_ = 0;
    // Every call runs on a thread of its own (a handler may hold still for
    // as long as a fault says), but a thread that has finished its call
    // waits for the next one instead of ending: starting and ending a
    // thread for every call cost the server more than a small call's own
    // work. Guarded by calls_mutex_.
    std::deque<std::unique_ptr<PendingCall>> handed_calls_;
    std::condition_variable handed_cv_;
    int waiting_threads_ = 0;
    int call_threads_ = 0;
    bool threads_end_ = false;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> stream_limit_{0};
    std::atomic<std::uint64_t> upload_memory_limit_{0};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    bool stop_requested_ = false;
};

}  // namespace test_server
