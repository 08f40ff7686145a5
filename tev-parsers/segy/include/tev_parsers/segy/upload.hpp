#pragma once

// The SEG-Y readers (3-D grid, line, trace points) streaming into an upload
// (a new feature or new content of an existing one, whichever the target
// opens), and the sink they share with the picked horizon reader
// (tev_parsers/picked_segy_horizons/upload.hpp). The open collection is
// handed back; the caller finishes it.
//
//   auto collection = co_await tev_parsers::segy::upload(target, dir, "cube.sgy", SegyReaderKind::Grid, settings);
//
// Every check a reader can make (the file, its ranges and axes, the grid's
// size, every trace's bytes and sample format) runs before the upload
// opens. A grid's column leaves in depth bands: B levels of every trace are
// decoded into a buffer of at most `band_bytes`, then sent level by level,
// so the reader holds one band whatever the cube's size and reads the file
// ceil(K / B) times. A line's or trace points' samples leave trace by trace,
// one list value each. A read that fails drops the collection unfinished,
// which resets the stream: nothing is stored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::segy {

// The band budget of a grid upload by default.
inline constexpr std::uint64_t kSegyBandBytes = std::uint64_t{256} << 20;

// As many levels of `per_level` values as `band_bytes` holds (4 bytes and a
// flag bit a value), at least one.
[[nodiscard]] std::uint64_t band_levels_within(std::uint64_t band_bytes, std::uint64_t per_level);

// The readers' sink over an upload target: the collection opened with the
// reader's name, origin and columns, its one part of the reader's kind
// taking the collection's columns, then the part's points, segments or
// triangles and its values as the reader makes them.
class SegyUploadSink : public OpenUpload {
public:
    explicit SegyUploadSink(UploadTarget* target, std::uint64_t band_bytes = kSegyBandBytes)
        : OpenUpload(target), band_bytes_(band_bytes) {}

    asio::awaitable<tev_helper::Result<void>> open(SegyMeta meta, tev_geometry::PropertyList columns);
    asio::awaitable<tev_helper::Result<void>> push_segy3d(tev_geometry::GridBound b, tev_geometry::GridOrientation o);
    asio::awaitable<tev_helper::Result<void>> push_segy2d();
    asio::awaitable<tev_helper::Result<void>> push_point_set();
    asio::awaitable<tev_helper::Result<void>> push_tin();
    void reserve(std::uint64_t /*points*/, std::uint64_t /*elements*/) {}
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p);
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment& s);
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t);
    // One trace as the next list value of column 0; nothing: a missing value.
    tev_helper::Result<tev_geometry::PushOutcome<>> push_trace(std::optional<std::vector<float>> samples);
    [[nodiscard]] std::uint64_t band_levels(std::uint64_t per_level) const {
        return band_levels_within(band_bytes_, per_level);
    }
    // The grid column's next band, as one run of values.
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values, tev_geometry::MissingBits& missing);

    // Points or grid values handed on, for the progress counter.
    [[nodiscard]] std::uint64_t items() const { return items_; }
    [[nodiscard]] std::uint64_t bands() const { return bands_; }

private:
    std::uint64_t band_bytes_;
    std::uint64_t items_ = 0;
    std::uint64_t bands_ = 0;
};

extern template asio::awaitable<tev_helper::Result<void>> read_segy_grid<SegyUploadSink>(
    std::filesystem::path, std::string, ExtendedSegySettings, SegyUploadSink&);
extern template asio::awaitable<tev_helper::Result<void>> read_segy_points<SegyUploadSink>(
    std::filesystem::path, std::string, ExtendedSegySettings, SegyUploadSink&);
extern template asio::awaitable<tev_helper::Result<void>> read_segy_line<SegyUploadSink>(
    std::filesystem::path, std::string, ExtendedSegySettings, SegyUploadSink&);

// The reader of `kind` into the target, a grid in bands of at most
// `band_bytes`. `items_read` (if given) takes the points (a grid: the
// values) sent, for progress.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadTarget& target, std::filesystem::path input_dir, std::string file_name, SegyReaderKind kind,
       ExtendedSegySettings settings, std::uint64_t band_bytes = kSegyBandBytes, std::uint64_t* items_read = nullptr);

} // namespace tev_parsers::segy
