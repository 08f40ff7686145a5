// GOCAD grid objects (Voxet, GSurf, SGrid) streamed by their readers into
// the test storage server, for a new feature and as an update: what the
// server hands back equals what the same reader reads into memory.

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "geometry_stream.pb.h"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/common/runtime.hpp"
#include "tev3_api/stable_api/locks.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/upload_target.hpp"
#include "tev_parsers/gocad/s_grid.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_parsers/gocad/voxet.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_testing/test_certs.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

namespace {

using test_server::client::Runtime;
using test_server::client::open_channel;
using test_server::client::connect;
using test_server::client::load_feature;
using test_server::client::lock_of;

namespace gocad = tev_parsers::gocad;
using tev_geometry::GeometryKind;
using tev_testing::geometry::column_values;

// The grid readers' sink over an upload target.
struct GridUpload {
    // Borrowed, not owned. open() dereferences it without a check, so it has to be set before a
    // reader gets this sink, and the target has to live until that reader is done.
    tev_parsers::UploadTarget* target = nullptr;
    asio::awaitable<tev_helper::Result<std::unique_ptr<tev_parsers::UploadCollection>>>
    open(gocad::GridMeta meta, tev_geometry::PropertyList columns) const {
        // Bridges two types: the reader hands over a GridMeta, the target takes an UploadMeta.
        // Name, attributes and columns are moved on, so `meta` is spent after this call.
        return target->open(tev_parsers::UploadMeta{std::move(meta.name), meta.origin, std::move(meta.attributes),
                                                    meta.temporal_z_axis},
                            std::move(columns));
    }
};

// ---- Fixtures ----

const char* kVoxet = R"(GOCAD Voxet 1
HEADER {
name: rock  model
}
GOCAD_ORIGINAL_COORDINATE_SYSTEM
NAME Default
ZPOSITIVE Depth
END_ORIGINAL_COORDINATE_SYSTEM
AXIS_O 100 200 300
AXIS_U 10 0 0
AXIS_V 0 20 0
AXIS_W 0 0 5
AXIS_MIN 0 0 0
AXIS_MAX 1 1 1
AXIS_N 40 30 20
PROPERTY 1 "rock type"
PROP_NO_DATA_VALUE 1 -99999
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_FILE 1 rock@@
PROPERTY 2 facies
PROP_ESIZE 2 1
PROP_STORAGE_TYPE 2 Octet
PROP_FILE 2 facies@@
REGION Sand 0
REGION Clay 1
FLAGS_ARRAY_LENGTH 24000
FLAGS_BIT_LENGTH 8
FLAGS_ESIZE 1
FLAGS_OFFSET 0
FLAGS_FILE regions@@
END
)";

// The two counts of AXIS_N make 70 x 90 = 6300 samples, the length of both heights@@ and poro@@. Z
// names the heights file, while class 7002 is seeded with poro alone, so Z gets no property
// mapping in the tests.
const char* kGSurf = R"(GOCAD GSurf 1
HEADER {
name: top
}
ORIGIN 10 20 30
AXIS_U 1 0 0
AXIS_V 0 1 0
AXIS_W 0 0 1
AXIS_MIN 0 0 0
AXIS_MAX 2 1 0
AXIS_N 70 90
PROPERTY 1 Z
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_FILE 1 heights@@
PROPERTY 2 poro
PROP_ESIZE 2 4
PROP_ETYPE 2 IEEE
PROP_FILE 2 poro@@
END
)";

// `points` and `cell_values` name the companion files, `split` the
// destination of the first split node.
std::string sgrid_text(const std::string& points = "points@@", const std::string& cell_values = "cellporo@@",
                       const std::string& split = "1.5 2.5 3.5") {
    // The count in the heading has to equal the number of lines the loop adds. Even numbers get
    // "2-" and odd ones "0+", so the set starts "0 2-", "1 0+" and two neighbouring entries never
    // share an orientation.
    std::string faces = "SIDED_FACE_SET fault 3000\n";
    for (int i = 0; i < 3000; ++i) faces += fmt::format("{} {}\n", i, i % 2 ? "0+" : "2-");
    // 20 x 15 x 10 nodes give 3000 points and 19 x 14 x 9 = 2394 cells. With PROP_ALIGNMENT CELLS
    // the property has one value per cell, so cellporo@@ and the region flags are 2394 long, while
    // flags@@ has one entry per node. The second SPLIT sits on the last node, (19, 14, 9), counted
    // from zero.
    return R"(GOCAD SGrid 1
HEADER {
name: sg  one
}
ZPOSITIVE Depth
AXIS_N 20 15 10
PROP_ALIGNMENT CELLS
POINTS_FILE )" + points + R"(
FLAGS_FILE flags@@
REGION Top 1
REGION Base 0
REGION_FLAGS_ARRAY_LENGTH 2394
REGION_FLAGS_BIT_LENGTH 8
REGION_FLAGS_ESIZE 1
REGION_FLAGS_OFFSET 0
REGION_FLAGS_FILE cellregions@@
PROPERTY 1 poro
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_NO_DATA_VALUE 1 7
PROP_FILE 1 )" + cell_values + R"(
SPLIT 1 0 0 )" + split + R"( 7 1 0 0 0 0 0 0 0
SPLIT 19 14 9 9 9 9 8 1 1 1 1 1 1 1 1
FACE_SET other 2
1 0
1 2+
)" + faces + "END\n";
}

// Lengths follow the grid texts: 40 x 30 x 20 = 24000 for the Voxet files, 70 x 90 = 6300 for the
// GSurf, 3 x 3000 = 9000 coordinates, 3000 node flags and 2394 cell values for the SGrid. Each
// "zero" file starts with listed values and lets the range begin at their count, so the total
// stays the same: zeropoints@@ has 6 values, then 6 to 8999. Change an AXIS_N and these have to
// follow.
const std::string kFiles = R"({
  "rock@@": [{"dtype": ">f4", "arange": [0, 24000, 99999]}],
  "facies@@": [{"dtype": "u1", "arange": [0, 24000, 256]}],
  "regions@@": [{"dtype": "u1", "arange": [0, 24000, 3]}],
  "heights@@": [{"dtype": ">f4", "arange": [0, 6300, 9999]}],
  "poro@@": [{"dtype": ">f4", "arange": [0, 6300, 17]}],
  "points@@": [{"dtype": ">f4", "arange": [0, 9000, 100003]}],
  "flags@@": [{"dtype": ">u4", "arange": [0, 3000, 1000]}],
  "cellregions@@": [{"dtype": "u1", "arange": [0, 2394, 2]}],
  "cellporo@@": [{"dtype": ">f4", "arange": [0, 2394, 10]}],
  "zeropoints@@": [{"dtype": ">f4", "values": [0.0, -0.0, -0.0, -0.0, 0.0, 5.0]},
                   {"dtype": ">f4", "arange": [6, 9000, 100003]}],
  "zeroporo@@": [{"dtype": ">f4", "values": [-0.0, 0.0, -0.0]}, {"dtype": ">f4", "arange": [3, 2394, 10]}],
  "zerorock@@": [{"dtype": ">f4", "values": [-0.0]}, {"dtype": ">f4", "arange": [1, 24000, 99999]}]
})";

// The voxet with -0.0 in its origin, an axis and its first value.
std::string voxet_with_negative_zeros() {
    // Works on a copy, so the plain Voxet case keeps its own text.
    std::string text = kVoxet;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"AXIS_O 100 200 300", "AXIS_O -0 200 -0"},
                                   {"AXIS_U 10 0 0", "AXIS_U 10 -0 0"},
                                   {"PROP_FILE 1 rock@@", "PROP_FILE 1 zerorock@@"}}) {
        // Replaces the first match. A pattern that kVoxet does not hold is passed over silently,
        // so an edit to one of these three lines there has to be repeated in the list above, or
        // the case turns into the plain Voxet again.
        const auto at = text.find(from);
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

// ---- What the server hands back ----

struct Downloaded {
    // Runs parallel to `property_types` and `values`: one index, the property number, addresses
    // all three.
    std::vector<std::string> property_names;
    // Kept from the part header because the property buffers that come later are decoded by it.
    std::vector<PropertyDataTypeProto> property_types;
    std::vector<std::vector<std::optional<double>>> values;  // by property number
    std::vector<tev_geometry::Point> points;
    // One entry per node, empty where the height is absent. Decoded as Float64 whatever type the
    // file had.
    std::vector<std::optional<double>> elevation;
    // Raw flag bytes, joined from chunks in the order of arrival.
    std::string region_flags, node_flags;
    std::vector<tev_geometry::FullSplitNode> split_nodes;
    std::vector<std::string> face_names;
    // Cell index and orientation number per face, grouped by face number in step with
    // `face_names`.
    std::vector<std::vector<std::pair<std::uint64_t, int>>> faces;
    tev_geometry::GridBound bounds;
    tev_geometry::GridOrientation orientation;
    tev_geometry::Point origin;
    // Counted because the vectors above run on from one part to the next. They can be compared
    // with a single part only when this is 1.
    int parts = 0;
};

// The values of a chunk of a column of type `tpe` (the part header's).
std::vector<std::optional<double>> binary_values(const BinaryEncodedPropertyBuffer& b, PropertyDataTypeProto tpe) {
    // `missing` is a bit per row, set where the row has no value, and `data` holds the present
    // values alone, packed without gaps. With three Float32 rows and a mask byte of 0b010, row 0
    // takes bytes 0 to 3, row 1 is empty and row 2 takes bytes 4 to 7.
    std::vector<std::optional<double>> out;
    // Integers are read as 64 bit, so Float32 is the one type with a width of 4.
    const std::size_t width = tpe == PropertyDataTypeProto_Float32 ? 4 : 8;
    std::size_t next = 0;
    for (std::uint64_t i = 0; i < b.missing_length(); ++i) {
        // Lowest bit first: row 10 is bit 2 of byte 1.
        const bool miss = static_cast<unsigned char>(b.missing()[i / 8]) & (1U << (i % 8));
        if (miss) {
            out.emplace_back();
            continue;
        }
        // `next` counts present values, not rows. Using `i` here would read too far on after the
        // first empty row.
        const char* p = b.data().data() + width * next++;
        if (tpe == PropertyDataTypeProto_Float32) {
            float f = 0;
            // Copied rather than cast, since the bytes of a string need not be aligned for a
            // float. The value is taken in the byte order of the machine.
            std::memcpy(&f, p, 4);
            out.emplace_back(f);
        } else if (tpe == PropertyDataTypeProto_Int) {
            std::int64_t x = 0;
            std::memcpy(&x, p, 8);
            // Exact up to 2^53, far above the one-byte facies values used here.
            out.emplace_back(static_cast<double>(x));
        } else {
            double d = 0;
            std::memcpy(&d, p, 8);
            out.emplace_back(d);
        }
    }
    return out;
}

// Folds the stream into one Downloaded, appending chunks in order. A part's header has to come
// before its buffers: it sizes the columns and faces, and the `.at()` calls below throw on a
// number that no header announced.
Downloaded downloaded_of(const std::vector<LoadFeatureStream>& items) {
    Downloaded d;
    for (const auto& it : items) {
        if (it.has_header()) {
            const auto& h = it.header();
            // A header that belongs to nothing is the collection's own. Only the origin is taken
            // from it, and it is not counted as a part.
            if (!h.has_belongs_to()) {
                d.origin = {h.origin().x(), h.origin().y(), h.origin().z()};
                continue;
            }
            ++d.parts;
            for (const auto& p : h.properties()) {
                d.property_names.push_back(p.name());
                d.property_types.push_back(p.tpe());
            }
            // One column per announced property, so a property that gets no buffer shows up as an
            // empty column instead of shifting the others.
            d.values.resize(d.property_names.size());
            // Read for every grid kind: protobuf getters return defaults for unset fields, so a
            // part without split faces simply adds no names.
            const auto& g = h.grid_extras();
            d.bounds = {{g.bounds().lower().u(), g.bounds().lower().v(), g.bounds().lower().w()},
                        {g.bounds().upper().u(), g.bounds().upper().v(), g.bounds().upper().w()}};
            auto vec = [](const ::Point& p) { return tev_geometry::Vec3{p.x(), p.y(), p.z()}; };
            d.orientation = {vec(g.orientation().du()), vec(g.orientation().dv()), vec(g.orientation().dw())};
            for (const auto& f : g.split_faces_metadata()) d.face_names.push_back(f.face_name());
            d.faces.resize(d.face_names.size());
        }
        if (it.has_point_buffer())
            for (const auto& p : it.point_buffer().points()) d.points.push_back({p.x(), p.y(), p.z()});
        if (it.has_property_buffer()) {
            const auto k = it.property_buffer().property_number();
            // The buffer does not carry the type itself, so it is looked up by property number in
            // what the header left behind.
            auto v = binary_values(it.property_buffer().binary_encoded_property_buffer(), d.property_types.at(k));
            auto& column = d.values.at(k);
            column.insert(column.end(), v.begin(), v.end());
        }
        if (it.has_elevation_buffer()) {
            auto v = binary_values(it.elevation_buffer().data(), PropertyDataTypeProto_Float64);
            d.elevation.insert(d.elevation.end(), v.begin(), v.end());
        }
        // Kind 1 is collected as region flags and every other kind as node flags.
        if (it.has_flags_buffer())
            (it.flags_buffer().flag_kind() == 1 ? d.region_flags : d.node_flags) += it.flags_buffer().flag_data();
        if (it.has_split_node_buffer()) {
            for (const auto& n : it.split_node_buffer().split_nodes()) {
                tev_geometry::FullSplitNode s;
                s.vertex_index = n.vertex_index();
                s.destination = {n.destination().x(), n.destination().y(), n.destination().z()};
                // Bounded on both sides: more than eight entries are cut off, and with fewer the
                // rest keep the value they had in a new FullSplitNode.
                for (int k = 0; k < n.shifted_cells_size() && k < 8; ++k) s.shifted_cells[k] = n.shifted_cells(k);
                d.split_nodes.push_back(s);
            }
        }
        if (it.has_cell_face_buffer()) {
            auto& face = d.faces.at(it.cell_face_buffer().face_number());
            for (const auto& c : it.cell_face_buffer().cell_faces()) face.emplace_back(c.cell_index(), c.face_orientation());
        }
    }
    return d;
}

// Copies the bytes into a string, the type in which the downloaded flags are collected, so that
// both sides compare with ==.
std::string bytes_of(const tev_geometry::SharedBytes& b) {
    return std::string(reinterpret_cast<const char*>(b.get().data()), b.size());
}

// Bit patterns: == takes -0.0 for 0.0, and a copy must keep the sign.
std::array<std::uint64_t, 3> bits(const tev_geometry::Point& p) {
    return {std::bit_cast<std::uint64_t>(p.x), std::bit_cast<std::uint64_t>(p.y), std::bit_cast<std::uint64_t>(p.z)};
}
std::array<std::uint64_t, 3> bits(const tev_geometry::Vec3& v) {
    return {std::bit_cast<std::uint64_t>(v.u), std::bit_cast<std::uint64_t>(v.v), std::bit_cast<std::uint64_t>(v.w)};
}
template <typename T>
auto bits(const std::vector<T>& items) {
    // The element type comes from the matching overload. decltype does not evaluate front(), so an
    // empty vector is fine here.
    std::vector<decltype(bits(items.front()))> out;
    for (const auto& item : items) out.push_back(bits(item));
    return out;
}
// Not a template, so it is preferred over the one above for a vector of optional doubles. An empty
// row stays nullopt and differs from every bit pattern, zero included. Comparing bits also lets a
// NaN equal the same NaN.
std::vector<std::optional<std::uint64_t>> bits(const std::vector<std::optional<double>>& values) {
    std::vector<std::optional<std::uint64_t>> out;
    for (const auto& v : values) out.push_back(v ? std::optional(std::bit_cast<std::uint64_t>(*v)) : std::nullopt);
    return out;
}
// In the order u, v, w, so swapped axes show as a difference.
std::vector<std::array<std::uint64_t, 3>> bits(const tev_geometry::GridOrientation& o) {
    return {bits(o.u_direction), bits(o.v_direction), bits(o.w_direction)};
}

// The memory read and the download agree on everything the part carries,
// bit for bit.
void expect_equal(const tev_geometry::ReadableSubdividedGeometry& memory, const Downloaded& d) {
    // An EXPECT, so the comparison goes on after a mismatch. The ASSERTs below guard sizes and
    // pointers that later lines index or dereference. They leave this function but not the test
    // that called it.
    EXPECT_EQ(bits(d.origin), bits(memory.metadata.origin));
    ASSERT_EQ(d.parts, 1);
    ASSERT_EQ(memory.parts.size(), 1U);
    const auto& part = memory.parts[0];
    const auto& columns = part.metadata().properties;
    ASSERT_EQ(d.property_names.size(), columns.size());
    // Columns are matched by position, so their order has to survive the upload along with their
    // names.
    for (std::size_t k = 0; k < columns.size(); ++k) {
        EXPECT_EQ(d.property_names[k], columns[k].name());
        EXPECT_EQ(bits(d.values[k]), bits(column_values(columns[k]))) << columns[k].name();
    }
    // get_if yields a pointer for the kind the part really has, so one of the three blocks at most
    // applies. A further grid kind would have just its columns checked until it gets a block of
    // its own.
    if (const auto* v = part.get_if<GeometryKind::Voxet>()) {
        EXPECT_EQ(d.bounds, v->bounds);
        EXPECT_EQ(bits(d.orientation), bits(v->orientation));
        ASSERT_TRUE(v->region_flags);
        EXPECT_EQ(d.region_flags, bytes_of(v->region_flags->flag_data));
    }
    if (const auto* v = part.get_if<GeometryKind::ElevationGrid>()) {
        EXPECT_EQ(d.bounds, v->bounds);
        ASSERT_TRUE(v->elevation);
        std::vector<std::optional<double>> heights;
        // get(i) also yields the empty rows, so absent heights are compared along with the present
        // ones.
        for (std::size_t i = 0; i < v->elevation->size(); ++i) heights.push_back(v->elevation->get(i));
        EXPECT_EQ(bits(d.elevation), bits(heights));
    }
    if (const auto* s = part.get_if<GeometryKind::SGrid>()) {
        EXPECT_EQ(d.bounds, s->bounds);
        EXPECT_EQ(bits(d.points), bits(std::vector<tev_geometry::Point>(s->points.begin(), s->points.end())));
        ASSERT_TRUE(s->flags);
        EXPECT_EQ(d.node_flags, bytes_of(s->flags->flag_data));
        ASSERT_TRUE(s->region_flags);
        EXPECT_EQ(d.region_flags, bytes_of(s->region_flags->flag_data));
        // Compares whole nodes with ==, which may pass a -0.0 stored as 0.0. The loop below
        // therefore repeats the destinations by bits.
        EXPECT_EQ(d.split_nodes, std::vector<tev_geometry::FullSplitNode>(s->split_nodes.vec.begin(),
                                                                          s->split_nodes.vec.end()));
        // The EXPECT above does not stop on a difference in length, and the loop indexes both
        // lists.
        ASSERT_EQ(d.split_nodes.size(), s->split_nodes.vec.size());
        for (std::size_t i = 0; i < d.split_nodes.size(); ++i)
            EXPECT_EQ(bits(d.split_nodes[i].destination), bits(s->split_nodes.vec[i].destination)) << "split node " << i;
        ASSERT_EQ(d.face_names.size(), s->split_faces.size());
        for (std::size_t f = 0; f < s->split_faces.size(); ++f) {
            EXPECT_EQ(d.face_names[f], s->split_faces[f].name);
            ASSERT_EQ(d.faces[f].size(), s->split_faces[f].cell_indices.size());
            for (std::size_t i = 0; i < d.faces[f].size(); ++i) {
                EXPECT_EQ(d.faces[f][i].first, s->split_faces[f].cell_indices[i]);
                // The download keeps the orientation as a plain number, hence the cast of the one
                // in memory.
                EXPECT_EQ(d.faces[f][i].second, static_cast<int>(s->split_faces[f].cell_orientations[i]));
            }
        }
    }
}

// ---- Reading into memory and into the upload ----

struct ObjectCase {
    std::string name;
    // Name under which the test writes `text` in its directory. The readers that take a file name
    // find it there.
    std::string file;
    std::string text;
    // Seeded class the feature is created in. The test also derives the property ids from it.
    std::int64_t class_id;
};

// Splits the text the way the two parsers need it: the first line, with its line end, gives the
// object's kind, and the records after it give the header fields. The text therefore needs a line
// end after its first line.
tev_helper::Result<gocad::GridHeader> header_of(const std::string& text) {
    const std::size_t nl = text.find('\n');
    auto first = gocad::parse_gocad_line(std::string_view(text).substr(0, nl + 1));
    gocad::RecordBatch records;
    auto driven = gocad::parse_leading_records(std::string_view(text).substr(nl + 1), records);
    if (!driven.ok) return std::unexpected(gocad::from_parse_failure(driven.failure));
    return gocad::grid_header(std::span(records.begin(), records.end()), first.value.kind, std::nullopt);
}

template <typename Sink>
asio::awaitable<tev_helper::Result<gocad::CollectionOf<Sink>>> read_object(const ObjectCase& c,
                                                                           const std::filesystem::path& dir,
                                                                           Sink& sink) {
    // The SGrid reader opens `c.file` in `dir` itself, so that file has to be written first. The
    // other grids take their header from `c.text` and use `dir` for the companion files. `c` and
    // `sink` are references held across suspensions, so the caller keeps both alive until the read
    // ends.
    if (c.text.starts_with("GOCAD SGrid")) {
        gocad::SGridRequest request{dir, c.file, std::nullopt, std::nullopt, {}, std::nullopt};
        co_return co_await gocad::read_sgrid(request, sink);
    }
    auto header = header_of(c.text);
    if (!header) co_return std::unexpected(std::move(header.error()));
    co_return co_await gocad::read_regular_grid(std::move(*header), {}, dir, sink);
}

// Through the reader's entry, as the feature transfer calls it: in memory,
// and into the upload's sink.
asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> read_memory(const ObjectCase& c,
                                                                                         std::filesystem::path dir) {
    // Lives in the coroutine's frame and so outlasts the awaited parse.
    gocad::GocadParser parser(gocad::GocadReadOptions{});
    co_return co_await parser.parse(dir, c.file, tev_parsers::MemorySink{});
}

template <typename Family>
asio::awaitable<std::string> upload(const ObjectCase& c, std::filesystem::path dir, FeatureTransfer<Family>& t,
                                    std::int64_t* created) {
    // Declared first because the collection that the read returns is filled through it. It stays
    // in scope until finish() has answered.
    TransferTarget<Family> target(&t);
    auto read = co_await gocad::upload(gocad::GocadReadOptions{}, target, dir, c.file);
    // Failures come back as their message and success as "ok", so a test can compare the outcome
    // with one string and see the reason when it differs.
    if (!read) co_return read.error().message();
    // Takes the general collection back as the sender's own type, which has finish(). `Family` has
    // to be that of the target that opened it.
    auto sender = SenderCollection<Family>::release(std::move(*read));
    auto reply = co_await sender->finish();
    if (!reply) co_return reply.error().message();
    // An update creates no feature, so `created` is not touched for it and may be null. A create
    // writes through it unchecked.
    if constexpr (std::is_same_v<Family, CreateFamily>) *created = reply->description().id();
    co_return "ok";
}

// The grid reader straight into the upload's collection.
asio::awaitable<std::string> upload_direct(const ObjectCase& c, std::filesystem::path dir,
                                           FeatureTransfer<CreateFamily>& t) {
    // Same steps as upload(), but the grid reader writes to the target through GridUpload instead
    // of going through gocad::upload.
    TransferTarget<CreateFamily> target(&t);
    GridUpload sink{&target};
    auto collection = co_await read_object(c, dir, sink);
    if (!collection) co_return collection.error().message();
    auto sender = SenderCollection<CreateFamily>::release(std::move(*collection));
    auto reply = co_await sender->finish();
    if (!reply) co_return reply.error().message();
    co_return "ok";
}

// The class ids match the `class_id` of the cases, and a property id is the class id with a digit
// added: 7001 has 70011 and 70012. The first test computes ids by this scheme, so new entries have
// to keep to it.
nlohmann::json grid_seed() {
    namespace seed = test_server::seed;
    auto cls = [](std::int64_t id, const char* type, nlohmann::json props) {
        return seed::feature_class(id, std::string("GOCAD ") + type, type, std::move(props));
    };
    auto classes = nlohmann::json::array();
    classes.push_back(cls(7001, "FeatureType_Voxet",
                          {seed::property(70011, "rock type", "PropertyDataTypeProto_Float32"),
                           seed::property(70012, "facies", "PropertyDataTypeProto_Int")}));
    classes.push_back(cls(7002, "FeatureType_ElevationGrid",
                          {seed::property(70021, "poro", "PropertyDataTypeProto_Float32")}));
    classes.push_back(cls(7003, "FeatureType_SGrid",
                          {seed::property(70031, "poro", "PropertyDataTypeProto_Float32", true)}));
    return seed::classes(std::move(classes));
}

TEST(GocadGridUpload, EveryGridKindStoredAsReadIntoMemory) {
    tev_testing::TempDir dir;
    // Written once for all cases. Each object file then refers to its companions by name in the
    // same directory.
    tev_testing::write_numpy_files(dir.path(), kFiles);
    const std::vector<ObjectCase> cases = {
        {"Voxet with region flags", "rock.vo", kVoxet, 7001},
        {"GSurf with heights", "top.gs", kGSurf, 7002},
        {"SGrid with split nodes and faces", "sg.sg", sgrid_text(), 7003},
        {"Voxet with -0.0 in origin, axis and values", "zero.vo", voxet_with_negative_zeros(), 7001},
        {"SGrid with -0.0 in points, split node and values", "zero.sg",
         sgrid_text("zeropoints@@", "zeroporo@@", "-0 2.5 -0"), 7003},
    };
    // One server serves all cases, so features of earlier ones are still stored while later ones
    // run. The id from each create keeps them apart.
    test_server::TestServer server({.seed = "source", .seed_json = grid_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before both reads, which open the object by its file name.
        tev_testing::write_file(dir / c.file, c.text);
        // The reference for both comparisons below. It comes from the same reader, so the test
        // shows that the upload changes nothing, not that the reading itself is right.
        auto memory = rt.run(read_memory(c, dir.path()));
        ASSERT_TRUE(memory) << memory.error().message();

        CreateTemplate ch;
        ch.name = c.name;
        ch.feature_class_id = c.class_id;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto create = create_transfer(**api, ch);
        if (c.class_id == 7001) {
            create.properties["rock type"] = {70011, tev_geometry::PropertyType::Float32};
            create.properties["facies"] = {70012, tev_geometry::PropertyType::Integer};
        } else {
            // 7002 gives 70021 and 7003 gives 70031, the ids of "poro" in the seed.
            create.properties["poro"] = {c.class_id * 10 + 1, tev_geometry::PropertyType::Float32};
        }
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload(c, dir.path(), create, &id)), "ok");
        auto first = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*first) << first->error().message();
        expect_equal(*memory, downloaded_of(**first));

        // The same object as new content of the feature.
        UpdateTemplate uh;
        // The lock is taken on the feature just created, so the update can run only after the
        // create has succeeded and set `id`.
        uh.lock = rt.run(lock_of(**api, id));
        uh.commit_id = 900;
        auto update = update_transfer(**api, uh);
        update.properties = create.properties;
        ASSERT_EQ(rt.run(upload(c, dir.path(), update, nullptr)), "ok");
        auto second = rt.run(load_feature(**api, id));
        ASSERT_TRUE(*second) << second->error().message();
        // Compared with the same memory read as before. Had the old part stayed beside the new
        // one, the part count would be 2 and this would fail.
        expect_equal(*memory, downloaded_of(**second));
    }
}

TEST(GocadGridUpload, BrokenCompanionFileStoresNothing) {
    tev_testing::TempDir dir;
    tev_testing::write_numpy_files(dir.path(), kFiles);
    // Replaces poro@@ with one value too few: 0 to 6298 is 6299 values against 70 x 90 = 6300. It
    // has to follow the call above, which writes the full file. heights@@ stays whole, so the
    // first property gives no reason to stop.
    tev_testing::write_numpy_files(dir.path(), R"({"poro@@": [{"dtype": ">f4", "arange": [0, 6299, 17]}]})");
    test_server::TestServer server({.seed = "source", .seed_json = grid_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    // Taken after connecting and before the first upload, so the comparison at the end covers both
    // attempts.
    const auto before = server.dump().dump();
    CreateTemplate ch;
    ch.name = "top";
    ch.feature_class_id = 7002;
    ch.commit_id = 900;
    ch.coordinatesystem = 1;
    auto create = create_transfer(**api, ch);
    create.properties["poro"] = {70021, tev_geometry::PropertyType::Float32};
    tev_testing::write_file(dir / "top.gs", kGSurf);
    std::int64_t id = 0;
    EXPECT_EQ(rt.run(upload(ObjectCase{"GSurf", "top.gs", kGSurf, 7002}, dir.path(), create, &id)),
              "Property file poro@@ holds 6299 values, the grid needs 6300");
    // A transfer of its own for the second route, with the same properties, so that the outcome
    // does not depend on what the first attempt did to `create`.
    auto direct = create_transfer(**api, ch);
    direct.properties = create.properties;
    // Both routes have to give the same message, which shows that the length is checked in the
    // grid reader and not just in gocad::upload.
    EXPECT_EQ(rt.run(upload_direct(ObjectCase{"GSurf", "top.gs", kGSurf, 7002}, dir.path(), direct)),
              "Property file poro@@ holds 6299 values, the grid needs 6300");
    EXPECT_EQ(server.dump().dump(), before);
    // Checked before the upload opened: no call was made.
    EXPECT_TRUE(server.journal("/TevFeatureApi/create_feature2").empty());
}

} // namespace
} // namespace tev_network::sending_geometry
