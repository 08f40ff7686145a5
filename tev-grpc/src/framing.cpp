/*
 * Puts an outgoing gRPC message behind its 5-byte prefix, and undoes zstd on an incoming one. The
 * two functions share no state and report failures as a Status. They are not exact inverses: the
 * decompressor takes the compressed bytes with the prefix already removed.
 */
#include "framing.hpp"

#include <cstdint>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

namespace tev_grpc::detail {

std::expected<std::string, Status> frame_message(std::string_view payload, bool zstd) {
    std::string out;
    std::size_t body = payload.size();
    if (zstd) {
        std::size_t bound = ZSTD_compressBound(payload.size());
        // Compresses straight into place behind the room kept for the prefix, so nothing is moved
        // afterwards; the unused part of the bound is cut off below.
        out.resize(5 + bound);
        std::size_t n = ZSTD_compress(out.data() + 5, bound, payload.data(), payload.size(), ZSTD_CLEVEL_DEFAULT);
        if (ZSTD_isError(n)) {
            return std::unexpected(Status(Code::Internal, fmt::format("Error compressing: {}", ZSTD_getErrorName(n))));
        }
        out.resize(5 + n);
        body = n;
    }
    // Measures what goes on the wire, so a larger payload passes if it compresses enough. Must
    // come before the cast to 32 bits, which would drop the high bits.
    if (body > std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(Status(Code::ResourceExhausted,
                                      fmt::format("Cannot send a message of {} bytes: the gRPC frame holds at most {} bytes",
                                                  body, std::numeric_limits<std::uint32_t>::max())));
    }
    if (!zstd) {
        out.resize(5 + body);
        std::copy(payload.begin(), payload.end(), out.begin() + 5);
    }
    auto len = static_cast<std::uint32_t>(body);
    out[0] = zstd ? 1 : 0;
    // A body of 300 bytes gives 0, 0, 1, 44.
    out[1] = static_cast<char>((len >> 24) & 0xff);
    out[2] = static_cast<char>((len >> 16) & 0xff);
    out[3] = static_cast<char>((len >> 8) & 0xff);
    out[4] = static_cast<char>(len & 0xff);
    return out;
}

std::expected<std::string, Status> zstd_decompress_limited(std::string_view data, std::size_t limit) {
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), &ZSTD_freeDStream);
    ZSTD_initDStream(ds.get());
    std::string out;
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    // One byte of room beyond the limit tells "exactly at the limit" from
    // "past it".
    std::size_t chunk = std::min<std::size_t>(std::max<std::size_t>(data.size() * 4, 64 * 1024), limit + 1);
    std::size_t last = 1;
    while (true) {
        if (out.size() > limit) {
            return std::unexpected(Status(
                Code::ResourceExhausted,
                fmt::format("Error decompressing: size limit, of {} bytes, exceeded while decompressing message", limit)));
        }
        std::size_t pos = out.size();
        // At least 1, since `pos` is at most `limit` here. With a limit of 100, a 101st byte can
        // be produced but no more.
        std::size_t want = std::min(chunk, limit + 1 - pos);
        out.resize(pos + want);
        ZSTD_outBuffer ob{out.data() + pos, want, 0};
        last = ZSTD_decompressStream(ds.get(), &ob, &in);
        out.resize(pos + ob.pos);
        if (ZSTD_isError(last)) {
            return std::unexpected(Status(Code::Internal, fmt::format("Error decompressing: {}", ZSTD_getErrorName(last))));
        }
        if (out.size() > limit) {
            continue;
        }
        // Zero with input left over means another frame follows; its output is appended.
        if (last == 0 && in.pos == in.size) {
            break; // frame complete, all input used
        }
        // Empty input ends here too. A full output buffer instead goes round again, as the decoder
        // may still hold data.
        if (in.pos == in.size && ob.pos < want) {
            // Input used up but the frame is not complete.
            return std::unexpected(Status(Code::Internal, "Error decompressing: truncated zstd frame"));
        }
        chunk = std::min(chunk * 2, limit + 1);
    }
    return out;
}

} // namespace tev_grpc::detail
