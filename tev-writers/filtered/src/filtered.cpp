/*
 * Builds filtering writers from include and exclude lists, and does the work of the one that
 * stands before an archive. There a geometry is first brought into memory, then skipped or pruned,
 * then handed on; a failed conversion ends the call before the filter or the inner writer sees
 * anything. finish gives up the inner writer, so it has to be the last call on the object.
 */
#include "tev_writers/filtered/filtered.hpp"

#include "tev_geometry/error.hpp"

namespace tev_writers::filtered {

Result<void> check_first_part_chain(const BufferedGeometry& geometry) {
    const BufferedGeometry* g = &geometry;
    // Only the front part is followed at each level, so an empty collection in second place goes
    // unnoticed. A Profile ends the walk, with or without parts.
    while (const auto* c = g->get_if<tev_geometry::GeometryKind::SubdividedGeometry>()) {
        if (c->parts.empty()) return tev_geometry::geometry_fail(tev_geometry::geometry_error::EmptyCollection{});
        g = &c->parts.front();
    }
    return {};
}

BoxedWriter<BufferedGeometry> with_filter(std::optional<std::vector<std::string>> include,
                                          std::vector<std::string> exclude, BoxedWriter<BufferedGeometry> inner) {
    ToBuffered<BufferedGeometry> same = [](BufferedGeometry g) -> asio::awaitable<Result<BufferedGeometry>> {
        co_return g;
    };
    return with_filter<BufferedGeometry>(std::move(include), std::move(exclude), std::move(inner), std::move(same));
}

namespace {

// The geometry model's conversion into memory; a geometry in memory is
// already complete.
asio::awaitable<Result<BufferedGeometry>> as_buffered(BufferedGeometry g) { co_return g; }

} // namespace

// A null to_buffered, the default, is replaced by as_buffered, so write_boxed can call the member
// without a check.
FilteredMultigeometryWriter::FilteredMultigeometryWriter(std::unique_ptr<MultigeometryWriter> inner,
                                                         std::optional<SubfeatureFilter> filter,
                                                         ToBuffered<BufferedGeometry> to_buffered)
    : inner_(std::move(inner)), filter_(std::move(filter)),
      to_buffered_(to_buffered ? std::move(to_buffered) : ToBuffered<BufferedGeometry>(&as_buffered)) {}

Result<FileWriter> FilteredMultigeometryWriter::begin_archive(FileWriter files, std::string_view name) {
    // The name is not put to the filter.
    if (named_) return files;
    // Set whatever the inner call returns, so the inner writer gets begin_archive at most once.
    named_ = true;
    return inner_->begin_archive(std::move(files), name);
}

asio::awaitable<Result<FileWriter>> FilteredMultigeometryWriter::write_boxed(FileWriter files, BufferedGeometry geometry) {
    auto buffered = co_await to_buffered_(std::move(geometry));
    if (!buffered) co_return std::unexpected(std::move(buffered.error()));
    if (filter_) {
        // keep judges the geometry itself, retain_parts what is inside it. A rejected geometry
        // hands the files back as a success, so the caller can go on with the next.
        if (!filter_->keep(*buffered)) co_return files;
        retain_parts(*buffered, *filter_);
    }
    co_return co_await inner_->write_boxed(std::move(files), std::move(*buffered));
}

asio::awaitable<Result<void>> FilteredMultigeometryWriter::finish(FileWriter& files) {
    // Moved to a local so that the inner writer is destroyed here, after its own finish has ended
    // and while files is still alive.
    auto inner = std::move(inner_);
    auto done = co_await inner->finish(files);
    inner.reset();
    filter_.reset();
    co_return done;
}

std::unique_ptr<MultigeometryWriter> with_filter(std::optional<std::vector<std::string>> include,
                                                 std::vector<std::string> exclude,
                                                 std::unique_ptr<MultigeometryWriter> inner) {
    return std::make_unique<FilteredMultigeometryWriter>(
        std::move(inner), part_filter::make_filter(std::move(include), std::move(exclude)));
}

} // namespace tev_writers::filtered
