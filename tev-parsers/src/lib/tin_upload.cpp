/*
 * Forwards a TIN to an upload as a chain of coroutines that hand errors back to the caller.
 * Opening passes on the name, origin and attributes; push_tin then starts a part, and points,
 * triangles and column values go to the part it stored. So open must succeed before push_tin, and
 * push_tin before the other pushes.
 */
#include "tev_parsers/tin_upload.hpp"

#include <utility>
#include <vector>

namespace tev_parsers {

asio::awaitable<tev_helper::Result<void>> TinUploadSink::open(tev_geometry::ParserMetadata meta,
                                                              tev_geometry::PropertyList columns) {
    UploadMeta m;
    m.name = std::move(meta.name);
    m.origin = meta.origin;
    m.attributes = std::move(meta.attributes);
    co_return co_await open_collection(std::move(m), std::move(columns));
}

asio::awaitable<tev_helper::Result<void>> TinUploadSink::push_tin() {
    return keep_part(collection_->push_tin({}, std::nullopt));
}

asio::awaitable<tev_helper::Result<void>> TinUploadSink::push_points(std::span<const tev_geometry::Point> points) {
    auto sent = co_await part_->push_points(points);
    if (!sent) co_return sent;
    // The counter is optional and grows after a successful push, so a failed batch is not counted.
    if (points_read_ != nullptr) *points_read_ += points.size();
    co_return tev_helper::Result<void>{};
}

asio::awaitable<tev_helper::Result<void>> TinUploadSink::push_triangles(
    std::span<const tev_geometry::Triangle> triangles) {
    co_return co_await part_->push_elements(triangles);
}

asio::awaitable<tev_helper::Result<void>> TinUploadSink::push_f64(std::size_t column, std::span<const double> values) {
    co_return co_await part_->push_values(column, values, tev_geometry::MissingRun{});
}

asio::awaitable<tev_helper::Result<void>> TinUploadSink::push_missing(std::size_t column, std::size_t count) {
    std::vector<double> zeros(count, 0.0);
    tev_geometry::MissingBits marks;
    // The zeros merely fill the slots: a count of 3 sends 0, 0, 0 with all three marked missing.
    marks.push_each(count, [](std::size_t) { return true; });
    co_return co_await part_->push_values(column, std::span<const double>(zeros), tev_geometry::MissingRun::of(marks));
}

} // namespace tev_parsers
