#pragma once

// Where the entry hands grid objects (Voxet, GSurf, SGrid) to their
// readers. `text` stands just after the object's first line; the SGrid
// reader opens the file again with the options' byte range. The in-memory
// reader takes the collection the grid reader yields; upload sinks are
// refused here until their grid sink is plugged in.

#include <filesystem>
#include <string>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/grid_sink.hpp"
#include "tev_parsers/gocad/mesh.hpp"
#include "tev_parsers/gocad/object_text.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/gocad/s_grid.hpp"
#include "tev_parsers/gocad/voxet.hpp"

namespace tev_parsers::gocad {

tev_helper::Result<void> read_header_records(ObjectText& text, RecordBatch& header);

template <typename Sink, typename Options>
asio::awaitable<tev_helper::Result<void>> read_grid_object(ObjectText& text, GocadKind kind, const Options& options,
                                                           const std::filesystem::path& dir,
                                                           const std::string& file_name, Sink& sink) {
    if constexpr (std::is_same_v<Sink, MemoryMeshSink>) {
        MemoryGridSink grids;
        if (kind == GocadKind::SGrid) {
            SGridRequest request;
            request.dir = dir;
            request.file_name = file_name;
            request.read_offset_start = options.read_offset_start;
            request.read_offset_end = options.read_offset_end;
            request.declarations = options.declarations;
            request.z_domain = options.z_axis_domain;
            auto collection = co_await read_sgrid(std::move(request), grids);
            if (!collection) co_return std::unexpected(std::move(collection).error());
            sink.adopt(std::move(*collection));
            co_return tev_helper::Result<void>{};
        }
        RecordBatch records;
        auto read = read_header_records(text, records);
        if (!read) co_return std::unexpected(std::move(read).error());
        auto header = grid_header(std::span<const GocadRecord>(records.begin(), records.end()), kind,
                                  options.z_axis_domain);
        if (!header) co_return std::unexpected(std::move(header).error());
        auto collection = co_await read_regular_grid(std::move(*header), options.declarations, dir, grids);
        if (!collection) co_return std::unexpected(std::move(collection).error());
        sink.adopt(std::move(*collection));
        co_return tev_helper::Result<void>{};
    } else {
        (void)text;
        (void)options;
        (void)dir;
        (void)file_name;
        (void)sink;
        co_return tev_helper::failf("Streaming GOCAD {} objects is not part of this build.", gocad_kind_name(kind));
    }
}

} // namespace tev_parsers::gocad
