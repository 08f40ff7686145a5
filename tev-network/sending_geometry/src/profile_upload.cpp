/*
 * Feeds a composite profile straight into an upload instead of building it in memory. The shared
 * profile reader drives UploadProfileOps as its output: `open` starts the collection on the given
 * transfer, the two part pushes hand back part senders, and the static functions forward points,
 * elements and values to them. What comes back is the collection sender itself, still unfinished,
 * so the caller has to call its `finish`.
 */
#include "tev_network/sending_geometry/profile_upload.hpp"

#include "tev_parsers/profile_parser/read_impl.hpp"

namespace tev_network::sending_geometry {
namespace profile_upload {

// The upload's output: the collection sender, opened as a profile; pushes
// wait only when a full chunk leaves.
template <typename Family>
struct UploadProfileOps {
    using Collection = std::unique_ptr<CollectionSender<Family>>;
    using Part = PartSender<Family>;
    // Borrowed, not owned: the transfer must outlive the read and the collection made from it,
    // which keeps a pointer to it too.
    FeatureTransfer<Family>* transfer = nullptr;

    asio::awaitable<tev_helper::Result<Collection>> open(std::string name) {
        GeometryMeta meta;
        meta.name = std::move(name);
        co_return co_await open_collection(*transfer, std::move(meta));
    }
    asio::awaitable<tev_helper::Result<Part*>> push_point_set(Collection& c, tev_geometry::AttributeList a,
                                                              tev_geometry::PropertyList p) {
        // The part stays owned by the collection; the reader gets a plain pointer that is good
        // until the collection finishes.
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
        // Columns without a class property still count here, so the reader's numbering holds: with
        // two columns, 0 and 1 pass and 2 fails.
        if (k >= part->property_count()) return tev_helper::fail("no column takes this value");
        return part->property(k).push_value(std::move(v));
    }
};

} // namespace profile_upload

template <typename Family>
asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<Family>>>> read_profile_into(
    std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup> setup, std::filesystem::path directory,
    std::string file_name, FeatureTransfer<Family>* transfer) {
    // Setup, directory and name are moved into the reader's coroutine; only `transfer` remains a
    // reference to the caller's object.
    co_return co_await tev_parsers::profile_parser::read_impl::read_composite_profile(
        std::move(setup), std::move(directory), std::move(file_name), profile_upload::UploadProfileOps<Family>{transfer});
}

// The template body is visible only here, so both families are instantiated for callers elsewhere.
template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<CreateFamily>>>>
read_profile_into<CreateFamily>(std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup>,
                                std::filesystem::path, std::string, FeatureTransfer<CreateFamily>*);
template asio::awaitable<tev_helper::Result<std::unique_ptr<CollectionSender<UpdateFamily>>>>
read_profile_into<UpdateFamily>(std::shared_ptr<const tev_parsers::profile_parser::CompositeProfileSetup>,
                                std::filesystem::path, std::string, FeatureTransfer<UpdateFamily>*);

} // namespace tev_network::sending_geometry
