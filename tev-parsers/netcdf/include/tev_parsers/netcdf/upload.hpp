#pragma once

// The netCDF grid reader streaming into an upload (a new feature or new
// content of an existing one, whichever the target opens): the grid is
// checked whole before the upload opens, then its one voxet part is
// announced and every row of every field pushed as it is read. The open
// collection is handed back; the caller finishes it. A failure afterwards
// drops the collection unfinished, which resets the stream: nothing is
// stored.
//
//   auto collection = co_await tev_parsers::netcdf::upload(target, dir, "grid.nc", &values);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::netcdf {

// The grid reader's sink over an upload target: the collection with the
// grid's name, origin and columns and its one voxet part, then the fields'
// values (V: std::int64_t, float or double).
class NetcdfUploadSink {
public:
    explicit NetcdfUploadSink(UploadTarget* target) : target_(target) {}

    asio::awaitable<tev_helper::Result<void>> open(const PreparedGrid& grid);
    // A row value by value, each entry a value of its own.
    template <class V>
    asio::awaitable<tev_helper::Result<void>> push_row(std::size_t column, std::span<const std::optional<V>> row);
    // A row as a run of values with its missing marks: no value object or
    // call per entry.
    template <class V>
    asio::awaitable<tev_helper::Result<void>> push_values(std::size_t column, std::span<const V> values,
                                                          tev_geometry::MissingRun missing);

    [[nodiscard]] std::uint64_t values_read() const { return values_; }
    std::unique_ptr<UploadCollection> take() { return std::move(collection_); }

private:
    UploadTarget* target_;
    std::unique_ptr<UploadCollection> collection_;
    UploadPart* part_ = nullptr;
    std::uint64_t values_ = 0;
};
static_assert(GridRowSink<NetcdfUploadSink>);

extern template asio::awaitable<tev_helper::Result<void>> read_grid<NetcdfUploadSink>(PreparedGrid&,
                                                                                      NetcdfUploadSink&);

// `file_name` of `input_dir` prepared, read into the target and closed.
// `values_read` (if given) takes the values sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* values_read = nullptr);
// A grid prepared already (with the read budget its caller set) read into
// the target; the caller closes its file.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload_prepared(UploadTarget& target, PreparedGrid& grid, std::uint64_t* values_read = nullptr);

} // namespace tev_parsers::netcdf
