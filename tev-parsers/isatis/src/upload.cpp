/*
 * Sends an Isatis grid to an upload target while its records are read, without building the grid
 * in memory first. The header is prepared before the target is opened, then a collection is opened
 * with the properties, one voxet or elevation grid part is added to it, and read_records pushes
 * values into that part through IsatisUploadSink. The index k means the same column throughout,
 * because the property list given to the target is the one prepare_read built its steps from.
 */
#include "tev_parsers/isatis/upload.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "tev_parsers/isatis/parser.hpp"

namespace tev_parsers::isatis {

namespace {

using tev_geometry::PropertyType;
using tev_geometry::PropertyValue;

// The record loop's sink over the grid part of the upload: each value is
// pushed on its own, as the loop reads it.
class IsatisUploadSink {
public:
    using Outcome = tev_helper::Result<tev_geometry::PushOutcome<>>;
    // Keeps a plain pointer and owns nothing; the part must outlive the sink.
    explicit IsatisUploadSink(UploadPart& part) : part_(&part) {}

    Outcome push_i64(std::size_t k, std::optional<std::int64_t> v) {
        return part_->push_value(k, PropertyValue::of<PropertyType::Integer>(v));
    }
    Outcome push_f64(std::size_t k, std::optional<double> v) {
        return part_->push_value(k, PropertyValue::of<PropertyType::Float64>(v));
    }
    Outcome push_f32(std::size_t k, std::optional<float> v) {
        return part_->push_value(k, PropertyValue::of<PropertyType::Float32>(v));
    }
    Outcome push_string(std::size_t k, std::optional<std::string_view> v) {
        return part_->push_value(k, PropertyValue::of<PropertyType::String>(
                                        v ? std::optional<std::string>(std::string(*v)) : std::nullopt));
    }
    // The part's answer is wrapped as a successful Result, so unlike push_value this call has no
    // error to pass on.
    Outcome push_elevation(std::optional<double> v) { return tev_geometry::PushOutcome<>(part_->push_elevation(v)); }

private:
    UploadPart* part_;
};
// Fails the build here, rather than deep inside read_records, when a push no longer fits the
// concept.
static_assert(GridSink<IsatisUploadSink>);

// target and records_read are not copied into the frame, so both must stay valid until the
// awaitable completes. The other arguments are held by value.
asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload_records(UploadTarget& target, std::filesystem::path directory, std::string file_name,
               std::vector<CrossParseProperty> requested, std::uint64_t* records_read) {
    auto read = prepare_read(directory, file_name, requested);
    if (!read) co_return std::unexpected(std::move(read.error()));
    UploadMeta meta;
    meta.name = read->setup.common.name;
    meta.origin = read->setup.common.origin;
    auto collection = co_await target.open(std::move(meta), read->setup.common.properties);
    if (!collection) co_return std::unexpected(std::move(collection.error()));
    // Only a starting value, since Result needs one; both branches below replace it.
    tev_helper::Result<UploadPart*> part = tev_helper::fail("no grid part");
    if (read->kind == GridKind::Voxet) {
        part = co_await (*collection)->push_voxet(read->setup.bounds, read->setup.orientation, std::nullopt,
                                                  std::nullopt, {}, std::nullopt);
    } else {
        // Elevation values are announced only when a column holds them.
        std::optional<tev_geometry::ElevationValues> elevation;
        if (read->setup.elevation_column) elevation.emplace();
        part = co_await (*collection)->push_elevation_grid(read->setup.bounds, read->setup.orientation, std::nullopt,
                                                           std::move(elevation), {}, std::nullopt);
    }
    if (!part) co_return std::unexpected(std::move(part.error()));
    IsatisUploadSink sink(**part);
    auto done = co_await read_records(*read, sink);
    if (!done) co_return std::unexpected(std::move(done.error()));
    // This is the cell count from the header, written only after all reading succeeded. On failure
    // the caller's variable keeps its old value, and null means the count isn't wanted.
    if (records_read != nullptr) *records_read = read->cells;
    // Ownership passes to the caller. On the error returns above, the collection is destroyed
    // along with this frame.
    co_return std::move(*collection);
}

} // namespace

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::vector<CrossParseProperty> requested, UploadTarget& target, std::filesystem::path input_dir,
       std::string file_name, std::uint64_t* records_read) {
    co_return co_await in_parse_file_span(
        upload_records(target, std::move(input_dir), std::move(file_name), std::move(requested), records_read));
}

} // namespace tev_parsers::isatis
