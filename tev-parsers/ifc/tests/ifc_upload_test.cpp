// The IFC reader streaming into the test storage server: what the server
// stores equals what the reader into memory reads, for TIN parts (more
// points and triangles than one chunk holds) and for multi-line parts; a
// file refused before its collection opens leaves the server as it was.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/ifc/parser.hpp"
#include "tev_parsers/ifc/upload.hpp"
#include "tev_testing/temp_dir.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;

namespace {

using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;

// The seed and the case table share these ids, so a case can only upload to a class the seed has
// created with the matching geometry type.
constexpr std::int64_t kIfcTinClass = 6201;
constexpr std::int64_t kIfcLineClass = 6202;

nlohmann::json ifc_seed() {
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(kIfcTinClass, "IFC TIN", "FeatureType_Tin", {}));
    classes.push_back(seed::feature_class(kIfcLineClass, "IFC lines", "FeatureType_MultiLine", {}));
    return seed::classes(std::move(classes));
}

// Leaves the DATA section open: entities appended to it start at #2, because #1 is taken, and the
// text must bring its own ENDSEC and end line.
const std::string kIfcHead = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n"
                             "#1=IFCPROJECT('g',$,'P',$,$,'Grid',$,(#9),$);\n";

// Two face sets of an n × n grid of quads each, in one representation.
std::string grid_ifc(int n) {
    std::string points;
    std::string faces;
    for (int i = 0; i <= n; ++i) {
        // With j running fastest, point (i, j) gets the one-based number i * (n + 1) + j + 1, on
        // which the faces below rely. The height i * j keeps the grid from being flat.
        for (int j = 0; j <= n; ++j) points += fmt::format("{}({}.5,{}.25,{})", points.empty() ? "" : ",", i, j, i * j);
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            // The quad's first corner. For n = 71, i = 1, j = 0 it is 73; its neighbours are 74
            // along j, 145 along i and 146 diagonally, giving triangles (73,145,146) and
            // (73,146,74).
            const int a = i * (n + 1) + j + 1;
            faces += fmt::format("{}({},{},{}),({},{},{})", faces.empty() ? "" : ",", a, a + n + 1, a + n + 2, a, a + n + 2,
                                 a + 1);
        }
    }
    // Both face sets refer to the one point list #2, although the second uses only its first three
    // points.
    return kIfcHead + "#2=IFCCARTESIANPOINTLIST3D((" + points + "));\n#3=IFCTRIANGULATEDFACESET(#2,$,$,(" + faces +
           "),$);\n#4=IFCTRIANGULATEDFACESET(#2,$,$,((1,2,3)),$);\n"
           "#5=IFCSHAPEREPRESENTATION(#9,'Body','Tessellation',(#3,#4));\nENDSEC;\nEND-ISO-10303-21;\n";
}

// Flat lists in reading order, so plain equality compares them. Part boundaries are not recorded,
// and indices are kept as their part holds them, without an offset for earlier parts.
struct Mesh {
    std::vector<double> coordinates;
    std::vector<std::uint64_t> indices;
};

template <typename MeshT>
void append(Mesh& m, const MeshT& mesh) {
    for (const auto& p : mesh.points.get()) m.coordinates.insert(m.coordinates.end(), {p.x, p.y, p.z});
    for (const auto& e : mesh.primitives.get()) m.indices.insert(m.indices.end(), e.vertices.begin(), e.vertices.end());
}

Mesh memory_mesh(const tev_geometry::ReadableSubdividedGeometry& g) {
    Mesh m;
    for (const auto& part : g.parts) {
        // A part of any other kind adds nothing here, so a mesh can come out empty without an
        // error.
        if (const auto* tin = part.get_if<tev_geometry::GeometryKind::Tin>()) append(m, *tin);
        if (const auto* lines = part.get_if<tev_geometry::GeometryKind::MultiLine>()) append(m, *lines);
    }
    return m;
}

using upload_harness::CreateSink;

TEST(IfcUpload, StreamedPartsEqualThePartsReadIntoMemory) {
    test_server::TestServer server({.seed = "source", .seed_json = ifc_seed(), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    // One dereference reaches the result of connecting, the second the client itself; the client
    // may be used only after this check.
    ASSERT_TRUE(*api) << (*api).error().full();
    tev_testing::TempDir tmp("ifc-upload");
    const std::filesystem::path& dir = tmp.path();
    auto write = [&](const std::string& name, const std::string& text) {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // a reader opens it.
        std::ofstream(dir / name, std::ios::binary) << text;
    };
    // 71 × 71 quads: 5184 points and 10082 + 1 triangles in one part, then
    // the second face set's points again.
    write("grid.ifc", grid_ifc(71));
    // Two polylines share points #2 and #4, and two representations refer to the same curve set
    // #11.
    write("lines.ifc", kIfcHead +
                           "#2=IFCCARTESIANPOINT((0.,0.,0.));\n#3=IFCCARTESIANPOINT((1.,0.5,0.));\n"
                           "#4=IFCCARTESIANPOINT((1.,1.,2.));\n#5=IFCPOLYLINE((#2,#3,#4));\n#6=IFCPOLYLINE((#4,#2));\n"
                           "#11=IFCGEOMETRICCURVESET((#5,#6));\n"
                           "#12=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#11));\n"
                           "#13=IFCSHAPEREPRESENTATION(#9,'Body','GeometricCurveSet',(#11));\n"
                           "ENDSEC;\nEND-ISO-10303-21;\n");
    // The IFC2X3 line stands ahead of the IFC4 one in the common head, and the case expects the
    // refusal to name 2.3.
    write("old.ifc", "FILE_SCHEMA(('IFC2X3'));\n" + kIfcHead);

    struct Case {
        std::string file;
        std::int64_t feature_class;
        std::string class_name;
        // "ok" asks for the mesh comparison, other text is the exact error, and an empty string
        // accepts any failure.
        std::string expected;
    };
    // No file is written for gone.ifc, so that case covers a missing input.
    const std::vector<Case> cases = {
        {"grid.ifc", kIfcTinClass, "IFC TIN", "ok"},
        {"lines.ifc", kIfcLineClass, "IFC lines", "ok"},
        {"old.ifc", kIfcTinClass, "IFC TIN", "Only IFC version 4.x is supported by TEV. This file is IFC version 2.3"},
        {"gone.ifc", kIfcTinClass, "IFC TIN", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Taken anew for every case, since the cases share one server and earlier successful
        // uploads stay in it.
        const auto before = server.dump().dump();
        CreateTemplate ch;
        ch.name = "from " + c.file;
        ch.feature_class_id = c.feature_class;
        ch.commit_id = 900;
        ch.coordinatesystem = 1;
        auto create = create_transfer(**api, ch);
        create.feature_class_name = c.class_name;
        // Makes the mapping present but empty, which differs from leaving it unset.
        create.attribute_mapping.emplace();
        // The sink's client holds a pointer to `create`, which therefore has to outlive the
        // upload.
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&create}, "create", nullptr);
        std::int64_t id = 0;
        const FormUploadParser<CreateFamily> reader(
            "IFC", std::bind_front(tev_parsers::ifc::upload, tev_parsers::ifc::IfcReadOptions{}));
        const std::string got = rt.run(
            upload_harness::run_upload<CreateFamily>(reader, dir, c.file, sink, &id, upload_harness::Report::Root));
        if (c.expected != "ok") {
            if (!c.expected.empty()) {
                EXPECT_EQ(got, c.expected);
            }
            EXPECT_NE(got, "ok");
            // Comparing the whole dump as text also catches a collection that was opened and left
            // behind.
            EXPECT_EQ(server.dump().dump(), before);
            continue;
        }
        // An ASSERT ends the whole test, remaining cases included, whereas the refusal checks
        // above let the loop go on.
        ASSERT_EQ(got, "ok");
        // Default options, like those bound into the uploading reader; different ones could make
        // the two meshes differ for reasons unrelated to the upload.
        const tev_parsers::ifc::IfcReadOptions any;
        auto memory = rt.run(tev_parsers::ifc::parse_file(dir, c.file, any));
        ASSERT_TRUE(memory) << memory.error().full();
        const Mesh expected = memory_mesh(*memory);
        // Two empty meshes would compare equal, so this keeps the comparison below from passing on
        // nothing.
        EXPECT_GT(expected.coordinates.size(), 0U);
        auto stored = rt.run(upload_harness::download_collection(**api, id));
        ASSERT_TRUE(stored) << stored.error().message();
        const Mesh on_server = memory_mesh(*stored);
        // Compared without tolerance and in order: a rounded coordinate or reordered parts would
        // fail.
        EXPECT_EQ(on_server.coordinates, expected.coordinates);
        EXPECT_EQ(on_server.indices, expected.indices);
    }
}

} // namespace
} // namespace tev_network::sending_geometry
