/*
 * Sends what the SEG-Y readers produce to an upload target instead of holding it in memory. The
 * entry point picks a reader by kind and hands it a sink; the reader opens the collection, pushes
 * a part into it, then pushes points, elements, traces or bands of grid values. The part calls go
 * through `collection_` and the item calls through `part_`, so that order has to be kept. The sink
 * counts items as they pass, and the finished collection is taken from it only after the reader
 * succeeds.
 */
#include "tev_parsers/segy/upload.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "tev_parsers/segy/readers_impl.hpp"

namespace tev_parsers::segy {

// A level costs 4 bytes per value plus one missing bit per value, rounded up to whole bytes. For
// 1000 values that is 4000 + 125 = 4125 bytes, so a band of 1048576 bytes holds 254 levels. The
// result is at least 1, so a single level larger than `band_bytes` still goes out as a band of its
// own.
std::uint64_t band_levels_within(std::uint64_t band_bytes, std::uint64_t per_level) {
    const std::uint64_t level_bytes = per_level * 4 + (per_level + 7) / 8;
    // An empty level would otherwise divide by zero.
    return level_bytes == 0 ? 1 : std::max<std::uint64_t>(1, band_bytes / level_bytes);
}

asio::awaitable<tev_helper::Result<void>> SegyUploadSink::open(SegyMeta meta, tev_geometry::PropertyList columns) {
    UploadMeta m;
    m.name = std::move(meta.name);
    m.origin = meta.origin;
    m.attributes = std::move(meta.attributes);
    m.temporal_z_axis = meta.temporal_z_axis;
    co_return co_await open_collection(std::move(m), std::move(columns));
}

// Parts take the collection's columns and attributes (named locals: a
// braced temporary handed to an awaited coroutine is not safe here).
asio::awaitable<tev_helper::Result<void>> SegyUploadSink::push_segy3d(tev_geometry::GridBound b,
                                                                      tev_geometry::GridOrientation o) {
    tev_geometry::AttributeList none;
    co_return co_await keep_part(collection_->push_segy3d(b, o, std::nullopt, std::nullopt, std::move(none), std::nullopt));
}
asio::awaitable<tev_helper::Result<void>> SegyUploadSink::push_segy2d() {
    tev_geometry::AttributeList none;
    co_return co_await keep_part(collection_->push_segy2d(std::move(none), std::nullopt));
}
asio::awaitable<tev_helper::Result<void>> SegyUploadSink::push_point_set() {
    tev_geometry::AttributeList none;
    co_return co_await keep_part(collection_->push_point_set(std::move(none), std::nullopt));
}
asio::awaitable<tev_helper::Result<void>> SegyUploadSink::push_tin() {
    tev_geometry::AttributeList none;
    co_return co_await keep_part(collection_->push_tin(std::move(none), std::nullopt));
}

tev_geometry::PushOutcome<> SegyUploadSink::push_point(const tev_geometry::Point& p) {
    // Only points and band values are counted; segments, triangles and traces are not, so a trace
    // pushed along with its point counts once.
    ++items_;
    return part_->push_point(p);
}
tev_geometry::PushOutcome<> SegyUploadSink::push_segment(const tev_geometry::LineSegment& s) {
    return part_->push_element(s);
}
tev_geometry::PushOutcome<> SegyUploadSink::push_triangle(const tev_geometry::Triangle& t) {
    return part_->push_element(t);
}
// Column 0 takes one sample list per trace; `nullopt` stands for a trace without values, which
// keeps its place in the column.
tev_helper::Result<tev_geometry::PushOutcome<>> SegyUploadSink::push_trace(std::optional<std::vector<float>> samples) {
    return part_->push_value(0, tev_geometry::PropertyValue::of<tev_geometry::PropertyType::VecFloat32>(std::move(samples)));
}

asio::awaitable<tev_helper::Result<void>> SegyUploadSink::push_band(std::vector<float>& values,
                                                                    tev_geometry::MissingBits& missing) {
    // Counts every cell of the band, including those marked in `missing`, and does so before the
    // push is awaited.
    items_ += values.size();
    ++bands_;
    // A view, not a copy: the caller's `values` must stay alive and unchanged until this coroutine
    // finishes.
    const std::span<const float> run(values);
    co_return co_await part_->push_values(0, run, tev_geometry::MissingRun::of(missing));
}

// The reader templates are instantiated here for this sink.
template asio::awaitable<tev_helper::Result<void>> read_segy_grid<SegyUploadSink>(std::filesystem::path, std::string,
                                                                                 ExtendedSegySettings, SegyUploadSink&);
template asio::awaitable<tev_helper::Result<void>> read_segy_points<SegyUploadSink>(std::filesystem::path,
                                                                                   std::string, ExtendedSegySettings,
                                                                                   SegyUploadSink&);
template asio::awaitable<tev_helper::Result<void>> read_segy_line<SegyUploadSink>(std::filesystem::path, std::string,
                                                                                 ExtendedSegySettings, SegyUploadSink&);

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name, SegyReaderKind kind,
       ExtendedSegySettings settings, std::uint64_t band_bytes, std::uint64_t* items_read) {
    SegyUploadSink sink(&target, band_bytes);
    // Starts as a failure, so a `kind` that matches no case ends in this error and not in an empty
    // success.
    tev_helper::Result<void> done = tev_helper::fail("unknown SEG-Y reader");
    switch (kind) {
    case SegyReaderKind::Grid:
        done = co_await read_segy_grid(std::move(input_dir), std::move(file_name), std::move(settings), sink);
        break;
    case SegyReaderKind::Points:
        done = co_await read_segy_points(std::move(input_dir), std::move(file_name), std::move(settings), sink);
        break;
    case SegyReaderKind::Line:
        done = co_await read_segy_line(std::move(input_dir), std::move(file_name), std::move(settings), sink);
        break;
    }
    if (!done) co_return std::unexpected(std::move(done).error());
    // Adds to the caller's total, which must therefore be initialised; a failed read has already
    // returned and leaves it untouched.
    if (items_read != nullptr) *items_read += sink.items();
    co_return sink.take();
}

} // namespace tev_parsers::segy
