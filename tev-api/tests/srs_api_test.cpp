#include "tev3_api/srs_api.hpp"

#include <gtest/gtest.h>

#include "tev_network/codec.hpp"

namespace srs_api_test {

using namespace tev3_api::srs_api;
using tev3_api::srs_api::AxisMapping;

TEST(SrsApi, DefinitionsToProtocol) {
    struct Case {
        SrsParamType type;
        const char* text;
        const char* borrowed_error;  // nullptr: accepted
        const char* owned_error;
    };
    const Case cases[] = {
        {SrsParamType::Epsg, "4326", nullptr, nullptr},
        {SrsParamType::Epsg, "+4326", nullptr, nullptr},
        {SrsParamType::Epsg, "0004326", nullptr, nullptr},
        {SrsParamType::Epsg, "4294967295", nullptr, nullptr},
        {SrsParamType::Epsg, "4294967296", "Passed EPSG code, but no code number", "number too large to fit in target type"},
        {SrsParamType::Epsg, "99999999999x", "Passed EPSG code, but no code number", "number too large to fit in target type"},
        {SrsParamType::Epsg, "", "Passed EPSG code, but no code number", "cannot parse integer from empty string"},
        {SrsParamType::Epsg, "+", "Passed EPSG code, but no code number", "invalid digit found in string"},
        {SrsParamType::Epsg, "-", "Passed EPSG code, but no code number", "invalid digit found in string"},
        {SrsParamType::Epsg, "-4326", "Passed EPSG code, but no code number", "invalid digit found in string"},
        {SrsParamType::Epsg, "++4326", "Passed EPSG code, but no code number", "invalid digit found in string"},
        {SrsParamType::Epsg, " 4326", "Passed EPSG code, but no code number", "invalid digit found in string"},
        {SrsParamType::Epsg, "4326 ", "Passed EPSG code, but no code number", "invalid digit found in string"},
        {SrsParamType::Epsg, "EPSG:4326", "Passed EPSG code, but no code number", "invalid digit found in string"},
        {SrsParamType::Wkt, "", nullptr, nullptr},
        {SrsParamType::Esri, "PROJCS[\"x\"]", nullptr, nullptr},
        {SrsParamType::Proj4, "+proj=utm +zone=32", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        auto borrowed = srs_param_to_proto(c.type, c.text);
        auto owned = request_srs_param_to_proto(RequestSrsParam{c.type, c.text});
        if (c.borrowed_error) {
            ASSERT_FALSE(borrowed.has_value()) << c.text;
            EXPECT_EQ(borrowed.error().full(), c.borrowed_error) << c.text;
            ASSERT_FALSE(owned.has_value()) << c.text;
            EXPECT_EQ(owned.error().full(), c.owned_error) << c.text;
            EXPECT_FALSE(proj4_params_request(c.type, c.text).has_value());
            continue;
        }
        ASSERT_TRUE(borrowed.has_value()) << c.text;
        ASSERT_TRUE(owned.has_value()) << c.text;
        EXPECT_EQ(borrowed->SerializeAsString(), owned->SerializeAsString()) << c.text;
        switch (c.type) {
        case SrsParamType::Epsg:
            ASSERT_TRUE(borrowed->has_epsg());
            EXPECT_EQ(borrowed->epsg().code(), std::stoull(c.text)) << c.text;
            break;
        case SrsParamType::Wkt: ASSERT_TRUE(borrowed->has_wkt()); EXPECT_EQ(borrowed->wkt().format(), c.text); break;
        case SrsParamType::Esri: ASSERT_TRUE(borrowed->has_esri()); EXPECT_EQ(borrowed->esri().format(), c.text); break;
        case SrsParamType::Proj4: ASSERT_TRUE(borrowed->has_proj4()); EXPECT_EQ(borrowed->proj4().format(), c.text); break;
        }
    }
    EXPECT_EQ(srs_param_to_proto(SrsParamType::Epsg, "+4326")->epsg().code(), 4326u);
    EXPECT_EQ(srs_param_to_proto(SrsParamType::Epsg, "4294967295")->epsg().code(), 4294967295u);
    auto request = proj4_params_request(SrsParamType::Epsg, "25832");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->params().epsg().code(), 25832u);
}

TEST(SrsApi, RequestsRoundTrip) {
    const SrsRequest requests[] = {
        {DbId{12}, std::nullopt},
        {DbId{-1}, AxisMapping::AuthorityCompliant},
        {RequestSrsParam{SrsParamType::Epsg, "25832"}, AxisMapping::TraditionalGis},
        {RequestSrsParam{SrsParamType::Epsg, "0"}, std::nullopt},
        {RequestSrsParam{SrsParamType::Epsg, "4294967295"}, std::nullopt},
        {RequestSrsParam{SrsParamType::Wkt, "GEOGCS[...]"}, std::nullopt},
        {RequestSrsParam{SrsParamType::Esri, ""}, std::nullopt},
        {RequestSrsParam{SrsParamType::Proj4, "+proj=longlat"}, AxisMapping::AuthorityCompliant},
    };
    for (const auto& r : requests) {
        auto message = srs_request_from_login_srs(r);
        ASSERT_TRUE(message.has_value());
        EXPECT_NE(message->param_case(), ::RequestSrs::PARAM_NOT_SET);
        EXPECT_EQ(message->has_axis_mapping(), r.axis_mapping.has_value());
        // Through the wire form: unset and TraditionalGis differ there too.
        auto decoded = tev_network::decode<::RequestSrs>(tev_network::encode(*message));
        ASSERT_TRUE(decoded.has_value());
        auto back = srs_request_from_proto(*decoded);
        ASSERT_TRUE(back.has_value()) << back.error().full();
        EXPECT_EQ(*back, r);
    }
    auto out = srs_request_from_login_srs(SrsRequest{DbId{12}, std::nullopt});
    EXPECT_EQ(out->srs_id(), 12);
    auto bad = srs_request_from_login_srs(SrsRequest{RequestSrsParam{SrsParamType::Epsg, "x"}, std::nullopt});
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().full(), "invalid digit found in string");
}

TEST(SrsApi, ReceivedRequests) {
    struct Case {
        const char* name;
        ::RequestSrs message;
        std::optional<SrsRequest> want;
        const char* error;
    };
    std::vector<Case> cases;
    {
        ::RequestSrs m;
        m.set_srs_id(3);
        m.set_axis_mapping(static_cast<::AxisMapping>(7));
        cases.push_back({"unknown axis mapping reads as traditional", m, SrsRequest{DbId{3}, AxisMapping::TraditionalGis}, nullptr});
    }
    {
        ::RequestSrs m;
        m.mutable_params()->mutable_epsg()->set_code(0);
        cases.push_back({"epsg 0", m, SrsRequest{RequestSrsParam{SrsParamType::Epsg, "0"}, std::nullopt}, nullptr});
    }
    {
        ::RequestSrs m;
        m.mutable_params()->mutable_epsg()->set_code(4294967295u);
        cases.push_back({"largest epsg", m, SrsRequest{RequestSrsParam{SrsParamType::Epsg, "4294967295"}, std::nullopt}, nullptr});
    }
    {
        ::RequestSrs m;
        m.mutable_params();
        cases.push_back({"params without format", m, std::nullopt, "We should not have a None here."});
    }
    {
        ::RequestSrs m;
        m.set_axis_mapping(AxisMapping_AuthorityCompliant);
        cases.push_back({"nothing set", m, std::nullopt, "This field is always set"});
    }
    for (const auto& c : cases) {
        auto got = srs_request_from_proto(c.message);
        if (c.error) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error().full(), c.error) << c.name;
        } else {
            ASSERT_TRUE(got.has_value()) << c.name;
            EXPECT_EQ(*got, *c.want) << c.name;
        }
    }
}

} // namespace srs_api_test
