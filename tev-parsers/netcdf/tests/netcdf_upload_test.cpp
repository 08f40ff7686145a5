// netCDF grids read straight into the test storage server through the
// writers' upload entry, downloaded again and compared with the same grid
// read into memory; a grid that fails after its first values went out
// stores nothing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/load_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_network/sending_geometry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_testing/child_process.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/writer_entries.hpp"
#include "upload_harness.hpp"

namespace tev_network::sending_geometry {

using tev3_api::feature_api::create_transfer;

// Named after the file: test programs compile in batches.
namespace netcdf_upload_test {

using test_server::client::Runtime;
using test_server::client::connect;
using test_server::client::open_channel;
using tev_geometry::PropertyType;

// Generated CDL text is turned into netCDF files by ncgen, and each file is sent through the
// upload path to one server shared by both cases. Success is judged by text: dump flattens a
// geometry into a string, once for what the server returns and once for what the parser reads from
// the same file, and the two strings must match. Failure is judged by the error text and by an
// unchanged dump of the server's state. The cases run in order, so the failing one meets a server
// that already holds the first grid.
constexpr int kGridClass = 6130;

// An empty optional prints as "_", so a missing value stays distinct from zero. Floating-point
// values go through fmt's "{}", the shortest text that reads back to the same number, so equal
// text means equal values without a tolerance.
std::string value_text(const tev_geometry::PropertyValue& v) {
    return std::visit(
        [](const auto& o) -> std::string {
            using O = std::decay_t<decltype(o)>;
            // The test has to be made at compile time: the visitor is instantiated for each
            // alternative of the variant, and dereferencing or formatting would not compile for
            // all of them.
            if constexpr (std::is_same_v<O, std::optional<std::int64_t>> || std::is_same_v<O, std::optional<double>> ||
                          std::is_same_v<O, std::optional<float>>) {
                return o ? fmt::format("{}", *o) : "_";
            } else {
                return "?";
            }
        },
        v.value);
}

// Parts and properties are written in the order they are held, so a changed order counts as a
// difference just as a changed value does.
std::string dump(const tev_geometry::ReadableSubdividedGeometry& g) {
    std::string out = fmt::format("origin {} {} {}\n", g.metadata.origin.x, g.metadata.origin.y, g.metadata.origin.z);
    for (const auto& part : g.parts) {
        const auto* v = part.get_if<tev_geometry::GeometryKind::Voxet>();
        if (v == nullptr) return out + "not a voxet\n";
        const auto& o = v->orientation;
        out += fmt::format("upper {} {} {} u {} {} {} v {} {} {} w {} {} {}\n", v->bounds.upper.x, v->bounds.upper.y,
                           v->bounds.upper.z, o.u_direction.u, o.u_direction.v, o.u_direction.w, o.v_direction.u,
                           o.v_direction.v, o.v_direction.w, o.w_direction.u, o.w_direction.v, o.w_direction.w);
        for (const auto& c : v->metadata.properties) {
            out += c.name() + ":";
            for (std::size_t i = 0; i < c.len(); ++i) out += " " + value_text(tev_geometry::value_at(c, i));
            out += "\n";
        }
    }
    return out;
}

using upload_harness::CreateSink;

// The directory is taken by reference and must outlive the coroutine; the file name and sink are
// copied into its frame.
asio::awaitable<std::string> upload(const std::filesystem::path& dir, std::string file, CreateSink sink,
                                    std::int64_t* created) {
    const FormUploadParser<CreateFamily> reader(
        "NETCDF", [](tev_parsers::UploadTarget& target, std::filesystem::path d, std::string f, std::uint64_t* values) {
            return tev_parsers::netcdf::upload(target, std::move(d), std::move(f), values);
        });
    // Awaiting here, rather than returning the inner awaitable, keeps the local reader alive until
    // the upload has finished.
    co_return co_await upload_harness::run_upload<CreateFamily>(reader, dir, file, std::move(sink), created);
}

asio::awaitable<std::string> download(tev3_api::TevApi& api, std::int64_t id) {
    co_return co_await upload_harness::download_described(api, id, [](const auto& c) { return dump(c); });
}

// A 40 × 30 × 3 grid of two fields (4800 values each: chunks flush on the
// way); `last` is the final value of the second field.
std::string grid_cdl(const std::string& second_type, const std::string& last) {
    // Both lists hold 40 * 30 * 3 = 3600 values with z varying fastest, so i = 90 * x + 3 * y + z;
    // i = 17 is x 0, y 5, z 2.
    std::string a, b;
    for (int i = 0; i < 3600; ++i) {
        // Each 17th value, from i = 0 on, equals the declared missing_value; the others end in .5
        // and are positive, so none can match it by accident.
        a += fmt::format("{}{}", i ? ", " : "", i % 17 == 0 ? std::string("-1") : std::to_string(i) + ".5");
        b += fmt::format("{}{}", i ? ", " : "", i + 1 == 3600 ? last : std::to_string(i));
    }
    std::string x, y;
    for (int i = 0; i < 40; ++i) x += fmt::format("{}{}", i ? ", " : "", 1000 + 10 * i);
    // This axis descends, from 50 to -95, while x and z ascend.
    for (int i = 0; i < 30; ++i) y += fmt::format("{}{}", i ? ", " : "", 50 - 5 * i);
    return "netcdf g {\ndimensions: x = 40 ; y = 30 ; z = 3 ;\nvariables:\n double x(x) ; double y(y) ; double z(z) ;\n"
           " double porosity(x, y, z) ; porosity:missing_value = -1. ;\n " + second_type + " count(x, y, z) ;\n"
           " :title = \"grid\" ;\ndata:\n x = " + x + " ;\n y = " + y + " ;\n z = -100, -90, -80 ;\n"
           " porosity = " + a + " ;\n count = " + b + " ;\n}\n";
}

TEST(NetcdfUpload, GridStoredAsReadAndNothingOnFailure) {
    tev_testing::TempDir dir("netcdf-upload");
    // The second value is 2^64 - 1, above the signed 64-bit maximum of 9223372036854775807. As it
    // comes last, the 3599 counts before it all fit.
    for (const auto& [name, cdl] : {std::pair{"grid", grid_cdl("int", "7")},
                                   std::pair{"big", grid_cdl("uint64", "18446744073709551615")}}) {
        dir.write_file(std::string(name) + ".cdl", cdl);
        // The netCDF-4 format is requested because the classic format has no uint64 type.
        const auto r = tev_testing::run("/usr/bin/ncgen", {"-k", "nc4", "-o", (dir.path() / (std::string(name) + ".nc")).string(),
                                                          (dir.path() / (std::string(name) + ".cdl")).string()});
        ASSERT_TRUE(r.status.success()) << r.stderr_text;
    }
    auto classes = nlohmann::json::array();
    // The property ids, 61301 and 61302, must agree with those given to the transfer below.
    classes.push_back(test_server::seed::feature_class(
        kGridClass, "netCDF grids", "FeatureType_Voxet",
        {test_server::seed::property(kGridClass * 10 + 1, "porosity", "PropertyDataTypeProto_Float64"),
         test_server::seed::property(kGridClass * 10 + 2, "count", "PropertyDataTypeProto_Int")}));
    test_server::TestServer server({.seed = "source", .seed_json = test_server::seed::classes(std::move(classes)), .tls = true});
    Runtime rt;
    auto api = rt.run(connect(rt.holder(), open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const struct {
        const char* file;
        std::string expected;
    } cases[] = {
        {"grid.nc", "ok"},
        {"big.nc", "Value field count holds 18446744073709551615, more than a 64-bit signed integer holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Taken anew for each case, since a successful upload changes the server's state.
        const auto before = server.dump().dump();
        CreateTemplate header;
        header.name = c.file;
        header.feature_class_id = kGridClass;
        header.commit_id = 900;
        header.coordinatesystem = 1;
        auto transfer = create_transfer(**api, header);
        transfer.properties["porosity"] = {kGridClass * 10 + 1, PropertyType::Float64};
        transfer.properties["count"] = {kGridClass * 10 + 2, PropertyType::Integer};
        // The sink's client points at the transfer, which therefore has to stay alive until the
        // upload returns.
        auto sink = CreateSink::with_progress(UploadClient<CreateFamily>{&transfer}, "create", nullptr);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload(dir.path(), c.file, sink, &id)), c.expected);
        if (c.expected != "ok") {
            EXPECT_EQ(server.dump().dump(), before);
            continue;
        }
        // The expected grid comes from the parser, not from the CDL text, so this checks that the
        // two ways of reading agree.
        tev_parsers::netcdf::NetcdfParser parser;
        auto g = tev_testing::run(parser.parse(dir.path(), c.file, tev_parsers::MemorySink{}));
        ASSERT_TRUE(g) << g.error().full();
        EXPECT_EQ(rt.run(download(**api, id)), dump(*g));
    }
}

} // namespace netcdf_upload_test
} // namespace tev_network::sending_geometry
