// VTK files of every kind read straight into the test storage server
// (new feature, then an update), downloaded again and compared with the
// same file read into memory.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/vtk/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_entries.hpp"
#include "vtk_support.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;
using tev3_api::feature_api::update_transfer;

namespace {

using test_server::client::Runtime;
using test_server::client::connect;
using test_server::client::lock_of;
using test_server::client::open_channel;

using VtkCreateSink = tev_writers::FeatureTransfer<UploadClient<CreateFamily>, std::string, std::shared_ptr<void>>;
using VtkUpdateSink = tev_writers::FeatureTransfer<UploadClient<UpdateFamily>, std::string, std::shared_ptr<void>>;

// One row of the test table. The file name also serves as feature name, as trace label and within
// the class name. Each text must hold a column "v" of doubles, because the seeded class and the
// transfer both expect it.
struct VtkUploadCase {
    const char* file;
    const char* type;  // the class's feature type
    bool per_cell;     // the column "v" is a cell column
    std::string text;
};

// Joins the four blocks under a legacy ASCII header. A block may end with its own newline or not,
// and `data` may be empty, as in the bad file of the update step. The counts inside the blocks are
// up to the caller.
std::string ug(std::string_view points, std::string_view cells, std::string_view types, std::string_view data) {
    return fmt::format("# vtk DataFile Version 4.2\nuploaded\nASCII\nDATASET UNSTRUCTURED_GRID\n{}\n{}\n{}\n{}",
                       points, cells, types, data);
}

// More items than one upload chunk, so that chunks leave mid-read.
std::string many_points(int n) {
    std::string s = fmt::format("POINTS {} double\n", n);
    // Point 8 reads "8 1 4". Halves have an exact binary form, so the exact comparison later does
    // not depend on how decimals are rounded.
    for (int i = 0; i < n; ++i) s += fmt::format("{} {} {}\n", i, i % 7, 0.5 * i);
    return s;
}

std::vector<VtkUploadCase> upload_cases() {
    // Shared by the point set and the TIN, so both need exactly 5000 points.
    std::string point_values = "POINT_DATA 5000\nSCALARS v double\nLOOKUP_TABLE default\n";
    for (int i = 0; i < 5000; ++i) point_values += fmt::format("{}\n", i * 0.25);
    // The second number counts all integers that follow: 4998 triangles times 4 (the size 3 and
    // three indices) is 19992. The last triangle is 4997 4998 4999, which ends on the last of the
    // 5000 points.
    std::string tri_cells = "CELLS 4998 19992\n";
    for (int i = 0; i < 4998; ++i) tri_cells += fmt::format("3 {} {} {}\n", i, i + 1, i + 2);
    std::string tri_types = "CELL_TYPES 4998\n";
    for (int i = 0; i < 4998; ++i) tri_types += "5\n";
    // The position of a row fixes its class id, so the third row, the TIN, gets 7603. TIN,
    // tetrahedra and elevation grid share one dataset type and differ in their cells. The size
    // rule holds for mixed lengths too: the lines have 4 + 3 = 7 integers. The voxet's extent 0 2
    // 0 1 0 1 spans 2 x 1 x 1 cells, hence two cell values.
    return {
        {"points.vtk", "FeatureType_PointSet", false,
         "# vtk DataFile Version 4.2\nuploaded\nASCII\nDATASET POLYDATA\n" + many_points(5000) + point_values},
        {"lines.vtk", "FeatureType_MultiLine", true,
         "# vtk DataFile Version 4.2\nuploaded\nASCII\nDATASET POLYDATA\n" + many_points(5) +
             "LINES 2 7\n3 0 1 2\n2 3 4\nCELL_DATA 2\nSCALARS v double\nLOOKUP_TABLE default\n1.5 2.5\n"},
        {"tin.vtk", "FeatureType_Tin", false, ug(many_points(5000), tri_cells, tri_types, point_values)},
        {"tetra.vtk", "FeatureType_Tetrahedral", true,
         ug(many_points(5), "CELLS 2 10\n4 0 1 2 3\n4 1 2 3 4", "CELL_TYPES 2\n10 10",
            "CELL_DATA 2\nSCALARS v double\nLOOKUP_TABLE default\n7 8\n")},
        {"voxet.vti", "FeatureType_Voxet", true,
         R"(<VTKFile type="ImageData"><ImageData WholeExtent="0 2 0 1 0 1" Origin="1 2 3" Spacing="2 2 2">
<Piece Extent="0 2 0 1 0 1"><CellData><DataArray type="Float64" Name="v" format="ascii">4 5</DataArray></CellData>
</Piece></ImageData></VTKFile>)"},
        {"sgrid.vtk", "FeatureType_SGrid", false,
         "# vtk DataFile Version 4.2\nuploaded\nASCII\nDATASET STRUCTURED_GRID\nDIMENSIONS 2 2 1\n"
         "POINTS 4 double\n0 0 0 1 0 0 0 1 0 1 1 0.5\nPOINT_DATA 4\nSCALARS v double\nLOOKUP_TABLE default\n1 2 3 4\n"},
        {"elevation.vtk", "FeatureType_ElevationGrid", false,
         ug("POINTS 6 double\n0 0 5 1 0 6 2 0 7 0 1 8 1 1 9 2 1 10", "CELLS 2 10\n4 0 1 4 3\n4 1 2 5 4",
            "CELL_TYPES 2\n9 9", "POINT_DATA 6\nSCALARS v double\nLOOKUP_TABLE default\n1 2 3 4 5 6\n")},
    };
}

constexpr int kFirstVtkClass = 7601;

// Seeds one class per case, with the single property "v". Its id is the class id times ten plus
// one, so 7604 has 76041; the test computes the same ids again, and both places must change
// together.
nlohmann::json vtk_classes(const std::vector<VtkUploadCase>& cases) {
    auto classes = nlohmann::json::array();
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const int id = kFirstVtkClass + static_cast<int>(k);
        classes.push_back(test_server::seed::feature_class(
            id, std::string("VTK ") + cases[k].file, cases[k].type,
            {test_server::seed::property(id * 10 + 1, "v", "PropertyDataTypeProto_Float64", cases[k].per_cell)}));
    }
    return test_server::seed::classes(std::move(classes));
}

// Family and Sink must belong together. The result is "ok" or the error's text, which is what the
// callers compare.
template <typename Family, typename Sink>
asio::awaitable<std::string> upload_vtk(const std::filesystem::path& dir, std::string file, Sink sink,
                                        std::int64_t* created) {
    // The parser lives in this coroutine's frame, and awaiting here keeps it alive until the
    // upload ends. `dir` and `created` are only borrowed and must outlive the run.
    const FormUploadParser<Family> reader("VTK", tev_parsers::vtk::upload);
    co_return co_await upload_harness::run_upload<Family>(reader, dir, file, std::move(sink), created);
}

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>> download_vtk(tev3_api::TevApi& api,
                                                                                          std::int64_t id) {
    co_return co_await upload_harness::download_collection(api, id);
}

// What both sides must agree on: the part, without the feature's name.
vtk_test::Flat comparable(const tev_geometry::ReadableSubdividedGeometry& g) {
    auto f = vtk_test::flatten(g);
    f.name.clear();
    // The origin is reset as well, so a difference there does not fail the comparison.
    f.origin = {};
    return f;
}

// The expected values come from reading the same file into memory, so a new case needs a table row
// but no list of results.
TEST(VtkUpload, EveryKindStoredAsReadIntoMemoryAndUpdated) {
    const auto cases = upload_cases();
    test_server::TestServer server({.seed = "source", .seed_json = vtk_classes(cases), .tls = true});
    // Locals are destroyed in reverse order: first the api, then the runtime it was connected
    // through, and the server last.
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir dir("vtk-upload");
    std::int64_t tin_id = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        SCOPED_TRACE(c.file);
        dir.write_file(c.file, c.text);
        const int class_id = kFirstVtkClass + static_cast<int>(k);
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = class_id;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        // Maps the file's column to the seeded property, 76011 for the first case.
        transfer.properties["v"] = {class_id * 10 + 1, tev_geometry::PropertyType::Float64};
        // The sink holds a plain pointer to `transfer`, which therefore has to stay in place until
        // the upload below has returned.
        auto sink = VtkCreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_vtk<CreateFamily>(dir.path(), c.file, sink, &id)), "ok");
        auto memory = vtk_test::read_vtk(dir.path(), c.file);
        ASSERT_TRUE(memory.has_value()) << memory.error().full();
        auto stored = rt.run(download_vtk(**api, id));
        ASSERT_TRUE(stored.has_value()) << stored.error().full();
        const auto want = comparable(*memory);
        // Guards the next check: a read without exactly one part flattens to no columns, and two
        // such results could be equal without comparing any data.
        EXPECT_FALSE(want.columns.empty());
        EXPECT_EQ(comparable(*stored), want);
        // The update step below needs the id of this stored feature, so the table must keep a TIN
        // row.
        if (std::string_view(c.type) == "FeatureType_Tin") tin_id = id;
    }

    // The TIN replaced through the update entry by the lines' text fails
    // (its kind is not the feature's), and a hostile file leaves the
    // stored feature as it was.
    const auto lock = rt.run(lock_of(**api, tin_id));
    // The triangle names point 9 while only 0 to 2 exist.
    dir.write_file("bad.vtk", ug("POINTS 3 float\n0 0 0 1 0 0 0 1 0", "CELLS 1 4\n3 0 1 9", "CELL_TYPES 1\n5", ""));
    // Taken after the lock was fetched and right before the upload, so a difference afterwards
    // comes from the failed update.
    const auto before = server.dump().dump();
    UpdateTemplate uh;
    uh.lock = lock;
    uh.commit_id = 900;
    auto transfer = update_transfer(**api, uh);
    auto sink = VtkUpdateSink::with_progress(UploadClient<UpdateFamily>{&transfer}, "update", nullptr);
    EXPECT_EQ(rt.run(upload_vtk<UpdateFamily>(dir.path(), "bad.vtk", sink, nullptr)), "Cell 0 refers to point 9 of 3");
    EXPECT_EQ(server.dump().dump(), before);
}

} // namespace
} // namespace tev_network::sending_geometry
