/*
 * Turns numeric status codes and Status values into readable text, and looks up metadata entries.
 * Integers enter through code_from_int, which folds unlisted values into Unknown. to_string then
 * joins the code's fixed text with the quoted message and any transport failure.
 */
#include "tev_grpc/status.hpp"

#include <array>

#include <fmt/format.h>

#include "tev_helper/quoted.hpp"

namespace tev_grpc {

// The first matching entry wins when a key repeats. The view borrows the entry's characters, so it
// must not outlive md.
std::optional<std::string_view> find_metadata(const Metadata& md, std::string_view key) {
    for (const auto& [k, v] : md) {
        if (k == key) {
            return std::string_view(v);
        }
    }
    return std::nullopt;
}

std::string_view code_description(Code code) {
    // Indexed by the numeric code, so the order of the texts must not change.
    static constexpr std::array<std::string_view, 17> texts = {
        "The operation completed successfully",
        "The operation was cancelled",
        "Unknown error",
        "Client specified an invalid argument",
        "Deadline expired before operation could complete",
        "Some requested entity was not found",
        "Some entity that we attempted to create already exists",
        "The caller does not have permission to execute the specified operation",
        "Some resource has been exhausted",
        "The system is not in a state required for the operation's execution",
        "The operation was aborted",
        "Operation was attempted past the valid range",
        "Operation is not implemented or not supported",
        "Internal error",
        "The service is currently unavailable",
        "Unrecoverable data loss or corruption",
        "The request does not have valid authentication credentials",
    };
    auto i = static_cast<std::int32_t>(code);
    // Checked while still signed: -1 or 17 gives "Unknown error" instead of indexing outside the
    // table.
    if (i < 0 || i > 16) {
        return texts[2];
    }
    return texts[static_cast<std::size_t>(i)];
}

Code code_from_int(std::int64_t value) {
    // The range is tested at 64 bits, before narrowing: 4294967296 cut to 32 bits would become 0,
    // the success code.
    if (value < 0 || value > 16) {
        return Code::Unknown;
    }
    return static_cast<Code>(value);
}

Status Status::transport_error(std::string detail, bool request_not_sent) {
    Status s(Code::Unknown, "transport error");
    // The filled transport field tells this failure apart from other statuses with code Unknown.
    s.transport = TransportFailure{std::move(detail), request_not_sent};
    return s;
}

std::string quote_escaped(std::string_view text) { return tev_helper::quoted(text); }

std::string Status::to_string() const {
    std::string out = fmt::format("code: '{}'", code_description(code));
    if (!message.empty()) {
        out += ", message: ";
        out += tev_helper::quoted(message);
    }
    if (transport) {
        // Doubled braces are fmt's escape for literal ones.
        out += fmt::format(", source: TransportFailure {{ detail: {}, request_not_sent: {} }}",
                           tev_helper::quoted(transport->detail), transport->request_not_sent);
    }
    return out;
}

} // namespace tev_grpc
