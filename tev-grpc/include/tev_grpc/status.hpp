#pragma once

// Outcome of a failed gRPC call: the code, the message and the metadata the
// server sent, plus what we know about a transport failure underneath.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tev_grpc {

// Header or trailer entries in arrival order. Keys are lower case.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// First value of `key` in `md`, if any.
std::optional<std::string_view> find_metadata(const Metadata& md, std::string_view key);

enum class Code : std::int32_t {
    Ok = 0,
    Cancelled = 1,
    Unknown = 2,
    InvalidArgument = 3,
    DeadlineExceeded = 4,
    NotFound = 5,
    AlreadyExists = 6,
    PermissionDenied = 7,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Aborted = 10,
    OutOfRange = 11,
    Unimplemented = 12,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
    Unauthenticated = 16,
};

// The description shown in a status text ("Unknown error", ...). Codes
// outside 0..16 read as Unknown, as gRPC prescribes.
std::string_view code_description(Code code);
Code code_from_int(std::int64_t value);

// A failure of the connection or of the HTTP/2 stream under a call.
struct TransportFailure {
    std::string detail;
    // True when the request provably never reached the server: the
    // connection could not be made, the server refused the stream
    // (REFUSED_STREAM), or a GOAWAY named a last stream below ours. Only then
    // may a state-changing request be sent again.
    bool request_not_sent = false;
};

struct Status {
    Code code = Code::Ok;
    std::string message;
    // Reply headers merged with the trailers, as far as they were received.
    Metadata metadata;
    // Set for failures below gRPC (connection, TLS, HTTP/2).
    std::optional<TransportFailure> transport;
    // The status came in a reply made of trailers only.
    bool trailers_only = false;

    Status() = default;
    Status(Code c, std::string msg) : code(c), message(std::move(msg)) {}

    static Status transport_error(std::string detail, bool request_not_sent);

    [[nodiscard]] bool ok() const { return code == Code::Ok; }
    [[nodiscard]] bool request_not_sent() const { return transport && transport->request_not_sent; }

    // "code: 'Unknown error', message: \"...\", source: ..." — the form in
    // which a failed call reaches the user.
    [[nodiscard]] std::string to_string() const;
};

// A text in double quotes with quotes, backslashes and control characters
// escaped.
std::string quote_escaped(std::string_view text);

} // namespace tev_grpc
