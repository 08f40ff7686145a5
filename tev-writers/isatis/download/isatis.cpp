/*
 * Writes a grid while its values arrive: the part's description supplies the header, its streams
 * become a row source that pulls one value per column for each cell, and the shared grid writer
 * turns the rows into records. `write_download` picks the path: a grid part is streamed, a lone
 * part of another kind refused, the rest buffered. Once the records are written the download
 * itself must still be finished, or cancelled if the write failed.
 */
#include "tev_network/writer_downloads/isatis.hpp"

#include <fmt/format.h>

#include "tev_network/writer_downloads/streamed_part.hpp"
#include "tev_writers/writer_error.hpp"

namespace tev_writers::isatis {

namespace rg = tev_network::receiving_geometry;

namespace {

bool is_grid(tev_geometry::GeometryKind k) {
    return k == tev_geometry::GeometryKind::Voxet || k == tev_geometry::GeometryKind::ElevationGrid;
}

// Single pass: `next_` counts cells across calls. After an error the streams stand at uneven
// positions, so a failed source cannot be read on.
class DownloadRows final : public RowSource {
public:
    DownloadRows(std::optional<rg::ElevationStream> elevation, std::vector<rg::PropertyValueStream> columns,
                 std::vector<std::string> names, std::uint64_t cells)
        : elevation_(std::move(elevation)), columns_(std::move(columns)), names_(std::move(names)), cells_(cells) {}

    // Each stream advances by one value per cell, which keeps the columns in step. For 2500 cells
    // and batches of 1024 the calls yield 1024, 1024, 452 and then 0; that last call also tests
    // that no stream holds more.
    asio::awaitable<Result<std::size_t>> next_rows(std::vector<CellValue>& values, std::size_t max_rows) override {
        values.clear();
        // Ends the text views handed out by the previous call, so the caller must have used or
        // copied them by now.
        held_.clear();
        // Texts are viewed in place: the room is made before the first one
        // is kept, so that no kept value moves.
        held_.reserve(max_rows * columns_.size());
        std::size_t rows = 0;
        for (; rows < max_rows && next_ < cells_; ++rows, ++next_) {
            if (elevation_) {
                // Three layers come back: the read may fail, the stream may have ended, or the
                // value itself may be missing. Only the last is an empty cell, the other two end
                // the write.
                auto e = co_await elevation_->next();
                if (!e) co_return std::unexpected(std::move(e.error()));
                if (!*e) co_return short_column("elevation_data");
                values.push_back(**e ? CellValue(***e) : CellValue());
            }
            for (std::size_t k = 0; k < columns_.size(); ++k) {
                auto v = co_await columns_[k].next();
                if (!v) co_return std::unexpected(std::move(v.error()));
                if (!*v) co_return short_column(names_[k]);
                // The value moves into `held_` before its cell is made, since a text cell is only
                // a view and `v` dies with this iteration.
                held_.push_back(std::move(**v));
                values.push_back(cell_of(held_.back()));
            }
        }
        // `ended_` lets a further call return 0 again without reading the finished streams once
        // more.
        if (rows == 0 && !ended_) {
            // Every stream must end here, after its part's footer passed.
            ended_ = true;
            if (elevation_) {
                auto e = co_await elevation_->next();
                if (!e) co_return std::unexpected(std::move(e.error()));
                if (*e) co_return long_column("elevation_data");
            }
            for (std::size_t k = 0; k < columns_.size(); ++k) {
                auto v = co_await columns_[k].next();
                if (!v) co_return std::unexpected(std::move(v.error()));
                if (*v) co_return long_column(names_[k]);
            }
        }
        co_return rows;
    }

private:
    static CellValue cell_of(const tev_geometry::PropertyValue& v) {
        // Each alternative wraps an optional of its element type. Types without a cell form give
        // an empty cell; in `write_grid` the header has refused such columns before the first row
        // is asked for.
        return std::visit(
            [](const auto& x) -> CellValue {
                using X = typename std::decay_t<decltype(x)>::value_type;
                if (!x) return CellValue();
                if constexpr (std::is_same_v<X, std::string>) {
                    return CellValue(std::string_view(*x));
                } else if constexpr (std::is_same_v<X, std::int64_t> || std::is_same_v<X, double> ||
                                     std::is_same_v<X, float> || std::is_same_v<X, bool>) {
                    return CellValue(*x);
                } else {
                    return CellValue();
                }
            },
            v.value);
    }
    // `next_` does not yet count the current cell, so it equals the number of values the column
    // did deliver: a stream that ends at the fourth cell is reported with 3.
    Result<std::size_t> short_column(std::string_view name) const {
        return tev_helper::failf("Property {} holds {} values, the geometry needs {}", name, next_, cells_);
    }
    // Only one surplus value has been read, so the real count is unknown and the text can give
    // just the limit passed.
    Result<std::size_t> long_column(std::string_view name) const {
        return tev_helper::failf("Property {} holds {} values, the geometry needs {}", name,
                                 fmt::format("more than {}", cells_), cells_);
    }

    std::optional<rg::ElevationStream> elevation_;
    std::vector<rg::PropertyValueStream> columns_;
    std::vector<std::string> names_;
    std::uint64_t cells_;
    std::uint64_t next_ = 0;
    bool ended_ = false;
    std::vector<tev_geometry::PropertyValue> held_;
};

} // namespace

Result<GridDescription> describe(const rg::ReceivingGeometry& part) {
    // The kind alone is not enough: bounds, orientation and the elevation flag are read from the
    // part's grid data, which must be present too.
    if (!is_grid(part.kind()) || !part.grid()) {
        return writer_fail(writer_error::UnsupportedGeometryType{
            fmt::format("non-voxet type {}", tev_geometry::kind_name(part.kind())), "ISATIS"});
    }
    GridDescription d;
    d.name = part.metadata().name;
    d.origin = part.metadata().origin;
    d.bounds = part.grid()->bounds;
    d.orientation = part.grid()->orientation;
    d.elevation = part.grid()->has_elevation;
    for (const auto& c : part.properties()) d.columns.emplace_back(c.name, c.type);
    return d;
}

// The streams move out of the part into the row source, in the order of the description's columns.
// An error midway drops the streams taken so far.
Result<std::unique_ptr<RowSource>> download_rows(rg::ReceivingGeometry& part) {
    auto d = describe(part);
    if (!d) return std::unexpected(std::move(d.error()));
    const auto cells = d->bounds.count();
    if (!cells) return tev_helper::fail("The grid's cell count does not fit 64 bits");
    std::optional<rg::ElevationStream> elevation;
    if (d->elevation) {
        elevation = part.take_elevation_stream();
        if (!elevation) {
            return tev_helper::failf("The elevation stream of part '{}' was taken before", d->name);
        }
    }
    std::vector<rg::PropertyValueStream> columns;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < part.properties().size(); ++k) {
        auto s = part.take_property_stream(k);
        if (!s) {
            return tev_helper::failf("The stream of property {} of part '{}' was taken before",
                                     part.properties()[k].name, d->name);
        }
        columns.push_back(std::move(*s));
        names.push_back(part.properties()[k].name);
    }
    return std::unique_ptr<RowSource>(
        std::make_unique<DownloadRows>(std::move(elevation), std::move(columns), std::move(names), *cells));
}

// `part` is a by-value parameter, so it lives in this coroutine's frame for as long as its streams
// are being read.
asio::awaitable<Result<FileWriter>> write_file(FileWriter files, rg::ReceivingGeometry part) {
    auto d = describe(part);
    if (!d) co_return std::unexpected(std::move(d.error()));
    auto rows = download_rows(part);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    // The values are still to come: the room is held against an upper
    // bound of them, never a guess.
    auto bounded = bounded_rows(files.output_directory(), *d, std::move(*rows));
    if (!bounded) co_return std::unexpected(std::move(bounded.error()));
    // The description and the row source go by reference. Both belong to this frame, which
    // outlasts the awaited call.
    co_return co_await write_file(std::move(files), *d, **bounded);
}

asio::awaitable<Result<FileWriter>> write_download(FileWriter files, rg::FeatureDownload& download) {
    auto part = co_await tev_network::writer_downloads::streamed_part(download, is_grid);
    if (!part) co_return std::unexpected(std::move(part.error()));
    // An empty result is no error: there is no single part to stream, so the download is gathered
    // in memory first.
    if (!*part) {
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        co_return co_await write_entry(std::move(files), std::move(*geometry));
    }
    if (!is_grid((*part)->kind())) {
        // One part merges into itself: the entry would refuse it the same way.
        co_await download.cancel();
        co_return writer_fail(writer_error::UnsupportedGeometryType{
            fmt::format("non-voxet type {}", tev_geometry::kind_name((*part)->kind())), "ISATIS"});
    }
    auto written = co_await write_file(std::move(files), std::move(**part));
    if (!written) {
        // Streams the write left behind would hold the download.
        co_await download.cancel();
        co_return std::unexpected(std::move(written.error()));
    }
    // The records are complete here, yet an error at the download's own end still fails the write.
    if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
    co_return written;
}

} // namespace tev_writers::isatis
