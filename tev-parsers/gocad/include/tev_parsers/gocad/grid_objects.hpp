#pragma once

// Where the entry hands grid objects (Voxet, GSurf, SGrid) to their
// readers. `text` stands just after the object's first line: a Voxet or
// GSurf reads its header records from it; an SGrid reader reads the
// object's byte range itself, in two passes.

#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/gocad/header_info.hpp"
#include "tev_parsers/gocad/object_text.hpp"
#include "tev_parsers/gocad/records.hpp"
#include "tev_parsers/gocad/s_grid.hpp"
#include "tev_parsers/gocad/voxet.hpp"

namespace tev_parsers::gocad {

// How an object's header ended: at its first geometry record or part
// marker, at the object's END line (an object without a body), or with
// the object's text, which is cut short then.
enum class HeaderEnd { Body, EndLine, RanOut };

// The header records of an object: read until the first geometry record,
// a part marker or END, growing the buffer while the header does not fit.
// The records are views into `text`, valid until its next read.
tev_helper::Result<HeaderEnd> read_header_records(ObjectText& text, RecordBatch& header);

// A reader sink (in memory or an upload) as the grid readers' sink: the
// collection opens at the grid's origin and the readers push into it.
template <typename Sink>
struct DispatchGridSink {
    Sink* sink = nullptr;
    asio::awaitable<tev_helper::Result<decltype(std::declval<Sink&>().grid_collection())>>
    open(GridMeta meta, tev_geometry::PropertyList columns) const {
        GocadGeomInfo info;
        info.name = std::move(meta.name);
        info.attributes = std::move(meta.attributes);
        info.header_attributes = std::move(meta.header_attributes);
        info.temporal_z_axis = meta.temporal_z_axis;
        auto opened = co_await sink->open_grid(info, meta.origin, std::move(columns));
        if (!opened) co_return std::unexpected(std::move(opened.error()));
        co_return sink->grid_collection();
    }
};

template <typename Sink, typename Options>
asio::awaitable<tev_helper::Result<void>> read_grid_object(ObjectText& text, GocadKind kind, const Options& options,
                                                           const std::filesystem::path& dir,
                                                           const std::string& file_name, Sink& sink) {
    DispatchGridSink<Sink> grid_sink{&sink};
    if (kind == GocadKind::SGrid) {
        SGridRequest request{dir,
                             file_name,
                             options.read_offset_start,
                             options.read_offset_end,
                             options.declarations,
                             options.z_axis_domain};
        auto read = co_await read_sgrid(std::move(request), grid_sink);
        if (!read) co_return std::unexpected(std::move(read.error()));
        co_return tev_helper::Result<void>{};
    }
    // Voxet and GSurf: everything stands in the header, read to END.
    RecordBatch records;
    if (auto r = read_header_records(text, records); !r) co_return std::unexpected(std::move(r.error()));
    auto header = grid_header(std::span<const GocadRecord>(records.begin(), records.end()), kind, options.z_axis_domain);
    if (!header) co_return std::unexpected(std::move(header.error()));
    auto read = co_await read_regular_grid(std::move(*header), options.declarations, dir, grid_sink);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return tev_helper::Result<void>{};
}

} // namespace tev_parsers::gocad
