#pragma once

// Voxet (regular 3-D grid) and GSurf (regular 2-D grid with heights)
// objects: the grid's bounds and axes from the AXIS_* lines, then one
// voxet or elevation-grid part whose property values and heights stream
// from their companion files. Every companion file is opened and checked
// against the grid before the collection is opened, so a broken object
// fails before anything reaches a server.

#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/grids.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/gocad/grid_helper.hpp"
#include "tev_parsers/gocad/grid_sink.hpp"

namespace tev_parsers::gocad {

using grid_helper::GridKind;

// A header line that may carry a vector (AXIS_O, AXIS_N, ORIGIN, ...).
struct VectorLine {
    std::string keyword;
    std::vector<std::string> values;
};

// What a grid reader takes of an object's header.
struct GridHeader {
    GridKind kind = GridKind::Voxet;
    std::string name;                   // empty: the object had no HEADER name
    std::optional<double> z_factor;     // absent: −1 (depth)
    bool temporal_z_axis = false;
    tev_geometry::AttributeList attributes;
    tev_geometry::AttributeList header_attributes;  // GocadGeomInfo::header_attributes
    std::vector<VectorLine> vector_lines;  // in file order
    grid_helper::GridPropertyHeaders properties;
    std::vector<grid_helper::RegionEntry> regions;
    std::optional<grid_helper::RegionFlagLayout> region_flags;
    std::optional<std::string> region_flags_file;
    // SGrid only.
    std::optional<grid_helper::PropAlignment> prop_alignment;
    std::optional<std::string> points_file;
    std::uint64_t points_offset = 0;
    bool double_precision_points = false;
    std::optional<std::string> node_flags_file;
    std::uint64_t node_flags_offset = 0;

    [[nodiscard]] double z_sign() const { return z_factor.value_or(-1.0); }
    // Region flags are read only with a complete layout, a file and regions.
    [[nodiscard]] bool has_regions() const { return region_flags && region_flags_file && !regions.empty(); }
};

// The first line of the keyword with exactly `count` values (2 or 3) that
// all read as numbers; with two, the third component is 1. "No valid {}
// entry found" otherwise.
tev_helper::Result<std::array<double, 3>> read_vector_entry(std::string_view keyword,
                                                            std::span<const VectorLine> lines, std::size_t count);

// Node counts: whole numbers from 1 on ("AXIS_N must hold positive
// integers").
tev_helper::Result<std::array<std::int64_t, 3>> node_counts(const std::array<double, 3>& n);

// The axes of a voxet with one node along one axis: that axis stays as the
// file gives it when it leaves the plane of the other two; otherwise it
// becomes their unit normal times the shorter of their steps.
tev_helper::Result<std::array<tev_geometry::Vec3, 3>> complete_voxet_axes(const std::array<std::int64_t, 3>& n,
                                                                         const std::array<double, 3>& steps,
                                                                         std::array<tev_geometry::Vec3, 3> axes);

// The placed grid of a Voxet or GSurf header.
struct RegularGrid {
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    tev_geometry::Point origin;
    std::array<std::int64_t, 3> counts{};
    std::uint64_t node_count = 0;
    double w_z = 0.0;  // z of the third axis as read, before the z factor
};

// Steps (MAX − MIN) / (N − 1), 1 for one node; lower = MIN / step
// rounded, upper = lower + N; MIN = MAX only for one node; the node count
// overflow-checked.
tev_helper::Result<RegularGrid> regular_grid(const GridHeader& header);

// "Unsupported grid with " and the bounds, for grids whose node count does
// not fit.
std::string bounds_debug(const tev_geometry::GridBound& b);

namespace detail {
// The GSurf's elevation file, opened, checked and at its first value.
struct ElevationSource {
    LocalFile file;
    std::uint8_t esize = 4;
    double no_data = -9999.0;
    std::uint64_t values = 0;
};
tev_helper::Result<ElevationSource> open_elevation(const GridHeader& header, const std::filesystem::path& dir,
                                                   std::uint64_t needed);
// The region flags; with `samples` (a Voxet's or GSurf's), the array
// length must name one record per sample.
tev_helper::Result<std::optional<tev_geometry::RegionFlags>> region_flags_of(
    const GridHeader& header, const std::filesystem::path& dir, std::optional<std::uint64_t> samples = std::nullopt);
// Decodes up to one read of heights into `out` (z factor and axis sense
// applied, no-data missing); answers false at the end.
tev_helper::Result<bool> next_heights(ElevationSource& src, double zf, double w_z, std::vector<char>& buffer,
                                      std::vector<std::optional<double>>& out);
} // namespace detail

// The property target of a part: its in-memory columns, or the upload
// part's columns.
inline grid_helper::MemoryColumns property_target(tev_geometry::BufferedVoxet& part) {
    return grid_helper::MemoryColumns{&part.metadata.properties};
}
inline grid_helper::MemoryColumns property_target(tev_geometry::BufferedSGrid& part) {
    return grid_helper::MemoryColumns{&part.metadata.properties};
}
inline grid_helper::UploadColumns property_target(UploadPart& part) { return grid_helper::UploadColumns{&part}; }

// Reads a Voxet or GSurf into the sink and yields the open collection.
template <typename Sink>
asio::awaitable<tev_helper::Result<CollectionOf<Sink>>> read_regular_grid(GridHeader header, std::span<const CrossParseProperty> declarations, std::filesystem::path dir,
                  Sink& sink) {
    if (header.name.empty()) co_return tev_helper::fail("No Header found");
    auto grid = regular_grid(header);
    if (!grid) co_return std::unexpected(std::move(grid.error()));
    if (auto r = grid_helper::require_property_headers(header.properties); !r)
        co_return std::unexpected(std::move(r.error()));
    const bool gsurf = header.kind == GridKind::GSurf;
    if (gsurf && std::none_of(header.properties.begin(), header.properties.end(),
                              [&](const auto& h) { return grid_helper::is_height_property(h, GridKind::GSurf); }))
        co_return parser_fail(parser_error::BrokenGSurf{"GSurf is missing height property."});

    auto selected = grid_helper::next_valid_property(header.properties, header.kind, grid_helper::PropAlignment::Points);
    auto columns = grid_helper::grid_columns(std::move(selected), declarations);
    if (!columns) co_return std::unexpected(std::move(columns.error()));

    // Everything is opened and checked before the collection opens. AXIS_N
    // counts samples, and a sample is one cell: columns on points and on
    // cells, and the region flags, hold one entry per sample.
    auto files = grid_helper::detail::open_property_files(columns->plans, dir, grid->node_count, grid->node_count);
    if (!files) co_return std::unexpected(std::move(files.error()));
    auto region_flags = detail::region_flags_of(header, dir, grid->node_count);
    if (!region_flags) co_return std::unexpected(std::move(region_flags.error()));
    std::optional<detail::ElevationSource> elevation;
    if (gsurf) {
        auto e = detail::open_elevation(header, dir, grid->node_count);
        if (!e) co_return std::unexpected(std::move(e.error()));
        elevation.emplace(std::move(*e));
    }

    GridMeta meta{header.name, grid->origin, std::move(header.attributes), header.temporal_z_axis,
                  std::move(header.header_attributes)};
    auto opened = co_await sink.open(std::move(meta), columns->columns);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto& collection = collection_of(*opened);
    // The part names its columns: a later object of a file read whole
    // joins a collection opened with another object's. (Two awaits in one
    // conditional expression lose a failed push's error on GCC 12: one
    // await per statement.)
    using PartResult = typename decltype(collection.push_voxet(grid->bounds, grid->orientation, std::nullopt,
                                                                std::nullopt, {}, std::nullopt))::value_type;
    PartResult part = tev_helper::fail("no part");
    if (gsurf) {
        part = co_await collection.push_elevation_grid(grid->bounds, grid->orientation, std::move(*region_flags),
                                                       tev_geometry::ElevationValues{}, {}, columns->columns);
    } else {
        part = co_await collection.push_voxet(grid->bounds, grid->orientation, std::move(*region_flags), std::nullopt,
                                              {}, columns->columns);
    }
    if (!part) co_return std::unexpected(std::move(part.error()));
    auto target = property_target(**part);
    auto read = co_await grid_helper::read_opened_property_files(columns->plans, std::move(*files), target);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (elevation) {
        // One read of heights at most, and no more than the file holds.
        const std::uint64_t per_read = grid_helper::kPropertyReadBytes / elevation->esize;
        std::vector<char> buffer(static_cast<std::size_t>(std::min(elevation->values, per_read) * elevation->esize));
        std::vector<std::optional<double>> heights;
        for (;;) {
            auto more = detail::next_heights(*elevation, header.z_sign(), grid->w_z, buffer, heights);
            if (!more) co_return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto r = co_await append_elevation(**part, heights);
            if (!r) co_return std::unexpected(std::move(r.error()));
        }
    }
    co_return std::move(*opened);
}

} // namespace tev_parsers::gocad
