// Composite profile placement on outside numbers: a position line and the
// points of one sub-feature part, as raw doubles (so NaN, infinities and
// repeated points come as they are), placed by the composite reader under
// the gating, coordinate space and part kind the first byte chooses.
//
// Input: an options byte (bits 0-1 gating, bit 2 plan-view input, bit 3 a
// line instead of a point set, bits 4-7 the position line's point count),
// then the line's points and the part's points, three 8-byte doubles each.
//
// Checked besides "no crash": every output part holds one value per point
// (vertex column) and one per element (element column), and every element
// names points of its part; and on the position line walked round until it
// is long enough for the segment grid, every part point finds through the
// grid the nearest point the walk over every segment finds, bit for bit.

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "../../../fuzz/fuzz_target.hpp"
#include "tev_parsers/profile_parser/parser.hpp"
#include "tev_parsers/profile_parser/position_line.hpp"

namespace profile_placement_fuzz {

namespace {

namespace pp = tev_parsers::profile_parser;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "profile_placement: %s\n", what);
    std::abort();
}

class HeldParts final : public tev_parsers::Parser<tev_parsers::MemorySink> {
public:
    explicit HeldParts(std::vector<BufferedGeometry> parts) : parts_(std::move(parts)) {}
    asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> parse(
        std::filesystem::path, std::string, tev_parsers::MemorySink) const override {
        co_return tev_geometry::ReadableSubdividedGeometry{{}, parts_};
    }

private:
    std::vector<BufferedGeometry> parts_;
};

tev_geometry::Property counting_column(std::size_t n, bool cells) {
    auto raw = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Integer, cells ? "cell" : "vertex");
    for (std::size_t i = 0; i < n; ++i) {
        if (!raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Integer>(
                static_cast<std::int64_t>(i)))) {
            fault("cannot fill a column");
        }
    }
    return cells ? tev_geometry::Property::primitive(std::move(raw)) : tev_geometry::Property::vertex(std::move(raw));
}

BufferedGeometry line_of(std::vector<Point> points, bool with_cells) {
    std::vector<tev_geometry::LineSegment> segments;
    for (std::uint64_t i = 0; i + 1 < points.size(); ++i) segments.push_back({{i, i + 1}});
    tev_geometry::CommonData meta;
    meta.properties.push_back(counting_column(points.size(), false));
    if (with_cells) meta.properties.push_back(counting_column(segments.size(), true));
    return BufferedGeometry::make<GeometryKind::MultiLine>(
        tev_geometry::LineMesh::from_parts(std::move(meta), std::move(points), std::move(segments)));
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t options = data[0];
    std::vector<Point> points;
    for (std::size_t at = 1; at + 24 <= size; at += 24) {
        double v[3];
        std::memcpy(v, data + at, 24);
        points.push_back({v[0], v[1], v[2]});
    }
    const std::size_t line_points = std::min<std::size_t>(options >> 4, points.size());
    std::vector<Point> line(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(line_points));
    std::vector<Point> rest(points.begin() + static_cast<std::ptrdiff_t>(line_points), points.end());

    std::vector<BufferedGeometry> parts;
    if (options & 8) {
        parts.push_back(line_of(rest, true));
    } else {
        tev_geometry::BufferedPointSet set;
        set.metadata.properties.push_back(counting_column(rest.size(), false));
        set.points = rest;
        parts.push_back(BufferedGeometry::make<GeometryKind::PointSet>(std::move(set)));
    }
    std::vector<BufferedGeometry> line_parts;
    line_parts.push_back(line_of(line, false));

    auto setup = std::make_shared<pp::CompositeProfileSetup>();
    setup->options = pp::composite_profile_defaults("fuzz");
    setup->options.gating = pp::ProfileGating{static_cast<pp::ProfileGating::Kind>(options & 3), 0.05};
    setup->position_line_reader = std::make_unique<const HeldParts>(std::move(line_parts));
    pp::register_sub_reader(setup->subfeature_readers, std::make_unique<const HeldParts>(std::move(parts)), "Fault",
                            "f", (options & 4) ? pp::ProfileCoordinateSpace::RealWorld3d
                                               : pp::ProfileCoordinateSpace::Paper2d);
    pp::CompositeProfileParser parser(setup);

    if (line.size() >= 2) {
        std::vector<Point> round;
        while (round.size() < 40) round.insert(round.end(), line.begin(), line.end());
        const auto segments = pp::position_line_segments(round);
        pp::NearestSegments index(segments);
        const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
        for (const Point& p : rest) {
            const auto grid = index.find({p.x, p.y});
            const auto walk = index.find_by_scan({p.x, p.y});
            if (!grid || !walk) fault("no nearest segment on a line of segments");
            if (grid->index != walk->index || bits(grid->distance) != bits(walk->distance) ||
                bits(grid->closest.x) != bits(walk->closest.x) || bits(grid->closest.y) != bits(walk->closest.y)) {
                fault("the grid and the walk disagree on the nearest segment");
            }
        }
    }

    asio::io_context io;
    auto f = asio::co_spawn(io, parser.parse("/nonexistent", "line", tev_parsers::MemorySink{}), asio::use_future);
    io.run();
    auto got = f.get();
    if (!got) return 0;
    for (const auto& part : got->parts) {
        std::size_t n_points = 0, n_elements = 0;
        if (const auto* ps = part.get_if<GeometryKind::PointSet>()) {
            n_points = ps->points.size();
        } else if (const auto* mesh = part.get_if<GeometryKind::MultiLine>()) {
            n_points = mesh->points.size();
            n_elements = mesh->primitives.size();
            for (const auto& e : mesh->primitives) {
                if (e.vertices[0] >= n_points || e.vertices[1] >= n_points) fault("an element names a missing point");
            }
        } else {
            fault("a part of another kind");
        }
        for (const auto& p : part.metadata().properties) {
            const bool cells = p.alignment == tev_geometry::MeshPropertyAlignment::Primitive;
            if (p.len() != (cells ? n_elements : n_points)) fault("values do not follow their points");
        }
    }
    return 0;
}

using ferrox_fuzz::Seed;
std::vector<Seed> seeds() {
    const auto encode = [](std::uint8_t options, const std::vector<Point>& pts) {
        std::string bytes(1, static_cast<char>(options));
        for (const auto& p : pts) {
            const double v[3] = {p.x, p.y, p.z};
            bytes.append(reinterpret_cast<const char*>(v), sizeof v);
        }
        return bytes;
    };
    const std::vector<Point> l{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}};
    auto with = [&](std::vector<Point> extra) {
        auto all = l;
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    return {
        {"paper_points", encode(0x30 | 0, with({{0, 1, 0}, {15, 2, 0}, {20, 3, 0}}))},
        {"paper_line_across_bend", encode(0x30 | 8, with({{5, 0, 0}, {15, 10, 0}, {15, 10, 0}}))},
        {"plan_line_cutoff", encode(0x30 | 8 | 4 | 3, with({{0, 0, 1}, {0, 0, 1}, {10, 5, 2}, {50, 50, 2}}))},
        {"repeated_line_points", encode(0x40 | 1, {{0, 0, 0}, {5, 0, 0}, {5, 0, 0}, {5, 5, 0}, {5, 0, 1}, {6, 0, 2}})},
    };
}

} // namespace profile_placement_fuzz

FERROX_FUZZ_TARGET(profile_placement, profile_placement_fuzz::test_one_input, profile_placement_fuzz::seeds);
