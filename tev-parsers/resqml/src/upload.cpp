/*
 * Feeds what the RESQML reader finds into an upload target. open checks the columns against the
 * target, opens a collection there and keeps it; the push methods then hand each block of points,
 * elements, elevations or property values on to the part they are given. upload runs the whole
 * read and gives the collection to its caller, while upload_into leaves it in an output the caller
 * owns. A failure travels back as the error of a Result.
 */
#include "tev_parsers/resqml/upload.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tev_parsers/resqml/reader_body.hpp"

namespace tev_parsers::resqml {

asio::awaitable<tev_helper::Result<ResqmlUploadOutput::Collection*>> ResqmlUploadOutput::open(FeatureStart start) {
    UploadMeta meta;
    meta.name = std::move(start.name);
    meta.origin = start.origin;
    meta.temporal_z_axis = start.temporal_z_axis;
    // Every column is checked before the target opens anything, so a type clash ends the call with
    // no collection opened.
    for (const auto& col : start.columns) {
        const auto dest = target_->property_type(col.name());
        // A column passes when the target knows no type for its name or already holds the same
        // type. In the message below, the expected type is the column's and the other one is the
        // target's.
        if (!dest || *dest == col.type()) continue;
        const char* expected = col.type() == tev_geometry::PropertyType::Float64   ? "Float64"
                               : col.type() == tev_geometry::PropertyType::Integer ? "Integer"
                                                                                   : "String";
        co_return tev_helper::failf("Invalid property type: Expected {} but got {}", expected,
                                    tev_geometry::display(*dest));
    }
    // The columns may be moved away only here, since the loop above still reads them.
    auto collection = co_await target_->open(std::move(meta), std::move(start.columns));
    if (!collection) co_return std::unexpected(std::move(collection.error()));
    // The output keeps ownership and the caller gets a borrowed pointer, which it must not delete.
    collection_ = std::move(*collection);
    co_return collection_.get();
}

asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput::push_points(Part* part,
                                                                          std::span<const tev_geometry::Point> points,
                                                                          std::size_t) {
    co_return co_await part->push_points(points);
}

asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput::push_elements(
    Part* part, std::span<const tev_geometry::Triangle> items, std::size_t) {
    co_return co_await part->push_elements(items);
}

asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput::push_elements(
    Part* part, std::span<const tev_geometry::LineSegment> items, std::size_t) {
    co_return co_await part->push_elements(items);
}

asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput::push_elevations(
    Part* part, std::span<const std::optional<double>> values, std::size_t) {
    co_return co_await part->push_elevations(values);
}

// Splits optional rows into plain values and marks for the missing ones; strings skip this and go
// on as they came. V cannot be bool, because a std::vector<bool> gives no span of its values.
template <class V>
asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput::push_column(Part* part, std::size_t k,
                                                                          std::span<const std::optional<V>> rows,
                                                                          std::size_t) {
    if (k >= part->property_count()) co_return tev_helper::fail("no column takes these property values");
    if constexpr (std::is_same_v<V, std::string>) {
        co_return co_await part->push_strings(k, rows);
    } else {
        // Values and their missing marks side by side, as the column sends them.
        std::vector<V> values(rows.size());
        tev_geometry::MissingBits missing;
        bool any_missing = false;
        // A missing row still fills its slot with V{}, so values and marks share one index: rows
        // 1.5, none, 2 give the values 1.5, 0, 2 and the marks false, true, false.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            values[i] = rows[i].value_or(V{});
            any_missing = any_missing || !rows[i].has_value();
        }
        // Most blocks miss nothing: their marks are built only when needed.
        if (any_missing) {
            for (const auto& row : rows) missing.push(!row.has_value());
        }
        const auto run = any_missing ? tev_geometry::MissingRun::of(missing) : tev_geometry::MissingRun{};
        // The values live in this coroutine's frame, so the span stays valid until the awaited
        // push is done.
        co_return co_await part->push_values(k, std::span<const V>(values), run);
    }
}

// These values come in dense with their marks kept apart, so they are passed on without a copy. A
// null missing means the block has no gaps and gives the same default run as in push_column.
asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput::push_float_column(
    Part* part, std::size_t k, std::span<const double> values, const tev_geometry::MissingBits* missing, std::size_t) {
    if (k >= part->property_count()) co_return tev_helper::fail("no column takes these property values");
    const auto run = missing ? tev_geometry::MissingRun::of(*missing) : tev_geometry::MissingRun{};
    co_return co_await part->push_values(k, values, run);
}

asio::awaitable<tev_helper::Result<void>> upload_into(const ResqmlParser& reader, std::filesystem::path input_dir,
                                                      std::string file_name, ResqmlUploadOutput& output) {
    co_return co_await reader.parse_into(std::move(input_dir), std::move(file_name), output);
}

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(ResqmlReadOptions options, UploadTarget& target, std::filesystem::path input_dir, std::string file_name,
       std::uint64_t* /*counted*/) {
    const ResqmlParser reader(options);
    // The reader and the output live in this coroutine's frame and so outlast the parse that is
    // awaited on them.
    ResqmlUploadOutput output(&target);
    auto read = co_await reader.parse_into(std::move(input_dir), std::move(file_name), output);
    // On failure the output is destroyed on return, along with any collection it still owns.
    if (!read) co_return std::unexpected(std::move(read).error());
    co_return output.take();
}

// Explicit instantiation emits these reader templates for this output type here, so code elsewhere
// can link to them without seeing their bodies.
template asio::awaitable<tev_helper::Result<void>>
read_representation<ResqmlUploadOutput>(PackageContext&, const ResqmlReadOptions&, ResqmlUploadOutput&);
template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_voxet<ResqmlUploadOutput>(PackageContext&, const StoredObject&, ResqmlUploadOutput&);
template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_sgrid<ResqmlUploadOutput>(PackageContext&, const StoredObject&, ResqmlUploadOutput&);

} // namespace tev_parsers::resqml
