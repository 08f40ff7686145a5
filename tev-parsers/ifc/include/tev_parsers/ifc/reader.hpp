#pragma once

// The IFC reader over its sink: the file's entities are read and indexed,
// then the TIN extraction (triangulated face sets, closed shells), the
// curve-set extraction or the alignment extraction fills the sink's
// collection part by part. Points and elements leave in batches of
// kTinBatch, so an upload sends chunks while the read goes on.
//
// Instantiated in mod.cpp for memory and in tev_network's ifc_upload.hpp
// for the uploads.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "tev_geometry/common.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_parsers/ifc/alignment.hpp"
#include "tev_parsers/ifc/records.hpp"
#include "tev_parsers/lib.hpp"
#include "tev_parsers/tin_sink.hpp"

namespace tev_parsers::ifc {

inline constexpr std::string_view kTarget = "tev_parsers::ifc";

// What the reader is asked for (the feature class's geometry kind).
enum class RequestedKind : std::uint8_t { Undefined, MultiLine, Tin, Other };

struct IfcReadOptions {
    RequestedKind kind = RequestedKind::Undefined;
    IfcPeuckerParams peucker;
};

// The sink of the IFC reader: a collection, TIN and multi-line parts, and
// batches of points and elements into the last part.
template <typename S>
concept IfcSink = requires(S& s, tev_geometry::ParserMetadata meta, std::span<const Point> points,
                           std::span<const tev_geometry::Triangle> triangles,
                           std::span<const tev_geometry::LineSegment> segments) {
    typename S::Output;
    { s.open(std::move(meta)) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_tin() } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_multi_line() } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_points(points) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_triangles(triangles) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.push_segments(segments) } -> std::same_as<asio::awaitable<tev_helper::Result<void>>>;
    { s.finish() } -> std::same_as<typename S::Output>;
};

namespace detail {

// The items of the current part, handed on a batch at a time; `points`
// counts the part's points so far (the index of the next one).
template <IfcSink Sink>
struct PartBatches {
    std::vector<Point> points;
    std::vector<tev_geometry::Triangle> triangles;
    std::vector<tev_geometry::LineSegment> segments;
    std::uint64_t point_count = 0;

    asio::awaitable<tev_helper::Result<void>> flush(Sink& sink) {
        if (!points.empty()) {
            auto r = co_await sink.push_points(std::span<const Point>(points));
            if (!r) co_return r;
            points.clear();
        }
        if (!triangles.empty()) {
            auto r = co_await sink.push_triangles(std::span<const tev_geometry::Triangle>(triangles));
            if (!r) co_return r;
            triangles.clear();
        }
        if (!segments.empty()) {
            auto r = co_await sink.push_segments(std::span<const tev_geometry::LineSegment>(segments));
            if (!r) co_return r;
            segments.clear();
        }
        co_return tev_helper::Result<void>{};
    }
    [[nodiscard]] bool full() const {
        return points.size() >= kTinBatch || triangles.size() >= kTinBatch || segments.size() >= kTinBatch;
    }
    std::uint64_t add_point(const Point& p) {
        points.push_back(p);
        return point_count++;
    }
};

// Equal coordinates share a vertex: -0 is 0, and a NaN never equals.
struct CoordKey {
    Point p;
    friend bool operator==(const CoordKey& a, const CoordKey& b) {
        return a.p.x == b.p.x && a.p.y == b.p.y && a.p.z == b.p.z;
    }
};
struct CoordHash {
    std::size_t operator()(const CoordKey& k) const noexcept {
        auto bits = [](double v) {
            if (v == 0.0) v = 0.0;
            if (std::isnan(v)) return std::uint64_t{0x7FF8000000000000ULL};
            std::uint64_t b = 0;
            std::memcpy(&b, &v, sizeof b);
            return b;
        };
        FnvHash h;
        return h(bits(k.p.x)) ^ (h(bits(k.p.y)) * 3) ^ (h(bits(k.p.z)) * 7);
    }
};

// The offset of a proxy's own placement (rotation and parent placements
// are not applied); (0, 0, 0) when the chain is broken.
Point proxy_translation(const Product& proxy, const IfcIndex& index);

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_face_sets(Sink& sink, std::uint64_t rep_number,
                                                         const ShapeRepresentation* rep, Point shift,
                                                         const IfcIndex* index) {
    if (auto r = co_await sink.push_tin(); !r) co_return r;
    PartBatches<Sink> batch;
    for (const std::uint64_t item : rep->items) {
        const auto* set = index->find_as<TriangulatedFaceSet>(item);
        if (set == nullptr) {
            co_return tev_helper::failf("No IfcTriangulatedFaceSet with id {} found for IfcShapeRepresentation with {}.",
                                        item, rep_number);
        }
        const auto* list = index->find_as<CartesianPointList3D>(set->coordinates);
        if (list == nullptr) {
            co_return tev_helper::failf("No IfcCartesianPointList3D with id {} found for IfcTriangulatedFaceSet with {}.",
                                        set->coordinates, item);
        }
        const std::uint64_t n = list->coord_list.size();
        for (const auto& t : set->coord_index) {
            for (const std::uint64_t i : t) {
                if (i < 1 || i > n) co_return tev_helper::failf("Invalid face: Point at index = {} not found.", i - 1);
            }
        }
        // An in-memory part grows once to its size.
        if constexpr (requires { sink.reserve_part(n, set->coord_index.size()); }) {
            sink.reserve_part(n, set->coord_index.size());
        }
        const std::uint64_t base = batch.point_count;
        for (const auto& p : list->coord_list) {
            batch.add_point(Point{p.x + shift.x, p.y + shift.y, p.z + shift.z});
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
        for (const auto& t : set->coord_index) {
            batch.triangles.push_back(tev_geometry::Triangle{{base + t[0] - 1, base + t[1] - 1, base + t[2] - 1}});
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
    }
    co_return co_await batch.flush(sink);
}

// The poly loops of one shell list, depth first; what is not a closed
// shell, a face, an outer bound or a poly loop adds nothing.
template <typename F>
tev_helper::Result<void> for_each_polyloop(const Refs& shells, const IfcIndex& index, F&& visit) {
    for (const auto s : shells) {
        const auto* shell = index.find_as<ClosedShell>(s);
        if (shell == nullptr) continue;
        for (const auto f : shell->cfs_faces) {
            const auto* face = index.find_as<Face>(f);
            if (face == nullptr) continue;
            for (const auto b : face->bounds) {
                const auto* bound = index.find_as<FaceOuterBound>(b);
                if (bound == nullptr) continue;
                const auto* loop = index.find_as<PolyLoop>(bound->bound);
                if (loop == nullptr) continue;
                if (auto r = visit(*loop); !r) return r;
            }
        }
    }
    return {};
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_closed_shells(Sink& sink, std::uint64_t rep_number,
                                                             const ShapeRepresentation* rep, const IfcIndex* index) {
    if (auto r = co_await sink.push_tin(); !r) co_return r;
    PartBatches<Sink> batch;
    std::unordered_map<CoordKey, std::uint64_t, CoordHash> vertices;
    for (const std::uint64_t item : rep->items) {
        Refs single;
        const Refs* shells = nullptr;
        if (const auto* model = index->find_as<ShellBasedSurfaceModel>(item)) {
            shells = &model->sbsm_boundary;
        } else if (const auto* brep = index->find_as<Brep>(item)) {
            single.push_back(brep->outer);
            shells = &single;
        } else {
            co_return tev_helper::failf("No surface with id {} found for IfcShapeRepresentation with {}.", item,
                                        rep_number);
        }
        // Loops are gathered into the batch without waiting; the batch is
        // handed on between shells' loops when it is full.
        std::vector<const PolyLoop*> loops;
        auto gathered = for_each_polyloop(*shells, *index, [&](const PolyLoop& loop) -> tev_helper::Result<void> {
            loops.push_back(&loop);
            return {};
        });
        if (!gathered) co_return gathered;
        for (const PolyLoop* loop : loops) {
            const std::size_t n = loop->polygon.size();
            if (n != 3 && n != 4) co_return tev_helper::failf("Unsupported Polyloop (point count is {})", n);
            std::array<Point, 4> p{};
            for (std::size_t k = 0; k < n; ++k) {
                const auto* c = index->find_as<CartesianPoint>(loop->polygon[k]);
                if (c == nullptr) {
                    co_return tev_helper::failf("Malformed IFC. Points in polyloop missing from file (polyloop refs: [{}])",
                                                fmt::join(loop->polygon, ", "));
                }
                p[k] = Point{c->x, c->y, c->z};
            }
            auto vertex = [&](const Point& q) {
                if (std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z)) return batch.add_point(q);
                auto [it, inserted] = vertices.try_emplace(CoordKey{q}, batch.point_count);
                if (inserted) batch.add_point(q);
                return it->second;
            };
            const std::array<std::array<std::size_t, 3>, 2> corners{{{0, 1, 2}, {2, 3, 0}}};
            for (std::size_t t = 0; t < (n == 4 ? 2U : 1U); ++t) {
                tev_geometry::Triangle tri;
                for (std::size_t k = 0; k < 3; ++k) tri.vertices[k] = vertex(p[corners[t][k]]);
                batch.triangles.push_back(tri);
            }
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
    }
    co_return co_await batch.flush(sink);
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_tin(Sink& sink, const IfcIndex* index) {
    auto name = index->project_name();
    if (!name) co_return std::unexpected(std::move(name).error());
    tev_geometry::ParserMetadata meta;
    meta.name = std::move(*name);
    if (auto r = co_await sink.open(std::move(meta)); !r) co_return r;

    struct Entry {
        std::uint64_t number;
        const ShapeRepresentation* rep;
        Point shift;
    };
    std::vector<Entry> entries;
    bool any_proxy = false;
    for (const IfcEntry* e : index->of_kind(IfcKind::Product)) {
        const auto& product = std::get<Product>(e->record);
        if (!product.proxy) continue;
        any_proxy = true;
        const Point shift = proxy_translation(product, *index);
        if (!product.representation) continue;
        const auto* shape = index->find_as<ProductDefinitionShape>(*product.representation);
        if (shape == nullptr) continue;
        for (const auto r : shape->representations) {
            if (const auto* rep = index->find_as<ShapeRepresentation>(r)) entries.push_back({r, rep, shift});
        }
    }
    if (!any_proxy) {
        const auto reps = index->of_kind(IfcKind::ShapeRepresentation);
        if (reps.empty()) {
            co_return tev_helper::fail("Cannot get tessellations from this IFC file (No IfcShapeRepresentations found).");
        }
        for (const IfcEntry* e : reps) entries.push_back({e->number, &std::get<ShapeRepresentation>(e->record), Point{}});
    }
    for (const auto& entry : entries) {
        const std::string& type = entry.rep->representation_type;
        if (type == "Tessellation") {
            auto r = co_await read_face_sets(sink, entry.number, entry.rep, entry.shift, index);
            if (!r) co_return r;
        } else if (type == "Brep" || type == "SurfaceModel") {
            auto r = co_await read_closed_shells(sink, entry.number, entry.rep, index);
            if (!r) co_return r;
        }
    }
    co_return tev_helper::Result<void>{};
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_polyline(Sink& sink, PartBatches<Sink>& batch, const Refs* points,
                                                        const IfcIndex* index) {
    if (points->size() < 2) co_return tev_helper::fail("A polyline must contain at least two points.");
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < points->size(); ++k) {
        const auto* c = index->find_as<CartesianPoint>((*points)[k]);
        if (c == nullptr) co_return tev_helper::failf("Point with id {} not found.", (*points)[k]);
        const std::uint64_t current = batch.add_point(Point{c->x, c->y, c->z});
        if (k > 0) batch.segments.push_back(tev_geometry::LineSegment{{previous, current}});
        previous = current;
        if (batch.full()) {
            if (auto r = co_await batch.flush(sink); !r) co_return r;
        }
    }
    co_return tev_helper::Result<void>{};
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_curve_sets(Sink& sink, const IfcIndex* index) {
    const auto reps = index->of_kind(IfcKind::ShapeRepresentation);
    if (reps.empty()) {
        co_return tev_helper::fail("Cannot get tessellations from this IFC file (No IfcShapeRepresentation found).");
    }
    auto name = index->project_name();
    if (!name) co_return std::unexpected(std::move(name).error());
    tev_geometry::ParserMetadata meta;
    meta.name = std::move(*name);
    if (auto r = co_await sink.open(std::move(meta)); !r) co_return r;
    for (const IfcEntry* e : reps) {
        const auto& rep = std::get<ShapeRepresentation>(e->record);
        if (rep.representation_type != "GeometricCurveSet") continue;
        if (auto r = co_await sink.push_multi_line(); !r) co_return r;
        PartBatches<Sink> batch;
        for (const auto item : rep.items) {
            const auto* set = index->find_as<GeometricCurveSet>(item);
            if (set == nullptr) {
                co_return tev_helper::failf("No IfcGeometricCurveSet with id {} found for IfcShapeRepresentation with {}.",
                                            item, e->number);
            }
            for (const auto element : set->elements) {
                // A polyline may stand in the set itself; a single point
                // is no line and adds nothing.
                if (const auto* line = index->find_as<Polyline>(element)) {
                    if (auto r = co_await read_polyline(sink, batch, &line->points, index); !r) co_return r;
                    continue;
                }
                if (index->find_as<CartesianPoint>(element) != nullptr) continue;
                const auto* curve = index->find_as<CompositeCurve>(element);
                if (curve == nullptr) {
                    co_return tev_helper::failf("No IfcCompositeCurve with id {} found for IfcGeometricCurveSet with {}.",
                                                element, item);
                }
                for (const auto s : curve->segments) {
                    const auto* segment = index->find_as<CompositeCurveSegment>(s);
                    if (segment == nullptr) {
                        co_return tev_helper::failf(
                            "No IfcCompositeCurveSegment with id {} found for IfcCompositeCurve with {}.", s, element);
                    }
                    const auto* line = index->find_as<Polyline>(segment->parent_curve);
                    if (line == nullptr) {
                        co_return tev_helper::failf("No IfcPolyLine with id {} found for IfcCompositeCurveSegment with {}.",
                                                    segment->parent_curve, s);
                    }
                    if (auto r = co_await read_polyline(sink, batch, &line->points, index); !r) co_return r;
                }
            }
        }
        if (auto r = co_await batch.flush(sink); !r) co_return r;
    }
    co_return tev_helper::Result<void>{};
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_alignments(Sink& sink, const IfcIndex* index, IfcPeuckerParams params) {
    const auto* project = index->first_of<Project>();
    if (project == nullptr) co_return tev_helper::fail("IfcProject not found when building alignment model.");
    tev_geometry::ParserMetadata meta;
    meta.name = fmt::format("{}-{}", project->name.value_or(""), project->long_name);
    if (const auto* crs = index->first_of<ProjectedCRS>()) {
        meta.attributes.emplace_back(tev_geometry::ObjectAttributeKey::custom("CRS"),
                                     tev_geometry::ObjectAttributeValue(crs->name));
    }
    if (auto r = co_await sink.open(std::move(meta)); !r) co_return r;
    for (const IfcEntry* e : index->of_kind(IfcKind::Alignment)) {
        auto model = alignment_segments(std::get<Alignment>(e->record), *index);
        if (!model) co_return std::unexpected(std::move(model).error());
        auto line = build_alignment_line(model->horizontal, model->vertical, params);
        if (!line) co_return std::unexpected(std::move(line).error());
        if (auto r = co_await sink.push_multi_line(); !r) co_return r;
        PartBatches<Sink> batch;
        for (const auto& p : line->points) {
            batch.add_point(p);
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
        for (const auto& s : line->segments) {
            batch.segments.push_back(tev_geometry::LineSegment{{s[0], s[1]}});
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
        if (auto r = co_await batch.flush(sink); !r) co_return r;
    }
    co_return tev_helper::Result<void>{};
}

} // namespace detail

// The extractions of an indexed file into `sink` (opened here).
template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_index(const IfcIndex* index, IfcReadOptions options, Sink& sink) {
    const bool tin_content = !index->of_kind(IfcKind::TriangulatedFaceSet).empty() ||
                             !index->of_kind(IfcKind::ClosedShell).empty();
    const bool curve_sets = !index->of_kind(IfcKind::GeometricCurveSet).empty();
    const bool line_content = curve_sets || !index->of_kind(IfcKind::Alignment).empty();
    enum class Road : std::uint8_t { Tin, Lines, None } road = Road::None;
    switch (options.kind) {
    case RequestedKind::Tin: road = tin_content ? Road::Tin : Road::None; break;
    case RequestedKind::MultiLine: road = line_content ? Road::Lines : Road::None; break;
    case RequestedKind::Undefined: road = line_content ? Road::Lines : (tin_content ? Road::Tin : Road::None); break;
    case RequestedKind::Other: break;
    }
    if (road == Road::None) co_return tev_helper::fail("Only TIN and MultiLine geometries supported by the IFC parser.");
    if (road == Road::Tin) co_return co_await detail::read_tin(sink, index);
    if (curve_sets) co_return co_await detail::read_curve_sets(sink, index);
    co_return co_await detail::read_alignments(sink, index, options.peucker);
}

// Opens `file_name` in `input_dir`, reads it into `sink` inside the span
// "parse_file" and yields the sink's output. Errors carry the file name.
template <IfcSink Sink>
asio::awaitable<tev_helper::Result<typename Sink::Output>> parse_into(std::filesystem::path input_dir,
                                                                      std::string file_name, IfcReadOptions options,
                                                                      Sink sink) {
    auto span = TEV_INFO_SPAN(kTarget, "parse_file");
    auto run = [](std::filesystem::path dir, std::string name, IfcReadOptions opts,
                  Sink s) -> asio::awaitable<std::optional<tev_helper::Result<typename Sink::Output>>> {
        auto file = open_local_file(dir, name);
        if (!file) co_return std::unexpected(std::move(file).error());
        auto entities = read_entities(*file, name);
        if (!entities) co_return std::unexpected(std::move(entities).error());
        const IfcIndex index(*entities);
        if (auto read = co_await read_index(&index, opts, s); !read) {
            read.error().context(fmt::format("IFC file {}", name));
            co_return std::unexpected(std::move(read).error());
        }
        co_return s.finish();
    };
    if (span.is_none()) {
        co_return std::move(*co_await run(std::move(input_dir), std::move(file_name), options, std::move(sink)));
    }
    auto r = co_await tev_helper::log::in_span(std::move(span),
                                               run(std::move(input_dir), std::move(file_name), options, std::move(sink)));
    co_return std::move(*r);
}

} // namespace tev_parsers::ifc
