// Reading a command's arguments: which key is read first, the error texts
// that reach the front end, and that no secret of a connection record ever
// shows in a text.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "dak/records/arguments.hpp"
#include "dak/records/feature_copy.hpp"
#include "dak/records/srs_moma.hpp"

namespace records_arguments_test {
namespace {

using namespace dak;
using namespace dak::records;

constexpr const char* kLogin =
    R"({"host":"srv","port":443,"user":"u","password":"pw","certPath":"","useProxy":false})";

std::string args_with(const std::string& members) { return "{" + members + "}"; }

TEST(DakRecordsArguments, ErrorTextsNameKeyCommandAndReason) {
    struct Row {
        std::string args;
        const char* expected;
    };
    const std::string login = std::string("\"login\":") + kLogin;
    const std::vector<Row> table{
        {args_with(login), "invalid args `payload` for command `add_srs`: command add_srs missing required key payload"},
        {args_with(login + ",\"payload\":null"),
         "invalid args `payload` for command `add_srs`: invalid type: null, expected struct AddSrsPayload"},
        {args_with(login + R"(,"payload":{"codeType":"a","codeValue":"b","param":"c"})"),
         "invalid args `payload` for command `add_srs`: missing field `label`"},
        // A bad login hides a bad payload.
        {args_with(R"("login":{"host":"h"},"payload":null)"),
         "invalid args `login` for command `add_srs`: missing field `port`"},
        {"[]", "invalid args `login` for command `add_srs`: command add_srs missing required key login"},
        {"null", "invalid args `login` for command `add_srs`: command add_srs missing required key login"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.args);
        const Json args = Json::parse(row.args);
        auto read = read_login_payload_args<AddSrsPayload>("add_srs", CommandArgs::from_json(args));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().message(), row.expected);
    }
}

TEST(DakRecordsArguments, RawBytesAreRefusedForTheFirstKey) {
    auto read = read_login_args("check_login", CommandArgs::raw_bytes());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(),
              "invalid args `login` for command `check_login`: command check_login expected a value for key "
              "login but the IPC call used a bytes payload");
}

TEST(DakRecordsArguments, NullLoginForCheckLogin) {
    const Json args = Json::parse(R"({"login":null})");
    auto read = read_login_args("check_login", CommandArgs::from_json(args));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(),
              "invalid args `login` for command `check_login`: invalid type: null, expected struct Login");
}

TEST(DakRecordsArguments, CopyCommandsReadSourceThenTargetThenPayload) {
    const std::string payload =
        R"("payload":{"featureInfo":[1,"f",[0.8,0.8,0.8,1],"",[]],"featureClassId":2})";
    struct Row {
        std::string args;
        const char* expected; // empty: reads
    };
    const std::vector<Row> table{
        {args_with(std::string("\"sourceLogin\":5,\"targetLogin\":6,") + payload),
         "invalid args `sourceLogin` for command `add_feature`: invalid type: integer `5`, expected struct Login"},
        {args_with(std::string("\"sourceLogin\":") + kLogin + ",\"targetLogin\":6," + payload),
         "invalid args `targetLogin` for command `add_feature`: invalid type: integer `6`, expected struct Login"},
        {args_with(std::string("\"sourceLogin\":") + kLogin + ",\"targetLogin\":" + kLogin),
         "invalid args `payload` for command `add_feature`: command add_feature missing required key payload"},
        {args_with(std::string("\"sourceLogin\":") + kLogin + ",\"targetLogin\":" + kLogin + "," + payload), ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.args);
        const Json args = Json::parse(row.args);
        auto read = read_copy_args<AddFeaturePayload>("add_feature", CommandArgs::from_json(args));
        if (*row.expected == '\0') {
            ASSERT_TRUE(read.has_value()) << read.error().message();
            EXPECT_EQ(read->source_login.host, "srv");
            EXPECT_EQ(read->payload.feature_class_id, 2);
            EXPECT_EQ(read->payload.feature_info.color, (ColorRgba{0.8f, 0.8f, 0.8f, 1.0f}));
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message(), row.expected);
        }
    }
}

TEST(DakRecordsArguments, QueryFilterIdIsAnI64) {
    struct Row {
        const char* args;
        const char* expected;
    };
    for (const auto& row : std::vector<Row>{
             {R"({"payload":7})", ""},
             {R"({"payload":7.0})",
              "invalid args `payload` for command `get_query_filter`: invalid type: floating point `7.0`, expected i64"},
             {R"({"payload":"7"})",
              "invalid args `payload` for command `get_query_filter`: invalid type: string \"7\", expected i64"},
             {R"({"payload":9223372036854775808})",
              "invalid args `payload` for command `get_query_filter`: invalid value: integer `9223372036854775808`, "
              "expected i64"},
         }) {
        const Json args = Json::parse(row.args);
        auto read = read_argument<std::int64_t>("get_query_filter", "payload", CommandArgs::from_json(args));
        if (*row.expected == '\0') {
            ASSERT_TRUE(read.has_value());
            EXPECT_EQ(*read, 7);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message(), row.expected);
        }
    }
}

// ---------------------------------------------------------------------------
// Secrets

constexpr const char* kSecret = "S3cr3tPa55";
constexpr const char* kNumericSecret = "8675309123";
constexpr const char* kProxySecret = "pr0xyPa55";

TEST(DakRecordsArguments, NoReasonTextShowsAPassword) {
    // Documents in which the password (or the proxy URL) is of the wrong
    // type, or fine while something else fails.
    const std::vector<std::string> logins{
        R"({"host":"h","port":1,"user":"u","password":8675309123,"certPath":"","useProxy":false})",
        R"({"host":"h","port":1,"user":"u","password":-8675309123,"certPath":"","useProxy":false})",
        R"({"host":"h","port":1,"user":"u","password":8675309123.5,"certPath":"","useProxy":false})",
        R"({"host":"h","port":1,"user":"u","password":["S3cr3tPa55"],"certPath":"","useProxy":false})",
        R"({"host":"h","port":1,"user":"u","password":{"S3cr3tPa55":null},"certPath":"","useProxy":false})",
        R"({"host":"h","port":1,"user":"u","password":true,"certPath":"","useProxy":false})",
        R"({"host":"h","port":"x","user":"u","password":"S3cr3tPa55","certPath":"","useProxy":false})",
        R"({"host":"h","port":1,"user":"u","password":"S3cr3tPa55","certPath":"","useProxy":false,"proxyUrl":8675309123})",
        R"({"host":"h","port":1,"user":"u","password":"S3cr3tPa55","certPath":"","useProxy":true,"proxyUrl":["http://u:pr0xyPa55@p"]})",
        R"({"password":"S3cr3tPa55"})",
    };
    for (const auto& login : logins) {
        SCOPED_TRACE(login);
        const Json args = Json::parse("{\"login\":" + login + "}");
        auto read = read_login_args("check_login", CommandArgs::from_json(args));
        ASSERT_FALSE(read.has_value());
        const std::string text = fmt::format("{}", read.error());
        EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        EXPECT_EQ(text.find(kNumericSecret), std::string::npos) << text;
        EXPECT_EQ(text.find(kProxySecret), std::string::npos) << text;
        EXPECT_EQ(text.find("true"), std::string::npos) << text;
    }
    // The reason still says what is wrong.
    const Json args = Json::parse(std::string("{\"login\":") + logins[0] + "}");
    EXPECT_EQ(read_login_args("check_login", CommandArgs::from_json(args)).error().message(),
              "invalid args `login` for command `check_login`: invalid type: integer, expected a string");
}

TEST(DakRecordsArguments, FormattedLoginNeverShowsSecrets) {
    struct Row {
        std::optional<std::string> proxy;
        const char* shown; // the proxy as the forms show it
    };
    for (const auto& row : std::vector<Row>{
             {std::nullopt, "None"},
             {"socks5h://user:pr0xyPa55@proxy.example:1080", R"(Some("socks5h://***@proxy.example:1080"))"},
             {"http://pr0xyPa55@proxy:3128/path?x=1", R"(Some("http://***@proxy:3128/path?x=1"))"},
             {"http://u:pa@ss:pr0xyPa55@proxy", R"(Some("http://***@proxy"))"},
             {"u:pr0xyPa55@proxy:8080", R"(Some("***@proxy:8080"))"},
             {"https://proxy:443", R"(Some("https://proxy:443"))"},
         }) {
        const Login login{"srv.example", 8443, "alice", kSecret, "/etc/ca.pem", true, row.proxy};
        std::ostringstream stream;
        stream << login;
        for (const std::string& text : {fmt::format("{}", login), to_debug_string(login), stream.str()}) {
            SCOPED_TRACE(text);
            EXPECT_EQ(text.find(kSecret), std::string::npos);
            EXPECT_EQ(text.find(kProxySecret), std::string::npos);
            EXPECT_NE(text.find("srv.example"), std::string::npos);
            EXPECT_NE(text.find("8443"), std::string::npos);
            EXPECT_NE(text.find("alice"), std::string::npos);
            EXPECT_NE(text.find(row.shown), std::string::npos);
        }
    }
}

} // namespace
} // namespace records_arguments_test
