#include "codec.hpp"

#include <algorithm>
#include <cstring>

#include <lz4.h>
#include <lzma.h>
#include <zlib.h>

namespace tev_parsers::vtk::codec {

namespace {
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
    return static_cast<std::size_t>(std::min<std::uint64_t>(claimed, std::uint64_t{in} * 8 + 65536));
}

// Grows `out` by up to `room` bytes beyond `base + produced`, never past
// the claim.
void grow(std::vector<unsigned char>& out, std::size_t base, std::uint64_t produced, std::uint64_t claimed) {
    const std::uint64_t want = std::min<std::uint64_t>(claimed, std::max<std::uint64_t>(produced * 2, 65536));
    out.resize(base + static_cast<std::size_t>(want));
}

tev_helper::Result<void> inflate_block(std::span<const unsigned char> in, std::uint64_t claimed,
                                       std::vector<unsigned char>& out, std::size_t block) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return tev_helper::fail("zlib cannot start a stream");
    const std::size_t base = out.size();
    out.resize(base + first_room(in.size(), claimed));
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    std::uint64_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        const std::size_t room = out.size() - base - static_cast<std::size_t>(produced);
        if (room == 0) {
            if (produced >= claimed) {
                // Only the stream's end may follow.
                unsigned char probe = 0;
                z.next_out = &probe;
                z.avail_out = 1;
                rc = inflate(&z, Z_FINISH);
                if (rc == Z_STREAM_END && z.avail_out == 1) break;
                inflateEnd(&z);
                out.resize(base);
                return tev_helper::failf("Compressed block {} holds more bytes than its header says ({})", block,
                                         claimed);
            }
            grow(out, base, produced, claimed);
            continue;
        }
        z.next_out = out.data() + base + produced;
        z.avail_out = static_cast<uInt>(std::min<std::size_t>(room, UINT32_MAX));
        const uInt before = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        produced += before - z.avail_out;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    const char* msg = z.msg;
    inflateEnd(&z);
    out.resize(base + static_cast<std::size_t>(produced));
    if (rc != Z_STREAM_END) {
        out.resize(base);
        return tev_helper::failf("Compressed block {} is no complete zlib stream{}{}", block, msg ? ": " : "",
                                 msg ? msg : "");
    }
    if (produced != claimed) {
        out.resize(base);
        return size_mismatch(block, produced, claimed);
    }
    return {};
}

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

tev_helper::Result<void> lzma_block(std::span<const unsigned char> in, std::uint64_t claimed,
                                    std::vector<unsigned char>& out, std::size_t block) {
    lzma_stream s = LZMA_STREAM_INIT;
    // The memory limit keeps a hostile dictionary size from allocating
    // more than the decoder of any real block needs.
    if (lzma_stream_decoder(&s, std::uint64_t{256} << 20, 0) != LZMA_OK) {
        return tev_helper::fail("LZMA cannot start a stream");
    }
    const std::size_t base = out.size();
    out.resize(base + first_room(in.size(), claimed));
    s.next_in = in.data();
    s.avail_in = in.size();
    std::uint64_t produced = 0;
    lzma_ret rc = LZMA_OK;
    for (;;) {
        const std::size_t room = out.size() - base - static_cast<std::size_t>(produced);
        if (room == 0) {
            if (produced >= claimed) {
                unsigned char probe = 0;
                s.next_out = &probe;
                s.avail_out = 1;
                rc = lzma_code(&s, LZMA_FINISH);
                if (rc == LZMA_STREAM_END && s.avail_out == 1) break;
                lzma_end(&s);
                out.resize(base);
                return tev_helper::failf("Compressed block {} holds more bytes than its header says ({})", block,
                                         claimed);
            }
            grow(out, base, produced, claimed);
            continue;
        }
        s.next_out = out.data() + base + produced;
        s.avail_out = room;
        rc = lzma_code(&s, LZMA_FINISH);
        produced += room - s.avail_out;
        if (rc != LZMA_OK) break;
    }
    lzma_end(&s);
    out.resize(base + static_cast<std::size_t>(produced));
    if (rc != LZMA_STREAM_END) {
        out.resize(base);
        return tev_helper::failf("Compressed block {} is no complete LZMA stream (code {})", block,
                                 static_cast<int>(rc));
    }
    if (produced != claimed) {
        out.resize(base);
        return size_mismatch(block, produced, claimed);
    }
    return {};
}

// The room a streaming decoder writes into before handing bytes on.
constexpr std::size_t kScratchBytes = std::size_t{256} << 10;

void ensure_scratch(std::vector<unsigned char>& scratch, std::size_t n) {
    if (scratch.size() < n) scratch.resize(n);
}

tev_helper::Result<void> inflate_chunks(std::span<const unsigned char> in, std::uint64_t claimed,
                                        std::vector<unsigned char>& scratch,
                                        const std::function<void(std::span<const unsigned char>)>& emit,
                                        std::size_t block) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return tev_helper::fail("zlib cannot start a stream");
    ensure_scratch(scratch, kScratchBytes);
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    std::uint64_t produced = 0;
    int rc = Z_OK;
    for (;;) {
        if (produced == claimed) {
            // Only the stream's end may follow.
            unsigned char probe = 0;
            z.next_out = &probe;
            z.avail_out = 1;
            rc = inflate(&z, Z_FINISH);
            if (rc == Z_STREAM_END && z.avail_out == 1) break;
            inflateEnd(&z);
            return tev_helper::failf("Compressed block {} holds more bytes than its header says ({})", block, claimed);
        }
        z.next_out = scratch.data();
        z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(claimed - produced, kScratchBytes));
        const uInt before = z.avail_out;
        rc = inflate(&z, Z_NO_FLUSH);
        const std::size_t got = before - z.avail_out;
        if (got > 0) emit(std::span<const unsigned char>(scratch.data(), got));
        produced += got;
        if (rc == Z_STREAM_END) break;
        if (rc != Z_OK && rc != Z_BUF_ERROR) break;
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    const char* msg = z.msg;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) {
        return tev_helper::failf("Compressed block {} is no complete zlib stream{}{}", block, msg ? ": " : "",
                                 msg ? msg : "");
    }
    if (produced != claimed) return size_mismatch(block, produced, claimed);
    return {};
}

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

tev_helper::Result<void> lzma_chunks(std::span<const unsigned char> in, std::uint64_t claimed,
                                     std::vector<unsigned char>& scratch,
                                     const std::function<void(std::span<const unsigned char>)>& emit,
                                     std::size_t block) {
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_stream_decoder(&s, std::uint64_t{256} << 20, 0) != LZMA_OK) {
        return tev_helper::fail("LZMA cannot start a stream");
    }
    ensure_scratch(scratch, kScratchBytes);
    s.next_in = in.data();
    s.avail_in = in.size();
    std::uint64_t produced = 0;
    lzma_ret rc = LZMA_OK;
    for (;;) {
        if (produced == claimed) {
            unsigned char probe = 0;
            s.next_out = &probe;
            s.avail_out = 1;
            rc = lzma_code(&s, LZMA_FINISH);
            if (rc == LZMA_STREAM_END && s.avail_out == 1) break;
            lzma_end(&s);
            return tev_helper::failf("Compressed block {} holds more bytes than its header says ({})", block, claimed);
        }
        const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(claimed - produced, kScratchBytes));
        s.next_out = scratch.data();
        s.avail_out = room;
        rc = lzma_code(&s, LZMA_FINISH);
        const std::size_t got = room - s.avail_out;
        if (got > 0) emit(std::span<const unsigned char>(scratch.data(), got));
        produced += got;
        if (rc != LZMA_OK) break;
    }
    lzma_end(&s);
    if (rc != LZMA_STREAM_END) {
        return tev_helper::failf("Compressed block {} is no complete LZMA stream (code {})", block,
                                 static_cast<int>(rc));
    }
    if (produced != claimed) return size_mismatch(block, produced, claimed);
    return {};
}

} // namespace

tev_helper::Result<void> decode_block(Compressor c, std::span<const unsigned char> in, std::uint64_t claimed,
                                      std::vector<unsigned char>& scratch,
                                      const std::function<void(std::span<const unsigned char>)>& emit,
                                      std::size_t block) {
    switch (c) {
    case Compressor::ZLib: return inflate_chunks(in, claimed, scratch, emit, block);
    case Compressor::LZ4: return lz4_chunks(in, claimed, scratch, emit, block);
    case Compressor::LZMA: return lzma_chunks(in, claimed, scratch, emit, block);
    case Compressor::None:
        if (in.size() != claimed) return size_mismatch(block, in.size(), claimed);
        emit(in);
        return {};
    }
    return tev_helper::fail("unknown compressor");
}

tev_helper::Result<void> append_block(Compressor c, std::span<const unsigned char> in, std::uint64_t claimed,
                                      std::vector<unsigned char>& out, std::size_t block) {
    switch (c) {
    case Compressor::ZLib: return inflate_block(in, claimed, out, block);
    case Compressor::LZ4: return lz4_block(in, claimed, out, block);
    case Compressor::LZMA: return lzma_block(in, claimed, out, block);
    case Compressor::None:
        if (in.size() != claimed) return size_mismatch(block, in.size(), claimed);
        out.insert(out.end(), in.begin(), in.end());
        return {};
    }
    return tev_helper::fail("unknown compressor");
}

} // namespace tev_parsers::vtk::codec
