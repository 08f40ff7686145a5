#pragma once

// Texture upload: one texture file as the item sequence of the
// `stream_texture_upload` and `stream_texture_update` request streams:
//
//   header (file size, id = eight zero bytes), chunks 1, 2, ... of at most
//   51200 bytes each, the last one empty, `EndFileStream`, `EndTransfer`.
//
// The path text travels exactly as the caller gave it, in the header, every
// chunk and `EndFileStream`. The caller runs `send_texture` beside the call
// that consumes the sender's stream (tev3_api::feature_api).

#include <cstdint>
#include <string>

#include "tev_network/texture/transfer.hpp"

namespace tev_network::texture::up {

// The 8 little-endian bytes of `id`, as the header carries the counter.
std::string id_bytes(std::uint64_t id);

template <typename Sender>
asio::awaitable<tev_helper::Result<void>> send_header(std::int64_t geom_id, const std::string& tex_file_path,
                                                      std::uint64_t file_size, std::uint64_t id, Sender& sender) {
    ::StreamTextureRequest item;
    auto* h = item.mutable_header();
    h->set_geom_id(geom_id);
    h->set_tex_file_path(tex_file_path);
    h->set_file_size(file_size);
    h->set_id(id_bytes(id));
    // Named values: GCC 12 mishandles temporaries made inside a co_await
    // expression.
    auto span = TEV_INFO_SPAN("tev_network::texture::up", "send_header", tev_helper::log::field("geom_id", geom_id),
                              tev_helper::log::field("tex_file_path", tex_file_path),
                              tev_helper::log::field("file_size", file_size), tev_helper::log::field("id", id));
    auto task = send_item(sender, item);
    co_return co_await tev_helper::log::in_span(std::move(span), std::move(task));
}

namespace detail {
template <typename Sender>
asio::awaitable<tev_helper::Result<void>> send_texture(std::string file_path, std::int64_t geom_id, Sender& sender,
                                                       bool& finished) {
    auto reader = ChunkReader::open(file_path);
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    std::uint64_t counter = 0;
    auto head = co_await send_header(geom_id, file_path, reader->size(), counter, sender);
    if (!head) co_return head;
    for (;;) {
        ++counter;
        auto sent = co_await send_filechunk(*reader, file_path, static_cast<std::int64_t>(counter), sender);
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        TEV_DEBUG("tev_network::texture::up", fmt::format("Packet {} is sent.", counter));
        if (*sent == 0) break;
    }
    auto end = co_await send_end_file_stream(file_path, sender);
    if (!end) co_return end;
    finished = true;
    co_return co_await send_end_transfer(sender);
}
} // namespace detail

// Sends the file at `file_path` for the geometry `geom_id` through
// `sender`. On any failure the sender is abandoned (the call is cancelled)
// and the first error returned; a file that cannot be opened fails before
// anything is sent.
template <typename Sender>
asio::awaitable<tev_helper::Result<void>> send_texture(std::string file_path, std::int64_t geom_id, Sender sender) {
    auto span = TEV_INFO_SPAN("tev_network::texture::up", "send_texture", tev_helper::log::field("file_path", file_path),
                              tev_helper::log::field("geom_id", geom_id));
    bool finished = false;
    auto task = detail::send_texture(std::move(file_path), geom_id, sender, finished);
    auto result = co_await tev_helper::log::in_span(std::move(span), std::move(task));
    if (!result && !finished) sender.fail(result.error().message());
    co_return result;
}

} // namespace tev_network::texture::up
