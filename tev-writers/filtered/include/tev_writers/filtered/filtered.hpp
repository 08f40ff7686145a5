#pragma once

// The filtered writer: drops the parts of a Profile or SubdividedGeometry
// whose sub-feature kind the user did not ask for, then hands the rest to
// the writer it wraps. The filter is the one part filter of the writers
// (tev_writers/part_filter.hpp).
//
// A geometry whose chain of first parts runs into a SubdividedGeometry
// without parts (also after the filter dropped them all) is refused with
// EmptyCollection before the inner writer runs: the scene writers behind it
// take their name and extent from that chain.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include <asio/awaitable.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_helper/error.hpp"
#include "tev_writers/file_writer.hpp"
#include "tev_writers/writer_entries.hpp"
#include "tev_writers/multigeometry_writer.hpp"
#include "tev_writers/part_filter.hpp"

namespace tev_writers::filtered {

using file_writer::FileWriter;
using tev_geometry::BufferedGeometry;
using tev_helper::Result;

using SubfeatureFilter = part_filter::SubfeatureKindFilter;
using part_filter::retain_parts;

// EmptyCollection when the geometry, or its first part at any depth, is a
// SubdividedGeometry without parts.
Result<void> check_first_part_chain(const BufferedGeometry& geometry);

// How the filtered writer reads one input form: the download's streamed
// geometry is read into memory first.
template <typename G>
using ToBuffered = std::function<asio::awaitable<Result<BufferedGeometry>>(G)>;

template <typename G>
class FilteredWriter final : public BoxedWriter<G>::Interface {
public:
    FilteredWriter(BoxedWriter<BufferedGeometry> inner, std::optional<SubfeatureFilter> filter,
                   ToBuffered<G> to_buffered)
        : inner_(std::move(inner)), filter_(std::move(filter)), to_buffered_(std::move(to_buffered)) {}

    [[nodiscard]] std::type_index type_id() const override { return typeid(FilteredWriter); }

    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, G geometry) const override {
        auto buffered = co_await to_buffered_(std::move(geometry));
        if (!buffered) co_return std::unexpected(std::move(buffered.error()));
        if (filter_) retain_parts(*buffered, *filter_);
        if (auto ok = check_first_part_chain(*buffered); !ok) co_return std::unexpected(std::move(ok.error()));
        co_return co_await inner_.write_boxed(std::move(files), std::move(*buffered));
    }

    [[nodiscard]] const std::optional<SubfeatureFilter>& filter() const { return filter_; }

private:
    BoxedWriter<BufferedGeometry> inner_;
    std::optional<SubfeatureFilter> filter_;
    ToBuffered<G> to_buffered_;
};

// The filtered writer over the in-memory form, with a filter only when the
// include list is present or the exclude list is not empty.
BoxedWriter<BufferedGeometry> with_filter(std::optional<std::vector<std::string>> include,
                                          std::vector<std::string> exclude, BoxedWriter<BufferedGeometry> inner);

// The same for another input form, read into memory by `to_buffered`.
template <typename G>
BoxedWriter<G> with_filter(std::optional<std::vector<std::string>> include, std::vector<std::string> exclude,
                           BoxedWriter<BufferedGeometry> inner, ToBuffered<G> to_buffered) {
    return BoxedWriter<G>(std::make_shared<const FilteredWriter<G>>(
        std::move(inner), part_filter::make_filter(std::move(include), std::move(exclude)), std::move(to_buffered)));
}

// ---------------------------------------------------------------- one archive, many geometries

// The filtered writer's multigeometry face: whole geometries whose own
// sub-feature kind the filter rejects are skipped (no error, nothing
// written); of a kept Profile or SubdividedGeometry only the kept parts go
// on, in their order, at every level. A kept collection whose parts were
// all dropped still goes on, with no parts: the archive writer decides
// what an empty geometry means to it.
class FilteredMultigeometryWriter final : public MultigeometryWriter {
public:
    FilteredMultigeometryWriter(std::unique_ptr<MultigeometryWriter> inner, std::optional<SubfeatureFilter> filter,
                                ToBuffered<BufferedGeometry> to_buffered = nullptr);

    // The same identity as the single-geometry face.
    [[nodiscard]] std::type_index type_id() const override { return typeid(FilteredWriter<BufferedGeometry>); }
    // Any kind is accepted; nothing is kept.
    Result<void> set_geometry_kind(tev_geometry::GeometryKind) override { return {}; }
    // The first name names the archive; later calls hand the set back.
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override;
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override;
    // The inner writer's finish; the filter goes with the writer either way.
    asio::awaitable<Result<void>> finish(FileWriter& files) override;

    [[nodiscard]] const std::optional<SubfeatureFilter>& filter() const { return filter_; }

private:
    std::unique_ptr<MultigeometryWriter> inner_;
    std::optional<SubfeatureFilter> filter_;
    ToBuffered<BufferedGeometry> to_buffered_;
    bool named_ = false;
};

// The multigeometry face over `inner`, with a filter only when the include
// list is present or the exclude list is not empty.
std::unique_ptr<MultigeometryWriter> with_filter(std::optional<std::vector<std::string>> include,
                                                 std::vector<std::string> exclude,
                                                 std::unique_ptr<MultigeometryWriter> inner);

} // namespace tev_writers::filtered
