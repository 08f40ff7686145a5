/*
 * Builds a composite profile in memory. CompositeProfileParser::parse hands its setup and a
 * MemoryProfileOps to read_composite_profile, which calls back into the ops to open a collector,
 * add parts and push points, elements and values. Each push writes straight into the part, so
 * nothing has to be sent or awaited. The two free functions prepare default options and the list
 * of sub-feature readers.
 */
#include "tev_parsers/profile_parser/parser.hpp"

#include "tev_parsers/profile_parser/read_impl.hpp"

namespace tev_parsers::profile_parser {

CompositeProfileOptions composite_profile_defaults(std::string model_name) {
    CompositeProfileOptions o;
    // Stations may overrun the position line by up to 5 percent and are then scaled back: on a
    // line of length 100, 104 is accepted and 106 is refused.
    o.gating = ProfileGating{ProfileGating::Kind::ScaleWithMargin, 0.05};
    o.model_name = std::move(model_name);
    return o;
}

void register_sub_reader(std::vector<ProfileSubfeatureReader>& readers, BoxedParser<MemorySink> reader,
                         std::string subfeature_kind, std::string file_name, ProfileCoordinateSpace space) {
    // The list is walked front to back, so the order of registration is the order of the output
    // parts. Nothing is merged: the same kind or file name registered twice is read twice.
    readers.push_back({std::move(subfeature_kind), std::move(file_name), std::move(reader), space});
}

namespace {

// The in-memory output: the part collector, every push ready at once.
struct MemoryProfileOps {
    using Collection = tev_geometry::SubdividedGeometryCollector;

    asio::awaitable<tev_helper::Result<Collection>> open(std::string name) {
        co_return Collection::from_parser_metadata(tev_geometry::ParserMetadata{std::move(name), {}, {}}, {});
    }
    asio::awaitable<tev_helper::Result<tev_geometry::BufferedPointSet*>> push_point_set(
        Collection& c, tev_geometry::AttributeList a, tev_geometry::PropertyList p) {
        co_return c.push_point_set_now(std::move(a), std::move(p));
    }
    asio::awaitable<tev_helper::Result<tev_geometry::LineMesh*>> push_multi_line(
        Collection& c, tev_geometry::AttributeList a, std::optional<tev_geometry::PropertyList> p) {
        co_return c.push_multi_line_now(std::move(a), std::move(p));
    }
    static void reserve_points(tev_geometry::BufferedPointSet* part, std::size_t n) { part->reserve_points(n); }
    static void reserve_points(tev_geometry::LineMesh* part, std::size_t n) { part->reserve_points(n); }
    static tev_geometry::PushOutcome<> push_point(tev_geometry::BufferedPointSet* part, const tev_geometry::Point& p) {
        return part->push_point(p);
    }
    static tev_geometry::PushOutcome<> push_point(tev_geometry::LineMesh* part, const tev_geometry::Point& p) {
        return part->push_point(p);
    }
    static tev_geometry::PushOutcome<> push_element(tev_geometry::LineMesh* part, const tev_geometry::LineSegment& e) {
        return part->push_element(e);
    }
    template <typename Part>
    static tev_helper::Result<tev_geometry::PushOutcome<>> push_value(Part* part, std::size_t k,
                                                                      tev_geometry::PropertyValue v) {
        auto& columns = part->metadata.properties;
        // The columns were made from the input's when the part was pushed, so k is the input's
        // property number. A part without columns refuses a value here instead of being indexed
        // past its end.
        if (k >= columns.size()) return tev_helper::fail("no column takes this value");
        auto index = columns[k].raw.push_value(std::move(v));
        if (!index) return std::unexpected(std::move(index.error()));
        return tev_geometry::PushOutcome<>(*index);
    }
};

} // namespace

asio::awaitable<tev_helper::Result<MemorySink::Output>> CompositeProfileParser::parse(std::filesystem::path input_dir,
                                                                                      std::string file_name,
                                                                                      MemorySink /*sink*/) const {
    auto read = co_await read_impl::read_composite_profile(setup_, std::move(input_dir), std::move(file_name),
                                                           MemoryProfileOps{});
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Reached only after a complete read; a failure returns the error and no partial result.
    co_return read->take();
}

} // namespace tev_parsers::profile_parser
