#pragma once

// Reading HTTP/1.x requests for the loopback host, without sockets: bytes go
// in as they arrive, whole heads and bodies come out, and anything that is
// not a well-formed request becomes the status to answer before closing.
//
// The reading is strict on purpose. The host is reached by whatever runs on
// this machine, browsers included, so nothing is guessed: a line ends in
// CRLF only, a field name is a token directly followed by ':', the length
// is plain digits, and only HTTP/1.0 and HTTP/1.1 are spoken.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dak::app::http {

struct ReaderLimits {
    std::size_t max_head_bytes = 64 * 1024;
    std::size_t max_body_bytes = 64 * 1024 * 1024;
};

// An answer that ends the connection.
struct Refusal {
    int status = 400;
    std::string_view reason = "Bad Request";
    std::string_view text = "Bad Request\n";
};

struct RequestHead {
    std::string method;
    std::string target;
    int minor_version = 1;  // HTTP/1.<minor>
    // Lower-case names in arrival order; values without surrounding blanks.
    std::vector<std::pair<std::string, std::string>> fields;
    std::size_t content_length = 0;
    bool keep_alive = true;

    // The first field of that (lower-case) name, or nullptr.
    [[nodiscard]] const std::string* field(std::string_view name) const;
};

// Parses one head: the request line and the fields, each ending in CRLF,
// with the blank line's CRLF at the end or not.
struct HeadResult {
    bool ok = false;
    RequestHead head;
    Refusal refusal;
};
HeadResult parse_head(std::string_view head, const ReaderLimits& limits = {});

// `application/json`, in any case, with parameters or none; a charset
// parameter must name UTF-8. `application/jsonx` and `application/json+x`
// are other types.
bool is_json_media_type(std::string_view value);

class RequestReader {
public:
    explicit RequestReader(ReaderLimits limits = {}) : limits_(limits) {}

    enum class Step {
        need_more,  // give it more bytes
        head,       // head() holds a new request's head; its body follows
        body,       // the body is complete (take_body()); the next request may start
        failed,     // refusal() says what to answer; the connection ends after it
    };

    // Bytes that arrived from the peer, copied once.
    void feed(std::string_view bytes);
    // Advances as far as the bytes fed so far allow.
    Step next();

    [[nodiscard]] const RequestHead& head() const { return head_; }
    std::string take_body() { return std::exchange(body_, {}); }
    [[nodiscard]] const Refusal& refusal() const { return refusal_; }
    // Whether part of a request (not yet whole) has arrived: the peer is in
    // the middle of a request rather than idle between two.
    [[nodiscard]] bool in_request() const;

private:
    enum class State { head, body, body_done, failed };

    Step fail(Refusal r);

    ReaderLimits limits_;
    State state_ = State::head;
    std::string pending_;     // bytes not yet taken into a head or body
    std::size_t scanned_ = 0; // bytes of pending_ already looked at for the end of the head
    RequestHead head_;
    std::string body_;
    Refusal refusal_;
};

} // namespace dak::app::http
