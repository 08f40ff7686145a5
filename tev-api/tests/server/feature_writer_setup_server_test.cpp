// The multi-geometry writer set-up of a download against the test storage
// server: which calls it makes for each SRS choice, and what reaches the
// writer factory.

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev3_api/common/runtime.hpp"
#include "tev3_api/feature_api/boxed_writer_helper.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_grpc/channel.hpp"
#include "tev_testing/test_certs.hpp"
#include "test_server/fixture.hpp"
#include "logged_in_api_test.hpp"

namespace {

using namespace tev3_api::feature_api::boxed_writer_helper;
namespace wo = tev3_api::feature_api::writer_options;
using tev3_api::feature_class_api::types::FeatureType;
using tev3_api::srs_api::DbId;
using tev3_api::srs_api::RequestSrsParam;
using tev3_api::srs_api::SrsParamType;

// Drives the writer set-up against a live test server and checks two records of it: the server's
// journal of remote calls and the arguments that reached the factory. The fixture's helper passes
// in a factory that stores its arguments and then fails, so a set-up that went well still ends in
// an error and the tests tell the cases apart by what was recorded. Both records grow over a test,
// so a test that runs the set-up again clears what it wants to count afresh. The last test leaves
// the recording factory out and looks at the writers really built.
constexpr const char* kDescription = "/TevStableFeatureApi/GetFeatureDescription";
constexpr const char* kSrsById = "/TevStableSrsApi/GetSrsById";
constexpr const char* kClass = "/TevStableFeatureClassApi/GetFeatureClassDescription";
constexpr const char* kProj4 = "/TevSrsApi/get_proj4_params";

// What the writer factory was handed.
struct FactoryCall {
    // Index of the alternative held by the options variant. It tells which output format arrived,
    // not the values inside the options.
    std::size_t settings_index = 0;
    FeatureType kind = FeatureType::Unknown;
    std::string name;
    SrsInfo srs;
    // Whether transform options arrived at all; their content is not kept.
    bool transform = false;
    std::vector<std::optional<std::int64_t>> colormaps;
};

class FeatureWriterSetup : public LoggedInApiTest {
protected:
    FeatureWriterSetup() : LoggedInApiTest({.seed = "source", .tls = true}) {}

    // Runs the set-up with a factory that records its arguments and builds
    // nothing.
    tev_helper::Result<std::unique_ptr<MultiGeometryWriter>> set_up(std::int64_t feature_id,
                                                                    const SaveFeatureRequest& request) {
        // The lambda holds `this` and is handed on as a local. That works because run() blocks
        // until the task is finished, so neither the factory nor the fixture can go away while the
        // set-up still uses them.
        MultiGeometryFactory record = [this](const WriterOptions& settings, FeatureType kind, std::string name,
                                             SrsInfo srs, const std::optional<TransformOptions>& transform,
                                             const std::vector<std::optional<std::int64_t>>& colormaps)
            -> tev_helper::Result<std::unique_ptr<MultiGeometryWriter>> {
            factory_calls_.push_back({settings.index(), kind, std::move(name), std::move(srs), transform.has_value(),
                                      colormaps});
            // Failing here avoids having to build a writer. Every test that uses set_up()
            // therefore expects an error, and "recorded" as its text shows that the set-up got as
            // far as the factory.
            return tev_helper::fail("recorded");
        };
        return run(multigeometry_writer_for_feature(feature_id, request, *api_, record));
    }

    // The four methods the set-up may call, in call order.
    std::vector<std::string> calls() {
        // Other methods in the journal are dropped, so an additional call outside these four would
        // not show in the comparison. Repeated calls do show, as one entry each.
        std::vector<std::string> out;
        for (const auto& c : server_.journal()) {
            const auto m = c.at("method").get<std::string>();
            if (m == kDescription || m == kSrsById || m == kClass || m == kProj4) out.push_back(m);
        }
        return out;
    }
    // Looks at the first journalled call of the method, and at() throws if there was none. In a
    // test with several set-ups this is the request of the earliest one since the journal was last
    // cleared.
    std::string request_text(const char* method) { return server_.journal(method).at(0).at("requests").dump(); }

    std::vector<FactoryCall> factory_calls_;
};

SaveFeatureRequest gpkg_request(std::optional<TargetSrs> target) {
    return SaveFeatureRequest{wo::GpkgOptions{}, std::move(target), std::nullopt, {}};
}

TEST_F(FeatureWriterSetup, ClassSrsWhenNoTargetIsGiven) {
    SaveFeatureRequest request = gpkg_request(std::nullopt);
    request.transform = TransformOptions{};
    request.segmentation_colormaps = {std::int64_t{4}, std::nullopt};
    auto got = set_up(1000, request);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().full(), "recorded") << "the factory's answer comes back unchanged";
    EXPECT_EQ(calls(), (std::vector<std::string>{kDescription, kClass}));
    EXPECT_NE(request_text(kClass).find("10"), std::string::npos) << request_text(kClass);
    ASSERT_EQ(factory_calls_.size(), 1u);
    const auto& call = factory_calls_[0];
    EXPECT_EQ(call.settings_index, WriterOptions(wo::GpkgOptions{}).index());
    EXPECT_EQ(call.name, "Fault A");
    // The seed's class 10 has SRS 1 (EPSG 25832, authority not preferred).
    EXPECT_EQ(call.srs.code_type, "EPSG");
    EXPECT_EQ(call.srs.code_value, "25832");
    EXPECT_EQ(call.srs.id, std::optional<std::int32_t>(1));
    ASSERT_TRUE(call.srs.proj4_param.has_value());
    EXPECT_NE(call.srs.proj4_param->find("+proj=utm"), std::string::npos);
    EXPECT_TRUE(call.transform);
    EXPECT_EQ(call.colormaps, (std::vector<std::optional<std::int64_t>>{std::int64_t{4}, std::nullopt}));
}

TEST_F(FeatureWriterSetup, StoredSrsById) {
    auto got = set_up(1000, gpkg_request(TargetSrs(DbId{3})));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(calls(), (std::vector<std::string>{kDescription, kSrsById}));
    EXPECT_NE(request_text(kSrsById).find("3"), std::string::npos);
    ASSERT_EQ(factory_calls_.size(), 1u);
    EXPECT_EQ(factory_calls_[0].srs.code_value, "4326");
    EXPECT_EQ(factory_calls_[0].srs.id, std::optional<std::int32_t>(3));
    EXPECT_TRUE(factory_calls_[0].srs.proj4_param.has_value());
    EXPECT_FALSE(factory_calls_[0].transform);
    EXPECT_TRUE(factory_calls_[0].colormaps.empty());

    // The authority definition preferred: the PROJ.4 text is not handed on.
    server_.add_fault({{"method", kSrsById}, {"reply_patch", {{"prefer_authority_definition", true}}}});
    // Without this the first set-up's record would still be at index 0, and the checks below would
    // read the unpatched definition with its PROJ.4 text.
    factory_calls_.clear();
    (void)set_up(1000, gpkg_request(TargetSrs(DbId{3})));
    ASSERT_EQ(factory_calls_.size(), 1u);
    EXPECT_FALSE(factory_calls_[0].srs.proj4_param.has_value());
    EXPECT_EQ(factory_calls_[0].srs.code_value, "4326");
    EXPECT_EQ(factory_calls_[0].srs.id, std::optional<std::int32_t>(3));
}

TEST_F(FeatureWriterSetup, DefinitionTextThroughTheInternalService) {
    auto got = set_up(1000, gpkg_request(TargetSrs(RequestSrsParam{SrsParamType::Epsg, "25832"})));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(calls(), (std::vector<std::string>{kDescription, kProj4}));
    EXPECT_NE(request_text(kProj4).find("25832"), std::string::npos) << request_text(kProj4);
    ASSERT_EQ(factory_calls_.size(), 1u);
    EXPECT_FALSE(factory_calls_[0].srs.id.has_value());

    // A PROJ.4 text GDAL cannot read reaches the factory as the text alone.
    factory_calls_.clear();
    (void)set_up(1000, gpkg_request(TargetSrs(RequestSrsParam{SrsParamType::Proj4, "+proj=nonsense +what"})));
    ASSERT_EQ(factory_calls_.size(), 1u);
    EXPECT_EQ(factory_calls_[0].srs, (SrsInfo{"", "", "", std::string("+proj=nonsense +what"), std::nullopt}));

    // A bad EPSG text fails before any SRS call; the factory is not asked.
    server_.clear_journal();
    factory_calls_.clear();
    auto bad = set_up(1000, gpkg_request(TargetSrs(RequestSrsParam{SrsParamType::Epsg, "EPSG:4326"})));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().full(), "Passed EPSG code, but no code number");
    EXPECT_EQ(calls(), (std::vector<std::string>{kDescription}));
    EXPECT_TRUE(factory_calls_.empty());
}

TEST_F(FeatureWriterSetup, UnknownKindStillReachesTheFactory) {
    // The patched number 42 is no kind the client knows. It has to be mapped to Unknown rather
    // than refused, while the name from the same reply is still used.
    server_.add_fault({{"method", kDescription}, {"reply_patch", {{"type", 42}}}});
    (void)set_up(1000, gpkg_request(TargetSrs(DbId{3})));
    ASSERT_EQ(factory_calls_.size(), 1u);
    EXPECT_EQ(factory_calls_[0].kind, FeatureType::Unknown);
    EXPECT_EQ(factory_calls_[0].name, "Fault A");
}

TEST_F(FeatureWriterSetup, FailuresStopAtTheFirstCall) {
    server_.add_fault({{"method", kDescription}, {"code", 5}, {"message", "no such feature"}});
    auto gone = set_up(1000, gpkg_request(TargetSrs(DbId{3})));
    ASSERT_FALSE(gone.has_value());
    EXPECT_NE(gone.error().full().find("no such feature"), std::string::npos) << gone.error().full();
    EXPECT_EQ(calls(), (std::vector<std::string>{kDescription}));

    server_.clear_journal();
    // Nothing clears the description fault set above, so this half relies on the first set-up
    // having used it up. The second set-up must get its description and fail one call later, at
    // the SRS.
    server_.add_fault({{"method", kSrsById}, {"code", 14}, {"message", "srs down"}});
    auto srs = set_up(1000, gpkg_request(TargetSrs(DbId{3})));
    ASSERT_FALSE(srs.has_value());
    EXPECT_NE(srs.error().full().find("srs down"), std::string::npos) << srs.error().full();
    EXPECT_EQ(calls(), (std::vector<std::string>{kDescription, kSrsById}));
    EXPECT_TRUE(factory_calls_.empty());
}

TEST_F(FeatureWriterSetup, BuiltInFactoryAnswers) {
    // The archive outputs, GeoJSON and OBJ get their writer; every other
    // output is refused by the factory.
    auto gpkg = run(multigeometry_writer_for_feature(1000, gpkg_request(std::nullopt), *api_));
    ASSERT_TRUE(gpkg.has_value()) << gpkg.error().full();
    // A writer built directly, without server or request, gives the type to compare with. Both are
    // held through the same base class, so type_id() is what shows that the request led to the
    // GeoPackage writer.
    auto plain_gpkg = construct_multigeometry_writer(wo::GpkgOptions{}, FeatureType::Tin, "f", SrsInfo{}, std::nullopt, {});
    ASSERT_TRUE(plain_gpkg.has_value());
    EXPECT_EQ((*gpkg)->type_id(), (*plain_gpkg)->type_id());
    auto geojson = run(multigeometry_writer_for_feature(
        1000, SaveFeatureRequest{wo::GeoJsonOptions{}, std::nullopt, std::nullopt, {}}, *api_));
    ASSERT_TRUE(geojson.has_value()) << geojson.error().full();
    auto obj = run(multigeometry_writer_for_feature(
        1000, SaveFeatureRequest{wo::ObjOptions{}, std::nullopt, std::nullopt, {}}, *api_));
    ASSERT_TRUE(obj.has_value()) << obj.error().full();
    auto stl = run(multigeometry_writer_for_feature(1000, SaveFeatureRequest{wo::StlOptions{}, std::nullopt, std::nullopt, {}},
                                                    *api_));
    ASSERT_FALSE(stl.has_value());
    EXPECT_EQ(stl.error().full(), "Writing of Stl files is not supported by this function.");
}

} // namespace
