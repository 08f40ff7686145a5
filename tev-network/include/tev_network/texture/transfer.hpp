#pragma once

// Texture transfer of TIN features, shared by both directions: the stream
// items after the header (numbered file chunks, the end of the file, the end
// of the transfer), the chunked file reader of the upload and the file
// writer of the download.
//
// The functions are templates over the two ends the API client hands in, so
// that this protocol library stays below the client:
//
//   Sender: `asio::awaitable<bool> write(std::string)` (false once the call
//           takes no more messages), `asio::awaitable<bool> finish()` and
//           `void fail(std::string)` (abandons the request stream, which
//           cancels the call);
//   Stream: `asio::awaitable<std::expected<std::optional<Item>, E>> next()`,
//           where dropping the stream before its end cancels the call and E
//           is tev_helper::Error or has `full()` (kept as the typed cause).
//
// A download that fails never reads the rest of the stream: the caller drops
// the stream, which cancels the call, instead of draining a whole texture
// after a bad header.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "texture.pb.h"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_network/codec.hpp"

namespace tev_network::texture {

// Bytes of one upload chunk: one read of the file into an empty buffer.
inline constexpr std::size_t kUploadChunkSize = 51200;
// Buffer of the download's file writer.
inline constexpr std::size_t kDownloadBufferSize = 8192;

inline constexpr std::string_view kReceiverGone = "send failed because receiver is gone";

// The error a stream yields, as the program's error value; an error of the
// API client keeps its typed value as the cause.
template <typename E>
tev_helper::Error stream_error(E&& error) {
    using T = std::remove_cvref_t<E>;
    if constexpr (std::is_same_v<T, tev_helper::Error>) {
        return std::forward<E>(error);
    } else {
        std::string text = error.full();
        return tev_helper::Error::with_cause(T(std::forward<E>(error)), std::move(text));
    }
}

// Reads a file in chunks of at most `kUploadChunkSize` bytes, each chunk
// what one read returned. Holds one buffer, whatever the file's size.
class ChunkReader {
public:
    ChunkReader(ChunkReader&& other) noexcept;
    ChunkReader& operator=(ChunkReader&&) = delete;
    ~ChunkReader();

    // Opens the file and reads its size from the open file.
    static tev_helper::Result<ChunkReader> open(const std::string& path);

    [[nodiscard]] std::uint64_t size() const { return size_; }
    // The bytes of the next read, appended to `out`; none at the end.
    tev_helper::Result<std::size_t> read_into(std::string& out);

private:
    ChunkReader(int fd, std::uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::string path_;
};

// The downloaded texture under a temporary name beside its target. Only
// `commit` gives the target path: after the last buffered bytes are
// written, the file closed without error and its size compared with the
// announced one, the file is moved to the target (never replacing a file
// that appeared there meanwhile). Dropped uncommitted, the temporary file
// is removed, so a failed download leaves nothing behind.
class TextureFile {
public:
    TextureFile(TextureFile&& other) noexcept;
    TextureFile& operator=(TextureFile&&) = delete;
    ~TextureFile();

    static tev_helper::Result<TextureFile> create(std::filesystem::path target);

    // Appends bytes through the buffer; a chunk larger than the buffer is
    // written straight through.
    tev_helper::Result<void> write(std::string_view data);
    tev_helper::Result<void> commit(std::uint64_t announced_size);

    [[nodiscard]] std::uint64_t written() const { return written_; }
    [[nodiscard]] const std::filesystem::path& target() const { return target_; }
    [[nodiscard]] const std::filesystem::path& temporary() const { return temporary_; }

private:
    TextureFile(int fd, std::filesystem::path target, std::filesystem::path temporary);
    tev_helper::Result<void> flush();
    tev_helper::Result<void> write_all(const char* data, std::size_t size);
    void discard();

    int fd_ = -1;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::vector<char> buffer_;
    std::size_t used_ = 0;
    std::uint64_t written_ = 0;
    bool committed_ = false;
};

// Sends one upload item; a closed stream is `kReceiverGone`.
template <typename Sender>
asio::awaitable<tev_helper::Result<void>> send_item(Sender& sender, const ::StreamTextureRequest& item) {
    std::string bytes = tev_network::encode(item);
    if (!co_await sender.write(std::move(bytes))) co_return tev_helper::fail(std::string(kReceiverGone));
    co_return tev_helper::Result<void>{};
}

// Sends the next chunk of `reader` with number `id`; returns the number of
// data bytes it carried (0 at the end of the file).
template <typename Sender>
asio::awaitable<tev_helper::Result<std::size_t>> send_filechunk(ChunkReader& reader, const std::string& tex_file_path,
                                                                std::int64_t id, Sender& sender);

namespace detail {
template <typename Sender>
asio::awaitable<tev_helper::Result<std::size_t>> send_filechunk(ChunkReader& reader, const std::string& tex_file_path,
                                                                std::int64_t id, Sender& sender) {
    ::StreamTextureRequest item;
    auto* chunk = item.mutable_file_chunk();
    chunk->set_id(id);
    auto got = reader.read_into(*chunk->mutable_data());
    if (!got) co_return std::unexpected(std::move(got.error()));
    chunk->set_file_name(tex_file_path);
    auto sent = co_await send_item(sender, item);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    co_return *got;
}
} // namespace detail

template <typename Sender>
asio::awaitable<tev_helper::Result<std::size_t>> send_filechunk(ChunkReader& reader, const std::string& tex_file_path,
                                                                std::int64_t id, Sender& sender) {
    // Named values: GCC 12 mishandles temporaries made inside a co_await
    // expression.
    auto span = TEV_INFO_SPAN("tev_network::texture", "send_filechunk",
                              tev_helper::log::field("tex_file_path", tex_file_path), tev_helper::log::field("id", id));
    auto task = detail::send_filechunk(reader, tex_file_path, id, sender);
    co_return co_await tev_helper::log::in_span(std::move(span), std::move(task));
}

template <typename Sender>
asio::awaitable<tev_helper::Result<void>> send_end_file_stream(const std::string& name, Sender& sender) {
    ::StreamTextureRequest item;
    item.mutable_end_file_stream()->set_name(name);
    co_return co_await send_item(sender, item);
}

// Sends the last item and ends the request stream: nothing can be sent
// through `sender` afterwards.
template <typename Sender>
asio::awaitable<tev_helper::Result<void>> send_end_transfer(Sender& sender) {
    ::StreamTextureRequest item;
    item.mutable_empty_payload();
    auto sent = co_await send_item(sender, item);
    if (!sent) co_return sent;
    if (!co_await sender.finish()) co_return tev_helper::fail(std::string(kReceiverGone));
    co_return tev_helper::Result<void>{};
}

// Receives the chunks up to `EndFileStream`, numbered 1, 2, ... without
// gap, and hands each chunk's bytes to `write`. A broken order, an early end
// or any other item is `failure`; a stream error or a write error is
// returned as it is. The caller drops the stream on every error.
namespace detail {
template <typename Stream, typename Write>
asio::awaitable<tev_helper::Result<void>> recv_data(Stream& stream, Write& write, const tev_helper::Error& failure) {
    std::int64_t expected = 1;
    for (;;) {
        auto item = co_await stream.next();
        if (!item) co_return std::unexpected(stream_error(std::move(item.error())));
        if (!*item) co_return std::unexpected(failure);
        auto& m = **item;
        if (m.has_end_file_stream()) co_return tev_helper::Result<void>{};
        if (!m.has_file_chunk() || m.file_chunk().id() != expected) co_return std::unexpected(failure);
        const auto& data = m.file_chunk().data();
        TEV_DEBUG("tev_network::texture", fmt::format("\tChunk no.{} length={}", expected, data.size()));
        ++expected;
        auto written = write(std::string_view(data));
        if (!written) co_return std::unexpected(std::move(written.error()));
    }
}
} // namespace detail

template <typename Stream, typename Write>
asio::awaitable<tev_helper::Result<void>> recv_data(Stream& stream, Write&& write, const tev_helper::Error& failure) {
    auto span = TEV_INFO_SPAN("tev_network::texture", "recv_data");
    auto task = detail::recv_data(stream, write, failure);
    co_return co_await tev_helper::log::in_span(std::move(span), std::move(task));
}

// The item after `EndFileStream` must end the transfer.
template <typename Stream>
asio::awaitable<tev_helper::Result<void>> expect_end_transfer(Stream& stream, const tev_helper::Error& failure) {
    auto item = co_await stream.next();
    if (!item) co_return std::unexpected(stream_error(std::move(item.error())));
    if (!*item || !(*item)->has_empty_payload()) co_return std::unexpected(failure);
    co_return tev_helper::Result<void>{};
}

} // namespace tev_network::texture
