#pragma once

// The IFC reader over its sink: the file's entities are read and indexed,
// then the TIN extraction (triangulated face sets, closed shells), the
// curve-set extraction or the alignment extraction fills the sink's
// collection part by part. Points and elements leave in batches of
// kTinBatch, so an upload sends chunks while the read goes on.
//
// Instantiated in parser.cpp for memory and in upload.cpp for the upload.

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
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
#include "tev_helper/memory_budget.hpp"
#include "tev_parsers/ifc/alignment.hpp"
#include "tev_parsers/ifc/records.hpp"
#include "tev_parsers/reader_interface.hpp"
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

// A placement x' = R x + t: a product's whole placement chain, or a
// mapped item's origin and target. Without rotation only t is added, and
// an identity placement returns the point as it is, so that files whose
// placements are identities read bit for bit as before.
struct Placement {
    std::array<double, 9> r{1, 0, 0, 0, 1, 0, 0, 0, 1};  // row-major
    Point t{};
    bool rotates = false;

    [[nodiscard]] bool identity() const { return !rotates && t.x == 0.0 && t.y == 0.0 && t.z == 0.0; }
    [[nodiscard]] Point apply(const Point& p) const {
        if (!rotates) {
            if (t.x == 0.0 && t.y == 0.0 && t.z == 0.0) return p;
            return Point{p.x + t.x, p.y + t.y, p.z + t.z};
        }
        return Point{r[0] * p.x + r[1] * p.y + r[2] * p.z + t.x, r[3] * p.x + r[4] * p.y + r[5] * p.z + t.y,
                     r[6] * p.x + r[7] * p.y + r[8] * p.z + t.z};
    }
    // This placement after `inner`: x -> this(inner(x)).
    [[nodiscard]] Placement after(const Placement& inner) const;
};

// What a read passes over, by entity type in order of first meeting: logged
// after the parse as one WARN per type, "{n} {entity} not read (first {id})".
class NotRead {
public:
    void add(std::string_view entity, std::uint64_t id);
    void log() const;
    [[nodiscard]] bool empty() const { return rows_.empty(); }

private:
    struct Row {
        std::string entity;
        std::uint64_t count = 0;
        std::uint64_t first = 0;
    };
    std::vector<Row> rows_;
    std::unordered_map<std::string, std::size_t> at_;
};

// The IFC name of the record numbered `id` ("IfcObjectPlacement"-like
// `missing` when the file has no such entity).
std::string record_name(const IfcIndex& index, std::uint64_t id, std::string_view missing);

// A representation to read and where it goes.
struct PlacedRep {
    std::uint64_t number = 0;
    const ShapeRepresentation* rep = nullptr;
    Placement place;
};

// Every product's representations in file order, each placed by the
// product's whole IfcLocalPlacement chain, mapped representations expanded
// (MappingOrigin, then MappingTarget, then the product). With no product
// holding a representation, every shape representation unplaced. A
// placement chain returning to itself fails "IfcLocalPlacement {} is
// placed relative to itself"; a link that is no local placement over an
// IfcAxis2Placement3D places as identity and is named in `not_read`, as is
// a map that reaches itself.
tev_helper::Result<std::vector<PlacedRep>> placed_representations(const IfcIndex& index, NotRead& not_read);

// Whether a product has a body: a representation the TIN read takes
// ("Tessellation", "Brep", "SurfaceModel", or a mapped one).
bool has_body(const Product& product, const IfcIndex& index);

// The IFC 4.1 alignments (products with an Axis) by what they give: one
// with a body is read as that body, in its place, as any product; one
// without, as the line of its axis.
struct AlignmentAxes {
    std::uint64_t alone = 0;      // an axis and no body
    std::uint64_t with_body = 0;  // an axis and a body
};
AlignmentAxes alignment_axes(const IfcIndex& index);

// An alignment's axis and where it goes: the alignment curve lies in the
// alignment's own frame, placed by its whole IfcLocalPlacement chain as a
// body would be.
struct PlacedAxis {
    std::uint64_t number = 0;
    const Product* product = nullptr;
    Placement place;
};
tev_helper::Result<std::vector<PlacedAxis>> placed_axes(const IfcIndex& index, NotRead& not_read);

// Names, "IfcAlignment" with its step id, every alignment whose axis a
// read that takes no axes (a TIN read, or one of curve sets) leaves out;
// with `bodies_read`, one whose body is read is not named.
void name_unread_axes(const IfcIndex& index, bool bodies_read, NotRead& not_read);

// An alignment's Axis that is an alignment curve, the only axis the reader
// reads; one of another curve (a bare poly curve) is no axis.
bool reads_axis(const Product& product, const IfcIndex& index);

// The bare curves a read passes over: an alignment's Axis of another curve
// than an alignment curve, and the items of the curve representations
// ("Curve2D", "Curve3D", "Curve") of products. Each is named in the read's
// WARN; where nothing else is read, the refusal names the first.
struct BareCurve {
    std::string entity;
    std::uint64_t number = 0;
};
std::vector<BareCurve> bare_curves(const IfcIndex& index);

// One WARN per map conversion of the file: it is not applied, the
// geometry stays in the project's local frame.
void warn_map_conversions(const IfcIndex& index);

// The triangles of one planar polygon (indices into `ring`): three and four
// points keep their fixed triangles, longer rings go through the project's
// triangulation (seeded by the ring); none when it refuses the ring.
std::optional<std::vector<std::array<std::uint64_t, 3>>> polygon_triangles(std::span<const Point> ring);

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_face_sets(Sink& sink, std::uint64_t rep_number,
                                                         const ShapeRepresentation* rep, const Placement& place,
                                                         const IfcIndex* index, NotRead& not_read) {
    if (auto r = co_await sink.push_tin(); !r) co_return r;
    PartBatches<Sink> batch;
    for (const std::uint64_t item : rep->items) {
        const auto* set = index->find_as<TriangulatedFaceSet>(item);
        const auto* polygons = set == nullptr ? index->find_as<PolygonalFaceSet>(item) : nullptr;
        if (set == nullptr && polygons == nullptr) {
            co_return tev_helper::failf("No IfcTriangulatedFaceSet with id {} found for IfcShapeRepresentation with {}.",
                                        item, rep_number);
        }
        const std::uint64_t coordinates = set != nullptr ? set->coordinates : polygons->coordinates;
        const auto& pn = set != nullptr ? set->pn_index : polygons->pn_index;
        const auto* list = index->find_as<CartesianPointList3D>(coordinates);
        if (list == nullptr) {
            co_return tev_helper::failf("No IfcCartesianPointList3D with id {} found for IfcTriangulatedFaceSet with {}.",
                                        coordinates, item);
        }
        const std::uint64_t n = list->coord_list.size();
        for (const std::uint64_t i : pn) {
            if (i < 1 || i > n) co_return tev_helper::failf("Invalid face: Point at index = {} not found.", i - 1);
        }
        // With a PnIndex, face indices count its entries; each names a point.
        const std::uint64_t m = pn.empty() ? n : pn.size();
        auto point_of = [&](std::uint64_t i) { return pn.empty() ? i - 1 : pn[i - 1] - 1; };
        std::vector<std::array<std::uint64_t, 3>> polygon_triangles_list;
        if (set != nullptr) {
            for (const auto& t : set->coord_index) {
                for (const std::uint64_t i : t) {
                    if (i < 1 || i > m) co_return tev_helper::failf("Invalid face: Point at index = {} not found.", i - 1);
                }
            }
        } else {
            std::vector<Point> ring;
            for (const std::uint64_t f : polygons->faces) {
                const auto* face = index->find_as<IndexedPolygonalFace>(f);
                if (face == nullptr) {
                    co_return tev_helper::failf("No IfcIndexedPolygonalFace with id {} found for IfcPolygonalFaceSet with {}.",
                                                f, item);
                }
                ring.clear();
                for (const std::uint64_t i : face->coord_index) {
                    if (i < 1 || i > m) co_return tev_helper::failf("Invalid face: Point at index = {} not found.", i - 1);
                    ring.push_back(list->coord_list[point_of(i)]);
                }
                if (!face->inner.empty()) not_read.add("IfcIndexedPolygonalFaceWithVoids", f);
                auto triangles = polygon_triangles(ring);
                if (!triangles) {
                    not_read.add("IfcIndexedPolygonalFace", f);
                    continue;
                }
                for (const auto& t : *triangles) {
                    polygon_triangles_list.push_back({face->coord_index[t[0]], face->coord_index[t[1]],
                                                      face->coord_index[t[2]]});
                }
            }
        }
        const auto& triangles = set != nullptr ? set->coord_index : polygon_triangles_list;
        // An in-memory part grows once to its size.
        if constexpr (requires { sink.reserve_part(n, triangles.size()); }) {
            sink.reserve_part(n, triangles.size());
        }
        const std::uint64_t base = batch.point_count;
        for (const auto& p : list->coord_list) {
            batch.add_point(place.apply(p));
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
        for (const auto& t : triangles) {
            batch.triangles.push_back(
                tev_geometry::Triangle{{base + point_of(t[0]), base + point_of(t[1]), base + point_of(t[2])}});
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
    }
    co_return co_await batch.flush(sink);
}

// The faces of one shell list, depth first; what is not a closed shell or
// a face is named in `not_read`.
template <typename F>
tev_helper::Result<void> for_each_face(const Refs& shells, const IfcIndex& index, NotRead& not_read, F&& visit) {
    for (const auto s : shells) {
        const auto* shell = index.find_as<ClosedShell>(s);
        if (shell == nullptr) {
            not_read.add(record_name(index, s, "IfcShell"), s);
            continue;
        }
        for (const auto f : shell->cfs_faces) {
            const auto* face = index.find_as<Face>(f);
            if (face == nullptr) {
                not_read.add(record_name(index, f, "IfcFace"), f);
                continue;
            }
            if (auto r = visit(f, *face); !r) return r;
        }
    }
    return {};
}

// The loops of a face: the outer one (its IfcFaceOuterBound, else the
// bound of largest area) first, then the holes, each in bound orientation.
// None when no bound is a poly loop. A missing point keeps the reader's
// error.
tev_helper::Result<std::optional<std::vector<std::vector<Point>>>> face_loops(const Face& face, const IfcIndex& index,
                                                                               NotRead& not_read);

// The triangles of a planar polygon with holes, as indices into its loops'
// points one after the other (outer loop first): each hole bridged into
// the outer loop, the ring then clipped ear by ear. None when the loops
// cannot be cut (or hold more than kMaxHoledPoints points).
inline constexpr std::size_t kMaxHoledPoints = 256;
std::optional<std::vector<std::array<std::uint64_t, 3>>> holed_polygon_triangles(
    const std::vector<std::vector<Point>>& loops);

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_closed_shells(Sink& sink, std::uint64_t rep_number,
                                                             const ShapeRepresentation* rep, const Placement& place,
                                                             const IfcIndex* index, NotRead& not_read) {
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
        } else if (index->find(item) != nullptr) {
            not_read.add(record_name(*index, item, ""), item);
            continue;
        } else {
            co_return tev_helper::failf("No surface with id {} found for IfcShapeRepresentation with {}.", item,
                                        rep_number);
        }
        // Faces are gathered without waiting; the batch is handed on
        // between faces when it is full.
        std::vector<std::pair<std::uint64_t, const Face*>> faces;
        auto gathered = for_each_face(*shells, *index, not_read, [&](std::uint64_t f, const Face& face) -> tev_helper::Result<void> {
            faces.emplace_back(f, &face);
            return {};
        });
        if (!gathered) co_return gathered;
        // At least a triangle and its points a face, for every placement.
        if (auto fits = tev_helper::charge_read_memory(fmt::format("IfcShapeRepresentation {}", rep_number),
                                                       faces.size(), "faces",
                                                       sizeof(tev_geometry::Triangle) + 3 * sizeof(Point));
            !fits) {
            co_return fits;
        }
        for (const auto& [number, face] : faces) {
            auto loops = face_loops(*face, *index, not_read);
            if (!loops) co_return std::unexpected(std::move(loops).error());
            if (!*loops) continue;
            std::vector<Point> ring;
            for (auto& loop : **loops) {
                for (const auto& q : loop) ring.push_back(place.apply(q));
            }
            auto triangles = (*loops)->size() == 1 ? polygon_triangles(ring) : holed_polygon_triangles(**loops);
            if (!triangles) {
                not_read.add("IfcFace", number);
                continue;
            }
            auto vertex = [&](const Point& q) {
                if (std::isnan(q.x) || std::isnan(q.y) || std::isnan(q.z)) return batch.add_point(q);
                auto [it, inserted] = vertices.try_emplace(CoordKey{q}, batch.point_count);
                if (inserted) batch.add_point(q);
                return it->second;
            };
            for (const auto& t : *triangles) {
                tev_geometry::Triangle tri;
                for (std::size_t k = 0; k < 3; ++k) tri.vertices[k] = vertex(ring[t[k]]);
                batch.triangles.push_back(tri);
            }
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
    }
    co_return co_await batch.flush(sink);
}

// Each placement of a face set (every product mapping it) makes a copy of
// its points and triangles: the copies of all of them are held against the
// read's account before the first is made, so that a small map placed a
// hundred thousand times is refused at once, not expanded.
inline tev_helper::Result<void> charge_placed_face_sets(const std::vector<PlacedRep>& entries, const IfcIndex& index) {
    std::uint64_t points = 0;
    std::uint64_t triangles = 0;
    for (const auto& entry : entries) {
        if (entry.rep->representation_type != "Tessellation") continue;
        for (const std::uint64_t item : entry.rep->items) {
            const auto* set = index.find_as<TriangulatedFaceSet>(item);
            const auto* polygons = set == nullptr ? index.find_as<PolygonalFaceSet>(item) : nullptr;
            if (set == nullptr && polygons == nullptr) continue;
            const auto& pn = set != nullptr ? set->pn_index : polygons->pn_index;
            const auto* list = index.find_as<CartesianPointList3D>(set != nullptr ? set->coordinates : polygons->coordinates);
            points += pn.empty() ? (list != nullptr ? list->coord_list.size() : 0) : pn.size();
            triangles += set != nullptr ? set->coord_index.size() : polygons->faces.size();
        }
    }
    const auto object = fmt::format("The IFC model of {} placed shape representations", entries.size());
    if (auto fits = tev_helper::charge_read_memory(object, points, "points", sizeof(Point)); !fits) return fits;
    return tev_helper::charge_read_memory(object, triangles, "triangles", sizeof(tev_geometry::Triangle));
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_tin(Sink& sink, const IfcIndex* index, NotRead& not_read) {
    auto name = index->project_name();
    if (!name) co_return std::unexpected(std::move(name).error());
    tev_geometry::ParserMetadata meta;
    meta.name = std::move(*name);
    if (auto r = co_await sink.open(std::move(meta)); !r) co_return r;
    if (index->of_kind(IfcKind::ShapeRepresentation).empty()) {
        co_return tev_helper::fail("Cannot get tessellations from this IFC file (No IfcShapeRepresentations found).");
    }
    auto entries = placed_representations(*index, not_read);
    if (!entries) co_return std::unexpected(std::move(entries).error());
    name_unread_axes(*index, true, not_read);
    if (auto fits = charge_placed_face_sets(*entries, *index); !fits) co_return fits;
    for (const auto& entry : *entries) {
        const std::string& type = entry.rep->representation_type;
        if (type == "Tessellation" || type == "Brep" || type == "SurfaceModel") {
            // Memory that runs out is named by the representation it ran
            // out on.
            tev_helper::Result<void> r;
            try {
                if (type == "Tessellation") {
                    r = co_await read_face_sets(sink, entry.number, entry.rep, entry.place, index, not_read);
                } else {
                    r = co_await read_closed_shells(sink, entry.number, entry.rep, entry.place, index, not_read);
                }
            } catch (const std::bad_alloc&) {
                r = tev_helper::failf("IfcShapeRepresentation {}: out of memory while reading it", entry.number);
            } catch (const std::length_error&) {
                r = tev_helper::failf("IfcShapeRepresentation {}: out of memory while reading it", entry.number);
            }
            if (!r) co_return r;
        } else if (type != "Curve2D" && type != "Curve3D" && type != "Curve") {  // bare curves: named before
            for (const auto item : entry.rep->items) {
                // An alignment's own curve shown as its Axis representation:
                // the alignment is read by its body or named as a whole.
                if (index->find_as<AlignmentCurve>(item) != nullptr) continue;
                not_read.add(record_name(*index, item, "IfcRepresentationItem"), item);
            }
        }
    }
    co_return tev_helper::Result<void>{};
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_polyline(Sink& sink, PartBatches<Sink>& batch, const Refs* points,
                                                        const Placement& place, const IfcIndex* index) {
    if (points->size() < 2) co_return tev_helper::fail("A polyline must contain at least two points.");
    std::uint64_t previous = 0;
    for (std::size_t k = 0; k < points->size(); ++k) {
        const auto* c = index->find_as<CartesianPoint>((*points)[k]);
        if (c == nullptr) co_return tev_helper::failf("Point with id {} not found.", (*points)[k]);
        const std::uint64_t current = batch.add_point(place.apply(Point{c->x, c->y, c->z}));
        if (k > 0) batch.segments.push_back(tev_geometry::LineSegment{{previous, current}});
        previous = current;
        if (batch.full()) {
            if (auto r = co_await batch.flush(sink); !r) co_return r;
        }
    }
    co_return tev_helper::Result<void>{};
}

// The length in the file's unit that an arc's chords may stray from it:
// 1 cm by the project's first length unit (metres when it names none).
double arc_tolerance(const IfcIndex& index);

// The points arcs may add in one read: a fixed reserve and a share per
// arc of the file, so that the work stays in proportion to the file; one
// arc adds at most kMaxArcPoints. Arcs beyond keep coarser chords, and the
// read says so in a WARN.
inline constexpr std::uint64_t kArcPointReserve = std::uint64_t{1} << 22;
inline constexpr std::uint64_t kArcPointsPerArc = 256;
inline constexpr std::uint64_t kMaxArcPoints = std::uint64_t{1} << 20;
std::uint64_t arc_point_budget(const IfcIndex& index);

// One segment of an indexed poly curve (segment `k`; the whole curve when
// it lists none): its lines as pairs of 0-based indices into the list's
// points, then into the `extra` points this segment adds, numbered from
// `first_extra` on. A line index gives its chords; an arc through three
// points is sampled so that no chord strays more than `tolerance` from
// the circle, the three points kept as vertices (points on a line or on
// each other give two chords). Indices beyond the list fail. `budget`
// counts down the points arcs may still add.
struct CurveLines {
    std::vector<Point> extra;
    std::vector<std::array<std::uint64_t, 2>> segments;
    bool coarse = false;  // an arc kept coarser for want of budget
};
tev_helper::Result<void> indexed_curve_piece(std::uint64_t number, const IndexedPolyCurve& curve, std::size_t k,
                                             std::span<const Point> points, std::uint64_t first_extra,
                                             double tolerance, std::uint64_t& budget, CurveLines& out);

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_indexed_curve(Sink& sink, PartBatches<Sink>& batch, std::uint64_t number,
                                                             const IndexedPolyCurve& curve, const Placement& place,
                                                             const IfcIndex* index, double tolerance,
                                                             std::uint64_t& budget) {
    const auto* list = index->find_as<CartesianPointList3D>(curve.points);
    if (list == nullptr) {
        co_return tev_helper::failf("No IfcCartesianPointList with id {} found for IfcIndexedPolyCurve with {}.",
                                    curve.points, number);
    }
    const std::uint64_t base = batch.point_count;
    for (const auto& p : list->coord_list) {
        batch.add_point(place.apply(p));
        if (batch.full()) {
            if (auto r = co_await batch.flush(sink); !r) co_return r;
        }
    }
    // Segment by segment, so that an arc's samples leave as they are made.
    const std::size_t pieces = curve.segments ? curve.segments->size() : 1;
    std::uint64_t extra = 0;
    bool coarse = false;
    CurveLines lines;
    for (std::size_t k = 0; k < pieces; ++k) {
        lines.extra.clear();
        lines.segments.clear();
        if (auto r = indexed_curve_piece(number, curve, k, list->coord_list, extra, tolerance, budget, lines); !r) {
            co_return r;
        }
        coarse = coarse || lines.coarse;
        extra += lines.extra.size();
        for (const auto& p : lines.extra) {
            batch.add_point(place.apply(p));
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
        for (const auto& s : lines.segments) {
            batch.segments.push_back(tev_geometry::LineSegment{{base + s[0], base + s[1]}});
            if (batch.full()) {
                if (auto r = co_await batch.flush(sink); !r) co_return r;
            }
        }
    }
    if (coarse) {
        TEV_WARN(kTarget, fmt::format("IfcIndexedPolyCurve {}: arcs beyond the sample budget keep coarser chords", number));
    }
    co_return tev_helper::Result<void>{};
}

// Whether an element of a curve set gives a line (a single point does not).
bool curve_element_has_line(std::uint64_t element, const IfcIndex& index);

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_curve_sets(Sink& sink, const IfcIndex* index, NotRead& not_read) {
    const auto reps = index->of_kind(IfcKind::ShapeRepresentation);
    if (reps.empty()) {
        co_return tev_helper::fail("Cannot get tessellations from this IFC file (No IfcShapeRepresentation found).");
    }
    auto name = index->project_name();
    if (!name) co_return std::unexpected(std::move(name).error());
    tev_geometry::ParserMetadata meta;
    meta.name = std::move(*name);
    if (auto r = co_await sink.open(std::move(meta)); !r) co_return r;
    auto entries = placed_representations(*index, not_read);
    if (!entries) co_return std::unexpected(std::move(entries).error());
    // Curve sets go before alignments: their axes are not read here.
    name_unread_axes(*index, false, not_read);
    const double tolerance = arc_tolerance(*index);
    std::uint64_t arc_budget = arc_point_budget(*index);
    for (const auto& entry : *entries) {
        const auto& rep = *entry.rep;
        if (rep.representation_type != "GeometricCurveSet") continue;
        // A representation without a line adds no part.
        bool any_line = false;
        for (const auto item : rep.items) {
            const auto* set = index->find_as<GeometricCurveSet>(item);
            if (set == nullptr) {
                co_return tev_helper::failf("No IfcGeometricCurveSet with id {} found for IfcShapeRepresentation with {}.",
                                            item, entry.number);
            }
            for (const auto element : set->elements) any_line = any_line || curve_element_has_line(element, *index);
        }
        if (any_line) {
            if (auto r = co_await sink.push_multi_line(); !r) co_return r;
        }
        PartBatches<Sink> batch;
        for (const auto item : rep.items) {
            const auto* set = index->find_as<GeometricCurveSet>(item);
            for (const auto element : set->elements) {
                // A polyline may stand in the set itself; a single point
                // is no line and is named.
                if (const auto* line = index->find_as<Polyline>(element)) {
                    if (auto r = co_await read_polyline(sink, batch, &line->points, entry.place, index); !r) co_return r;
                    continue;
                }
                if (const auto* indexed = index->find_as<IndexedPolyCurve>(element)) {
                    if (auto r = co_await read_indexed_curve(sink, batch, element, *indexed, entry.place, index, tolerance,
                                                             arc_budget);
                        !r) {
                        co_return r;
                    }
                    continue;
                }
                if (index->find_as<CartesianPoint>(element) != nullptr) {
                    not_read.add("IfcCartesianPoint", element);
                    continue;
                }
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
                    if (auto r = co_await read_polyline(sink, batch, &line->points, entry.place, index); !r) co_return r;
                }
            }
        }
        if (auto r = co_await batch.flush(sink); !r) co_return r;
    }
    co_return tev_helper::Result<void>{};
}

template <IfcSink Sink>
asio::awaitable<tev_helper::Result<void>> read_alignments(Sink& sink, const IfcIndex* index, IfcPeuckerParams params,
                                                          NotRead& not_read) {
    const auto* project = index->first_of<Project>();
    if (project == nullptr) co_return tev_helper::fail("IfcProject not found when building alignment model.");
    tev_geometry::ParserMetadata meta;
    meta.name = fmt::format("{}-{}", project->name.value_or(""), project->long_name);
    if (const auto* crs = index->first_of<ProjectedCRS>()) {
        meta.attributes.emplace_back(tev_geometry::ObjectAttributeKey::custom("CRS"),
                                     tev_geometry::ObjectAttributeValue(crs->name));
    }
    if (auto r = co_await sink.open(std::move(meta)); !r) co_return r;
    auto axes = placed_axes(*index, not_read);
    if (!axes) co_return std::unexpected(std::move(axes).error());
    std::uint64_t budget = alignment_sample_budget(*index);
    for (const auto& axis : *axes) {
        // Read by its axis, an alignment's body is not read.
        if (const auto* shape = axis.product->representation
                                    ? index->find_as<ProductDefinitionShape>(*axis.product->representation)
                                    : nullptr) {
            for (const auto r : shape->representations) {
                const auto* rep = index->find_as<ShapeRepresentation>(r);
                if (rep == nullptr) continue;
                const std::string& type = rep->representation_type;
                if (type == "Curve2D" || type == "Curve3D" || type == "Curve") continue;  // bare curves: named before
                for (const auto item : rep->items) {
                    if (item != *axis.product->axis) not_read.add(record_name(*index, item, ""), item);
                }
            }
        }
        auto model = alignment_segments(*axis.product->axis, *index);
        if (!model) co_return std::unexpected(std::move(model).error());
        auto line = build_alignment_line(model->horizontal, model->vertical, params, budget);
        if (!line) co_return std::unexpected(std::move(line).error());
        if (auto r = co_await sink.push_multi_line(); !r) co_return r;
        PartBatches<Sink> batch;
        for (const auto& p : line->points) {
            batch.add_point(axis.place.apply(p));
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
                             !index->of_kind(IfcKind::ClosedShell).empty() ||
                             !index->of_kind(IfcKind::PolygonalFaceSet).empty();
    const bool curve_sets = !index->of_kind(IfcKind::GeometricCurveSet).empty();
    // An alignment with a body is read as that surface unless lines are
    // asked for; one with only its axis is line content.
    const auto axes = detail::alignment_axes(*index);
    const bool any_axis = axes.alone + axes.with_body > 0;
    enum class Road : std::uint8_t { Tin, Lines, None } road = Road::None;
    switch (options.kind) {
    case RequestedKind::Tin: road = tin_content ? Road::Tin : Road::None; break;
    case RequestedKind::MultiLine: road = curve_sets || any_axis ? Road::Lines : Road::None; break;
    case RequestedKind::Undefined:
        if (curve_sets || axes.alone > 0) road = Road::Lines;
        else if (tin_content) road = Road::Tin;
        else if (any_axis) road = Road::Lines;
        break;
    case RequestedKind::Other: break;
    }
    const auto bare = detail::bare_curves(*index);
    if (road == Road::None) {
        if (bare.empty()) co_return tev_helper::fail("Only TIN and MultiLine geometries supported by the IFC parser.");
        co_return tev_helper::failf(
            "Only TIN and MultiLine geometries supported by the IFC parser; {} {} is a bare curve{}, which is not read",
            bare.front().entity, bare.front().number,
            bare.size() > 1 ? fmt::format(" (and {} more)", bare.size() - 1) : std::string());
    }
    detail::NotRead not_read;
    for (const auto& c : bare) not_read.add(c.entity, c.number);
    tev_helper::Result<void> read;
    if (road == Road::Tin) {
        read = co_await detail::read_tin(sink, index, not_read);
    } else if (curve_sets) {
        read = co_await detail::read_curve_sets(sink, index, not_read);
    } else {
        read = co_await detail::read_alignments(sink, index, options.peucker, not_read);
    }
    if (read) {
        not_read.log();
        detail::warn_map_conversions(*index);
    }
    co_return read;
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
