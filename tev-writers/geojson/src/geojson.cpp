/*
 * Turns geometries into GeoJSON text in two stages: a geometry becomes a Feature of plain numbers,
 * then write_feature walks those numbers into a JsonTextWriter. GeoJsonWriter::write_features
 * drives this, checking indices, flattening collections, and checking and transforming coordinates
 * before it passes a feature to add. The shared State decides the document's shape: add holds the
 * first feature back and opens the file when a second arrives, and write_json settles what is
 * still open. A name must be set through begin before a feature is added or the document is ended.
 * The two classes at the end wrap this sequence for one file per geometry and for one file holding
 * many.
 */
#include "tev_writers/geojson/geojson.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <span>

#include <fmt/format.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_geometry/grid_parts.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_geometry/transformator.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/number_text.hpp"
#include "tev_helper/time.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"
#include "tev_writers/writer_helper/rings.hpp"

namespace tev_writers::geojson {

namespace {

namespace srs = tev_geometry::transformator::srs;
namespace rings = writer_helper::rings;
using tev_geometry::GeometryKind;
using tev_helper::JsonTextWriter;

constexpr const char* kGeoJsonTarget = "tev_writers::geojson";

// The vector is not normalised: f counts multiples of v, so f = 2 with v = (25, 0, 0) moves the
// point by 50 in x.
Point add(const Point& p, const tev_geometry::Vec3& v, double f) {
    return Point{p.x + f * v.u, p.y + f * v.v, p.z + f * v.w};
}

// One position, [x, y, z].
void write_position(JsonTextWriter& json, const Point& p) {
    json.begin_array();
    json.number(p.x);
    json.number(p.y);
    json.number(p.z);
    json.end_array();
}

// Positions [from, from + n) as an array.
std::size_t write_positions(JsonTextWriter& json, const std::vector<Point>& positions, std::size_t from,
                            std::uint64_t n) {
    // Returns the index after the last position written, which the caller passes as the next
    // `from`. There is no range check: the counts of a feature must add up to no more than its
    // positions.
    json.begin_array();
    for (std::uint64_t i = 0; i < n; ++i) write_position(json, positions[from + i]);
    json.end_array();
    return from + n;
}

std::string_view type_name(GeometryType t) {
    switch (t) {
    case GeometryType::MultiPoint: return "MultiPoint";
    case GeometryType::MultiLineString: return "MultiLineString";
    case GeometryType::Polygon: return "Polygon";
    case GeometryType::MultiPolygon: return "MultiPolygon";
    }
    // Reached only by a value outside the enumerators; a new enumerator needs its own case above.
    return "MultiPoint";
}

// (No reservation here: called once per polygon, an exact reservation each
// time would copy the counts anew for every polygon.)
void append_lines(Feature& f, const std::vector<std::vector<Point>>& lines) {
    for (const auto& line : lines) {
        f.positions.insert(f.positions.end(), line.begin(), line.end());
        f.counts.push_back(line.size());
    }
}

// RFC 7946 wants exteriors counter-clockwise: the last `n` positions (a
// closed ring) are turned when they run clockwise in the x-y plane. Upright
// rings (no area) stay as they are.
void orient_last_ring(std::vector<Point>& positions, std::size_t n) {
    // Needs 1 <= n <= positions.size(), with the ring's first position repeated at its end.
    const auto first = positions.end() - static_cast<std::ptrdiff_t>(n);
    double twice = 0.0;
    for (auto p = first; p + 1 != positions.end(); ++p) {
        // Sums twice the signed area, taken relative to the first corner so that large projected
        // coordinates do not swamp small differences. The ring (0,0), (0,1), (1,1), (0,0) gives -1
        // and is therefore clockwise.
        twice += (p->x - first->x) * ((p + 1)->y - first->y) - ((p + 1)->x - first->x) * (p->y - first->y);
    }
    // Both ends stay in place, so the ring keeps its starting corner and remains closed: the
    // example becomes (0,0), (1,1), (0,1), (0,0). A NaN sum is not below zero and leaves the ring
    // alone; write_features rejects such coordinates later.
    if (twice < 0.0) std::reverse(first + 1, positions.end() - 1);
}

// The type stays at its default, MultiPoint, which point sets and structured grids rely on; the
// other kinds set their own.
Feature named_feature(const tev_geometry::CommonData& metadata) {
    Feature f;
    f.id = metadata.name;
    f.properties = attribute_properties(metadata.attributes);
    return f;
}

// Decides whether the transformation can be skipped. The code type is compared without regard to
// case, so "epsg" matches too; a description that also carries a PROJ text does not match, and
// neither does EPSG:4979, which goes through the transformation.
bool is_wgs84(const srs::SrsDescription& d) {
    std::string type = d.code_type;
    // The parameter is an unsigned char because std::toupper is undefined for negative values
    // other than EOF.
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::toupper(c); });
    return type == "EPSG" && d.code_value == "4326" && !d.proj4_param;
}

// The name is not looked at: a description with nothing but a name counts as no reference, and its
// coordinates stay as they are.
bool is_unset(const srs::SrsDescription& d) {
    return d.code_type.empty() && d.code_value.empty() && !d.proj4_param;
}

} // namespace

// ---------------------------------------------------------------- features

std::optional<Properties> attribute_properties(const tev_geometry::AttributeList& attributes) {
    // No attributes is kept apart from an empty map: write_feature turns it into a null
    // "properties" member.
    if (attributes.empty()) return std::nullopt;
    Properties out;
    for (const auto& [key, value] : attributes) {
        PropertyValue v = std::visit(
            [](const auto& x) -> PropertyValue {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, tev_geometry::Color>) {
                    // "#" and red, green, blue as two lower-case hexadecimal digits
                    // each, every component scaled to 0..255, rounded half away
                    // from zero and clamped.
                    return writer_helper::colour_helper::hex_colour_text(x);
                } else if constexpr (std::is_same_v<X, tev_helper::UtcDateTime>) {
                    // The zone letter is added here because an RFC 3339 time needs an offset.
                    return tev_helper::format_iso_utc(x) + "Z";
                } else {
                    // The remaining attribute types must convert to PropertyValue by themselves; a
                    // new one that does not stops compiling here.
                    return x;
                }
            },
            value);
        out.insert_or_assign(key.to_string(), std::move(v));
    }
    return out;
}

Feature tin_feature(const tev_geometry::TinMesh& tin) {
    Feature f = named_feature(tin.metadata);
    f.type = GeometryType::MultiPolygon;
    const auto& points = tin.points.get();
    const auto& triangles = tin.primitives.get();
    // A triangle takes four positions, three corners and the first again. Two triangles give 8
    // positions, counts {4, 4} and rings {1, 1}.
    f.positions.reserve(4 * triangles.size());
    f.counts.assign(triangles.size(), 4);
    f.rings.assign(triangles.size(), 1);
    for (const auto& t : triangles) {
        // Indices were checked by write_geometry before any feature.
        for (auto v : t.vertices) f.positions.push_back(points[v]);
        f.positions.push_back(points[t.vertices[0]]);
        orient_last_ring(f.positions, 4);
    }
    return f;
}

Feature multi_line_feature(const tev_geometry::LineMesh& lines) {
    Feature f = named_feature(lines.metadata);
    auto strings = tev_geometry::buffered_geometry::mesh::linestrings(lines);
    // The text must be exactly "polygon"; another spelling, or an attribute that is not text,
    // gives line strings.
    const auto& shape = tev_geometry::attribute_lookup(lines.metadata.attributes,
                                                       tev_geometry::ObjectAttributeKey::Kind::ShapeType);
    const auto* shape_text = std::get_if<std::string>(&shape);
    if (shape_text != nullptr && *shape_text == "polygon") {
        // The line strings stay as they are until a ring has been found.
        std::vector<std::vector<Point>> taken = strings;
        std::vector<rings::Ring> closed;
        // The cursor carries the search position from one call to the next, so it must live
        // outside the loop.
        std::size_t cursor = 0;
        while (auto ring = rings::next_closed_ring(taken, cursor)) closed.push_back(std::move(*ring));
        // Without a closed ring the function falls through to the line strings at its end, which
        // is why the search worked on a copy.
        if (!closed.empty()) {
            auto organised = rings::organise_rings(std::move(closed));
            if (organised.skipped > 0) {
                TEV_INFO(kGeoJsonTarget, "Rings without area left out of a polygon",
                         tev_helper::log::field("feature", lines.metadata.name),
                         tev_helper::log::field("rings", organised.skipped));
            }
            // When organise_rings leaves no polygon, for instance because no ring has an area, the
            // feature becomes line strings as well.
            if (!organised.polygons.empty()) {
                // One square with one hole becomes a Polygon with counts {5, 5}. With a second
                // square without a hole it is a MultiPolygon with counts {5, 5, 5} and rings {2,
                // 1}.
                f.type = organised.polygons.size() == 1 ? GeometryType::Polygon : GeometryType::MultiPolygon;
                std::size_t ring_count = 0;
                std::size_t position_count = 0;
                for (const auto& polygon : organised.polygons) {
                    ring_count += polygon.size();
                    for (const auto& ring : polygon) position_count += ring.size();
                }
                f.counts.reserve(ring_count);
                f.positions.reserve(position_count);
                f.rings.reserve(organised.polygons.size());
                for (const auto& polygon : organised.polygons) {
                    append_lines(f, polygon);
                    f.rings.push_back(polygon.size());
                }
                // A Polygon has its rings directly under "coordinates", so the counts alone
                // describe it; `rings` is kept for MultiPolygon.
                if (f.type == GeometryType::Polygon) f.rings.clear();
                return f;
            }
        }
    }
    f.type = GeometryType::MultiLineString;
    append_lines(f, strings);
    return f;
}

namespace {

Feature box_edges_feature(const tev_geometry::BufferedVoxet& grid) {
    Feature f = named_feature(grid.metadata);
    f.type = GeometryType::MultiLineString;
    const auto& lo = grid.bounds.lower;
    const auto& hi = grid.bounds.upper;
    const auto& o = grid.orientation;
    // The box starts at its lower bounds, not at the grid's origin: with lo = (2, 0, 0) the first
    // corner is the origin plus two steps along u.
    const Point p = add(add(add(grid.metadata.origin, o.u_direction, static_cast<double>(lo.x)), o.v_direction,
                            static_cast<double>(lo.y)),
                        o.w_direction, static_cast<double>(lo.z));
    // The bounds become doubles before the subtraction, so the difference cannot overflow an
    // integer. These extents are counts of steps: 10 steps with u = (25, 0, 0) make an edge of
    // 250.
    const double a = std::fabs(static_cast<double>(hi.x) - static_cast<double>(lo.x));
    const double b = std::fabs(static_cast<double>(hi.y) - static_cast<double>(lo.y));
    const double c = std::fabs(static_cast<double>(hi.z) - static_cast<double>(lo.z));
    // c1, c2 and c3 lie one extent from c0 along u, v and w; c4 is u and v, c5 is u and w, c6 is v
    // and w, and c7 is the corner opposite c0.
    const Point c0 = p;
    const Point c1 = add(p, o.u_direction, a);
    const Point c2 = add(p, o.v_direction, b);
    const Point c3 = add(p, o.w_direction, c);
    const Point c4 = add(c1, o.v_direction, b);
    const Point c5 = add(c1, o.w_direction, c);
    const Point c6 = add(c2, o.w_direction, c);
    const Point c7 = add(c4, o.w_direction, c);
    // Consecutive pairs are edges, 12 pairs from 24 positions, and each corner appears in three of
    // them. Keep the pairs intact when changing the order, as the counts of 2 cut the list by
    // position.
    f.positions = {c0, c1, c0, c2, c0, c3, c1, c4, c2, c4, c1, c5,
                   c2, c6, c4, c7, c3, c5, c3, c6, c5, c7, c6, c7};
    f.counts.assign(12, 2);
    return f;
}

} // namespace

Feature elevation_grid_feature(const tev_geometry::BufferedVoxet& grid) {
    Feature f = named_feature(grid.metadata);
    f.type = GeometryType::MultiPolygon;
    // write_features reports a grid without values as an error before it calls this; the invariant
    // guards direct calls.
    tev_helper::invariant(grid.elevation.has_value(), "It's a elevation grid");
    const auto& values = grid.elevation->values;
    const auto& missing = grid.elevation->missing;
    const auto& lo = grid.bounds.lower;
    const auto& hi = grid.bounds.upper;
    // These are numbers of samples along each axis, the upper bound being exclusive: bounds 0 to 3
    // hold the samples 0, 1 and 2.
    const auto ni = static_cast<std::uint64_t>(std::llabs(hi.x - lo.x));
    const auto nj = static_cast<std::uint64_t>(std::llabs(hi.y - lo.y));
    // An empty extent gives a feature without polygons and keeps the divisions and remainders
    // below from dividing by zero.
    if (ni == 0 || nj == 0) return f;
    const std::uint64_t layer = ni * nj;
    const auto& o = grid.orientation;
    // A ring joins four samples, each with its height: its corners are the
    // samples' positions, the centres of their cells.
    auto position = [&](std::int64_t i, std::int64_t j, std::int64_t k, std::uint64_t n) {
        const Point q = tev_geometry::sample_position(grid.metadata.origin, o, {i, j, k});
        // The height comes from the sample value; the z of the grid position is dropped.
        return Point{q.x, q.y, values[n]};
    };
    // The size test comes first, so the missing mask is not asked about an index beyond the
    // values.
    auto present = [&](std::uint64_t n) { return n < values.size() && !missing.get(n); };
    // Samples run along i first, then j, then k, and each n stands for the cell whose lowest
    // corner it is. With ni = 3 and nj = 2, n = 1 gives i = 1, j = 0 and the corners 1, 2, 5, 4,
    // while n = 2 to 5 start no cell.
    for (std::uint64_t n = 0; n < values.size(); ++n) {
        const std::uint64_t in_layer = n % layer;
        const auto i = lo.x + static_cast<std::int64_t>(in_layer % ni);
        const auto j = lo.y + static_cast<std::int64_t>(in_layer / ni);
        const auto k = lo.z + static_cast<std::int64_t>(n / layer);
        // The last column and row have no neighbour to close a cell; without this test n + 1 would
        // be the first sample of the next row.
        if (i + 1 >= hi.x || j + 1 >= hi.y) continue;
        // One missing sample removes each cell it is a corner of, up to four.
        if (!present(n) || !present(n + 1) || !present(n + ni) || !present(n + ni + 1)) continue;
        f.positions.push_back(position(i, j, k, n));
        f.positions.push_back(position(i + 1, j, k, n + 1));
        f.positions.push_back(position(i + 1, j + 1, k, n + ni + 1));
        f.positions.push_back(position(i, j + 1, k, n + ni));
        // After four pushes, size - 4 is the cell's first corner; repeating it closes the ring.
        f.positions.push_back(f.positions[f.positions.size() - 4]);
        // The walk along i and then j runs clockwise when the grid's u and v directions are
        // left-handed in the x-y plane, so it has to be checked.
        orient_last_ring(f.positions, 5);
        f.counts.push_back(5);
        f.rings.push_back(1);
    }
    return f;
}

// ---------------------------------------------------------------- text

void write_feature(JsonTextWriter& json, const Feature& feature) {
    // Write errors are not returned here: the JSON writer remembers them, and callers ask through
    // `written` or `finish`.
    json.begin_object();
    json.key("type");
    json.string("Feature");
    json.key("geometry");
    json.begin_object();
    json.key("type");
    json.string(type_name(feature.type));
    json.key("coordinates");
    json.begin_array();
    const auto& pos = feature.positions;
    // Index of the next unwritten position; it runs through the whole feature and is not reset per
    // ring or polygon.
    std::size_t at = 0;
    switch (feature.type) {
    case GeometryType::MultiPoint:
        for (const Point& p : pos) write_position(json, p);
        break;
    case GeometryType::MultiLineString:
    case GeometryType::Polygon:
        // A line string of a multi-line and a ring of a polygon nest alike: one array of positions
        // directly inside "coordinates".
        for (auto n : feature.counts) at = write_positions(json, pos, at, n);
        break;
    case GeometryType::MultiPolygon: {
        std::size_t ring = 0;
        for (auto rings_in_polygon : feature.rings) {
            json.begin_array();
            // `ring` also runs on across polygons. With rings {2, 1} and counts {5, 5, 5} the
            // first polygon takes positions 0 to 9 and the second 10 to 14.
            for (std::uint64_t r = 0; r < rings_in_polygon; ++r) at = write_positions(json, pos, at, feature.counts[ring++]);
            json.end_array();
        }
        break;
    }
    }
    json.end_array();
    json.end_object();
    json.key("id");
    json.string(feature.id);
    json.key("properties");
    if (!feature.properties) {
        json.null();
    } else {
        json.begin_object();
        for (const auto& [name, value] : *feature.properties) {
            json.key(name);
            // The final branch takes whatever is not matched before it, today the boolean alone. A
            // new alternative in PropertyValue needs a branch ahead of it.
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if constexpr (std::is_same_v<V, std::monostate>) {
                        json.null();
                    } else if constexpr (std::is_same_v<V, std::int64_t>) {
                        json.integer(v);
                    } else if constexpr (std::is_same_v<V, double>) {
                        json.number(v);
                    } else if constexpr (std::is_same_v<V, std::string>) {
                        json.string(v);
                    } else {
                        json.boolean(v);
                    }
                },
                value);
        }
        json.end_object();
    }
    json.end_object();
}

// ---------------------------------------------------------------- writer

struct GeoJsonWriter::State {
    // Filled only when positions must be transformed; empty for no reference and for coordinates
    // already in EPSG:4326.
    std::optional<srs::SrsDescription> srs;
    // The positions are longitudes and latitudes (WGS 84 given, or the
    // system's taken there).
    bool degrees = false;
    // One per kind of z axis (height, time), made when first needed.
    std::shared_ptr<tev_geometry::PointTransformation> to_wgs84[2];
    // Set by `begin`; `add` and `write_json` insist on it.
    std::optional<std::string> name;
    // Features taken so far. The step from 1 to 2 is the one that opens the document.
    std::uint64_t count = 0;
    // The first feature waits: alone it is the document, otherwise the
    // first member of the collection.
    std::optional<Feature> first;
    // Null until the document has been opened, which is also how write_json tells whether add
    // began a collection.
    std::unique_ptr<JsonTextWriter> json;
    // The name the open document was asked for under (a later `begin`
    // does not move a document that has begun).
    std::string open_name;
};

GeoJsonWriter::GeoJsonWriter(std::optional<srs::SrsDescription> srs) : state_(std::make_unique<State>()) {
    // Must be read before `srs` is moved from below. EPSG:25832 sets both members, EPSG:4326 only
    // `degrees`, and no reference leaves both at their defaults.
    state_->degrees = srs && !is_unset(*srs);
    if (srs && !is_unset(*srs) && !is_wgs84(*srs)) state_->srs = std::move(srs);
}
// The moves and the destructor are defined here because State is incomplete in the header and
// unique_ptr needs the full type to delete it. A moved-from writer has no state and may only be
// assigned to or destroyed.
GeoJsonWriter::GeoJsonWriter(GeoJsonWriter&&) noexcept = default;
GeoJsonWriter& GeoJsonWriter::operator=(GeoJsonWriter&&) noexcept = default;
GeoJsonWriter::~GeoJsonWriter() = default;

// Opens nothing: the name is merely stored, and the file is created once its shape is known. The
// files are handed back as they came.
FileWriter GeoJsonWriter::begin(FileWriter files, std::string name) {
    state_->name = std::move(name);
    return files;
}

namespace {

// On failure `json` stays null, so no half-open document is left behind. The returned pointer is
// borrowed; the caller's unique_ptr owns the writer.
Result<JsonTextWriter*> open_document(std::unique_ptr<JsonTextWriter>& json, FileWriter& files, const std::string& name) {
    auto file = files.file_for_single_extension(name, "json");
    if (!file) return std::unexpected(std::move(file.error()));
    // The callback keeps its own hold on the stream, so this writer has to be dropped before the
    // file's entry is closed.
    json = std::make_unique<JsonTextWriter>(
        tev_helper::JsonMode::pretty, tev_helper::JsonExponent::bare,
        [stream = file->stream](std::string_view text) { return stream->write(text); });
    return json.get();
}

// Looks at the remembered failure after a whole feature instead of after each token; flush is
// called here to obtain the error itself.
Result<void> written(JsonTextWriter& json, const std::string& name) {
    if (!json.failed()) return {};
    auto done = json.flush();
    return std::unexpected(std::move(done.error()).context(fmt::format("while writing {}.json", name)));
}

} // namespace

Result<void> GeoJsonWriter::add(FileWriter& files, Feature feature) {
    State& s = *state_;
    tev_helper::invariant(s.name.has_value(), "It's set");
    // No file is touched for the first feature, since the text before it depends on whether
    // another follows.
    if (s.count == 0) {
        s.first = std::move(feature);
        s.count = 1;
        return {};
    }
    // The second feature opens the collection, writes the held one and then itself; from the third
    // on, features are simply appended. If opening fails, the count stays at 1 and the held
    // feature is kept.
    if (s.count == 1) {
        auto json = open_document(s.json, files, *s.name);
        if (!json) return std::unexpected(std::move(json.error()));
        // Fixes the name that closing and error texts use, whatever `begin` is told afterwards.
        s.open_name = *s.name;
        s.json->begin_object();
        s.json->key("type");
        s.json->string("FeatureCollection");
        s.json->key("features");
        s.json->begin_array();
        write_feature(*s.json, *s.first);
        s.first.reset();
    }
    ++s.count;
    write_feature(*s.json, feature);
    return written(*s.json, s.open_name);
}

// The caller keeps its geometry, so point sets are copied.
Result<void> GeoJsonWriter::write_geometry(FileWriter& files, const BufferedGeometry& geometry) {
    return write_features(files, geometry, false);
}

Result<void> GeoJsonWriter::write_features(FileWriter& files, const BufferedGeometry& geometry, bool owned) {
    report_no_place(files, "a GeoJSON feature holds its part's geometry and its attributes as properties, not its "
                           "vertex or cell values");
    // Every index first: a bad one found half way would leave a document
    // with part of the collection in it.
    if (auto r = tev_geometry::check_element_points(geometry); !r) return r;
    // Grid parts over one grid (a node part beside a cell part) are one
    // grid, one feature: not two features of the same nodes.
    std::optional<BufferedGeometry> joined;
    // For a geometry that is not a collection the pointer is null and joining is skipped.
    if (const auto* c = geometry.kind() == GeometryKind::SubdividedGeometry ? geometry.get_if<GeometryKind::SubdividedGeometry>()
                                                                            : geometry.get_if<GeometryKind::Profile>()) {
        const auto grids = std::count_if(c->parts.begin(), c->parts.end(), [](const BufferedGeometry& p) {
            return p.kind() == GeometryKind::Voxet || p.kind() == GeometryKind::SGrid ||
                   p.kind() == GeometryKind::ElevationGrid || p.kind() == GeometryKind::Segy3D;
        });
        // With one grid or none there is nothing to join, and the walk uses the given geometry
        // directly.
        if (grids > 1) {
            auto parts = tev_geometry::parts_with_grids_joined(*c, {"GeoJSON", "geojson", files.column_ledger()});
            if (!parts) return std::unexpected(std::move(parts).error());
            // A profile becomes a subdivided geometry here; the walk below treats both alike. The
            // result must live until the walk ends, as the pending list points into it.
            joined = BufferedGeometry::make<GeometryKind::SubdividedGeometry>(
                tev_geometry::ReadableSubdividedGeometry{c->metadata, std::move(*parts)});
        }
    }
    // Collections: their parts depth first, from a list rather than by
    // recursion, so that any depth of nesting runs on a shallow stack.
    std::vector<const BufferedGeometry*> pending{joined ? &*joined : &geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        Feature feature;
        bool temporal = false;
        switch (g->kind()) {
        case GeometryKind::Profile:
        case GeometryKind::SubdividedGeometry: {
            const auto* c = g->kind() == GeometryKind::Profile ? g->get_if<GeometryKind::Profile>()
                                                               : g->get_if<GeometryKind::SubdividedGeometry>();
            const auto& parts = c->parts;
            // Pushed in reverse because the list is emptied from its back: parts A, B, C go in as
            // C, B, A, so A and everything below it comes out before B.
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(&*it);
            // A collection yields no feature of its own, so the coordinate steps below do not
            // apply; an empty one adds nothing.
            continue;
        }
        case GeometryKind::PointSet: {
            const auto& set = *g->get_if<GeometryKind::PointSet>();
            feature = named_feature(set.metadata);
            // A geometry the writer owns gives its points to the feature:
            // the held first feature is then no second copy of a large set.
            if (owned) {
                // The list holds const pointers, hence the cast. It is reached only through
                // write_boxed, which received the geometry by value, and nothing below reads the
                // emptied points again.
                feature.positions = std::move(const_cast<tev_geometry::BufferedPointSet&>(set).points);
            } else {
                feature.positions = set.points;
            }
            temporal = set.metadata.temporal_z_axis;
            break;
        }
        case GeometryKind::SGrid: {
            const auto& grid = *g->get_if<GeometryKind::SGrid>();
            feature = named_feature(grid.metadata);
            // Each grid node becomes one position of a MultiPoint; cells are not written.
            feature.positions.assign(grid.points.begin(), grid.points.end());
            temporal = grid.metadata.temporal_z_axis;
            break;
        }
        case GeometryKind::Tin: {
            const auto& tin = *g->get_if<GeometryKind::Tin>();
            feature = tin_feature(tin);
            temporal = tin.metadata.temporal_z_axis;
            break;
        }
        case GeometryKind::Tetrahedral: {
            const auto& solid = *g->get_if<GeometryKind::Tetrahedral>();
            // Reduces the solid to a triangle mesh of faces, so the TIN path writes it.
            auto faces = tev_geometry::buffered_geometry::mesh::dedup_and_rebuild(solid);
            if (!faces) return std::unexpected(std::move(faces.error()));
            feature = tin_feature(*faces);
            temporal = solid.metadata.temporal_z_axis;
            break;
        }
        case GeometryKind::MultiLine: {
            const auto& lines = *g->get_if<GeometryKind::MultiLine>();
            feature = multi_line_feature(lines);
            temporal = lines.metadata.temporal_z_axis;
            break;
        }
        case GeometryKind::Segy2D: {
            const auto& lines = *g->get_if<GeometryKind::Segy2D>();
            feature = multi_line_feature(lines);
            temporal = lines.metadata.temporal_z_axis;
            break;
        }
        case GeometryKind::Voxet:
        case GeometryKind::Segy3D: {
            const auto& grid = g->kind() == GeometryKind::Voxet ? *g->get_if<GeometryKind::Voxet>()
                                                                : *g->get_if<GeometryKind::Segy3D>();
            feature = box_edges_feature(grid);
            temporal = grid.metadata.temporal_z_axis;
            break;
        }
        case GeometryKind::ElevationGrid: {
            const auto& grid = *g->get_if<GeometryKind::ElevationGrid>();
            // Returned as an ordinary error, because the conversion below would treat missing
            // values as a broken invariant.
            if (!grid.elevation) return tev_helper::failf("The elevation grid {} has no elevation values", grid.metadata.name);
            feature = elevation_grid_feature(grid);
            temporal = grid.metadata.temporal_z_axis;
            break;
        }
        }
        // RFC 7946 positions are numbers: a NaN or an infinity has no text
        // there (null would make the position unreadable to every peer).
        for (const Point& p : feature.positions) {
            for (const double v : {p.x, p.y, p.z}) {
                if (!std::isfinite(v)) {
                    return tev_helper::failf("GeoJSON cannot store the non-finite coordinate {} of {}",
                                             tev_helper::number_text(v), g->metadata().name);
                }
            }
        }
        if (state_->srs) {
            // A reference into the state, so the transformation made below is kept and serves
            // later features with the same kind of z axis.
            auto& t = state_->to_wgs84[temporal ? 1 : 0];
            if (!t) {
                // WGS 84 with its height axis, as KML places positions: a
                // source of two dimensions keeps its heights as given.
                auto target = srs::spatial_ref_from_definition(srs::SrsDescription{"WGS 84", "EPSG", "4979", {}, {}});
                if (!target) return std::unexpected(std::move(target.error()));
                auto made = tev_geometry::transformation_from_definitions(*state_->srs, std::move(*target), temporal);
                if (!made) return std::unexpected(std::move(made.error()));
                t = std::make_shared<tev_geometry::GdalTransformation>(std::move(*made));
            }
            // Replaces the positions in place, and comes after the finite check so that a bad
            // input is reported with its original value.
            if (auto moved = tev_geometry::transform_point_list(*t, feature.positions); !moved) {
                return std::unexpected(std::move(moved.error()).context(
                    fmt::format("while turning the coordinates of {} into WGS 84", feature.id)));
            }
        }
        // Applies also to EPSG:4326 input, which was not transformed and may carry such longitudes
        // itself.
        if (state_->degrees) {
            // Longitudes in [-180°, 180°], as RFC 7946 readers take them (a
            // grid on 0–360° longitudes lies beyond 180°).
            for (Point& p : feature.positions) {
                if (std::abs(p.x) > 180.0 && std::isfinite(p.x)) {
                    // fmod keeps the sign of its dividend, so a negative remainder needs 360
                    // added. 190 gives 10 and becomes -170; -190 gives -10, then 350, and becomes
                    // 170. Exactly 180 and -180 do not get here and stay as they are.
                    const double w = std::fmod(p.x + 180.0, 360.0);
                    p.x = (w < 0 ? w + 360.0 : w) - 180.0;
                }
            }
        }
        // The first failure ends the walk; parts still pending are not converted.
        if (auto added = add(files, std::move(feature)); !added) return added;
    }
    return {};
}

// Nothing is awaited inside, so the work runs through without suspending. The geometry belongs to
// this coroutine, which is what allows `owned` to be true.
asio::awaitable<Result<FileWriter>> GeoJsonWriter::write_boxed(FileWriter files, BufferedGeometry geometry) {
    if (auto r = write_features(files, geometry, true); !r) co_return std::unexpected(std::move(r.error()));
    co_return files;
}

// Takes the writer by value: the document can be ended once, and the state goes away on every
// return.
Result<void> write_json(GeoJsonWriter writer, FileWriter& files) {
    GeoJsonWriter::State& s = *writer.state_;
    tev_helper::invariant(s.name.has_value(), "It's set");
    // No open document means that at most one feature arrived, so its shape is decided here: the
    // lone feature itself, or a collection with an empty array.
    if (!s.json) {
        auto json = open_document(s.json, files, *s.name);
        if (!json) return std::unexpected(std::move(json.error()));
        s.open_name = *s.name;
        if (s.first) {
            write_feature(*s.json, *s.first);
        } else {
            s.json->begin_object();
            s.json->key("type");
            s.json->string("FeatureCollection");
            s.json->key("features");
            s.json->begin_array();
            s.json->end_array();
            s.json->end_object();
        }
    } else {
        // Closes the "features" array and the object that add opened with the second feature.
        s.json->end_array();
        s.json->end_object();
    }
    // Must come before the reset: it ends the text and reports write errors that have not surfaced
    // yet, which would otherwise be lost with the writer.
    if (auto done = s.json->finish(); !done) {
        return std::unexpected(std::move(done.error()).context(fmt::format("while writing {}.json", s.open_name)));
    }
    s.json.reset();  // lets go of the stream before its entry closes
    // Uses the name the file was opened under; a `begin` after the second feature changes `name`
    // but not this entry.
    return files.close_entry(s.open_name, "json");
}

// ---------------------------------------------------------------- entries

namespace {

// Holds nothing but the reference and is shared as const, so calls have no document state in
// common.
class GeoJsonBoxed final : public BoxedWriter<BufferedGeometry>::Interface {
public:
    explicit GeoJsonBoxed(std::optional<srs::SrsDescription> srs) : srs_(std::move(srs)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(GeoJsonBoxed); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        // Every file starts from an empty writer named after the geometry
        // handed in (a collection's own name).
        GeoJsonWriter writer(srs_);
        // The name has to be read before the geometry is moved into the next call.
        files = writer.begin(std::move(files), geometry.metadata().name);
        auto written = co_await writer.write_boxed(std::move(files), std::move(geometry));
        if (!written) co_return std::unexpected(std::move(written.error()));
        files = std::move(*written);
        if (auto r = write_json(std::move(writer), files); !r) co_return std::unexpected(std::move(r.error()));
        co_return files;
    }

private:
    std::optional<srs::SrsDescription> srs_;
};

// Keeps one writer across calls, so their features collect in one document. The order is
// begin_archive, then write_boxed as often as needed, then finish.
class GeoJsonArchive final : public MultigeometryWriter {
public:
    explicit GeoJsonArchive(std::optional<srs::SrsDescription> srs) : writer_(std::move(srs)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(GeoJsonArchive); }
    // Kinds may be mixed within one collection, so there is nothing to prepare or refuse.
    Result<void> set_geometry_kind(GeometryKind) override { return {}; }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        return writer_.begin(std::move(files), std::string(name));
    }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        co_return co_await writer_.write_boxed(std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override {
        // Moves the writer out, so neither a further write nor a second finish may follow.
        co_return write_json(std::move(writer_), files);
    }

private:
    GeoJsonWriter writer_;
};

} // namespace

BoxedWriter<BufferedGeometry> boxed_geojson_writer(std::optional<srs::SrsDescription> srs) {
    return BoxedWriter<BufferedGeometry>(std::make_shared<const GeoJsonBoxed>(std::move(srs)));
}

std::unique_ptr<MultigeometryWriter> multigeometry_geojson_writer(std::optional<srs::SrsDescription> srs) {
    return std::make_unique<GeoJsonArchive>(std::move(srs));
}

} // namespace tev_writers::geojson
