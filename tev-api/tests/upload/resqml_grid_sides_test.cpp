// A grid with node and cell columns through RESQML: the real VTK structured
// grid that holds a point array beside its cell arrays reads as two parts
// over one grid; the RESQML writer makes one IJK grid of them (properties on
// cells and on nodes) and the RESQML reader gives the same two parts back,
// from memory and through the test storage server, in memory and on the
// road that uploads.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/client_helper.hpp"
#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev3_api/feature_api/upload_feature.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_testing/real_data.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/resqml/resqml.hpp"

// A namespace of the file's own: the upload tests share a unity batch.
namespace tev3_api::feature_api::resqml_grid_sides_test {

using client_helper::FileFormat;
using test_server::client::connect;
using test_server::client::open_channel;
using test_server::client::Runtime;
using tev_geometry::GeometryKind;
using Collection = tev_geometry::ReadableSubdividedGeometry;

// Each part as text: its kind, bounds, a structured grid's alignment and
// every point, a voxet's origin and axes (shortest forms that read back bit
// for bit), and every column's values as numbers, whatever the column's
// type. Names, a structured grid's origin and node flags are left out: a
// VTK file has none of the flags, and each reader names the feature and
// finds a structured grid's origin its own way.
std::string parts_of(const Collection& g) {
    std::string out = fmt::format("{} parts", g.parts.size());
    for (const auto& part : g.parts) {
        const auto* s = part.get_if<GeometryKind::SGrid>();
        const auto* v = part.get_if<GeometryKind::Voxet>();
        if (v != nullptr) {
            const auto& o = v->orientation;
            out += fmt::format("\nvoxet [{} {} {}]-[{} {} {}] at ({} {} {}) u({} {} {}) v({} {} {}) w({} {} {})",
                               v->bounds.lower.x, v->bounds.lower.y, v->bounds.lower.z, v->bounds.upper.x,
                               v->bounds.upper.y, v->bounds.upper.z, v->metadata.origin.x, v->metadata.origin.y,
                               v->metadata.origin.z, o.u_direction.u, o.u_direction.v, o.u_direction.w, o.v_direction.u,
                               o.v_direction.v, o.v_direction.w, o.w_direction.u, o.w_direction.v, o.w_direction.w);
        } else if (s == nullptr) {
            out += "\nnot a grid";
            continue;
        } else {
            out += fmt::format("\nsgrid [{} {} {}]-[{} {} {}] {}", s->bounds.lower.x, s->bounds.lower.y,
                               s->bounds.lower.z, s->bounds.upper.x, s->bounds.upper.y, s->bounds.upper.z,
                               s->prop_alignment == tev_geometry::GridPropertyAlignment::Point ? "nodes" : "cells");
            for (const auto& p : s->points.get()) out += fmt::format(" ({} {} {})", p.x, p.y, p.z);
        }
        for (const auto& c : part.metadata().properties) {
            out += fmt::format(" {}:", c.name());
            for (std::size_t i = 0; i < c.len(); ++i) {
                const auto v = tev_geometry::value_at(c, i);
                out += (i ? "," : "") + std::visit(
                                            [](const auto& x) -> std::string {
                                                if (!x) return "none";
                                                using V = std::decay_t<decltype(*x)>;
                                                if constexpr (std::is_arithmetic_v<V>) {
                                                    return fmt::format("{}", static_cast<double>(*x));
                                                } else {
                                                    return "?";
                                                }
                                            },
                                            v.value);
            }
        }
    }
    return out;
}

asio::awaitable<tev_helper::Result<Collection>> read_file(FileFormat format, std::filesystem::path dir,
                                                          std::string file,
                                                          std::optional<std::string> uuid = std::nullopt) {
    boxed_parser_helper::FileParsingOptions options;
    options.subfeature_id = std::move(uuid);
    auto reader = co_await boxed_parser_helper::construct_parser(format, std::move(options), std::nullopt);
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    co_return co_await tev_parsers::run_parser(std::move(dir), **reader, std::move(file), tev_parsers::MemorySink{});
}

const char* type_name(feature_class_api::types::PropertyDataType t);

// The one package of a folder and its one representation, as the listing
// names it, with its columns ("name alignment type", alignment 1 a cell).
struct Listed {
    std::string epc;
    std::string uuid;
    std::vector<std::string> columns;
};
Listed listed_package(const std::filesystem::path& dir) {
    Listed out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".epc") out.epc = e.path().filename().string();
    }
    auto headers = client_helper::read_feature_headers(FileFormat::RESQML, client_helper::ApiFeatureType::SGrid, dir,
                                                       out.epc);
    if (!headers || headers->size() != 1) return out;
    out.uuid = headers->front().optional_text.value_or("");
    for (const auto& p : headers->front().properties) {
        out.columns.push_back(fmt::format("{} {} {}", p.name, p.alignment, type_name(p.data_type)));
    }
    return out;
}

const char* type_name(feature_class_api::types::PropertyDataType t) {
    using T = feature_class_api::types::PropertyDataType;
    return t == T::Int ? "PropertyDataTypeProto_Int" : t == T::Float32 ? "PropertyDataTypeProto_Float32"
                                                                      : "PropertyDataTypeProto_Float64";
}

// A class made from a file's listing, its properties typed and aligned as
// listed.
nlohmann::json class_of(std::int64_t id, const std::vector<client_helper::ParsedFeatureHeader>& headers) {
    auto props = nlohmann::json::array();
    std::int64_t n = 0;
    for (const auto& p : headers.front().properties) {
        props.push_back(test_server::seed::property(id * 10 + ++n, p.name, type_name(p.data_type), p.alignment == 1));
    }
    return test_server::seed::feature_class(id, fmt::format("grids {}", id), "FeatureType_SGrid", props);
}

TEST(ResqmlGridSides, AStructuredGridOfNodeAndCellColumnsComesBackAsItsTwoParts) {
    FERROX_REAL_DATA_OR_SKIP(real, "vtk");
    Runtime rt;
    const auto vtk = rt.run(read_file(FileFormat::VTK, real, "structured_grid.vtk"));
    ASSERT_TRUE(vtk) << vtk.error().full();
    const auto expected = parts_of(*vtk);
    // The cell columns' part, then the point array's, over the eight nodes.
    ASSERT_EQ(vtk->parts.size(), 2U) << expected;
    EXPECT_NE(expected.find("cells"), std::string::npos) << expected;
    EXPECT_NE(expected.find(" ptval:0,1,2,3,4,5,6,7"), std::string::npos) << expected;
    // The RESQML listing names both, as its reader types them.
    const std::vector<std::string> columns{"cellval 1 PropertyDataTypeProto_Float64",
                                           "ptval 0 PropertyDataTypeProto_Float64"};

    {
        SCOPED_TRACE("written from memory");
        tev_testing::TempDir out("resqml-sides");
        tev_writers::resqml::ResqmlWriter writer;
        auto geometry = tev_geometry::BufferedGeometry::make<GeometryKind::SubdividedGeometry>(Collection(*vtk));
        auto files = tev_testing::run(writer.write(tev_writers::FileWriter(out.path()), std::move(geometry)));
        ASSERT_TRUE(files) << files.error().full();
        const auto package = listed_package(out.path());
        EXPECT_EQ(package.columns, columns);
        const auto back = rt.run(read_file(FileFormat::RESQML, out.path(), package.epc, package.uuid));
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(parts_of(*back), expected);
        EXPECT_TRUE(tev_geometry::parts_over_one_grid(*back));
    }

    // Through the server: the VTK file uploaded into a class made from its
    // listing, downloaded as RESQML and read back; that package uploaded
    // through the RESQML reader into a class made from its listing (the
    // columns above), and downloaded again.
    auto vtk_headers = client_helper::read_feature_headers(FileFormat::VTK, client_helper::ApiFeatureType::SGrid, real,
                                                           "structured_grid.vtk");
    ASSERT_TRUE(vtk_headers) << vtk_headers.error().full();
    auto resqml_class = test_server::seed::feature_class(
        8302, "grids 8302", "FeatureType_SGrid",
        {test_server::seed::property(83021, "cellval", "PropertyDataTypeProto_Float64", true),
         test_server::seed::property(83022, "ptval", "PropertyDataTypeProto_Float64", false)});
    tev_testing::TempDir saved("resqml-sides-saved");
    test_server::TestServer server(
        {.seed = "source",
         .seed_json = test_server::seed::classes(nlohmann::json::array({class_of(8301, *vtk_headers), resqml_class})),
         .tls = true});
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << api->error().full();
    const auto upload = [&](const std::filesystem::path& dir, const std::string& file, FileFormat format,
                            std::int64_t class_id,
                            std::optional<std::string> uuid) -> tev_helper::Result<std::int64_t> {
        NewFeatureUpload up;
        up.directory = dir.string();
        up.file_name = file;
        up.name = "grid";
        up.feature_class_id = class_id;
        up.commit_id = 900;
        up.file_format = format;
        up.parsing_options.subfeature_id = std::move(uuid);
        auto created = rt.run(create_feature2(up, **api));
        if (!created) return std::unexpected(tev_helper::Error(created.error().full()));
        return created->id;
    };
    const auto download = [&](std::int64_t id) -> tev_helper::Result<Collection> {
        return rt.run([&]() -> asio::awaitable<tev_helper::Result<Collection>> {
            ::LoadFeature2Request req;
            req.set_feature_id(id);
            auto d = co_await load_feature_stream(**api, req);
            if (!d) co_return std::unexpected(std::move(d.error()));
            auto g = co_await (*d)->into_buffered_geometry();
            if (!g) co_return std::unexpected(std::move(g.error()));
            auto* c = g->get_if<GeometryKind::SubdividedGeometry>();
            if (c == nullptr) co_return tev_helper::fail("not a collection");
            co_return std::move(*c);
        }());
    };
    const auto from_vtk = upload(real, "structured_grid.vtk", FileFormat::VTK, 8301, std::nullopt);
    ASSERT_TRUE(from_vtk) << from_vtk.error().full();
    DownloadRequest request;
    request.feature_ids = {*from_vtk};
    request.colormaps = {std::nullopt};
    request.writer_options = writer_options::ResqmlOptions{};
    request.output_path = saved.path().string();
    const auto written = rt.run(save_feature2(**api, std::move(request)));
    ASSERT_TRUE(written) << written.error().full();
    const auto package = listed_package(saved.path());
    EXPECT_EQ(package.columns, columns);
    {
        SCOPED_TRACE("downloaded as RESQML, read into memory");
        const auto back = rt.run(read_file(FileFormat::RESQML, saved.path(), package.epc, package.uuid));
        ASSERT_TRUE(back) << back.error().full();
        EXPECT_EQ(parts_of(*back), expected);
    }
    {
        SCOPED_TRACE("downloaded as RESQML, uploaded through its reader");
        const auto again = upload(saved.path(), package.epc, FileFormat::RESQML, 8302, package.uuid);
        ASSERT_TRUE(again) << again.error().full();
        const auto stored = download(*again);
        ASSERT_TRUE(stored) << stored.error().full();
        EXPECT_EQ(parts_of(*stored), expected);
    }
}

// The image with a point array beside its cell array: two voxets, the
// point part's samples on the cell part's corners, half a step before;
// written as one IJK grid and read back on the voxet road, the same two.
TEST(ResqmlGridSides, AnImageOfNodeAndCellColumnsComesBackAsItsTwoVoxets) {
    tev_testing::TempDir dir("resqml-sides-image");
    dir.write_file("both.vti", R"(<VTKFile type="ImageData" version="1.0">
<ImageData WholeExtent="0 2 0 1 0 1" Origin="10 20 30" Spacing="2 4 8"><Piece Extent="0 2 0 1 0 1">
<PointData><DataArray type="Float64" Name="p" format="ascii">1 2 3 4 5 6 7 8 9 10 11 12</DataArray></PointData>
<CellData><DataArray type="Float64" Name="c" format="ascii">7 9</DataArray></CellData>
</Piece></ImageData></VTKFile>)");
    Runtime rt;
    const auto vtk = rt.run(read_file(FileFormat::VTK, dir.path(), "both.vti"));
    ASSERT_TRUE(vtk) << vtk.error().full();
    ASSERT_EQ(vtk->parts.size(), 2U);
    tev_testing::TempDir out("resqml-sides-image-out");
    tev_writers::resqml::ResqmlWriter writer;
    auto geometry = tev_geometry::BufferedGeometry::make<GeometryKind::SubdividedGeometry>(Collection(*vtk));
    auto files = tev_testing::run(writer.write(tev_writers::FileWriter(out.path()), std::move(geometry)));
    ASSERT_TRUE(files) << files.error().full();
    std::string epc;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) {
        if (e.path().extension() == ".epc") epc = e.path().filename().string();
    }
    auto headers = client_helper::read_feature_headers(FileFormat::RESQML, client_helper::ApiFeatureType::Voxet,
                                                       out.path(), epc);
    ASSERT_TRUE(headers) << headers.error().full();
    ASSERT_EQ(headers->size(), 1U);
    EXPECT_EQ(headers->front().geometry_type, client_helper::ApiFeatureType::Voxet);
    EXPECT_EQ(headers->front().properties.size(), 2U);
    boxed_parser_helper::FileParsingOptions options;
    options.subfeature_id = headers->front().optional_text;
    options.fc_geometry_type = feature_class_api::types::FeatureType::Voxet;
    auto reader = rt.run(boxed_parser_helper::construct_parser(FileFormat::RESQML, std::move(options), std::nullopt));
    ASSERT_TRUE(reader) << reader.error().full();
    const auto back = rt.run(tev_parsers::run_parser(out.path(), **reader, epc, tev_parsers::MemorySink{}));
    ASSERT_TRUE(back) << back.error().full();
    EXPECT_EQ(parts_of(*back), parts_of(*vtk));
    EXPECT_TRUE(tev_geometry::parts_over_one_grid(*back));
}

} // namespace tev3_api::feature_api::resqml_grid_sides_test
