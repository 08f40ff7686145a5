/*
 * Runs the reader chosen by the settings against an upload target and returns the collection it
 * filled. `upload` makes a sink, `read_into` picks the reader, and the reader drives the sink:
 * `open` announces the metadata and columns, `start_part` begins a part, and each push goes to the
 * part started last. The target is not called before the first part, so a read that succeeds
 * without starting one returns a null collection. Points are counted in the sink on their way
 * through and reported after a successful read.
 */
#include "tev_parsers/gdal_based/upload.hpp"

#include <optional>
#include <utility>

#include "tev_helper/log.hpp"

namespace tev_parsers::gdal_based {

namespace {

// The readers' sink over an upload target. The collection opens with its
// first part; parts copy the collection's columns. A typed value goes
// through `push_value` as a tagged value: the same entry, the same chunks.
class UploadSink {
public:
    explicit UploadSink(UploadTarget* target) : target_(target) {}

    // Stores the announcement without calling the target. A second call before the first part
    // replaces the first.
    asio::awaitable<tev_helper::Result<void>> open(tev_geometry::ParserMetadata meta, tev_geometry::PropertyList columns) {
        UploadMeta header;
        header.name = std::move(meta.name);
        header.origin = meta.origin;
        header.attributes = std::move(meta.attributes);
        announced_.emplace(Announced{std::move(header), std::move(columns)});
        co_return tev_helper::Result<void>{};
    }

    // The first call turns the announcement into a collection; later calls find `collection_` set
    // and add a part to it.
    asio::awaitable<tev_helper::Result<void>> start_part(PartKind kind, AttributeList attributes) {
        if (!collection_) {
            if (!announced_) co_return tev_helper::fail("no collection announced its parts");
            UploadMeta meta = std::move(announced_->meta);
            tev_geometry::PropertyList columns = std::move(announced_->columns);
            // The announcement has been moved from. Clearing it makes a retry after a failed open
            // end in the error above instead of opening a collection with emptied metadata.
            announced_.reset();
            auto collection = co_await target_->open(std::move(meta), std::move(columns));
            if (!collection) co_return std::unexpected(std::move(collection.error()));
            collection_ = std::move(*collection);
        }
        // One branch runs per call, so this one object can be moved from in each of them.
        std::optional<tev_geometry::PropertyList> none;
        // One await per statement: GCC 12 mis-destroys the result of an
        // await inside a conditional expression.
        if (kind == PartKind::PointSet) {
            auto part = co_await collection_->push_point_set(std::move(attributes), std::move(none));
            if (!part) co_return std::unexpected(std::move(part.error()));
            // A borrowed pointer: the sink does not own the part. A failed push has returned
            // above, leaving `part_` as it was.
            part_ = *part;
        } else if (kind == PartKind::Tin) {
            auto part = co_await collection_->push_tin(std::move(attributes), std::move(none));
            if (!part) co_return std::unexpected(std::move(part.error()));
            part_ = *part;
        } else {
            auto part = co_await collection_->push_multi_line(std::move(attributes), std::move(none));
            if (!part) co_return std::unexpected(std::move(part.error()));
            part_ = *part;
        }
        co_return tev_helper::Result<void>{};
    }

    // Needs a started part, as segments and triangles do. The count goes up before the part
    // answers, so it includes the point whatever the outcome.
    tev_geometry::PushOutcome<> push_point(const Point& p) {
        ++points_;
        return part_->push_point(p);
    }
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment& s) { return part_->push_element(s); }
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t) { return part_->push_element(t); }
    // With three columns, 0 to 2 pass and 3 is an error.
    tev_helper::Result<tev_geometry::PushOutcome<>> push_value(std::size_t column, tev_geometry::PropertyValue v) {
        if (part_ == nullptr || column >= part_->property_count()) return tev_helper::fail("no part takes this value");
        return part_->push_value(column, std::move(v));
    }

    [[nodiscard]] std::uint64_t points_read() const { return points_; }
    // Gives up ownership, so no part or value may be pushed afterwards.
    std::unique_ptr<UploadCollection> take() { return std::move(collection_); }

private:
    struct Announced {
        UploadMeta meta;
        tev_geometry::PropertyList columns;
    };
    UploadTarget* target_;
    std::optional<Announced> announced_;
    std::unique_ptr<UploadCollection> collection_;
    UploadPart* part_ = nullptr;
    std::uint64_t points_ = 0;
};
static_assert(GdalSink<UploadSink>);

// `settings` and `sink` are references held across suspensions; they live in the frame of
// `upload`, which awaits this call.
asio::awaitable<tev_helper::Result<void>> read_into(const UploadSettings& settings, std::filesystem::path input_dir,
                                                    std::string file_name, UploadSink& sink) {
    switch (settings.reader) {
    case UploadReader::Shapefile: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::shapefile", "parse_file");
        co_return co_await read_feature(settings.feature, VectorDrivers::Shapefile, std::move(input_dir),
                                        std::move(file_name), sink);
    }
    case UploadReader::GeoPackage: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::geopackage", "parse_file");
        co_return co_await read_feature(settings.feature, VectorDrivers::GeoPackage, std::move(input_dir),
                                        std::move(file_name), sink);
    }
    case UploadReader::ShapefileCollection: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::shapefile_collection", "parse_file");
        co_return co_await read_collection(std::move(input_dir), std::move(file_name), sink);
    }
    case UploadReader::PointCloud: {
        const auto span = TEV_INFO_SPAN("tev_parsers::gdal_based::merge_shapefile_parser", "parse_file");
        co_return co_await read_point_cloud(settings.point_cloud, std::move(input_dir), std::move(file_name), sink);
    }
    }
    // Reached by an enum value that matches no case above.
    co_return tev_helper::fail("unknown GDAL reader");
}

} // namespace

// `target` must outlive the coroutine. `points_read` may be null; otherwise the count is added to
// it, so one counter can run over several files, and a failed read leaves it unchanged.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(UploadSettings settings, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* points_read) {
    UploadSink sink(&target);
    auto read = co_await read_into(settings, std::move(input_dir), std::move(file_name), sink);
    if (!read) co_return std::unexpected(std::move(read.error()));
    if (points_read != nullptr) *points_read += sink.points_read();
    co_return sink.take();
}

} // namespace tev_parsers::gdal_based
