/*
 * Starts the real loopback host on a free port and talks to it over TCP, both with well-formed
 * requests and with raw bytes. A request has to pass the checks on token, Host and Origin, then
 * those on its head, length and media type, and then those on nesting and JSON, before a call
 * reaches the bridge. HTTP statuses report refusals by the host; a command that fails in the
 * bridge still comes back as 200 with ok false. The later tests shrink the host's time-outs and
 * byte budget so that stalls and overload show quickly. Each test builds its own HostFixture, so
 * tokens, stores and counters are not shared between tests.
 */
#include <thread>

#include <sys/resource.h>

#include <gtest/gtest.h>
#include <tev_testing/temp_dir.hpp>

#include "dak/app/credential_store.hpp"
#include "dak/app/http_host.hpp"
#include "dak/app/registry.hpp"
#include "http_client.hpp"

namespace dak::app {
namespace {

using testing::http;
using testing::http_raw;
using testing::invoke_body;
using testing::Request;

// A complete host with its registry, runtime and bridge. Members are built in the order written
// and destroyed in reverse, and each later one uses those before it: the bridge takes the registry
// and the runtime's context, the host takes the bridge. Moving a member can hand out something not
// yet built.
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
    HttpHost host;

    // Port 0 lets the system choose a free one, so two fixtures can run side by side; port() tells
    // which it became.
    explicit HostFixture(HttpHostLimits limits = {})
        : host(runtime.context(), bridge, FrontendAssetSet::embedded(), 0, limits) {
        host.start();
    }
    // The host is stopped while bridge and runtime still exist, as members are destroyed only
    // after this body has run.
    ~HostFixture() { host.stop(); }

    std::uint16_t port() const { return host.port(); }
    // "/<token>" from the page address.
    std::string prefix() const {
        std::string url = host.page_url();
        auto start = url.find('/', 7);
        return url.substr(start, url.rfind('/') - start);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // Builds a call that the host accepts: right token, its own origin, JSON as media type. The
    // tests below spoil one field of it at a time. The empty third field is the Host, which the
    // table of refusals overrides.
    Request invoke(const std::string& command, const Json& args) const {
        return Request{"POST", prefix() + "/__ferrox/invoke", "", origin(), "application/json",
                       invoke_body(command, args)};
    }
};

TEST(AppHttpHost, TheTokenIsLongRandomAndOnlyInThePageAddress) {
    HostFixture f;
    // substr(1) drops the slash. 64 hexadecimal digits are 32 bytes.
    std::string token = f.prefix().substr(1);
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(f.host.base_url().find(token), std::string::npos);
    EXPECT_EQ(f.host.base_url(), "http://127.0.0.1:" + std::to_string(f.port()) + "/");
    // The second host runs while the first is still up, so the two tokens are compared between
    // live hosts.
    HostFixture g;
    EXPECT_NE(g.prefix(), f.prefix()) << "a token per launch";
}

TEST(AppHttpHost, ServesThePageWithTheBridgeScriptAndItsAssets) {
    HostFixture f;
    auto page = http(f.port(), Request{"GET", f.prefix() + "/index.html"});
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.headers["content-type"], "text/html");
    // The address is relative, so the browser resolves it below the token in the page's own
    // address, and the page's text need not contain the token.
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
        // The svg query carries a fragment as well, the form in which style sheets ask for a font
        // inside an svg file.
        std::string query = key.ends_with(".svg") ? "?v=4.7.0#fontawesomeregular" : "?v=4.7.0";
        auto reply = http(f.port(), Request{"GET", f.prefix() + key + query});
        EXPECT_EQ(reply.status, 200) << key;
        EXPECT_EQ(reply.headers["content-type"], media_type(key)) << key;
        EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
        if (key.find("fontawesome") != std::string::npos) ++fonts;
    }
    // The exact count shows that the loop really met the font files; with an empty set the checks
    // inside it would pass without testing anything.
    EXPECT_EQ(fonts, 5u);
    EXPECT_EQ(http(f.port(), Request{"GET", f.prefix() + "/nothing.js"}).status, 404);
    auto head = http(f.port(), Request{"HEAD", f.prefix() + "/index.html"});
    EXPECT_EQ(head.status, 200);
    // HEAD announces the length that GET would send, but sends no body.
    EXPECT_EQ(head.headers["content-length"], std::to_string(page.body.size()));
    EXPECT_EQ(head.body, "");
}

TEST(AppHttpHost, RefusesCallsWithoutTheRightTokenHostOrOrigin) {
    HostFixture f;
    std::string token = f.prefix().substr(1);
    std::string wrong = token;
    // An a becomes b and anything else becomes a, so the token differs in exactly one place and is
    // still made of hexadecimal digits. The refusal is therefore due to its value, not its form.
    wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
    const std::string body = invoke_body("credential_store_get", Json{{"key", "1/password"}});
    struct Case {
        std::string what;
        Request request;
    };
    const std::string p = std::to_string(f.port());
    // Each row is wrong in one respect. An Origin of "null", which browsers send for sandboxed or
    // local pages, counts as foreign, and so does the right address with another port.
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
        // A bridge answer has the key "ok", so its absence shows that no call was run. The same
        // 403 for all rows also does not tell the caller which check failed.
        EXPECT_EQ(reply.body.find("ok"), std::string::npos) << c.what;
        EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u) << c.what;
    }
    // A form post or a preflight never gets through either.
    auto form = f.invoke("credential_store_get", Json{{"key", "1/password"}});
    // text/plain is a type that a web form can send to another site without asking first.
    // Requiring application/json makes a browser send a preflight for such a call, and the OPTIONS
    // request below shows that the preflight is turned down.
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
    // The rows run in order against one host and build on each other: the get reads what the put
    // stored, and the set and entries rows use resource 1, the number the load row is expected to
    // return.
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
    // A missing Origin is accepted, while a wrong one was refused above. The token is still
    // required.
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
    // All three requests go out in one write. The last asks for the connection to be closed, which
    // marks the end of the data. The status is that of the first answer; the later answers follow
    // in what is taken for its body, so the searches below look there.
    auto reply = testing::http_raw(f.port(), one + one + last);
    EXPECT_EQ(reply.status, 200);
    // Both answers and the script arrived on the one connection.
    std::string all = reply.body;
    EXPECT_NE(all.find("Command no_such not found"), std::string::npos);
    EXPECT_NE(all.find("__FERROX_BRIDGE__"), std::string::npos);
}


// "{X}" in a case stands for the host's "127.0.0.1:<port>", "{P}" for "/<token>".
std::string fill(std::string text, const HostFixture& f) {
    auto put = [&text](std::string_view mark, const std::string& value) {
        // The search goes on behind the inserted value, so the value itself is not scanned again.
        // With {P} standing for "/ab", "GET {P}/x" becomes "GET /ab/x" and the next search starts
        // at index 7.
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
            text.replace(at, mark.size(), value);
        }
    };
    put("{X}", "127.0.0.1:" + std::to_string(f.port()));
    put("{P}", f.prefix());
    return text;
}

TEST(AppHttpHost, AnswersEveryMalformedRequestWithItsStatus) {
    HostFixture f;
    const std::string call = invoke_body("no_such", Json::object());
    const std::string len = std::to_string(call.size());
    // The body is sent whole whatever length the fields announce, so a row can state a false
    // length or none without changing anything else.
    auto post = [&](const std::string& fields) {
        return "POST {P}/__ferrox/invoke HTTP/1.1\r\nHost: {X}\r\n" + fields + "Connection: close\r\n\r\n" + call;
    };
    const std::string json_len = "Content-Type: application/json\r\nContent-Length: " + len + "\r\n";
    struct Case {
        std::string what;
        std::string request;
        int status;
    };
    // The rows with 200 prove that the common shape is good, so a refusal is due to the one thing
    // changed. A well-formed version the host does not speak gives 505, a malformed one 400.
    // Digits too large give 413, even past 64 bits where a plain conversion would overflow, and
    // anything but digits gives 400. 67108865 is one byte more than 64 MiB. A chunked body has no
    // stated length, hence 411.
    const Case cases[] = {
        {"a plain page request", "GET {P}/index.html HTTP/1.1\r\nHost: {X}\r\nConnection: close\r\n\r\n", 200},
        {"a plain call", post(json_len), 200},
        {"HTTP/1.0 with its Host", "GET {P}/index.html HTTP/1.0\r\nHost: {X}\r\n\r\n", 200},
        {"empty lines before the request line", "\r\n\r\nGET {P}/ HTTP/1.1\r\nHost: {X}\r\nConnection: close\r\n\r\n",
         200},
        // The request line.
        {"HTTP/2.0", "GET {P}/ HTTP/2.0\r\nHost: {X}\r\n\r\n", 505},
        {"HTTP/1.2", "GET {P}/ HTTP/1.2\r\nHost: {X}\r\n\r\n", 505},
        {"HTTP/1.x", "GET {P}/ HTTP/1.x\r\nHost: {X}\r\n\r\n", 400},
        {"HTTP/1.10", "GET {P}/ HTTP/1.10\r\nHost: {X}\r\n\r\n", 400},
        {"version in lower case", "GET {P}/ http/1.1\r\nHost: {X}\r\n\r\n", 400},
        {"no version", "GET {P}/\r\nHost: {X}\r\n\r\n", 400},
        {"two spaces", "GET  {P}/ HTTP/1.1\r\nHost: {X}\r\n\r\n", 400},
        {"a space in the target", "GET {P}/a b HTTP/1.1\r\nHost: {X}\r\n\r\n", 400},
        {"a control in the method", "G\x01T {P}/ HTTP/1.1\r\nHost: {X}\r\n\r\n", 400},
        // Fields.
        {"Host with a space before the colon", "GET {P}/ HTTP/1.1\r\nHost : {X}\r\n\r\n", 400},
        {"Host with a tab before the colon", "GET {P}/ HTTP/1.1\r\nHost\t: {X}\r\n\r\n", 400},
        {"no Host in HTTP/1.1", "GET {P}/ HTTP/1.1\r\nAccept: */*\r\n\r\n", 400},
        {"two Host fields", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\nHost: {X}\r\n\r\n", 400},
        {"a folded field", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\nX-A: 1\r\n 2\r\n\r\n", 400},
        {"a field without colon", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\nX-A\r\n\r\n", 400},
        {"a control in a value", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\nX-A: a\x7f\r\n\r\n", 400},
        {"a bare CR in a value", "GET {P}/ HTTP/1.1\r\nHost: {X}\rX-A: 1\r\n\r\n", 400},
        {"lines ending in a bare LF", "GET {P}/ HTTP/1.1\nHost: {X}\n\n", 400},
        {"the last line ending in a bare LF", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\n\n", 400},
        {"a head past its limit", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\nX-A: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
         431},
        // The length of the body.
        {"Content-Length 2xyz", post("Content-Type: application/json\r\nContent-Length: 2xyz\r\n"), 400},
        {"Content-Length +5", post("Content-Type: application/json\r\nContent-Length: +" + len + "\r\n"), 400},
        {"Content-Length -1", post("Content-Type: application/json\r\nContent-Length: -1\r\n"), 400},
        {"Content-Length 0x10", post("Content-Type: application/json\r\nContent-Length: 0x10\r\n"), 400},
        {"Content-Length as a list", post("Content-Type: application/json\r\nContent-Length: " + len + ", " + len +
                                          "\r\n"), 400},
        {"Content-Length empty", post("Content-Type: application/json\r\nContent-Length:\r\n"), 400},
        {"two Content-Length fields", post(json_len + "Content-Length: " + len + "\r\n"), 400},
        {"Content-Length past the body limit", post("Content-Type: application/json\r\nContent-Length: 67108865\r\n"),
         413},
        {"Content-Length past 64 bits",
         post("Content-Type: application/json\r\nContent-Length: 99999999999999999999999999\r\n"), 413},
        {"a chunked body", post("Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n"), 411},
        // The media type of a call.
        {"application/jsonx", post("Content-Type: application/jsonx\r\nContent-Length: " + len + "\r\n"), 415},
        {"application/json+x", post("Content-Type: application/json+x\r\nContent-Length: " + len + "\r\n"), 415},
        {"application/json-seq", post("Content-Type: application/json-seq\r\nContent-Length: " + len + "\r\n"), 415},
        {"application/json charset=utf-8",
         post("Content-Type: application/json charset=utf-8\r\nContent-Length: " + len + "\r\n"), 415},
        {"application/json; charset=latin1",
         post("Content-Type: application/json; charset=latin1\r\nContent-Length: " + len + "\r\n"), 415},
        {"two Content-Type fields", post(json_len + "Content-Type: application/json\r\n"), 400},
        {"application/json; charset=utf-8",
         post("Content-Type: application/json; charset=utf-8\r\nContent-Length: " + len + "\r\n"), 200},
        {"Application/JSON;Charset=\"UTF-8\"",
         post("Content-Type: Application/JSON;Charset=\"UTF-8\"\r\nContent-Length: " + len + "\r\n"), 200},
    };
    for (const auto& c : cases) {
        auto reply = testing::http_raw(f.port(), fill(c.request, f));
        EXPECT_EQ(reply.status, c.status) << c.what;
        // After a refusal the host may not know where the next request would begin, so it has to
        // announce that the connection ends.
        if (c.status != 200) {
            EXPECT_EQ(reply.headers["connection"], "close") << c.what;
        }
    }
    // Nothing above took the host down.
    EXPECT_EQ(http(f.port(), Request{"GET", f.prefix() + "/__ferrox/bridge.js"}).status, 200);
}

// Wraps inner in depth arrays: nested(2, 1) gives [[1]].
Json nested(std::size_t depth, Json inner) {
    // Built from the inside out: a recursive build would be what we guard against.
    std::string text;
    text.append(depth, '[');
    text += inner.dump();
    text.append(depth, ']');
    return Json::parse(text);
}

// Bodies that cannot become a call are answered, naming what is wrong: JSON
// the parser refuses (a number out of range, a byte that is not UTF-8), and a
// body that ends before its Content-Length because the peer ended its side.
TEST(AppHttpHost, BodiesThatAreNoCallSayWhatIsWrong) {
    HostFixture f;
    struct Case {
        std::string what;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        {"a number out of range", R"({"command":"x","args":{"port":1e400}})", "number overflow parsing '1e400'"},
        {"a byte that is not UTF-8", "{\"command\":\"x\xff\"}", "ill-formed UTF-8 byte"},
        {"a syntax error", "{not json", "syntax error"},
        {"no command", R"({"args":{}})", "expected {\"command\": ..., \"args\": ...}"},
    };
    for (const auto& c : cases) {
        // Only the address and fields of this call are used; its body is replaced by the case's
        // own text.
        Request r = f.invoke("x", nullptr);
        r.body = c.body;
        auto reply = http(f.port(), r);
        EXPECT_EQ(reply.status, 400) << c.what;
        EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.what << ": " << reply.body;
        // The parser's message is passed on without the library's own prefix, which would mean
        // nothing to the caller.
        EXPECT_EQ(reply.body.find("[json.exception"), std::string::npos) << c.what << ": " << reply.body;
    }

    // A plain socket is used here because the test has to end its sending side and still read the
    // answer.
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), f.port()});
    const std::string head = fill("POST {P}/__ferrox/invoke HTTP/1.1\r\nHost: {X}\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 100\r\n\r\n{\"command\":",
                                  f);
    asio::write(socket, asio::buffer(head));
    // Closing just the sending half tells the host that no more will come: 11 of the announced 100
    // bytes have arrived. The receiving half stays open for the 400.
    socket.shutdown(asio::ip::tcp::socket::shutdown_send);
    // Reading until the host closes ends with an end-of-file error. Taking it in ec keeps it from
    // being thrown.
    asio::error_code ec;
    std::string data;
    asio::read(socket, asio::dynamic_buffer(data), ec);
    auto reply = testing::parse_reply(data);
    EXPECT_EQ(reply.status, 400) << data;
    EXPECT_NE(reply.body.find("the body ended before its Content-Length of 100 bytes"), std::string::npos) << data;
}

TEST(AppHttpHost, DeepBodiesAreRefusedWithoutHarm) {
    HostFixture f;
    auto raw_call = [&](const std::string& body) {
        Request r = f.invoke("x", nullptr);
        r.body = body;
        return http(f.port(), r);
    };
    struct Case {
        std::string what;
        std::string body;
    };
    // The object around the call is a level of its own, so 256 arrays inside it make 257, one past
    // the limit. The unclosed row is both too deep and bad JSON.
    const Case refused[] = {
        {"10,000 arrays", R"({"command":"x","args":)" + std::string(10000, '[') + std::string(10000, ']') + "}"},
        {"10,000 objects", R"({"command":"x","args":)" + [] {
             std::string s;
             for (int i = 0; i < 10000; ++i) s += R"({"a":)";
             s += "1";
             s.append(10000, '}');
             return s;
         }() + "}"},
        {"unclosed", R"({"command":"x","args":)" + std::string(100000, '[')},
        {"one level too many", R"({"command":"x","args":)" + std::string(256, '[') + std::string(256, ']') + "}"},
    };
    for (const auto& c : refused) {
        auto reply = raw_call(c.body);
        EXPECT_EQ(reply.status, 400) << c.what;
        // The same text for the unclosed row shows that depth is judged before the parser can
        // complain about the syntax.
        EXPECT_EQ(reply.body, "JSON nested deeper than 256 levels\n") << c.what;
    }
    // Brackets inside strings are no nesting; a deep value within the limit
    // reaches the store and comes back whole.
    Json deep = nested(250, Json::array({"[[[[\\\"{{{{", 1}));
    // The resource number is taken from the answer and used in the two calls that follow, so the
    // test does not depend on how numbers are given out.
    auto rid = Json::parse(http(f.port(), f.invoke("plugin:store|load", Json{{"path", "deep.json"}})).body);
    ASSERT_EQ(rid["ok"], true);
    auto set = http(f.port(), f.invoke("plugin:store|set", Json{{"rid", rid["value"]}, {"key", "k"}, {"value", deep}}));
    EXPECT_EQ(Json::parse(set.body), (Json{{"ok", true}, {"value", nullptr}}));
    auto got = http(f.port(), f.invoke("plugin:store|get", Json{{"rid", rid["value"]}, {"key", "k"}}));
    // The answer wraps the value in a pair with true, and its nesting too stays within the limit.
    EXPECT_EQ(Json::parse(got.body), (Json{{"ok", true}, {"value", Json::array({deep, true})}}));
}

TEST(AppHttpHost, StalledConnectionsAreClosed) {
    HttpHostLimits limits;
    limits.header_timeout = std::chrono::milliseconds(300);
    limits.body_timeout = std::chrono::milliseconds(300);
    limits.idle_timeout = std::chrono::milliseconds(300);
    HostFixture f(limits);
    struct Case {
        std::string what;
        std::string sent;
        int status;  // 0: closed without an answer
        std::size_t answers = 1;
    };
    // A peer that sent nothing has no request to answer and is closed in silence, while one that
    // started a request gets 408. A head ending in a bare LF is refused at once with 400 instead
    // of waiting for more. In the last row the first answer is 200 and the unfinished second
    // request adds a 408 on the same connection.
    const Case cases[] = {
        {"nothing sent", "", 0, 0},
        {"half a request line", "GET {P}/ HT", 408},
        {"a head without its blank line", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\n", 408},
        {"a head ending in a bare LF", "GET {P}/ HTTP/1.1\r\nHost: {X}\r\n\n", 400},
        {"a body cut short",
         "POST {P}/__ferrox/invoke HTTP/1.1\r\nHost: {X}\r\nContent-Type: application/json\r\n"
         "Content-Length: 100\r\n\r\n{\"command\":",
         408},
        {"kept alive after an answer", "GET {P}/__ferrox/bridge.js HTTP/1.1\r\nHost: {X}\r\n\r\n", 200},
        {"kept alive after an answer, then half a request",
         "GET {P}/__ferrox/bridge.js HTTP/1.1\r\nHost: {X}\r\n\r\nGET {P}/", 200, 2},
    };
    for (const auto& c : cases) {
        testing::Peer peer(f.port());
        ASSERT_TRUE(peer.send(fill(c.sent, f))) << c.what;
        auto got = peer.read_until_closed();
        EXPECT_TRUE(got.closed) << c.what;
        EXPECT_EQ(testing::parse_reply(got.data).status, c.status) << c.what;
        std::size_t answers = 0;
        // Counts the status lines in everything received, since parse_reply reports just the
        // first. Starting one character further on makes the search move past the line it has
        // found.
        for (auto at = got.data.find("HTTP/1.1 "); at != std::string::npos; at = got.data.find("HTTP/1.1 ", at + 1)) {
            ++answers;
        }
        EXPECT_EQ(answers, c.answers) << c.what << ": " << got.data.substr(0, 200);
        if (c.answers == 2) {
            EXPECT_NE(got.data.find("HTTP/1.1 408"), std::string::npos) << c.what;
        }
    }
}

TEST(AppHttpHost, SlowHeadsDoNotHoldTheHost) {
    // The process may hold 500 connections of its own beside the host's.
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048 && limit.rlim_max >= 2048) {
        // Only the soft limit is raised, which a process may do without privilege up to its hard
        // limit. Where the hard limit is lower, the number of peers is reduced below.
        limit.rlim_cur = 2048;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    HttpHostLimits limits;
    limits.header_timeout = std::chrono::milliseconds(1000);
    HostFixture f(limits);
    // At one byte per round of 20 ms, the 4000 padding bytes alone would take 80 seconds, far
    // longer than the one-second time-out.
    const std::string head = fill("GET {P}/index.html HTTP/1.1\r\nHost: {X}\r\nX-Pad: ", f) + std::string(4000, 'a') +
                             "\r\n\r\n";
    // 500 peers that each start a head and stay (fewer where the process
    // may not hold both ends of so many).
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Both ends of a connection live in this process, so a peer costs two descriptors, and 64 are
    // left for everything else. A limit of 1024 gives 480 peers, one of 2048 the full 500.
    const std::size_t peers = std::min<std::size_t>(500, (limit.rlim_cur - 64) / 2);
    std::vector<std::unique_ptr<testing::Peer>> slow;
    for (std::size_t i = 0; i < peers; ++i) {
        slow.push_back(std::make_unique<testing::Peer>(f.port()));
        // The single byte matters: it starts a head, so the header time-out applies and not the
        // idle one.
        ASSERT_TRUE(slow.back()->send(head.substr(0, 1)));
    }
    // The host answers others meanwhile.
    EXPECT_EQ(http(f.port(), Request{"GET", f.prefix() + "/__ferrox/bridge.js"}).status, 200);
    // 20 of them keep sending, a byte at a time: the head's time-out counts
    // from its first byte, so going on sending does not extend it, and each
    // is cut off long before its head could be whole.
    std::vector<std::size_t> sent(20, 1);
    // sent[i] is the index of the next byte for peer i. It starts at 1 because the first byte went
    // out above.
    std::vector<bool> open(20, true);
    std::size_t still_open = open.size();
    // The bound on the rounds ends the test after some 40 seconds of pauses if the host cuts
    // nobody off; the check after the loop then fails.
    for (int round = 0; still_open > 0 && round < 2000; ++round) {
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (!open[i]) continue;
            // A write can still succeed shortly after the other side has closed, so a failing send
            // marks the end a little late. That is fine here, as the head is far from whole by
            // then.
            if (!slow[i]->send(head.substr(sent[i], 1))) {
                open[i] = false;
                --still_open;
                continue;
            }
            ++sent[i];
            ASSERT_LT(sent[i], head.size()) << "a head trickled in whole";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(still_open, 0u);
    for (std::size_t i = 0; i < open.size(); ++i) {
        auto got = slow[i]->read_until_closed();
        EXPECT_TRUE(got.closed);
    }
    // All of them end: none stays open.
    for (auto& peer : slow) EXPECT_TRUE(peer->read_until_closed().closed);
    // The host counts a connection out just after closing it.
    for (int i = 0; i < 3000 && f.host.stats().open_connections > 0; ++i) {
        // The wait is polled, up to 3000 times 10 ms, so a quick host costs no more than a few
        // rounds.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(f.host.stats().open_connections, 0u);
}

TEST(AppHttpHost, BodiesInFlightShareOneBudget) {
    HttpHostLimits limits;
    // 4 MiB for all bodies together. The sizes below are chosen around it: 5 MiB can never fit, 3
    // MiB leaves 1 MiB free, and 1.5 MiB fits only while nobody else holds much.
    limits.max_bytes_in_flight = 4 * 1024 * 1024;
    HostFixture f(limits);
    // A string body: its tree is about its own size again.
    auto body_of = [](std::size_t size) {
        std::string body = invoke_body("no_such", Json::object());
        // The padding goes in before the closing brace, so {"command":...,"args":{}} becomes
        // {"command":...,"args":{},"pad":"xxx"} and remains a valid call.
        body.insert(body.size() - 1, R"(,"pad":")" + std::string(size, 'x') + "\"");
        return body;
    };
    // The length is announced separately from what is sent, so a test can claim a size without
    // sending a byte of it.
    auto head_of = [&](std::size_t length) {
        return fill("POST {P}/__ferrox/invoke HTTP/1.1\r\nHost: {X}\r\nContent-Type: application/json\r\n", f) +
               "Content-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    };
    // Alone it could never fit.
    auto alone = http_raw(f.port(), head_of(5 * 1024 * 1024));
    // The head alone is enough to decide. The status is 413 and not 503, because trying again
    // later would not help.
    EXPECT_EQ(alone.status, 413);
    // A small body whose tree could never fit: each empty array is a vector.
    std::string arrays = R"({"command":"no_such","args":[)";
    // The text is only about 600 kB, well inside the budget. The refusal therefore comes from the
    // estimated size of the parsed tree and not from the length of the body.
    for (int i = 0; i < 200000; ++i) arrays += i ? ",[]" : "[]";
    arrays += "]}";
    auto tree = http_raw(f.port(), head_of(arrays.size()) + arrays);
    EXPECT_EQ(tree.status, 413);

    // One peer holds most of the budget with a body under way (any body
    // counts, not only a call's)...
    const std::string big(3 * 1024 * 1024, 'x');
    // Ten bytes are sent but 3 MiB announced. The counter awaited below has to reach the full
    // size, so the budget is taken by the announced length and not by what has arrived.
    testing::Peer holder(f.port());
    ASSERT_TRUE(holder.send(fill("GET {P}/__ferrox/bridge.js HTTP/1.1\r\nHost: {X}\r\nConnection: close\r\n", f) +
                            "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big.substr(0, 10)));
    // The host reads the head in its own time, so the test waits until the reservation shows
    // before it sends the competing call.
    for (int i = 0; i < 3000 && f.host.stats().bytes_in_flight < big.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(f.host.stats().bytes_in_flight, big.size());
    // ...so a call that fits alone is turned away at once, answered rather
    // than dropped.
    const std::string call = body_of(1536 * 1024);
    // 3 MiB held and 1.5 MiB asked for exceed the 4 MiB. The status is 503, since the same call
    // can succeed once the budget is free.
    EXPECT_EQ(http_raw(f.port(), head_of(call.size()) + call).status, 503);
    // When the first is done, the budget is whole again.
    ASSERT_TRUE(holder.send(big.substr(10)));
    auto held = testing::parse_reply(holder.read_until_closed().data);
    EXPECT_EQ(held.status, 200);
    EXPECT_NE(held.body.find("__FERROX_BRIDGE__"), std::string::npos);
    // The very same bytes now pass: 1.5 MiB of body and about as much again for its tree stay
    // below 4 MiB.
    auto answered = http_raw(f.port(), head_of(call.size()) + call);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(Json::parse(answered.body), (Json{{"ok", false}, {"error", "Command no_such not found"}}));
    // Requests that were refused must give back what they took as well as those that were served,
    // or the budget would shrink for the rest of the run.
    EXPECT_EQ(f.host.stats().bytes_in_flight, 0u);
}

}  // namespace
}  // namespace dak::app
