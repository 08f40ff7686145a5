/*
 * Serves the front end's assets and a command endpoint over HTTP on 127.0.0.1. The accept loop
 * gives each connection its own strand with two coroutines: serve() reads and answers requests in
 * turn, while watchdog() closes the socket once the deadline that serve() last set has passed. A
 * request goes through RequestReader, then refuse_head(), then a reservation in the shared Budget,
 * and only then is its body read and answer_request() run. Invoke bodies become a Call for the
 * bridge, whose reply comes back through call_bridge(). The accept loop and serve() hold the Impl
 * by shared_ptr, so connections may outlive the HttpHost that began them.
 */
#include "dak/app/http_host.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <optional>

#include <sys/random.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "dak/app/http_request.hpp"
#include "dak/app/json_input.hpp"

namespace dak::app {

using asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
using http::RequestHead;
using http::RequestReader;
// Both paths are written without the launch token: they are compared with what is left of the
// target after "/<token>" has been cut off.
constexpr std::string_view kBridgePath = "/__ferrox/bridge.js";
constexpr std::string_view kInvokePath = "/__ferrox/invoke";
// Sent with every response. 'self' in script-src shuts out inline scripts, which is why the bridge
// is served as a file, and 'self' in connect-src is what lets its fetch reach the invoke path.
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; img-src 'self'; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Runs in the page. document.currentScript is set only while the script first runs, so the
// endpoint is worked out once at load and not inside invoke(). A transport failure rejects with an
// Error, while a command that failed rejects with the plain error string from the answer.
constexpr std::string_view kBridgeScript = R"js((function () {
  'use strict';
  // The invoke endpoint sits next to this script, under the launch's own path.
  var endpoint = new URL('invoke', document.currentScript.src).href;
  function invoke(command, args) {
    return fetch(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ command: String(command), args: args === undefined ? null : args }),
      credentials: 'omit',
      cache: 'no-store'
    }).then(function (response) {
      if (!response.ok) throw new Error('bridge: the host answered HTTP ' + response.status);
      return response.json();
    }).then(function (answer) {
      if (answer.ok) return answer.value;
      throw String(answer.error);
    });
  }
  Object.defineProperty(window, '__FERROX_BRIDGE__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();
)js";

// A parse error's text without the library's "[json.exception....] " prefix.
std::string json_error_text(const Json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    // Copied, because the view points into the exception's own text.
    return std::string(text);
}

// Compares in a time that does not depend on where the first difference lies, so response times
// tell nothing about how much of a guess was right. The sizes must be compared first:
// CRYPTO_memcmp reads the same count of bytes from both sides.
bool same_token(std::string_view given, const std::string& token) {
    return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Builds the whole response as one string. serve() later looks in that string for the Connection
// line and the blank line, so a change to this layout has to be matched there. Content-Length is
// taken from the body given here, also for a HEAD request whose body is cut off afterwards.
std::string response(int status, std::string_view reason, std::string_view type, std::string_view body,
                     bool keep_alive) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
        "Content-Security-Policy: {}\r\nConnection: {}\r\n\r\n",
        status, reason, type, body.size(), kPolicy, keep_alive ? "keep-alive" : "close");
    out.append(body);
    return out;
}

// A refusal always closes: it can be sent while request bytes are still unread, and those would
// otherwise be taken for the next request.
std::string refusal_response(const http::Refusal& r) {
    return response(r.status, r.reason, "text/plain", r.text, false);
}

const http::Refusal kTimedOut{408, "Request Timeout", "Request Timeout\n"};
// 503 is for a shortage that passes when other requests finish; kTooLarge is for a request that
// would not fit even if it had the budget to itself.
const http::Refusal kBusy{503, "Service Unavailable", "Too much request data in flight; try again\n"};
const http::Refusal kTooLarge{413, "Content Too Large", "Content Too Large\n"};

// The bytes of request bodies (and of what they become) held at once,
// across every connection of the host.
class Budget {
public:
    explicit Budget(std::size_t limit) : limit_(limit) {}
    [[nodiscard]] std::size_t limit() const { return limit_; }
    // Takes all of n or nothing, and never waits. used_ stays at or below limit_, so the
    // subtraction cannot wrap, whereas used_ + n could overflow for a huge n. With a limit of 100
    // and 70 used, 30 is granted and 31 is refused.
    bool take(std::size_t n) {
        std::lock_guard lock(mutex_);
        if (n > limit_ - used_) return false;
        used_ += n;
        return true;
    }
    // n must have been taken before; giving back more than is held would wrap used_ below zero.
    void give(std::size_t n) {
        std::lock_guard lock(mutex_);
        used_ -= n;
    }
    std::size_t used() const {
        std::lock_guard lock(mutex_);
        return used_;
    }

private:
    // Needed because connections run on separate strands, which may be on different threads, and
    // stats() may read from yet another one.
    mutable std::mutex mutex_;
    std::size_t limit_;
    std::size_t used_ = 0;
};

// What one request holds of the budget, given back when it is answered.
class Reservation {
public:
    explicit Reservation(Budget& budget) : budget_(budget) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    // Runs on every way out of the scope, also when an exception ends the request or the coroutine
    // is destroyed.
    ~Reservation() { budget_.give(held_); }
    // May be called several times for one request: first for the body, then for the parsed tree. A
    // refused call leaves what is already held untouched.
    bool grow(std::size_t n) {
        if (!budget_.take(n)) return false;
        held_ += n;
        return true;
    }

private:
    // The budget must outlive the reservation. It is a member of the Impl, which serve() keeps
    // alive.
    Budget& budget_;
    std::size_t held_ = 0;
};

// One peer's socket with the deadline its watchdog enforces. Both run on
// the connection's strand.
struct Connection {
    tcp::socket socket;
    asio::steady_timer timer;
    Clock::time_point deadline = Clock::time_point::max();
    // Answered when the deadline passes in the middle of a request.
    bool answer_on_timeout = false;

    // The timer takes the socket's executor, so its waits complete on the same strand as the
    // socket's operations and the fields here need no lock.
    explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}

    // Replaces the earlier deadline altogether, including whether a 408 is sent; leaving out
    // `answer` switches that back off.
    void set_deadline(Clock::time_point at, bool answer = false) {
        deadline = at;
        answer_on_timeout = answer;
        // Wakes the watchdog, which waits again for the new deadline.
        timer.expires_at(at);
    }
    // May be called twice, by the watchdog and then by serve(), as errors are ignored. Closing the
    // socket ends a pending read or write with an error, and cancelling the timer lets the
    // watchdog see that the socket is no longer open.
    void close() {
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        timer.cancel();
    }
};

// Ends when the socket is closed, from either side. It shares ownership of the Connection, so the
// socket and timer stay valid until both coroutines are done.
asio::awaitable<void> watchdog(std::shared_ptr<Connection> c) {
    while (c->socket.is_open()) {
        // The stored deadline decides, not the reason for waking: a wait ends early with an error
        // each time set_deadline() moves the timer, and then the loop simply waits again.
        if (c->deadline <= Clock::now()) {
            if (c->answer_on_timeout) {
                // One try without waiting: the peer that stalls may not read.
                std::string out = refusal_response(kTimedOut);
                // The result is not looked at, because the connection is closed next whatever was
                // written.
                asio::error_code ec;
                c->socket.non_blocking(true, ec);
                if (!ec) c->socket.write_some(asio::buffer(out), ec);
            }
            c->close();
            break;
        }
        c->timer.expires_at(c->deadline);
        asio::error_code ec;
        // The error is caught in ec since a cancelled wait is the normal case here and must not
        // throw out of the coroutine.
        co_await c->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

} // namespace

// Returns 64 lower-case hex digits made from 32 random bytes. Throws if the system gives none, so
// a host is never built with a token that can be foreseen.
std::string make_token() {
    std::array<unsigned char, 32> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // getrandom may return fewer bytes than asked, so the loop goes on from `got`; an
        // interrupted call is just repeated.
        ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no random source for the loopback host's token");
        }
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

std::string_view http_bridge_script() { return kBridgeScript; }

// Holds the io_context, the bridge and the assets by reference. Since running coroutines keep the
// Impl alive after the HttpHost is gone, those three must outlive the coroutines and not merely
// the HttpHost.
struct HttpHost::Impl : std::enable_shared_from_this<HttpHost::Impl> {
    asio::io_context& io;
    Bridge& bridge;
    const FrontendAssetSet& assets;
    HttpHostLimits limits;
    tcp::acceptor acceptor;
    std::string token = make_token();
    std::uint16_t port = 0;
    Budget budget;
    std::atomic<std::uint64_t> accept_failures{0};
    std::atomic<std::uint64_t> open_connections{0};

    // Binds and listens at once, so a port that cannot be had throws from the constructor, and
    // peers that connect before start() wait in the backlog.
    Impl(asio::io_context& io_, Bridge& b, const FrontendAssetSet& a, std::uint16_t p, HttpHostLimits l)
        : io(io_), bridge(b), assets(a), limits(l), acceptor(asio::make_strand(io_)), budget(l.max_bytes_in_flight) {
        tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), p);
        acceptor.open(ep.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(ep);
        acceptor.listen();
        // Read back from the socket because port 0 lets the system choose one. The Host and Origin
        // checks and the URLs need the real number.
        port = acceptor.local_endpoint().port();
    }

    // The port is part of the comparison and the text must match exactly. A page opened under
    // another name that resolves to the loopback address sends that name, and is refused. A
    // request with no Host, which HTTP/1.0 allows, is refused as well.
    bool host_ok(const RequestHead& req) const {
        const std::string* host = req.field("host");
        if (host == nullptr) return false;
        return *host == fmt::format("127.0.0.1:{}", port) || *host == fmt::format("localhost:{}", port);
    }

    // A missing Origin passes, as browsers leave it out of plain navigations and many GET
    // requests. One that is present must be this host itself; "null" is refused.
    bool origin_ok(const RequestHead& req) const {
        const std::string* origin = req.field("origin");
        if (origin == nullptr) return true;
        return *origin == fmt::format("http://127.0.0.1:{}", port) ||
               *origin == fmt::format("http://localhost:{}", port);
    }

    asio::awaitable<void> accept_loop() {
        auto self = shared_from_this();
        // Out of descriptors (or memory) accept fails at once and the
        // connection stays in the backlog, ready again: without a pause the
        // loop would take a whole core. Descriptors come back as the
        // connections we hold end (their time-outs see to that).
        constexpr std::chrono::milliseconds kFirstPause{10};
        constexpr std::chrono::milliseconds kLongestPause{500};
        std::chrono::milliseconds pause{0};
        asio::steady_timer pause_timer(acceptor.get_executor());
        while (acceptor.is_open()) {
            asio::error_code ec;
            // Each socket gets a strand of its own, so connections can run in parallel on several
            // threads while the two coroutines of one connection never overlap.
            tcp::socket socket(asio::make_strand(io));
            co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                // stop() closes the acceptor, which ends the pending accept with
                // operation_aborted; that is the normal way out and is not counted as a failure.
                if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
                accept_failures.fetch_add(1, std::memory_order_relaxed);
                // Failures in a row wait 10, 20, 40, 80, 160 and 320 ms; the next step would be
                // 640 and is held at 500. One successful accept starts the series anew.
                pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
                pause_timer.expires_after(pause);
                co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            pause = std::chrono::milliseconds{0};
            try {
                auto connection = std::make_shared<Connection>(std::move(socket));
                // Fetched before the spawns, because the second one moves the shared_ptr away
                // within the same call that needs the executor.
                auto executor = connection->socket.get_executor();
                asio::co_spawn(executor, watchdog(connection), asio::detached);
                asio::co_spawn(executor, serve(std::move(connection)), asio::detached);
            } catch (const std::exception&) {
                // No memory for the connection's tasks: it is closed, and the
                // loop goes on accepting (ending it would leave the front end
                // without its host).
                accept_failures.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    // Turns the bridge's callback into something a coroutine can wait for. The timer never expires
    // by itself: it serves only as a signal that resolve cancels. There is no time limit, so the
    // coroutine stays here until resolve is called.
    asio::awaitable<Answer> call_bridge(std::string command, Json args) {
        auto executor = co_await asio::this_coro::executor;
        auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        // Shared with the callback, so an answer that arrives after this coroutine is gone still
        // writes to live memory.
        auto answer = std::make_shared<std::optional<Answer>>();
        Call call;
        call.command = std::move(command);
        call.args = std::move(args);
        // All calls that come over HTTP reach the bridge under this same caller.
        call.caller = Caller{"main", true};
        // May be called from any thread, or from within invoke() itself: it only posts to the
        // connection's strand. As this coroutine occupies the strand until it suspends, the posted
        // step cannot run before the wait below has begun, and its cancel is not lost.
        call.resolve = [executor, timer, answer](Answer a) {
            asio::post(executor, [timer, answer, a = std::move(a)]() mutable {
                *answer = std::move(a);
                timer->cancel();
            });
        };
        bridge.invoke(std::move(call));
        // The answer is stored before the cancel, so having a value is the condition to wait for;
        // waking for another reason just waits again.
        while (!answer->has_value()) {
            asio::error_code ec;
            co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return std::move(**answer);
    }

    // A refusal decided from the head alone, before any body is read.
    std::optional<std::string> refuse_head(const RequestHead& req) const {
        auto forbidden = [] { return response(403, "Forbidden", "text/plain", "Forbidden\n", false); };
        if (!host_ok(req) || !origin_ok(req)) return forbidden();
        std::string_view target = req.target;
        if (!target.starts_with('/')) return forbidden();
        target.remove_prefix(1);
        auto slash = target.find('/');
        // With the token "ab12", the target "/ab12/index.html" gives "ab12" to compare and
        // "/index.html" as the path. "/ab12" without a second slash is refused.
        if (slash == std::string_view::npos || !same_token(target.substr(0, slash), token)) return forbidden();
        std::string_view path = strip_query(target.substr(slash));
        if (path == kInvokePath) {
            if (req.method != "POST") return response(405, "Method Not Allowed", "text/plain", "POST only\n", false);
            const std::string* type = req.field("content-type");
            // A page of another origin cannot send this media type without a CORS preflight, which
            // fails here because OPTIONS is not among the methods let through.
            if (type == nullptr || !http::is_json_media_type(*type)) {
                return response(415, "Unsupported Media Type", "text/plain", "application/json only\n", false);
            }
            return std::nullopt;
        }
        // HEAD is answered like GET; serve() drops the body at the end.
        if (req.method != "GET" && req.method != "HEAD") {
            return response(405, "Method Not Allowed", "text/plain", "GET only\n", false);
        }
        return std::nullopt;
    }

    // The answer to a request that passed refuse_head().
    asio::awaitable<std::string> answer_request(const RequestHead& req, std::string body, Reservation& reservation) {
        // Skips the leading slash and the token without looking at them. This is valid only
        // because refuse_head() has already matched both.
        std::string_view target = std::string_view(req.target).substr(1 + token.size());
        std::string_view path = strip_query(target);
        const bool keep_alive = req.keep_alive;

        if (path == kInvokePath) {
            auto bad = [](std::string_view text) { return response(400, "Bad Request", "text/plain", text, false); };
            // The depth and the size of the tree are estimated from the text, so both limits are
            // applied before the parser allocates anything.
            JsonShape shape = scan_json_shape(body);
            if (shape.depth > kMaxJsonDepth) co_return bad(too_deep_text() + "\n");
            // The tree takes several times the text: it counts too.
            std::size_t tree = shape.tree_bytes(body.size());
            if (!reservation.grow(tree)) {
                // With a limit of 100, a body of 20 and a tree of 90 can never fit, so the answer
                // is 413. A tree of 50 would fit alone; if others hold too much just now the
                // answer is 503, and a retry may succeed.
                co_return refusal_response(tree + body.size() > budget.limit() ? kTooLarge : kBusy);
            }
            Json parsed;
            try {
                parsed = Json::parse(body);
            } catch (const Json::exception& e) {
                // Its text names what is wrong and where (a number out of
                // range, a byte that is not UTF-8, a syntax error).
                co_return bad(fmt::format("the body is not JSON: {}\n", json_error_text(e)));
            }
            // Frees the text before a command that may run long; clear() would keep the memory
            // allocated.
            std::string().swap(body);
            auto command = parsed.is_object() ? parsed.find("command") : parsed.end();
            // The object test comes first, so an array or a bare value is turned away with the
            // same 400 as a missing or non-string command.
            if (!parsed.is_object() || command == parsed.end() || !command->is_string()) {
                co_return bad("expected {\"command\": ..., \"args\": ...}\n");
            }
            auto found = parsed.find("args");
            // Moved, never copied: a copy of a tree is recursive.
            Json args = found == parsed.end() ? Json(nullptr) : std::move(*found);
            // Taken out before the next line destroys the tree that `command` points into.
            std::string name = command->get<std::string>();
            parsed = Json();
            Answer answer = co_await call_bridge(std::move(name), std::move(args));
            // On success answer.text is inserted as it is, so it must already be JSON. On failure
            // it is plain text and is quoted here, with bytes that are not UTF-8 replaced, since
            // dump() would otherwise throw. Both cases are HTTP 200: the script tells them apart
            // by "ok".
            std::string out = answer.ok ? fmt::format("{{\"ok\":true,\"value\":{}}}", answer.text)
                                        : fmt::format("{{\"ok\":false,\"error\":{}}}",
                                                      Json(answer.text).dump(-1, ' ', false,
                                                                             Json::error_handler_t::replace));
            co_return response(200, "OK", "application/json", out, keep_alive);
        }
        if (path == kBridgePath) {
            co_return response(200, "OK", "text/javascript", kBridgeScript, keep_alive);
        }
        std::string key = path == "/" ? std::string("/index.html") : std::string(path);
        auto data = assets.get(key);
        // The request has been read in full by now, so a missing asset need not cost the peer its
        // connection.
        if (!data) co_return response(404, "Not Found", "text/plain", "Not Found\n", keep_alive);
        if (key == "/index.html") {
            // The bridge comes first, as a same-origin file: the page's
            // policy refuses inline scripts.
            auto at = data->find("<script");
            // Put before the page's first script so that window.__FERROX_BRIDGE__ exists when that
            // one runs, or at the end of the head if there is none. The relative address resolves
            // under "/<token>/", so the token need not be written into the page.
            data->insert(at == std::string::npos ? data->find("</head>") : at,
                         "<script src=\"./__ferrox/bridge.js\"></script>\n    ");
        }
        co_return response(200, "OK", media_type(key), *data, keep_alive);
    }

    // Writes a last answer, then reads and drops what the peer still sends
    // (a body we did not want) until it closes or the idle time-out ends:
    // closing at once with unread bytes would reset the connection, and the
    // peer would lose the answer.
    asio::awaitable<void> answer_and_close(Connection& c, std::string out) {
        asio::error_code ec;
        // Set once for the write and the draining together, so a peer that keeps sending cannot
        // hold the connection beyond it.
        c.set_deadline(Clock::now() + limits.idle_timeout);
        co_await asio::async_write(c.socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Tells the peer that the answer is complete while this side can still read.
        c.socket.shutdown(tcp::socket::shutdown_send, ec);
        std::array<char, 16 * 1024> sink;
        // Ends at the peer's end of stream, or with the error from the watchdog closing the
        // socket.
        while (!ec) {
            co_await c.socket.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Reads until the reader has a head, a body or a refusal; nullopt when
    // the connection ended (closed by the peer, or by the watchdog). `ended`
    // is set when the peer ended its side (end of stream), which it may do
    // and still read the answer.
    asio::awaitable<std::optional<RequestReader::Step>> read_step(Connection& c, RequestReader& reader,
                                                                  std::array<char, 16 * 1024>& chunk,
                                                                  bool waiting_for_head, bool* ended = nullptr) {
        while (true) {
            // Asked before the socket is read: the bytes of an earlier read may already hold the
            // next step, and a read would then wait for a peer that has nothing more to send.
            auto step = reader.next();
            if (step != RequestReader::Step::need_more) co_return step;
            // The first byte of a head starts its time-out; until then the
            // connection is idle.
            if (waiting_for_head && reader.in_request()) {
                // Cleared so that the deadline is set once per head; a peer sending one byte at a
                // time does not gain time with each.
                waiting_for_head = false;
                c.set_deadline(Clock::now() + limits.header_timeout, true);
            }
            asio::error_code ec;
            std::size_t n = co_await c.socket.async_read_some(asio::buffer(chunk),
                                                              asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                if (ended != nullptr && ec == asio::error::eof) *ended = true;
                co_return std::nullopt;
            }
            reader.feed(std::string_view(chunk.data(), n));
        }
    }

    // Handles the requests of one connection strictly one after another; the next head is not
    // looked for until the current answer has been written.
    asio::awaitable<void> serve(std::shared_ptr<Connection> c) {
        auto self = shared_from_this();
        open_connections.fetch_add(1, std::memory_order_relaxed);
        // Lives as long as the connection, because it may keep bytes of the next request that
        // arrived along with this one.
        RequestReader reader(http::ReaderLimits{limits.max_head_bytes, limits.max_body_bytes});
        std::array<char, 16 * 1024> chunk;
        try {
            while (true) {
                c->set_deadline(Clock::now() + limits.idle_timeout);
                auto step = co_await read_step(*c, reader, chunk, true);
                // Nothing is left to send: the peer has gone, or the watchdog has closed the
                // socket, after a 408 if a head had been started.
                if (!step) break;
                if (*step == RequestReader::Step::failed) {
                    co_await answer_and_close(*c, refusal_response(reader.refusal()));
                    break;
                }
                // Kept in this frame, as answer_request() refers to it across its suspensions.
                const RequestHead head = reader.head();
                if (auto refused = refuse_head(head)) {
                    co_await answer_and_close(*c, std::move(*refused));
                    break;
                }
                std::string out;
                {
                    // Held from the head until the answer is made; not while
                    // the answer goes out.
                    Reservation reservation(budget);
                    // The declared length is reserved before a byte of the body is read, so many
                    // large uploads at once are refused early instead of filling memory.
                    if (!reservation.grow(head.content_length)) {
                        out = refusal_response(head.content_length > budget.limit() ? kTooLarge : kBusy);
                    } else {
                        c->set_deadline(Clock::now() + limits.body_timeout, true);
                        bool ended = false;
                        // With a content_length of 0 the reader reports the body at once, without
                        // a read from the socket, so requests with and without a body take the
                        // same path.
                        step = co_await read_step(*c, reader, chunk, false, &ended);
                        if (!step) {
                            if (ended) {
                                // The peer ended its side before the whole body came.
                                co_await answer_and_close(
                                    *c, response(400, "Bad Request", "text/plain",
                                                 fmt::format("the body ended before its Content-Length of {} bytes\n",
                                                             head.content_length),
                                                 false));
                            }
                            break;
                        }
                        // The command may take as long as it takes.
                        c->set_deadline(Clock::time_point::max());
                        out = co_await answer_request(head, reader.take_body(), reservation);
                    }
                }
                // Error answers ask for a close even when the request wanted to keep the
                // connection, so the finished response decides here and not head.keep_alive.
                bool close = out.find("\r\nConnection: close\r\n") != std::string::npos;
                if (head.method == "HEAD") {
                    // Keeps the header lines and the blank line; the 4 is the length of
                    // "\r\n\r\n". Content-Length still gives the size a GET would have had.
                    out.resize(out.find("\r\n\r\n") + 4);
                }
                if (close) {
                    co_await answer_and_close(*c, std::move(out));
                    break;
                }
                asio::error_code ec;
                // Bounds the write too: a peer that does not read its answer is cut off, as the
                // command's unlimited deadline would otherwise still apply.
                c->set_deadline(Clock::now() + limits.idle_timeout);
                co_await asio::async_write(c->socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
                if (ec) break;
            }
        } catch (const std::exception&) {
            // A broken connection ends only itself.
        }
        // Reached from each break and from the catch. It also wakes the watchdog, which then lets
        // go of its share of the connection.
        c->close();
        open_connections.fetch_sub(1, std::memory_order_relaxed);
    }
};

HttpHost::HttpHost(asio::io_context& io, Bridge& bridge, const FrontendAssetSet& assets, std::uint16_t port,
                   HttpHostLimits limits)
    : impl_(std::make_shared<Impl>(io, bridge, assets, port, limits)) {}

// Only asks for the stop and does not wait. Open connections go on until they end by themselves.
HttpHost::~HttpHost() { stop(); }

void HttpHost::start() {
    asio::co_spawn(impl_->acceptor.get_executor(), impl_->accept_loop(), asio::detached);
}

// Closes the acceptor on its own strand, since it must not be touched while the accept loop uses
// it. The captured pointer keeps the Impl alive until that has run, and a second stop() does no
// harm.
void HttpHost::stop() {
    auto impl = impl_;
    asio::post(impl->acceptor.get_executor(), [impl] {
        asio::error_code ec;
        impl->acceptor.close(ec);
    });
}

std::uint16_t HttpHost::port() const { return impl_->port; }

// The three values are read one after another, not as one snapshot, so they may disagree slightly
// under load.
HttpHostStats HttpHost::stats() const {
    return HttpHostStats{impl_->accept_failures.load(std::memory_order_relaxed),
                         impl_->open_connections.load(std::memory_order_relaxed), impl_->budget.used()};
}

// Has no token in it, so a request for this address as it stands gets 403; page_url() is the one
// to open.
std::string HttpHost::base_url() const { return fmt::format("http://127.0.0.1:{}/", impl_->port); }

std::string HttpHost::page_url() const {
    return fmt::format("http://127.0.0.1:{}/{}/index.html", impl_->port, impl_->token);
}

} // namespace dak::app
