#pragma once

// The SEG-Y readers (3-D grid, line, trace points) and the picked horizon
// reader streaming into an upload: their sink over a collection sender, and
// the readers seen as parsers of the writers' upload entries.
//
//   SegyUploadParser<CreateFamily> reader(SegyReaderKind::Grid, settings);
//   auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, "cube.sgy", sink);
//   auto reply = co_await (*sender)->finish();
//
// Every check a reader can make (the file, its ranges and axes, the grid's
// size, every trace's bytes and sample format) runs before the upload
// opens. A grid's column leaves in depth bands: B levels of every trace are
// decoded into a buffer of at most `band_bytes`, then sent level by level,
// so the reader holds one band whatever the cube's size and reads the file
// ceil(K / B) times. A read that fails drops the sender unfinished, which
// resets the stream: nothing is stored.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/picked_segy_horizons/parser.hpp"
#include "tev_parsers/point_sink.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_writers/lib.hpp"

namespace tev_network::sending_geometry {

// The band budget of a grid upload by default.
inline constexpr std::uint64_t kSegyBandBytes = std::uint64_t{256} << 20;

template <typename Family>
class SegyUploadSink {
public:
    SegyUploadSink(FeatureTransfer<Family>* transfer, std::uint64_t band_bytes = kSegyBandBytes)
        : transfer_(transfer), band_bytes_(band_bytes) {}

    asio::awaitable<tev_helper::Result<void>> open(tev_parsers::segy::SegyMeta meta, tev_geometry::PropertyList columns) {
        GeometryMeta m;
        m.name = std::move(meta.name);
        m.origin = meta.origin;
        m.attributes = std::move(meta.attributes);
        m.temporal_z_axis = meta.temporal_z_axis;
        auto sender = co_await open_collection(*transfer_, std::move(m), std::move(columns));
        if (!sender) co_return std::unexpected(std::move(sender.error()));
        sender_ = std::move(*sender);
        co_return tev_helper::Result<void>{};
    }
    // Parts take the collection's columns and attributes (named locals: a
    // braced temporary handed to an awaited coroutine is not safe here).
    asio::awaitable<tev_helper::Result<void>> push_segy3d(tev_geometry::GridBound b, tev_geometry::GridOrientation o) {
        tev_geometry::AttributeList none;
        co_return keep(co_await sender_->push_segy3d(b, o, std::nullopt, std::nullopt, std::move(none), std::nullopt));
    }
    asio::awaitable<tev_helper::Result<void>> push_segy2d() {
        tev_geometry::AttributeList none;
        co_return keep(co_await sender_->push_segy2d(std::move(none), std::nullopt));
    }
    asio::awaitable<tev_helper::Result<void>> push_point_set() {
        tev_geometry::AttributeList none;
        co_return keep(co_await sender_->push_point_set(std::move(none), std::nullopt));
    }
    asio::awaitable<tev_helper::Result<void>> push_tin() {
        tev_geometry::AttributeList none;
        co_return keep(co_await sender_->push_tin(std::move(none), std::nullopt));
    }
    void reserve(std::uint64_t /*points*/, std::uint64_t /*elements*/) {}
    tev_geometry::PushOutcome<> push_point(const tev_geometry::Point& p) {
        ++items_;
        return part_->push_point(p);
    }
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment& s) { return part_->push_element(s); }
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t) { return part_->push_element(t); }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_trace(std::optional<std::vector<float>> samples) {
        return part_->property(0).push_value(
            tev_geometry::PropertyValue::of<tev_geometry::PropertyType::VecFloat32>(std::move(samples)));
    }
    // As many levels as `band_bytes` holds (4 bytes and a flag bit a
    // value), at least one.
    [[nodiscard]] std::uint64_t band_levels(std::uint64_t per_level) const {
        const std::uint64_t level_bytes = per_level * 4 + (per_level + 7) / 8;
        return level_bytes == 0 ? 1 : std::max<std::uint64_t>(1, band_bytes_ / level_bytes);
    }
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values, tev_geometry::MissingBits& missing) {
        items_ += values.size();
        ++bands_;
        const std::span<const float> run(values);
        co_return co_await part_->property(0).template push_values<float>(run, tev_geometry::MissingRun::of(missing));
    }

    // Points or grid values handed on, for the progress counter.
    [[nodiscard]] std::uint64_t items() const { return items_; }
    [[nodiscard]] std::uint64_t bands() const { return bands_; }
    std::unique_ptr<CollectionSender<Family>> take() { return std::move(sender_); }

private:
    tev_helper::Result<void> keep(tev_helper::Result<PartSender<Family>*> part) {
        if (!part) return std::unexpected(std::move(part.error()));
        part_ = *part;
        return {};
    }

    FeatureTransfer<Family>* transfer_ = nullptr;
    std::uint64_t band_bytes_ = kSegyBandBytes;
    std::unique_ptr<CollectionSender<Family>> sender_;
    PartSender<Family>* part_ = nullptr;
    std::uint64_t items_ = 0;
    std::uint64_t bands_ = 0;
};

// What one upload reads: a SEG-Y reader's kind and settings, or a picked
// horizon file.
struct SegyUploadRead {
    enum class Which : std::uint8_t { Grid, Points, Line, PickedHorizons };
    Which which = Which::Grid;
    tev_parsers::segy::ExtendedSegySettings settings;
};

// The read into the sink; instantiated once per family in segy_upload.cpp.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> read_segy_into(SegyUploadRead read, std::filesystem::path directory,
                                                         std::string file_name, SegyUploadSink<Family>& sink);

extern template asio::awaitable<tev_helper::Result<void>> read_segy_into<CreateFamily>(
    SegyUploadRead, std::filesystem::path, std::string, SegyUploadSink<CreateFamily>&);
extern template asio::awaitable<tev_helper::Result<void>> read_segy_into<UpdateFamily>(
    SegyUploadRead, std::filesystem::path, std::string, SegyUploadSink<UpdateFamily>&);

// A SEG-Y or picked horizon reader as a parser of the writers' upload
// entries; the shared progress counter takes the points (or grid values)
// read.
template <typename Family, typename Request = std::string, typename Handle = std::shared_ptr<void>>
class SegyUploadParser final
    : public tev_parsers::Parser<tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>> {
public:
    using Sink = tev_writers::FeatureTransfer<UploadClient<Family>, Request, Handle>;
    using Output = typename Sink::Output;

    explicit SegyUploadParser(SegyUploadRead read, std::uint64_t band_bytes = kSegyBandBytes)
        : read_(std::move(read)), band_bytes_(band_bytes) {}

    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      Sink sink) const override {
        SegyUploadSink<Family> upload(sink.client.transfer, band_bytes_);
        SegyUploadRead read = read_;
        auto done = co_await read_segy_into(std::move(read), std::move(input_dir), std::move(file_name), upload);
        if (!done) co_return std::unexpected(std::move(done.error()));
        if (sink.progress) sink.progress->fetch_add(upload.items());
        co_return upload.take();
    }

private:
    SegyUploadRead read_;
    std::uint64_t band_bytes_;
};

} // namespace tev_network::sending_geometry
