// Saving features of the test storage server into files: the seeds'
// hand-made download streams (every kind, collections, malformed and cut
// streams) written by the one-feature path and read back by the readers,
// the request checks, the multi-geometry path and the ways of the writer
// options.

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <variant>
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "../every_writer.hpp"
#include "test_server/seed.hpp"

#include "logged_in_api_test.hpp"
#include "tev_helper/base64.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/svg/settings.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"
#include "tev3_api/feature_api/texture.hpp"

namespace {

namespace fs = std::filesystem;
namespace wo = tev3_api::feature_api::writer_options;
using nlohmann::json;
using tev3_api::feature_api::DownloadRequest;
using tev3_api::feature_api::SavedFeatureFiles;
using tev3_api::client_helper::FileFormat;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_testing::TempDir;
using tev_geometry::Point;

// Saves seeded features through save_feature2 into temporary folders and checks what lies there
// afterwards. The seeds are built once for the process and serve twice: as the data each test's
// server streams out and as the expected geometry. A typical test forms a request, saves, compares
// the folder with the reported file names, then reads the files back through a parser, a Python
// script or the format's own layout. Refusals are checked by their text and by an empty folder.
// Where no expected geometry exists, the file is compared with one written straight from memory.
constexpr const char* kLoad = "/TevFeatureApi/load_feature2";

// The server's seed and the matching expectations, extended in the constructor with features made
// here. Some of the additions build on earlier ones, so their order counts: the shifted grid is
// looked up among the copies without regions, and the layered grids come last so that they are not
// copied themselves.
struct Seeds {
    TempDir dir{"save-seeds"};
    json seed;
    json expected;
    Seeds() {
        auto written = test_server::seed::run_seed_script(SEEDS_SCRIPT, dir.path());
        seed = std::move(written.seed);
        expected = std::move(written.expected);
        // A flat TIN (a 10 x 10 grid of points in one plane), which the
        // simplification can thin without error.
        for (auto& cls : seed.at("featureClasses")) {
            if (cls.at("type") != "FeatureType_Tin") continue;
            // The streams built here get ids of sixteen equal bytes, with a different letter for
            // each part. Messages carry the id of the part they belong to, so two parts of one
            // stream must not share a letter.
            const std::string id = tev_helper::base64_encode(std::string(16, 'f'));
            json points = json::array(), triangles = json::array();
            for (int y = 0; y < 10; ++y) {
                for (int x = 0; x < 10; ++x) points.push_back({{"x", 10.0 * x}, {"y", 10.0 * y}, {"z", 5.0}});
            }
            for (int y = 0; y < 9; ++y) {
                for (int x = 0; x < 9; ++x) {
                    // Index of the cell's lower left point in rows of ten. For x = 3 and y = 2 it
                    // is 23, and the cell becomes the triangles 23, 24, 33 and 24, 34, 33, both
                    // running counter-clockwise. The 81 cells give 162 triangles, the number the
                    // simplification test halves.
                    const int a = y * 10 + x;
                    triangles.push_back({{"indices", {std::to_string(a), std::to_string(a + 1), std::to_string(a + 10)}}});
                    triangles.push_back({{"indices", {std::to_string(a + 1), std::to_string(a + 11), std::to_string(a + 10)}}});
                }
            }
            json msgs = json::array();
            msgs.push_back({{"header", {{"name", "flat"}, {"featureType", "FeatureType_Tin"}, {"id", id}}}});
            msgs.push_back({{"pointBuffer", {{"points", points}, {"id", id}}}});
            msgs.push_back({{"primitiveBuffer", {{"primitives", triangles}, {"id", id}}}});
            msgs.push_back({{"footer", {{"id", id}}}});
            cls.at("features").push_back({{"id", 79200}, {"name", "flat"}, {"geometryStream", msgs}});
        }
        // This entry has an id and a name but no "parts". Tests can find the feature by name, but
        // asking for its expected points would throw; they check its flat height and triangle
        // count instead.
        expected.push_back({{"id", 79200}, {"name", "flat"}});
        // A colour map over the grids' cell column "vc".
        seed["colormaps"] = json::array({{{"colormap",
                                            {{"id", 79300},
                                             {"name", "vc classes"},
                                             {"nodata_color", {{"r", 0.0}, {"g", 0.0}, {"b", 0.0}}},
                                             {"regex", "vc"}}},
                                           {"segments",
                                            json::array({{{"id", 79301}, {"to_value", 0.0}, {"to_color", {{"r", 1.0}}}},
                                                         {{"id", 79302}, {"to_value", 1e6}, {"to_color", {{"g", 1.0}}}}})},
                                           {"quanta", json::array()}}});
        // A polygon feature for the area limiter, as SFS texts.
        for (auto& cls : seed.at("featureClasses")) {
            // Only the class of line features can take this polygon. Its first part holds three
            // geometries in one text and its second part one more, which lets a test see that
            // reading stops after the first text.
            if (cls.at("type") != "FeatureType_MultiLine") continue;
            cls.at("features").push_back(
                {{"id", 79100},
                 {"name", "polygon"},
                 {"parts",
                  json::array({{{"geometry", "multilinestring z ((0 0 0, 4 0 0, 4 4 0))\nmultilinestring z ((1 1 1, 2 2 "
                                             "2))\nmultilinestring z ((5 5 5, 6 6 6))\n"}},
                               {{"geometry", "multilinestring z ((9 9 9, 8 8 8))\n"}}})}});
        }
        expected.push_back({{"id", 79100}, {"name", "polygon"}});
        // Grids without region flags beside the seeds' grids, which all
        // carry them.
        std::int64_t next_id = 79000;
        for (auto& cls : seed.at("featureClasses")) {
            if (cls.at("type") != "FeatureType_SGrid") continue;
            // The copies are gathered apart and appended after the loop. Pushing into the
            // "features" array while iterating over it could move its storage and leave the loop
            // with dead iterators.
            json extra = json::array();
            for (const auto& f : cls.at("features")) {
                json copy = f;
                copy["id"] = ++next_id;
                copy["name"] = f.at("name").get<std::string>() + " without regions";
                json msgs = json::array();
                for (const auto& m : f.at("geometryStream")) {
                    // Drops the region flags, which are the buffers of kind 1. Node flags are sent
                    // with kind 2 and stay, since the grid's splits and dead cells depend on them.
                    if (m.contains("flagsBuffer") && m.at("flagsBuffer").value("flagKind", 0) == 1) continue;
                    msgs.push_back(m);
                }
                // The header's entry about region flags has to go together with the buffers, or
                // the header would announce data that the stream no longer brings. The header's
                // name is left alone, so the part is still called "sgrid" although the feature now
                // ends in "without regions".
                msgs[0]["header"]["gridExtras"].erase("regionFlagsHeader");
                copy["geometryStream"] = std::move(msgs);
                // Takes a copy of the original's expectation and changes only id and name, as the
                // geometry is the same. It has to be a copy because the push_back below may move
                // the array that feature() returns a reference into.
                json want = feature(f.at("name"));
                want["id"] = copy["id"];
                want["name"] = copy["name"];
                expected.push_back(std::move(want));
                extra.push_back(std::move(copy));
            }
            for (auto& f : extra) cls.at("features").push_back(std::move(f));
        }
        // A grid whose index bounds do not start at 0 (GOCAD files keep no
        // lower corner), alone and as the one part of a collection.
        json shifted_grid;
        // Finds the copy made just above by its new name. If the copies were made later,
        // shifted_grid would stay null and the bounds below would be set on nothing useful.
        for (const auto& cls : seed.at("featureClasses")) {
            for (const auto& f : cls.at("features")) {
                if (f.at("name") == "sgrid without regions") shifted_grid = f.at("geometryStream");
            }
        }
        // The upper corner is exclusive, so 2..4, 1..4 and 3..5 span 2 x 3 x 2 = 12 nodes. The
        // points in the stream are kept, therefore the shifted bounds must span as many nodes as
        // there are points.
        auto& bounds = shifted_grid[0]["header"]["gridExtras"]["bounds"];
        bounds["lower"] = {{"u", "2"}, {"v", "1"}, {"w", "3"}};
        bounds["upper"] = {{"u", "4"}, {"v", "4"}, {"w", "5"}};
        const std::string part_id = tev_helper::base64_encode(std::string(16, 'g'));
        const std::string collection_id = tev_helper::base64_encode(std::string(16, 'h'));
        json in_collection = json::array();
        in_collection.push_back({{"header",
                                  {{"name", "grid collection"},
                                   {"featureType", "FeatureType_SubdividedGeometry"},
                                   {"id", collection_id},
                                   {"subgeometryCount", "1"}}}});
        // Works on a copy of each message, because shifted_grid itself is still needed unchanged
        // as the stand-alone feature. Inside the collection every message gets the part's id, and
        // the part's header names the collection it belongs to.
        for (json m : shifted_grid) {
            for (auto& [kind, body] : m.items()) body["id"] = part_id;
            if (m.contains("header")) m["header"]["belongsTo"] = collection_id;
            in_collection.push_back(std::move(m));
        }
        in_collection.push_back({{"footer", {{"id", collection_id}}}});
        // The same grid is stored twice, once as a plain grid feature and once wrapped in a
        // collection. Tests can then expect the same part header from both.
        for (auto& cls : seed.at("featureClasses")) {
            if (cls.at("type") == "FeatureType_SGrid") {
                cls.at("features").push_back({{"id", 79400}, {"name", "shifted sgrid"}, {"geometryStream", shifted_grid}});
            } else if (cls.at("type") == "FeatureType_SubdividedGeometry") {
                cls.at("features").push_back(
                    {{"id", 79401}, {"name", "shifted sgrid in a collection"}, {"geometryStream", in_collection}});
            }
        }
        expected.push_back({{"id", 79400}, {"name", "shifted sgrid"}});
        expected.push_back({{"id", 79401}, {"name", "shifted sgrid in a collection"}});
        // A profile whose parts lie in its section: a bent position line
        // marked by its sub-feature kind, a horizon and a surface on it.
        {
            // Seen from above, the points of all three parts lie on the bent line from (0, 0) over
            // (100, 0) to (100, 50). The horizon's last point, for example, is (100, 20). A point
            // off that line would be refused when the profile is drawn as a section.
            const std::string profile_id = tev_helper::base64_encode(std::string(16, 'p'));
            json msgs = json::array();
            msgs.push_back({{"header",
                             {{"name", "section profile"},
                              {"featureType", "FeatureType_Profile"},
                              {"id", profile_id},
                              {"subgeometryCount", "3"}}}});
            struct Part {
                char id;
                const char* name;
                const char* kind;
                std::vector<std::array<double, 3>> points;
                std::vector<std::vector<int>> primitives;
            };
            const std::vector<Part> parts{
                {'q', "position line", "FeatureType_MultiLine", {{0, 0, 0}, {100, 0, 0}, {100, 50, 0}}, {{0, 1}, {1, 2}}},
                {'r', "horizon", "FeatureType_MultiLine", {{10, 0, -5}, {60, 0, -8}, {100, 20, -6}}, {{0, 1}, {1, 2}}},
                {'s', "surface", "FeatureType_Tin", {{0, 0, -10}, {50, 0, -20}, {100, 10, -15}, {100, 40, -30}},
                 {{0, 1, 2}, {1, 2, 3}}},
            };
            for (const auto& part : parts) {
                const std::string id = tev_helper::base64_encode(std::string(16, part.id));
                json header = {{"name", part.name}, {"featureType", part.kind}, {"id", id}, {"belongsTo", profile_id}};
                // Only the line gets the sub-feature kind "Position Line". It can thus be found in
                // two ways, by this attribute or by its name "position line", and the drawing
                // tests use both.
                if (part.id == 'q') {
                    header["featureAttributeValues"] =
                        json::array({{{"name", "m_subfeature_kind"}, {"value", {{"stringValue", "Position Line"}}}}});
                }
                json points = json::array(), primitives = json::array();
                for (const auto& p : part.points) points.push_back({{"x", p[0]}, {"y", p[1]}, {"z", p[2]}});
                for (const auto& prim : part.primitives) {
                    json indices = json::array();
                    for (const int v : prim) indices.push_back(std::to_string(v));
                    primitives.push_back({{"indices", indices}});
                }
                msgs.push_back({{"header", header}});
                msgs.push_back({{"pointBuffer", {{"points", points}, {"id", id}}}});
                msgs.push_back({{"primitiveBuffer", {{"primitives", primitives}, {"id", id}}}});
                msgs.push_back({{"footer", {{"id", id}}}});
            }
            msgs.push_back({{"footer", {{"id", profile_id}}}});
            for (auto& cls : seed.at("featureClasses")) {
                if (cls.at("type") != "FeatureType_Profile") continue;
                cls.at("features").push_back({{"id", 79600}, {"name", "section profile"}, {"geometryStream", msgs}});
            }
            expected.push_back({{"id", 79600}, {"name", "section profile"}});
        }
        // A layered grid for the surface sections: 2 x 2 x 2 cells of 10 m,
        // w counted down from z = 20 (so that its hull is its top), the
        // lower layer excluded, cell columns "vc" (cell 2 missing) and "n";
        // and the same grid with one column on its 27 nodes.
        for (const bool on_cells : {true, false}) {
            // The letter depends on the grid, so the two streams have separate ids. Points, flags
            // and bounds come out the same for both rounds; what differs is the columns and
            // whether they lie on cells or on nodes.
            const std::string id = tev_helper::base64_encode(std::string(16, on_cells ? 'l' : 'm'));
            const std::string grid_name = on_cells ? "layers" : "layers on nodes";
            const std::int64_t grid_id = on_cells ? 79500 : 79501;
            json points = json::array();
            std::string node_flags;
            for (int w = 0; w <= 2; ++w) {
                for (int v = 0; v <= 2; ++v) {
                    for (int u = 0; u <= 2; ++u) {
                        // Nodes run with u fastest, then v, then w. Node (1, 2, 1) is number 1 + 2
                        // * 3 + 1 * 9 = 16 and lies at (10, 20, 10). The flag words below are
                        // written in the same order and have to stay in step.
                        points.push_back({{"x", 10.0 * u}, {"y", 10.0 * v}, {"z", 20.0 - 10.0 * w}});
                        std::uint32_t word = 0;
                        if (u == 0 || u == 2) word |= tev_geometry::node_flag::ON_U_BORDER;
                        if (v == 0 || v == 2) word |= tev_geometry::node_flag::ON_V_BORDER;
                        if (w == 0 || w == 2) word |= tev_geometry::node_flag::ON_W_BORDER;
                        // The lower layer's cells are marked on their lowest nodes.
                        if (w == 1 && u < 2 && v < 2) word |= tev_geometry::node_flag::DEAD_CELL;
                        // Writes the word with its highest byte first, four bytes a node as
                        // "nodeFlagsEsize" says. The 27 nodes come to 108 bytes; another length
                        // would not fit the grid.
                        for (int shift = 24; shift >= 0; shift -= 8) node_flags.push_back(static_cast<char>(word >> shift));
                    }
                }
            }
            std::string vc, n;
            for (int cell = 0; cell < 8; ++cell) {
                const double value = 10.0 + cell;
                const std::int64_t count = -5 + cell;
                // Only rows that have a value are packed. The "vc" data is therefore seven doubles
                // for eight cells, and cell 3's value 13 stands fourth from the start less one, in
                // the place right after cell 1's 11.
                if (cell != 2) vc.append(reinterpret_cast<const char*>(&value), 8);
                n.append(reinterpret_cast<const char*>(&count), 8);
            }
            std::string on_nodes;
            for (int node = 0; node < 27; ++node) {
                const double value = node;
                on_nodes.append(reinterpret_cast<const char*>(&value), 8);
            }
            // Bit i of the missing bytes set: row i has no value.
            const auto column = [&](int number, const std::string& data, int rows, const char* tpe,
                                    std::optional<int> missing_row) {
                // One bit a row, rounded up to whole bytes: 8 rows take 1 byte and 27 rows take 4.
                // Row 2 missing sets bit 2 of the first byte, the value 4. "missingLength" counts
                // rows while "dataLength" counts stored values, which for "vc" are 8 and 7.
                std::string missing(static_cast<std::size_t>((rows + 7) / 8), '\0');
                if (missing_row) missing[*missing_row / 8] = static_cast<char>(1 << (*missing_row % 8));
                return json{{"propertyBuffer",
                             {{"propertyNumber", number},
                              {"id", id},
                              {"binaryEncodedPropertyBuffer",
                               {{"missingLength", std::to_string(rows)},
                                {"missing", tev_helper::base64_encode(missing)},
                                {"dataLength", std::to_string(data.size() / 8)},
                                {"data", tev_helper::base64_encode(data)},
                                {"tpe", tpe}}}}}};
            };
            // The step in w points down by 10, in agreement with the falling z of the points.
            // Upper bounds of 3 mean three nodes and so two cells along each axis.
            json extras = {{"bounds", {{"lower", {{"u", "0"}, {"v", "0"}, {"w", "0"}}},
                                       {"upper", {{"u", "3"}, {"v", "3"}, {"w", "3"}}}}},
                           {"orientation", {{"du", {{"x", 10.0}}}, {"dv", {{"y", 10.0}}}, {"dw", {{"z", -10.0}}}}},
                           {"hasElevation", false},
                           {"nodeFlagsEsize", "4"},
                           {"splitFacesMetadata", json::array()},
                           {"sgridPropAlignment",
                            on_cells ? "PropertyAlignment_CellAligned" : "PropertyAlignment_PointAligned"}};
            json msgs = json::array();
            // The order of these entries gives the columns their numbers: "vc" is column 0 and "n"
            // column 1. The buffers further down refer to them by number only.
            const json properties =
                on_cells ? json::array({{{"name", "vc"},
                                         {"tpe", "PropertyDataTypeProto_Float64"},
                                         {"kind", "FeaturePropertyKindProto_Primitive"}},
                                        {{"name", "n"},
                                         {"tpe", "PropertyDataTypeProto_Int"},
                                         {"kind", "FeaturePropertyKindProto_Primitive"}}})
                         : json::array({{{"name", "vn"},
                                         {"tpe", "PropertyDataTypeProto_Float64"},
                                         {"kind", "FeaturePropertyKindProto_Vertex"}}});
            msgs.push_back({{"header",
                             {{"name", grid_name},
                              {"featureType", "FeatureType_SGrid"},
                              {"id", id},
                              {"properties", properties},
                              {"gridExtras", extras}}}});
            msgs.push_back({{"pointBuffer", {{"points", points}, {"id", id}}}});
            // The binary buffers' type tag 2 stands for 64-bit floats.
            if (on_cells) {
                msgs.push_back(column(0, vc, 8, "PropertyDataTypeProto_Bool", 2));
                msgs.push_back(column(1, n, 8, "PropertyDataTypeProto_Int", std::nullopt));
            } else {
                msgs.push_back(column(0, on_nodes, 27, "PropertyDataTypeProto_Bool", std::nullopt));
            }
            msgs.push_back({{"flagsBuffer", {{"flagData", tev_helper::base64_encode(node_flags)}, {"id", id}, {"flagKind", 2}}}});
            msgs.push_back({{"footer", {{"id", id}}}});
            for (auto& cls : seed.at("featureClasses")) {
                if (cls.at("type") == "FeatureType_SGrid") {
                    cls.at("features").push_back({{"id", grid_id}, {"name", grid_name}, {"geometryStream", msgs}});
                }
            }
            expected.push_back({{"id", grid_id}, {"name", grid_name}});
        }
    }
    // Looks a feature up by name in the expectations and throws if it is not there, so a misspelt
    // name ends the test with a message instead of comparing with nothing. The first entry of that
    // name wins. The reference stays good for the tests because the list no longer changes after
    // construction.
    [[nodiscard]] const json& feature(const std::string& name) const {
        for (const auto& f : expected) {
            if (f.at("name") == name) return f;
        }
        throw std::runtime_error("no seed named " + name);
    }
    [[nodiscard]] std::int64_t id(const std::string& name) const { return feature(name).at("id").get<std::int64_t>(); }
};
// Runs the seed script on first use and keeps the result for the rest of the process, so that the
// many tests do not pay for it again. Callers get it const: a change made by one test would reach
// the servers of the tests after it.
const Seeds& seeds() {
    static Seeds s;
    return s;
}

// Names only, without descending into subfolders. Being a set, it compares with the reported file
// names whatever order either side has.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

DownloadRequest request_for(std::vector<std::int64_t> ids, wo::WriterOptions options, const fs::path& dir) {
    DownloadRequest r;
    // The colour map list must be as long as the id list or the request is refused. It is filled
    // before the ids are moved away, since ids.size() could no longer be relied on afterwards.
    r.colormaps.assign(ids.size(), std::nullopt);
    r.feature_ids = std::move(ids);
    r.writer_options = std::move(options);
    r.output_path = dir.string();
    return r;
}

// The points of a part read back, in order.
std::vector<tev_geometry::Point> points_of(const BufferedGeometry& g) {
    // A kind that is not handled here gives an empty list. Comparing it with a seed that has
    // points then fails on the size instead of passing unnoticed.
    if (const auto* s = g.get_if<GeometryKind::SGrid>()) return {s->points.begin(), s->points.end()};
    if (const auto* t = g.get_if<GeometryKind::Tin>()) return {t->points.begin(), t->points.end()};
    if (const auto* l = g.get_if<GeometryKind::MultiLine>()) return {l->points.begin(), l->points.end()};
    if (const auto* t = g.get_if<GeometryKind::Tetrahedral>()) return {t->points.begin(), t->points.end()};
    if (const auto* p = g.get_if<GeometryKind::PointSet>()) return p->points;
    return {};
}

// The corners of every primitive in order (the points themselves for
// kinds without primitives): the same for writers that share vertices and
// writers that repeat them.
template <typename Mesh>
std::vector<tev_geometry::Point> corners_of(const Mesh& m) {
    // Follows each primitive's indices, so a triangle list 0, 1, 2 and 1, 2, 3 over four points
    // gives six corners. A file that stores six separate points for the same two triangles gives
    // the same list.
    std::vector<tev_geometry::Point> out;
    for (const auto& p : m.primitives) {
        for (const auto v : p.vertices) out.push_back(m.points[v]);
    }
    return out;
}
std::vector<tev_geometry::Point> corners_of(const BufferedGeometry& g) {
    if (const auto* t = g.get_if<GeometryKind::Tin>()) return corners_of(*t);
    if (const auto* l = g.get_if<GeometryKind::MultiLine>()) return corners_of(*l);
    if (const auto* t = g.get_if<GeometryKind::Tetrahedral>()) return corners_of(*t);
    return points_of(g);
}
json expected_corners(const json& part) {
    // Point sets and grids have no primitives, and there the points themselves are the
    // expectation. This mirrors the fallback to points_of() on the side of the geometry read back.
    if (!part.contains("primitives") || part.at("primitives").empty()) return part.at("points");
    json out = json::array();
    for (const auto& p : part.at("primitives")) {
        for (const auto& v : p) out.push_back(part.at("points")[v.get<std::size_t>()]);
    }
    return out;
}

// Points (or primitive corners) of a part against the seed's expectation,
// bit for bit.
void expect_points(const BufferedGeometry& got, const json& part_json) {
    const json part{{"points", expected_corners(part_json)}};
    const auto pts = corners_of(got);
    // In a helper an ASSERT leaves only the helper, not the test that called it. It is needed here
    // so that the loop below does not index past the end of the shorter list.
    ASSERT_EQ(pts.size(), part.at("points").size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        const auto& p = part.at("points")[i];
        EXPECT_EQ(pts[i].x, p[0].get<double>()) << "point " << i;
        EXPECT_EQ(pts[i].y, p[1].get<double>()) << "point " << i;
        EXPECT_EQ(pts[i].z, p[2].get<double>()) << "point " << i;
    }
}

// A Float64 column read back against the seed's values (missing as null).
// With `line` set, each line of that many samples comes back reversed (the
// Isatis writer's way with a left-handed grid, whose angles cannot mirror).
void expect_float_column(const BufferedGeometry& got, const json& column, std::size_t line = 0) {
    const auto& props = got.properties();
    // The column is found by name and not by position, so a format that reorders its columns still
    // passes.
    const auto it = std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.name() == column.at("name"); });
    ASSERT_NE(it, props.end()) << column.at("name");
    const auto& values = column.at("values");
    ASSERT_EQ(it->len(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Mirrors the index inside its line. With lines of 3, rows 3, 4 and 5 are looked up at 5,
        // 4 and 3. The number of values has to be a multiple of the line length, or the last line
        // would be looked up beyond the end.
        const std::size_t at = line == 0 ? i : i - i % line + (line - 1 - i % line);
        const auto v = tev_geometry::value_at(*it, at);
        // The pointer is null when the column came back with another type, for instance as
        // integers. An absent value is something else: there the type is right and the optional
        // inside is empty.
        const auto* d = std::get_if<std::optional<double>>(&v.value);
        ASSERT_NE(d, nullptr) << "column type";
        if (values[i].is_null()) {
            EXPECT_FALSE(d->has_value()) << "row " << i;
        } else {
            ASSERT_TRUE(d->has_value()) << "row " << i;
            EXPECT_EQ(**d, values[i].get<double>()) << "row " << i;
        }
    }
}

// Leaves the ring as it is, with its closing point and its direction, since those are what the
// area limiter tests compare. There is no height to carry over, the points being two-dimensional.
std::vector<std::pair<double, double>> xy(const ::Polygon2& ring) {
    std::vector<std::pair<double, double>> out;
    for (const auto& p : ring.points()) out.emplace_back(p.x(), p.y());
    return out;
}

// The feature loaded whole and written by the factory's writer, without the
// download path of saving.
asio::awaitable<tev_helper::Result<tev_writers::FileWriter>> write_directly(tev3_api::TevApi* api, DownloadRequest request,
                                                                             fs::path dir) {
    namespace bw = tev3_api::feature_api::boxed_writer_helper;
    // Follows the steps of a save by hand: request, stream, whole geometry, writer, files. The api
    // pointer is only borrowed and has to outlive the coroutine, which holds because the tests
    // wait for it in run().
    auto load = co_await tev3_api::feature_api::intern::prepare_load_request(api->stable(), request);
    if (!load) co_return std::unexpected(std::move(load.error()));
    auto download = co_await tev3_api::feature_api::load_feature_stream(*api, *load);
    if (!download) co_return std::unexpected(std::move(download.error()));
    // The header is copied out before the geometry is taken from the download. The writer is
    // chosen from the header, but only after the stream has been read to its end.
    const bw::StreamHeader header = (*download)->header();
    auto geometry = co_await (*download)->into_buffered_geometry();
    if (!geometry) co_return std::unexpected(std::move(geometry.error()));
    // Asked for only once the geometry is complete. Checking it before the writer is made keeps a
    // download that ended in an error from being written as if it were whole.
    auto outcome = co_await (*download)->outcome();
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    auto writer = bw::construct_writer(bw::WriterConstructionArgs{std::nullopt, std::nullopt, request.writer_options, header,
                                                                  std::nullopt, std::nullopt, std::nullopt, std::nullopt});
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    auto written = co_await writer->write_boxed(tev_writers::FileWriter(dir), std::move(*geometry));
    if (written) {
        // Closing can fail too, and that error must not be lost. Without the close the files could
        // still be short when the test compares their bytes.
        if (auto closed = written->close_files(); !closed) co_return std::unexpected(std::move(closed.error()));
    }
    co_return written;
}

class SaveFeature : public LoggedInApiTest {
protected:
    // Starts each test's server from the shared seed, with the features added above. Servers are
    // not shared, so a texture uploaded or a fault set in one test is gone in the next.
    SaveFeature() : LoggedInApiTest({.seed = "source", .seed_json = seeds().seed, .tls = true}) {}

    tev_helper::Result<SavedFeatureFiles> save(DownloadRequest request) {
        return run(tev3_api::feature_api::save_feature2(*api_, std::move(request)));
    }

    // The parts the reader of `format` reads from `file` in `dir`.
    std::vector<BufferedGeometry> read_back(FileFormat format, const fs::path& dir, const std::string& file) {
        // Reads with the parser's default options and collects the parts in memory. If the parser
        // cannot be made or the read fails, a failure is recorded and an empty list returned, so
        // callers check the number of parts before touching the first one.
        tev3_api::feature_api::boxed_parser_helper::FileParsingOptions defaults;
        auto parser = run(tev3_api::feature_api::boxed_parser_helper::construct_parser(format, defaults, std::nullopt));
        EXPECT_TRUE(parser.has_value()) << parser.error().full();
        if (!parser) return {};
        tev_parsers::MemorySink sink;
        auto read = run(tev_parsers::run_parser(dir, **parser, file, sink));
        EXPECT_TRUE(read.has_value()) << read.error().full();
        if (!read) return {};
        return std::move(read->parts);
    }

    // Runs only the step that turns the arguments into the server's area limiter. No feature is
    // saved, so the tests can look at the fields directly.
    tev_helper::Result<::AreaLimiter> resolve(const tev3_api::feature_api::AreaLimiterArgs& args) {
        return run(tev3_api::feature_api::intern::resolve_area_limiter(api_->stable(), args));
    }
};

// The grid copy's road: an SGrid written as GOCAD into a directory, the
// object file found by its role among its data files, read back exactly.
TEST_F(SaveFeature, SGridAsGocadReadsBackExactly) {
    for (const std::string name : {"sgrid without regions", "sgrid on cells without regions"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        auto saved = save(request_for({seeds().id(name)}, wo::GocadOptions{}, dir.path()));
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_TRUE(saved->main_file.has_value());
        EXPECT_EQ(fs::path(*saved->main_file).extension(), ".sg");
        EXPECT_GT(saved->file_names.size(), 1U);  // the header and its data files
        // Compares in both directions: a file left in the folder but not reported fails just like
        // one reported but missing.
        EXPECT_EQ(listing(dir.path()), std::set<std::string>(saved->file_names.begin(), saved->file_names.end()));
        EXPECT_FALSE(saved->stream_result.has_value());

        const auto parts = read_back(FileFormat::GOCAD, dir.path(), *saved->main_file);
        ASSERT_EQ(parts.size(), 1U);
        ASSERT_EQ(parts[0].kind(), GeometryKind::SGrid);
        const auto& want = seeds().feature(name).at("parts")[0];
        expect_points(parts[0], want);
        expect_float_column(parts[0], want.at("columns")[0]);
        const auto& grid = *parts[0].get_if<GeometryKind::SGrid>();
        // Splits are compared by number only, the points and the column above by value. The seeds
        // with flags for regions are not used here, which is why the names end in "without
        // regions".
        EXPECT_EQ(grid.split_nodes.vec.size(), want.at("split_nodes").size());
        EXPECT_EQ(grid.split_faces.size(), want.at("faces").size());
    }
}

// Other kinds through the one-feature path, read back by an independent
// reader of the written format.
TEST_F(SaveFeature, EveryKindReadsBack) {
    // One row of the table: what to save, how, and which reader must find which kinds. The length
    // of `kinds` is also the number of parts expected, so a collection of one part has to come
    // back as a single geometry.
    struct Case {
        std::string seed;
        wo::WriterOptions options;
        FileFormat reader;
        std::vector<GeometryKind> kinds;
    };
    const std::vector<Case> cases = {
        {"tin", wo::GocadOptions{}, FileFormat::GOCAD, {GeometryKind::Tin}},
        {"lines", wo::GocadOptions{}, FileFormat::GOCAD, {GeometryKind::MultiLine}},
        {"solid", wo::GocadOptions{}, FileFormat::GOCAD, {GeometryKind::Tetrahedral}},
        {"tin", wo::SfsOptions{}, FileFormat::SFS, {GeometryKind::Tin}},
        // A column per vertex beside one per triangle: the net form takes both.
        {"tin", wo::SfsPlusOptions{}, FileFormat::SFSPLUS, {GeometryKind::Tin}},
        {"one part", wo::GocadOptions{}, FileFormat::GOCAD, {GeometryKind::Tin}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed + " as " + std::string(wo::variant_name(c.options)));
        TempDir dir;
        auto saved = save(request_for({seeds().id(c.seed)}, c.options, dir.path()));
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_TRUE(saved->main_file.has_value());
        const auto parts = read_back(c.reader, dir.path(), *saved->main_file);
        ASSERT_EQ(parts.size(), c.kinds.size());
        const auto& want = seeds().feature(c.seed).at("parts");
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].kind(), c.kinds[i]);
            expect_points(parts[i], want[i]);
            // Of the rows in this table only the SFSPLUS one has its first column compared. The
            // other rows are checked for kind and corners.
            if (c.reader == FileFormat::SFSPLUS) expect_float_column(parts[i], want[i].at("columns")[0]);
        }
    }
}

// The viewer formats of a download: VTK read back by our VTK reader, the
// USD stage's arrays against the seed (Y-up). The seeds' spatial reference
// (a custom authority without a PROJ string) gives the I3S writer no WKT:
// that download must fail before any file.
TEST_F(SaveFeature, ViewerFormatsOfADownloadReadBack) {
    const auto& want = seeds().feature("tin").at("parts")[0];
    for (const wo::WriterOptions& options : {wo::WriterOptions(wo::VtkAsciiOptions{}), wo::WriterOptions(wo::VtkBinOptions{}),
                                            wo::WriterOptions(wo::UsdOptions{}), wo::WriterOptions(wo::I3sOptions{})}) {
        SCOPED_TRACE(std::string(wo::variant_name(options)));
        TempDir dir;
        auto saved = save(request_for({seeds().id("tin")}, options, dir.path()));
        // A refusal has to carry exactly this reason and leave the folder empty. If the archive
        // was written after all, the loop goes on and the branch further down checks its content.
        if (std::holds_alternative<wo::I3sOptions>(options) && !saved) {
            EXPECT_EQ(saved.error().root(),
                      "Any custom SRS authority needs to use `proj4_param` to define how the SRS actually looks like");
            EXPECT_TRUE(listing(dir.path()).empty());
            continue;
        }
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_TRUE(saved->main_file.has_value());
        const fs::path file = dir.path() / *saved->main_file;
        if (std::holds_alternative<wo::UsdOptions>(options)) {
            std::ifstream in(file);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            auto numbers = [&](const std::string& decl) {
                std::vector<double> out;
                const auto at = text.find(decl + " = [");
                EXPECT_NE(at, std::string::npos) << decl;
                if (at == std::string::npos) return out;
                std::string body = text.substr(at + decl.size() + 4, text.find(']', at) - at - decl.size() - 4);
                // Turns the tuples into plain words, so "(1, 2, 3), (4, 5, 6)" is read as six
                // numbers in a row. Reading ends at the first word that is not a number.
                for (char& c : body) c = (c == '(' || c == ')' || c == ',') ? ' ' : c;
                std::istringstream words(body);
                for (double v; words >> v;) out.push_back(v);
                return out;
            };
            std::vector<double> points;
            for (const auto& p : want.at("points")) {
                // The stage has its y axis up, so (x, y, z) is written as (x, z, -y). The seed
                // point (1, 2, 3) has to appear as 1, 3, -2; the sign keeps the model from being
                // mirrored.
                points.insert(points.end(), {p[0].get<double>(), p[2].get<double>(), -p[1].get<double>()});
            }
            EXPECT_EQ(numbers("point3f[] points"), points);
            std::vector<double> indices;
            for (const auto& t : want.at("primitives")) {
                for (const auto& v : t) indices.push_back(v.get<double>());
            }
            EXPECT_EQ(numbers("int[] faceVertexIndices"), indices);
        } else if (std::holds_alternative<wo::I3sOptions>(options)) {
            const auto peer = tev_testing::run("/usr/bin/python3", {I3S_ZIP_PEER, file.string()});
            ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
            const auto zip = json::parse(peer.stdout_text);
            const std::string buffer = zip["entries"]["nodes/0/geometries/0.bin.gz"]["hex"];
            // vertexCount: one vertex a corner, little-endian.
            const std::size_t corners = expected_corners(want).size();
            // Four bytes with the lowest first, as hex. For 300 corners, which is 0x012c, the text
            // is "2c010000". The form holds up to 65535 corners, as the two upper bytes are taken
            // to be zero.
            EXPECT_EQ(buffer.substr(0, 8), fmt::format("{:02x}{:02x}0000", corners & 0xFF, corners >> 8));
            // Two hex digits stand for a byte. The buffer has 24 bytes that do not depend on the
            // size and 36 bytes for each corner, so a wrong corner count or a dropped attribute
            // shows here.
            EXPECT_EQ(buffer.size(), 2 * (24 + 36 * corners));
        } else {
            const auto parts = read_back(FileFormat::VTK, dir.path(), *saved->main_file);
            ASSERT_EQ(parts.size(), 1U);
            EXPECT_EQ(parts[0].kind(), GeometryKind::Tin);
            expect_points(parts[0], want);
        }
    }
}

// The web viewer's files of a download are those the writer gives the
// same feature in memory, byte for byte; the independent reader finds the
// seed's points in them.
TEST_F(SaveFeature, WebViewerDownloadGivesTheInMemoryFiles) {
    for (const std::string seed : {"tin", "lines", "solid"}) {
        SCOPED_TRACE(seed);
        TempDir downloaded;
        TempDir direct;
        auto saved = save(request_for({seeds().id(seed)}, wo::TevWebOptions{}, downloaded.path()));
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        // The second request is built afresh because save() took the first one by value. The two
        // folders start empty, so their listings can be compared as they are.
        auto written = run(write_directly(&*api_, request_for({seeds().id(seed)}, wo::TevWebOptions{}, direct.path()),
                                          direct.path()));
        ASSERT_TRUE(written.has_value()) << written.error().full();
        const auto names = listing(downloaded.path());
        ASSERT_EQ(names, listing(direct.path()));
        // The listing is also held against what the save reported, so an additional file written
        // by both ways alike would still be noticed.
        EXPECT_EQ(names, std::set<std::string>(saved->file_names.begin(), saved->file_names.end()));
        for (const auto& name : names) {
            EXPECT_EQ(tev_testing::read_file(downloaded / name), tev_testing::read_file(direct / name)) << name;
        }
        const auto& want = seeds().feature(seed).at("parts")[0];
        if (seed == "lines") {
            const auto peer = tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, "continuous", downloaded.path().string(),
                                                                   (downloaded / "inline.json").string()});
            ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
            const auto read = json::parse(peer.stdout_text);
            // The reader must give the segments with the seed's own indices and order. Of the
            // positions only the number is compared.
            EXPECT_EQ(read["segments"], want.at("primitives"));
            EXPECT_EQ(read["positions"].size(), want.at("points").size());
        } else if (seed == "tin") {
            const auto peer = tev_testing::run("/usr/bin/python3", {TEV_WEB_READER, "pop", downloaded.path().string(),
                                                                   "inline.json"});
            ASSERT_TRUE(peer.status.success()) << peer.stderr_text;
            const auto read = json::parse(peer.stdout_text);
            // The triangles are spread over several tiles, so their counts are summed. A triangle
            // missing from the tiles or put into two of them changes the total.
            std::size_t triangles = 0;
            for (const auto& tile : read["tiles"]) triangles += tile["triangles"].size();
            EXPECT_EQ(triangles, want.at("primitives").size());
        } else {
            EXPECT_TRUE(names.contains("inline_hull.json"));
        }
    }
}

// The section drawings of a download are the drawings the writers give the
// same feature in memory, byte for byte, one "<name>.svg" each; a refusal
// leaves no file.
TEST_F(SaveFeature, SectionDrawingsOfADownloadAreTheInMemoryDrawings) {
    namespace svg = tev_writers::svg;
    // A line given by its own points instead of being looked for in the feature. It works for
    // features without a position line, such as the solid and the TIN.
    const svg::Explicit across{{{-300.0, -40.0}, {300.0, 40.0}}};
    wo::SvgIntersectionOptions cut;
    cut.position_line = across;
    cut.draw_legend = true;
    wo::SvgProfileOptions profile;
    profile.position_line = svg::Detect{svg::ByName{"position line"}, true};
    profile.draw_legend = true;
    // Left at its defaults on purpose. The case using it shows that the position line is then
    // found through the sub-feature kind that the seed put on the line.
    wo::SvgProfileOptions detected;  // by sub-feature kind, not drawn
    wo::SvgIntersectionOptions cut_profile;
    cut_profile.position_line = svg::Detect{svg::BySubfeatureKind{}, true};
    wo::SvgProfileOptions cut_solid;
    cut_solid.position_line = across;
    wo::SvgProfileOptions off_the_line;  // the other part leaves the section
    off_the_line.position_line = svg::Detect{svg::ByName{"p1"}, false};
    wo::SvgProjectionOptions plan;
    plan.draw_legend = true;
    wo::SvgIntersectionOptions detect_in_tin;  // detection needs a profile
    wo::SvgProfileOptions no_such_line;
    no_such_line.position_line = svg::Detect{svg::ByName{"nowhere"}, false};
    wo::SvgIntersectionOptions one_point;
    one_point.position_line = svg::Explicit{{{0.0, 0.0}}};
    wo::SvgProjectionOptions narrow;
    narrow.size = svg::AutomaticRatio{10, 1.0};
    struct Case {
        std::string seed;
        wo::WriterOptions options;
        std::string error;  // empty: written
        std::vector<std::string> legend;  // rows the drawing's legend must show
    };
    // Cases with an empty error text must be written and those with a text must be refused. The
    // legend entries are optional: where none are given, only the identity of the two drawings is
    // checked. The profile's line appears in the legend by its kind "Position Line", the other
    // parts by their names.
    const std::vector<Case> cases{
        {"tin", cut, "", {"tin"}},
        {"solid", cut, "", {"solid"}},
        {"section profile", profile, "", {"Position Line", "horizon", "surface"}},
        {"section profile", detected, ""},
        {"section profile", cut_profile, ""},
        {"solid", cut_solid, ""},
        {"section profile", plan, "", {"Position Line", "horizon", "surface"}},
        {"tin", plan, ""},
        {"lines", plan, ""},
        {"collection", plan, ""},
        {"tin", detect_in_tin, "Position line detection for the SVG writer requires a profile as the input (a Tin given)"},
        {"section profile", no_such_line, "Couldn't find position line in profile for the SVG writer"},
        {"profile", off_the_line, "Point Point2 [-140.52029238634162, 57.910506950106196] is not part of the profile"},
        {"lines", one_point, "Position line needs at least two points"},
        {"tin", narrow, "Canvas too small for the drawing's margins"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed + " as " + std::string(wo::variant_name(c.options)));
        TempDir downloaded;
        TempDir direct;
        auto saved = save(request_for({seeds().id(c.seed)}, c.options, downloaded.path()));
        auto written = run(write_directly(&*api_, request_for({seeds().id(c.seed)}, c.options, direct.path()),
                                          direct.path()));
        // Both ways have to refuse for the same root cause, since they share the writer. The
        // errors are compared at the root because the layers above may add their own text around
        // it.
        if (!c.error.empty()) {
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().root(), c.error);
            EXPECT_TRUE(listing(downloaded.path()).empty());
            ASSERT_FALSE(written.has_value());
            EXPECT_EQ(written.error().root(), c.error);
            continue;
        }
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_TRUE(written.has_value()) << written.error().full();
        // One drawing, named after the feature (the file set makes blanks
        // underscores).
        const auto names = listing(downloaded.path());
        ASSERT_EQ(names.size(), 1U);
        ASSERT_EQ(listing(direct.path()), names);
        const std::string file = *names.begin();
        EXPECT_EQ(fs::path(file).extension(), ".svg");
        EXPECT_EQ(saved->file_names, std::vector<std::string>{file});
        EXPECT_EQ(saved->main_file, file);
        const std::string drawing = tev_testing::read_file(downloaded / file);
        EXPECT_EQ(drawing, tev_testing::read_file(direct / file));
        EXPECT_TRUE(drawing.starts_with("<svg") || drawing.starts_with("<?xml")) << drawing.substr(0, 80);
        // Searches for the row as the end of a text element, so "tin" has to be the whole tail of
        // a label and not just some letters in the drawing.
        for (const auto& row : c.legend) EXPECT_NE(drawing.find(">" + row + "</text>"), std::string::npos) << row;
    }
}

// STL of a download: the feature is received whole, then written; our STL
// reader finds every triangle's corners as the server sent them, rounded
// to single precision, parts of a collection one after the other. Kinds
// without triangles leave no file.
TEST_F(SaveFeature, StlOfADownloadReadsBack) {
    struct Case {
        std::string seed;
        std::string error;  // empty: written
    };
    for (const Case& c : std::vector<Case>{{"tin", ""}, {"big first part", ""}, {"lines", "Unsupported geometry kind MultiLine"}}) {
        SCOPED_TRACE(c.seed);
        TempDir dir;
        auto saved = save(request_for({seeds().id(c.seed)}, wo::StlOptions{}, dir.path()));
        if (!c.error.empty()) {
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().root(), c.error);
            EXPECT_TRUE(listing(dir.path()).empty());
            continue;
        }
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_TRUE(saved->main_file.has_value());
        EXPECT_EQ(fs::path(*saved->main_file).extension(), ".stl");
        const auto parts = read_back(FileFormat::STL, dir.path(), *saved->main_file);
        // STL has no notion of parts, so even the two parts of "big first part" come back as one
        // TIN. The expected corners below are joined the same way, part after part.
        ASSERT_EQ(parts.size(), 1U);
        ASSERT_EQ(parts[0].kind(), GeometryKind::Tin);
        std::vector<tev_geometry::Point> want;
        const auto& feature = seeds().feature(c.seed);
        for (const auto& part : feature.at("parts")) {
            for (const auto& p : expected_corners(part)) {
                // Binary STL stores 32-bit floats, so the seed's doubles are rounded the same way
                // before the comparison. A value of 0.1 is expected as 0.10000000149; compared as
                // doubles without the rounding it would not match.
                want.push_back({static_cast<float>(p[0].get<double>()), static_cast<float>(p[1].get<double>()),
                                static_cast<float>(p[2].get<double>())});
            }
        }
        const auto got = corners_of(parts[0]);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].x, want[i].x) << "corner " << i;
            EXPECT_EQ(got[i].y, want[i].y) << "corner " << i;
            EXPECT_EQ(got[i].z, want[i].z) << "corner " << i;
        }
    }
}

// GeoJSON and DXF of a download: the corners of every triangle and line
// string as the server sent them (GeoJSON rings may run the other way
// round, so their corners are compared as a set).
TEST_F(SaveFeature, GeoJsonAndDxfHoldTheDownloadedCorners) {
    // A DXF file is a sequence of line pairs, a group code and its value. The code keeps its
    // leading blanks, which is why the comparisons below are written as "  0" and "  10".
    auto dxf_groups = [](const std::string& text) {
        std::vector<std::pair<std::string, std::string>> groups;
        std::istringstream in(text);
        std::string code;
        std::string value;
        while (std::getline(in, code) && std::getline(in, value)) groups.emplace_back(code, value);
        return groups;
    };
    for (const std::string seed : {"tin", "lines"}) {
        SCOPED_TRACE(seed);
        const auto& part = seeds().feature(seed).at("parts")[0];
        const json corners = expected_corners(part);
        // Corners per primitive: three for a triangle, two for a line segment.
        const std::size_t per = seed == "tin" ? 3 : 2;

        TempDir geojson_dir;
        auto geojson = save(request_for({seeds().id(seed)}, wo::GeoJsonOptions{}, geojson_dir.path()));
        ASSERT_TRUE(geojson.has_value()) << geojson.error().full();
        ASSERT_TRUE(geojson->main_file.has_value());
        std::ifstream in(geojson_dir.path() / *geojson->main_file);
        const json doc = json::parse(in);
        const json& coordinates = doc.at("geometry").at("coordinates");
        if (seed == "tin") {
            // The writer gives one polygon per triangle. This check has to come first, because the
            // slices taken from `corners` below rely on it.
            ASSERT_EQ(coordinates.size() * per, corners.size());
            for (std::size_t t = 0; t < coordinates.size(); ++t) {
                const json& ring = coordinates[t][0];
                // A GeoJSON ring ends with its first point again, and that repeat is left out. A
                // multiset ignores start and direction but still notices a corner that appears
                // twice in place of another.
                std::multiset<std::vector<double>> got(ring.begin(), ring.end() - 1);
                // Triangle t owns three corners in a row: for t = 2 these are numbers 6 to 8.
                std::multiset<std::vector<double>> want(corners.begin() + t * per, corners.begin() + (t + 1) * per);
                EXPECT_EQ(got, want) << "triangle " << t;
            }
        } else {
            // Segments joined end to start: the joints appear once.
            json flat = json::array();
            for (const auto& line : coordinates) {
                for (std::size_t i = 0; i < line.size(); ++i) {
                    flat.push_back(line[i]);
                    // Inner points are added a second time to get back to separate segments. The
                    // line A, B, C becomes A, B, B, C, which is what the seed's segments A-B and
                    // B-C give as corners.
                    if (i > 0 && i + 1 < line.size()) flat.push_back(line[i]);
                }
            }
            EXPECT_EQ(flat, corners);
        }

        TempDir dxf_dir;
        auto dxf = save(request_for({seeds().id(seed)}, wo::DxfOptions{}, dxf_dir.path()));
        ASSERT_TRUE(dxf.has_value()) << dxf.error().full();
        ASSERT_TRUE(dxf->main_file.has_value());
        std::ifstream dxf_in(dxf_dir.path() / *dxf->main_file);
        const std::string text((std::istreambuf_iterator<char>(dxf_in)), std::istreambuf_iterator<char>());
        // The corner coordinates of 3DFACE (first three corners) or VERTEX
        // entities, in file order.
        json seen = json::array();
        json polylines = json::array();
        std::string entity;
        std::vector<double> point;
        for (const auto& [code, value] : dxf_groups(text)) {
            if (code == "  0") {
                entity = value;
                // Each polyline starts a list of its own for the vertices that follow. The
                // coordinates in the POLYLINE record itself are not taken, because the entity is
                // then neither VERTEX nor 3DFACE.
                if (entity == "POLYLINE") polylines.push_back(json::array());
            }
            // A face has the codes 10, 20, 30 for x, y and z of its first corner, 11, 21, 31 for
            // the second and so on. The last digit is limited to 2, which leaves out the fourth
            // corner. Code "  21" is thus taken as the second corner's y.
            const bool wanted = entity == "VERTEX" ? (code == "  10" || code == "  20" || code == "  30")
                                                   : entity == "3DFACE" && code.size() == 4 && code[3] <= '2' &&
                                                         (code[2] == '1' || code[2] == '2' || code[2] == '3');
            if (!wanted) continue;
            point.push_back(std::stod(value));
            // Three accepted values make a point. This relies on x, y and z of a corner following
            // one another in the file.
            if (point.size() == 3) {
                (entity == "VERTEX" ? polylines.back() : seen).push_back(point);
                point.clear();
            }
        }
        if (seed == "tin") {
            EXPECT_EQ(seen, corners);
        } else {
            json flat = json::array();
            for (const auto& line : polylines) {
                for (std::size_t i = 0; i < line.size(); ++i) {
                    flat.push_back(line[i]);
                    if (i > 0 && i + 1 < line.size()) flat.push_back(line[i]);
                }
            }
            EXPECT_EQ(flat, corners);
        }
    }
}

// Grids saved as Isatis files are written while the download arrives; a
// download reaches the writer as a collection of one grid part, which the
// writer takes as that part (it once refused every grid feature as
// "non-voxet type").
TEST_F(SaveFeature, GridsAsIsatisReadBack) {
    const std::vector<std::pair<std::string, GeometryKind>> cases = {
        {"voxet", GeometryKind::Voxet}, {"elevation", GeometryKind::ElevationGrid}};
    // Both grids have to come back as the kind they were stored as, so the elevation grid must not
    // turn into a voxet although the same writer handles both.
    for (const auto& [seed, kind] : cases) {
        SCOPED_TRACE(seed);
        TempDir dir;
        auto saved = save(request_for({seeds().id(seed)}, wo::IsatisOptions{}, dir.path()));
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_TRUE(saved->main_file.has_value());
        EXPECT_EQ(*saved->main_file, seed + ".hd");
        const auto parts = read_back(FileFormat::ISATIS, dir.path(), *saved->main_file);
        ASSERT_EQ(parts.size(), 1U);
        EXPECT_EQ(parts[0].kind(), kind);
        // Both seed grids are left-handed (their third axis falls under x
        // east and y north): their lines of 3 samples come back reversed.
        expect_float_column(parts[0], seeds().feature(seed).at("parts")[0].at("columns")[0], 3);
    }
    // Not a grid: refused by the writer, nothing left behind.
    TempDir dir;
    // Here the refusal comes from a writer that has already been built for the download, and the
    // folder must still be empty after it.
    auto tin = save(request_for({seeds().id("tin")}, wo::IsatisOptions{}, dir.path()));
    ASSERT_FALSE(tin.has_value());
    EXPECT_NE(tin.error().full().find("non-voxet type"), std::string::npos) << tin.error().full();
    EXPECT_TRUE(listing(dir.path()).empty());
}

// The one-feature path hands back its first part's own header and
// columns, whichever way wrote the files: what the files cannot keep (a
// grid's lower index corner) stays at hand for the caller.
TEST_F(SaveFeature, FirstPartHeaderComesBackWithTheFiles) {
    using tev_geometry::PropertyType;
    // What is expected of a column in the returned header data: name, type and whether its values
    // belong to cells or to vertices.
    struct Column {
        std::string name;
        PropertyType type;
        bool cell_aligned;
    };
    struct Case {
        std::string seed;
        wo::WriterOptions options;
        bool simplify;
        std::string part_name;  // the part's own header, not the collection's
        ::FeatureType feature_type;
        // Empty for kinds without a grid. The test then demands that the header has no grid data
        // at all, not just a zero corner.
        std::optional<std::array<std::int64_t, 3>> lower;
        std::vector<Column> columns;
    };
    const std::vector<Column> tin_columns = {{"v", PropertyType::Float64, false}, {"c", PropertyType::Integer, true}};
    // The part names differ from the seed names where the stream's own header says so. "sgrid on
    // cells without regions" is the name of the stored feature, while its stream still starts with
    // a header named "sgrid on cells".
    const std::vector<Case> cases = {
        {"shifted sgrid", wo::GocadOptions{}, false, "sgrid", ::FeatureType_SGrid,
         std::array<std::int64_t, 3>{2, 1, 3}, {{"v", PropertyType::Float64, false}}},
        {"shifted sgrid in a collection", wo::GocadOptions{}, false, "sgrid", ::FeatureType_SGrid,
         std::array<std::int64_t, 3>{2, 1, 3}, {{"v", PropertyType::Float64, false}}},
        {"sgrid on cells without regions", wo::GocadOptions{}, false, "sgrid on cells", ::FeatureType_SGrid,
         std::array<std::int64_t, 3>{0, 0, 0}, {{"vc", PropertyType::Float64, true}}},
        {"one part", wo::GocadOptions{}, false, "only", ::FeatureType_Tin, std::nullopt, tin_columns},
        {"interleaved", wo::SfsOptions{}, false, "a", ::FeatureType_Tin, std::nullopt, tin_columns},
        {"tin", wo::SfsOptions{}, false, "tin", ::FeatureType_Tin, std::nullopt, tin_columns},
        // The in-memory way.
        {"flat", wo::GocadOptions{}, true, "flat", ::FeatureType_Tin, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed + " as " + std::string(wo::variant_name(c.options)));
        TempDir dir;
        auto r = request_for({seeds().id(c.seed)}, c.options, dir.path());
        // Simplification needs the whole mesh at once. Setting it for the "flat" case sends the
        // save through memory, and the first part must be handed back there as well.
        if (c.simplify) r.mesh_simplification = tev3_api::feature_api::MeshSimplificationOptions{0.5, false};
        auto saved = save(std::move(r));
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_TRUE(saved->first_part.has_value());
        const auto& header = saved->first_part->header;
        EXPECT_EQ(header.name(), c.part_name);
        EXPECT_EQ(header.feature_type(), c.feature_type);
        if (c.lower) {
            ASSERT_TRUE(header.has_grid_extras());
            // The lower corner 2, 1, 3 of the shifted grid is the point of the test. The GOCAD
            // files do not keep it, so a caller who wants to place the grid again depends on this
            // header.
            const auto& lo = header.grid_extras().bounds().lower();
            EXPECT_EQ((std::array<std::int64_t, 3>{lo.u(), lo.v(), lo.w()}), *c.lower);
        } else {
            EXPECT_FALSE(header.has_grid_extras());
        }
        const auto& columns = saved->first_part->properties;
        ASSERT_EQ(columns.size(), c.columns.size());
        for (std::size_t i = 0; i < columns.size(); ++i) {
            EXPECT_EQ(columns[i].name, c.columns[i].name) << i;
            EXPECT_EQ(columns[i].type, c.columns[i].type) << i;
            EXPECT_EQ(columns[i].cell_aligned, c.columns[i].cell_aligned) << i;
        }
    }
}

// The footer's text is the stream result of the one-feature path.
TEST_F(SaveFeature, StreamResultIsTheFootersText) {
    TempDir dir;
    auto saved = save(request_for({seeds().id("tin with count")}, wo::GocadOptions{}, dir.path()));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    EXPECT_EQ(saved->stream_result, std::optional<std::string>("done"));
}

// A download that fails on the way leaves nothing of the call behind, and
// what was in the directory before stays.
TEST_F(SaveFeature, FailureLeavesNoFileOfTheCall) {
    // A case either cuts a good stream after some messages or uses a seed that is faulty itself.
    // Both ways of failing have to clean up alike.
    struct Case {
        std::string seed;
        std::optional<int> cut_after;  // messages the server sends before it fails the call
        std::string error;
    };
    const std::vector<Case> cases = {
        {"big first part", 40, "cut here"},
        {"sgrid", 6, "cut here"},
        {"too many sgrid points", std::nullopt, "13 points for an SGrid of 12 nodes"},
        {"node flag bytes", std::nullopt, "47 node flag bytes for 12 nodes of 4 bytes"},
        {"empty collection", std::nullopt, "The collection is empty."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        TempDir dir;
        { std::ofstream(dir.path() / "kept.txt") << "before"; }
        // Takes away a fault left by the case before. Otherwise the faulty seeds could fail with
        // "cut here" and hide the error they are meant to show.
        server_.clear_faults();
        if (c.cut_after) {
            // The server sends this many messages and then fails the call, so the error reaches
            // the client after data has already arrived. That is when files of the call may
            // already exist and have to be removed.
            server_.add_fault({{"method", kLoad}, {"code", 14}, {"message", "cut here"}, {"after_messages", *c.cut_after}});
        }
        auto saved = save(request_for({seeds().id(c.seed)}, wo::GocadOptions{}, dir.path()));
        ASSERT_FALSE(saved.has_value());
        EXPECT_NE(saved.error().full().find(c.error), std::string::npos) << saved.error().full();
        // The file from before the call has to be there and nothing else. Cleaning up by emptying
        // the folder would fail here, and so would leaving a partly written file.
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"kept.txt"});
    }
    server_.clear_faults();
}

// Refusals before any remote call.
TEST_F(SaveFeature, RequestChecksComeFirst) {
    struct Case {
        std::vector<std::int64_t> ids;
        std::size_t colormaps;
        wo::WriterOptions options;
        bool lock;
        std::string error;
    };
    // These ids are read before the loop clears the journal, and they come from the local
    // expectations, so they cause no call.
    const std::int64_t a = seeds().id("tin"), b = seeds().id("lines");
    // The table also fixes the order of the checks. The two Gltf rows differ in the lock alone:
    // with it the lock is complained about, without it the archive. So the lock is looked at
    // before the question whether the format can take several features.
    const std::vector<Case> cases = {
        {{}, 0, wo::GocadOptions{}, false, "Must have at least one geometry id for download (found none)."},
        {{a}, 0, wo::GocadOptions{}, false, "Invalid download request: Feature id count and colormap count mismatch (1 vs 0)"},
        {{a, b}, 1, wo::ShpOptions{}, false, "Invalid download request: Feature id count and colormap count mismatch (2 vs 1)"},
        {{a, b}, 2, wo::ShpOptions{}, true, "Cannot download multiple geometries as a single file with lock."},
        {{a, b}, 2, wo::GltfOptions{}, true, "Cannot download multiple geometries as a single file with lock."},
        {{a, b},
         2,
         wo::GltfOptions{},
         false,
         "Multi-geometry download to single archive is not supported for Gltf(GltfOptions { z_axis_is_up: false, "
         "write_normals: false, uvw_slice_config: None })"},
        {{a, b}, 2, wo::GocadOptions{}, false,
         "Multi-geometry download to single archive is not supported for Gocad(GocadOptions { "
         "gocad_write_feature_attributes: false, gocad_write_geometries_as_separate_file: false })"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        server_.clear_journal();
        TempDir dir;
        auto r = request_for(c.ids, c.options, dir.path());
        // Overrides the matching list that request_for() has set up, which is how the rows with
        // too few colour maps come about.
        r.colormaps.assign(c.colormaps, std::nullopt);
        r.lock = c.lock;
        auto saved = save(std::move(r));
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().full(), c.error);
        // An empty journal is the proof that the refusal was local. Error text alone could not
        // show whether the server had been asked first.
        EXPECT_TRUE(server_.journal().empty()) << server_.journal().dump();
    }
}

// The request the server receives, from the download request's fields.
TEST_F(SaveFeature, LoadRequestCarriesTheRequest) {
    TempDir dir;
    auto r = request_for({seeds().id("tin")}, wo::GocadOptions{}, dir.path());
    // The ids are given as numbers and arrive as text, since protobuf's JSON form writes 64-bit
    // integers as strings. The same goes for the feature id below.
    r.id_list = std::vector<std::int64_t>{4, 5};
    r.flag_9 = true;
    r.flag_16 = true;
    r.target_srs = tev3_api::srs_api::DbId{1};
    r.target_axis_mapping = tev3_api::srs_api::AxisMapping::AuthorityCompliant;
    tev3_api::feature_api::AreaLimiterArgs area;
    tev3_api::feature_api::SelectionPolygon polygon;
    // The ring is given open and with heights. It has to arrive closed, four points for three, and
    // in the plane, so (1, 1, 5) is sent as x 1, y 1. The heights that limit the selection are
    // z_min and z_max instead.
    polygon.rings = {{{0, 0, 5}, {1, 0, 5}, {1, 1, 5}}};
    polygon.z_min = -1.0;
    polygon.z_max = 2.0;
    area.selection = polygon;
    area.load_mode = tev3_api::feature_api::LoadMode::First;
    r.area_limiter = area;
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    const auto sent = server_.journal(kLoad).at(0).at("requests").at(0);
    EXPECT_EQ(sent.at("feature_id"), std::to_string(seeds().id("tin")));
    EXPECT_EQ(sent.at("ids"), json::array({"4", "5"}));
    EXPECT_EQ(sent.at("second_switch"), true);
    EXPECT_EQ(sent.at("third_switch"), true);
    EXPECT_TRUE(sent.at("id_choice").contains("none"));
    EXPECT_EQ(sent.at("srs").at("srs_id"), 1);
    EXPECT_EQ(sent.at("srs").at("axis_mapping"), "AxisMapping_AuthorityCompliant");
    const auto& limiter = sent.at("area_limiter");
    EXPECT_EQ(limiter.at("load_mode"), 1);
    const auto& ring = limiter.at("extensible_polygon").at("polygons").at(0).at("points");
    ASSERT_EQ(ring.size(), 4U);
    EXPECT_EQ(ring[3], ring[0]);
    EXPECT_EQ(ring[2], (json{{"x", 1}, {"y", 1}}));
    EXPECT_EQ(limiter.at("extensible_polygon").at("limitation").at("z_min"), -1.0);
}

TEST_F(SaveFeature, AreaLimiterFieldsFromTheArguments) {
    struct Case {
        std::string name;
        std::optional<double> z_min, z_max;
        std::optional<tev3_api::feature_api::LoadMode> mode;
        std::optional<tev3_api::feature_api::LoadThreshold> threshold;
        bool limitation;
        int mode_number, threshold_number;
    };
    // First is sent as 1 and Second as 0, for mode and threshold alike. An unset value is sent as
    // 0 too, so on the wire it cannot be told from Second. A height limit is sent only if both
    // bounds are given; one bound alone is left out without an error.
    const std::vector<Case> cases = {
        {"both bounds", -1.0, 4.0, tev3_api::feature_api::LoadMode::First, tev3_api::feature_api::LoadThreshold::Second, true, 1, 0},
        {"z_min alone", -1.0, std::nullopt, tev3_api::feature_api::LoadMode::Second, tev3_api::feature_api::LoadThreshold::First, false, 0, 1},
        {"z_max alone", std::nullopt, 4.0, std::nullopt, std::nullopt, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev3_api::feature_api::AreaLimiterArgs args;
        tev3_api::feature_api::SelectionPolygon polygon;
        polygon.z_min = c.z_min;
        polygon.z_max = c.z_max;
        // The second ring is empty. It has to stay in the list as a polygon without points and
        // must not get a closing point, as there is no first point to repeat.
        polygon.rings = {{{0, 0, 5}, {1, 0, 5}, {1, 1, 5}}, {}};
        args.selection = polygon;
        args.load_mode = c.mode;
        args.load_threshold = c.threshold;
        args.safe_area_width = 2.5;
        args.load_primitives_touching_selection = true;
        auto limiter = resolve(args);
        ASSERT_TRUE(limiter.has_value()) << limiter.error().full();
        const auto& e = limiter->extensible_polygon();
        // Asks whether the field is present before its values are read. Reading an unset message
        // would give zeros and hide the difference.
        EXPECT_EQ(e.has_limitation(), c.limitation);
        if (c.limitation) {
            EXPECT_EQ(e.limitation().z_min(), *c.z_min);
            EXPECT_EQ(e.limitation().z_max(), *c.z_max);
        }
        ASSERT_EQ(e.polygons_size(), 2);
        EXPECT_EQ(xy(e.polygons(0)), (std::vector<std::pair<double, double>>{{0, 0}, {1, 0}, {1, 1}, {0, 0}}));
        EXPECT_EQ(e.polygons(1).points_size(), 0);  // an empty ring is no error
        EXPECT_EQ(limiter->load_mode(), c.mode_number);
        EXPECT_EQ(limiter->load_threshold(), c.threshold_number);
        EXPECT_EQ(limiter->safe_area_width(), 2.5);
        EXPECT_TRUE(limiter->load_primitives_touching_selection());
        EXPECT_FALSE(limiter->has_selection_srs());
    }
}

TEST_F(SaveFeature, AreaLimiterBoxAndSrsGoThroughUnchanged) {
    tev3_api::feature_api::AreaLimiterArgs args;
    // The four points are the origin and the ends along u, v and w, in this order. All twelve
    // coordinates are different, so an exchange of two points or two axes would show in the
    // samples below.
    args.selection = tev3_api::feature_api::SelectionBox{{Point{1, 2, 3}, Point{4, 5, 6}, Point{7, 8, 9}, Point{10, 11, 12}}};
    args.selection_srs = tev3_api::srs_api::DbId{31467};
    args.selection_axis_mapping = tev3_api::srs_api::AxisMapping::AuthorityCompliant;
    auto limiter = resolve(args);
    ASSERT_TRUE(limiter.has_value()) << limiter.error().full();
    const auto& b = limiter->bounding_box();
    EXPECT_EQ(b.o().x(), 1);
    EXPECT_EQ(b.u().y(), 5);
    EXPECT_EQ(b.v().z(), 9);
    EXPECT_EQ(b.w().x(), 10);
    EXPECT_TRUE(limiter->has_selection_srs());
    // An optional number that was not given must stay absent on the wire, not arrive as 0.
    EXPECT_FALSE(limiter->has_safe_area_width());

    // Uses the same arguments again with only the SRS changed, so the refusal can come from
    // nothing else.
    args.selection_srs = tev3_api::srs_api::RequestSrsParam{tev3_api::srs_api::SrsParamType::Epsg, "not a code"};
    auto refused = resolve(args);
    ASSERT_FALSE(refused.has_value());
    // The client core's conversion refuses it with the number reader's text.
    EXPECT_EQ(refused.error().root(), "invalid digit found in string");
}

// Polygon files read by the readers of this build. Each line of a
// multi-line is a ring of its own; a ring inside another is a hole and runs
// clockwise, the others counter-clockwise (reversed where read otherwise).
TEST_F(SaveFeature, AreaLimiterPolygonFromFiles) {
    // The files are written inside blocks or as temporaries, so that they are closed and complete
    // before the first case reads them.
    TempDir dir;
    { std::ofstream(dir.path() / "lines.sfs") << "multilinestring z ((0 0 0, 4 0 0, 4 4 0), (9 9 9, 8 8 8))"; }
    { std::ofstream(dir.path() / "points.sfs") << "multipoint z ((1 1 1), (2 1 1), (2 2 1))"; }
    { std::ofstream(dir.path() / "tin.sfsp") << "tin z (((0 0 0, 1 0 0, 0 1 0, 0 0 0)))"; }
    // A square with a square hole (both read counter-clockwise) and an
    // island inside the hole (read clockwise).
    {
        std::ofstream(dir.path() / "holes.sfs")
            << "multilinestring z ((0 0 0, 10 0 0, 10 10 0, 0 10 0, 0 0 0), (2 2 0, 8 2 0, 8 8 0, 2 8 0, 2 2 0), "
               "(4 4 0, 4 6 0, 6 6 0, 6 4 0, 4 4 0))";
    }
    // Two polygons side by side, as two geometries, the second read
    // clockwise; a third polygon touching the first from inside along an
    // edge is still its hole.
    {
        std::ofstream(dir.path() / "several.sfs")
            << "multilinestring z ((0 0 0, 3 0 0, 3 3 0, 0 3 0, 0 0 0))\n"
               "multilinestring z ((5 0 0, 5 3 0, 8 3 0, 8 0 0, 5 0 0))\n"
               "multilinestring z ((0 1 0, 1 1 0, 1 2 0, 0 2 0, 0 1 0))";
    }
    using Ring = std::vector<std::pair<double, double>>;
    struct Case {
        std::string file;
        FileFormat format;
        std::string error;  // empty: success
        std::vector<Ring> rings;
    };
    // In "holes.sfs" the outer square is kept as read, the hole is turned to run 2,2 - 2,8 - 8,8 -
    // 8,2, and the island inside the hole is turned back to counter-clockwise. Direction thus
    // depends on how many rings lie around a ring. Rings read open are closed, so the line of two
    // points comes out with three.
    const std::vector<Case> cases = {
        {"lines.sfs", FileFormat::SFS, "", {{{0, 0}, {4, 0}, {4, 4}, {0, 0}}, {{9, 9}, {8, 8}, {9, 9}}}},
        {"points.sfs", FileFormat::SFS, "", {{{1, 1}, {2, 1}, {2, 2}, {1, 1}}}},
        {"holes.sfs",
         FileFormat::SFS,
         "",
         {{{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}},
          {{2, 2}, {2, 8}, {8, 8}, {8, 2}, {2, 2}},
          {{4, 4}, {6, 4}, {6, 6}, {4, 6}, {4, 4}}}},
        {"several.sfs",
         FileFormat::SFS,
         "",
         {{{0, 0}, {3, 0}, {3, 3}, {0, 3}, {0, 0}},
          {{5, 0}, {8, 0}, {8, 3}, {5, 3}, {5, 0}},
          {{0, 1}, {0, 2}, {1, 2}, {1, 1}, {0, 1}}}},
        {"tin.sfsp", FileFormat::SFSPLUS, "Unsupported geometry selected as polygon", {}},
        {"lines.sfs", FileFormat::SEGY, "SEGY is an unsupported input format for a polygon", {}},
        {"lines.sfs", FileFormat::KML, "KML is an unsupported input format for a polygon", {}},
        {"missing.sfs", FileFormat::SFS, "missing.sfs", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + std::string(tev3_api::client_helper::name(c.format)));
        tev3_api::feature_api::AreaLimiterArgs args;
        tev3_api::feature_api::SelectionPolygon polygon;
        // The format is taken from the argument, not from the file's extension. The same
        // "lines.sfs" is therefore accepted as SFS and refused when it is called SEGY or KML.
        polygon.source = tev3_api::feature_api::PolygonFile{c.file, dir.path().string(), c.format};
        args.selection = polygon;
        auto limiter = resolve(args);
        if (!c.error.empty()) {
            ASSERT_FALSE(limiter.has_value());
            EXPECT_NE(limiter.error().full().find(c.error), std::string::npos) << limiter.error().full();
            continue;
        }
        ASSERT_TRUE(limiter.has_value()) << limiter.error().full();
        std::vector<Ring> got;
        for (const auto& ring : limiter->extensible_polygon().polygons()) got.push_back(xy(ring));
        EXPECT_EQ(got, c.rings);
    }
}


// A polygon feature on the server: its SFS download's first geometry text
// is read (three lines, three rings); the second text is dropped.
TEST_F(SaveFeature, AreaLimiterPolygonFromAFeature) {
    tev3_api::feature_api::AreaLimiterArgs args;
    tev3_api::feature_api::SelectionPolygon polygon;
    polygon.source = tev3_api::feature_api::PolygonFeature{seeds().id("polygon")};
    args.selection = polygon;
    args.selection_srs = tev3_api::srs_api::DbId{1};
    auto limiter = resolve(args);
    ASSERT_TRUE(limiter.has_value()) << limiter.error().full();
    const auto& polygons = limiter->extensible_polygon().polygons();
    // The first text has three lines, and each becomes a ring. A fourth ring would mean that the
    // second part of the feature had been read as well.
    ASSERT_EQ(polygons.size(), 3);
    EXPECT_EQ(xy(polygons[0]), (std::vector<std::pair<double, double>>{{0, 0}, {4, 0}, {4, 4}, {0, 0}}));
    EXPECT_EQ(xy(polygons[2]), (std::vector<std::pair<double, double>>{{5, 5}, {6, 6}, {5, 5}}));
    const auto sent = server_.journal("/TevStableFeatureApi/DownloadFeatureAsSfs").at(0).at("requests").at(0);
    EXPECT_EQ(sent.at("second_switch"), true);
    // The polygon that will limit the area has to be fetched whole, so this inner request must not
    // carry a limiter of its own. It does carry the SRS of the selection, so the polygon's
    // coordinates arrive in the system they are meant in.
    EXPECT_FALSE(sent.contains("area_limiter"));
    EXPECT_EQ(sent.at("srs").at("srs_id"), 1);

}

// The ways of the writer options on real downloads, each read back.
TEST_F(SaveFeature, TiledWritingCoversEveryTriangleOnce) {
    TempDir dir;
    auto r = request_for({seeds().id("big first part")}, wo::SfsPlusOptions{}, dir.path());
    r.tiling = tev3_api::feature_api::TileParameters{-400.0, -400.0, 100.0, 100.0};
    // Colour maps, sections and simplification do not apply with tiling.
    r.surface_sections = std::vector<double>{2.0};
    r.mesh_simplification = tev3_api::feature_api::MeshSimplificationOptions{0.1, false};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    std::size_t triangles = 0;
    std::set<std::string> tiles;
    // The values of the column per triangle, gathered over the tiles.
    std::multiset<std::optional<std::int64_t>> cell_values;
    for (const auto& name : saved->file_names) {
        // A tile comes with further files for its columns, which the reader finds by itself.
        // Reading those as geometries would fail or count triangles twice.
        if (fs::path(name).extension() != ".SFSP" || name.find("_property") != std::string::npos) continue;
        tiles.insert(name);
        // Each part is tiled on its own, its tiles named after it.
        EXPECT_TRUE(name.starts_with("big_tile_") || name.starts_with("small_tile_")) << name;
        for (const auto& part : read_back(FileFormat::SFSPLUS, dir.path(), name)) {
            ASSERT_EQ(part.kind(), GeometryKind::Tin);
            const std::size_t held = part.get_if<GeometryKind::Tin>()->primitives.size();
            triangles += held;
            // Both columns travel with every tile: the one per vertex and
            // the one per triangle, whose first rows are the tile's
            // triangles (the file pads the shorter column).
            const auto& props = part.properties();
            ASSERT_EQ(props.size(), 2U) << name;
            // Gives an iterator rather than a pointer, so each use is compared with props.end()
            // before it is followed.
            const auto named = [&](const char* n) {
                return std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.name() == n; });
            };
            EXPECT_NE(named("v"), props.end()) << name;
            const auto cells = named("c");
            ASSERT_NE(cells, props.end()) << name;
            // The file writes both columns as one table, so the column per triangle can have more
            // rows than there are triangles. Only the first `held` rows mean something; fewer rows
            // than that would be an error.
            ASSERT_GE(cells->len(), held);
            for (std::size_t i = 0; i < held; ++i) {
                const auto v = tev_geometry::value_at(*cells, i);
                const auto* n = std::get_if<std::optional<std::int64_t>>(&v.value);
                ASSERT_NE(n, nullptr) << "column type";
                cell_values.insert(*n);
            }
        }
    }
    EXPECT_GT(tiles.size(), 1U);
    // The small part is a single triangle and so must end up in one tile, not in every tile it
    // might touch.
    EXPECT_EQ(std::count_if(tiles.begin(), tiles.end(), [](const std::string& t) { return t.starts_with("small_tile_"); }),
              1);
    // The two parts' 598 + 1 triangles, each in exactly one tile,
    // each with its own value of the column per triangle.
    EXPECT_EQ(triangles, 599U);
    std::multiset<std::optional<std::int64_t>> seeded;
    // Column 1 of each part is the one per triangle. Both sides are multisets including missing
    // values, so the comparison does not depend on the order of the tiles but still notices a
    // value lost, doubled or moved to "missing".
    for (const auto& part : seeds().feature("big first part").at("parts")) {
        for (const auto& v : part.at("columns")[1].at("values")) {
            seeded.insert(v.is_null() ? std::nullopt : std::optional<std::int64_t>(v.get<std::int64_t>()));
        }
    }
    EXPECT_EQ(seeded.size(), 599U);
    // The count alone could be right with columns cut at the wrong rows. Equal values show that
    // each triangle kept its own row when the mesh was divided.
    EXPECT_EQ(cell_values, seeded);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>(saved->file_names.begin(), saved->file_names.end()));
}

TEST_F(SaveFeature, SimplifiedWritingKeepsFewerTriangles) {
    TempDir dir;
    auto r = request_for({seeds().id("flat")}, wo::GocadOptions{}, dir.path());
    // The first number is the share of triangles to keep, here at most 81 of 162.
    r.mesh_simplification = tev3_api::feature_api::MeshSimplificationOptions{0.5, false};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    const auto parts = read_back(FileFormat::GOCAD, dir.path(), *saved->main_file);
    ASSERT_EQ(parts.size(), 1U);
    ASSERT_EQ(parts[0].kind(), GeometryKind::Tin);
    const auto triangles = parts[0].get_if<GeometryKind::Tin>()->primitives.size();
    EXPECT_GT(triangles, 0U);
    EXPECT_LE(triangles, 81U);  // half of 162
    // All points started in the plane z = 5, so collapsing edges must not move any of them out of
    // it.
    for (const auto& p : parts[0].get_if<GeometryKind::Tin>()->points) EXPECT_EQ(p.z, 5.0);

    // Not a TIN: written as it is (with a warning).
    TempDir grid_dir;
    auto g = request_for({seeds().id("sgrid on cells without regions")}, wo::GocadOptions{}, grid_dir.path());
    g.mesh_simplification = tev3_api::feature_api::MeshSimplificationOptions{0.5, false};
    auto grid = save(std::move(g));
    ASSERT_TRUE(grid.has_value()) << grid.error().full();
    // The extension shows that the grid was written as a grid. Only TINs can be simplified, and
    // asking for it must neither fail nor change the kind of output.
    EXPECT_EQ(fs::path(*grid->main_file).extension(), ".sg");
}

// A glTF export packs the feature's texture into its GLB; the downloaded
// texture file is gone afterwards and is no output.
TEST_F(SaveFeature, GltfPacksTheTextureAndRemovesIt) {
    TempDir source;
    std::vector<std::uint8_t> png;
    // Two opaque pixels, one red and one green, for an image of 2 by 1. That is enough for a valid
    // PNG.
    const std::vector<std::uint8_t> pixels{255, 0, 0, 255, 0, 255, 0, 255};
    ASSERT_TRUE(tev_writers::writer_helper::colour_helper::write_png_with_lut(
                    png, pixels, 0, 2, tev_writers::writer_helper::colour_helper::build_lut(pixels), 2, 1)
                    .has_value());
    const fs::path texture = source.path() / "skin.png";
    // The stream is a temporary and closes at the end of the statement. The upload below reads the
    // file by its path, so the bytes have to be on disk by then.
    std::ofstream(texture, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                                   static_cast<std::streamsize>(png.size()));
    const auto uploaded = run(tev3_api::feature_api::stream_texture_for_tin2(*api_, texture.string(), seeds().id("tin")));
    ASSERT_TRUE(uploaded.has_value());
    // The order of the rounds matters: the good texture is saved first, then replaced on the
    // server by one that cannot be read. Both rounds use the same server and feature.
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        TempDir dir;
        if (fails) {
            // A texture that is no image: the write fails, the texture still goes.
            const fs::path broken = source.path() / "broken.png";
            std::ofstream(broken, std::ios::binary) << "not an image";
            ASSERT_TRUE(run(tev3_api::feature_api::stream_texture_update_for_tin2(*api_, broken.string(), seeds().id("tin")))
                            .has_value());
        }
        auto saved = save(request_for({seeds().id("tin")}, wo::GltfOptions{}, dir.path()));
        if (fails) {
            ASSERT_FALSE(saved.has_value());
            EXPECT_NE(saved.error().full().find("texture image"), std::string::npos) << saved.error().full();
            EXPECT_TRUE(listing(dir.path()).empty());
            continue;
        }
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        EXPECT_EQ(saved->file_names, std::vector<std::string>{"tin.glb"});
        EXPECT_EQ(listing(dir.path()), std::set<std::string>{"tin.glb"});
        std::ifstream in(dir.path() / "tin.glb", std::ios::binary);
        const std::string glb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::uint32_t json_length = 0;
        ASSERT_GT(glb.size(), 20U);
        // A GLB starts with a header of 12 bytes. The length of the JSON chunk follows at byte 12,
        // its type at 16 and the text at 20, hence the size check before. Copying the four bytes
        // into an integer takes a little-endian machine for granted.
        std::memcpy(&json_length, glb.data() + 12, 4);
        const auto doc = json::parse(glb.substr(20, json_length));
        ASSERT_TRUE(doc.contains("images"));
        EXPECT_EQ(doc["images"].size(), 1U);
    }
}

// Refusals of the S-grid ways: nothing of the call stays.
TEST_F(SaveFeature, GridWaysRefuseBeforeWriting) {
    struct Case {
        std::string name;
        std::optional<std::int64_t> colormap;
        std::optional<std::vector<double>> sections;
        std::string error;
    };
    // One bad depth refuses the whole list, even beside a good one. NaN has its own row because it
    // fails every ordered comparison: a check written as "below 0 or above 1" would let it
    // through.
    const std::vector<Case> cases = {
        {"colour map and sections", 5, std::vector<double>{0.5},
         "Only segmentation or surface sections are allowed, not both at the same time"},
        {"depth above 1", std::nullopt, std::vector<double>{0.2, 1.5},
         "Expect any surface section depth to be in [0.0, 1.0]"},
        {"NaN depth", std::nullopt, std::vector<double>{std::numeric_limits<double>::quiet_NaN()},
         "Expect any surface section depth to be in [0.0, 1.0]"},
        {"unknown colour map", 987654, std::nullopt, "987654"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto r = request_for({seeds().id("sgrid on cells without regions")}, wo::GocadOptions{}, dir.path());
        r.colormaps = {c.colormap};
        r.surface_sections = c.sections;
        auto saved = save(std::move(r));
        ASSERT_FALSE(saved.has_value());
        EXPECT_NE(saved.error().full().find(c.error), std::string::npos) << saved.error().full();
        EXPECT_TRUE(listing(dir.path()).empty());
    }
    // Segmented by the colour map's classes: closed surfaces, written as
    // TINs in place of the grid.
    std::array<double, 3> surfaces_lo{1e300, 1e300, 1e300};
    std::array<double, 3> surfaces_hi{-1e300, -1e300, -1e300};
    {
        server_.clear_journal();
        TempDir seg_dir;
        auto r = request_for({seeds().id("sgrid on cells without regions")}, wo::GocadOptions{}, seg_dir.path());
        r.colormaps = {79300};
        auto saved = save(std::move(r));
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        // The colour map is fetched once for the save, not once for each class or surface.
        EXPECT_EQ(server_.journal("/TevStableColorMapApi/GetColormap").size(), 1U);
        // One surface per class that holds cells, and the no-data one.
        EXPECT_EQ(saved->file_names, (std::vector<std::string>{"vc_classes_0-1000000.ts", "vc_classes_no-data.ts"}));
        for (const auto& name : saved->file_names) {
            EXPECT_EQ(fs::path(name).extension(), ".ts") << name;
            for (const auto& part : read_back(FileFormat::GOCAD, seg_dir.path(), name)) {
                EXPECT_EQ(part.kind(), GeometryKind::Tin);
                if (part.kind() != GeometryKind::Tin) continue;
                for (const auto& p : part.get_if<GeometryKind::Tin>()->points.get()) {
                    const std::array<double, 3> c{p.x, p.y, p.z};
                    for (std::size_t k = 0; k < 3; ++k) {
                        surfaces_lo[k] = std::min(surfaces_lo[k], c[k]);
                        surfaces_hi[k] = std::max(surfaces_hi[k], c[k]);
                    }
                }
            }
        }
    }
    // With glTF the classes' surfaces are the volume planes of one GLB, y
    // and z exchanged: the accessors' bounds, moved by the root's offset,
    // hold the grid's box with its axes exchanged.
    {
        TempDir seg_dir;
        auto r = request_for({seeds().id("sgrid on cells without regions")}, wo::GltfOptions{}, seg_dir.path());
        r.colormaps = {79300};
        auto saved = save(std::move(r));
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_EQ(saved->file_names, std::vector<std::string>{"sgrid_on_cells_sgrid_volume_planes.glb"});
        std::ifstream in(seg_dir.path() / saved->file_names[0], std::ios::binary);
        const std::string glb((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(glb.size(), 20U);
        ASSERT_EQ(glb.substr(0, 4), "glTF");
        std::uint32_t json_length = 0;
        std::memcpy(&json_length, glb.data() + 12, 4);
        const auto doc = json::parse(glb.substr(20, json_length));
        EXPECT_EQ(doc["nodes"][0]["name"], "sgrid_sgrid_volume_planes");
        std::array<double, 3> lo{1e300, 1e300, 1e300};
        std::array<double, 3> hi{-1e300, -1e300, -1e300};
        for (const auto& a : doc["accessors"]) {
            // Only position accessors carry bounds here; VEC3 accessors without "min" are passed
            // over. Index and scalar accessors are left out by their type.
            if (a["type"] != "VEC3" || !a.contains("min")) continue;
            for (std::size_t k = 0; k < 3; ++k) {
                // The root node holds an offset and the vertices are stored relative to it, which
                // keeps small the numbers that have to fit into 32-bit floats. Adding it gives the
                // real position again.
                lo[k] = std::min(lo[k], a["min"][k].get<double>() + doc["nodes"][0]["translation"][k].get<double>());
                hi[k] = std::max(hi[k], a["max"][k].get<double>() + doc["nodes"][0]["translation"][k].get<double>());
            }
        }
        // Axis k of the glTF box is compared with this axis of the grid: x with x, y with z and z
        // with y. The lower bounds are compared with lower bounds, so no axis changes its sign.
        const std::array<std::size_t, 3> exchanged{0, 2, 1};
        for (std::size_t k = 0; k < 3; ++k) {
            // The tolerance allows for the rounding to single precision in the GLB, while the
            // GOCAD side was read as doubles.
            EXPECT_NEAR(lo[k], surfaces_lo[exchanged[k]], 1e-3) << k;
            EXPECT_NEAR(hi[k], surfaces_hi[exchanged[k]], 1e-3) << k;
        }
    }
    // Sections and colour maps on a feature that is no S-grid are ignored.
    TempDir dir;
    auto r = request_for({seeds().id("tin")}, wo::GocadOptions{}, dir.path());
    // The seed JSON holds a single colour map, 79300, so 5 does not exist there. The save succeeds
    // because a TIN is never segmented and the number does not matter.
    r.colormaps = {5};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    EXPECT_EQ(*saved->main_file, "tin.ts");
}

// Surface sections of a layered grid: the grid's top moved down by each
// depth times the grid's height (20), cut by the live cells, written as
// TINs named after the depth with the cells' values per triangle; the
// depths that meet no live cell are listed in a text file instead.
TEST_F(SaveFeature, SurfaceSectionsAreWrittenPerDepth) {
    TempDir dir;
    auto r = request_for({seeds().id("layers")}, wo::SfsPlusOptions{}, dir.path());
    // Times the height of 20 these are the depths 0, 5, 10, 15 and 20, at z = 20, 15, 10, 5 and 0.
    // The lower layer is dead, so the last two meet no live cell. The depth of 10 lies on the
    // border of the two layers and still counts for the upper one.
    r.surface_sections = std::vector<double>{0.0, 0.25, 0.5, 0.75, 1.0};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    EXPECT_EQ(listing(dir.path()), std::set<std::string>(saved->file_names.begin(), saved->file_names.end()));
    std::ifstream empty_file(dir.path() / "empty_sections.txt", std::ios::binary);
    ASSERT_TRUE(empty_file.good());
    const std::string empty_text((std::istreambuf_iterator<char>(empty_file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(empty_text, "15.00; 20.00");

    // Each written depth: a TIN named "layers <depth>" (file "layers_<depth>") covering the top
    // layer's 20 x 20 m at z = 20 − depth, each triangle with the values
    // of the cell below its centre (cell 2's "vc" missing).
    std::map<std::string, double> area_per_section;
    for (const auto& name : saved->file_names) {
        if (fs::path(name).extension() != ".SFSP" || name.find("_property") != std::string::npos) continue;
        const auto parts = read_back(FileFormat::SFSPLUS, dir.path(), name);
        ASSERT_EQ(parts.size(), 1U) << name;
        const auto* tin = parts[0].get_if<GeometryKind::Tin>();
        ASSERT_NE(tin, nullptr) << name;
        // SFS keeps the name in the file's name only (the blank made "_").
        const std::string section = fs::path(name).stem().string();
        ASSERT_EQ(section.rfind("layers_", 0), 0U) << name;
        // The name is "layers_" followed by the depth: "layers_5.00" gives 5 and so z = 15. stem()
        // cuts only the last extension, so the decimals of the depth survive.
        const double z = 20.0 - std::stod(section.substr(7));
        const auto& props = parts[0].properties();
        ASSERT_EQ(props.size(), 2U) << name;
        const auto column = [&](const char* n) {
            return std::find_if(props.begin(), props.end(), [&](const auto& p) { return p.name() == n; });
        };
        ASSERT_NE(column("vc"), props.end());
        ASSERT_NE(column("n"), props.end());
        double area = 0.0;
        for (std::size_t i = 0; i < tin->primitives.size(); ++i) {
            const auto& v = tin->primitives[i].vertices;
            const Point a = tin->points[v[0]], b = tin->points[v[1]], c = tin->points[v[2]];
            for (const Point& p : {a, b, c}) EXPECT_NEAR(p.z, z, 1e-9) << section;
            // Half the length of the cross product is the triangle's area. Summed up it shows
            // holes and overlaps in the section, as either would move the total away from 400.
            area += 0.5 * tev_geometryhelper::types::length(tev_geometryhelper::types::cross(b - a, c - a));
            // Finds the cell from the triangle's centre, which is enough since no triangle crosses
            // a cell border. A centre at (15, 5) is in cell 1, so the triangle must carry "vc" 11
            // and "n" -4.
            const int cell = (a.x + b.x + c.x) / 3.0 < 10.0 ? ((a.y + b.y + c.y) / 3.0 < 10.0 ? 0 : 2)
                                                           : ((a.y + b.y + c.y) / 3.0 < 10.0 ? 1 : 3);
            const auto vc = tev_geometry::value_at(*column("vc"), i);
            const auto* vcf = std::get_if<std::optional<double>>(&vc.value);
            ASSERT_NE(vcf, nullptr);
            // Cell 2 has no "vc" in the seed. The gap must come through as missing and must not
            // shift the values of the cells after it.
            if (cell == 2) {
                EXPECT_FALSE(vcf->has_value()) << section << " triangle " << i;
            } else {
                EXPECT_EQ(*vcf, std::optional<double>(10.0 + cell)) << section << " triangle " << i;
            }
            const auto n = tev_geometry::value_at(*column("n"), i);
            const auto* ni = std::get_if<std::optional<std::int64_t>>(&n.value);
            ASSERT_NE(ni, nullptr);
            EXPECT_EQ(*ni, std::optional<std::int64_t>(-5 + cell)) << section << " triangle " << i;
        }
        area_per_section[section] = area;
    }
    // Three of the five depths have a file of their own; the other two are in the text file
    // checked above.
    ASSERT_EQ(area_per_section.size(), 3U);
    for (const char* section : {"layers_0.00", "layers_5.00", "layers_10.00"}) {
        ASSERT_TRUE(area_per_section.contains(section)) << section;
        EXPECT_NEAR(area_per_section.at(section), 400.0, 1e-9) << section;
    }
}

// The same sections as plain SFS text, checked by shapely: every depth's
// triangles lie at its height, cover the top layer's 400 m² and do not
// overlap.
TEST_F(SaveFeature, SurfaceSectionsAgreeWithShapely) {
    TempDir dir;
    auto r = request_for({seeds().id("layers")}, wo::SfsOptions{}, dir.path());
    r.surface_sections = std::vector<double>{0.0, 0.35, 0.5};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    // The files are reported in the order of the depths asked for. Sorted by name, 10.00 would
    // stand before 7.00.
    EXPECT_EQ(saved->file_names, (std::vector<std::string>{"layers_0.00.SFS", "layers_7.00.SFS", "layers_10.00.SFS"}));
    for (const auto& [file, z] : std::vector<std::pair<std::string, double>>{
             {"layers_0.00.SFS", 20.0}, {"layers_7.00.SFS", 13.0}, {"layers_10.00.SFS", 10.0}}) {
        // The script gets the file, the height and the area to expect, and answers with its exit
        // status. The path is quoted because it goes through a shell.
        const std::string cmd = fmt::format("/usr/bin/python3 {} '{}' {} 400", SECTIONS_CHECK,
                                            (dir.path() / file).string(), z);
        EXPECT_EQ(std::system(cmd.c_str()), 0) << file;
    }
}

// GOCAD: one TSurf per written depth, read back by the GOCAD reader.
TEST_F(SaveFeature, SurfaceSectionsAsGocadReadBack) {
    TempDir dir;
    auto r = request_for({seeds().id("layers")}, wo::GocadOptions{}, dir.path());
    r.surface_sections = std::vector<double>{0.25, 0.9};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    // The depth of 0.9 is 18 m down, in the dead layer, so it leaves no surface. The list of empty
    // depths comes last among the reported files.
    EXPECT_EQ(saved->file_names, (std::vector<std::string>{"layers_5.00.ts", "empty_sections.txt"}));
    const auto parts = read_back(FileFormat::GOCAD, dir.path(), "layers_5.00.ts");
    ASSERT_EQ(parts.size(), 1U);
    ASSERT_EQ(parts[0].kind(), GeometryKind::Tin);
    // GOCAD keeps the name inside the file, so the blank is still there. In the file's name it had
    // to become an underscore.
    EXPECT_EQ(parts[0].metadata().name, "layers 5.00");
    double area = 0.0;
    const auto corners = corners_of(parts[0]);
    ASSERT_EQ(corners.size() % 3, 0U);
    // Goes through the corners in threes, one triangle at a time; the check above makes sure that
    // nothing is left over at the end.
    for (std::size_t i = 0; i < corners.size(); i += 3) {
        for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(corners[i + k].z, 15.0, 1e-9);
        area += 0.5 * tev_geometryhelper::types::length(
                          tev_geometryhelper::types::cross(corners[i + 1] - corners[i], corners[i + 2] - corners[i]));
    }
    EXPECT_NEAR(area, 400.0, 1e-9);
}

// Columns on the grid's nodes have no value per cell: the sections of such
// a grid are written without columns.
TEST_F(SaveFeature, SurfaceSectionsOfAGridWithNodeColumnsCarryNoColumns) {
    TempDir dir;
    auto r = request_for({seeds().id("layers on nodes")}, wo::SfsPlusOptions{}, dir.path());
    r.surface_sections = std::vector<double>{0.25};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    ASSERT_EQ(saved->file_names.front(), "layers_on_nodes_5.00.SFSP");
    const auto parts = read_back(FileFormat::SFSPLUS, dir.path(), saved->file_names.front());
    ASSERT_EQ(parts.size(), 1U);
    ASSERT_EQ(parts[0].kind(), GeometryKind::Tin);
    EXPECT_GT(parts[0].get_if<GeometryKind::Tin>()->primitives.size(), 0U);
    // The node column "vn" has 27 values and says nothing about a triangle inside a cell. The
    // surface is written all the same, so the save must not fail for lack of a usable column.
    EXPECT_TRUE(parts[0].properties().empty());
}

// Depth refusals come before the hull and the writer: nothing is written.
TEST_F(SaveFeature, SurfaceSectionRefusalsWriteNothing) {
    // Just outside on either side and infinite. In the first list a good depth comes before the
    // bad one, so the refusal must come before any section is written.
    for (const auto& depths : {std::vector<double>{0.5, -0.01}, std::vector<double>{1.0000001},
                               std::vector<double>{std::numeric_limits<double>::infinity()}}) {
        TempDir dir;
        auto r = request_for({seeds().id("layers")}, wo::SfsPlusOptions{}, dir.path());
        r.surface_sections = depths;
        auto saved = save(std::move(r));
        ASSERT_FALSE(saved.has_value());
        EXPECT_EQ(saved.error().full(), "Expect any surface section depth to be in [0.0, 1.0]");
        EXPECT_TRUE(listing(dir.path()).empty());
    }
    // A depth list of which every section is empty writes only the list.
    TempDir dir;
    auto r = request_for({seeds().id("layers")}, wo::SfsPlusOptions{}, dir.path());
    r.surface_sections = std::vector<double>{1.0, 0.8};
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    EXPECT_EQ(saved->file_names, std::vector<std::string>{"empty_sections.txt"});
    std::ifstream in(dir.path() / "empty_sections.txt", std::ios::binary);
    // The depths are listed in the order they were asked for, not sorted: 1.0 gives 20.00 and 0.8
    // gives 16.00.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "20.00; 16.00");
}

// Several features into one archive: every feature is fetched in turn and
// handed to the multi-geometry writer, whose files are the result.
class RecordingArchive final : public tev_writers::MultigeometryWriter {
public:
    // Stands in for an archive writer but puts every feature into GOCAD files of its own, so the
    // test can see in the folder which features arrived. The list of names is held by reference
    // and has to outlive the writer. `fail_at` counts from 0, so 1 lets the first feature through
    // and fails the second.
    RecordingArchive(std::optional<std::size_t> fail_at, std::vector<std::string>& archive_names)
        : fail_at_(fail_at), archive_names_(archive_names) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(RecordingArchive); }
    // Accepts any kind, which the test needs because it puts a TIN and a grid into the same
    // archive.
    tev_helper::Result<void> set_geometry_kind(GeometryKind) override { return {}; }
    tev_helper::Result<tev_writers::FileWriter> begin_archive(tev_writers::FileWriter files, std::string_view name) override {
        archive_names_.emplace_back(name);
        return files;
    }
    asio::awaitable<tev_helper::Result<tev_writers::FileWriter>> write_boxed(tev_writers::FileWriter files,
                                                                            BufferedGeometry geometry) override {
        // Compared before the counter goes up, so nothing of this feature is added to the call's
        // own files. The geometry goes to the foreign writer instead, as it is not needed any
        // more.
        if (fail_at_ && *fail_at_ == written_) {
            // Meanwhile another writer, with a set of its own, puts its file
            // into the same folder: the failed call must leave it.
            auto other = co_await tev_writers::gocad::make_writer(false, false)
                             .write_boxed(tev_writers::FileWriter(files.output_directory()), std::move(geometry));
            // The foreign files are closed here, so they are complete before the call begins to
            // clean up after itself.
            if (other) (void)other->close_files();
            co_return tev_helper::fail("archive full");
        }
        ++written_;
        // The file set goes in and comes back with the new files added. Handing it on from feature
        // to feature is what gives one common list at the end.
        co_return co_await tev_writers::gocad::make_writer(false, false).write_boxed(std::move(files), std::move(geometry));
    }
    asio::awaitable<tev_helper::Result<void>> finish(tev_writers::FileWriter&) override { co_return tev_helper::Result<void>{}; }

private:
    std::optional<std::size_t> fail_at_;
    std::vector<std::string>& archive_names_;
    std::size_t written_ = 0;
};

TEST_F(SaveFeature, SeveralFeaturesGoIntoOneArchive) {
    using namespace tev3_api::feature_api::boxed_writer_helper;
    for (const std::optional<std::size_t> fail_at : {std::optional<std::size_t>{}, std::optional<std::size_t>{1}}) {
        SCOPED_TRACE(fail_at ? "second write fails" : "all written");
        server_.clear_journal();
        TempDir dir;
        std::vector<std::string> archive_names;
        // Catches the loop's variables by reference. That is allowed because the save is waited
        // for before the round ends.
        MultiGeometryFactory factory = [&](const WriterOptions& settings, auto, std::string, SrsInfo, const auto&,
                                           const auto&) -> tev_helper::Result<std::unique_ptr<MultiGeometryWriter>> {
            EXPECT_TRUE(std::holds_alternative<wo::ShpOptions>(settings));
            return std::make_unique<RecordingArchive>(fail_at, archive_names);
        };
        auto r = request_for({seeds().id("tin"), seeds().id("sgrid")}, wo::ShpOptions{}, dir.path());
        auto saved = run(tev3_api::feature_api::save_feature2(*api_, std::move(r), factory));
        const auto loads = server_.journal(kLoad);
        if (fail_at) {
            ASSERT_FALSE(saved.has_value());
            EXPECT_EQ(saved.error().full(), "archive full");
            // The call's own tin.ts is gone; the other writer's files stay.
            const auto left = listing(dir.path());
            // The clean-up goes by the list of files the call has made. "tin.ts" was on it and is
            // removed, while the grid files, written to the same folder by someone else, were not.
            EXPECT_FALSE(left.contains("tin.ts"));
            EXPECT_TRUE(left.contains("sgrid.sg"));
            for (const auto& name : left) EXPECT_TRUE(name.starts_with("sgrid")) << name;
            continue;
        }
        ASSERT_TRUE(saved.has_value()) << saved.error().full();
        ASSERT_EQ(loads.size(), 2U);
        // A single entry shows that the archive was begun once for both features and not once for
        // each.
        EXPECT_EQ(archive_names, std::vector<std::string>{"multi_geometry_archive"});
        EXPECT_EQ(loads[0].at("requests")[0].at("feature_id"), std::to_string(seeds().id("tin")));
        EXPECT_EQ(loads[1].at("requests")[0].at("feature_id"), std::to_string(seeds().id("sgrid")));
        EXPECT_FALSE(saved->stream_result.has_value());
        // With several features there is no one stream text or first header that could stand for
        // them all, so both stay empty.
        EXPECT_FALSE(saved->first_part.has_value());
        EXPECT_EQ(listing(dir.path()), std::set<std::string>(saved->file_names.begin(), saved->file_names.end()));
        const auto names = std::set<std::string>(saved->file_names.begin(), saved->file_names.end());
        EXPECT_TRUE(names.contains("tin.ts"));
        EXPECT_TRUE(names.contains("sgrid.sg"));
    }
}

} // namespace

namespace {

// Three features into one 3D Tiles archive through the factory's real
// writer: one tileset named after the archive, one child per feature.
TEST_F(SaveFeature, SeveralFeaturesGoIntoOneTileset) {
    TempDir dir;
    auto r = request_for({seeds().id("tin"), seeds().id("flat"), seeds().id("lines")}, wo::Tiles3dOptions{},
                         dir.path());
    // The seeds' own SRS does not do for this writer, so the target is named by its EPSG number.
    r.target_srs = tev3_api::srs_api::SrsChoice(
        tev3_api::srs_api::RequestSrsParam{tev3_api::srs_api::SrsParamType::Epsg, "25832"});
    auto saved = save(std::move(r));
    ASSERT_TRUE(saved.has_value()) << saved.error().full();
    const auto names = listing(dir.path());
    ASSERT_TRUE(names.contains("multi_geometry_archive.json")) << fmt::format("{}", fmt::join(names, " "));
    const auto tileset = json::parse(tev_testing::read_file(dir.path() / "multi_geometry_archive.json"));
    ASSERT_EQ(tileset.at("root").at("children").size(), 3U) << tileset.dump();
    std::vector<std::string> children;
    for (const auto& c : tileset.at("root").at("children")) children.push_back(c.at("extras").at("name"));
    // The children come in the order in which the ids were requested.
    EXPECT_EQ(children, (std::vector<std::string>{"tin", "flat", "lines"}));
    // Every content the tileset names is there.
    std::function<void(const json&)> walk = [&](const json& tile) {
        if (tile.contains("content")) {
            EXPECT_TRUE(names.contains(tile.at("content").at("uri").get<std::string>()));
        }
        for (const auto& c : tile.value("children", json::array())) walk(c);
    };
    walk(tileset.at("root"));
}

TEST_F(SaveFeature, TilesetNeedsAnSrs) {
    TempDir dir;
    auto saved = save(request_for({seeds().id("tin")}, wo::Tiles3dOptions{}, dir.path()));
    ASSERT_FALSE(saved.has_value());
    // The refusal concerns the single feature as well, so it does not depend on the path for
    // several features. It must come before a file is opened.
    EXPECT_EQ(saved.error().full(), "SRS must be present for 3D Tiles writer.");
    EXPECT_TRUE(listing(dir.path()).empty());
}


// Whether `text` names the kind as a word, whatever its case, also with
// its words apart ("PointSet", "Pointset", "a point set").
bool names_kind(const std::string& text, std::string_view kind) {
    const auto lower = [](std::string_view s) {
        std::string out;
        // The cast to unsigned char is needed because tolower() is undefined for negative values,
        // which plain char can have for bytes beyond ASCII.
        for (const char c : s) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        return out;
    };
    const std::string haystack = lower(text);
    std::string spaced;
    for (std::size_t i = 0; i < kind.size(); ++i) {
        // Puts a blank where a capital follows a small letter: "MultiLine" becomes "Multi Line".
        // "SGrid" and "Segy2D" stay whole, since their inner capitals follow a capital and a
        // digit.
        if (i > 0 && std::isupper(static_cast<unsigned char>(kind[i])) && std::islower(static_cast<unsigned char>(kind[i - 1]))) {
            spaced.push_back(' ');
        }
        spaced.push_back(kind[i]);
    }
    for (const std::string& want : {lower(kind), lower(spaced)}) {
        for (std::size_t at = haystack.find(want); at != std::string::npos; at = haystack.find(want, at + 1)) {
            // A hit counts only if no letter or digit touches it on either side. "tin" inside
            // "setting" is therefore passed over, and the search goes on one character further, as
            // the word may still come later in the text.
            const bool before = at == 0 || !std::isalnum(static_cast<unsigned char>(haystack[at - 1]));
            const std::size_t end = at + want.size();
            const bool after = end == haystack.size() || !std::isalnum(static_cast<unsigned char>(haystack[end]));
            if (before && after) return true;
        }
    }
    return false;
}

// One table over every writer of the factory and every kind of geometry,
// each downloaded from the test server: a writer that refuses a kind names
// the kind it was given. Refusals for another cause (the seeds carry no
// SRS a writer placing its output on the earth needs, a grid without a
// sample column) are not kind refusals and are listed apart.
TEST_F(SaveFeature, EveryKindRefusalNamesTheKindGiven) {
    // Pairs a seed with the name its kind must be given in a refusal. The two differ for some
    // seeds, such as "solid" for Tetrahedral and "cube" for Segy3D.
    const std::vector<std::pair<std::string, std::string>> seeds_by_kind{
        {"every property type", "PointSet"}, {"tin", "Tin"},     {"lines", "MultiLine"},
        {"solid", "Tetrahedral"},            {"section", "Segy2D"}, {"voxet", "Voxet"},
        {"cube", "Segy3D"},                  {"elevation", "ElevationGrid"}, {"sgrid", "SGrid"}};
    // Causes that are not the kind (texts of other checks).
    const std::vector<std::string_view> other_causes{"SRS", "srs", "sample interval", "No Properties found",
                                                     "has no property", "has no properties", "properties are supported",
                                                     "Vectorised properties", "values of one alignment", "holds",
                                                     "column", "point-based properties", "orientated faces"};
    std::set<std::string> unnamed;
    std::size_t refusals = 0;
    for (const auto& options : tev3_api::testing::every_writer_of_the_factory()) {
        const std::string variant(wo::variant_name(options));
        for (const auto& [seed, kind] : seeds_by_kind) {
            TempDir dir;
            const auto saved = save(request_for({seeds().id(seed)}, options, dir.path()));
            // A writer that takes the kind has nothing to say about it. Whether its files are
            // right is left to the other tests.
            if (saved) continue;
            const std::string text = saved.error().full();
            // One of these words anywhere in the text is enough to set the refusal aside. A new
            // message about a kind that happens to contain such a word, "column" for example,
            // would no longer be checked here.
            if (std::any_of(other_causes.begin(), other_causes.end(),
                            [&](std::string_view c) { return text.find(c) != std::string::npos; })) {
                continue;
            }
            ++refusals;
            // Gathers the offenders instead of stopping at the first, so one run names every pair
            // of writer and kind that needs a better message.
            if (!names_kind(text, kind)) unnamed.insert(fmt::format("{} given a {}: {}", variant, kind, text));
        }
    }
    EXPECT_TRUE(unnamed.empty()) << fmt::format("{}", fmt::join(unnamed, "\n"));
    // Guards against a table that passes because nothing was refused, or because the list of other
    // causes has come to swallow the kind refusals.
    EXPECT_GT(refusals, 20U);
}

} // namespace
