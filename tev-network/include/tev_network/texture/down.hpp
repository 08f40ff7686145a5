#pragma once

// Texture download: the `download_texture` reply stream of one feature into
// a new file of an output directory.
//
//   header (no_textures: nothing to fetch), chunks 1, 2, ..., EndFileStream,
//   EndTransfer.
//
// The file is written under a temporary name and appears under its own name
// only when the transfer is complete: every chunk in order, the end of the
// transfer received, the size the header announced, the file closed
// without error. Any failure drops the stream at once (the call is
// cancelled) and removes the temporary file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tev_network/texture/transfer.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_network::texture::down {

using Header = ::DownloadTextureForTinResponse::Header;

inline constexpr std::string_view kNoHeader = "No header for texture.";
inline constexpr std::string_view kNoName = "Texture has no name.";
inline constexpr std::string_view kInvalidPath = "Invalid file path when downloading textures.";

// The path to write the texture named `file_name` to: only its last path
// component counts (so a name with directories never leads outside
// `output_dir`), split into stem and extension at its last "." (a name whose
// only "." comes first is all stem), made unique in `output_dir` through
// the process-wide numbering of file names. "Texture has no name." when no
// usable last component is left.
tev_helper::Result<std::filesystem::path> texture_file_path(const std::filesystem::path& output_dir,
                                                            std::string_view file_name);

// The failure of a transfer whose file was opened.
tev_helper::Error write_failure(const std::filesystem::path& target);

// The first item, which must be the header.
template <typename Stream>
asio::awaitable<tev_helper::Result<Header>> read_texture_header(Stream& stream, std::string_view missing) {
    auto item = co_await stream.next();
    if (!item) co_return std::unexpected(stream_error(std::move(item.error())));
    if (!*item || !(*item)->has_header()) co_return tev_helper::fail(std::string(missing));
    co_return std::move(*(*item)->mutable_header());
}

namespace detail {
template <typename Stream>
asio::awaitable<tev_helper::Result<std::optional<std::string>>> download_texture(Stream stream,
                                                                               std::filesystem::path output_dir) {
    using Out = std::optional<std::string>;
    auto header = co_await read_texture_header(stream, kNoHeader);
    if (!header) co_return std::unexpected(std::move(header.error()));
    if (header->no_textures()) co_return Out{};
    auto target = texture_file_path(output_dir, header->file_name());
    if (!target) co_return std::unexpected(std::move(target.error()));
    // Known before a byte is received, so the transfer is not made in vain.
    if (!tev_helper::valid_utf8(target->native())) co_return tev_helper::fail(std::string(kInvalidPath));
    auto file = TextureFile::create(*target);
    if (!file) co_return std::unexpected(std::move(file.error()));
    const tev_helper::Error failure = write_failure(*target);
    auto write = [&file](std::string_view data) { return file->write(data); };
    auto data = co_await recv_data(stream, write, failure);
    if (!data) co_return std::unexpected(std::move(data.error()));
    auto end = co_await expect_end_transfer(stream, failure);
    if (!end) co_return std::unexpected(std::move(end.error()));
    auto done = file->commit(header->size());
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return Out(target->native());
}
} // namespace detail

// Receives the texture from `stream` (the reply stream of the call, owned
// from here on) into `output_dir`: the written path, or nothing when the
// feature has no texture.
template <typename Stream>
asio::awaitable<tev_helper::Result<std::optional<std::string>>> download_texture(Stream stream,
                                                                               std::filesystem::path output_dir) {
    auto span = TEV_INFO_SPAN("tev_network::texture::down", "download_texture",
                              tev_helper::log::field("output_dir", output_dir.string()));
    auto task = detail::download_texture(std::move(stream), std::move(output_dir));
    co_return co_await tev_helper::log::in_span(std::move(span), std::move(task));
}

} // namespace tev_network::texture::down
