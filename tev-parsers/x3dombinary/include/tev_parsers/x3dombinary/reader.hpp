/*
 * Decodes the fixed-size records of the vertex and index files and hands them to a sink in batches
 * of kTinBatch. `parse_into` puts the log span around `read_all`, which opens the files, refuses
 * sizes that are too small, opens the sink with one TIN part and then runs the two loops. Vertices
 * go first because the number read is the bound for the triangle indices. An error ends the read
 * at once and travels back as the unexpected value.
 */
#pragma once

// The body of the X3DOM binary read, for the files that instantiate it for
// a sink (parser.cpp for memory, upload.cpp for the upload).

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_parsers/x3dombinary/parser.hpp"

namespace tev_parsers::x3dombinary {

namespace detail {

// The next record of `out.size()` bytes; false at the end of the file, a
// partial record at the end included.
tev_helper::Result<bool> next_record(LocalFile& file, std::span<char> out);

// `p` must have sizeof(T) readable bytes but needs no alignment, since the value is copied out. T
// has to be an integer type for std::byteswap, so floats are read as std::uint32_t and then
// bit_cast. The bytes 01 02 00 00 give 513 on either kind of host.
template <typename T>
T little_endian(const char* p) {
    T v{};
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    return v;
}

} // namespace detail

template <TinSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_vertices(LocalFile& file, Sink& sink) {
    std::vector<tev_geometry::Point> batch;
    batch.reserve(kTinBatch);
    std::array<char, 12> record{};
    std::uint64_t count = 0;
    for (;;) {
        auto more = detail::next_record(file, record);
        if (!more) co_return std::unexpected(std::move(more).error());
        if (*more) {
            batch.push_back(tev_geometry::Point{
                std::bit_cast<float>(detail::little_endian<std::uint32_t>(record.data())),
                std::bit_cast<float>(detail::little_endian<std::uint32_t>(record.data() + 4)),
                std::bit_cast<float>(detail::little_endian<std::uint32_t>(record.data() + 8))});
            ++count;
        }
        // One condition sends both the full batches and the short last one. With kTinBatch + 1
        // records the first push holds kTinBatch points and the second holds one; a file that ends
        // exactly on a full batch causes no empty push.
        if (!batch.empty() && (batch.size() == kTinBatch || !*more)) {
            if (auto r = co_await sink.push_points(batch); !r) co_return std::unexpected(std::move(r).error());
            // The vector is reused only after the push has completed, and clear() keeps the
            // reserved capacity.
            batch.clear();
        }
        if (!*more) co_return count;
    }
}

template <TinSink Sink>
asio::awaitable<tev_helper::Result<std::uint64_t>> read_triangles(LocalFile& file, bool short_indices,
                                                                  std::uint64_t vertex_count, Sink& sink) {
    std::vector<tev_geometry::Triangle> batch;
    batch.reserve(kTinBatch);
    std::array<char, 12> buffer{};
    // The span's length sets how much one read takes: three 2-byte or three 4-byte indices, from
    // the front of the same buffer.
    const std::span<char> record(buffer.data(), short_indices ? 6 : 12);
    std::uint64_t count = 0;
    for (;;) {
        auto more = detail::next_record(file, record);
        if (!more) co_return std::unexpected(std::move(more).error());
        if (*more) {
            tev_geometry::Triangle t;
            for (std::size_t k = 0; k < 3; ++k) {
                t.vertices[k] = short_indices ? detail::little_endian<std::uint16_t>(buffer.data() + 2 * k)
                                              : detail::little_endian<std::uint32_t>(buffer.data() + 4 * k);
                // Indices start at 0, so with 3 vertices the index 3 is already refused. `count`
                // still excludes the current triangle, which makes the number in the message
                // zero-based. Batches pushed earlier have reached the sink by then.
                if (t.vertices[k] >= vertex_count) {
                    co_return tev_helper::failf("X3DOM binary triangle {} refers to vertex {} of {}", count,
                                                t.vertices[k], vertex_count);
                }
            }
            batch.push_back(t);
            ++count;
        }
        if (!batch.empty() && (batch.size() == kTinBatch || !*more)) {
            if (auto r = co_await sink.push_triangles(batch); !r) co_return std::unexpected(std::move(r).error());
            batch.clear();
        }
        if (!*more) co_return count;
    }
}

namespace detail {

// `settings` is held by reference across the suspensions, so the caller must keep it alive until
// the read ends; the other arguments live in the coroutine frame.
template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> read_all(const X3domBinaryParser& settings,
                                                                    std::filesystem::path dir, std::string selected,
                                                                    Sink sink) {
    const X3domFiles names = derive_names(settings, selected);
    auto coords = open_local_file(dir, names.coord_file);
    if (!coords) co_return std::unexpected(std::move(coords).error());
    auto indexes = open_local_file(dir, names.index_file);
    if (!indexes) co_return std::unexpected(std::move(indexes).error());
    tev_geometry::Color colour = kDefaultMeshColour;
    // A colour file that does not open leaves the default colour, while one that opens but holds
    // fewer than 16 bytes fails the whole read.
    if (auto colour_file = open_local_file(dir, names.color_file)) {
        auto c = read_color(*colour_file, names.color_file);
        if (!c) co_return std::unexpected(std::move(c).error());
        colour = *c;
    }
    // What the sizes already tell is refused before the sink opens.
    auto coord_bytes = coords->byte_size();
    if (!coord_bytes) co_return std::unexpected(std::move(coord_bytes).error());
    auto index_bytes = indexes->byte_size();
    if (!index_bytes) co_return std::unexpected(std::move(index_bytes).error());
    // Must match the record length in `read_triangles`, or the size check and the bound given to
    // the sink would count different triangles.
    const std::uint64_t index_size = settings.short_indices ? 6 : 12;
    // The division drops a partial record just as `next_record` does: 35 bytes count as 2 vertices
    // and are refused, 36 count as 3.
    if (*coord_bytes / 12 < 3) {
        co_return tev_helper::failf("X3DOM binary does not contain enough vertices ({}<3).", *coord_bytes / 12);
    }
    if (*index_bytes / index_size == 0) co_return tev_helper::fail("X3DOM binary does not contain any triangles.");

    if (auto r = co_await sink.open(tin_metadata("Tin-Metadata", colour), {}); !r) co_return std::unexpected(r.error());
    if (auto r = co_await sink.push_tin(); !r) co_return std::unexpected(r.error());
    sink.bound_part(static_cast<std::size_t>(*coord_bytes / 12), static_cast<std::size_t>(*index_bytes / index_size));
    auto vertices = co_await read_vertices(*coords, sink);
    if (!vertices) {
        // The file name is added to whatever the loop reports, a failed push included.
        vertices.error().context(fmt::format("X3DOM vertex file {}", names.coord_file));
        co_return std::unexpected(std::move(vertices).error());
    }
    // Checked again on the records really read, because the file may have become shorter since its
    // size was taken.
    if (*vertices < 3) co_return tev_helper::failf("X3DOM binary does not contain enough vertices ({}<3).", *vertices);
    // The bound is the number of vertices pushed, not the one worked out from the file size.
    auto triangles = co_await read_triangles(*indexes, settings.short_indices, *vertices, sink);
    if (!triangles) {
        triangles.error().context(fmt::format("X3DOM index file {}", names.index_file));
        co_return std::unexpected(std::move(triangles).error());
    }
    if (*triangles == 0) co_return tev_helper::fail("X3DOM binary does not contain any triangles.");
    co_return sink.finish();
}

} // namespace detail

template <TinSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> parse_into(const X3domBinaryParser& settings,
                                                                      std::filesystem::path input_dir,
                                                                      std::string selected, Sink sink) {
    auto span = TEV_INFO_SPAN(kTarget, "parse_file");
    if (span.is_none()) {
        co_return co_await detail::read_all(settings, std::move(input_dir), std::move(selected), std::move(sink));
    }
    // The lambda captures nothing and takes the awaitable by value, so its coroutine does not
    // depend on the closure object. It yields a filled optional, which is what the dereference
    // below relies on.
    auto wrapped = [](asio::awaitable<tev_helper::Result<typename Sink::Output>> t)
        -> asio::awaitable<std::optional<tev_helper::Result<typename Sink::Output>>> { co_return co_await std::move(t); };
    auto r = co_await tev_helper::log::in_span(
        std::move(span), wrapped(detail::read_all(settings, std::move(input_dir), std::move(selected), std::move(sink))));
    co_return std::move(*r);
}

} // namespace tev_parsers::x3dombinary
