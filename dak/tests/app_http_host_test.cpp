#include <gtest/gtest.h>
#include <tev_testing/temp_dir.hpp>

#include "dak/app/credential_store.hpp"
#include "dak/app/http_host.hpp"
#include "dak/app/registry.hpp"
#include "http_client.hpp"

namespace dak::app {
namespace {

using testing::http;
using testing::invoke_body;
using testing::Request;

struct HostFixture {
    tev_testing::TempDir dir{"dak-http"};
    std::shared_ptr<CommandRegistry> registry = [] {
        auto r = std::make_shared<CommandRegistry>();
        register_credential_commands(*r, std::make_shared<MemoryCredentialStore>());
        register_unsupported_commands(*r);
        return r;
    }();
    Runtime runtime{4};
    Bridge bridge{registry, runtime.context(), dir / "ferrox"};
    HttpHost host{runtime.context(), bridge, FrontendAssetSet::embedded()};

    HostFixture() { host.start(); }
    ~HostFixture() { host.stop(); }

    std::uint16_t port() const { return host.port(); }
    // "/<token>" from the page address.
    std::string prefix() const {
        std::string url = host.page_url();
        auto start = url.find('/', 7);
        return url.substr(start, url.rfind('/') - start);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    Request invoke(const std::string& command, const Json& args) const {
        return Request{"POST", prefix() + "/__ferrox/invoke", "", origin(), "application/json",
                       invoke_body(command, args)};
    }
};

TEST(AppHttpHost, TheTokenIsLongRandomAndOnlyInThePageAddress) {
    HostFixture f;
    std::string token = f.prefix().substr(1);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(f.host.base_url().find(token), std::string::npos);
    EXPECT_EQ(f.host.base_url(), "http://127.0.0.1:" + std::to_string(f.port()) + "/");
    HostFixture g;
    EXPECT_NE(g.prefix(), f.prefix()) << "a token per launch";
}

TEST(AppHttpHost, ServesThePageWithTheBridgeScriptAndItsAssets) {
    HostFixture f;
    auto page = http(f.port(), Request{"GET", f.prefix() + "/index.html"});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html");
    auto bridge_at = page.body.find("<script src=\"./__ferrox/bridge.js\"></script>");
    auto module_at = page.body.find("<script type=\"module\"");
    ASSERT_NE(bridge_at, std::string::npos);
    EXPECT_LT(bridge_at, module_at) << "the bridge exists before the page's own script runs";
    EXPECT_EQ(http(f.port(), Request{"GET", f.prefix() + "/"}).body, page.body);

    auto script = http(f.port(), Request{"GET", f.prefix() + "/__ferrox/bridge.js"});
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.headers["content-type"], "text/javascript");
    EXPECT_NE(script.body.find("__FERROX_BRIDGE__"), std::string::npos);

    // The icon fonts are asked for with a version query.
    std::size_t fonts = 0;
    for (const auto& entry : FrontendAssetSet::embedded().iter()) {
        std::string key(entry.key);
        std::string query = key.ends_with(".svg") ? "?v=4.7.0#fontawesomeregular" : "?v=4.7.0";
        auto reply = http(f.port(), Request{"GET", f.prefix() + key + query});
        EXPECT_EQ(reply.status, 200) << key;
        EXPECT_EQ(reply.headers["content-type"], media_type(key)) << key;
        EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
        if (key.find("fontawesome") != std::string::npos) ++fonts;
    }
    EXPECT_EQ(fonts, 5u);
    EXPECT_EQ(http(f.port(), Request{"GET", f.prefix() + "/nothing.js"}).status, 404);
    auto head = http(f.port(), Request{"HEAD", f.prefix() + "/index.html"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers["content-length"], std::to_string(page.body.size()));
    EXPECT_EQ(head.body, "");
}

TEST(AppHttpHost, RefusesCallsWithoutTheRightTokenHostOrOrigin) {
    HostFixture f;
    std::string token = f.prefix().substr(1);
    std::string wrong = token;
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    const std::string body = invoke_body("credential_store_get", Json{{"key", "1/password"}});
    struct Case {
        std::string what;
        Request request;
    };
    const std::string p = std::to_string(f.port());
    const Case cases[] = {
        {"no token", Request{"POST", "/__ferrox/invoke", "", f.origin(), "application/json", body}},
        {"no token, page", Request{"GET", "/index.html"}},
        {"wrong token", Request{"POST", "/" + wrong + "/__ferrox/invoke", "", f.origin(), "application/json", body}},
        {"short token", Request{"POST", "/" + token.substr(0, 63) + "/__ferrox/invoke", "", f.origin(),
                                "application/json", body}},
        {"token as query", Request{"GET", "/index.html?token=" + token}},
        {"foreign host", Request{"POST", f.prefix() + "/__ferrox/invoke", "evil.example:" + p, f.origin(),
                                 "application/json", body}},
        {"host on another port", Request{"GET", f.prefix() + "/index.html", "127.0.0.1:1"}},
        {"foreign origin", Request{"POST", f.prefix() + "/__ferrox/invoke", "", "http://evil.example",
                                   "application/json", body}},
        {"null origin", Request{"POST", f.prefix() + "/__ferrox/invoke", "", "null", "application/json", body}},
        {"origin on another port", Request{"POST", f.prefix() + "/__ferrox/invoke", "", "http://127.0.0.1:1",
                                           "application/json", body}},
    };
    for (const auto& c : cases) {
        auto reply = http(f.port(), c.request);
        EXPECT_EQ(reply.status, 403) << c.what;
        EXPECT_EQ(reply.body.find("ok"), std::string::npos) << c.what;
        EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u) << c.what;
    }
    // A form post or a preflight never gets through either.
    auto form = f.invoke("credential_store_get", Json{{"key", "1/password"}});
    form.content_type = "text/plain";
    EXPECT_EQ(http(f.port(), form).status, 415);
    auto preflight = Request{"OPTIONS", f.prefix() + "/__ferrox/invoke", "", f.origin()};
    auto reply = http(f.port(), preflight);
    EXPECT_EQ(reply.status, 405);
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
    EXPECT_EQ(http(f.port(), Request{"GET", f.prefix() + "/__ferrox/invoke"}).status, 405);
}

TEST(AppHttpHost, RightCallsReachTheBridge) {
    HostFixture f;
    struct Case {
        std::string command;
        Json args;
        Json expected;
    };
    const Case cases[] = {
        {"credential_store_put", Json{{"key", "1/password"}, {"secret", "pw"}}, Json{{"ok", true}, {"value", nullptr}}},
        {"credential_store_get", Json{{"key", "1/password"}}, Json{{"ok", true}, {"value", "pw"}}},
        {"list_srs", Json::object(),
         Json{{"ok", false},
              {"error", "invalid args `login` for command `list_srs`: command list_srs missing required key login"}}},
        {"no_such", Json::object(), Json{{"ok", false}, {"error", "Command no_such not found"}}},
        {"plugin:window|set_title", Json{{"value", "x"}},
         Json{{"ok", false}, {"error", "plugin:window|set_title not allowed on window \"main\""}}},
        {"plugin:store|load", Json{{"path", "persistance.json"}, {"autoSave", true}}, Json{{"ok", true}, {"value", 1}}},
        {"plugin:store|set", Json{{"rid", 1}, {"key", "gui"}, {"value", {{"theme", "dark"}}}},
         Json{{"ok", true}, {"value", nullptr}}},
        {"plugin:store|entries", Json{{"rid", 1}},
         Json{{"ok", true}, {"value", Json::array({Json::array({"gui", {{"theme", "dark"}}})})}}},
    };
    for (const auto& c : cases) {
        auto reply = http(f.port(), f.invoke(c.command, c.args));
        EXPECT_EQ(reply.status, 200) << c.command;
        EXPECT_EQ(reply.headers["content-type"], "application/json");
        EXPECT_EQ(Json::parse(reply.body), c.expected) << c.command;
    }
    // Without an Origin (a non-browser client that holds the token) too.
    auto plain = f.invoke("credential_store_get", Json{{"key", "1/password"}});
    plain.origin.clear();
    EXPECT_EQ(Json::parse(http(f.port(), plain).body), (Json{{"ok", true}, {"value", "pw"}}));
    // Malformed bodies are refused before the bridge.
    auto bad = f.invoke("x", Json::object());
    bad.body = "{not json";
    EXPECT_EQ(http(f.port(), bad).status, 400);
}

TEST(AppHttpHost, KeepAliveServesSeveralRequestsOnOneConnection) {
    HostFixture f;
    std::string host = "Host: 127.0.0.1:" + std::to_string(f.port()) + "\r\n";
    std::string body = invoke_body("no_such", Json::object());
    std::string one = "POST " + f.prefix() + "/__ferrox/invoke HTTP/1.1\r\n" + host +
                      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body;
    std::string last = "GET " + f.prefix() + "/__ferrox/bridge.js HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n";
    auto reply = testing::http_raw(f.port(), one + one + last);
    EXPECT_EQ(reply.status, 200);
    // Both answers and the script arrived on the one connection.
    std::string all = reply.body;
    EXPECT_NE(all.find("Command no_such not found"), std::string::npos);
    EXPECT_NE(all.find("__FERROX_BRIDGE__"), std::string::npos);
}

}  // namespace
}  // namespace dak::app
