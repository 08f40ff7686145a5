// The point-cloud writers fed by the download: the points and columns of a
// point set read side by side into the writer's layer.
#include <memory>
#include <string>
#include <vector>

#include <asio/this_coro.hpp>

#include "tev_network/writer_downloads/streamed_part.hpp"
#include "tev_network/writer_downloads/point_cloud.hpp"
#include "tev_network/writer_downloads/stream_pump.hpp"

namespace tev_writers::gdal_based {

namespace {

namespace rg = tev_network::receiving_geometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_helper::fail;
using tev_helper::failf;

// Each stream of the download is read ahead by a task of its own, paced
// with the others of the part, so that a column running ahead of the
// points (or the points ahead of a column) cannot stall the download.
template <typename Item, typename Stream>
class CloudPump : public tev_network::writer_downloads::StreamPump<Item, Stream> {
public:
    CloudPump(const asio::any_io_executor& ex, Stream stream, std::shared_ptr<tev_network::writer_downloads::PaceGroup> group)
        : tev_network::writer_downloads::StreamPump<Item, Stream>(ex, std::move(stream), std::move(group),
                                                               "The download ended while its points were written") {}
};

// The part's points and columns, read side by side, into the layer.
asio::awaitable<Result<FileWriter>> write_received_cloud(FileWriter files, rg::ReceivingGeometry part, std::string name,
                                                         CloudTarget target, SrsOption srs) {
    std::vector<std::string> names;
    std::vector<PropertyType> types;
    for (const auto& info : part.properties()) {
        if (auto ok = CloudWrite::check_column(info.name, info.type); !ok) co_return std::unexpected(std::move(ok.error()));
        names.push_back(info.name);
        types.push_back(info.type);
    }
    auto point_stream = part.take_point_stream();
    if (!point_stream) co_return failf("Points of {} were already taken by another reader", name);
    std::vector<rg::PropertyValueStream> value_streams;
    for (std::size_t k = 0; k < names.size(); ++k) {
        auto stream = part.take_property_stream(k);
        if (!stream) co_return failf("Values of property {} were already taken by another reader", names[k]);
        value_streams.push_back(std::move(*stream));
    }
    const auto ex = co_await asio::this_coro::executor;
    auto group = std::make_shared<tev_network::writer_downloads::PaceGroup>();
    CloudPump<Point, rg::PointStream> points(ex, std::move(*point_stream), group);
    std::vector<CloudPump<tev_geometry::PropertyValue, rg::PropertyValueStream>> columns;
    columns.reserve(value_streams.size());
    for (auto& stream : value_streams) columns.emplace_back(ex, std::move(stream), group);

    auto cloud = CloudWrite::open(std::move(files), name, names, types, target, srs);
    if (!cloud) co_return std::unexpected(std::move(cloud.error()));
    for (;;) {
        auto p = co_await points.next();
        if (!p) co_return std::unexpected(std::move(p.error()));
        if (!*p) break;
        for (std::size_t k = 0; k < columns.size(); ++k) {
            auto v = co_await columns[k].next();
            if (!v) co_return std::unexpected(std::move(v.error()));
            if (!*v) co_return failf("Property {} has fewer values than the point set has points", names[k]);
            if (auto r = cloud->set(k, **v); !r) co_return std::unexpected(std::move(r.error()));
        }
        if (auto r = cloud->add(**p); !r) co_return std::unexpected(std::move(r.error()));
    }
    for (std::size_t k = 0; k < columns.size(); ++k) {
        auto v = co_await columns[k].next();
        if (!v) co_return std::unexpected(std::move(v.error()));
        if (*v) co_return failf("Property {} has more values than the point set has points", names[k]);
    }
    co_return std::move(*cloud).finish();
}

} // namespace

asio::awaitable<Result<FileWriter>> write_point_cloud_download(FileWriter files, rg::FeatureDownload& download,
                                                               CloudTarget target, SrsOption srs) {
    // Any kind is taken as the one part: what is no point set is refused
    // below, after its header.
    const std::string name = download.parts().meta().metadata.name;
    auto part = co_await tev_network::writer_downloads::streamed_part(download);
    if (!part) co_return std::unexpected(std::move(part.error()));
    if (!*part) {
        // Parts are merged into one point set: taken whole.
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        co_return write_point_cloud(std::move(files), std::move(*geometry), target, std::move(srs));
    }
    Result<FileWriter> written =
        failf("Pointcloud writers only accept pointsets (a {} given).", tev_geometry::kind_name((*part)->kind()));
    if ((*part)->kind() == GeometryKind::PointSet && !(*part)->properties().empty()) {
        written = co_await write_received_cloud(std::move(files), std::move(**part), name, target, srs);
    } else if ((*part)->kind() == GeometryKind::PointSet) {
        // Without properties the points make one multi-point feature.
        auto whole = co_await std::move(**part).into_buffered_geometry();
        if (!whole) {
            written = std::unexpected(std::move(whole.error()));
        } else {
            whole->metadata().name = name;
            written = write_point_cloud(std::move(files), std::move(*whole), target, srs);
        }
    }
    if (!written) {
        co_await download.cancel();
        co_return written;
    }
    if (auto end = co_await download.finish_after_last_part(); !end) co_return std::unexpected(std::move(end.error()));
    co_return written;
}

} // namespace tev_writers::gdal_based
