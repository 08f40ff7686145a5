// Fuzz target: how the loopback host reads requests from a peer's bytes
// (heads, bodies, refusals), the media type of a call and the JSON limits of
// its body.
//
// The first input byte says how the rest is cut into pieces, as a socket
// would deliver it; the same bytes read whole must give the same requests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dak/app/http_request.hpp"
#include "dak/app/json_input.hpp"
#include "fuzz_target.hpp"

namespace http_request_fuzz {

namespace {

using dak::app::http::RequestReader;
using Step = RequestReader::Step;

struct Outcome {
    std::vector<std::string> heads;  // method, target and length of each head
    std::vector<std::string> bodies;
    int refusal = 0;
    bool operator==(const Outcome&) const = default;
};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

Outcome read(std::string_view bytes, std::size_t piece, const dak::app::http::ReaderLimits& limits) {
    RequestReader reader(limits);
    Outcome out;
    std::size_t length = 0;
    bool json = false;
    for (std::size_t at = 0; at < bytes.size() && out.refusal == 0; at += piece) {
        reader.feed(bytes.substr(at, piece));
        for (Step step = reader.next(); step != Step::need_more; step = reader.next()) {
            if (step == Step::failed) {
                out.refusal = reader.refusal().status;
                check(out.refusal == 400 || out.refusal == 411 || out.refusal == 413 || out.refusal == 431 ||
                      out.refusal == 505);
                check(reader.next() == Step::failed);
                break;
            }
            if (step == Step::head) {
                const auto& head = reader.head();
                length = head.content_length;
                check(length <= limits.max_body_bytes);
                const std::string* type = head.field("content-type");
                json = type != nullptr && dak::app::http::is_json_media_type(*type);
                out.heads.push_back(head.method + ' ' + head.target + ' ' + std::to_string(length));
            } else {
                std::string body = reader.take_body();
                check(body.size() == length);
                if (json && piece == bytes.size()) {
                    auto shape = dak::app::scan_json_shape(body);
                    auto parsed = dak::app::parse_json_input(body);
                    check(!parsed || shape.depth <= dak::app::kMaxJsonDepth);
                }
                out.bodies.push_back(std::move(body));
            }
        }
    }
    return out;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    // Small limits, so that the fuzzer reaches them.
    const dak::app::http::ReaderLimits limits{512, 4096};
    std::size_t piece = 1 + data[0] % 32;
    Outcome whole = read(bytes, bytes.empty() ? 1 : bytes.size(), limits);
    Outcome cut = read(bytes, piece, limits);
    check(whole == cut);
    // A head on its own, as the reader hands it over.
    (void)dak::app::http::parse_head(bytes, limits);
    (void)dak::app::http::is_json_media_type(bytes);
    return 0;
}

} // namespace http_request_fuzz

FERROX_FUZZ_TARGET(http_request, http_request_fuzz::test_one_input);
