// The netCDF writer fed by the download: a voxet part is written while its
// values arrive, a plane of every property at a time.
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "tev_network/writer_downloads/streamed_part.hpp"
#include "tev_network/writer_downloads/netcdf.hpp"
#include "tev_writers/writer_error.hpp"

namespace tev_writers::netcdf {
namespace netcdf_download_detail {

namespace rg = tev_network::receiving_geometry;

// Adapts the download's property streams to the interface `write_voxet` reads from. `columns()`
// keeps its default of null, so `write_planes` calls `next` once per plane. Stream p must belong
// to property p of the description, since the writer pairs them by index.
class DownloadValues final : public ValueSource {
public:
    explicit DownloadValues(std::vector<rg::PropertyValueStream> streams) : streams_(std::move(streams)) {}

    // One value of every stream in turn: the download's channels are small
    // and hold no stream far ahead of the others.
    asio::awaitable<Result<void>> next(std::size_t count,
                                       std::vector<std::vector<tev_geometry::PropertyValue>>& out) override {
        // The writer passes the same vectors in for each plane, so the previous plane's values
        // have to go first.
        for (auto& o : out) o.clear();
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t p = 0; p < streams_.size() && p < out.size(); ++p) {
                // After i rounds a stream still running has given i values. One that ends after 2
                // stays at size 2 and is skipped from i = 3 on.
                if (out[p].size() < i) continue;  // this stream has ended
                auto v = co_await streams_[p].next();
                if (!v) co_return std::unexpected(std::move(v.error()));
                // The end of a stream is no error here: the run stays short, and `write_planes`
                // then fails on a run smaller than the plane.
                if (!*v) continue;
                out[p].push_back(std::move(**v));
            }
        }
        co_return Result<void>{};
    }

    // Every stream ends where the grid does.
    asio::awaitable<Result<void>> check_ends(const std::vector<std::string>& names) {
        // Call this after the write. A 10 x 10 x 4 grid takes 400 values per stream in four runs
        // of 100, so a 401st is an error. A grid without cells never calls `next`, and the first
        // value is already one too many.
        for (std::size_t p = 0; p < streams_.size(); ++p) {
            auto v = co_await streams_[p].next();
            if (!v) co_return std::unexpected(std::move(v.error()));
            if (*v) co_return tev_helper::failf("Property {} holds more values than the grid has cells", names[p]);
        }
        co_return Result<void>{};
    }

private:
    std::vector<rg::PropertyValueStream> streams_;
};

// The files a write recorded after the first `before` ones, removed again
// when a check after the write fails: a failed write leaves no file.
void remove_written_since(const FileWriter& files, std::size_t before) {
    const auto& written = files.written_files();
    for (std::size_t i = before; i < written.size(); ++i) {
        // A failed removal is dropped so that the caller still returns the error that led here.
        std::error_code ignored;
        std::filesystem::remove(files.output_directory() / written[i], ignored);
    }
}

asio::awaitable<Result<FileWriter>> write_part(FileWriter files, rg::ReceivingGeometry part, const Srs& definition) {
    // The bounds and orientation below are read through `grid()`, so a part without one is refused
    // as well.
    if (part.kind() != tev_geometry::GeometryKind::Voxet || !part.grid()) {
        co_return writer_fail(writer_error::UnsupportedGeometryType{
            fmt::format("non-voxet type {}", tev_geometry::kind_name(part.kind())), "NetCDF"});
    }
    VoxetDescription d;
    d.common.name = part.metadata().name;
    d.common.origin = part.metadata().origin;
    d.common.attributes = part.metadata().attributes;
    d.common.temporal_z_axis = part.metadata().temporal_z_axis;
    d.bounds = part.grid()->bounds;
    d.orientation = part.grid()->orientation;
    std::vector<rg::PropertyValueStream> streams;
    std::vector<std::string> names;
    for (std::size_t k = 0; k < part.properties().size(); ++k) {
        const auto& c = part.properties()[k];
        // The description carries just name and type; the values come from the stream taken for
        // the same k.
        d.common.properties.push_back(
            tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(c.type, c.name)));
        auto s = part.take_property_stream(k);
        if (!s) co_return tev_helper::fail("Couldn't read property values");
        streams.push_back(std::move(*s));
        names.push_back(c.name);
    }
    DownloadValues values(std::move(streams));
    // Counted before `files` is moved into the write.
    const std::size_t before = files.written_files().size();
    auto written = co_await write_voxet_file(std::move(files), d, definition, values);
    if (!written) co_return written;
    // By now the file is closed and recorded, so the cleanup inside `write_voxet_file` no longer
    // covers it.
    if (auto ends = co_await values.check_ends(names); !ends) {
        remove_written_since(*written, before);
        co_return std::unexpected(std::move(ends).error());
    }
    co_return written;
}

} // namespace netcdf_download_detail

asio::awaitable<Result<FileWriter>> write_download(FileWriter files,
                                                   tev_network::receiving_geometry::FeatureDownload& download,
                                                   Srs definition) {
    constexpr auto is_voxet = [](tev_geometry::GeometryKind k) { return k == tev_geometry::GeometryKind::Voxet; };
    auto part = co_await tev_network::writer_downloads::streamed_part(download, is_voxet);
    if (!part) co_return std::unexpected(std::move(part.error()));
    // No error but no part either: the download is not one that can be streamed as a voxet.
    if (!*part) {
        auto geometry = co_await download.into_buffered_geometry();
        if (!geometry) co_return std::unexpected(std::move(geometry.error()));
        co_return co_await write_boxed(std::move(files), std::move(*geometry), definition);
    }
    const std::size_t before = files.written_files().size();
    // `definition` is passed by reference into another coroutine; it lives in this one's frame,
    // which outlasts the await.
    auto written = co_await netcdf_download_detail::write_part(std::move(files), std::move(**part), definition);
    if (!written) {
        // Streams may be left partly read, so the download is cancelled before the write's error
        // is returned.
        co_await download.cancel();
        co_return std::unexpected(std::move(written.error()));
    }
    if (auto end = co_await download.finish_after_last_part(); !end) {
        // The download can still fail once the file is complete. With 2 files recorded before and
        // 3 now, just the one at index 2 is removed.
        netcdf_download_detail::remove_written_since(*written, before);
        co_return std::unexpected(std::move(end.error()));
    }
    co_return written;
}

} // namespace tev_writers::netcdf
