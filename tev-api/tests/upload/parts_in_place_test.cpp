// Collections whose parts differ in their coordinate systems, kinds or
// alignments, downloaded from the test server through every writer of the
// factory: each part is placed from its own coordinate system (or the
// collection refused with its parts and systems named), a grid is written
// once however many parts lie over it, and the outcome does not depend on
// the order of the parts. Outputs are read by the formats' own readers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "../every_writer.hpp"
#include "../writer_rows.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/part_srs.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev3_api/feature_api/writer_descriptor.hpp"
#include "tev_helper/base64.hpp"
#include "tev_helper/log.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"

namespace tev3_api::feature_api {
namespace {

using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;
namespace wo = writer_options;
using nlohmann::json;

// ---- Streams as the server keeps them ----

json utm_srs() {
    return {{"srs_def",
             {{"id", 1},
              {"name", "ETRS89 / UTM zone 32N"},
              {"proj_4_param", "+proj=utm +zone=32 +ellps=GRS80 +towgs84=0,0,0,0,0,0,0 +units=m +no_defs"},
              {"code_type", "EPSG"},
              {"code_name", "25832"}}}};
}
json wgs84_srs() { return {{"epsg", 4326}}; }
// The seeds' SRS 2: another datum than the other two's.
json dhdn_srs() {
    return {{"srs_def",
             {{"id", 2},
              {"name", "DHDN / 3-degree Gauss-Kruger zone 3"},
              {"proj_4_param", "+proj=tmerc +lat_0=0 +lon_0=9 +k=1 +x_0=3500000 +y_0=0 +ellps=bessel "
                               "+towgs84=598.1,73.7,418.2,0.202,0.045,-2.455,6.7 +units=m +no_defs"},
              {"code_type", "EPSG"},
              {"code_name", "31467"}}}};
}

std::string id_of(char c) { return tev_helper::base64_encode(std::string(16, c)); }

json column_header(const std::string& name, bool cells) {
    return {{"name", name},
            {"tpe", "PropertyDataTypeProto_Float64"},
            {"kind", cells ? "FeaturePropertyKindProto_Primitive" : "FeaturePropertyKindProto_Vertex"}};
}

json column_buffer(std::size_t number, const std::string& id, const std::vector<double>& values) {
    std::string data(values.size() * 8, '\0');
    if (!values.empty()) std::memcpy(data.data(), values.data(), data.size());
    json encoded{{"missingLength", std::to_string(values.size())},
                 {"missing", tev_helper::base64_encode(std::string((values.size() + 7) / 8, '\0'))},
                 {"dataLength", std::to_string(values.size())},
                 {"data", tev_helper::base64_encode(data)},
                 {"tpe", "PropertyDataTypeProto_Bool"}};
    return {{"propertyBuffer", {{"propertyNumber", number}, {"id", id}, {"binaryEncodedPropertyBuffer", encoded}}}};
}

struct Column {
    std::string name;
    bool cells;
    std::vector<double> values;
};

// One part: its header (with the collection's id), buffers and footer.
struct Part {
    char id;
    std::string name;
    std::string type;  // FeatureType_...
    json srs;
    std::vector<std::array<double, 3>> points;
    std::vector<std::vector<int>> primitives;
    std::vector<Column> columns;
    json grid_extras;  // grids only
};

void add_part(json& msgs, const Part& p, const std::string& collection) {
    const std::string id = id_of(p.id);
    json header{{"name", p.name}, {"featureType", p.type}, {"id", id}, {"belongsTo", collection}, {"srs", p.srs}};
    json props = json::array();
    for (const auto& c : p.columns) props.push_back(column_header(c.name, c.cells));
    header["properties"] = props;
    if (!p.grid_extras.is_null()) header["gridExtras"] = p.grid_extras;
    msgs.push_back({{"header", header}});
    if (!p.points.empty()) {
        json pts = json::array();
        for (const auto& q : p.points) pts.push_back({{"x", q[0]}, {"y", q[1]}, {"z", q[2]}});
        msgs.push_back({{"pointBuffer", {{"points", pts}, {"id", id}}}});
    }
    if (!p.primitives.empty()) {
        json prims = json::array();
        for (const auto& e : p.primitives) {
            json idx = json::array();
            for (int i : e) idx.push_back(std::to_string(i));
            prims.push_back({{"indices", idx}});
        }
        msgs.push_back({{"primitiveBuffer", {{"primitives", prims}, {"id", id}}}});
    }
    for (std::size_t k = 0; k < p.columns.size(); ++k) msgs.push_back(column_buffer(k, id, p.columns[k].values));
    msgs.push_back({{"footer", {{"id", id}}}});
}

json collection_stream(const std::string& name, char id, const std::vector<Part>& parts) {
    const std::string cid = id_of(id);
    json msgs = json::array();
    msgs.push_back({{"header",
                     {{"name", name},
                      {"featureType", "FeatureType_SubdividedGeometry"},
                      {"id", cid},
                      {"subgeometryCount", std::to_string(parts.size())},
                      {"srs", utm_srs()}}}});
    for (const auto& p : parts) add_part(msgs, p, cid);
    msgs.push_back({{"footer", {{"id", cid}}}});
    return msgs;
}

json bounds(int nu, int nv, int nw) {
    return {{"lower", {{"u", "0"}, {"v", "0"}, {"w", "0"}}},
            {"upper", {{"u", std::to_string(nu)}, {"v", std::to_string(nv)}, {"w", std::to_string(nw)}}}};
}
json vec(double x, double y, double z) { return {{"x", x}, {"y", y}, {"z", z}}; }

// A voxet part of nu x nv x nw samples along `axes` (its origin, the
// corner of its first cell, travels in the part's header).
Part voxet(char id, std::string name, int nu, int nv, int nw, const std::array<json, 3>& axes,
           std::vector<Column> columns) {
    Part p{id, std::move(name), "FeatureType_Voxet", utm_srs(), {}, {}, std::move(columns), {}};
    p.grid_extras = {{"bounds", bounds(nu, nv, nw)},
                     {"orientation", {{"du", axes[0]}, {"dv", axes[1]}, {"dw", axes[2]}}},
                     {"hasElevation", false},
                     {"splitFacesMetadata", json::array()}};
    return p;
}

std::vector<double> count_up(std::size_t n, double first) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = first + static_cast<double>(i);
    return v;
}

// ---- What a write gave ----

struct Outcome {
    bool ok = false;
    std::string error;
    std::vector<std::string> files;  // sorted
    std::optional<std::string> main_file;
    std::filesystem::path dir;
};

std::string file_list(const Outcome& o) { return fmt::format("{}", fmt::join(o.files, " ")); }

json peer(const std::vector<std::string>& args) {
    const auto r = tev_testing::run("/usr/bin/python3", args);
    if (!r.status.success()) return json{{"error", r.stderr_text}};
    // Python writes a missing value as NaN, which JSON has no word for.
    std::string text = r.stdout_text;
    for (auto at = text.find("NaN"); at != std::string::npos; at = text.find("NaN", at)) text.replace(at, 3, "null");
    return json::parse(text);
}

std::optional<std::string> with_ext(const Outcome& o, std::string_view ext) {
    for (const auto& n : o.files) {
        if (n.ends_with(ext)) return n;
    }
    return std::nullopt;
}

TEST(PartsInPlace, EveryWriterPlacesEachPartFromItsOwnSystemAndWritesAGridOnce) {
    tev_testing::TempDir work("parts-in-place");
    // Part b of the SRS rows: in EPSG:4326, and the same place in the
    // first part's UTM zone (pyproj's), for the row of one system.
    const double lon = 9.0, lat = 50.55;
    const auto utm = peer({"-c", fmt::format("import json, pyproj; t = pyproj.Transformer.from_crs(4326, 25832, "
                                             "always_xy=True); print(json.dumps(list(t.transform({}, {}))))",
                                             lon, lat)});
    ASSERT_FALSE(utm.contains("error")) << utm.dump();
    const double bx = utm[0].get<double>(), by = utm[1].get<double>();

    const auto points_part = [](char id, std::string name, json srs, std::vector<std::array<double, 3>> pts) {
        return Part{id, std::move(name), "FeatureType_PointSet", std::move(srs), std::move(pts), {}, {}, {}};
    };
    Part a = points_part('a', "a", utm_srs(), {{500000.0, 5600000.0, 10.0}, {500010.0, 5600020.0, 12.0}});
    a.columns.push_back({"pa", false, {1.5, 2.5}});
    Part b_wgs = points_part('b', "b", wgs84_srs(), {{lon, lat, 20.0}, {lon + 0.001, lat + 0.001, 25.0}});
    b_wgs.columns = a.columns;
    std::vector<std::array<double, 3>> b_utm_points;
    {
        const auto second = peer({"-c", fmt::format("import json, pyproj; t = pyproj.Transformer.from_crs(4326, 25832, "
                                                    "always_xy=True); print(json.dumps(list(t.transform({}, {}))))",
                                                    lon + 0.001, lat + 0.001)});
        b_utm_points = {{bx, by, 20.0}, {second[0].get<double>(), second[1].get<double>(), 25.0}};
    }
    Part b_utm = points_part('b', "b", utm_srs(), b_utm_points);
    b_utm.columns = a.columns;

    const std::array<json, 3> unit_axes{vec(10, 0, 0), vec(0, 10, 0), vec(0, 0, 5)};
    Part tin{'t', "t", "FeatureType_Tin", utm_srs(),
             {{500100.0, 5600100.0, 0.0}, {500110.0, 5600100.0, 0.0}, {500100.0, 5600110.0, 1.0}}, {{0, 1, 2}},
             {{"ta", false, {4, 5, 6}}}, {}};
    const Part grid = voxet('v', "v", 2, 2, 2, unit_axes, {{"vc", true, count_up(8, 1)}});
    // A structured grid of 2 x 2 x 2 nodes: its cell part and its node part.
    std::vector<std::array<double, 3>> nodes;
    for (int w = 0; w < 2; ++w)
        for (int v = 0; v < 2; ++v)
            for (int u = 0; u < 2; ++u) nodes.push_back({500000.0 + 10.0 * u, 5600000.0 + 10.0 * v, 5.0 * w});
    const auto sgrid = [&](char id, bool cells, std::string cell_column = "cv") {
        Part p{id, "sg", "FeatureType_SGrid", utm_srs(), nodes, {}, {}, {}};
        p.columns.push_back(cells ? Column{cell_column, true, {3.5}} : Column{"pv", false, count_up(8, 10)});
        p.grid_extras = {{"bounds", bounds(2, 2, 2)},
                         {"hasElevation", false},
                         {"splitFacesMetadata", json::array()},
                         {"sgridPropAlignment", cells ? "PropertyAlignment_CellAligned" : "PropertyAlignment_PointAligned"}};
        return p;
    };
    // Two voxet objects over one frame, each with a column of its own.
    const Part poro = voxet('p', "frame1", 2, 2, 2, unit_axes, {{"poro", true, count_up(8, 0.5)}});
    const Part perm = voxet('q', "frame2", 2, 2, 2, unit_axes, {{"perm", true, count_up(8, 100)}});
    // A one-layer image: 4 x 3 x 1 cells and its 5 x 4 x 1 nodes.
    const Part layer_cells = voxet('c', "img", 4, 3, 1, {vec(2, 0, 0), vec(0, 4, 0), vec(0, 0, 8)},
                                   {{"cv", true, count_up(12, 7)}});
    const Part layer_nodes = voxet('n', "img", 5, 4, 1, {vec(2, 0, 0), vec(0, 4, 0), vec(0, 0, 8)},
                                   {{"pv", false, count_up(20, 1)}});
    // Points 5 km deep in a system whose datum is shifted from WGS 84's.
    const Part deep = points_part('d', "deep", json{{"epsg", 2056}},
                                  {{2600000.0, 1200000.0, -5000.0}, {2601000.0, 1201000.0, -4000.0}});
    const Part sheared = voxet('s', "sheared", 2, 2, 2, {vec(10, 0, 0), vec(6, 10, 0), vec(0, 0, 5)},
                               {{"sv", true, count_up(8, 1)}});

    // The origins travel in the part headers.
    const auto with_origin = [](json stream, const std::map<std::string, std::array<double, 3>>& origins) {
        for (auto& m : stream) {
            if (!m.contains("header") || !m["header"].contains("belongsTo")) continue;
            auto it = origins.find(m["header"]["name"].get<std::string>());
            if (it != origins.end()) m["header"]["origin"] = vec(it->second[0], it->second[1], it->second[2]);
        }
        return stream;
    };
    const std::map<std::string, std::array<double, 3>> origins{
        {"v", {500000, 5600000, 0}}, {"frame1", {500000, 5600000, 0}}, {"frame2", {500000, 5600000, 0}},
        {"img", {500000, 5600000, 0}}, {"sheared", {500000, 5600000, 0}}};
    // The node part of the image: its samples on the cells' corners, half
    // a step before them.
    const auto image_stream = [&](char id, bool nodes_first) {
        json s = collection_stream("image", id, nodes_first ? std::vector<Part>{layer_nodes, layer_cells}
                                                            : std::vector<Part>{layer_cells, layer_nodes});
        for (auto& m : s) {
            if (!m.contains("header") || !m["header"].contains("belongsTo")) continue;
            const bool is_nodes = m["header"]["id"] == id_of('n');
            m["header"]["origin"] = is_nodes ? vec(500000 - 1, 5600000 - 2, -4) : vec(500000, 5600000, 0);
        }
        return s;
    };

    struct Row {
        std::string name;
        json stream;
    };
    std::vector<Row> rows{
        {"srs mixed", collection_stream("two systems", 'A', {a, b_wgs})},
        {"srs one", collection_stream("one system", 'B', {a, b_utm})},
        // The first part in another system than the class's.
        {"srs wgs first", collection_stream("degrees first", 'R', {b_wgs, a})},
        {"kinds", with_origin(collection_stream("kinds", 'C', {a, tin, grid}), origins)},
        {"kinds reversed", with_origin(collection_stream("kinds", 'D', {grid, tin, a}), origins)},
        {"sgrid cells", collection_stream("sgrid", 'E', {sgrid('e', true)})},
        {"sgrid both", collection_stream("sgrid", 'F', {sgrid('e', true), sgrid('f', false)})},
        {"sgrid both reversed", collection_stream("sgrid", 'G', {sgrid('f', false), sgrid('e', true)})},
        {"sgrid three", collection_stream("sgrid", 'P', {sgrid('e', true), sgrid('f', false), sgrid('g', true, "cw")})},
        {"sgrid three reversed",
         collection_stream("sgrid", 'Q', {sgrid('g', true, "cw"), sgrid('f', false), sgrid('e', true)})},
        {"frame one", with_origin(collection_stream("frame", 'H', {poro}), origins)},
        {"frame two", with_origin(collection_stream("frame", 'I', {poro, perm}), origins)},
        {"frame two reversed", with_origin(collection_stream("frame", 'J', {perm, poro}), origins)},
        {"image cells", with_origin(collection_stream("image", 'K', {layer_cells}), origins)},
        {"image both", image_stream('L', false)},
        {"image both reversed", image_stream('M', true)},
        {"sheared", with_origin(collection_stream("sheared", 'N', {sheared}), origins)},
        {"deep", collection_stream("deep", 'O', {deep})},
    };
    auto cls = test_server::seed::feature_class(7901, "Collections", "FeatureType_SubdividedGeometry");
    std::map<std::string, std::int64_t> ids;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto id = static_cast<std::int64_t>(79010 + k);
        cls["features"].push_back({{"id", id}, {"name", rows[k].name}, {"geometryStream", rows[k].stream}});
        ids[rows[k].name] = id;
    }
    // A class in a third system, its feature's parts in the other two.
    auto third = test_server::seed::feature_class(7902, "Collections in DHDN", "FeatureType_SubdividedGeometry");
    third["srsId"] = 2;
    {
        json stream = collection_stream("third system", 'S', {b_wgs, a});
        stream[0]["header"]["srs"] = dhdn_srs();
        third["features"].push_back({{"id", 79050}, {"name", "srs third"}, {"geometryStream", stream}});
        ids["srs third"] = 79050;
    }
    test_server::TestServer server(
        {.seed = "source", .seed_json = test_server::seed::classes(json::array({cls, third})), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();

    std::size_t dirs = 0;
    // One row, or several rows into one archive, or one row cut in tiles.
    const auto save_of = [&](const std::vector<std::string>& of, const wo::WriterOptions& options,
                             std::optional<TileParameters> tiling) {
        Outcome o;
        o.dir = work.path() / fmt::format("out{}", ++dirs);
        std::filesystem::create_directories(o.dir);
        DownloadRequest r;
        for (const auto& row : of) {
            r.feature_ids.push_back(ids.at(row));
            r.colormaps.emplace_back(std::nullopt);
        }
        r.tiling = tiling;
        r.writer_options = options;
        r.output_path = o.dir.string();
        auto saved = rt.run(save_feature2(**api, std::move(r)));
        if (!saved) {
            o.error = saved.error().full();
        } else {
            o.ok = true;
            o.main_file = saved->main_file;
        }
        for (const auto& e : std::filesystem::recursive_directory_iterator(o.dir)) {
            if (e.is_regular_file()) o.files.push_back(std::filesystem::relative(e.path(), o.dir).string());
        }
        std::sort(o.files.begin(), o.files.end());
        return o;
    };
    const auto save = [&](const std::string& row, const wo::WriterOptions& options) {
        return save_of({row}, options, std::nullopt);
    };
    // Points where pyproj puts them: [srs, x, y, z] of every source point.
    const std::filesystem::path expected = work.path() / "expected.json";
    {
        json e = json::array();
        for (const auto& p : a.points) e.push_back({"EPSG:25832", p[0], p[1], p[2]});
        for (const auto& p : b_wgs.points) e.push_back({"EPSG:4326", p[0], p[1], p[2]});
        work.write_file("expected.json", e.dump());
        json d = json::array();
        for (const auto& p : deep.points) d.push_back({"EPSG:2056", p[0], p[1], p[2]});
        work.write_file("deep.json", d.dump());
    }
    const std::filesystem::path deep_expected = work.path() / "deep.json";

    std::size_t placed = 0;
    std::size_t refused = 0;
    std::vector<std::string> archives;
    std::size_t tiled = 0;
    for (const auto& options : tev3_api::testing::every_writer_of_the_factory()) {
        const std::string variant(wo::variant_name(options));
        SCOPED_TRACE(variant);
        // Two systems: placed from each part's own, or refused naming both
        // parts and their systems with nothing left behind.
        const Outcome one = save("srs one", options);
        const Outcome mixed = save("srs mixed", options);
        if (part_srs::transforms_positions(options)) {
            EXPECT_EQ(mixed.ok, one.ok) << mixed.error << " / " << one.error;
            if (mixed.ok) ++placed;
        } else {
            EXPECT_FALSE(mixed.ok) << file_list(mixed);
            EXPECT_NE(mixed.error.find("in different coordinate systems: part 1 \"a\" (EPSG:25832), part 2 \"b\" "
                                       "(EPSG:4326)"),
                      std::string::npos)
                << mixed.error;
            EXPECT_TRUE(mixed.files.empty()) << file_list(mixed);
            ++refused;
        }
        if (mixed.ok && variant == "GeoJson") {
            const auto file = with_ext(mixed, ".json");
            ASSERT_TRUE(file.has_value()) << file_list(mixed);
            const auto read = peer({PARTS_PLACE_PEER, "geojson", (mixed.dir / *file).string(), expected.string()});
            ASSERT_FALSE(read.contains("error")) << read.dump();
            EXPECT_EQ(read["positions"], 4) << read.dump();
            EXPECT_LT(read["worst"].get<double>(), 1e-6) << read.dump();
        }
        if (mixed.ok && variant == "Kml") {
            const auto read = peer({PARTS_PLACE_PEER, "kml", mixed.dir.string(), expected.string()});
            ASSERT_FALSE(read.contains("error")) << read.dump();
            EXPECT_EQ(read["positions"], 4) << read.dump();
            EXPECT_LT(read["worst"].get<double>(), 1e-6) << read.dump();
        }
        if (mixed.ok && variant == "Gltf") {
            // A frame of the first part's system: the extents are those of
            // the same points all given in it.
            const auto m = with_ext(mixed, ".glb");
            const auto o = with_ext(one, ".glb");
            ASSERT_TRUE(m && o) << file_list(mixed);
            const auto rm = peer({PARTS_PLACE_PEER, "gltf", (mixed.dir / *m).string()});
            const auto ro = peer({PARTS_PLACE_PEER, "gltf", (one.dir / *o).string()});
            ASSERT_FALSE(rm.contains("error") || ro.contains("error")) << rm.dump() << ro.dump();
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(rm["extent"][i].get<double>(), ro["extent"][i].get<double>(), 1e-6);
        }

        // The same on the roads of several features into one archive and of
        // tiles: a writer of the parts' own coordinates refuses the parts
        // of two systems with nothing left behind, a writer that places
        // positions itself takes each part from its own system.
        const Outcome archive_one = save_of({"srs one", "srs one"}, options, std::nullopt);
        const Outcome archive_mixed = save_of({"srs one", "srs mixed"}, options, std::nullopt);
        if (archive_one.ok) {
            archives.push_back(variant);
            if (part_srs::transforms_positions(options)) {
                EXPECT_TRUE(archive_mixed.ok) << archive_mixed.error;
            } else {
                EXPECT_FALSE(archive_mixed.ok) << file_list(archive_mixed);
                EXPECT_NE(archive_mixed.error.find("in different coordinate systems: part 1 \"a\" (EPSG:25832), part 2 "
                                                   "\"b\" (EPSG:4326)"),
                          std::string::npos)
                    << archive_mixed.error;
                EXPECT_TRUE(archive_mixed.files.empty()) << file_list(archive_mixed);
            }
        } else {
            EXPECT_FALSE(archive_mixed.ok);
        }
        if (variant == "Tiles3D") {
            // The archive's writer is built for the first feature's class
            // before any part is read: every part of every feature is
            // placed from its own system, whichever system the class, the
            // first part or the other feature's class is in.
            for (const auto& of : {std::vector<std::string>{"srs third", "srs wgs first"},
                                   std::vector<std::string>{"srs wgs first", "srs third"}}) {
                SCOPED_TRACE(fmt::format("{}", fmt::join(of, " + ")));
                const Outcome o = save_of(of, options, std::nullopt);
                ASSERT_TRUE(o.ok) << o.error;
                const auto tileset = std::find_if(o.files.begin(), o.files.end(), [](const std::string& f) {
                    return f.ends_with(".json") && f.find('/') == std::string::npos;
                });
                ASSERT_NE(tileset, o.files.end()) << file_list(o);
                const auto positions = o.dir.parent_path() / (o.dir.filename().string() + "-positions.txt");
                const auto loaded = tev_testing::run("node", {TILESET_LOADER_SCRIPT, (o.dir / *tileset).string(),
                                                              positions.string()});
                ASSERT_TRUE(loaded.status.success()) << loaded.stderr_text;
                const auto read = peer({PARTS_PLACE_PEER, "ecef", positions.string(), expected.string()});
                ASSERT_FALSE(read.contains("error")) << read.dump();
                // The GLB holds 32-bit positions (some 10⁻⁵ m at these
                // extents), and a datum shift into the writer's system and
                // out of it again agrees to below a millimetre (the inverse
                // of a small-angle rotation is its transpose); a part
                // placed from another system is kilometres off.
                EXPECT_EQ(read["positions"], 8) << read.dump();
                EXPECT_LT(read["worst"].get<double>(), 1e-3) << read.dump();
            }
        }
        const TileParameters tiles{490000.0, 5590000.0, 20000.0, 20000.0};
        const Outcome tiled_one = save_of({"srs one"}, options, tiles);
        const Outcome tiled_mixed = save_of({"srs mixed"}, options, tiles);
        if (tiled_one.ok) {
            ++tiled;
            if (part_srs::transforms_positions(options)) {
                EXPECT_TRUE(tiled_mixed.ok) << tiled_mixed.error;
            } else {
                EXPECT_FALSE(tiled_mixed.ok) << file_list(tiled_mixed);
                EXPECT_NE(tiled_mixed.error.find("in different coordinate systems: part 1 \"a\" (EPSG:25832), part 2 "
                                                 "\"b\" (EPSG:4326)"),
                          std::string::npos)
                    << tiled_mixed.error;
                EXPECT_TRUE(tiled_mixed.files.empty()) << file_list(tiled_mixed);
            }
        }
        if (tiled_mixed.ok && variant == "GeoJson") {
            // Each part is tiled on its own: the tiles of both parts.
            EXPECT_TRUE(with_ext(tiled_mixed, ".json").has_value()) << file_list(tiled_mixed);
            const auto read = peer({PARTS_PLACE_PEER, "geojson", tiled_mixed.dir.string(), expected.string()});
            ASSERT_FALSE(read.contains("error")) << read.dump();
            EXPECT_EQ(read["positions"], 4) << read.dump();
            EXPECT_LT(read["worst"].get<double>(), 1e-6) << read.dump();
        }

        // Parts of several kinds: the same outcome whichever comes first,
        // and a writer of several objects keeps every part.
        const Outcome kinds = save("kinds", options);
        const Outcome reversed = save("kinds reversed", options);
        EXPECT_EQ(kinds.ok, reversed.ok) << kinds.error << " / " << reversed.error;
        EXPECT_EQ(kinds.files.size(), reversed.files.size()) << file_list(kinds) << " / " << file_list(reversed);
        const auto row = tev3_api::testing::writer_rows().find(variant);
        // A writer without its row fails WriterFactory.EveryWriterHasItsRow.
        const bool several = row != tev3_api::testing::writer_rows().end() && row->second.several_kinds;
        if (several) {
            EXPECT_TRUE(kinds.ok) << kinds.error;
        }
        if (variant == "Gocad" && kinds.ok && reversed.ok) {
            // Every part an object of its own in the file of its kind's
            // extension, named after the collection, the same files in
            // either order; our reader reads each file's part back as
            // written.
            using K = tev_geometry::GeometryKind;
            const std::vector<std::tuple<std::string, std::string, K>> written{
                {"kinds.vs", "a", K::PointSet}, {"kinds.ts", "t", K::Tin}, {"kinds.vo", "v", K::Voxet}};
            EXPECT_EQ(kinds.files, reversed.files);
            for (const Outcome* o : {&kinds, &reversed}) {
                SCOPED_TRACE(o == &kinds ? "points first" : "grid first");
                ASSERT_TRUE(o->main_file.has_value()) << file_list(*o);
                EXPECT_EQ(*o->main_file, o == &kinds ? "kinds.vs" : "kinds.vo");
                for (const auto& [file, name, kind] : written) {
                    ASSERT_TRUE(std::filesystem::exists(o->dir / file)) << file << ": " << file_list(*o);
                    const auto back = rt.run([](std::filesystem::path d, std::string f)
                                                 -> asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> {
                        auto reader = co_await boxed_parser_helper::construct_parser(client_helper::FileFormat::GOCAD, {},
                                                                                     std::nullopt);
                        if (!reader) co_return std::unexpected(std::move(reader.error()));
                        co_return co_await tev_parsers::run_parser(std::move(d), **reader, std::move(f),
                                                                   tev_parsers::MemorySink{});
                    }(o->dir, file));
                    ASSERT_TRUE(back.has_value()) << file << ": " << back.error().full();
                    ASSERT_EQ(back->parts.size(), 1U) << file;
                    EXPECT_EQ(back->parts[0].metadata().name, name) << file;
                    EXPECT_EQ(back->parts[0].kind(), kind) << file;
                }
            }
        }

        // Parts over one grid: one grid, the same files in either order,
        // the files of the grid's cell part alone and beside them only
        // files of the other part's column (GOCAD keeps each part an
        // object of its own).
        const auto one_grid = [&](const char* single, const char* both, const char* both_reversed,
                                  std::vector<std::string> other_columns) {
            const auto of_other_column = [&](const std::string& f) {
                return std::any_of(other_columns.begin(), other_columns.end(),
                                   [&](const std::string& c) { return f.find(c) != std::string::npos; });
            };
            const std::string other_column = other_columns.front();
            SCOPED_TRACE(both);
            const Outcome alone = save(single, options);
            const Outcome forward = save(both, options);
            const Outcome back = save(both_reversed, options);
            EXPECT_EQ(forward.ok, back.ok) << forward.error << " / " << back.error;
            EXPECT_EQ(forward.files, back.files);
            if (!alone.ok || !forward.ok) return std::make_pair(alone, forward);
            if (variant == "Resqml") {
                // One package named after the collection: one IJK grid
                // with the columns of both parts.
                EXPECT_EQ(forward.files.size(), alone.files.size()) << file_list(forward);
                const auto epc = with_ext(forward, ".epc");
                EXPECT_TRUE(epc.has_value()) << file_list(forward);
                if (!epc) return std::make_pair(alone, forward);
                const auto read = peer({GRID_SIDES_PEER, "resqml", (forward.dir / *epc).string()});
                EXPECT_FALSE(read.contains("error")) << read.dump();
                EXPECT_EQ(read.value("grids", json::array()).size(), 1U) << read.dump();
                bool found = false;
                for (const auto& p : read.value("properties", json::array())) found = found || p["title"] == other_column;
                EXPECT_TRUE(found) << read.dump();
            } else if (variant != "Gocad") {
                for (const auto& f : alone.files) {
                    EXPECT_TRUE(std::find(forward.files.begin(), forward.files.end(), f) != forward.files.end())
                        << f << ": " << file_list(forward);
                }
                for (const auto& f : forward.files) {
                    if (std::find(alone.files.begin(), alone.files.end(), f) != alone.files.end()) continue;
                    EXPECT_TRUE(of_other_column(f)) << f << " is not a file of the other parts' columns: "
                                                    << file_list(forward) << " / " << file_list(alone);
                }
            }
            if (variant == "Obj") {
                const auto f = with_ext(forward, ".obj");
                const auto s = with_ext(alone, ".obj");
                EXPECT_TRUE(f && s) << file_list(forward);
                if (!f || !s) return std::make_pair(alone, forward);
                const auto rf = peer({PARTS_PLACE_PEER, "obj", (forward.dir / *f).string()});
                const auto rs = peer({PARTS_PLACE_PEER, "obj", (alone.dir / *s).string()});
                EXPECT_EQ(rf, rs);
            }
            if (variant == "Kml") {
                // The cell part's samples, one placemark position a cell.
                const auto rf = peer({PARTS_PLACE_PEER, "kml", forward.dir.string()});
                const auto rs = peer({PARTS_PLACE_PEER, "kml", alone.dir.string()});
                EXPECT_EQ(rf["positions"], rs["positions"]) << rf.dump() << rs.dump();
                if (std::string_view(single) == "sgrid cells") {
                    EXPECT_EQ(rs["positions"], 1) << rs.dump();
                }
            }
            if (variant == "GeoJson") {
                const auto f = with_ext(forward, ".json");
                EXPECT_TRUE(f.has_value()) << file_list(forward);
                if (!f) return std::make_pair(alone, forward);
                const auto rf = peer({PARTS_PLACE_PEER, "geojson", (forward.dir / *f).string()});
                EXPECT_EQ(rf["features"], 1) << rf.dump();
            }
            return std::make_pair(alone, forward);
        };
        one_grid("sgrid cells", "sgrid both", "sgrid both reversed", {"pv"});
        one_grid("sgrid cells", "sgrid three", "sgrid three reversed", {"pv", "cw"});
        const auto frame = one_grid("frame one", "frame two", "frame two reversed", {"perm"});
        if (variant == "Netcdf" || variant == "Isatis") {
            // Two voxet objects over one frame are one grid of both columns.
            EXPECT_TRUE(frame.second.ok) << frame.second.error;
        }
        one_grid("image cells", "image both", "image both reversed", {"pv"});

        // Longitude and latitude from the transformation, the height of a
        // system of two dimensions kept as given: GeoJSON as KML, both as
        // pyproj places them, also where a datum shift lies between.
        if (variant == "GeoJson" || variant == "Kml") {
            const Outcome deep_out = save("deep", options);
            EXPECT_TRUE(deep_out.ok) << deep_out.error;
            const auto file = with_ext(deep_out, ".json");
            const auto read = variant == "Kml" ? peer({PARTS_PLACE_PEER, "kml", deep_out.dir.string(), deep_expected.string()})
                                               : peer({PARTS_PLACE_PEER, "geojson", file ? (deep_out.dir / *file).string() : "",
                                                       deep_expected.string()});
            EXPECT_FALSE(read.contains("error")) << read.dump();
            EXPECT_LT(read.value("worst", 1e9), 1e-6) << read.dump();
        }
        // A sheared grid: Isatis has no header for it.
        const Outcome shear = save("sheared", options);
        if (variant == "Isatis") {
            EXPECT_FALSE(shear.ok);
            EXPECT_NE(shear.error.find("sheared grid"), std::string::npos) << shear.error;
            EXPECT_NE(shear.error.find("axes u and v meet at"), std::string::npos) << shear.error;
            EXPECT_TRUE(shear.files.empty()) << file_list(shear);
        }
    }
    EXPECT_GE(placed, 4U);
    EXPECT_GT(refused, 10U);
    // The archive writers of a collection of points: 3D Tiles places
    // positions itself, OBJ, GeoPackage and Shapefile write the parts' own.
    // (In any order: nothing rests on a writer's place in the variant.)
    std::ranges::sort(archives);
    EXPECT_EQ(archives, (std::vector<std::string>{"Gpkg", "Obj", "Shp", "Tiles3D"}));
    EXPECT_GE(tiled, 5U);
}

// Three datums in one collection: a UTM record whose PROJ text has no datum
// shift (the form PROJ gives for EPSG:25832), WGS 84, and Gauss-Krüger on
// Bessel with its shift. Each part lands where pyproj puts it from its own
// system, in either order (a chain through another part's system loses the
// shift: some 150 m). One system spelled two ways is one system, and a
// grid in degrees beside points in metres is judged alike in either order.
TEST(PartsInPlace, EachPartIsPlacedFromItsOwnSystemWhateverTheOrder) {
    tev_testing::TempDir work("parts-three-datums");
    const std::string plain_utm = "+proj=utm +zone=32 +ellps=GRS80 +units=m +no_defs";
    const std::string dhdn_text = dhdn_srs()["srs_def"]["proj_4_param"].get<std::string>();
    const json plain_record{{"srs_def",
                             {{"id", 3},
                              {"name", "ETRS89 / UTM zone 32N"},
                              {"proj_4_param", plain_utm},
                              {"code_type", "EPSG"},
                              {"code_name", "25832"}}}};
    const auto points_part = [](char id, std::string name, json srs, std::vector<std::array<double, 3>> pts) {
        Part p{id, std::move(name), "FeatureType_PointSet", std::move(srs), std::move(pts), {}, {}, {}};
        p.columns.push_back({"c", false, count_up(p.points.size(), 1)});
        return p;
    };
    const Part utm = points_part('u', "utm_part", plain_record, {{500000.0, 5600000.0, 10.0}, {500050.0, 5600080.0, 30.0}});
    const Part wgs = points_part('w', "wgs_part", wgs84_srs(), {{9.01, 50.56, 20.0}});
    const Part dhdn = points_part('d', "dhdn_part", dhdn_srs(), {{3500100.0, 5601000.0, 15.0}, {3500200.0, 5601100.0, 5.0}});
    const Part utm_epsg = points_part('e', "utm_epsg_part", json{{"epsg", 25832}}, {{500100.0, 5600100.0, 0.0}});
    Part grid = voxet('v', "grid", 2, 2, 2, {vec(0.001, 0, 0), vec(0, 0.001, 0), vec(0, 0, 5)},
                      {{"gv", true, count_up(8, 1)}});
    grid.srs = wgs84_srs();
    const auto with_grid_origin = [](json stream) {
        for (auto& m : stream) {
            if (m.contains("header") && m["header"].value("name", "") == "grid") m["header"]["origin"] = vec(9.0, 50.5, 0);
        }
        return stream;
    };
    const std::vector<std::pair<std::string, json>> rows{
        {"three", collection_stream("three datums", 'A', {utm, wgs, dhdn})},
        {"three reversed", collection_stream("three datums", 'B', {dhdn, wgs, utm})},
        {"one system two ways", collection_stream("one system", 'C', {utm, utm_epsg})},
        {"grid after points", with_grid_origin(collection_stream("grid in degrees", 'D', {utm, grid}))},
        {"grid first", with_grid_origin(collection_stream("grid in degrees", 'E', {grid, utm}))},
    };
    auto cls = test_server::seed::feature_class(7903, "Datums", "FeatureType_SubdividedGeometry");
    std::map<std::string, std::int64_t> ids;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto id = static_cast<std::int64_t>(79030 + k);
        cls["features"].push_back({{"id", id}, {"name", rows[k].first}, {"geometryStream", rows[k].second}});
        ids[rows[k].first] = id;
    }
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(json::array({cls})), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    std::size_t dirs = 0;
    const auto save = [&](const std::string& row, const wo::WriterOptions& options,
                          std::optional<TileParameters> tiling = std::nullopt) {
        Outcome o;
        o.dir = work.path() / fmt::format("out{}", ++dirs);
        std::filesystem::create_directories(o.dir);
        DownloadRequest r;
        r.feature_ids = {ids.at(row)};
        r.colormaps.emplace_back(std::nullopt);
        r.tiling = tiling;
        r.writer_options = options;
        r.output_path = o.dir.string();
        auto saved = rt.run(save_feature2(**api, std::move(r)));
        if (saved) o.ok = true; else o.error = saved.error().full();
        for (const auto& e : std::filesystem::recursive_directory_iterator(o.dir)) {
            if (e.is_regular_file()) o.files.push_back(std::filesystem::relative(e.path(), o.dir).string());
        }
        std::sort(o.files.begin(), o.files.end());
        return o;
    };
    {
        // pyproj from each part's own system: the records' PROJ texts.
        json e = json::array();
        for (const auto& p : utm.points) e.push_back({plain_utm, p[0], p[1], p[2]});
        for (const auto& p : wgs.points) e.push_back({"EPSG:4326", p[0], p[1], p[2]});
        for (const auto& p : dhdn.points) e.push_back({dhdn_text, p[0], p[1], p[2]});
        work.write_file("expected.json", e.dump());
    }
    const std::string expected = (work.path() / "expected.json").string();

    std::size_t placed = 0;
    for (const auto& options : tev3_api::testing::every_writer_of_the_factory()) {
        const std::string variant(wo::variant_name(options));
        SCOPED_TRACE(variant);
        const Outcome forward = save("three", options);
        const Outcome back = save("three reversed", options);
        EXPECT_EQ(forward.ok, back.ok) << forward.error << " / " << back.error;
        if (!part_srs::transforms_positions(options)) {
            // Refused naming every part and its system, the last one too,
            // with nothing left behind: also by a writer that takes the
            // parts as they arrive (it refuses before the second part's data
            // is read, and the download reads on for the third's header),
            // streamed and, cut in tiles, in memory.
            const TileParameters tiles{490000.0, 5590000.0, 20000.0, 20000.0};
            const Outcome tiled_one = save("one system two ways", options, tiles);
            std::vector<Outcome> refused{forward, back};
            if (tiled_one.ok) {
                refused.push_back(save("three", options, tiles));
                refused.push_back(save("three reversed", options, tiles));
            }
            for (const Outcome& o : refused) {
                EXPECT_FALSE(o.ok) << file_list(o);
                EXPECT_TRUE(o.files.empty()) << file_list(o);
                if (o.ok) continue;
                for (const char* named :
                     {"\"utm_part\" (EPSG:25832)", "\"wgs_part\" (EPSG:4326)", "\"dhdn_part\" (EPSG:31467)"}) {
                    EXPECT_NE(o.error.find(named), std::string::npos) << named << ": " << o.error;
                }
            }
        }
        for (const Outcome* o : {&forward, &back}) {
            if (!o->ok || (variant != "GeoJson" && variant != "Kml")) continue;
            SCOPED_TRACE(o == &forward ? "forward" : "reversed");
            ++placed;
            json read;
            if (variant == "Kml") {
                read = peer({PARTS_PLACE_PEER, "kml", o->dir.string(), expected});
            } else {
                const auto file = with_ext(*o, ".json");
                ASSERT_TRUE(file.has_value()) << file_list(*o);
                read = peer({PARTS_PLACE_PEER, "geojson", (o->dir / *file).string(), expected});
            }
            ASSERT_FALSE(read.contains("error")) << read.dump();
            EXPECT_EQ(read["positions"], 5) << read.dump();
            EXPECT_LT(read["worst"].get<double>(), 1e-3) << read.dump();
        }
        // A record and a bare code of EPSG:25832: one system for every writer.
        const Outcome same = save("one system two ways", options);
        EXPECT_EQ(same.error.find("different coordinate systems"), std::string::npos) << same.error;
        // A grid in degrees beside points in metres: the same verdict in
        // either order (a writer that places positions keeps the grid in
        // its own system and moves the points).
        const Outcome after = save("grid after points", options);
        const Outcome first = save("grid first", options);
        EXPECT_EQ(after.ok, first.ok) << after.error << " / " << first.error;
        EXPECT_EQ(after.files.size(), first.files.size()) << file_list(after) << " / " << file_list(first);
        if (variant == "GeoJson" || variant == "Kml") {
            EXPECT_TRUE(after.ok) << after.error;
        }
    }
    EXPECT_EQ(placed, 4U);
}

} // namespace
} // namespace tev3_api::feature_api
