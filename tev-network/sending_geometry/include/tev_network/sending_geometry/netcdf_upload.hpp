#pragma once

// The netCDF grid reader streaming into an upload: the grid is checked
// whole before the upload opens, then its one voxet part is announced and
// every row of every field pushed as it is read. A failure afterwards drops
// the sender unfinished, which resets the stream: nothing is stored.
//
//   NetcdfUploadParser<CreateFamily> reader;
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "grid.nc", sink);
//   auto reply = co_await (*sender)->finish();

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

template <typename Family>
class NetcdfUploadSink {
public:
    explicit NetcdfUploadSink(FeatureTransfer<Family>* transfer) : transfer_(transfer) {}

    asio::awaitable<tev_helper::Result<void>> open(const tev_parsers::netcdf::PreparedGrid& grid) {
        GeometryMeta meta;
        meta.name = grid.name;
        meta.origin = grid.origin;
        meta.temporal_z_axis = grid.temporal;
        auto sender = co_await open_collection(*transfer_, std::move(meta), grid.columns);
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        sender_ = std::move(*sender);
        auto part = co_await sender_->push_voxet(grid.bounds(), grid.orientation, std::nullopt, std::nullopt, {},
                                                 std::nullopt);
        if (!part) co_return std::unexpected(std::move(part.error()));
        part_ = *part;
        co_return tev_helper::Result<void>{};
    }

    template <class V>
    asio::awaitable<tev_helper::Result<void>> push_row(std::size_t column, std::span<const std::optional<V>> row) {
        constexpr auto kType = std::is_same_v<V, std::int64_t> ? tev_geometry::PropertyType::Integer
                               : std::is_same_v<V, float>      ? tev_geometry::PropertyType::Float32
                                                               : tev_geometry::PropertyType::Float64;
        auto& property = part_->property(column);
        for (const auto& v : row) {
            auto pushed = property.push_value(tev_geometry::PropertyValue::of<kType>(v));
            if (!pushed) co_return std::unexpected(std::move(pushed).error());
            if (!pushed->is_ready()) {
                auto sent = co_await std::move(*pushed).resolve();
                if (!sent) co_return std::unexpected(std::move(sent).error());
            }
            ++values_;
        }
        co_return tev_helper::Result<void>{};
    }

    // A row as a run of values with its missing marks: no value object or
    // call per entry.
    template <class V>
    asio::awaitable<tev_helper::Result<void>> push_values(std::size_t column, std::span<const V> values,
                                                          tev_geometry::MissingRun missing) {
        auto pushed = co_await part_->property(column).template push_values<V>(values, missing);
        if (!pushed) co_return pushed;
        values_ += values.size();
        co_return tev_helper::Result<void>{};
    }

    [[nodiscard]] std::uint64_t values_read() const { return values_; }
    std::unique_ptr<CollectionSender<Family>> take() { return std::move(sender_); }

private:
    FeatureTransfer<Family>* transfer_ = nullptr;
    std::unique_ptr<CollectionSender<Family>> sender_;
    PartSender<Family>* part_ = nullptr;
    std::uint64_t values_ = 0;
};
static_assert(tev_parsers::netcdf::GridRowSink<NetcdfUploadSink<CreateFamily>>);

template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class NetcdfUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        auto grid = tev_parsers::netcdf::prepare_grid(input_dir, file_name);
        if (!grid) co_return std::unexpected(std::move(grid).error());
        NetcdfUploadSink<Family> upload(sink.client.transfer);
        auto done = co_await tev_parsers::netcdf::read_grid(*grid, upload);
        if (!done) co_return std::unexpected(std::move(done).error());
        if (auto closed = grid->file.close(); !closed) co_return std::unexpected(std::move(closed).error());
        if (sink.progress) sink.progress->fetch_add(upload.values_read());
        co_return upload.take();
    }
};

} // namespace tev_network::sending_geometry

namespace tev_parsers::netcdf {
extern template asio::awaitable<tev_helper::Result<void>> read_grid<
    tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::CreateFamily>>(
    PreparedGrid&, tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>> read_grid<
    tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::UpdateFamily>>(
    PreparedGrid&, tev_network::sending_geometry::NetcdfUploadSink<tev_network::sending_geometry::UpdateFamily>&);
} // namespace tev_parsers::netcdf
