/*
 * Reverses the bytes of values and unpacks data blocks in two ways: append_block adds a whole
 * block to the end of a vector, and decode_block hands a block on through a scratch buffer to a
 * callback. Both choose the decoder by Compressor and hold the result to the byte count the header
 * claims. zlib and LZMA share one template loop per way, driven by a stream class that is fed the
 * block once and then stepped until it ends. LZ4 is decoded in a single call, and uncompressed
 * blocks are passed on after a size check. Nothing is kept between calls except the caller's
 * vectors; the block number serves only the error texts.
 */
#include "codec.hpp"

#include <algorithm>
#include <cstring>

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

namespace tev_parsers::vtk::codec {

namespace {
// Each value goes through a local by memcpy because `data` is plain bytes and may not be aligned
// for U; a cast pointer would break the alignment and aliasing rules.
template <typename U>
void swap_words(unsigned char* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        U u;
        std::memcpy(&u, data + i * sizeof(U), sizeof(U));
        u = std::byteswap(u);
        std::memcpy(data + i * sizeof(U), &u, sizeof(U));
    }
}
} // namespace

// `count` is in values, not bytes. With size 4 the bytes 00 00 01 02 become 02 01 00 00. Sizes 0
// and 1 have nothing to turn, and widths without a matching integer type are reversed byte by
// byte.
void swap_each(unsigned char* data, std::size_t count, std::size_t size) {
    switch (size) {
    case 0:
    case 1: return;
    case 2: swap_words<std::uint16_t>(data, count); return;
    case 4: swap_words<std::uint32_t>(data, count); return;
    case 8: swap_words<std::uint64_t>(data, count); return;
    default:
        for (std::size_t i = 0; i < count; ++i) std::reverse(data + i * size, data + (i + 1) * size);
    }
}

namespace {

tev_helper::Result<void> size_mismatch(std::size_t block, std::uint64_t got, std::uint64_t want) {
    return tev_helper::failf("Compressed block {} holds {} bytes, its header says {}", block, got, want);
}

// The first room a streaming block gets: what a typical ratio gives, never
// more than the claim.
std::size_t first_room(std::size_t in, std::uint64_t claimed) {
    // A 1,000-byte block that claims 1,000,000 bytes starts with 1,000 * 8 + 65,536 = 73,536 bytes
    // of room; one that claims 500 gets just 500.
    return static_cast<std::size_t>(std::min<std::uint64_t>(claimed, std::uint64_t{in} * 8 + 65536));
}

// Grows `out` by up to `room` bytes beyond `base + produced`, never past
// the claim.
void grow(std::vector<unsigned char>& out, std::size_t base, std::uint64_t produced, std::uint64_t claimed) {
    // The room in total, not the addition, becomes twice what was produced: 73,536 bytes grow to
    // 147,072, and so on until the claim caps it. The caller comes here only with its room full
    // and `produced` below the claim, so every call adds at least one byte and the loop moves on.
    const std::uint64_t want = std::min<std::uint64_t>(claimed, std::max<std::uint64_t>(produced * 2, 65536));
    out.resize(base + static_cast<std::size_t>(want));
}

// The claim is tested before `out` is resized, so it cannot reserve more than the input could
// expand to: 100 bytes may claim at most 25,516. The same test keeps both sizes within the int
// parameters of the LZ4 call. On failure `out` keeps its former length.
tev_helper::Result<void> lz4_block(std::span<const unsigned char> in, std::uint64_t claimed,
                                   std::vector<unsigned char>& out, std::size_t block) {
    // An LZ4 block expands at most 255-fold.
    if (claimed > std::uint64_t{in.size()} * 255 + 16 || claimed > INT32_MAX || in.size() > INT32_MAX) {
        return tev_helper::failf("Compressed block {} of {} bytes cannot hold the {} bytes its header says", block,
                                 in.size(), claimed);
    }
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(claimed));
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                        reinterpret_cast<char*>(out.data() + base), static_cast<int>(in.size()),
                                        static_cast<int>(claimed));
    // LZ4 returns a negative number for malformed input and also when the output would not fit. A
    // block longer than its claim therefore ends here, and the size comparison below catches the
    // shorter ones.
    if (got < 0) {
        out.resize(base);
        return tev_helper::failf("Compressed block {} is no LZ4 block", block);
    }
    if (static_cast<std::uint64_t>(got) != claimed) {
        out.resize(base);
        return size_mismatch(block, static_cast<std::uint64_t>(got), claimed);
    }
    return {};
}

// zlib and LZMA blocks decode through one loop each for whole blocks and
// for chunks: a decoder is fed the block once and asked for bytes into the
// room it is given until its stream ends or stops.
enum class Decoded : std::uint8_t { More, End, Stop };

// Copying is deleted because zlib's internal state belongs to one z_stream, and a copy would end
// it twice. The input is not copied, so the span must outlive the object.
class ZlibStream {
public:
    explicit ZlibStream(std::span<const unsigned char> in) {
        started_ = inflateInit(&z_) == Z_OK;
        // zlib declares next_in without const unless configured otherwise, but inflate only reads
        // from it.
        z_.next_in = const_cast<unsigned char*>(in.data());
        z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    }
    ZlibStream(const ZlibStream&) = delete;
    ZlibStream& operator=(const ZlibStream&) = delete;
    ~ZlibStream() {
        if (started_) inflateEnd(&z_);
    }
    [[nodiscard]] bool started() const { return started_; }
    static constexpr std::string_view kCannotStart = "zlib cannot start a stream";

    // Decodes into `room` bytes at `out`; `finish` when no more output is wanted.
    Decoded step(unsigned char* out, std::size_t room, bool finish, std::size_t& got) {
        // zlib counts in uInt, so a larger room is clamped and one call may fill only part of it.
        // Callers must go by `got`, not by `room`.
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT32_MAX));
        const uInt before = z_.avail_out;
        const int rc = inflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
        got = before - z_.avail_out;
        if (rc == Z_STREAM_END) return Decoded::End;
        if (rc != Z_OK && rc != Z_BUF_ERROR) return Decoded::Stop;
        // Z_BUF_ERROR means that no progress was possible, which is not fatal in itself. With no
        // input left it means the block is cut short, and going on would loop forever.
        if (rc == Z_BUF_ERROR && z_.avail_in == 0) return Decoded::Stop;
        return Decoded::More;
    }
    [[nodiscard]] tev_helper::Error incomplete(std::size_t block) const {
        return tev_helper::failf("Compressed block {} is no complete zlib stream{}{}", block, z_.msg ? ": " : "",
                                 z_.msg ? z_.msg : "")
            .error();
    }

private:
    z_stream z_{};
    bool started_ = false;
};

// Has the same members as ZlibStream, which is what the templates below rely on. A stream that
// needs more than the 256 MiB limit still starts; it fails later in step(), and incomplete() then
// reports that code.
class LzmaStream {
public:
    explicit LzmaStream(std::span<const unsigned char> in) {
        // The memory limit keeps a hostile dictionary size from allocating
        // more than the decoder of any real block needs.
        started_ = lzma_stream_decoder(&s_, std::uint64_t{256} << 20, 0) == LZMA_OK;
        s_.next_in = in.data();
        s_.avail_in = in.size();
    }
    LzmaStream(const LzmaStream&) = delete;
    LzmaStream& operator=(const LzmaStream&) = delete;
    // lzma_end may be called on a stream that only had LZMA_STREAM_INIT, so no check of started_
    // is needed.
    ~LzmaStream() { lzma_end(&s_); }
    [[nodiscard]] bool started() const { return started_; }
    static constexpr std::string_view kCannotStart = "LZMA cannot start a stream";

    Decoded step(unsigned char* out, std::size_t room, bool /*finish*/, std::size_t& got) {
        s_.next_out = out;
        s_.avail_out = room;
        // The whole input is present from the first call, so LZMA_FINISH holds every time and the
        // `finish` argument has no use here. On a truncated block liblzma returns LZMA_BUF_ERROR
        // once calls stop making progress, which ends the caller's loop.
        rc_ = lzma_code(&s_, LZMA_FINISH);
        got = room - s_.avail_out;
        if (rc_ == LZMA_STREAM_END) return Decoded::End;
        return rc_ == LZMA_OK ? Decoded::More : Decoded::Stop;
    }
    [[nodiscard]] tev_helper::Error incomplete(std::size_t block) const {
        return tev_helper::failf("Compressed block {} is no complete LZMA stream (code {})", block,
                                 static_cast<int>(rc_))
            .error();
    }

private:
    lzma_stream s_ = LZMA_STREAM_INIT;
    lzma_ret rc_ = LZMA_OK;
    bool started_ = false;
};

// Once a block gave all the bytes its header claims, only its stream's end
// may follow.
template <typename Stream>
bool only_end_follows(Stream& stream) {
    // The decoder gets one spare byte so that it can run on through the trailer. `got` must be
    // checked as well: a block of 11 bytes that claims 10 also reaches its end here, but with one
    // byte written.
    unsigned char probe = 0;
    std::size_t got = 0;
    return stream.step(&probe, 1, true, got) == Decoded::End && got == 0;
}

tev_helper::Result<void> more_than_claimed(std::size_t block, std::uint64_t claimed) {
    return tev_helper::failf("Compressed block {} holds more bytes than its header says ({})", block, claimed);
}

// A whole block appended to `out`, which grows with what the stream gives.
template <typename Stream>
tev_helper::Result<void> stream_block(std::span<const unsigned char> in, std::uint64_t claimed,
                                      std::vector<unsigned char>& out, std::size_t block) {
    Stream stream(in);
    if (!stream.started()) return tev_helper::fail(std::string(Stream::kCannotStart));
    // Kept as an offset, not a pointer, because resizing may move the storage. `in` must not point
    // into `out` for the same reason. Every failure below cuts `out` back to this length.
    const std::size_t base = out.size();
    out.resize(base + first_room(in.size(), claimed));
    std::uint64_t produced = 0;
    Decoded state = Decoded::More;
    while (state == Decoded::More) {
        const std::size_t room = out.size() - base - static_cast<std::size_t>(produced);
        if (room == 0) {
            // The claim is used up but the decoder has not yet reported its end, as when the
            // trailer is still unread. A claim of 0 comes here before any step, so an empty stream
            // passes.
            if (produced >= claimed) {
                if (only_end_follows(stream)) {
                    state = Decoded::End;
                    break;
                }
                out.resize(base);
                return more_than_claimed(block, claimed);
            }
            grow(out, base, produced, claimed);
            continue;
        }
        std::size_t got = 0;
        state = stream.step(out.data() + base + produced, room, false, got);
        produced += got;
    }
    if (state != Decoded::End) {
        out.resize(base);
        return std::unexpected(stream.incomplete(block));
    }
    if (produced != claimed) {
        out.resize(base);
        return size_mismatch(block, produced, claimed);
    }
    out.resize(base + static_cast<std::size_t>(produced));
    return {};
}

// The room a streaming decoder writes into before handing bytes on.
constexpr std::size_t kScratchBytes = std::size_t{256} << 10;

// Grows only, so a scratch reused for many blocks is allocated and cleared once. Its old contents
// stay and mean nothing.
void ensure_scratch(std::vector<unsigned char>& scratch, std::size_t n) {
    if (scratch.size() < n) scratch.resize(n);
}

// A block handed on in pieces of at most the scratch's size.
template <typename Stream>
tev_helper::Result<void> stream_chunks(std::span<const unsigned char> in, std::uint64_t claimed,
                                       std::vector<unsigned char>& scratch,
                                       const std::function<void(std::span<const unsigned char>)>& emit,
                                       std::size_t block) {
    Stream stream(in);
    if (!stream.started()) return tev_helper::fail(std::string(Stream::kCannotStart));
    ensure_scratch(scratch, kScratchBytes);
    std::uint64_t produced = 0;
    Decoded state = Decoded::More;
    while (state == Decoded::More) {
        if (produced == claimed) {
            if (only_end_follows(stream)) {
                state = Decoded::End;
                break;
            }
            return more_than_claimed(block, claimed);
        }
        // At most kScratchBytes even if an LZ4 block made the scratch larger. A claim of 600,000
        // bytes allows pieces of 262,144, 262,144 and 75,712 bytes.
        const auto room = static_cast<std::size_t>(std::min<std::uint64_t>(claimed - produced, kScratchBytes));
        std::size_t got = 0;
        state = stream.step(scratch.data(), room, false, got);
        // The span is valid only during the call, since the next step overwrites the scratch.
        // Pieces go out before the block is known to be good, so a caller must discard what it
        // received if the result is a failure.
        if (got > 0) emit(std::span<const unsigned char>(scratch.data(), got));
        produced += got;
    }
    if (state != Decoded::End) return std::unexpected(stream.incomplete(block));
    if (produced != claimed) return size_mismatch(block, produced, claimed);
    return {};
}

// Unlike the streaming decoders, this emits nothing until the whole block has decoded to its
// claimed size, and then emits once.
tev_helper::Result<void> lz4_chunks(std::span<const unsigned char> in, std::uint64_t claimed,
                                    std::vector<unsigned char>& scratch,
                                    const std::function<void(std::span<const unsigned char>)>& emit,
                                    std::size_t block) {
    // An LZ4 block expands at most 255-fold.
    if (claimed > std::uint64_t{in.size()} * 255 + 16 || claimed > INT32_MAX || in.size() > INT32_MAX) {
        return tev_helper::failf("Compressed block {} of {} bytes cannot hold the {} bytes its header says", block,
                                 in.size(), claimed);
    }
    // A block decodes only whole: the scratch takes the largest block.
    ensure_scratch(scratch, static_cast<std::size_t>(claimed));
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(scratch.data()),
                                        static_cast<int>(in.size()), static_cast<int>(claimed));
    if (got < 0) return tev_helper::failf("Compressed block {} is no LZ4 block", block);
    if (static_cast<std::uint64_t>(got) != claimed) return size_mismatch(block, static_cast<std::uint64_t>(got), claimed);
    emit(std::span<const unsigned char>(scratch.data(), static_cast<std::size_t>(got)));
    return {};
}

} // namespace

tev_helper::Result<void> decode_block(Compressor c, std::span<const unsigned char> in, std::uint64_t claimed,
                                      std::vector<unsigned char>& scratch,
                                      const std::function<void(std::span<const unsigned char>)>& emit,
                                      std::size_t block) {
    switch (c) {
    case Compressor::ZLib: return stream_chunks<ZlibStream>(in, claimed, scratch, emit, block);
    case Compressor::LZ4: return lz4_chunks(in, claimed, scratch, emit, block);
    case Compressor::LZMA: return stream_chunks<LzmaStream>(in, claimed, scratch, emit, block);
    case Compressor::None:
        // A plain block has no decoder to find its end, so its own length is compared with the
        // claim. `emit` then gets the input itself and the scratch is left alone.
        if (in.size() != claimed) return size_mismatch(block, in.size(), claimed);
        emit(in);
        return {};
    }
    return tev_helper::fail("unknown compressor");
}

tev_helper::Result<void> append_block(Compressor c, std::span<const unsigned char> in, std::uint64_t claimed,
                                      std::vector<unsigned char>& out, std::size_t block) {
    switch (c) {
    case Compressor::ZLib: return stream_block<ZlibStream>(in, claimed, out, block);
    case Compressor::LZ4: return lz4_block(in, claimed, out, block);
    case Compressor::LZMA: return stream_block<LzmaStream>(in, claimed, out, block);
    case Compressor::None:
        if (in.size() != claimed) return size_mismatch(block, in.size(), claimed);
        out.insert(out.end(), in.begin(), in.end());
        return {};
    }
    // Reached only by a value outside the enumerators, since each case returns.
    return tev_helper::fail("unknown compressor");
}

} // namespace tev_parsers::vtk::codec
