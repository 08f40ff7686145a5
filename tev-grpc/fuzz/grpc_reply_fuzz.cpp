// Fuzz target: the reply side of a gRPC call, from the server's HTTP/2 frames
// to the call's result, without a socket.
//
// The client's real connection (nghttp2 session, header and data callbacks)
// and the real call logic (reply headers, the length-prefixed messages,
// compressed messages under the size limit, trailers and status) run over a
// scripted server stream: SETTINGS at once, then the scripted frames once
// the request's HEADERS went out, one frame per read; when everything is
// idle the server hangs up.
//
// Input:
//   byte 0    flags: 1 accept zstd, 2 server streaming (else unary),
//             4 a 64-byte message limit (else the default 4 MiB),
//             8 deliver all frames in one read
//   then units, each an op byte (low nibble the kind, 0x80 END_STREAM):
//     0 HEADERS   count byte, then per header a name (a byte below
//                 kNames.size() picks a well-known name, else that many
//                 minus kNames.size() bytes of literal name) and a value
//                 (length byte, bytes), HPACK-encoded for real
//     1 DATA      u16 length, bytes
//     2 message   flag byte, u16 length, bytes: DATA with the gRPC prefix
//     3 zstd      u16 length, bytes: compressed, DATA with prefix flag 1
//     4 zstd run  u32 length (at most a little over 4 MiB), byte value:
//                 that many equal bytes compressed, as 3
//     5 RST_STREAM  code byte
//     6 GOAWAY      last-stream byte, code byte
//     7 raw       u16 length, bytes put on the wire as they are
//     8 PING      8 bytes
//   Multi-byte numbers are big-endian; a unit cut short by the end of the
//   input takes what is there.
//
// Besides "no crash, no sanitizer report", it checks: the call always ends
// once the connection has gone, no failure carries status OK, and no
// message handed to the caller is larger than the limit.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <nghttp2/nghttp2.h>
#include <zstd.h>

#include "../src/framing.hpp"
#include "../src/internal.hpp"
#include "fuzz_target.hpp"

namespace grpc_reply_fuzz {

namespace {

using namespace tev_grpc;
using namespace tev_grpc::detail;

// Ends the process, so a broken check shows up as a crash on the input being run. It serves both
// the checks on the call's result and helpers that cannot build their bytes.
[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "grpc_reply: %s\n", what);
    std::abort();
}

// The position in this list is part of the input format: parse reads a byte below kNameCount as an
// index, and Builder::headers writes the same index. Adding or moving an entry changes what stored
// inputs mean, since literal name lengths are offset by the count.
constexpr std::string_view kNames[] = {
    ":status",      "content-type",         "grpc-status",        "grpc-message",
    "grpc-encoding", "grpc-accept-encoding", "grpc-status-details-bin", "content-length",
    "te",           "x-request-id",
};
constexpr std::size_t kNameCount = std::size(kNames);
// 4 MiB plus 4096 bytes, 4198400 in all: enough to step over the default message limit, while a
// u32 length from the input cannot ask for gigabytes.
constexpr std::uint32_t kMaxRun = (4u << 20) + 4096;
// HTTP/2's default largest frame payload. Longer bodies and header blocks are split at this size,
// because a peer that has not announced more treats a bigger frame as a connection error.
constexpr std::size_t kMaxFrame = 16384;
// Bounds the reading loop of a streaming call, since a small input can hold a great many tiny
// messages.
constexpr int kMaxStreamMessages = 4096;

// ---------------------------------------------------------------- frames

void put_frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    // The length field of an HTTP/2 frame header has 24 bits, so a payload must stay below 16 MiB;
    // higher bits would be dropped without notice.
    const auto n = static_cast<std::uint32_t>(payload.size());
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(flags));
    // The top bit of the stream id is reserved in HTTP/2 and is sent as zero.
    out.push_back(static_cast<char>((stream >> 24) & 0x7f));
    out.push_back(static_cast<char>((stream >> 16) & 0xff));
    out.push_back(static_cast<char>((stream >> 8) & 0xff));
    out.push_back(static_cast<char>(stream & 0xff));
    out.append(payload);
}

// DATA frames of at most kMaxFrame bytes; END_STREAM on the last.
std::string data_frames(std::string_view body, bool end) {
    std::string out;
    // The body is tested after the first pass, so an empty one still gives a single empty DATA
    // frame, which can carry END_STREAM. A body of 40000 bytes becomes frames of 16384, 16384 and
    // 7232 bytes.
    do {
        auto n = std::min(body.size(), kMaxFrame);
        // Taken before the prefix is removed: what is left fits in this frame, so it is the last.
        // A body of exactly 16384 bytes gives one frame, with no empty one after it.
        const bool last = n == body.size();
        put_frame(out, NGHTTP2_DATA, last && end ? NGHTTP2_FLAG_END_STREAM : 0, 1, body.substr(0, n));
        body.remove_prefix(n);
    } while (!body.empty());
    return out;
}

// Builds the five bytes ahead of a gRPC message: the flag, then the length as a big-endian u32.
// The flag is written as given, so values other than 0 and 1 reach the client too.
std::string grpc_prefix(std::uint8_t flag, std::size_t length) {
    std::string out(5, '\0');
    out[0] = static_cast<char>(flag);
    // Fills from the last byte backwards: length 300 (0x012c) puts 0x2c in out[4], 0x01 in out[3]
    // and zero in the two before.
    for (int i = 0; i < 4; ++i) {
        out[4 - i] = static_cast<char>((length >> (8 * i)) & 0xff);
    }
    return out;
}

std::string zstd_compress(std::string_view plain) {
    // ZSTD_compressBound is the worst case for this input size, so a lack of room cannot make the
    // compression fail; the string is cut to the real size afterwards.
    std::string out(ZSTD_compressBound(plain.size()), '\0');
    auto n = ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 1);
    if (ZSTD_isError(n)) {
        fault("zstd refused to compress");
    }
    out.resize(n);
    return out;
}

// Wraps nghttp2's HPACK encoder, which remembers headers it has sent and may refer to them by
// index in later blocks. One object must therefore encode all header blocks of a script, in the
// order they go on the wire, or the client's decoder would resolve those indexes differently.
class Hpack {
public:
    Hpack() {
        // 4096 bytes is the HPACK table size both ends start from.
        if (nghttp2_hd_deflate_new(&deflater_, 4096) != 0) {
            fault("no HPACK encoder");
        }
    }
    ~Hpack() { nghttp2_hd_deflate_del(deflater_); }
    // The deflater is a raw owned pointer; a copy would free it a second time.
    Hpack(const Hpack&) = delete;
    Hpack& operator=(const Hpack&) = delete;

    // HEADERS (and CONTINUATION) frames on stream 1.
    std::string frames(const std::vector<std::pair<std::string, std::string>>& headers, bool end) {
        std::vector<nghttp2_nv> nva;
        for (const auto& [name, value] : headers) {
            // nghttp2_nv has non-const pointers, hence the casts; encoding does not write through
            // them. The entries point into the caller's strings, which must stay unchanged until
            // the block is encoded.
            nva.push_back(nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                                     const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        }
        std::string block(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
        // Returns the number of bytes written, or a negative error code, so the sign is tested
        // before the value is used as a size.
        auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(block.data()), block.size(),
                                       nva.data(), nva.size());
        if (n < 0) {
            fault("HPACK encoding failed");
        }
        block.resize(static_cast<std::size_t>(n));
        std::string out;
        std::string_view rest = block;
        bool first = true;
        // An empty block still gives one HEADERS frame. The frames of a block are returned as one
        // string, because HTTP/2 lets nothing else come between a HEADERS frame and its
        // CONTINUATIONs.
        do {
            auto part = rest.substr(0, kMaxFrame);
            rest.remove_prefix(part.size());
            std::uint8_t flags = rest.empty() ? NGHTTP2_FLAG_END_HEADERS : 0;
            // END_STREAM is a flag of HEADERS and is not defined for CONTINUATION, so it goes on
            // the first frame even if the block runs on; END_HEADERS goes on the last.
            if (first && end) {
                flags |= NGHTTP2_FLAG_END_STREAM;
            }
            put_frame(out, first ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, 1, part);
            first = false;
        } while (!rest.empty());
        return out;
    }

private:
    nghttp2_hd_deflater* deflater_ = nullptr;
};

// ---------------------------------------------------------------- script

struct Script {
    bool accept_zstd = false;
    bool streaming = false;
    bool small_limit = false;
    bool coalesce = false;
    std::vector<std::string> units; // wire bytes, one read each
};

// Reads the fuzz input front to back without passing its end. Running out is no error: byte() then
// gives 0 and take() gives what is left, so any input parses to some script.
class Input {
public:
    Input(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
    bool empty() const { return p_ == end_; }
    std::uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    // Big-endian, with zeros for missing bytes: number(2) with a single 0x01 left gives 0x0100, or
    // 256, and a take() of that length then gives an empty view.
    std::uint32_t number(int bytes) {
        std::uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) {
            v = (v << 8) | byte();
        }
        return v;
    }
    // The view points into the fuzz input and is valid as long as that buffer; callers that keep
    // the bytes copy them.
    std::string_view take(std::size_t n) {
        n = std::min<std::size_t>(n, static_cast<std::size_t>(end_ - p_));
        std::string_view out(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return out;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// Turns the input into wire bytes before the call starts, so nothing the client does changes what
// the server will send. Operands are read in separate statements or nested calls where their order
// matters, because C++ leaves the order of function arguments open.
Script parse(const std::uint8_t* data, std::size_t size) {
    Script s;
    Input in(data, size);
    // An empty input reads as flags 0 and gives a unary call whose script holds just the SETTINGS
    // ACK.
    const std::uint8_t flags = in.byte();
    s.accept_zstd = (flags & 1) != 0;
    s.streaming = (flags & 2) != 0;
    s.small_limit = (flags & 4) != 0;
    s.coalesce = (flags & 8) != 0;
    // The SETTINGS ACK of the client's settings leads the reply.
    std::string ack;
    put_frame(ack, NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, {});
    s.units.push_back(std::move(ack));
    Hpack hpack;
    while (!in.empty()) {
        const std::uint8_t op = in.byte();
        const bool end = (op & 0x80) != 0;
        std::string unit;
        switch (op & 0x0f) {
        case 0: {
            std::vector<std::pair<std::string, std::string>> headers;
            // At most 15 headers; the loop also stops when the input ends, so a large count over a
            // short input adds no run of empty headers.
            const int count = in.byte() % 16;
            for (int i = 0; i < count && !in.empty(); ++i) {
                const std::uint8_t b = in.byte();
                // With ten known names, byte 2 means "grpc-status", byte 10 an empty literal name,
                // and byte 13 a literal name of the next three bytes.
                std::string name(b < kNameCount ? kNames[b] : in.take(b - kNameCount));
                std::string value(in.take(in.byte()));
                headers.emplace_back(std::move(name), std::move(value));
            }
            unit = hpack.frames(headers, end);
            break;
        }
        case 1:
            unit = data_frames(in.take(in.number(2)), end);
            break;
        case 2: {
            const std::uint8_t flag = in.byte();
            auto body = in.take(in.number(2));
            // The prefix states the number of bytes really taken, not the length in the input, so
            // this unit's prefix and body agree even when the input is cut short. Prefixes that
            // lie about the length are made with op 1 instead.
            unit = data_frames(grpc_prefix(flag, body.size()) + std::string(body), end);
            break;
        }
        case 3: {
            // The message is compressed whatever the accept_zstd flag or the scripted
            // grpc-encoding header says, so the client also meets compressed data it did not ask
            // for or was not told about.
            auto packed = zstd_compress(in.take(in.number(2)));
            unit = data_frames(grpc_prefix(1, packed.size()) + packed, end);
            break;
        }
        case 4: {
            // Clamped before the string is built, since the length can be anything up to 4 GiB.
            const std::uint32_t n = std::min(in.number(4), kMaxRun);
            const std::string plain(n, static_cast<char>(in.byte()));
            auto packed = zstd_compress(plain);
            unit = data_frames(grpc_prefix(1, packed.size()) + packed, end);
            break;
        }
        case 5: {
            std::string code(4, '\0');
            // The error code is a big-endian u32 of which the input sets the low byte, giving
            // codes 0 to 255, known and unknown ones alike.
            code[3] = static_cast<char>(in.byte());
            put_frame(unit, NGHTTP2_RST_STREAM, 0, 1, code);
            break;
        }
        case 6: {
            std::string body(8, '\0');
            // The payload is the last stream id and then the error code, four bytes each; the
            // input sets the low byte of both. The call runs on stream 1, so last stream 0 tells
            // the client its request was not processed.
            body[3] = static_cast<char>(in.byte());
            body[7] = static_cast<char>(in.byte());
            put_frame(unit, NGHTTP2_GOAWAY, 0, 0, body);
            break;
        }
        case 7:
            // No frame header is added, so these bytes may be a hand-made frame, part of one, or
            // garbage that shifts where the client sees later frames begin.
            unit = std::string(in.take(in.number(2)));
            break;
        case 8:
            if (auto opaque = in.take(8); opaque.size() == 8) {
                put_frame(unit, NGHTTP2_PING, 0, 0, opaque); // a cut-short PING is left out
            }
            break;
        // Kinds 9 to 15 use up their op byte and add nothing; parsing goes on with the next byte.
        default:
            break;
        }
        if (!unit.empty()) {
            s.units.push_back(std::move(unit));
        }
    }
    return s;
}

// ---------------------------------------------------------------- server

// The server's end of the byte stream, played from the script on the
// connection's strand.
class ScriptedServer final : public ByteStream {
public:
    ScriptedServer(const Strand& strand, std::vector<std::string> units, bool coalesce)
        : strand_(strand), signal_(strand), units_(std::move(units)), coalesce_(coalesce) {
        // The server's SETTINGS are ready from the start, so the client can read them before its
        // request has gone out, while units wait for request_seen_.
        put_frame(pending_, NGHTTP2_SETTINGS, 0, 0, {});
    }

    // The order of the tests matters: a local close wins over everything, bytes already due come
    // before new units, and the end of the stream comes after the script. Each wake-up goes round
    // the loop again, because the state may have changed while the coroutine was suspended.
    asio::awaitable<IoResult> read_some(asio::mutable_buffer buffer) override {
        for (;;) {
            if (closed_) {
                co_return IoResult{asio::error::operation_aborted, 0};
            }
            if (pending_off_ < pending_.size()) {
                // A buffer smaller than the unit takes part of it, and pending_off_ keeps the
                // place for the next read.
                const std::size_t n = std::min(buffer.size(), pending_.size() - pending_off_);
                std::memcpy(buffer.data(), pending_.data() + pending_off_, n);
                pending_off_ += n;
                co_return IoResult{{}, n};
            }
            if (request_seen_ && next_ < units_.size()) {
                // What the last read woke runs before the next frame arrives.
                co_await asio::post(strand_, asio::use_awaitable);
                // Reached with pending_ fully read, so clearing loses nothing. With coalesce_ the
                // loop joins all units left, otherwise it takes one.
                pending_.clear();
                pending_off_ = 0;
                do {
                    pending_ += units_[next_++];
                } while (coalesce_ && next_ < units_.size());
                continue;
            }
            if (hung_up_) {
                co_return IoResult{asio::error::eof, 0};
            }
            // The timer is used as a signal: it never expires by itself, and cancel() wakes the
            // waiting read. Those who wake it set their flag before cancelling, so the next pass
            // sees the reason.
            signal_.expires_at(std::chrono::steady_clock::time_point::max());
            std::error_code ec;
            // A cancelled wait completes with an error, which redirect_error stores in ec instead
            // of throwing. The value is not looked at, since the flags say what happened.
            co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // Accepts all bytes at once and looks through them just far enough to notice the request. A
    // write need not end on a frame boundary, so the unread rest stays in written_ for the next
    // one.
    asio::awaitable<IoResult> write_all(asio::const_buffer buffer) override {
        if (closed_) {
            co_return IoResult{asio::error::operation_aborted, 0};
        }
        // Frames from the client after its 24-byte preface; the reply starts
        // once its HEADERS went out.
        written_.append(static_cast<const char*>(buffer.data()), buffer.size());
        if (!preface_skipped_ && written_.size() >= 24) {
            written_.erase(0, 24);
            preface_skipped_ = true;
        }
        while (preface_skipped_ && written_.size() >= 9) {
            const auto* h = reinterpret_cast<const unsigned char*>(written_.data());
            // The 24-bit payload length; the nine header bytes are not counted in it. A frame of
            // length 5 is handled once 14 bytes are there.
            const std::size_t length = (std::size_t(h[0]) << 16) | (std::size_t(h[1]) << 8) | h[2];
            if (written_.size() < 9 + length) {
                break;
            }
            if (h[3] == NGHTTP2_HEADERS) {
                // Set before the cancel, so that a read woken by it goes on to the first unit.
                request_seen_ = true;
                signal_.cancel();
            }
            // Invalidates h, which points into written_; the next pass takes it anew.
            written_.erase(0, 9 + length);
        }
        co_return IoResult{{}, buffer.size()};
    }

    // The client's side ends the stream: a waiting read wakes with operation_aborted and later
    // reads and writes get the same, even if units are left.
    void close() override {
        closed_ = true;
        signal_.cancel();
    }

    // The server goes away: reads end once the script is played.
    void hang_up() {
        // Unlike close(), this drops nothing: bytes and units that can still be delivered come
        // first, and then the reads report eof.
        hung_up_ = true;
        signal_.cancel();
    }

private:
    Strand strand_;
    asio::steady_timer signal_;
    std::vector<std::string> units_;
    bool coalesce_;
    std::size_t next_ = 0;
    std::string pending_;
    std::size_t pending_off_ = 0;
    std::string written_;
    bool preface_skipped_ = false;
    bool request_seen_ = false;
    bool hung_up_ = false;
    bool closed_ = false;
};

// ---------------------------------------------------------------- the call

// GRPC_REPLY_VERBOSE=1 prints what the call gave, to look at one input.
const bool kVerbose = std::getenv("GRPC_REPLY_VERBOSE") != nullptr;

// Takes the status of a call that was reported as failed. The text is built even when it is not
// printed, so formatting runs on whatever message the server sent.
void check_failure(const Status& status) {
    if (status.ok()) {
        fault("a failed call reports status OK");
    }
    auto text = status.to_string();
    if (kVerbose) {
        std::fprintf(stderr, "  failed: %s\n", text.c_str());
    }
}

void check_message(const std::string& message, const CallConfig& config) {
    // A message of exactly the limit is allowed: with a limit of 64, 64 bytes pass and 65 are a
    // fault. The size is that of the message handed over, so for compressed replies it is the
    // unpacked size that counts.
    if (message.size() > config.max_decoding_message_size) {
        fault("a reply message larger than the limit reached the caller");
    }
    if (kVerbose) {
        std::fprintf(stderr, "  message of %zu bytes\n", message.size());
    }
}

// Makes one call and reads it to its end. The shared pointers and the config are taken by value
// because the coroutine outlives the expression that starts it; done is a plain pointer, so the
// flag must outlive the run. A connection that fails to start or a stream that fails to open also
// sets done, as that too is an end of the call.
asio::awaitable<void> run_call(std::shared_ptr<ChannelImpl> impl, std::shared_ptr<Connection> conn, CallConfig config,
                               bool streaming, bool* done) {
    auto started = co_await conn->start();
    // The stream takes over a place in the request queue, as on the channel.
    if (started && co_await impl->slots->acquire()) {
        auto request = frame_message("\x08\x07", false);
        auto st = conn->open_stream("/TevStableColorMapApi/GetColormap", impl->authority, config, {},
                                    std::move(*request), true);
        if (st) {
            auto call = std::make_shared<StreamCall>(impl->strand, conn, *st, config);
            if (!streaming) {
                auto reply = co_await impl->finish_single(call);
                if (reply) {
                    check_message(reply->message, config);
                } else {
                    check_failure(reply.error());
                }
            } else if (auto failed = co_await call->await_headers()) {
                check_failure(*failed);
            } else {
                for (int i = 0; i < kMaxStreamMessages; ++i) {
                    // Three outcomes: an error, which must not carry status OK; a result without a
                    // message, which is the regular end of the stream; or a message, checked
                    // against the limit.
                    auto next = co_await call->next();
                    if (!next) {
                        check_failure(next.error());
                        break;
                    }
                    if (!*next) {
                        break;
                    }
                    check_message(**next, config);
                }
            }
        }
    }
    *done = true;
}

// Runs what is ready until nothing is.
void run_until_idle(asio::io_context& io) {
    do {
        // poll() leaves the context stopped when it runs out of work, and a stopped context runs
        // nothing more, so restart() has to come before each pass. The loop ends after a pass that
        // ran no handler; poll() does not wait for timers that are not yet due.
        io.restart();
    } while (io.poll() > 0);
}

} // namespace

// Runs one input on this thread with a context, channel and connection of its own. io is declared
// before impl and conn, so it is destroyed after these references to objects that use its
// executor.
int test_one_input(const std::uint8_t* data, std::size_t size) {
    Script script = parse(data, size);
    asio::io_context io;
    ChannelOptions options;
    options.host = "storage.test";
    options.port = 443;
    auto impl = std::make_shared<ChannelImpl>(io.get_executor(), options);
    auto server = std::make_unique<ScriptedServer>(impl->strand, std::move(script.units), script.coalesce);
    // Kept because the Connection takes over the stream below; the pointer is good for as long as
    // the connection holds it.
    ScriptedServer* peer = server.get();
    auto conn = std::make_shared<Connection>(impl->strand, std::move(server), options, impl->slots, impl->interrupt);

    CallConfig config;
    config.accept_zstd = script.accept_zstd;
    if (script.small_limit) {
        config.max_decoding_message_size = 64;
    }
    bool done = false;
    asio::co_spawn(impl->strand, run_call(impl, conn, config, script.streaming, &done),
                   [](std::exception_ptr e) {
                       if (e) {
                           std::rethrow_exception(e); // an escaped exception is a fault: let it end the run
                       }
                   });
    // Plays the script as far as the call gets by itself. If the call is still waiting afterwards,
    // more bytes will not come, and hang_up() gives it the end of the connection to react to.
    run_until_idle(io);
    if (!done) {
        // The script is played and the call still waits: the server goes.
        peer->hang_up();
        run_until_idle(io);
    }
    if (!done) {
        // Nothing is ready to run and the server has hung up, so a call still pending here would
        // wait forever.
        fault("the call did not end after the connection closed");
    }
    // The second run lets handlers woken by the shutdown finish while the objects of this function
    // still exist.
    conn->shutdown("done");
    run_until_idle(io);
    return 0;
}

using ferrox_fuzz::Seed;

namespace {

// Builds inputs in the format above.
class Builder {
public:
    explicit Builder(std::uint8_t flags) { out_.push_back(static_cast<char>(flags)); }

    // Writes the form parse reads: a known name as its index, another as ten plus its length and
    // then its bytes. Sizes must fit: fewer than 16 headers, since parse takes the count modulo
    // 16, names of up to 245 bytes and values of up to 255.
    Builder& headers(std::initializer_list<std::pair<std::string_view, std::string_view>> list, bool end = false) {
        op(0, end);
        out_.push_back(static_cast<char>(list.size()));
        for (const auto& [name, value] : list) {
            std::size_t index = 0;
            while (index < kNameCount && kNames[index] != name) {
                ++index;
            }
            if (index < kNameCount) {
                out_.push_back(static_cast<char>(index));
            } else {
                out_.push_back(static_cast<char>(kNameCount + name.size()));
                out_.append(name);
            }
            out_.push_back(static_cast<char>(value.size()));
            out_.append(value);
        }
        return *this;
    }
    Builder& response(bool zstd = false) {
        if (zstd) {
            return headers({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-encoding", "zstd"}});
        }
        return headers({{":status", "200"}, {"content-type", "application/grpc"}});
    }
    // Trailers with END_STREAM, so this belongs at the end of a reply.
    Builder& ok() { return headers({{"grpc-status", "0"}}, true); }
    Builder& data(std::string_view bytes, bool end = false) {
        // The length is written in two bytes, so a body can have up to 65535 bytes; a longer one
        // would have its rest read as further units.
        op(1, end);
        u(bytes.size(), 2);
        out_.append(bytes);
        return *this;
    }
    Builder& message(std::string_view bytes, std::uint8_t flag = 0, bool end = false) {
        op(2, end);
        out_.push_back(static_cast<char>(flag));
        u(bytes.size(), 2);
        out_.append(bytes);
        return *this;
    }
    // Stores the plain bytes; parse compresses them, which lets a mutated seed still give a valid
    // zstd frame.
    Builder& zstd(std::string_view plain) {
        op(3, false);
        u(plain.size(), 2);
        out_.append(plain);
        return *this;
    }
    Builder& zstd_run(std::uint32_t n, char value) {
        op(4, false);
        u(n, 4);
        out_.push_back(value);
        return *this;
    }
    Builder& rst(std::uint8_t code) {
        op(5, false);
        out_.push_back(static_cast<char>(code));
        return *this;
    }
    Builder& goaway(std::uint8_t last, std::uint8_t code) {
        op(6, false);
        out_.push_back(static_cast<char>(last));
        out_.push_back(static_cast<char>(code));
        return *this;
    }
    Builder& ping() {
        op(8, false);
        // Exactly eight bytes, as parse leaves out a shorter PING.
        out_.append("12345678");
        return *this;
    }
    std::string bytes() const { return out_; }

private:
    void op(std::uint8_t kind, bool end) { out_.push_back(static_cast<char>(kind | (end ? 0x80 : 0))); }
    // Writes the low n bytes of v, highest first, to match Input::number: u(300, 2) gives 0x01
    // 0x2c.
    void u(std::size_t v, int n) {
        for (int i = n - 1; i >= 0; --i) {
            out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        }
    }
    std::string out_;
};

// The same bits that parse tests in the flags byte; the two must be changed together.
constexpr std::uint8_t kZstd = 1, kStream = 2, kSmall = 4, kCoalesce = 8;

} // namespace

std::vector<Seed> seeds() {
    // Has no zero byte, so the plain literal keeps all of its 13 bytes. Seeds with zero bytes pass
    // a length to std::string, which would otherwise stop at the first zero.
    const std::string colormap = "\x0a\x0b\x08\x07\x12\x07Geology";
    // Equal to the default message limit, so runs of limit and limit + 1 bytes fall on either side
    // of it. Both are below kMaxRun and are not clamped.
    const std::uint32_t limit = 4u << 20;
    // Raw prefixes are spelled out where a message must be odd: 00 00 40 00 01 states 0x400001, or
    // 4194305 bytes, one over the default limit, with three bytes following. The split-prefix seed
    // spreads a five-byte prefix over two DATA units and its three-byte body over the second and
    // third, so the reader has to join pieces of both.
    return {
        {"seed-unary-ok", Builder(0).response().message(colormap).ok().bytes()},
        {"seed-unary-trailers-only",
         Builder(0).headers({{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "5"},
                             {"grpc-message", "colormap%207%20not%20found"}},
                            true).bytes()},
        {"seed-unary-no-message", Builder(0).response().ok().bytes()},
        {"seed-unary-two-messages", Builder(0).response().message(colormap).message(colormap).ok().bytes()},
        {"seed-unary-zstd", Builder(kZstd).response(true).zstd(colormap).ok().bytes()},
        {"seed-unary-zstd-not-accepted", Builder(0).response(true).zstd(colormap).ok().bytes()},
        {"seed-unary-zstd-at-limit", Builder(kZstd).response(true).zstd_run(limit, 'a').ok().bytes()},
        {"seed-unary-zstd-over-limit", Builder(kZstd).response(true).zstd_run(limit + 1, 'a').ok().bytes()},
        {"seed-unary-zstd-small-limit", Builder(kZstd | kSmall).response(true).zstd_run(65, 'b').ok().bytes()},
        {"seed-unary-length-over-limit",
         Builder(0).response().data(std::string("\x00\x00\x40\x00\x01", 5) + "abc").ok().bytes()},
        {"seed-unary-compressed-flag-without-encoding", Builder(kZstd).response().message(colormap, 1).ok().bytes()},
        {"seed-unary-bad-flag", Builder(0).response().message(colormap, 2).ok().bytes()},
        {"seed-unary-corrupt-zstd",
         Builder(kZstd).response(true).message(std::string("\x28\xb5\x2f\xfd\x00\x00\x01\x00", 8), 1).ok().bytes()},
        {"seed-unary-body-ends-inside-message",
         Builder(0).response().data(std::string("\x00\x00\x00\x00\x09", 5) + "abc", true).bytes()},
        {"seed-unary-missing-status", Builder(0).response().message(colormap).headers({{"x-request-id", "7"}}, true).bytes()},
        {"seed-unary-escaped-message",
         Builder(0).response().headers({{"grpc-status", "13"}, {"grpc-message", "bad%zz%4%e2%82%ac%"}}, true).bytes()},
        {"seed-unary-status-not-a-number", Builder(0).response().headers({{"grpc-status", "-1x"}}, true).bytes()},
        {"seed-http-503",
         Builder(0).headers({{":status", "503"}, {"content-type", "text/plain"}}).data("Service unavailable", true).bytes()},
        {"seed-http-404-trailers-only", Builder(0).headers({{":status", "404"}}, true).bytes()},
        {"seed-informational-first",
         Builder(0).headers({{":status", "100"}}).response().message(colormap).ok().bytes()},
        {"seed-reset-mid-reply", Builder(0).response().data(std::string("\x00\x00\x00\x00\x09", 5)).rst(8).bytes()},
        {"seed-reset-refused", Builder(0).rst(7).bytes()},
        {"seed-reset-calm", Builder(0).rst(11).bytes()},
        {"seed-goaway", Builder(0).goaway(0, 0).bytes()},
        {"seed-goaway-after-stream", Builder(0).response().goaway(1, 2).message(colormap).ok().bytes()},
        {"seed-ping-mid-reply", Builder(0).response().ping().message(colormap).ok().bytes()},
        {"seed-no-reply", Builder(0).bytes()},
        {"seed-stream-three",
         Builder(kStream).response().message(colormap).message("").message(colormap).ok().bytes()},
        {"seed-stream-split-prefix",
         Builder(kStream)
             .response()
             .data(std::string("\x00\x00\x00", 3))
             .data(std::string("\x00\x03", 2) + "ab")
             .data("c")
             .ok()
             .bytes()},
        {"seed-stream-zstd", Builder(kStream | kZstd).response(true).zstd(colormap).message(colormap).ok().bytes()},
        {"seed-stream-error-after-messages",
         Builder(kStream).response().message(colormap).headers({{"grpc-status", "14"}, {"grpc-message", "gone"}}, true).bytes()},
        {"seed-stream-coalesced",
         Builder(kStream | kCoalesce).response().message(colormap).message(colormap).ok().bytes()},
        {"seed-stream-small-limit", Builder(kStream | kSmall).response().message(std::string(65, 'x')).ok().bytes()},
    };
}

} // namespace grpc_reply_fuzz

FERROX_FUZZ_TARGET(grpc_reply, grpc_reply_fuzz::test_one_input, grpc_reply_fuzz::seeds);
