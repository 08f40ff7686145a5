#pragma once

// The bodies of the SEG-Y readers, included only where they are
// instantiated: src/parser.cpp for the in-memory sink, src/upload.cpp for
// the upload sink.
//
// What a sink offers (MemorySegySink is the model): open, push_segy3d,
// push_segy2d, push_point_set, reserve, push_point, push_segment,
// push_trace, band_levels, push_band. Pushes may hand back a pending chunk
// send, which the reader awaits before its next push.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "brell_segy_in/read_data.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/point_sink.hpp"
#include "tev_parsers/segy/parser.hpp"

namespace tev_parsers::segy {

namespace detail {

inline constexpr std::uint64_t kNoTrace = std::numeric_limits<std::uint64_t>::max();
// Columns decoded together before their levels are written out, so that
// each level's write covers whole cache lines.
inline constexpr std::uint64_t kColumnGroup = 16;

tev_helper::Error invalid_geometry(std::string f_type, std::string msg);

// Everything the grid reader decides before its sink opens.
struct GridPlan {
    tev_geometry::AttributeList attributes;
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    Point origin;                      // of index (0, 0, 0)
    std::uint64_t n_xl = 0, n_il = 0;  // columns per level: n_xl * n_il
    std::uint64_t levels = 0;          // K
    std::vector<std::uint64_t> table;  // per column: trace index or kNoTrace
};
tev_helper::Result<GridPlan> plan_grid(const OpenedSegy& opened, const std::string& file_name);

// Every non-dead trace's samples lie in the file and decode; the first
// that does not, as `f_type` / "Trace no.{n} contains invalid data:{e}".
tev_helper::Result<void> check_traces(const MappedSegy& file, std::string_view f_type);

// The positions of the points and line readers, offset applied.
tev_helper::Result<std::vector<Point>> trace_positions(const OpenedSegy& opened);

// n values all present.
tev_geometry::MissingBits all_present(std::uint64_t n);

// Decodes levels [m0, m1) of the given columns into `values` (level-major,
// `per_level` values a level), marking absent ones in `missing`.
tev_helper::Result<void> fill_band(const MappedSegy& file, const std::vector<std::uint64_t>& table,
                                   std::uint64_t m0, std::uint64_t m1, std::vector<float>& values,
                                   tev_geometry::MissingBits& missing, std::vector<float>& scratch);

// The whole column in one walk over the file: each trace decoded once, in
// file order, and written to its cells; positions without a (live) trace
// and samples that are NaN or past their trace's end marked missing in
// place. `column` comes all present and zero.
tev_helper::Result<void> fill_column(const MappedSegy& file, const GridPlan& plan, GridColumn column);

// Sinks that take the grid's column in place rather than in bands.
template <typename Sink>
concept FillsColumnInPlace = requires { requires Sink::kColumnInPlace; };

tev_helper::Result<tev_geometry::AttributeList> reader_attributes(const OpenedSegy& opened);

inline tev_geometry::PropertyList trace_column(tev_geometry::PropertyType type) {
    tev_geometry::PropertyList columns;
    columns.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(type, "trace_data")));
    return columns;
}

// Points or line: the shared body, the line adding its segments.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_traces(std::filesystem::path input_dir, std::string file_name,
                                                      ExtendedSegySettings settings, Sink& sink, bool line) {
    const std::string f_type = line ? "SEGY 2D" : "SEGY (as points)";
    auto opened = open_segy(input_dir, file_name, std::move(settings));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    const MappedSegy& file = opened->mapped;
    auto attributes = reader_attributes(*opened);
    if (!attributes) co_return std::unexpected(std::move(attributes.error()));
    auto positions = trace_positions(*opened);
    if (!positions) co_return std::unexpected(std::move(positions.error()));
    if (auto ok = check_traces(file, f_type); !ok) co_return std::unexpected(std::move(ok.error()));

    SegyMeta meta{file_name, Point{}, std::move(*attributes), opened->z_axis_type != ZAxisType::Spatial};
    auto columns = trace_column(tev_geometry::PropertyType::VecFloat32);
    if (auto ok = co_await sink.open(std::move(meta), std::move(columns)); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    tev_helper::Result<void> part;
    if (line) {
        part = co_await sink.push_segy2d();
    } else {
        part = co_await sink.push_point_set();
    }
    if (!part) co_return std::unexpected(std::move(part.error()));
    const std::uint64_t n = positions->size();
    sink.reserve(n, line && n > 1 ? n - 1 : 0);
    for (const auto& p : *positions) {
        auto pushed = sink.push_point(p);
        if (auto ok = co_await settle(std::move(pushed)); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    if (line) {
        for (std::uint64_t k = 0; k + 1 < n; ++k) {
            const tev_geometry::LineSegment segment{{k, k + 1}};
            auto pushed = sink.push_segment(segment);
            if (auto ok = co_await settle(std::move(pushed)); !ok) co_return std::unexpected(std::move(ok.error()));
        }
    }
    for (std::uint64_t i = 0; i < n; ++i) {
        std::optional<std::vector<float>> samples;
        const bool dead = trace_is_dead(file, i);
        if (auto same = file.unchanged(i); !same) co_return std::unexpected(same.error().into_error());
        if (!dead) {
            auto read = file.read_trace_data(i);
            if (!read && read.error().kind() == brell_segy_in::SegyError::Kind::FileChanged) {
                co_return std::unexpected(read.error().into_error());
            }
            if (!read) {
                co_return std::unexpected(
                    invalid_geometry(f_type, fmt::format("Trace no.{} contains invalid data:{}", i + 1,
                                                         read.error().message())));
            }
            samples = std::move(*read);
        }
        auto pushed = sink.push_trace(std::move(samples));
        if (!pushed) co_return std::unexpected(std::move(pushed.error()));
        auto outcome = std::move(*pushed);
        if (auto ok = co_await settle(std::move(outcome)); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    co_return tev_helper::Result<void>{};
}

} // namespace detail

template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_segy_grid(std::filesystem::path input_dir, std::string file_name,
                                                         ExtendedSegySettings settings, Sink& sink) {
    auto opened = open_segy(input_dir, file_name, std::move(settings));
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto plan = detail::plan_grid(*opened, file_name);
    if (!plan) co_return std::unexpected(std::move(plan.error()));
    const std::uint64_t per_level = plan->n_xl * plan->n_il;
    if constexpr (detail::FillsColumnInPlace<Sink>) {
        // In memory: the column sized once and filled in one pass over the
        // file, whatever the sorting of its traces.
        SegyMeta meta{file_name, plan->origin, std::move(plan->attributes),
                      opened->z_axis_type != ZAxisType::Spatial};
        auto columns = detail::trace_column(tev_geometry::PropertyType::Float32);
        if (auto ok = co_await sink.open(std::move(meta), std::move(columns)); !ok) {
            co_return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = co_await sink.push_segy3d(plan->bounds, plan->orientation); !ok) {
            co_return std::unexpected(std::move(ok.error()));
        }
        auto column = sink.grid_column(per_level * plan->levels);
        if (!column) co_return std::unexpected(std::move(column.error()));
        co_return detail::fill_column(opened->mapped, *plan, *column);
    }
    std::uint64_t band = sink.band_levels(per_level);
    if (band == 0 || band > plan->levels) band = plan->levels;

    // The band's buffers before anything is sent: a column that cannot be
    // held is refused while nothing exists yet.
    std::vector<float> values;
    std::vector<float> scratch;
    try {
        values.resize(band * per_level);
        scratch.resize(detail::kColumnGroup * band);
    } catch (const std::bad_alloc&) {
        co_return tev_helper::failf("SEG-Y grid of {} values does not fit in memory", band * per_level);
    } catch (const std::length_error&) {
        co_return tev_helper::failf("SEG-Y grid of {} values does not fit in memory", band * per_level);
    }

    SegyMeta meta{file_name, plan->origin, std::move(plan->attributes), opened->z_axis_type != ZAxisType::Spatial};
    auto columns = detail::trace_column(tev_geometry::PropertyType::Float32);
    if (auto ok = co_await sink.open(std::move(meta), std::move(columns)); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = co_await sink.push_segy3d(plan->bounds, plan->orientation); !ok) {
        co_return std::unexpected(std::move(ok.error()));
    }
    for (std::uint64_t m0 = 0; m0 < plan->levels; m0 += band) {
        const std::uint64_t m1 = std::min(plan->levels, m0 + band);
        values.resize((m1 - m0) * per_level);
        auto missing = detail::all_present(values.size());
        if (auto ok = detail::fill_band(opened->mapped, plan->table, m0, m1, values, missing, scratch); !ok) {
            co_return std::unexpected(std::move(ok.error()));
        }
        if (auto ok = co_await sink.push_band(values, missing); !ok) co_return std::unexpected(std::move(ok.error()));
    }
    co_return tev_helper::Result<void>{};
}

template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_segy_points(std::filesystem::path input_dir, std::string file_name,
                                                           ExtendedSegySettings settings, Sink& sink) {
    co_return co_await detail::read_traces(std::move(input_dir), std::move(file_name), std::move(settings), sink,
                                           false);
}

template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_segy_line(std::filesystem::path input_dir, std::string file_name,
                                                         ExtendedSegySettings settings, Sink& sink) {
    co_return co_await detail::read_traces(std::move(input_dir), std::move(file_name), std::move(settings), sink, true);
}

} // namespace tev_parsers::segy
