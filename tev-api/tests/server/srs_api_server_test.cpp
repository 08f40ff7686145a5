// The PROJ.4 conversion of SRS definitions against the test storage
// server. Needs the test server's fixture (test_server_fixture).

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "tev3_api/common/runtime.hpp"
#include "tev3_api/srs_api/proj4.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_grpc/channel.hpp"
#include "tev_testing/test_certs.hpp"
#include "test_server/fixture.hpp"
#include "logged_in_api_test.hpp"

namespace {

using tev3_api::srs_api::SrsParamType;

class Proj4Conversion : public LoggedInApiTest {
protected:
    Proj4Conversion() : LoggedInApiTest({.seed = "", .tls = true}) {}

    std::size_t calls() { return server_.journal("/TevSrsApi/get_proj4_params").size(); }

};

TEST_F(Proj4Conversion, ServerTextIsReturnedUnchanged) {
    auto epsg = run(tev3_api::srs_api::convert_to_proj4_2(*api_, SrsParamType::Epsg, "+25832"));
    ASSERT_TRUE(epsg.has_value()) << epsg.error().full();
    EXPECT_EQ(*epsg, "+init=epsg:25832");
    auto proj = run(tev3_api::srs_api::convert_to_proj4_2(*api_, SrsParamType::Proj4, "+proj=longlat"));
    ASSERT_TRUE(proj.has_value());
    EXPECT_EQ(*proj, "+proj=longlat");
    EXPECT_EQ(calls(), 2u);
}

TEST_F(Proj4Conversion, BadEpsgTextFailsBeforeAnyCall) {
    auto got = run(tev3_api::srs_api::convert_to_proj4_2(*api_, SrsParamType::Epsg, "EPSG:4326"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().full(), "Passed EPSG code, but no code number");
    EXPECT_EQ(calls(), 0u);
}

TEST_F(Proj4Conversion, ServerRefusalKeepsItsStatusMessage) {
    auto got = run(tev3_api::srs_api::convert_to_proj4_2(*api_, SrsParamType::Wkt, "GEOGCS[]"));
    ASSERT_FALSE(got.has_value());
    ASSERT_NE(got.error().status(), nullptr);
    EXPECT_NE(got.error().full().find("The test server converts only PROJ.4 and EPSG definitions"), std::string::npos);
}

} // namespace
