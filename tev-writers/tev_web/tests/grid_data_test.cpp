// Grids for dynamic colouring and the surface sections of structured
// grids, read back by the independent reader against the input.

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tev_geometry/s_grid_ops.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/tev_web/collection.hpp"
#include "tev_writers/tev_web/grid_data.hpp"
#include "tev_writers/tev_web/single.hpp"

namespace grid_data_test {

namespace tw = tev_writers::tev_web;
namespace fs = std::filesystem;
using Key = tev_geometry::ObjectAttributeKey;
using tev_geometry::BufferedSGrid;
using tev_geometry::Point;
using tev_geometry::PropertyType;
using tev_writers::file_writer::FileWriter;

// nx × ny × nz cells of edge `size` with the w axis running down from the
// top (as layers are counted), node flags marking the borders, the cells
// in `dead` excluded, and the grid's lower index corner at `lower`.
BufferedSGrid box_grid(std::int64_t nx, std::int64_t ny, std::int64_t nz, double size,
                       const std::set<std::uint64_t>& dead, tev_geometry::IndexPoint lower = {0, 0, 0}) {
    namespace nf = tev_geometry::node_flag;
    // Nodes run with x fastest, then y, then z. Layer 0 gets the greatest height: with nz 1 and
    // size 10, layer 0 lies at 10 and layer 1 at 0.
    std::vector<Point> points;
    for (std::int64_t z = 0; z <= nz; ++z) {
        for (std::int64_t y = 0; y <= ny; ++y) {
            for (std::int64_t x = 0; x <= nx; ++x) {
                points.push_back(Point{static_cast<double>(x) * size, static_cast<double>(y) * size,
                                       static_cast<double>(nz - z) * size});
            }
        }
    }
    // Each axis has one more node than cells and the upper bound is exclusive. For 2 × 2 × 1 cells
    // at (3, 1, 7) it is (6, 4, 9), which spans 3 × 3 × 2 = 18 nodes. The lower corner shifts only
    // the indices, not the coordinates. Properties hold one value per cell.
    auto grid = BufferedSGrid::create(
        tev_geometry::CommonData{"box", {}, {}, {}, false},
        tev_geometry::GridBound{lower, {lower.x + nx + 1, lower.y + ny + 1, lower.z + nz + 1}}, std::move(points),
        std::nullopt, true, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
    EXPECT_TRUE(grid.has_value()) << grid.error().full();
    std::set<std::int64_t> marked;
    // A dead cell is flagged on the node at its lowest corner, so the cell number is split by cell
    // counts and rebuilt with node counts. In 3 × 2 × 2 cells, cell 4 is (1, 1, 0) and its node is
    // 1 + 4 × (1 + 3 × 0) = 5.
    for (const std::uint64_t cell : dead) {
        const auto c = static_cast<std::int64_t>(cell);
        marked.insert(c % nx + (nx + 1) * (c / nx % ny + (ny + 1) * (c / (nx * ny))));
    }
    // One flag word is pushed per node, so these loops must run in the same order as those that
    // made the points.
    for (std::int64_t z = 0; z <= nz; ++z) {
        for (std::int64_t y = 0; y <= ny; ++y) {
            for (std::int64_t x = 0; x <= nx; ++x) {
                std::uint32_t word = marked.contains(x + (nx + 1) * (y + (ny + 1) * z)) ? nf::DEAD_CELL : 0;
                // The border bits are combined with or, so an edge or corner node carries several
                // of them, and a dead cell's node keeps its dead bit as well.
                if (x == 0 || x == nx) word |= nf::ON_U_BORDER;
                if (y == 0 || y == ny) word |= nf::ON_V_BORDER;
                if (z == 0 || z == nz) word |= nf::ON_W_BORDER;
                // The word is handed over as four bytes with the highest first.
                const std::array<std::uint8_t, 4> bytes{
                    static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
                    static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
                EXPECT_TRUE(tev_geometry::buffered_geometry::s_grid::push_node_flags(*grid, bytes).has_value());
            }
        }
    }
    // The grid sits inside the result object, so it has to be moved out explicitly to avoid a
    // copy.
    return std::move(*grid);
}

// Regions "north" (position 4) and "south" (5): one byte per cell, bit 0
// the lowest position.
tev_geometry::RegionFlags regions(const std::vector<std::uint8_t>& bytes) {
    // North takes bit 0 and south bit 1, so 0b01 is north only, 0b10 south only and 0b11 both.
    // With one byte per cell, the byte count is also the number of cells.
    auto flags = tev_geometry::RegionFlags::from_outside(1, 0, 8, {{"north", 4}, {"south", 5}}, bytes, bytes.size());
    EXPECT_TRUE(flags.has_value()) << flags.error().full();
    return std::move(*flags);
}

// Puts the reader script before the given arguments, the first of which selects its mode. As a
// failed run yields null, the checks that follow a failure say nothing further about the files.
nlohmann::json read(const std::vector<std::string>& args) {
    std::vector<std::string> all{TEV_WEB_READER};
    all.insert(all.end(), args.begin(), args.end());
    const auto peer = tev_testing::run("/usr/bin/python3", all);
    EXPECT_TRUE(peer.status.success()) << peer.stderr_text;
    return peer.status.success() ? nlohmann::json::parse(peer.stdout_text) : nlohmann::json();
}

// Directory iteration has no fixed order; the set sorts the names and allows direct lookups and
// counts.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(TevWebGrids, StructuredGridLiveCellsDecodeToTheInput) {
    // 2 × 2 × 1 cells at lower corner (3, 1, 7); cell 1 dead.
    BufferedSGrid grid = box_grid(2, 2, 1, 10.0, {1}, {3, 1, 7});
    // Cell 1 is in both regions but dead, so its byte must vanish: north 1, 1, 0, 0 becomes 1, 0,
    // 0 and south 0, 1, 1, 0 becomes 0, 1, 0.
    grid.region_flags = regions({0b01, 0b11, 0b10, 0b00});
    grid.metadata.properties.push_back(tev_geometry::Property::primitive(
        tev_testing::geometry::column<PropertyType::Float64>("poro \"x\"", {0.1, 0.2, std::nullopt, -4.0}).raw));
    // This column has no value in any cell, so the reader must find no property of this name,
    // while the column above keeps its single gap as null.
    grid.metadata.properties.push_back(tev_geometry::Property::primitive(
        tev_testing::geometry::column<PropertyType::Float64>("empty", {std::nullopt, std::nullopt, std::nullopt, std::nullopt})
            .raw));
    // The second pass writes the same grid as a part with token 8_1, which may change file names
    // but not the decoded content.
    for (const std::optional<std::string>& token : {std::optional<std::string>(), std::optional<std::string>("8_1")}) {
        SCOPED_TRACE(token.value_or("plain"));
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        ASSERT_TRUE(tw::sgrid::write_sgrid_binary_data(files, grid, tw::GridNames{token}).has_value());
        ASSERT_TRUE(files.close_files().has_value());
        const std::string header = token ? "8_1_geometry.json" : "geometry.json";
        const auto got = read({"grid", dir.path().string(), header});
        EXPECT_EQ(got["cells"], 3);
        // The indices are absolute, counted from the lower corner. Live cells 0, 2 and 3 are (3,
        // 1, 7), (3, 2, 7) and (4, 2, 7); cell 1 would have been (4, 1, 7).
        EXPECT_EQ(got["u_index"], nlohmann::json::parse("[3, 3, 4]"));
        EXPECT_EQ(got["v_index"], nlohmann::json::parse("[1, 2, 2]"));
        EXPECT_EQ(got["w_index"], nlohmann::json::parse("[7, 7, 7]"));
        EXPECT_EQ(got["regions"]["north"], nlohmann::json::parse("[1, 0, 0]"));
        EXPECT_EQ(got["regions"]["south"], nlohmann::json::parse("[0, 1, 0]"));
        // Values are stored in single precision, so 0.1 comes back as 0.10000000149011612. The 0.2
        // belonged to the dead cell and is gone.
        EXPECT_EQ(got["properties"], nlohmann::json::parse(R"({"poro \"x\"": [0.10000000149011612, null, -4.0]})"))
            << "live cells only; a column without values is left out";
        // The index corner (3, 1, 7) doesn't move the origin, since box_grid places its nodes from
        // coordinate 0 whatever the lower index.
        EXPECT_EQ(got["header"]["origin"], nlohmann::json::parse(R"({"x":0.0,"y":0.0,"z":0.0})"));
        if (token) {
            // Region files carry the token after the name, whereas the geometry header carries it
            // in front.
            EXPECT_TRUE(listing(dir.path()).contains("north_8_1.bin"));
        }
    }
}

TEST(TevWebGrids, CornersQuantiseOverTheNodesBox) {
    const BufferedSGrid grid = box_grid(1, 1, 1, 4.0, {});
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    ASSERT_TRUE(tw::sgrid::write_sgrid_binary_data(files, grid, {}).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    const std::string bytes = tev_testing::read_file(dir / "sgrid_points.bin");
    // One cell has 8 corners of 3 coordinates with 2 bytes each, 48 bytes; the copy below depends
    // on this size.
    ASSERT_EQ(bytes.size(), 48U);
    std::array<std::uint16_t, 24> q{};
    std::memcpy(q.data(), bytes.data(), 48);
    // Corner order 2, 3, 7, 6, 0, 1, 5, 4; corner k at (k & 1, k >> 1 & 1,
    // k >> 2 & 1) in index space, w running down.
    const std::array<int, 8> order{2, 3, 7, 6, 0, 1, 5, 4};
    // Each axis spans 0 to 4, so a corner coordinate is either 0 or 65535, the two ends of the
    // 16-bit range.
    for (std::size_t i = 0; i < 8; ++i) {
        const int k = order[i];
        EXPECT_EQ(q[3 * i], (k & 1) ? 65535 : 0) << k;
        EXPECT_EQ(q[3 * i + 1], (k >> 1 & 1) ? 65535 : 0) << k;
        // The test on the w bit is the other way round: a clear bit means the upper layer, at the
        // greatest z, and so 65535.
        EXPECT_EQ(q[3 * i + 2], (k >> 2 & 1) ? 0 : 65535) << k;
    }
}

TEST(TevWebGrids, CornersOfLiveCellsFollowTheirNodesAndSplits) {
    // 3 × 2 × 2 cells of edge 1 (the box 3 × 2 × 2, so that whole nodes
    // quantise exactly), cell 4 dead; with and without a split of the inner
    // node (1, 1, 1) that moves corner 7 of cell 0 only, inside the box.
    constexpr std::int64_t nx = 3;
    constexpr std::int64_t ny = 2;
    constexpr std::int64_t nz = 2;
    const Point moved{1.5, 1.5, 0.5};
    // Node (1, 1, 1) with 4 nodes along x and 3 along y has number 1 + 4 × (1 + 3 × 1) = 17.
    const std::uint64_t split_node = 1 + (nx + 1) * (1 + (ny + 1) * 1);
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "split" : "plain");
        BufferedSGrid grid = box_grid(nx, ny, nz, 1.0, {4});
        if (split) {
            tev_geometry::FullSplitNode node{split_node, moved, {}};
            // Cell 0 touches this node with its corner 7, so only that cell takes the moved point.
            // The other live cells around the node must keep the original position.
            node.shifted_cells[7] = true;
            tev_geometry::buffered_geometry::s_grid::add_split_node(grid, node);
        }
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        ASSERT_TRUE(tw::sgrid::write_sgrid_binary_data(files, grid, {}).has_value());
        ASSERT_TRUE(files.close_files().has_value());
        const std::string bytes = tev_testing::read_file(dir / "sgrid_points.bin");
        // Of the 12 cells 11 are live, with 48 bytes each; the dead cell leaves no gap in the
        // file.
        ASSERT_EQ(bytes.size(), 48U * 11);
        std::vector<std::uint16_t> got(bytes.size() / 2);
        std::memcpy(got.data(), bytes.data(), bytes.size());
        // Rounds to the nearest step, with halves going up. A coordinate of 1 over an extent of 3
        // gives 21845, and 1 over 2 gives 32767.5, which becomes 32768. For the moved point, 1.5
        // over 3 gives 32768 and 0.5 over 2 gives 16384.
        const auto q = [](double c, double extent) {
            return static_cast<std::uint16_t>(std::floor(c / extent * 65535.0 + 0.5));
        };
        std::vector<std::uint16_t> want;
        for (std::int64_t cell = 0; cell < nx * ny * nz; ++cell) {
            if (cell == 4) continue;
            // The cell number is split with x fastest, the order in which live cells are expected
            // in the file.
            const std::int64_t x = cell % nx;
            const std::int64_t y = cell / nx % ny;
            const std::int64_t z = cell / (nx * ny);
            for (const int k : {2, 3, 7, 6, 0, 1, 5, 4}) {
                const std::int64_t u = x + (k & 1);
                const std::int64_t v = y + (k >> 1 & 1);
                const std::int64_t w = z + (k >> 2 & 1);
                // Heights are turned over as in box_grid: w 0 is the top, at z = 2, and w 2 the
                // bottom, at 0.
                Point p{static_cast<double>(u), static_cast<double>(v), static_cast<double>(nz - w)};
                if (split && cell == 0 && k == 7) p = moved;
                want.insert(want.end(), {q(p.x, nx), q(p.y, ny), q(p.z, nz)});
            }
        }
        EXPECT_EQ(got, want);
    }
}

TEST(TevWebGrids, AGridIndexBeyondSixteenBitsIsRefusedBeforeAnyFile) {
    struct Case {
        tev_geometry::IndexPoint lower;
        std::string error;
    };
    // An empty error means the write must succeed. The grid has 2 cells along u, so lower index
    // 65534 reaches 65535 and still fits, although its last node is 65536; starting at 65535, the
    // second cell is 65536 and is refused. A negative index is refused too.
    const Case cases[] = {
        {{65534, 0, 0}, ""},
        {{65535, 0, 0}, "Couldn't convert grid index to u16: 65536"},
        {{0, -1, 0}, "Couldn't convert grid index to u16: -1"},
    };
    for (const auto& c : cases) {
        const BufferedSGrid grid = box_grid(2, 1, 1, 1.0, {}, c.lower);
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        auto r = tw::sgrid::write_sgrid_binary_data(files, grid, {});
        // The files are closed before the outcome is known, so the emptiness check below sees the
        // directory in its final state.
        ASSERT_TRUE(files.close_files().has_value());
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value());
            continue;
        }
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().full(), c.error);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// The first node is the corner plus lower index times step: 100 + 1 × 2 = 102 along x, with y and
// z unchanged. Region bytes 0b10 and 0b01 put the first sample in south and the second in north.
TEST(TevWebGrids, VoxetSamplesAndHeaders) {
    // Two samples along u from lower index 1: the origin is the first node.
    auto grid = tev_geometry::BufferedVoxet::create(
        "cube", {100, 200, 300}, {{1, 0, 0}, {3, 1, 1}}, {{2, 0, 0}, {0, 3, 0}, {0, 0, -1}},
        {tev_testing::geometry::column<PropertyType::Float64>("amp", {1.5, std::nullopt})}, {}, false, regions({0b10, 0b01}),
        std::nullopt);
    for (const std::optional<std::string>& srs : {std::optional<std::string>(), std::optional<std::string>("EPSG:1")}) {
        tev_testing::TempDir dir;
        FileWriter files(dir.path());
        tw::SingleWrite how;
        how.srs_code = srs;
        // The grid is passed as a copy, since both passes of the loop need it.
        ASSERT_TRUE(tw::write_single_geometry(
                        files, tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(grid), how)
                        .has_value());
        ASSERT_TRUE(files.close_files().has_value());
        const auto inline_header = nlohmann::json::parse(tev_testing::read_file(dir / "inline.json"));
        // The inline header is parsed first and then deleted, so the reader runs on a directory
        // without it.
        fs::remove(dir / "inline.json");
        const auto got = read({"grid", dir.path().string(), "geometry.json"});
        EXPECT_EQ(got["regions"]["north"], nlohmann::json::parse("[0, 1]"));
        EXPECT_EQ(got["regions"]["south"], nlohmann::json::parse("[1, 0]"));
        EXPECT_EQ(got["properties"]["amp"], nlohmann::json::parse("[1.5, null]"));
        const auto origin = nlohmann::json::parse(R"({"x":102.0,"y":200.0,"z":300.0})");
        EXPECT_EQ(got["header"]["origin"], origin);
        EXPECT_EQ(got["header"]["cell_count"], nlohmann::json::parse(R"({"u":2,"v":1,"w":1})"));
        // Without a code the header must read as null, not as an empty string.
        EXPECT_EQ(got["header"]["srs_code"], srs ? nlohmann::json(*srs) : nlohmann::json());
        EXPECT_EQ(inline_header["origin"], origin);
        // The two headers name their fields differently, cell_count in one and cellCount in the
        // other, but must agree in value.
        EXPECT_EQ(inline_header["cellCount"], got["header"]["cell_count"]);
        EXPECT_EQ(inline_header["orientation"]["w_direction"], nlohmann::json::parse(R"({"u":0.0,"v":0.0,"w":-1.0})"));
        EXPECT_EQ(inline_header["srsCode"], got["header"]["srs_code"]);
        EXPECT_EQ(inline_header["geometryType"], "REGULAR_GRID");
    }
}

TEST(TevWebGrids, SectionCountAndSpacing) {
    struct Case {
        tev_geometry::AttributeList attributes;
        std::uint64_t count;
        std::int64_t want_count;
        double want_spacing;
    };
    // The returned count is the number of gaps, one less than the number of sections. A double
    // spacing attribute decides alone: 10 / 2.5 = 4, whatever count is asked for. An integer or
    // string attribute is ignored, and the requested count rules: 11 gives 10 gaps of 1.0, and 3
    // gives 2 of 5.0. With 1 or 0 requested the spacing is 0.0 instead of a division, and the
    // signed count becomes 0 or -1.
    const Case cases[] = {
        {{{Key::custom("m_sgrid_section_spacing"), 2.5}}, 11, 4, 2.5},
        {{}, 11, 10, 1.0},
        {{{Key::custom("m_sgrid_section_spacing"), std::int64_t{2}}}, 11, 10, 1.0},
        {{{Key::custom("m_sgrid_section_spacing"), std::string("2.5")}}, 3, 2, 5.0},
        {{}, 1, 0, 0.0},
        {{}, 0, -1, 0.0},
    };
    for (const auto& c : cases) {
        const auto [count, spacing] = tw::sgrid::section_count_and_spacing(10.0, c.attributes, c.count);
        EXPECT_EQ(count, c.want_count) << c.count;
        EXPECT_EQ(spacing, c.want_spacing) << c.count;
    }
}

TEST(TevWebGrids, SurfaceSectionsAreProgressiveMeshesWithColourFiles) {
    BufferedSGrid grid = box_grid(2, 2, 1, 10.0, {});
    // The spacing attribute overrides the 11 sections requested below: height 10 in steps of 2.5
    // gives 5 sections.
    grid.metadata.attributes.emplace_back(Key::custom("m_sgrid_section_spacing"), 2.5);
    grid.metadata.properties.push_back(tev_geometry::Property::primitive(
        tev_testing::geometry::column<PropertyType::Float64>("vc", {-500.0, 0.0, 500.0, std::nullopt}).raw));
    // The number in each entry ends the colour file's name. The grid has no property called
    // absent, so that entry must be passed over without an error and without files ending in
    // _18.bin.
    const std::vector<tw::SectionColouring> colourings{{"vc", tev_geometry::Colormap::default_scene("vc"), 17},
                                                       {"absent", tev_geometry::Colormap::default_scene("x"), 18}};
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    ASSERT_TRUE(tw::sgrid::write_sgrid_surface_sections(files, grid, colourings, 11, {}).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    const auto names = listing(dir.path());
    // The reader checks the level and attribute files against the index;
    // the colour files are what it leaves.
    tev_testing::TempDir levels;
    std::set<double> heights;
    std::set<std::string> sections;
    for (const auto& name : names) {
        if (name.find("_colormap_section_") != std::string::npos) {
            EXPECT_NE(name.find("_17.bin"), std::string::npos) << name;
            continue;
        }
        if (name.rfind("attrs_section_", 0) == 0) {
            const auto attrs = nlohmann::json::parse(tev_testing::read_file(dir / name));
            // The value is a fraction of the grid's height, so neighbouring sections differ by 2.5
            // / 10 = 0.25.
            heights.insert(attrs[0]["value"].get<double>());
        }
        // The prefix is 12 characters long, so the search starts at the section number and cuts at
        // the next underscore. Several files of one section thus count once in the set.
        if (name.rfind("pop_section_", 0) == 0) sections.insert(name.substr(0, name.find('_', 12)));
        fs::copy_file(dir / name, levels / name);
    }
    // Sections lowered by 0, 2.5, 5, 7.5 and 10.
    EXPECT_EQ(sections.size(), 5U);
    EXPECT_EQ(heights, (std::set<double>{0.0, 0.25, 0.5, 0.75, 1.0}));
    const auto read_back = read({"pop", levels.path().string(), "inline_sections.json"});
    EXPECT_EQ(read_back["tiles"].size(), sections.size());
    for (const auto& tile : read_back["tiles"]) {
        for (const auto& t : tile["triangles"]) {
            for (const auto& corner : t) {
                // Each decoded corner must lie within the grid's height of 0 to 10; the margin of
                // 0.001 allows for rounding in the stored coordinates.
                EXPECT_GE(corner[2].get<double>(), -1e-3);
                EXPECT_LE(corner[2].get<double>(), 10.0 + 1e-3);
            }
        }
    }
}

// A sheared grid whose w axis points up gets the section records its
// mirror gets: every section from the top down, not one record.
TEST(TevWebGrids, SurfaceSectionsOfAWUpGridMatchItsMirror) {
    // Builds one solid in two ways: layers counted upwards, or the same nodes with the layer order
    // reversed. Both fill the same space with the same values, so their sections must match.
    const auto sheared = [](bool mirrored) {
        std::vector<Point> nodes;
        for (int k = 0; k <= 4; ++k) {
            for (int j = 0; j <= 6; ++j) {
                for (int i = 0; i <= 6; ++i) {
                    // The height rises by 5 per layer and tilts by 0.5 per step along i. Mirroring
                    // swaps layer k with 4 - k and leaves x and y alone.
                    const double z = 5.0 * (mirrored ? 4 - k : k) + 0.5 * i;
                    nodes.push_back({500.0 + 10 * i + 2 * j, 700.0 + 10 * j + i, -300.0 + z});
                }
            }
        }
        std::vector<std::optional<double>> poro(144);
        // There are 6 × 6 × 4 = 144 cells, 36 to a layer. A mirrored cell takes the value of the
        // cell at the same place in the other grid: cell 0 gets 0.01 × 108 = 1.08, the value of
        // cell 108 in the upward grid.
        for (std::size_t c = 0; c < poro.size(); ++c) poro[c] = 0.01 * double(mirrored ? c % 36 + 36 * (3 - c / 36) : c);
        auto g = BufferedSGrid::create(
            tev_geometry::CommonData{"s", {tev_geometry::Property::primitive(
                                              tev_testing::geometry::column<PropertyType::Float64>("poro", poro).raw)},
                                     {}, {}, false},
            tev_geometry::GridBound{{0, 0, 0}, {7, 7, 5}}, std::move(nodes), std::nullopt, false, {}, {},
            tev_geometry::GridPropertyAlignment::Cell);
        EXPECT_TRUE(g.has_value()) << g.error().full();
        return std::move(*g);
    };
    const std::vector<tw::SectionColouring> colourings{{"poro", tev_geometry::Colormap::default_scene("poro"), 3}};
    // The loop order fixes the slots: 0 is the grid with w pointing up, 1 its mirror.
    std::vector<std::size_t> records;
    std::vector<std::size_t> files;
    for (const bool mirrored : {false, true}) {
        tev_testing::TempDir dir;
        FileWriter out(dir.path());
        ASSERT_TRUE(tw::sgrid::write_sgrid_surface_sections(out, sheared(mirrored), colourings, 11, {}).has_value());
        ASSERT_TRUE(out.close_files().has_value());
        const auto index = nlohmann::json::parse(tev_testing::read_file(dir / "inline_sections.json"));
        records.push_back(index.size());
        files.push_back(listing(dir.path()).size());
    }
    // Equality alone would also hold if both grids gave a single record, so the mirror must first
    // show more than one.
    EXPECT_GT(records[1], 1U);
    EXPECT_EQ(records[0], records[1]);
    EXPECT_EQ(files[0], files[1]);
}

TEST(TevWebGrids, ColourBytesClampAndTruncate) {
    // The first of the four floats has no byte in the result. The others are clamped to 0 to 1 and
    // scaled by 255: 1.2 gives 255, 0.5 gives 127.5 cut to 127, and -0.1 gives 0.
    EXPECT_EQ(tw::colour_bytes({1.0F, 1.2F, 0.5F, -0.1F}), (std::array<std::uint8_t, 3>{255, 127, 0}));
    // A NaN must give 0. Converting it to an integer unhandled would be undefined in C++.
    EXPECT_EQ(tw::colour_bytes({1.0F, std::nanf(""), 1.0F, 0.0F}), (std::array<std::uint8_t, 3>{0, 255, 0}));
}

} // namespace grid_data_test

namespace grid_data_test {

// Region names the file system or JSON could trip over: valid JSON, safe
// file names, and the header names every file written.
TEST(TevWebGrids, AwkwardRegionNamesGiveValidJsonAndSafeFiles) {
    // The list covers characters JSON must escape, a path separator, the parent directory, valid
    // two-byte UTF-8, a control character, a byte that is not valid UTF-8, and an empty name.
    const std::vector<std::string> names{"a b", "q\"uote", "back\\slash", "<&>", "a/b", "..", "\xc3\xa9t\xc3\xa9",
                                         "ctl\x01", "bad\xff", ""};
    std::vector<tev_geometry::Region> regions;
    for (std::size_t i = 0; i < names.size(); ++i) regions.push_back({names[i], i});
    // Ten regions at positions 0 to 9 need two bytes per sample. 0xFF and 0x03 set bits 0 to 7 and
    // 8 to 9 for the first sample, and the two zero bytes clear all of them for the second.
    auto flags = tev_geometry::RegionFlags::from_outside(2, 0, 16, regions, {0xFF, 0x03, 0x00, 0x00}, 2);
    ASSERT_TRUE(flags.has_value()) << flags.error().full();
    auto grid = tev_geometry::BufferedVoxet::create("cube", {0, 0, 0}, {{0, 0, 0}, {2, 1, 1}},
                                                    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {}, {}, false,
                                                    std::move(*flags), std::nullopt);
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    ASSERT_TRUE(tw::voxet::write_voxet_binary_data(files, grid, std::nullopt, {}).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    for (const auto& name : listing(dir.path())) {
        EXPECT_EQ(name.find('/'), std::string::npos) << name;
        EXPECT_NE(name, "..");
        // Searching backwards from position 0 can only match at the very start, so this rejects
        // any name that begins with a dot.
        EXPECT_NE(name.rfind(".", 0), 0U) << name;
    }
    const auto got = read({"grid", dir.path().string(), "geometry.json"});
    // Regions are keys of a JSON object, so two names that ended up the same would make the count
    // fall short.
    ASSERT_EQ(got["regions"].size(), names.size());
    // Every region is set in the first sample's record only.
    for (const auto& [name, bytes] : got["regions"].items()) EXPECT_EQ(bytes, nlohmann::json::parse("[1, 0]")) << name;
    // The byte 0xFF can't stand in valid UTF-8 and is expected back as the replacement character
    // U+FFFD, encoded as EF BF BD.
    EXPECT_TRUE(got["regions"].contains("bad\xef\xbf\xbd"));
}

} // namespace grid_data_test

namespace grid_data_test {

// Grid parts of a collection, one id repeated: every file carries its
// part's token, nothing is shared, and no part has a record.
TEST(TevWebGrids, GridPartsOfACollectionKeepTheirTokens) {
    // Makes a voxet of two samples along u that differs from another only by its id attribute,
    // from which the part's token is taken.
    auto voxet = [](std::int64_t id) {
        return tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::Voxet>(
            tev_geometry::BufferedVoxet::create(
                "v", {0, 0, 0}, {{0, 0, 0}, {2, 1, 1}}, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
                {tev_testing::geometry::column<PropertyType::Float64>("amp", {1.0, 2.0})},
                {{Key(Key::Kind::Id), id}}, false, std::nullopt, std::nullopt));
    };
    BufferedSGrid sgrid = box_grid(1, 1, 1, 1.0, {});
    // The structured grid gets the same id 5 as the voxet before it. As the second part with that
    // id its token must be 5_1, while the first keeps the bare 5.
    sgrid.metadata.attributes.emplace_back(Key(Key::Kind::Id), std::int64_t{5});
    std::vector<tev_geometry::BufferedGeometry> parts;
    parts.push_back(voxet(5));
    parts.push_back(tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::SGrid>(std::move(sgrid)));
    // The collection has an id of its own, 9, but its header is still expected under the plain
    // name inline.json.
    auto collection = tev_geometry::BufferedGeometry::make<tev_geometry::GeometryKind::SubdividedGeometry>(
        tev_geometry::ReadableSubdividedGeometry{
            tev_geometry::CommonData{"c", {}, {}, {{Key(Key::Kind::Id), std::int64_t{9}}}, false}, std::move(parts)});
    tev_testing::TempDir dir;
    FileWriter files(dir.path());
    ASSERT_TRUE(tw::write_collection(files, collection, {}).has_value());
    ASSERT_TRUE(files.close_files().has_value());
    const auto names = listing(dir.path());
    // The position of the token depends on the file: the voxet's header is 5_inline.json, while
    // the structured grid's is inline_5_1.json.
    for (const auto* name : {"5_geometry.json", "5_inline.json", "amp_5.bin", "5_1_geometry.json",
                             "5_1_sgrid_points.bin", "5_1_u_index.bin", "inline_5_1.json", "inline.json"}) {
        EXPECT_TRUE(names.contains(name)) << name;
    }
    const auto header = nlohmann::json::parse(tev_testing::read_file(dir / "inline.json"));
    EXPECT_EQ(header["subgeometryRefs"], nlohmann::json::object());
    // The names inside a part's header must carry the token too, or the header would point to a
    // points file that does not exist.
    EXPECT_EQ(nlohmann::json::parse(tev_testing::read_file(dir / "5_1_geometry.json"))["point_file"],
              "5_1_sgrid_points.bin");
}

} // namespace grid_data_test
