#pragma once

// The upload sink of the readers whose file is one part of points
// (PointPartSink: FDSN event files, SaxonQuake catalogues, Surpac string
// and DTM files), over an UploadTarget. The collection and its one part
// open together when the reader opens its sink, so a file refused before
// that leaves nothing on the server; every point, triangle and value goes
// to the part as it is read, and a push that fills a chunk hands back its
// pending send, which the reader awaits before its next push.
//
//   PointUploadSink sink(&target, &points);
//   co_return sink.finish(co_await fdsn::parse(dir, file, sink));
//
// The reader yields the open collection; the caller that made the target
// finishes it. A read that fails drops the collection unfinished, which
// resets the stream: nothing is stored.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/point_sink.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers {

class PointUploadSink : public OpenUpload {
public:
    using Output = std::unique_ptr<UploadCollection>;

    // `points_read` (if given) counts the points pushed, for progress.
    explicit PointUploadSink(UploadTarget* target, std::uint64_t* points_read = nullptr)
        : OpenUpload(target), points_read_(points_read) {}

    asio::awaitable<tev_helper::Result<void>> open_point_set(std::string name, tev_geometry::PropertyList columns);
    asio::awaitable<tev_helper::Result<void>> open_tin(std::string name);
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) {
        if (points_read_ != nullptr) ++*points_read_;
        return part_->push_point(p);
    }
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t) { return part_->push_element(t); }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t k, tev_geometry::PropertyValue v) {
        if (k >= part_->property_count()) return tev_helper::fail("no column takes this value");
        return part_->push_value(k, std::move(v));
    }

    // The open collection after the reader's `read` succeeded, leaving the
    // sink empty; the read's error otherwise (the collection is dropped
    // unfinished).
    tev_helper::Result<Output> finish(tev_helper::Result<void> read);

private:
    // Opens the collection named `name` with `columns`; the part is pushed
    // by the caller.
    asio::awaitable<tev_helper::Result<void>> open(std::string name, tev_geometry::PropertyList columns);

    std::uint64_t* points_read_;
};
static_assert(PointPartSink<PointUploadSink>);

} // namespace tev_parsers
