#pragma once

// The RESQML reader streaming into an upload (a new feature or new content
// of an existing one, whichever the target opens): parts go to the open
// collection, points, elements and values to the part the reader holds, a
// block at a time; a full chunk leaves before the next push.
//
//   ResqmlUploadOutput output(&target);
//   auto read = co_await upload_into(ResqmlParser(options), dir, "model.epc", output);
//   auto collection = output.take();   // the caller finishes it
//
// A read that fails leaves the collection unfinished; dropping it resets
// the stream, so nothing is stored. The collection opens only once the
// representation's arrays were found to fit it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>

#include "tev_helper/error.hpp"
#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/upload_sink.hpp"

namespace tev_parsers::resqml {

// The reader's output over an upload. Nothing is kept, so the bounds go
// unused.
class ResqmlUploadOutput {
public:
    using Collection = UploadCollection;
    using Part = UploadPart;

    explicit ResqmlUploadOutput(UploadTarget* target) : target_(target) {}

    // A column whose destination property has another type is refused
    // before the upload opens, in the reader's own words.
    asio::awaitable<tev_helper::Result<Collection*>> open(FeatureStart start);

    static asio::awaitable<tev_helper::Result<void>> push_points(Part* part,
                                                                 std::span<const tev_geometry::Point> points,
                                                                 std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_elements(Part* part,
                                                                   std::span<const tev_geometry::Triangle> items,
                                                                   std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_elements(Part* part,
                                                                   std::span<const tev_geometry::LineSegment> items,
                                                                   std::size_t bound);
    static asio::awaitable<tev_helper::Result<void>> push_elevations(Part* part,
                                                                     std::span<const std::optional<double>> values,
                                                                     std::size_t bound);
    template <class V>
    static asio::awaitable<tev_helper::Result<void>> push_column(Part* part, std::size_t k,
                                                                 std::span<const std::optional<V>> rows,
                                                                 std::size_t bound);
    // Float values as the column sends them: a missing row holds 0 and is
    // marked in `missing` (nothing is missing when it is null). The reader
    // then hands its blocks over without making rows of them.
    static asio::awaitable<tev_helper::Result<void>> push_float_column(Part* part, std::size_t k,
                                                                       std::span<const double> values,
                                                                       const tev_geometry::MissingBits* missing,
                                                                       std::size_t bound);

    std::unique_ptr<Collection> take() { return std::move(collection_); }

private:
    UploadTarget* target_ = nullptr;
    std::unique_ptr<Collection> collection_;
};

// The reader's read into the upload (its options choose the
// representation), compiled once in upload.cpp.
asio::awaitable<tev_helper::Result<void>> upload_into(const ResqmlParser& reader, std::filesystem::path input_dir,
                                                      std::string file_name, ResqmlUploadOutput& output);

// The read in the form of every reader's upload entry: the collection
// it opened is handed back for the caller to finish. RESQML counts nothing
// for progress (`counted` is left as it is).
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(ResqmlReadOptions options, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* counted = nullptr);

extern template asio::awaitable<tev_helper::Result<void>>
read_representation<ResqmlUploadOutput>(PackageContext&, const ResqmlReadOptions&, ResqmlUploadOutput&);
extern template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_voxet<ResqmlUploadOutput>(PackageContext&, const StoredObject&, ResqmlUploadOutput&);
extern template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_sgrid<ResqmlUploadOutput>(PackageContext&, const StoredObject&, ResqmlUploadOutput&);

} // namespace tev_parsers::resqml
