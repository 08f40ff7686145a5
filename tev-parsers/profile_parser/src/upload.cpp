/*
 * Reads a composite profile from files and sends it to an upload target. upload passes the shared
 * profile reader an ops object: open starts the collection, the push_point_set and push_multi_line
 * calls add parts to it, and points, elements and values then go straight to the returned part
 * pointer. The collection is held by unique_ptr, while parts are handled as plain pointers.
 */
#include "tev_parsers/profile_parser/upload.hpp"

#include <cstddef>
#include <optional>
#include <utility>

#include "tev_parsers/profile_parser/read_impl.hpp"

namespace tev_parsers::profile_parser {
namespace {

// The upload's output: the collection, opened as a profile; pushes wait
// only when a full chunk leaves.
struct UploadProfileOps {
    using Collection = std::unique_ptr<UploadCollection>;
    using Part = UploadPart;
    // Not owned. upload stores the address of its reference argument here, so the target has to
    // outlive the whole awaited read, not just the call that creates the coroutine.
    UploadTarget* target = nullptr;

    asio::awaitable<tev_helper::Result<Collection>> open(std::string name) {
        UploadMeta meta;
        meta.name = std::move(name);
        co_return co_await target->open(std::move(meta), {});
    }
    asio::awaitable<tev_helper::Result<Part*>> push_point_set(Collection& c, tev_geometry::AttributeList a,
                                                              tev_geometry::PropertyList p) {
        co_return co_await c->push_point_set(std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<Part*>> push_multi_line(Collection& c, tev_geometry::AttributeList a,
                                                               std::optional<tev_geometry::PropertyList> p) {
        co_return co_await c->push_multi_line(std::move(a), std::move(p));
    }
    // Chunks leave as they fill: nothing to reserve.
    static void reserve_points(Part* /*part*/, std::size_t /*n*/) {}
    static tev_geometry::PushOutcome<> push_point(Part* part, const tev_geometry::Point& p) {
        return part->push_point(p);
    }
    static tev_geometry::PushOutcome<> push_element(Part* part, const tev_geometry::LineSegment& e) {
        return part->push_element(e);
    }
    static tev_helper::Result<tev_geometry::PushOutcome<>> push_value(Part* part, std::size_t k,
                                                                      tev_geometry::PropertyValue v) {
        // The bound is checked before the part is touched: with two columns, k = 0 and k = 1 pass
        // and k = 2 returns an error, so the failure shows in the outer Result rather than in the
        // PushOutcome.
        if (k >= part->property_count()) return tev_helper::fail("no column takes this value");
        return part->push_value(k, std::move(v));
    }
};

} // namespace

asio::awaitable<tev_helper::Result<std::unique_ptr<UploadCollection>>>
upload(std::shared_ptr<const CompositeProfileSetup> setup, UploadTarget& target, std::filesystem::path input_dir,
       std::string file_name, std::uint64_t* /*counted*/) {
    co_return co_await read_impl::read_composite_profile(std::move(setup), std::move(input_dir), std::move(file_name),
                                                         UploadProfileOps{&target});
}

} // namespace tev_parsers::profile_parser
