#include "tev_writers/filtered/filtered.hpp"

#include "tev_geometry/error.hpp"

namespace tev_writers::filtered {

Result<void> check_first_part_chain(const BufferedGeometry& geometry) {
    const BufferedGeometry* g = &geometry;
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

} // namespace tev_writers::filtered
