/*
 * Streams a prepared netCDF grid into an upload target as a single voxet. Control runs from
 * upload, which prepares the grid from a file, through upload_prepared to read_grid, which is
 * given a NetcdfUploadSink to fill. The sink's open creates the collection and its one part, and
 * both push methods write through that part, so open has to succeed before either is called.
 * Errors travel back as results, and the finished collection is handed out only when the whole
 * read succeeds.
 */
#include "tev_parsers/netcdf/upload.hpp"

#include <type_traits>
#include <utility>

namespace tev_parsers::netcdf {

asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::open(const PreparedGrid& grid) {
    UploadMeta meta;
    meta.name = grid.name;
    meta.origin = grid.origin;
    meta.temporal_z_axis = grid.temporal;
    auto collection = co_await target_->open(std::move(meta), grid.columns);
    if (!collection) co_return std::unexpected(std::move(collection).error());
    // Kept in the sink before the voxet is pushed, because the part is made from this collection
    // and take() later gives it away.
    collection_ = std::move(*collection);
    tev_geometry::AttributeList none;
    auto part = co_await collection_->push_voxet(grid.bounds(), grid.orientation, std::nullopt, std::nullopt,
                                                 std::move(none), std::nullopt);
    if (!part) co_return std::unexpected(std::move(part).error());
    part_ = *part;
    co_return tev_helper::Result<void>{};
}

// Pushes one value at a time, in row order. The first error ends the row, leaving the values
// before it already pushed and counted.
template <class V>
asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_row(std::size_t column,
                                                                     std::span<const std::optional<V>> row) {
    // Anything other than int64_t or float falls through to Float64, so a new V needs its own
    // branch here as well as an instantiation below.
    constexpr auto kType = std::is_same_v<V, std::int64_t> ? tev_geometry::PropertyType::Integer
                           : std::is_same_v<V, float>      ? tev_geometry::PropertyType::Float32
                                                           : tev_geometry::PropertyType::Float64;
    for (const auto& v : row) {
        auto pushed = part_->push_value(column, tev_geometry::PropertyValue::of<kType>(v));
        if (!pushed) co_return std::unexpected(std::move(pushed).error());
        // Suspends only when the push did not finish at once; a ready push goes straight on to the
        // next value.
        if (!pushed->is_ready()) {
            auto sent = co_await std::move(*pushed).resolve();
            if (!sent) co_return std::unexpected(std::move(sent).error());
        }
        // Empty optionals count too: a row of 1.5, missing, 2 adds 3.
        ++values_;
    }
    co_return tev_helper::Result<void>{};
}

template <class V>
asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_values(std::size_t column, std::span<const V> values,
                                                                        tev_geometry::MissingRun missing) {
    auto pushed = co_await part_->push_values(column, values, missing);
    if (!pushed) co_return pushed;
    // Adds the length of the span alone; missing does not change the count.
    values_ += values.size();
    co_return tev_helper::Result<void>{};
}

// The template bodies live in this source file, so other sources can link only against the value
// types instantiated here.
template asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_row<std::int64_t>(
    std::size_t, std::span<const std::optional<std::int64_t>>);
template asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_row<float>(
    std::size_t, std::span<const std::optional<float>>);
template asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_row<double>(
    std::size_t, std::span<const std::optional<double>>);
template asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_values<std::int64_t>(
    std::size_t, std::span<const std::int64_t>, tev_geometry::MissingRun);
template asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_values<float>(
    std::size_t, std::span<const float>, tev_geometry::MissingRun);
template asio::awaitable<tev_helper::Result<void>> NetcdfUploadSink::push_values<double>(
    std::size_t, std::span<const double>, tev_geometry::MissingRun);

template asio::awaitable<tev_helper::Result<void>> read_grid<NetcdfUploadSink>(PreparedGrid&, NetcdfUploadSink&);

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload_prepared(UploadTarget& target, PreparedGrid& grid, std::uint64_t* values_read) {
    NetcdfUploadSink sink(&target);
    auto done = co_await read_grid(grid, sink);
    if (!done) co_return std::unexpected(std::move(done).error());
    // Adds to the caller's counter instead of setting it, and leaves it alone if the read failed.
    if (values_read != nullptr) *values_read += sink.values_read();
    co_return sink.take();
}

// The directory and file name are taken by value, so the coroutine holds its own copies while
// suspended; target is a reference and must outlive the await.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name, std::uint64_t* values_read) {
    auto grid = prepare_grid(input_dir, file_name);
    if (!grid) co_return std::unexpected(std::move(grid).error());
    // Counted locally so that a failed close leaves the caller's total unchanged: with 10 before
    // and 12 values read, it becomes 22 on success and stays 10 otherwise.
    std::uint64_t values = 0;
    auto collection = co_await upload_prepared(target, *grid, &values);
    if (!collection) co_return std::unexpected(std::move(collection).error());
    // Closed explicitly so that a close error fails the upload, even though every value was
    // already pushed.
    if (auto closed = grid->file.close(); !closed) co_return std::unexpected(std::move(closed).error());
    if (values_read != nullptr) *values_read += values;
    co_return std::move(*collection);
}

} // namespace tev_parsers::netcdf
