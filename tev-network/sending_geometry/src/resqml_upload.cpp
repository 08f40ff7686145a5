/*
 * Connects the RESQML readers to an upload: the reader bodies are instantiated with
 * ResqmlUploadOutput, whose functions pass blocks of points, elements, elevations and column
 * values on to a part sender. Blocks arrive as spans and are awaited before the function returns,
 * so a reader may reuse its block memory afterwards. Optional values are split into plain values
 * and missing marks, the form the column senders take.
 */
#include "tev_network/sending_geometry/resqml_upload.hpp"

#include "tev_parsers/resqml/reader_body.hpp"

namespace tev_network::sending_geometry {

// The unnamed last argument of these functions is ignored: the part sender counts its own items,
// so blocks must be pushed in their final order.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<Family>::push_points(
    Part* part, std::span<const tev_geometry::Point> points, std::size_t) {
    co_return co_await part->push_points(points);
}

template <typename Family>
template <class Element>
asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<Family>::push_elements(Part* part,
                                                                                   std::span<const Element> items,
                                                                                   std::size_t) {
    co_return co_await part->push_elements(items);
}

// Empty entries go through as they are; the part sender turns them into bits of its missing mask.
// A part announced without elevation returns an error.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<Family>::push_elevations(
    Part* part, std::span<const std::optional<double>> values, std::size_t) {
    co_return co_await part->push_elevations(values);
}

// Strings go one at a time as optional property values, while other types go as one run. The value
// type must fit the column, or the column sender answers with a type mismatch.
template <typename Family>
template <class V>
asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<Family>::push_column(
    Part* part, std::size_t k, std::span<const std::optional<V>> rows, std::size_t) {
    // Checked before `property(k)` is touched: with three columns, k = 3 is an error returned to
    // the reader.
    if (k >= part->property_count()) co_return tev_helper::fail("no column takes these property values");
    auto& column = part->property(k);
    if constexpr (std::is_same_v<V, std::string>) {
        for (const auto& row : rows) {
            auto outcome = column.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::String>(row));
            if (!outcome) co_return std::unexpected(std::move(outcome).error());
            // A ready outcome means the value was only buffered. Otherwise the outcome holds the
            // send of a full chunk, which starts when it is resolved, so it must be awaited before
            // the next row.
            if (outcome->is_ready()) continue;
            auto sent = co_await std::move(*outcome).resolve();
            if (!sent) co_return std::unexpected(std::move(sent).error());
        }
        co_return tev_helper::Result<void>{};
    } else {
        // Values and their missing marks side by side, as the column sends them.
        std::vector<V> values(rows.size());
        tev_geometry::MissingBits missing;
        bool any_missing = false;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A missing row still takes its place, filled with V{}, so that value i and mark i
            // speak of the same row: {1.5, none, 2.0} gives values {1.5, 0, 2.0} and marks {0, 1,
            // 0}.
            values[i] = rows[i].value_or(V{});
            any_missing = any_missing || !rows[i].has_value();
        }
        // Most blocks miss nothing: their marks are built only when needed.
        if (any_missing) {
            for (const auto& row : rows) missing.push(!row.has_value());
        }
        const auto run = any_missing ? tev_geometry::MissingRun::of(missing) : tev_geometry::MissingRun{};
        co_return co_await column.template push_values<V>(std::span<const V>(values), run);
    }
}

// For blocks whose values and marks are already apart. A null `missing` means that no value is
// missing; a given one has to follow the order of `values`.
template <typename Family>
asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<Family>::push_float_column(
    Part* part, std::size_t k, std::span<const double> values, const tev_geometry::MissingBits* missing, std::size_t) {
    if (k >= part->property_count()) co_return tev_helper::fail("no column takes these property values");
    const auto run = missing ? tev_geometry::MissingRun::of(*missing) : tev_geometry::MissingRun{};
    co_return co_await part->property(k).template push_values<double>(values, run);
}

// Instantiating the class covers its ordinary members but not its member templates, so
// `push_elements` is listed below for both element types and both families. A further element type
// needs its own lines there.
template class ResqmlUploadOutput<CreateFamily>;
template class ResqmlUploadOutput<UpdateFamily>;
template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<CreateFamily>::push_elements(
    PartSender<CreateFamily>*, std::span<const tev_geometry::Triangle>, std::size_t);
template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<CreateFamily>::push_elements(
    PartSender<CreateFamily>*, std::span<const tev_geometry::LineSegment>, std::size_t);
template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<UpdateFamily>::push_elements(
    PartSender<UpdateFamily>*, std::span<const tev_geometry::Triangle>, std::size_t);
template asio::awaitable<tev_helper::Result<void>> ResqmlUploadOutput<UpdateFamily>::push_elements(
    PartSender<UpdateFamily>*, std::span<const tev_geometry::LineSegment>, std::size_t);

} // namespace tev_network::sending_geometry

namespace tev_parsers::resqml {
// An explicit instantiation has to stand in the template's own namespace, hence the switch to the
// parser's. The reader bodies come from the header included above and are compiled here for both
// upload outputs.
template asio::awaitable<tev_helper::Result<void>>
read_representation<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>>(
    PackageContext&, const ResqmlReadOptions&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>&);
template asio::awaitable<tev_helper::Result<void>>
read_representation<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>>(
    PackageContext&, const ResqmlReadOptions&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>&);
template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_voxet<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>&);
template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_sgrid<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::CreateFamily>&);
template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_voxet<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>&);
template asio::awaitable<tev_helper::Result<void>>
read_ijk_grid_as_sgrid<tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>>(
    PackageContext&, const StoredObject&,
    tev_network::sending_geometry::ResqmlUploadOutput<tev_network::sending_geometry::UpdateFamily>&);
} // namespace tev_parsers::resqml
