/*
 * Reduces a geometry to a point set or a triangle mesh, describes it in one `Layer`, and turns
 * that into JSON documents and a binary buffer packed in a zip archive. `I3sWriter::write` drives
 * the steps: `layer_geometry` converts or refuses, checks and the box follow, `write_resources`
 * deflates each resource into a scratch file, and `write_package` copies those files into the
 * archive. The extent, the spheres, the feature position and the vertex origin derive from the
 * layer's one box, so they agree. Sizes and CRCs are gathered while members are written, because
 * the archive puts them in front of the data.
 */
#include "tev_writers/i3s.hpp"

#include "tev_geometry/grid_parts.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <system_error>
#include <typeindex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <ogr_srs_api.h>
#include <zlib.h>

#include "tev_geometry/collection.hpp"
#include "tev_geometry/primitive_based/primitives.hpp"
#include "tev_geometry/s_grid_ops.hpp"
#include "tev_helper/gdal_helper.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_helper/log.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper.hpp"

namespace tev_writers::i3s {

static_assert(std::endian::native == std::endian::little, "the buffers are written in memory order");

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Point;
using tev_helper::Result;
namespace we = writer_error;

namespace i3s_writer {

constexpr const char* kTarget = "tev_writers::i3s";
constexpr std::size_t kBlock = 1 << 16;
// The largest value a 32-bit size or offset field of the archive can hold. `GzipMember::emit`
// tests entry sizes against it, `write_package` the offsets and the central directory.
constexpr std::uint64_t kZipLimit = 0xFFFF'FFFFULL;

// ---------------------------------------------------------------- numbers and texts

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
// Like its siblings, appends the value's bytes as they lie in memory; the little-endian assertion
// above is what makes this the byte order of the gzip, zip and geometry formats.
void put_u64(std::string& out, std::uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }
void put_f32(std::string& out, float v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void put_u16(std::string& out, std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); }

void json_double(std::string& out, double v) { tev_helper::append_json_number(out, v, tev_helper::JsonExponent::signed_plus); }
void json_doubles(std::string& out, std::initializer_list<double> values) {
    out += '[';
    bool first = true;
    for (const double v : values) {
        if (!first) out += ',';
        first = false;
        json_double(out, v);
    }
    out += ']';
}

// Blocks of bytes to a sink: one call per 64 KiB, not per value.
class Blocks {
public:
    // Keeps a reference to the sink, so the sink must outlive this object. The spare 512 bytes
    // take what one step appends past the block size before `maybe_flush` is called, which avoids
    // a reallocation.
    explicit Blocks(const ByteSink& sink) : sink_(sink) { text.reserve(kBlock + 512); }
    std::string text;
    // Called after a whole value, triangle or point has been appended, so a block may run somewhat
    // over 64 KiB. The destructor does not flush: a builder must end with `flush()` or its last
    // bytes are lost.
    Result<void> maybe_flush() {
        if (text.size() < kBlock) return {};
        return flush();
    }
    Result<void> flush() {
        if (text.empty()) return {};
        auto r = sink_(text);
        // Cleared even when the sink failed; the capacity stays for the next block.
        text.clear();
        return r;
    }

private:
    const ByteSink& sink_;
};

// ---------------------------------------------------------------- layer

struct Layer {
    std::string name;
    std::string wkt;
    // Set from the points once they are known to be finite, and not changed afterwards; the
    // documents and the geometry buffer both read it.
    LayerBox box;
    bool points = false; // a point layer, else "3DObject"
    bool geographic = false; // the vertex CRS is geographic (longitude, latitude)
    std::uint64_t count = 0; // points, or triangles
    // Centre and radius of the sphere around the box, the radius being half the diagonal. A box
    // from (0, 0, 0) to (2, 3, 6) has the diagonal sqrt(4 + 9 + 36) = 7 and gives {1, 1.5, 3,
    // 3.5}.
    std::array<double, 4> sphere() const {
        const double dx = box.max[0] - box.min[0];
        const double dy = box.max[1] - box.min[1];
        const double dz = box.max[2] - box.min[2];
        return {(box.min[0] + box.max[0]) * 0.5, (box.min[1] + box.max[1]) * 0.5, (box.min[2] + box.max[2]) * 0.5,
                0.5 * std::sqrt((dx * dx + dy * dy) + dz * dz)};
    }
};

// No points give the all-zero box, not an inverted infinite one. The comparisons pass over a NaN
// without a trace, so `check_finite` has to run first.
LayerBox box_of(std::span<const Point> points) {
    LayerBox b;
    if (points.empty()) return b;
    for (int k = 0; k < 3; ++k) {
        // Starting from the infinities lets the first point set both ends, whatever its sign.
        b.min[k] = std::numeric_limits<double>::infinity();
        b.max[k] = -std::numeric_limits<double>::infinity();
    }
    for (const auto& p : points) {
        const double c[3] = {p.x, p.y, p.z};
        for (int k = 0; k < 3; ++k) {
            b.min[k] = std::min(b.min[k], c[k]);
            b.max[k] = std::max(b.max[k], c[k]);
        }
    }
    return b;
}

// Stops at the first bad point and names its index. Infinity and NaN have no JSON number, and they
// would spoil the box that the other values are derived from.
Result<void> check_finite(std::span<const Point> points, const std::string& name) {
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        const auto& p = points[i];
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) {
            return tev_helper::failf("Point {} of {} has a coordinate that is not a finite number", i, name);
        }
    }
    return {};
}

// The layer's colour: the first colour-valued attribute, whatever its key;
// red in the lowest byte.
std::uint32_t feature_colour(const BufferedGeometry& g) {
    auto byte = [](float c) -> std::uint32_t {
        const float v = c * 255.0F;
        // Written as a negation so that NaN lands here as well as zero and negatives. Together
        // with the upper clamp it keeps the cast in range, since converting an out-of-range float
        // to an integer is undefined. The cast truncates: 0.5 gives 127.5 and so 127.
        if (!(v > 0.0F)) return 0;
        if (v >= 255.0F) return 255;
        return static_cast<std::uint32_t>(v);
    };
    for (const auto& entry : g.attributes()) {
        if (const auto* c = std::get_if<tev_geometry::Color>(&entry.get().second)) {
            return byte(c->r) | (byte(c->g) << 8) | (byte(c->b) << 16) | (byte(c->a) << 24);
        }
    }
    // Without a colour attribute the layer gets red 60, green 120, blue 180 and alpha 200.
    return 60U | (120U << 8) | (180U << 16) | (200U << 24);
}

// The geometry as the point set or triangle mesh the layer is made of;
// every refusal is here, before anything exists.
Result<BufferedGeometry> layer_geometry(BufferedGeometry geometry, tev_geometry::ColumnLedger* ledger) {
    // Each pass replaces a collection by its merged parts or by its first object and looks at the
    // result again, so nested collections open from the outside in until another kind is left.
    for (int depth = 0;; ++depth) {
        const auto kind = geometry.kind();
        if (kind != GeometryKind::Profile && kind != GeometryKind::SubdividedGeometry) break;
        auto* c = kind == GeometryKind::Profile ? geometry.get_if<GeometryKind::Profile>()
                                                : geometry.get_if<GeometryKind::SubdividedGeometry>();
        // A layer holds one geometry: parts of several kinds merge into
        // one kind it takes whatever their order (the others named as left
        // out). Different grids are objects of their own; the layer takes
        // no grid, so the first of them gives the refusal below.
        const bool meshes = std::any_of(c->parts.begin(), c->parts.end(), [](const BufferedGeometry& p) {
            return p.kind() == GeometryKind::PointSet || p.kind() == GeometryKind::Tin ||
                   p.kind() == GeometryKind::Tetrahedral || p.kind() == GeometryKind::MultiLine;
        });
        if (meshes) {
            auto merged = tev_geometry::merge_parts_preferring(
                std::move(*c), {"I3S", "slpk", ledger}, {GeometryKind::Tin, GeometryKind::PointSet, GeometryKind::Tetrahedral});
            if (!merged) return std::unexpected(std::move(merged).error());
            // `c` points into `geometry`, so it must not be used after this assignment; the next
            // pass fetches it again.
            geometry = std::move(*merged);
            continue;
        }
        auto objects = tev_geometry::objects_to_write(std::move(*c), {"I3S", "slpk", ledger});
        if (!objects) return std::unexpected(std::move(objects).error());
        geometry = std::move(objects->front());
        // Bounds the unwrapping: a collection still being opened at depth 65 ends in an error.
        if (depth > 64) {
            return writer_fail(we::UnknownError{"Subdivided Geometry passed to I3S Writer. This writer currently only "
                                                "handles merged geometries."});
        }
    }
    switch (geometry.kind()) {
    case GeometryKind::PointSet:
    case GeometryKind::Tin: return geometry;
    case GeometryKind::Tetrahedral: {
        const auto& solid = *geometry.get_if<GeometryKind::Tetrahedral>();
        // The hull is a new mesh, so the solid's name and attributes are set on it below. The
        // attributes matter later: `feature_colour` looks for the layer's colour among them.
        auto hull = tev_geometry::buffered_geometry::mesh::extract_hull_surface(solid, true, false);
        if (!hull) return std::unexpected(std::move(hull).error());
        hull->metadata.name = solid.metadata.name;
        hull->metadata.attributes = solid.metadata.attributes;
        return BufferedGeometry::make<GeometryKind::Tin>(std::move(*hull));
    }
    case GeometryKind::MultiLine: return writer_fail(we::IncompatibleGeometryError{"MultiLine"});
    case GeometryKind::Segy2D: return writer_fail(we::IncompatibleGeometryError{"Segy2D"});
    case GeometryKind::Voxet:
    case GeometryKind::ElevationGrid:
    case GeometryKind::Segy3D:
        return writer_fail(
            we::UnknownError{"Voxet passed to I3S Writer. This writer currently does not yet handle Voxets."});
    case GeometryKind::SGrid:
        return writer_fail(
            we::UnknownError{"SGrid passed to I3S Writer. This writer currently does not yet handle SGrids."});
    default: break;
    }
    return writer_fail(we::UnknownError{
        "Subdivided Geometry passed to I3S Writer. This writer currently only handles merged geometries."});
}

// ---------------------------------------------------------------- documents

void append_schema(std::string& o) {
    // Describes the binary layout in the order `write_geometry_buffer` writes it: two counts, then
    // position, normal, uv0 and color as separate arrays, then id and face range. A change of
    // order or type there has to be made here and in `mesh_feature_json` too.
    o += R"("defaultGeometrySchema":{"geometryType":"triangles","topology":"PerAttributeArray",)"
         R"("header":[{"property":"vertexCount","type":"UInt32"},{"property":"featureCount","type":"UInt32"}],)"
         R"("ordering":["position","normal","uv0","color"],)"
         R"("vertexAttributes":{"position":{"valueType":"Float32","valuesPerElement":3},)"
         R"("normal":{"valueType":"Float32","valuesPerElement":3},"uv0":{"valueType":"Float32","valuesPerElement":2},)"
         R"("color":{"valueType":"UInt8","valuesPerElement":4}},"featureAttributeOrder":["id","faceRange"],)"
         R"("featureAttributes":{"id":{"valueType":"UInt64","valuesPerElement":1},)"
         R"("faceRange":{"valueType":"UInt32","valuesPerElement":2}}})";
}

// Whether a WKT names a geographic CRS, by GDAL's reading of it; a text
// GDAL cannot read is judged by its outermost keyword.
bool geographic_wkt(const std::string& wkt) {
    // GDAL's complaints about a text it cannot read stay here.
    const tev_helper::gdal_helper::ErrorCapture quiet;
    OGRSpatialReferenceH ref = OSRNewSpatialReference(nullptr);
    if (ref == nullptr) return false;
    bool geographic = false;
    bool read = false;
    // GDAL moves the pointer along as it parses, so it gets a local one and `wkt` itself stays as
    // it is.
    char* text_in = const_cast<char*>(wkt.c_str());
    if (OSRImportFromWkt(ref, &text_in) == OGRERR_NONE) {
        read = true;
        geographic = OSRIsGeographic(ref) != 0;
    }
    // Destroyed before either way out; `geographic` and `read` carry the answer past this point.
    OSRDestroySpatialReference(ref);
    if (read) return geographic;
    // Leading white space is skipped and then the start of the text alone counts. A text starting
    // with PROJCS[ gives false although a GEOGCS[ stands inside it.
    const auto start = wkt.find_first_not_of(" \t\r\n");
    const std::string_view text = start == std::string::npos ? std::string_view{} : std::string_view(wkt).substr(start);
    for (const std::string_view key : {"GEOGCS[", "GEOGCRS[", "GEOGRAPHICCRS["}) {
        if (text.starts_with(key)) return true;
    }
    return false;
}

// The name and the WKT come from outside and go through `append_json_string`, which escapes them;
// the rest is fixed text. Point and mesh layers differ in type, store profile and resource
// pattern, and the schema is added for meshes alone.
std::string scene_layer_json(const Layer& l) {
    std::string o;
    o.reserve(2048 + l.wkt.size() + 2 * l.name.size());
    o += R"({"id":0,"name":)";
    tev_helper::append_json_string(o, l.name);
    o += R"(,"href":"./layers/0","layerType":)";
    o += l.points ? R"("Point")" : R"("3DObject")";
    o += R"(,"spatialReference":{"wkt":)";
    tev_helper::append_json_string(o, l.wkt);
    o += R"(},"alias":)";
    tev_helper::append_json_string(o, l.name);
    o += R"(,"capabilities":["View","Query","Edit"],"store":{"profile":)";
    o += l.points ? R"("points","resourcePattern":["3dNodeIndexDocument","featureData"])"
                  : R"("meshpyramids","resourcePattern":["3dNodeIndexDocument","Geometry"])";
    o += R"(,"rootNode":"./nodes/root","version":"1.6","extent":)";
    // The extent is flat: min x, min y, max x, max y, without the heights.
    json_doubles(o, {l.box.min[0], l.box.min[1], l.box.max[0], l.box.max[1]});
    // "east-north-up" is only valid for a geographic vertex CRS; projected
    // vertices carry normals in their own frame.
    o += l.geographic ? R"(,"normalReferenceFrame":"east-north-up",)" : R"(,"normalReferenceFrame":"vertex-reference-frame",)";
    o += R"("nidEncoding":"application/vnd.esri.i3s.json+gzip; version=1.6",)"
         R"("featureEncoding":"application/vnd.esri.i3s.json+gzip; version=1.6",)"
         R"("geometryEncoding":"application/octet-stream; version=1.6")";
    if (!l.points) {
        o += ',';
        append_schema(o);
    }
    o += R"(},"fields":[]})";
    return o;
}

void append_sphere(std::string& o, const std::array<double, 4>& s) { json_doubles(o, {s[0], s[1], s[2], s[3]}); }

// Builds either of the two nodes. Both carry the same sphere, because the root's one child holds
// the whole geometry. The root returns early with its child list; node "0" goes on to its feature
// and geometry references and its parent.
std::string node_json(const Layer& l, bool root) {
    std::string o;
    o.reserve(512);
    const auto sphere = l.sphere();
    o += root ? R"({"id":"root","level":1,"mbs":)" : R"({"id":"0","level":2,"mbs":)";
    append_sphere(o, sphere);
    o += R"(,"lodSelection":)";
    if (l.points) {
        o += R"([{"metricType":"screenSpaceRelative","maxError":0.0},)"
             R"({"metricType":"distanceRangeFromDefaultCamera","maxError":0.0}])";
    } else if (root) {
        o += R"([{"metricType":"maxScreenThreshold","maxError":0.0}])";
    } else {
        o += R"([{"metricType":"maxScreenThreshold","maxError":)";
        // The node without children gets the largest float as its threshold, while the root above
        // gets 0.
        json_double(o, static_cast<double>(std::numeric_limits<float>::max()));
        o += "}]";
    }
    if (root) {
        o += R"(,"children":[{"id":"0","href":"../0","mbs":)";
        append_sphere(o, sphere);
        o += R"(,"featureCount":1}]})";
        return o;
    }
    // Point features count from 0, the one mesh feature is 1.
    const std::uint32_t first = l.points ? 0U : 1U;
    // The cast loses nothing, as `write` refuses more than 2147483647 points. It also refuses zero
    // points, which keeps the end of the range below from wrapping. Five points give [0,4], a mesh
    // gives [1,1].
    const std::uint32_t n = l.points ? static_cast<std::uint32_t>(l.count) : 1U;
    o += fmt::format(R"(,"featureData":[{{"href":"./features/0","featureRange":[{},{}]}}])", first,
                     static_cast<std::uint32_t>(first + n - 1));
    if (!l.points) o += R"(,"geometryData":[{"href":"./geometries/0"}])";
    o += R"(,"parentNode":{"id":"root","href":"../root","mbs":)";
    append_sphere(o, sphere);
    // A plain literal, not a format string: these two braces close the parent and the document.
    o += "}}";
    return o;
}

// Doubled braces in the format string come out as single ones, so this yields one complete JSON
// member; the caller puts the commas between members.
void append_layout(std::string& o, const char* key, std::uint64_t offset, std::uint64_t count, const char* type,
                   int per) {
    o += fmt::format(R"("{}":{{"byteOffset":{},"count":{},"valueType":"{}","valuesPerElement":{}}})", key, offset,
                     count, type, per);
}

// The byte offsets must match what `write_geometry_buffer` streams. A vertex takes 12 bytes of
// position, 12 of normal, 8 of uv0 and 4 of colour after an 8-byte header. For one triangle, n =
// 3: position at 8, normal at 44, uv0 at 80, color at 104, id at 116 and faceRange at 124, 132
// bytes in total.
std::string mesh_feature_json(const Layer& l) {
    const std::uint64_t p = l.count;
    const std::uint64_t n = 3 * p;
    std::string o;
    o.reserve(1024 + l.name.size());
    o += R"({"featureData":[{"id":1,"position":)";
    json_doubles(o, {(l.box.min[0] + l.box.max[0]) * 0.5, (l.box.min[1] + l.box.max[1]) * 0.5});
    o += R"(,"mbb":)";
    json_doubles(o, {l.box.min[0], l.box.min[1], l.box.min[2], l.box.max[0], l.box.max[1], l.box.max[2]});
    o += R"(,"layer":)";
    tev_helper::append_json_string(o, l.name);
    // The face range is inclusive, so ten triangles give [0,9]. The test for zero keeps the
    // unsigned subtraction from wrapping.
    o += fmt::format(R"(,"geometries":[{{"id":1,"type":"GeometryReference","params":{{"$ref":"/geometryData/1",)"
                     R"("faceRange":[0,{}],"lodGeometry":true}}}}]}}],)",
                     p == 0 ? 0 : p - 1);
    o += R"("geometryData":[{"id":1,"type":"ArrayBufferView","params":{"type":"triangles",)"
         R"("material":"/materialDefinitions/Mat1","vertexAttributes":{)";
    append_layout(o, "position", 8, n, "Float32", 3);
    o += ',';
    append_layout(o, "normal", 8 + 12 * n, n, "Float32", 3);
    o += ',';
    append_layout(o, "uv0", 8 + 24 * n, n, "Float32", 2);
    o += ',';
    append_layout(o, "color", 8 + 32 * n, n, "UInt8", 4);
    o += R"(},"featureAttributes":{)";
    append_layout(o, "id", 8 + 36 * n, 1, "UInt64", 1);
    o += ',';
    append_layout(o, "faceRange", 16 + 36 * n, 1, "UInt32", 2);
    o += "}}}]}";
    return o;
}

// Streams the document point by point, so its text is not held whole in memory. The id is the
// point's index, which agrees with the feature range from 0 in `node_json`.
Result<void> write_point_features(std::span<const Point> points, const ByteSink& sink) {
    Blocks b(sink);
    b.text += R"({"featureData":[)";
    for (std::uint64_t i = 0; i < points.size(); ++i) {
        if (i != 0) b.text += ',';
        b.text += R"({"id":)";
        tev_helper::append_json_unsigned(b.text, i);
        b.text += R"(,"position":)";
        json_doubles(b.text, {points[i].x, points[i].y, points[i].z});
        b.text += '}';
        if (auto r = b.maybe_flush(); !r) return r;
    }
    b.text += R"(],"geometryData":null})";
    return b.flush();
}

// ---------------------------------------------------------------- gzip members and the package

std::uint32_t unix_now() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // The gzip header has 32 bits for the time: a clock before the epoch gives 0, and the cast
    // keeps the low bits of later values.
    return s < 0 ? 0U : static_cast<std::uint32_t>(s);
}

// Reads `errno`, so it has to be called straight after the failed system call, before another call
// can change it.
Result<void> os_error(std::string_view what, const std::filesystem::path& path) {
    return tev_helper::failf("{} {}: {}", what, path.string(), std::strerror(errno));
}

// One resource deflated into a gzip member in a file of its own; the CRC
// and length of the member's bytes are kept for the archive's headers.
class GzipMember {
public:
    struct Done {
        std::string entry;
        std::filesystem::path path;
        std::uint64_t size = 0;
        std::uint32_t crc = 0;
    };

    // `meter`: the write's output room, which the member's bytes in the
    // scratch folder count against as they are written (they lie on the
    // output's disk beside the package made from them).
    static Result<std::unique_ptr<GzipMember>> create(std::filesystem::path path, std::string entry,
                                                      std::shared_ptr<file_writer::OutputMeter> meter) {
        // O_EXCL makes an existing file an error instead of overwriting it. `path` is moved away
        // further down, once the error message no longer needs it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            auto e = os_error("Could not create", path);
            return std::unexpected(std::move(e).error());
        }
        std::unique_ptr<GzipMember> m(new GzipMember(file_writer::RawFile(fd, std::move(meter))));
        m->done_.path = std::move(path);
        m->done_.entry = std::move(entry);
        // The negative window size asks zlib for raw deflate data without a header or trailer of
        // its own. That is why the gzip header is put together here and the trailer in `finish`.
        if (deflateInit2(&m->z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            return tev_helper::fail("Could not encode file as gzip: Could not start encoding of data.");
        }
        // Set after zlib has started, so the destructor does not end a stream that was never
        // begun.
        m->started_ = true;
        std::string head;
        head += "\x1f\x8b\x08";
        // Zero bytes are appended as single characters; inside a string literal the append would
        // stop at them.
        head += '\0';
        put_u32(head, unix_now());
        head += '\0';
        head += '\x03';
        if (auto r = m->emit(head); !r) return std::unexpected(std::move(r).error());
        return m;
    }
    ~GzipMember() {
        if (started_) deflateEnd(&z_);
    }
    // Not copyable, and `create` hands it out by pointer: zlib's state refers back to the address
    // of its `z_stream`, so the object has to stay where it was initialised.
    GzipMember(const GzipMember&) = delete;
    GzipMember& operator=(const GzipMember&) = delete;

    // The CRC and the length taken here cover the bytes before compression and end up in the gzip
    // trailer. `emit` keeps a second pair over the compressed bytes for the archive.
    Result<void> write(std::string_view data) {
        in_crc_ = crc32_z(in_crc_, reinterpret_cast<const Bytef*>(data.data()), data.size());
        in_size_ += data.size();
        // zlib declares its input pointer without const but does not write through it.
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z_.avail_in = 0;
        std::size_t left = data.size();
        while (left > 0 || z_.avail_in > 0) {
            if (z_.avail_in == 0) {
                // `avail_in` is narrower than `size_t`, so long input is fed in pieces of at most
                // 1 GiB: 2.5 GiB go in as 1, 1 and 0.5 GiB. `next_in` is not set again, since
                // deflate advances it itself.
                const std::size_t take = std::min<std::size_t>(left, 1U << 30);
                z_.avail_in = static_cast<uInt>(take);
                left -= take;
            }
            if (auto r = run(Z_NO_FLUSH); !r) return r;
        }
        return {};
    }
    // To be called once, after the last `write`: it drains the compressor, appends the trailer and
    // closes the file.
    Result<Done> finish() {
        z_.avail_in = 0;
        if (auto r = run(Z_FINISH); !r) {
            return writer_fail(we::UnknownError{"Could not encode file as gzip: Could not finalise encoding of data."});
        }
        std::string tail;
        put_u32(tail, static_cast<std::uint32_t>(in_crc_));
        // The gzip trailer holds the length modulo 2^32, so more than 4 GiB of input is allowed as
        // long as the compressed member stays below the limit.
        put_u32(tail, static_cast<std::uint32_t>(in_size_ & 0xFFFF'FFFFULL));
        if (auto r = emit(tail); !r) return std::unexpected(std::move(r).error());
        // A failure to close fails the member, before `write_package` opens the file again by its
        // path.
        if (auto r = out_.close(); !r) return std::unexpected(std::move(r).error());
        // The CRC of the compressed member, not of its content: the archive stores the member as
        // it is, so these are the bytes its header describes.
        done_.crc = static_cast<std::uint32_t>(out_crc_);
        return done_;
    }

private:
    // Zeroing the stream leaves the allocator pointers null, which tells zlib to use its own
    // functions.
    explicit GzipMember(file_writer::RawFile file) : out_(std::move(file)), chunk_(kBlock, '\0') { z_ = z_stream{}; }

    // Calls deflate until it has nothing more to give. The output chunk is reused, so each filling
    // is emitted before the next call overwrites it.
    Result<void> run(int flush) {
        for (;;) {
            z_.next_out = reinterpret_cast<Bytef*>(chunk_.data());
            z_.avail_out = static_cast<uInt>(chunk_.size());
            const int rc = deflate(&z_, flush);
            if (rc == Z_STREAM_ERROR) return tev_helper::fail("deflate failed");
            const std::size_t made = chunk_.size() - z_.avail_out;
            if (made > 0) {
                if (auto r = emit(std::string_view(chunk_.data(), made)); !r) return r;
            }
            // Finishing takes as many rounds as the pending output needs, and Z_STREAM_END alone
            // marks the end. Z_BUF_ERROR is no failure here: the next round offers a fresh chunk.
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return {};
                if (rc != Z_OK && rc != Z_BUF_ERROR) return tev_helper::fail("deflate failed");
                continue;
            }
            // Input used up is not enough to stop: a completely filled chunk may mean that more
            // output is waiting, so one more round is made.
            if (z_.avail_in == 0 && z_.avail_out != 0) return {};
        }
    }
    // The gzip header, the deflated data and the trailer all pass through here, so `done_.size`
    // and `out_crc_` describe the file as it lies on disk. The limit is tested before the bytes
    // are written.
    Result<void> emit(std::string_view bytes) {
        out_crc_ = crc32_z(out_crc_, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
        done_.size += bytes.size();
        if (done_.size > kZipLimit) {
            return tev_helper::failf("The package entry {} passes 4294967295 bytes, the most a package without "
                                     "64-bit sizes holds",
                                     done_.entry);
        }
        return out_.write(bytes);
    }

    z_stream z_;
    bool started_ = false;
    file_writer::OutputStream out_;
    std::string chunk_;
    uLong in_crc_ = crc32(0L, Z_NULL, 0);
    std::uint64_t in_size_ = 0;
    uLong out_crc_ = crc32(0L, Z_NULL, 0);
    Done done_;
};

// The zip date and time fields of a moment (UTC); 1980-01-01 00:00 outside
// their range.
std::pair<std::uint16_t, std::uint16_t> dos_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The year has seven bits counted from 1980, which is `tm_year` 80 to 207. The fallback date
    // has the bits for month 1 and day 1 set, because both count from one.
    if (tm.tm_year < 80 || tm.tm_year > 207) return {0, static_cast<std::uint16_t>((1 << 5) | 1)};
    // Seconds have five bits and are kept in steps of two. 14:30:20 becomes (14 << 11) | (30 << 5)
    // | 10 = 29642.
    const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return {time, date};
}

// Copies the members into a stored zip archive on `out`, in the order
// given.
Result<void> write_package(file_writer::OutputStream& out, const std::vector<GzipMember::Done>& entries,
                           const std::string& metadata) {
    // One stamp serves all entries, so the local and the central header of an entry agree.
    const auto [time, date] = dos_time(std::time(nullptr));
    std::string central;
    std::uint64_t offset = 0;
    std::string head;
    std::vector<char> copy(1 << 20);
    // Writes either form of an entry's header. The two share their fields from the needed version
    // to the extra length; the central form has the maker's version in front and the attributes
    // and offset behind.
    auto header = [&](std::string& h, bool local, std::string_view name, std::uint32_t crc, std::uint64_t size,
                      std::uint64_t at) {
        put_u32(h, local ? 0x04034b50U : 0x02014b50U);
        if (!local) put_u16(h, (3U << 8) | 20U); // made on Unix
        put_u16(h, 20);                             // version needed
        put_u16(h, 0);                              // flags
        put_u16(h, 0);                              // stored
        put_u16(h, time);
        put_u16(h, date);
        put_u32(h, crc);
        // Written twice, as compressed and as uncompressed size: a stored entry has the same
        // length in both.
        put_u32(h, static_cast<std::uint32_t>(size));
        put_u32(h, static_cast<std::uint32_t>(size));
        put_u16(h, static_cast<std::uint16_t>(name.size()));
        put_u16(h, 0); // extra
        if (!local) {
            put_u16(h, 0);                // comment
            put_u16(h, 0);                // disk
            put_u16(h, 0);                // internal attributes
            put_u32(h, 0100644U << 16U);  // a regular file, rw-r--r--
            put_u32(h, static_cast<std::uint32_t>(at));
        }
        h += name;
    };
    // Writes the local header at once and collects the central one for the end of the archive. The
    // caller must then write exactly `size` bytes, as `offset` already counts them. The first
    // local header takes 30 bytes plus 13 for "metadata.json"; with 100 bytes of metadata the next
    // entry starts at 143.
    auto add = [&](std::string_view name, std::uint32_t crc, std::uint64_t size) -> Result<void> {
        // Tested before the headers are built, because they cast both values to 32 bits.
        if (offset > kZipLimit || size > kZipLimit) {
            return tev_helper::failf("The package passes 4294967295 bytes at {}, the most a package without 64-bit "
                                     "offsets holds",
                                     name);
        }
        head.clear();
        header(head, true, name, crc, size, offset);
        header(central, false, name, crc, size, offset);
        offset += head.size() + size;
        return out.write(head);
    };
    {
        const auto crc = static_cast<std::uint32_t>(
            crc32_z(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(metadata.data()), metadata.size()));
        if (auto r = add("metadata.json", crc, metadata.size()); !r) return r;
        if (auto r = out.write(metadata); !r) return r;
    }
    // Members are copied through one 1 MiB buffer, so their size does not matter for memory.
    for (const auto& e : entries) {
        if (auto r = add(e.entry, e.crc, e.size); !r) return r;
        const int fd = ::open(e.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return os_error("Could not open", e.path);
        file_writer::RawFile in(fd);
        std::uint64_t copied = 0;
        for (;;) {
            const ssize_t got = ::read(in.fd(), copy.data(), copy.size());
            if (got < 0) {
                // A read interrupted by a signal has delivered nothing and is simply repeated.
                if (errno == EINTR) continue;
                return os_error("Could not read", e.path);
            }
            if (got == 0) break;
            copied += static_cast<std::uint64_t>(got);
            if (auto r = out.write(std::string_view(copy.data(), static_cast<std::size_t>(got))); !r) return r;
        }
        // The header with the size is already out, so a member of another length would shift the
        // offsets of what follows.
        if (copied != e.size) return tev_helper::failf("{} changed while it was packed", e.path.string());
    }
    // `offset` now stands at the start of the central directory, which the end record has to name.
    // The last entry may have pushed it past the limit after the test in `add`.
    if (offset > kZipLimit || central.size() > kZipLimit) {
        return tev_helper::fail("The package passes 4294967295 bytes, the most a package without 64-bit offsets holds");
    }
    // The metadata is not among `entries`, hence the one more. A point layer has 5 entries and a
    // mesh layer 6, well within the 16-bit fields.
    const std::uint64_t count = entries.size() + 1;
    std::string end;
    put_u32(end, 0x06054b50U);
    put_u16(end, 0);
    put_u16(end, 0);
    put_u16(end, static_cast<std::uint16_t>(count));
    put_u16(end, static_cast<std::uint16_t>(count));
    put_u32(end, static_cast<std::uint32_t>(central.size()));
    put_u32(end, static_cast<std::uint32_t>(offset));
    put_u16(end, 0);
    if (auto r = out.write(central); !r) return r;
    return out.write(end);
}

// The resources of the layer as gzip members in the working folder, in
// entry-name order ("metadata.json" goes first, unpacked).
Result<std::vector<GzipMember::Done>> write_resources(const Layer& layer, const BufferedGeometry& g,
                                                      const std::filesystem::path& work,
                                                      const std::shared_ptr<file_writer::OutputMeter>& meter) {
    std::vector<GzipMember::Done> done;
    int serial = 0;
    // Takes one resource from start to end: creates a numbered file, lets `body` stream into it,
    // finishes it and records the result. On an error the unfinished file stays in the folder,
    // which `WorkFolder` removes.
    auto member = [&](std::string entry, const std::function<Result<void>(const ByteSink&)>& body) -> Result<void> {
        auto m = GzipMember::create(work / fmt::format("{}.gz", serial++), std::move(entry), meter);
        if (!m) return std::unexpected(std::move(m).error());
        GzipMember& gz = **m;
        const ByteSink sink = [&gz](std::string_view bytes) { return gz.write(bytes); };
        if (auto r = body(sink); !r) return r;
        auto d = gz.finish();
        if (!d) return std::unexpected(std::move(d).error());
        done.push_back(std::move(*d));
        return {};
    };
    // The string is moved into the lambda, which owns it until `member` runs the body; a view of
    // the temporary would dangle if the lambda were kept longer.
    auto text = [](std::string s) { return [s = std::move(s)](const ByteSink& sink) { return sink(s); }; };
    if (auto r = member("3dSceneLayer.json.gz", text(scene_layer_json(layer))); !r) return std::unexpected(std::move(r).error());
    if (auto r = member("nodes/0/3dNodeIndexDocument.json.gz", text(node_json(layer, false))); !r) {
        return std::unexpected(std::move(r).error());
    }
    if (layer.points) {
        // The pointer is not null: `write` set `layer.points` because this same geometry is a
        // point set. Otherwise it is a Tin, the one other kind `layer_geometry` returns.
        const auto& points = g.get_if<GeometryKind::PointSet>()->points;
        auto r = member("nodes/0/features/0.json.gz", [&](const ByteSink& sink) { return write_point_features(points, sink); });
        if (!r) return std::unexpected(std::move(r).error());
    } else {
        if (auto r = member("nodes/0/features/0.json.gz", text(mesh_feature_json(layer))); !r) {
            return std::unexpected(std::move(r).error());
        }
        const auto& mesh = *g.get_if<GeometryKind::Tin>();
        const std::uint32_t colour = feature_colour(g);
        // The box is the one behind the feature document, whose "position" is the x and y of the
        // centre that the vertices here are relative to.
        auto r = member("nodes/0/geometries/0.bin.gz",
                        [&](const ByteSink& sink) { return write_geometry_buffer(mesh, layer.box, colour, sink); });
        if (!r) return std::unexpected(std::move(r).error());
    }
    if (auto r = member("nodes/root/3dNodeIndexDocument.json.gz", text(node_json(layer, true))); !r) {
        return std::unexpected(std::move(r).error());
    }
    return done;
}

// Removes the working folder when the write ends; a folder that cannot be
// removed is reported and does not fail a complete write.
struct WorkFolder {
    std::filesystem::path path;
    ~WorkFolder() {
        // The overload with an error code reports a failure without throwing, which matters in a
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        if (ec) TEV_WARN(kTarget, fmt::format("Could not remove the working folder {}: {}", path.string(), ec.message()));
    }
};

} // namespace i3s_writer

using namespace i3s_writer;

// Makes one pass over the triangles per attribute, always in the same corner order, so that entry
// k of each array belongs to the same vertex. The arrays follow each other without gaps, as the
// offsets in `mesh_feature_json` assume.
Result<void> write_geometry_buffer(const tev_geometry::TinMesh& mesh, const LayerBox& box, std::uint32_t colour,
                                   const ByteSink& sink) {
    const auto& points = mesh.points.get();
    const auto& triangles = mesh.primitives.get();
    const std::uint64_t p = triangles.size();
    const std::uint64_t n = 3 * p;
    if (p == 0) return tev_helper::fail("Attempted to write a mesh geometry with zero primitives to SLPK.");
    if (n > kMaxBufferVertices) {
        return tev_helper::failf("A geometry buffer holds at most {} vertices, the mesh has {}", kMaxBufferVertices, n);
    }
    // All indices are checked before the first byte goes to the sink, and the passes below index
    // `points` without looking again.
    for (const auto& t : triangles) {
        for (const auto v : t.vertices) {
            if (v >= points.size()) return tev_helper::failf("A triangle refers to point {} of {}", v, points.size());
        }
    }
    const double c[3] = {(box.min[0] + box.max[0]) * 0.5, (box.min[1] + box.max[1]) * 0.5,
                         (box.min[2] + box.max[2]) * 0.5};
    Blocks b(sink);
    put_u32(b.text, static_cast<std::uint32_t>(n));
    put_u32(b.text, 1);
    for (const auto& t : triangles) {
        for (const auto v : t.vertices) {
            const auto& q = points[v];
            // The centre is subtracted in double precision and the result narrowed afterwards.
            // Near 500000 neighbouring floats lie 0.03125 apart, so narrowing first would lose the
            // detail that a small offset keeps.
            put_f32(b.text, static_cast<float>(q.x - c[0]));
            put_f32(b.text, static_cast<float>(q.y - c[1]));
            put_f32(b.text, static_cast<float>(q.z - c[2]));
        }
        if (auto r = b.maybe_flush(); !r) return r;
    }
    {
        // Smooth normals: area-weighted sums per point in triangle order;
        // a degenerate triangle adds nothing and a point whose sum cancels
        // keeps (0, 0, 0), so no mesh fails for its shape.
        constexpr double kEps = std::numeric_limits<double>::epsilon();
        std::vector<std::array<double, 3>> sums(points.size(), {0.0, 0.0, 0.0});
        for (const auto& t : triangles) {
            const auto& a = points[t.vertices[0]];
            const auto& b1 = points[t.vertices[1]];
            const auto& c1 = points[t.vertices[2]];
            const double ux = b1.x - a.x, uy = b1.y - a.y, uz = b1.z - a.z;
            const double vx = c1.x - a.x, vy = c1.y - a.y, vz = c1.z - a.z;
            // The cross product is as long as twice the triangle's area, which gives the
            // weighting. Corners (0, 0, 0), (2, 0, 0) and (0, 2, 0) give (0, 0, 4) for an area of
            // 2. Swapping two corners turns the sign, so the corner order decides which way the
            // normal points.
            const double nx = uy * vz - uz * vy, ny = uz * vx - ux * vz, nz = ux * vy - uy * vx;
            if (std::fabs(nx) < kEps && std::fabs(ny) < kEps && std::fabs(nz) < kEps) continue;
            for (const auto v : t.vertices) {
                sums[v][0] += nx;
                sums[v][1] += ny;
                sums[v][2] += nz;
            }
        }
        std::vector<std::array<float, 3>> normals(points.size(), {0.0F, 0.0F, 0.0F});
        for (std::size_t j = 0; j < sums.size(); ++j) {
            const auto& s = sums[j];
            if (std::fabs(s[0]) < kEps && std::fabs(s[1]) < kEps && std::fabs(s[2]) < kEps) continue;
            double l = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
            double x = s[0], y = s[1], z = s[2];
            // The squares overflow for huge sums although the direction is well defined, so the
            // vector is first divided by its largest component. (3e200, 4e200, 0) becomes (0.75,
            // 1, 0) with length 1.25 and ends as (0.6, 0.8, 0).
            if (!std::isfinite(l)) {
                const double m = std::max({std::fabs(x), std::fabs(y), std::fabs(z)});
                x /= m, y /= m, z /= m;
                l = std::sqrt(x * x + y * y + z * z);
            }
            normals[j] = {static_cast<float>(x / l), static_cast<float>(y / l), static_cast<float>(z / l)};
        }
        // Swapping with an empty vector gives the memory back before the normals are streamed;
        // `clear()` would keep it.
        std::vector<std::array<double, 3>>().swap(sums);
        for (const auto& t : triangles) {
            for (const auto v : t.vertices) {
                for (const float f : normals[v]) put_f32(b.text, f);
            }
            if (auto r = b.maybe_flush(); !r) return r;
        }
    }
    // The uv pair is the vertex's place in the box seen from above. With x from 10 to 30, a vertex
    // at 15 gets u = 5 / 20 = 0.25. The heights play no part.
    const double dx = box.max[0] - box.min[0];
    const double dy = box.max[1] - box.min[1];
    for (const auto& t : triangles) {
        for (const auto v : t.vertices) {
            const auto& q = points[v];
            // A flat box axis has no extent to map onto: 0, not 0/0.
            put_f32(b.text, dx == 0.0 ? 0.0F : static_cast<float>((q.x - box.min[0]) / dx));
            put_f32(b.text, dy == 0.0 ? 0.0F : static_cast<float>((q.y - box.min[1]) / dy));
        }
        if (auto r = b.maybe_flush(); !r) return r;
    }
    // One colour per corner, so 3 for each triangle, and the same value throughout.
    for (std::uint64_t i = 0; i < n; ++i) {
        put_u32(b.text, colour);
        if (auto r = b.maybe_flush(); !r) return r;
    }
    // The feature id matches the "id":1 of the feature document. The face range after it is
    // inclusive, and the refusal of empty meshes above keeps p - 1 from wrapping.
    put_u64(b.text, 1);
    put_u32(b.text, 0);
    put_u32(b.text, static_cast<std::uint32_t>(p - 1));
    return b.flush();
}

std::string package_metadata_json(std::uint32_t node_count) {
    return fmt::format(R"({{"folderPattern":"Basic","archiveCompressionType":"STORE","resourceCompressionType":"Gzip",)"
                       R"("I3SVersion":"1.6","nodeCount":{}}})",
                       node_count);
}

I3sWriter::~I3sWriter() = default;

// Checks nothing and returns no error of its own; a missing WKT comes to light in `write`.
Result<I3sWriter> I3sWriter::create(I3sWriterSettings settings) {
    auto state = std::make_shared<State>();
    state->settings = std::move(settings);
    return I3sWriter(std::move(state));
}

// The geometry is converted and checked before the scratch folder is created. After that,
// `WorkFolder` clears the folder on each way out and the guard watches the package until it is
// complete.
Result<FileWriter> I3sWriter::write(FileWriter files, BufferedGeometry geometry) const {
    // The package is named after the geometry handed in (a collection's
    // own name), not after the part whose name its merged layer carries:
    // the name does not depend on the order of the parts.
    std::string name = geometry.metadata().name;
    auto g = layer_geometry(std::move(geometry), files.column_ledger());
    if (!g) return std::unexpected(std::move(g).error());
    Layer layer;
    layer.name = std::move(name);
    // A view into `*g`, which therefore stays in place until the end of the function.
    std::span<const Point> points;
    if (const auto* ps = g->get_if<GeometryKind::PointSet>()) {
        layer.points = true;
        points = ps->points;
        layer.count = points.size();
        if (points.empty()) return tev_helper::fail("Attempted to write a point set with zero points to SLPK.");
        // This bound also keeps the 32-bit feature range in `node_json` exact.
        if (layer.count > 0x7FFF'FFFFULL) {
            return tev_helper::failf("A point layer holds at most 2147483647 points, {} has {}", layer.name, layer.count);
        }
    } else {
        const auto& mesh = *g->get_if<GeometryKind::Tin>();
        points = mesh.points.get();
        layer.count = mesh.primitives.get().size();
        if (layer.count == 0) return tev_helper::fail("Attempted to write a mesh geometry with zero primitives to SLPK.");
        // The largest mesh has 19884107 triangles, which need 59652321 vertices; one triangle more
        // needs 59652324 and is refused.
        if (3 * layer.count > kMaxBufferVertices) {
            return tev_helper::failf("A geometry buffer holds at most {} vertices, {} needs {}", kMaxBufferVertices,
                                     layer.name, 3 * layer.count);
        }
        // `write_geometry_buffer` makes the same test for its direct callers. Made here, it
        // refuses the mesh while there is still nothing on disk.
        for (const auto& t : mesh.primitives.get()) {
            for (const auto v : t.vertices) {
                if (v >= points.size()) return tev_helper::failf("A triangle refers to point {} of {}", v, points.size());
            }
        }
    }
    // Covers all points of a mesh, including those no triangle uses, because `box_of` takes them
    // in as well.
    if (auto r = check_finite(points, layer.name); !r) return std::unexpected(std::move(r).error());
    layer.box = box_of(points);
    if (!state_->settings.wkt) return writer_fail(we::MissingI3SDataError{"wkt"});
    layer.wkt = *state_->settings.wkt;
    layer.geographic = geographic_wkt(layer.wkt);

    // The members wait in a scratch folder of the write, beside the package.
    auto work_path = files.scratch_path("i3s-layer");
    if (!work_path) return std::unexpected(std::move(work_path).error());
    std::error_code made;
    // An existing folder gives false without an error code, and that is a failure too:
    // `WorkFolder` would otherwise delete what somebody else put there.
    if (!std::filesystem::create_directory(*work_path, made)) {
        return tev_helper::failf("Could not create the folder {}: {}", work_path->string(),
                                 made ? made.message() : std::string("it exists"));
    }
    // Created after the folder, so it removes nothing this call did not make. It lives to the end
    // of the function, since `write_package` still reads the members.
    const WorkFolder work{*work_path};
    auto entries = write_resources(layer, *g, work.path, files.ledger() ? files.ledger()->meter() : nullptr);
    if (!entries) return std::unexpected(std::move(entries).error());
    {
        // The package is opened once all members are finished, so a resource that fails does so
        // before the archive is begun.
        auto file = files.file_for_single_extension(layer.name, "slpk");
        if (!file) return std::unexpected(std::move(file).error());
        writer_helper::TempOutputGuard guard(files.output_directory() / file->file_name, "I3S");
        TEV_TRACE(kTarget, fmt::format("Packing {}", file->file_name));
        // The 2 stands for the nodes "root" and "0"; it has to follow if `write_resources` ever
        // writes more of them.
        if (auto r = write_package(*file->stream, *entries, package_metadata_json(2)); !r) {
            return std::unexpected(std::move(r).error().context(fmt::format("while writing {}", file->file_name)));
        }
        file->stream.reset();
        if (auto closed = files.close_entry(layer.name, "slpk"); !closed) return std::unexpected(std::move(closed).error());
        // Comes last, so that a failed copy or a failed close still leaves the guard armed.
        guard.disarm();
    }
    return files;
}

BoxedWriter<BufferedGeometry> boxed_i3s_writer(I3sWriter writer) {
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        explicit Boxed(I3sWriter w) : writer(std::move(w)) {}
        I3sWriter writer;
        [[nodiscard]] std::type_index type_id() const override { return typeid(Boxed); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // There is no suspension point inside: the whole write runs in one go and occupies the
            // thread that resumes the coroutine. The arguments are taken by value and live in the
            // coroutine's frame, so the caller's objects may be gone by then.
            co_return writer.write(std::move(files), std::move(geometry));
        }
    };
    return BoxedWriter<BufferedGeometry>(std::make_shared<const Boxed>(std::move(writer)));
}

} // namespace tev_writers::i3s
