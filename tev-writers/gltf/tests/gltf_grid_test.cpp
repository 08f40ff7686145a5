/*
 * Writes whole grids to a temporary folder and reads the GLB files back, checking file names, node
 * trees, images and materials. The write_grid helper runs the writer with fixed axis settings, and
 * checked loads a file and validates it before the tests look inside. Voxets and cubes are
 * expected to give three files, structured grids either one mesh file or files of slices. The
 * slice memory budget is set outside any writer call, so the test that lowers it has to restore
 * it. The last test skips the disk and builds a section document straight from tiles.
 */
#include <tev_writers/gltf/gltf.hpp>
#include <tev_writers/gltf/gltf_json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/grids.hpp"
#include "tev_algorithms/segmentation/uvw_slices.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tinygltf_peer.hpp"

namespace {

namespace gltf = tev_writers::gltf;
namespace json = tev_writers::gltf::gltf_json;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_testing::run;
using tev_writers::FileWriter;

// Lists the bare names of all entries in the folder. They are sorted because a directory iterator
// gives no fixed order, and the callers compare whole lists.
std::vector<std::string> glb_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// tinygltf reads it and the validator finds no error and no warning.
tinygltf::Model checked(const std::filesystem::path& path) {
    tinygltf::Model model;
    std::string error;
    // A failed load does not stop the function, so the model returned may be incomplete. The voxet
    // test therefore asserts the number of nodes before it indexes into them.
    EXPECT_TRUE(gltf_peer::load_glb(path, model, error)) << path << error;
    const auto verdict = gltf_peer::validate(path);
    EXPECT_EQ(verdict.errors, 0) << path << verdict.codes;
    EXPECT_EQ(verdict.warnings, 0) << path << verdict.codes;
    return model;
}

// The writer is moved into the call and comes back in the result, which is how a test can ask it
// for written_files afterwards. Without a map and a property name the grid is written with
// neither.
tev_helper::Result<FileWriter> write_grid(const std::filesystem::path& dir, BufferedGeometry geometry,
                                     std::optional<tev_geometry::Colormap> map = std::nullopt,
                                     std::optional<std::string> property = std::nullopt) {
    gltf::GltfFileSettings settings;
    // With z up and no flip the grid's own axes are kept, which the translations expected below
    // depend on.
    settings.z_axis_is_up = true;
    settings.axis_flip = false;
    settings.colour_map = std::move(map);
    settings.property_name = std::move(property);
    return run(gltf::write_file_intern(std::move(geometry), FileWriter(dir), std::move(settings)));
}

// Gives cell i the value 10 * i, so no two cells share a value. For 24 cells the values end at
// 230, inside the 0 to 240 range of the colour map.
std::vector<double> ramp(std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = double(i) * 10.0;
    return v;
}

TEST(GltfGrids, VoxetAndCubeSections) {
    // 2 × 3 × 4 cells: 4 xy, 3 xz and 2 yz sections, one pixel per cell.
    const auto map = seg_test::continuous_map("m", "amp*", {0.0, 100.0, 240.0});
    const struct {
        std::string name;
        GeometryKind kind;
        bool coloured;
    } cases[] = {{"voxet with colours", GeometryKind::Voxet, true},
                 {"voxet without colours", GeometryKind::Voxet, false},
                 {"cube with colours", GeometryKind::Segy3D, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto grid = seg_test::make_voxet({2, 3, 4}, {seg_test::cell_values("amp", ramp(24))});
        auto geometry = BufferedGeometry::make<GeometryKind::Voxet>(std::move(grid));
        // The cube case is the same voxet under another kind, so the names, nodes and counts
        // expected below are shared by both.
        geometry.rekind(c.kind);
        // A new folder for each case keeps files of an earlier case out of the listing, which is
        // compared as a whole.
        tev_testing::TempDir dir;
        auto r = c.coloured ? write_grid(dir.path(), std::move(geometry), map, std::string("amp"))
                            : write_grid(dir.path(), std::move(geometry));
        ASSERT_TRUE(r.has_value()) << r.error().full();
        const std::vector<std::string> files{"voxet_voxet_planes.glb", "voxet_voxet_volume_planes.glb",
                                             "voxet_voxet_wireframes.glb"};
        EXPECT_EQ(glb_files(dir.path()), files);
        std::vector<std::string> written;
        for (const auto& p : r->written_files()) written.push_back(p.string());
        // The writer reports its files in the order wireframes, planes, volume planes, which
        // differs from the sorted listing.
        EXPECT_EQ(written, (std::vector<std::string>{files[2], files[0], files[1]}));

        const auto planes = checked(dir.path() / files[0]);
        // Root, three groups, 9 section nodes, one plane mesh per section.
        ASSERT_EQ(planes.nodes.size(), 4U + 9U + 9U);
        EXPECT_EQ(planes.nodes[0].name, "voxet_voxet_planes");
        EXPECT_EQ(planes.nodes[1].children, (std::vector<int>{4, 5, 6, 7}));
        EXPECT_EQ(planes.nodes[2].children, (std::vector<int>{8, 9, 10}));
        EXPECT_EQ(planes.nodes[3].children, (std::vector<int>{11, 12}));
        EXPECT_EQ(planes.nodes[7].name, "voxet_xy_section_3");
        // The w step (0, 0, 3) three times.
        EXPECT_EQ(planes.nodes[7].translation, (std::vector<double>{0.0, 0.0, 9.0}));
        // Accessors are shared by the sections of one direction. Indices and positions for three
        // directions make 6, and texture coordinates add 3, where nine separate sections would
        // need at least 18.
        EXPECT_EQ(planes.accessors.size(), c.coloured ? 9U : 6U);
        EXPECT_EQ(planes.images.size(), c.coloured ? 9U : 0U);
        // One plain material is present in both cases, and with colours each of the 9 images adds
        // its own.
        EXPECT_EQ(planes.materials.size(), c.coloured ? 10U : 1U);
        if (c.coloured) {
            // xy images: i across, j down; xz: i across, k down; yz: j across.
            EXPECT_EQ(planes.images[0].width, 2);
            EXPECT_EQ(planes.images[0].height, 3);
            EXPECT_EQ(planes.images[4].height, 4);
            EXPECT_EQ(planes.images[7].width, 3);
            // The first yz section shows the last i layer: material 1 + 4 + 3.
            EXPECT_EQ(planes.meshes[7].primitives[0].material, 8);
            // Cell (1, 0, 0) has 10 and cell (0, 0, 0) 0: different colours.
            EXPECT_NE(std::vector<unsigned char>(planes.images[0].image.begin(), planes.images[0].image.begin() + 4),
                      std::vector<unsigned char>(planes.images[0].image.begin() + 4, planes.images[0].image.begin() + 8));
        }
        const auto wire = checked(dir.path() / files[2]);
        // The wireframes stay without images even when a colour map is given.
        EXPECT_TRUE(wire.images.empty());
        const auto volume = checked(dir.path() / files[1]);
        EXPECT_EQ(volume.images.size(), c.coloured ? 9U : 0U);
    }

    tev_testing::TempDir dir;
    // This grid has no properties at all, so the name cannot be found. The call has to fail and
    // also leave the folder empty.
    auto missing = write_grid(dir.path(), BufferedGeometry::make<GeometryKind::Voxet>(seg_test::make_voxet({2, 2, 2})), map,
                         std::string("nope"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().full(), "Desired property was not found");
    EXPECT_TRUE(glb_files(dir.path()).empty());
}

TEST(GltfGrids, StructuredGridsWithAndWithoutProperties) {
    {
        // With no property there is nothing to show on slices, and the grid comes out as a single
        // mesh file.
        tev_testing::TempDir dir;
        seg_test::SGridSpec spec;
        spec.nodes = {3, 3, 3};
        auto r = write_grid(dir.path(), BufferedGeometry::make<GeometryKind::SGrid>(seg_test::make_sgrid(spec)));
        ASSERT_TRUE(r.has_value()) << r.error().full();
        EXPECT_EQ(glb_files(dir.path()), std::vector<std::string>{"grid_as_mesh.glb"});
        checked(dir.path() / "grid_as_mesh.glb");
    }
    const struct {
        std::string name;
        // Upper limit handed to set_slice_ram_budget before the grid is written. A low value
        // splits the slices into batches, and the files of the second batch get the suffix _1.
        std::uint64_t budget;
        std::vector<std::string> files;
    } cases[] = {
        {"one batch", tev_algorithms::segmentation::uvw_slices::kDefaultSliceRamBudget,
         {"grid_sgrid_volume_planes.glb", "grid_sgrid_wireframes.glb"}},
        // A budget of a few slices: every batch closes its files.
        {"several batches", 4 * 1200,
         {"grid_sgrid_volume_planes.glb", "grid_sgrid_volume_planes_1.glb", "grid_sgrid_wireframes.glb",
          "grid_sgrid_wireframes_1.glb"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tev_algorithms::segmentation::uvw_slices::set_slice_ram_budget(c.budget);
        seg_test::SGridSpec spec;
        spec.nodes = {3, 3, 3};
        // 3 × 3 × 3 nodes enclose 2 × 2 × 2 cells, hence eight values.
        spec.properties.push_back(seg_test::cell_values("poro", {1, 2, 3, 4, 5, 6, 7, 8}));
        tev_testing::TempDir dir;
        auto r = write_grid(dir.path(), BufferedGeometry::make<GeometryKind::SGrid>(seg_test::make_sgrid(spec)));
        // The default goes back before the ASSERT below, because a failing ASSERT leaves the test
        // at once and the small budget would then reach the tests that run later.
        tev_algorithms::segmentation::uvw_slices::set_slice_ram_budget(
            tev_algorithms::segmentation::uvw_slices::kDefaultSliceRamBudget);
        ASSERT_TRUE(r.has_value()) << r.error().full();
        const auto files = glb_files(dir.path());
        // The number of batches is not fixed here, so more files than listed are accepted as long
        // as each listed name is there.
        ASSERT_GE(files.size(), c.files.size());
        for (const auto& f : c.files) EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
        const auto planes = checked(dir.path() / "grid_sgrid_volume_planes.glb");
        EXPECT_EQ(planes.nodes[0].name, "sgrid_sgrid_volume_planes");
        // The property shows up as colours on the vertices, although no colour map was passed.
        for (const auto& mesh : planes.meshes) EXPECT_EQ(mesh.primitives[0].attributes.count("COLOR_0"), 1U);
        checked(dir.path() / "grid_sgrid_wireframes.glb");
    }
}

TEST(GltfGrids, StructuredGridSectionDocument) {
    // Two xy sections of one tile each, no xz and no yz sections.
    std::vector<tev_writers::gltf::GltfTile> tiles(2);
    for (auto& t : tiles) {
        t.points = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
        t.primitives = std::vector<tev_geometry::Triangle>{{{0, 1, 2}}};
        t.kind = static_cast<tev_writers::writer_helper::tiling_helper::TileKind>(9);
    }
    // The counts say how many tiles each section owns, one list per direction. {1, 1} hands tile 0
    // to the first xy section and tile 1 to the second, and the empty lists still get a group
    // node, but one without a children key.
    const auto text = json::sgrid::sections_document(tiles, {{{1, 1}, {}, {}}}, true);
    ASSERT_TRUE(text.has_value());
    // Cuts out the node array by the keys around it, so the test does not depend on the rest of
    // the text.
    const std::string nodes = text->substr(text->find("\"nodes\":"), text->find(",\"scene\":") - text->find("\"nodes\":"));
    EXPECT_EQ(nodes,
              "\"nodes\":[{\"children\":[1,2,3],\"name\":\"sgrid_sgrid_volume_planes\",\"translation\":[0.0,0.0,0.0]},"
              "{\"children\":[4,5],\"name\":\"sgrid_xy_sections\",\"translation\":[0.0,0.0,0.0]},"
              "{\"name\":\"sgrid_xz_sections\",\"translation\":[0.0,0.0,0.0]},"
              "{\"name\":\"sgrid_yz_sections\",\"translation\":[0.0,0.0,0.0]},"
              "{\"children\":[6],\"name\":\"sgrid_xy_section_0\",\"translation\":[0.0,0.0,0.0]},"
              "{\"children\":[7],\"name\":\"sgrid_xy_section_1\",\"translation\":[0.0,0.0,0.0]},"
              "{\"mesh\":0,\"name\":\"sgrid_xy_volume_slice_0\"},{\"mesh\":1,\"name\":\"sgrid_xy_volume_slice_1\"}]");
    // This is the linear value of an sRGB grey of 0.5.
    EXPECT_NE(text->find("\"baseColorFactor\":[0.21404114365577698,0.21404114365577698,0.21404114365577698,1.0]"),
              std::string::npos) << *text;
    // The counts must add up to the number of tiles: 1 + 2 = 3 does not match 2, and the call
    // reports both numbers.
    EXPECT_EQ(json::sgrid::sections_document(tiles, {{{1, 2}, {}, {}}}, true).error().full(),
              "Section tile counts add up to 3, the document has 2 tiles");
    EXPECT_EQ(json::sgrid::sections_document({}, {}, false).error().full(), "glTF tileset is empty (empty geometry)");
}

} // namespace
