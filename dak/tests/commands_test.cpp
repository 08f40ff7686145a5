// The application commands as the page reaches them: through the bridge's
// dispatch, against real test storage servers over TLS, checking the
// answers, the frame's error texts and what the server holds afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <tev_helper/log.hpp>
#include <tev_testing/temp_dir.hpp>

#include "app_test_support.hpp"
#include "dak/app/bridge.hpp"
#include "dak/app/commands.hpp"
#include "dak/app/registry.hpp"
#include "test_server/fixture.hpp"

namespace dak::app {

// GoogleTest finds this printer by argument-dependent lookup, which is why it stands outside the
// unnamed namespace. With it a failed comparison of two answers shows their outcome and text.
void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "success " : "failure ") << a.text; }

namespace {

using test_server::ServerOptions;
using test_server::TestServer;

// The registry, run time and bridge as start-up builds them.
struct Program {
    // Members are built in the order they are declared and destroyed in reverse. The bridge takes
    // the registry, the run time's context and this directory's path, so it has to stay last: it
    // is then built from finished parts and goes away before them.
    tev_testing::TempDir dir{"dak-commands"};
    // The lambda fills the registry before the bridge receives it. Ownership is shared, so a test
    // can still add commands through this pointer later and the bridge's dispatch finds them.
    std::shared_ptr<CommandRegistry> registry = [] {
        auto r = std::make_shared<CommandRegistry>();
        register_command_bodies(*r);
        register_unsupported_commands(*r);
        return r;
    }();
    Runtime runtime{4};
    Bridge bridge{registry, runtime.context(), dir.path()};

    // An empty optional stands for a call whose arguments came as bytes instead of JSON. That is
    // different from an empty object, and the commands answer the two with different errors.
    Answer call(std::string command, std::optional<Json> args) {
        return testing::call(bridge, std::move(command), std::move(args));
    }
    // The answer's value; fails the test when the command failed.
    Json value(const std::string& command, const Json& args) {
        Answer a = call(command, args);
        // An EXPECT, because GoogleTest's ASSERT macros cannot be used in a function that returns
        // a value. The test therefore goes on after a failed command, with a null value in hand,
        // so callers check the size before they index.
        EXPECT_TRUE(a.ok) << command << ": " << a.text;
        return a.ok ? Json::parse(a.text) : Json();
    }
};

// The data comes either from a named seed or from JSON written in the test. TLS is switched on for
// each server made here, which is why the logins below carry a certificate path.
ServerOptions tls(std::string seed, std::optional<Json> seed_json = std::nullopt) {
    ServerOptions o;
    o.seed = std::move(seed);
    o.seed_json = std::move(seed_json);
    o.tls = true;
    return o;
}

// The defaults form a login the server accepts, and certPath names this server's own CA
// certificate. Tests for bad logins start from this object and change one field, so that a failure
// has a single cause.
Json login_of(const TestServer& server, const std::string& user = "tester", const std::string& password = "secret") {
    return Json{{"host", server.host()}, {"port", server.port()}, {"user", user},   {"password", password},
                {"certPath", server.ca_cert().string()},    {"useProxy", false}, {"proxyUrl", nullptr}};
}

// Leaves the payload key out altogether, which is not the same as sending null: a command that
// needs a payload reports the key as missing.
Json args_of(const TestServer& server) { return Json{{"login", login_of(server)}}; }

// The payload need not be an object. A plain integer converts to Json as well, which is how the
// tests pass the id of a filter or a class.
Json args_of(const TestServer& server, Json payload) {
    return Json{{"login", login_of(server)}, {"payload", std::move(payload)}};
}

// Keeps the order of the journal, and repeated calls stay repeated, so a test can compare the
// result with the exact sequence it expects. Tests clear the journal first when earlier calls must
// not count.
std::vector<std::string> methods_called(TestServer& server) {
    std::vector<std::string> out;
    for (const auto& c : server.journal()) {
        const std::string m = c.at("method");
        // Every opening asks for the compression set-up first; that is the
        // client's business, not the command's.
        if (m != "/TevStableNetworkApi/GetCompressionConfig") out.push_back(m);
    }
    return out;
}

// Warnings the commands log while it lives.
class CapturedWarnings {
public:
    // Installing the new sink hands back the one it replaces, which is kept for the destructor.
    // This reads sink_, so sink_ has to be built already.
    CapturedWarnings() : previous_(tev_helper::log::set_sink(sink_)) {}
    // Puts the former sink back even when an ASSERT leaves the test early; otherwise later tests
    // would go on logging into this capture.
    ~CapturedWarnings() { tev_helper::log::set_sink(previous_); }
    [[nodiscard]] std::vector<tev_helper::log::OwnedEvent> events() const { return sink_->events(); }

private:
    // Must stay declared ahead of previous_: members are initialised in declaration order, and
    // previous_ gets its value from a call that is passed sink_.
    std::shared_ptr<tev_helper::log::CaptureSink> sink_ =
        std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
    std::shared_ptr<tev_helper::log::Sink> previous_;
};

// ---------------------------------------------------------------------------
// check_login

TEST(CheckLogin, SucceedsOnlyWithALoginTheServerAccepts) {
    TestServer server(tls("source"));
    // A port where nothing listens: a server started and stopped again.
    std::uint16_t dead_port = 0;
    {
        // Lives only to the end of this block. The port it was given is a valid one, and nothing
        // serves it any more once the server is destroyed.
        TestServer gone(tls(""));
        dead_port = gone.port();
    }
    Program p;
    struct Case {
        std::string name;
        Json login;
        bool ok;
        std::string error_part;  // part of the error text
    };
    // Each refused login below differs from the good one in a single point: the password, the
    // user, the port or the certificate file.
    Json wrong_password = login_of(server, "tester", "not-the-secret");
    Json unknown_user = login_of(server, "nobody", "secret");
    Json nothing_listens = login_of(server);
    nothing_listens["port"] = dead_port;
    Json missing_cert = login_of(server);
    // The path lies in this test's own temporary directory, where no file of that name was put, so
    // it is missing on every machine.
    missing_cert["certPath"] = (p.dir.path() / "no-such-ca.pem").string();
    const Case cases[] = {
        {"good login", login_of(server), true, ""},
        {"wrong password", wrong_password, false, "Invalid user name or password"},
        {"unknown user", unknown_user, false, "Invalid user name or password"},
        {"nothing listens", nothing_listens, false, ""},
        {"certificate file missing", missing_cert, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The payload of 5 is surplus: check_login has no use for it, and the good login shows
        // that an extra key does not make the call fail.
        Answer a = p.call("check_login", Json{{"login", c.login}, {"payload", 5}});
        EXPECT_EQ(a.ok, c.ok) << a.text;
        if (c.ok) {
            // A command without a result answers the JSON text null, not an empty text.
            EXPECT_EQ(a.text, "null");
            continue;
        }
        // The page shows this text to the user, so a failure has to say something and must not
        // look like the answer of a success.
        EXPECT_FALSE(a.text.empty());
        EXPECT_NE(a.text, "null");
        EXPECT_NE(a.text.find(c.error_part), std::string::npos) << a.text;
        EXPECT_EQ(a.text.find("not-the-secret"), std::string::npos) << "never the password: " << a.text;
    }
}

TEST(CheckLogin, MakesOneAuthenticatedCall) {
    TestServer server(tls("source"));
    Program p;
    server.clear_journal();
    // Comparing whole answers checks the outcome and the text together.
    ASSERT_EQ(p.call("check_login", args_of(server)), Answer::success("null"));
    auto calls = server.journal("/TevStableUserApi/ListOwners");
    // The login is checked by listing the owners, and once is enough. The ASSERT also guards the
    // indexing of calls[0] below.
    ASSERT_EQ(calls.size(), 1u);
    // With the session the opening started, or with the password itself.
    EXPECT_NE(calls[0].at("auth"), "none");
    EXPECT_EQ(calls[0].at("user"), "tester");
    EXPECT_EQ(calls[0].at("status"), 0);
}

TEST(CheckLogin, AnswersTheServersRefusalOfTheCheck) {
    TestServer server(tls("source"));
    // Only the owner listing is made to fail, so the connection itself opens normally. The error
    // therefore belongs to the call made as the check and must not be swallowed because the
    // opening went well.
    server.add_fault({{"method", "/TevStableUserApi/ListOwners"}, {"code", 14}, {"message", "backend down"}});
    Program p;
    Answer a = p.call("check_login", args_of(server));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("backend down"), std::string::npos) << a.text;
}

// ---------------------------------------------------------------------------
// list_owners

TEST(ListOwners, ListsTheServersOwnersInItsOrderWithTheirKind) {
    TestServer server(tls("source"));
    Program p;
    Answer a = p.call("list_owners", args_of(server));
    // Compared as text and not as parsed JSON, so that the order of the keys is held fixed along
    // with the order of the owners.
    EXPECT_EQ(a, Answer::success(R"([{"id":1,"name":"geo","type":"User"},{"id":2,"name":"hydro_pool","type":"Group"},)"
                                 R"({"id":3,"name":"seismic","type":"User"}])"));
}

TEST(ListOwners, GroupsAreTheNamesEndingInPool) {
    struct Case {
        std::string name;
        std::string type;
    };
    // The name must end in exactly "_pool". The bare suffix is enough, while "pool" lacks the
    // underscore, "my_POOL" has the wrong case, and a trailing digit or space means that the name
    // no longer ends that way. Two owners of the same name both stay in the list.
    const std::vector<Case> cases = {
        {"_pool", "Group"},       {"pool", "User"},      {"my_POOL", "User"},   {"team_pool2", "User"},
        {"team_pool ", "User"},   {"team_pool", "Group"}, {"team_pool", "Group"}, {"", "User"},
    };
    Json owners = Json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // The id is derived from the index, so the two owners named "team_pool" can be told apart:
        // they are cases 5 and 6 and get the ids 15 and 16.
        owners.push_back(Json{{"id", 10 + i}, {"name", cases[i].name}, {"right", 1}});
    }
    TestServer server(tls("", Json{{"owners", owners}}));
    Program p;
    Json got = p.value("list_owners", args_of(server));
    // Stops before the loop if an owner is missing, since got[i] would otherwise reach past the
    // end of the array.
    ASSERT_EQ(got.size(), cases.size()) << got.dump();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("'" + cases[i].name + "'");
        EXPECT_EQ(got[i]["id"], 10 + i);
        EXPECT_EQ(got[i]["name"], cases[i].name);
        EXPECT_EQ(got[i]["type"], cases[i].type);
    }
}

TEST(ListOwners, EmptyServerAnswersAnEmptyArrayAndAFailedListingItsMessage) {
    TestServer server(tls(""));
    Program p;
    EXPECT_EQ(p.call("list_owners", args_of(server)), Answer::success("[]"));
    // The listing fails before a first owner has been sent. The answer must then be the error, not
    // the empty array that the same server gave a moment ago.
    server.add_fault({{"method", "/TevStableUserApi/ListOwners"}, {"code", 13}, {"message", "owner table broken"},
                      {"after_messages", 0}});
    Answer a = p.call("list_owners", args_of(server));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("owner table broken"), std::string::npos) << a.text;
    // A wrong password is reported here too.
    a = p.call("list_owners", Json{{"login", login_of(server, "tester", "wrong")}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("Invalid user name or password"), std::string::npos) << a.text;
}

// ---------------------------------------------------------------------------
// list_srs, add_srs

TEST(ListSrs, ListsIdCodeLabelAndParamInTheServersOrder) {
    // The three entries cover a full code, a code without its type and one with neither part. In
    // the answer the two parts are joined by a colon whatever is missing, which gives "EPSG:4326",
    // ":4326" and ":".
    Json seed = {{"srs", Json::array({
                             Json{{"id", 7}, {"name", "WGS 84"}, {"proj_4_param", "+proj=longlat +datum=WGS84"},
                                  {"code_type", "EPSG"}, {"code_name", "4326"}, {"prefer_authority_definition", true}},
                             Json{{"id", 8}, {"name", "no kind"}, {"proj_4_param", "+proj=merc"},
                                  {"code_name", "4326"}},
                             Json{{"id", 9}, {"name", "bare"}, {"proj_4_param", ""}},
                         })}};
    TestServer server(tls("", seed));
    TestServer empty(tls(""));
    Program p;
    EXPECT_EQ(p.call("list_srs", args_of(server)),
              Answer::success(R"([{"id":7,"code":"EPSG:4326","label":"WGS 84","param":"+proj=longlat +datum=WGS84"},)"
                              R"({"id":8,"code":":4326","label":"no kind","param":"+proj=merc"},)"
                              R"({"id":9,"code":":","label":"bare","param":""}])"));
    // Nothing to list is an empty array, so the page can loop over the answer without a special
    // case for null.
    EXPECT_EQ(p.call("list_srs", args_of(empty)), Answer::success("[]"));
}

TEST(AddSrs, CreatesTheSrsFromItsProj4TextAndAnswersTheNewId) {
    TestServer server(tls("destination"));
    Program p;
    server.clear_journal();
    const std::string param = "+proj=longlat +datum=WGS84 +no_defs";
    Answer a = p.call("add_srs", args_of(server, Json{{"label", "WGS 84"},
                                                      {"codeType", "EPSG"},
                                                      {"codeValue", "4326"},
                                                      {"param", param}}));
    // The text is parsed next, and the error text of a failed command is not JSON; stopping here
    // shows that text instead of a parse exception.
    ASSERT_TRUE(a.ok) << a.text;
    const Json id = Json::parse(a.text);
    ASSERT_TRUE(id.is_number_integer()) << a.text;
    EXPECT_GT(id.get<std::int64_t>(), 4) << "a new id, above every seeded one";

    // One CreateSrs with the PROJ.4 text as the definition, not the EPSG code.
    auto calls = server.journal("/TevStableSrsApi/CreateSrs");
    ASSERT_EQ(calls.size(), 1u);
    const Json& request = calls[0].at("requests").at(0);
    // Reading with a default makes a field that was not sent show up as a mismatch with an empty
    // text, rather than as an exception that hides the checks after it.
    EXPECT_EQ(request.value("name", ""), "WGS 84");
    EXPECT_EQ(request.value("code_type", ""), "EPSG");
    EXPECT_EQ(request.value("code_name", ""), "4326");
    // Searches the whole request, so the test does not depend on which field carries the
    // definition.
    EXPECT_NE(request.dump().find(param), std::string::npos) << request.dump();
    // The search respects case: the code_type "EPSG" checked above does not match, but a
    // lower-case "epsg" anywhere in the request would.
    EXPECT_EQ(request.dump().find("epsg"), std::string::npos) << request.dump();

    // The server holds it and lists it last.
    Json listed = p.value("list_srs", args_of(server));
    // Calling back() on an empty array is undefined, so the list is checked first.
    ASSERT_FALSE(listed.empty());
    // The id in the listing must be the one that the command answered; the page can use it at once
    // without listing again.
    EXPECT_EQ(listed.back(), (Json{{"id", id}, {"code", "EPSG:4326"}, {"label", "WGS 84"}, {"param", param}}));
}

TEST(AddSrs, EmptyTextsGoAsTheyAreAndTheServersRefusalIsTheAnswer) {
    TestServer server(tls("destination"));
    Program p;
    Answer a = p.call("add_srs", args_of(server, Json{{"label", "no code"}, {"codeType", ""}, {"codeValue", ""},
                                                      {"param", "+proj=longlat"}}));
    ASSERT_TRUE(a.ok) << a.text;
    Json listed = p.value("list_srs", args_of(server));
    // Empty code parts are accepted and come back as the bare colon, the same form as for an entry
    // that never had a code.
    EXPECT_EQ(listed.back()["code"], ":");
    EXPECT_EQ(listed.back()["label"], "no code");
    // The test server wants a name; its refusal is the answer, word for word.
    a = p.call("add_srs", args_of(server, Json{{"label", ""}, {"codeType", ""}, {"codeValue", ""}, {"param", ""}}));
    EXPECT_EQ(a, Answer::failure("code: 'Client specified an invalid argument', message: \"An SRS needs a name\""));

    // The same command is refused by the server for another reason, and that message too has to
    // reach the page.
    server.add_fault({{"method", "/TevStableSrsApi/CreateSrs"}, {"code", 6}, {"message", "SRS exists"}});
    a = p.call("add_srs", args_of(server, Json{{"label", "x"}, {"codeType", "EPSG"}, {"codeValue", "1"},
                                               {"param", "+proj=longlat"}}));
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("SRS exists"), std::string::npos) << a.text;
    // Here the call ends without any reply message. The server has sent no text that could be
    // passed on, so the client supplies the wording itself.
    server.add_fault({{"method", "/TevStableSrsApi/CreateSrs"}, {"no_reply", true}});
    a = p.call("add_srs", args_of(server, Json{{"label", "y"}, {"codeType", "EPSG"}, {"codeValue", "2"},
                                               {"param", "+proj=longlat"}}));
    // A status is shown in the client's one form for every status.
    EXPECT_EQ(a, Answer::failure("code: 'Internal error', message: \"Missing response message.\""));
}

// ---------------------------------------------------------------------------
// list_query_filter_summaries, get_query_filter

TEST(QueryFilters, FiltersWithoutAnAttributeOrClassPartAreNamedWithTheReasonAndLogged) {
    TestServer server(tls("source"));
    Program p;
    // Declared after the program, so it is destroyed first, and it has to exist before the command
    // runs or the warning would go to the ordinary sink.
    CapturedWarnings warnings;
    Answer a = p.call("list_query_filter_summaries", args_of(server));
    // "North area" has only a spatial filter: in its place, its name and why.
    EXPECT_EQ(a, Answer::success(
                     R"([{"id":81,"name":"Shallow faults","ownerId":1,"createdAt":"2024-03-01T10:00:00Z",)"
                     R"("updatedAt":"2024-03-02T11:30:00Z","hasAttributeFilter":true,"hasFcFilter":true},)"
                     R"({"id":82,"name":"Deep wells","ownerId":1,"createdAt":"2024-03-01T10:00:00Z",)"
                     R"("updatedAt":"2024-03-02T11:30:00Z","hasAttributeFilter":true,"hasFcFilter":false},)"
                     R"({"id":83,"name":"North area",)"
                     R"("leftOut":"it has neither an attribute filter nor a feature-class filter"}])"));
    auto events = warnings.events();
    // One warning for three filters: having just one of the two parts, like "Deep wells", is no
    // reason to warn.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "dak::list_query_filters");
    EXPECT_NE(events[0].message.find("North area"), std::string::npos) << events[0].message;
    // field() gives a pointer that is null when the event lacks the field, so it is checked before
    // the next line dereferences it.
    ASSERT_NE(events[0].field("query_filter_id"), nullptr);
    EXPECT_EQ(*events[0].field("query_filter_id"), "83");
    ASSERT_NE(events[0].field("reason"), nullptr);
}

TEST(QueryFilters, ClassFilterAloneIsListedAndAFilterWithNeitherPartIsNamed) {
    // Filter 5 has only the feature-class part and filter 6 only a version filter. The version
    // filter counts for nothing here, so 6 is named with the reason while 5 is listed in full.
    Json only_parts = {{"queryFilters", Json::array({
                                            Json{{"id", 5}, {"name", "classes"}, {"owner_id", 1}, {"fc_filter", "{}"}},
                                            Json{{"id", 6}, {"name", "versions"}, {"version_filter", "v1"}},
                                        })}};
    TestServer server(tls("", only_parts));
    // A server whose only filter cannot be shown. The answer must still name it, since an empty
    // array would tell the user that there are no filters at all.
    TestServer none(tls("", Json{{"queryFilters", Json::array({Json{{"id", 9}, {"name", "v"}, {"version_filter", "x"}}})}}));
    Program p;
    // The seed gives filter 5 no times, and they come out as empty texts; the keys createdAt and
    // updatedAt stay in place.
    EXPECT_EQ(p.call("list_query_filter_summaries", args_of(server)),
              Answer::success(R"([{"id":5,"name":"classes","ownerId":1,"createdAt":"","updatedAt":"",)"
                              R"("hasAttributeFilter":false,"hasFcFilter":true},)"
                              R"({"id":6,"name":"versions",)"
                              R"("leftOut":"it has neither an attribute filter nor a feature-class filter"}])"));
    EXPECT_EQ(p.call("list_query_filter_summaries", args_of(none)),
              Answer::success(R"([{"id":9,"name":"v",)"
                              R"("leftOut":"it has neither an attribute filter nor a feature-class filter"}])"));
}

TEST(QueryFilters, GetAnswersThePartsTheFilterHasAndPassesTheirTextsThrough) {
    // Larger than 4294967295, so the id would be damaged if any step on its way held it in 32
    // bits.
    const std::int64_t big = 5'000'000'000;
    // The texts of the filters are deliberately uneven: one is a JSON object, one is broken JSON
    // and one is a single letter. The command hands them on as text and must not try to read them.
    Json seed = {{"queryFilters", Json::array({
                                      Json{{"id", 1}, {"name", "both"}, {"attribute_filter", "{\"a\":1}"},
                                           {"fc_filter", "not json ["}},
                                      Json{{"id", 2}, {"name", "classes"}, {"fc_filter", "[\"Faults\"]"}},
                                      Json{{"id", 3}, {"name", "neither"}, {"version_filter", "v"}},
                                      Json{{"id", big}, {"name", "big"}, {"attribute_filter", "x"}},
                                  })}};
    TestServer server(tls("", seed));
    Program p;
    struct Case {
        std::int64_t id;
        std::string answer;
    };
    // A part that the filter lacks has no key in the answer, neither null nor an empty text. With
    // both parts missing the answer is an empty object and still a success, although the summaries
    // leave such a filter out.
    const Case cases[] = {
        {1, R"({"attributeFilter":"{\"a\":1}","fcFilter":"not json ["})"},
        {2, R"({"fcFilter":"[\"Faults\"]"})"},
        {3, "{}"},
        {big, R"({"attributeFilter":"x"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(p.call("get_query_filter", args_of(server, c.id)), Answer::success(c.answer));
    }
    // The 64-bit id reached the server unchanged.
    auto calls = server.journal("/TevStableQueryFilterApi/LoadQueryFilter");
    // Guards calls[3], which belongs to the fourth case, the one with the large id. It also shows
    // that each request made exactly one load.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].at("requests").at(0).dump().find("5000000000") != std::string::npos, true)
        << calls[3].dump();

    // No filter has this id. The server's message, which names the id, is expected in the answer;
    // an empty object would look like filter 3.
    Answer missing = p.call("get_query_filter", args_of(server, 4242));
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.text.find("4242 not found"), std::string::npos) << missing.text;
}

// A filter past the program's receive bound is named in the user's words,
// with its size and the bound; one just below it loads.
TEST(QueryFilters, AFilterTooLargeToLoadIsNamedWithItsSizeAndTheBound) {
    // 5000000 characters are 4.77 MiB, shown as 4.8, and lie above the bound of 4194304 bytes. The
    // 3000000 of the other filter lie below it.
    const std::string large(5'000'000, 'x');
    const std::string fits(3'000'000, 'y');
    Json seed = {{"queryFilters", Json::array({Json{{"id", 1}, {"name", "large"}, {"attribute_filter", large}},
                                               Json{{"id", 2}, {"name", "fits"}, {"attribute_filter", fits}}})}};
    TestServer server(tls("", seed));
    Program p;
    Answer a = p.call("get_query_filter", args_of(server, 1));
    EXPECT_FALSE(a.ok);
    // The reply is a little larger than the filter text because of the other fields around it, so
    // only the leading digits 50000 of the byte count are fixed.
    EXPECT_TRUE(a.text.starts_with("The query filter is too large to load: it takes 4.8 MiB (50000")) << a.text;
    EXPECT_TRUE(a.text.ends_with("bytes), and the program loads at most 4.0 MiB (4194304 bytes) in one reply")) << a.text;
    // The usual form of a server status begins with "code:". It must not show through here,
    // because the message is meant for the user.
    EXPECT_EQ(a.text.find("code:"), std::string::npos) << a.text;
    Answer b = p.call("get_query_filter", args_of(server, 2));
    // Prints at most the first 200 characters, since an answer in this test can be millions of
    // characters long.
    ASSERT_TRUE(b.ok) << b.text.substr(0, 200);
    EXPECT_EQ(Json::parse(b.text).at("attributeFilter").get<std::string>().size(), fits.size());
}

TEST(QueryFilters, TheIdMustBeAWholeJsonIntegerInTheSigned64BitRange) {
    TestServer server(tls("source"));
    Program p;
    // 7.0 and 7e0 are whole in value, but JSON parsing yields floating-point numbers for them, and
    // they are refused like 7.5. 9223372036854775808 is 2 to the power of 63, one more than the
    // largest signed 64-bit integer.
    const char* refused[] = {"7.5", "7.0", "7e0", "\"7\"", "9223372036854775808", "true", "null", "[7]"};
    for (const char* payload : refused) {
        SCOPED_TRACE(payload);
        // Parsing the text keeps each value in its own JSON type, so that "7" in quotes stays a
        // string and 7.0 stays a fraction.
        Answer a = p.call("get_query_filter", args_of(server, Json::parse(payload)));
        EXPECT_FALSE(a.ok);
        EXPECT_TRUE(a.text.starts_with("invalid args `payload` for command `get_query_filter`: ")) << a.text;
    }
    EXPECT_TRUE(server.journal("/TevStableQueryFilterApi/LoadQueryFilter").empty())
        << "nothing is asked with an id that could not be read";
    // The counterpart to the refusals: a plain integer sent in the same way is read and answered.
    Answer a = p.call("get_query_filter", args_of(server, Json::parse("81")));
    EXPECT_EQ(a, Answer::success(R"({"attributeFilter":"throw > 2","fcFilter":"Faults"})"));
}

// ---------------------------------------------------------------------------
// list_feature_tree

TEST(FeatureTree, ListsEveryClassWithItsFeaturesInTheServersOrder) {
    TestServer server(tls("source"));
    Program p;
    CapturedWarnings warnings;
    server.clear_journal();
    Answer a = p.call("list_feature_tree", args_of(server));
    ASSERT_TRUE(a.ok) << a.text;
    Json tree = Json::parse(a.text);
    ASSERT_TRUE(tree.is_array());
    std::vector<std::string> names;
    std::vector<Json> named_only;
    for (const auto& c : tree) {
        // An entry with leftOut stands for a class that could not be shown. Sorting the entries by
        // this key lets the shown and the named-only classes be checked separately.
        if (c.contains("leftOut")) named_only.push_back(c);
        else names.push_back(c.at("name"));
    }
    // "Horizons" has a colour attribute and "Wells" a drilling date among
    // its values: neither has a form in the tree, so both are left out, and
    // each is named in a warning with its reason, and in the answer in its
    // place, for the page to name.
    EXPECT_EQ(names, (std::vector<std::string>{"Faults", "Boreholes"}));
    EXPECT_EQ(named_only,
              (std::vector<Json>{
                  Json::parse(R"({"id":20,"name":"Horizons","owner":"geo","leftOut":"value of attribute colour of feature 2000 (Top Buntsandstein) is a colour or a time"})"),
                  Json::parse(R"({"id":30,"name":"Wells","owner":"seismic","leftOut":"value of attribute drilled of feature 3000 (Well 1) is a colour or a time"})")}));
    std::vector<std::string> left_out;
    for (const auto& e : warnings.events()) {
        // Both fields are dereferenced below, so a warning without one of them ends the test here.
        ASSERT_NE(e.field("feature_class"), nullptr);
        ASSERT_NE(e.field("reason"), nullptr);
        left_out.push_back(*e.field("feature_class") + ": " + *e.field("reason"));
    }
    // The warnings give the same reasons, word for word, as the answer does, and in the order of
    // the classes.
    EXPECT_EQ(left_out, (std::vector<std::string>{
                            "Horizons: value of attribute colour of feature 2000 (Top Buntsandstein) is a colour or a time",
                            "Wells: value of attribute drilled of feature 3000 (Well 1) is a colour or a time"}));

    // One class in full, keys in the order the page reads them.
    const std::string faults = a.text.substr(1, a.text.find(R"(,{"id":20,)") - 1);
    // The slice skips the opening bracket and stops before the comma that leads to class 20: with
    // that comma at position n, it takes the n - 1 characters from 1 to n - 1. Property values of
    // every type appear as text, such as "12.5" and "false".
    EXPECT_EQ(faults,
              R"({"id":10,"name":"Faults","owner":"geo","srsId":1,"featureType":"Tin","zAxisDomain":"Height",)"
              R"("tags":["TexturedGeometry"],"features":[)"
              R"({"id":1000,"featureClassId":10,"name":"Fault A","color":{"r":0.8,"g":0.8,"b":0.8,"a":1.0},)"
              R"("modelFeature":"","objectPropertyValues":[{"name":"throw","value":"12.5"},)"
              R"({"name":"age","value":"Jurassic"},{"name":"active","value":"false"}]},)"
              R"({"id":1001,"featureClassId":10,"name":"Fault B","color":{"r":0.8,"g":0.8,"b":0.8,"a":1.0},)"
              R"("modelFeature":"","objectPropertyValues":[{"name":"throw","value":"3"},)"
              R"({"name":"age","value":"Triassic"},{"name":"active","value":""}]}],)"
              R"("objectProperties":[{"id":100,"name":"throw","type":"Double","isConstrained":false,)"
              R"("alias":"Throw [m]","accessLevelId":0,"ordering":1},)"
              R"({"id":101,"name":"age","type":"Text","isConstrained":false,"ordering":2},)"
              R"({"id":102,"name":"active","type":"Bool","isConstrained":false,"ordering":3}],)"
              R"("simplexProperties":[{"id":103,"name":"porosity","type":"Double","alias":"Porosity",)"
              R"("accessLevelId":1,"alignment":"Vertex"},)"
              R"({"id":104,"name":"facies","type":"Text","alignment":"Vertex"}],)"
              R"("subFeatureKinds":[],"subFeatureObjectProperties":{},"subFeatureSimplexProperties":{}})");

    // 1 + 2N calls, one class after another.
    std::vector<std::string> expected = {"/TevStableFeatureClassApi/ResetFullModel"};
    // The seed has four classes, which makes 1 + 2 * 4 = 9 calls. The two classes that are left
    // out cost their two calls as well, because the reason lies in the values those calls bring.
    for (int i = 0; i < 4; ++i) {
        expected.push_back("/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass");
        expected.push_back("/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass");
    }
    EXPECT_EQ(methods_called(server), expected);
}

// A class of its own kind between two plain ones, for the cases below.
Json tree_seed(const Json& middle_class) {
    // A class with a single feature whose id is ten times that of the class: class 100 holds
    // feature 1000, and class 300 holds 3000.
    auto plain = [](std::int64_t id, const std::string& name) {
        return Json{{"id", id},       {"name", name},           {"type", "FeatureType_PointSet"},
                    {"ownerId", 1},   {"srsId", 1},             {"coordinatesystem", 1},
                    {"features", Json::array({Json{{"id", id * 10},
                                                   {"name", name + " 1"},
                                                   {"box", {{"o", {{"x", 0}}}, {"u", {{"x", 1}}},
                                                            {"v", {{"y", 1}}}, {"w", {{"z", 1}}}}}}})}};
    };
    // The class under test stands in the middle, so a test can see both that the one before it
    // survives and that the listing goes on to the one after it.
    return Json{{"owners", Json::array({Json{{"id", 1}, {"name", "geo"}, {"right", 2}}})},
                {"srs", Json::array({Json{{"id", 1}, {"name", "s"}, {"proj_4_param", "+proj=longlat"}}})},
                {"featureClasses", Json::array({plain(100, "first"), middle_class, plain(300, "last")})}};
}

TEST(FeatureTree, ClassesTheRecordsCannotShowAreLeftOutWithAWarning) {
    Json box = {{"o", {{"x", 0}}}, {"u", {{"x", 1}}}, {"v", {{"y", 1}}}, {"w", {{"z", 1}}}};
    // Needs no features, since the geometry type of the class is reason enough to leave it out.
    Json subdivided = {{"id", 200},    {"name", "parts"},     {"type", "FeatureType_SubdividedGeometry"},
                       {"ownerId", 1}, {"srsId", 1},          {"coordinatesystem", 1}};
    // Differs from the plain classes in the axis number alone. The number 2, used by a class in
    // the next test, is a valid one and is read as "Time".
    Json odd_axis = {{"id", 200},    {"name", "odd axis"}, {"type", "FeatureType_Tin"},
                     {"ownerId", 1}, {"srsId", 1},         {"coordinatesystem", 3}};
    // The attribute is declared in the class and the feature refers to it by name, so "when" has
    // to be the same in both places. It is the value on feature 2000 that makes the class unfit,
    // as the expected reason says.
    Json timed = {{"id", 200},
                  {"name", "timed"},
                  {"type", "FeatureType_Tin"},
                  {"ownerId", 1},
                  {"srsId", 1},
                  {"coordinatesystem", 1},
                  {"feature_attribute_descriptions",
                   Json::array({Json{{"id", 201}, {"name", "when"}, {"type", "AttributeDataTypeProto_TimeStamp"}}})},
                  {"features", Json::array({Json{{"id", 2000},
                                                 {"name", "dated"},
                                                 {"box", box},
                                                 {"attributes", {{"when", {{"time_value", {{"seconds", 86400}}}}}}}}})}};
    // A tag that is neither known tag, the protocol's deprecated default (0)
    // among them, leaves out its class, not the whole tree.
    auto tagged = [&](Json tag) {
        // The first tag is a known one, so these cases also show that a single unknown tag among
        // good ones is enough to leave the class out.
        return Json{{"id", 200},    {"name", "tagged"}, {"type", "FeatureType_Tin"}, {"ownerId", 1},
                    {"srsId", 1},   {"coordinatesystem", 1},
                    {"tags", Json::array({"FeatureClassTag_TexturedGeometry", tag})},
                    {"features", Json::array({Json{{"id", 2000}, {"name", "t"}, {"box", box}}})}};
    };
    struct Case {
        std::string name;
        Json cls;
        std::string reason_part;
    };
    // The tag is given once by its name and once as the bare number 4; both must lead to the same
    // reason.
    const Case cases[] = {
        {"deprecated default tag", tagged("FeatureClassTag_Default"), "a tag the client does not know"},
        {"tag of a later protocol", tagged(4), "a tag the client does not know"},
        {"subdivided geometry", subdivided, "geometry type 5"},
        {"z axis neither height nor time", odd_axis, "z-axis coordinate system 3"},
        {"a time among the attribute values", timed, "value of attribute when of feature 2000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server(tls("", tree_seed(c.cls)));
        Program p;
        CapturedWarnings warnings;
        server.clear_journal();
        Json tree = p.value("list_feature_tree", args_of(server));
        // Three entries, not two: the class left out keeps its place in the list.
        ASSERT_EQ(tree.size(), 3u) << tree.dump();
        EXPECT_EQ(tree[0]["name"], "first");
        // In the class's place only its name, owner and why.
        EXPECT_EQ(tree[1].size(), 4u) << tree[1].dump();
        EXPECT_EQ(tree[1]["id"], 200);
        EXPECT_EQ(tree[1]["name"], c.cls.at("name"));
        // The seed refers to the owner by the id 1; the entry carries the owner's name, as a class
        // shown in full does.
        EXPECT_EQ(tree[1]["owner"], "geo");
        EXPECT_NE(tree[1]["leftOut"].get<std::string>().find(c.reason_part), std::string::npos) << tree[1].dump();
        EXPECT_EQ(tree[2]["name"], "last");
        // The class after the one left out arrives with its features, so leaving one out does not
        // cut the listing short.
        EXPECT_EQ(tree[2]["features"][0]["name"], "last 1");
        // Both calls are still made for the class left out.
        EXPECT_EQ(methods_called(server).size(), 7u);
        // The command names the class once (the client library may warn
        // about the number it read as well).
        std::vector<tev_helper::log::OwnedEvent> events;
        // Only the events of the command itself are counted. Without this filter, a warning from
        // the client library would break the count of one below.
        for (auto& e : warnings.events()) {
            if (e.target == "dak::list_feature_tree") events.push_back(e);
        }
        ASSERT_EQ(events.size(), 1u);
        ASSERT_NE(events[0].field("feature_class_id"), nullptr);
        EXPECT_EQ(*events[0].field("feature_class_id"), "200");
        ASSERT_NE(events[0].field("reason"), nullptr);
        // The log and the answer must give the same reason, so both are checked against the same
        // part of the text.
        EXPECT_NE(events[0].field("reason")->find(c.reason_part), std::string::npos) << *events[0].field("reason");
        EXPECT_NE(events[0].message.find(c.cls.at("name").get<std::string>()), std::string::npos)
            << events[0].message;
    }
}

TEST(FeatureTree, AFailedCallEndsTheListingWithoutAPartialTree) {
    Json box = {{"o", {{"x", 0}}}, {"u", {{"x", 1}}}, {"v", {{"y", 1}}}, {"w", {{"z", 1}}}};
    Json features = Json::array();
    // Three features are needed: the fault strikes after two messages, so the stream of this class
    // breaks with one still to come.
    for (int i = 0; i < 3; ++i) {
        features.push_back(Json{{"id", 2000 + i}, {"name", "f" + std::to_string(i)}, {"box", box}});
    }
    // The axis number 2 makes this class recognisable once the listing succeeds, where it has to
    // appear with the domain "Time".
    Json second = {{"id", 200},    {"name", "second"}, {"type", "FeatureType_Tin"}, {"ownerId", 1},
                   {"srsId", 1},   {"coordinatesystem", 2}, {"features", features}};
    TestServer server(tls("", tree_seed(second)));
    Program p;
    // Each feature stream breaks after its second message: the first class
    // (one feature) passes, the second (three features) fails midway.
    server.add_fault({{"method", "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass"},
                      {"code", 14},
                      {"message", "disk gone"},
                      {"after_messages", 2},
                      {"times", 2}});
    server.clear_journal();
    Answer a = p.call("list_feature_tree", args_of(server));
    // The first class had been read completely by then. The command still answers the error alone,
    // because a shortened tree would look like the whole one.
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find("disk gone"), std::string::npos) << a.text;
    // Nothing asked after the failure: no values of the second class, nothing
    // of the third.
    EXPECT_EQ(methods_called(server),
              (std::vector<std::string>{"/TevStableFeatureClassApi/ResetFullModel",
                                        "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass",
                                        "/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass",
                                        "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass"}));

    // Once the server is sound again the whole tree comes back.
    server.clear_faults();
    Json tree = p.value("list_feature_tree", args_of(server));
    // The same program is used again, so the earlier failure must not have left anything behind
    // that spoils a later listing.
    ASSERT_EQ(tree.size(), 3u);
    EXPECT_EQ(tree[1]["zAxisDomain"], "Time");
    EXPECT_EQ(tree[1]["features"].size(), 3u);
}

// One class read alone holds the features the whole listing holds for it
// (or is left out for the same reason), from three calls whatever the other
// classes hold; a class that is not there is said so.
TEST(FeatureTree, OneClassAloneHoldsItsFeaturesOfTheWholeTree) {
    TestServer server(tls("source"));
    Program p;
    // The whole listing serves as the reference for every class, so nothing about the seed has to
    // be repeated here.
    const Json tree = p.value("list_feature_tree", args_of(server));
    // With an empty tree the loop below would check nothing and the test would pass without
    // meaning.
    ASSERT_FALSE(tree.empty());
    for (const auto& entry : tree) {
        const std::int64_t id = entry.at("id");
        SCOPED_TRACE(entry.at("name").get<std::string>());
        // Cleared in each round, so the three calls counted below belong to this class alone.
        server.clear_journal();
        const Json alone = p.value("list_class_features", args_of(server, id));
        EXPECT_EQ(alone.at("name"), entry.at("name"));
        // A class that was left out has no features on either side, and the two null defaults
        // compare equal. The next line does the same for leftOut, so the pair fits shown and
        // left-out classes alike and fails when only one side has the key.
        EXPECT_EQ(alone.value("features", Json()), entry.value("features", Json()));
        EXPECT_EQ(alone.value("leftOut", Json()), entry.value("leftOut", Json()));
        EXPECT_EQ(methods_called(server).size(), 3u) << ::testing::PrintToString(methods_called(server));
        EXPECT_EQ(methods_called(server).back(), "/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass");
    }
    // The id belongs to none of the classes. The answer must be an error that names it, not a
    // class without features.
    const Answer gone = p.call("list_class_features", args_of(server, 987654));
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.text.find("987654"), std::string::npos) << gone.text;
}

TEST(FeatureTree, AServerWithoutClassesAnswersAnEmptyArrayAfterOneCall) {
    TestServer server(tls(""));
    Program p;
    server.clear_journal();
    EXPECT_EQ(p.call("list_feature_tree", args_of(server)), Answer::success("[]"));
    // The rule of 1 + 2N calls with N = 0: no class, so no question about features or values.
    EXPECT_EQ(methods_called(server), (std::vector<std::string>{"/TevStableFeatureClassApi/ResetFullModel"}));
}

// ---------------------------------------------------------------------------
// The frame around all of them

TEST(CommandFrame, ArgumentsAreReadInOrderBeforeAnythingIsAsked) {
    TestServer server(tls("source"));
    Program p;
    server.clear_journal();
    Json bad_login = login_of(server);
    // The key login is still there, so the error has to come from reading the record inside it and
    // name the field that is missing.
    bad_login.erase("port");
    struct Case {
        std::string command;
        std::optional<Json> args;
        std::string error;
    };
    // add_srs with an empty object lacks both keys and must complain about login, which shows that
    // login is read first; only with a login does it complain about the payload. Command names
    // match exactly: a capital letter or a trailing space makes the name unknown, and the space is
    // kept in the message.
    const std::vector<Case> cases = {
        {"list_owners", Json::object(),
         "invalid args `login` for command `list_owners`: command list_owners missing required key login"},
        {"check_login", Json::array({1}),
         "invalid args `login` for command `check_login`: command check_login missing required key login"},
        {"add_srs", Json::object(),
         "invalid args `login` for command `add_srs`: command add_srs missing required key login"},
        {"add_srs", args_of(server),
         "invalid args `payload` for command `add_srs`: command add_srs missing required key payload"},
        {"get_query_filter", args_of(server),
         "invalid args `payload` for command `get_query_filter`: command get_query_filter missing required key "
         "payload"},
        {"list_feature_tree", std::nullopt,
         "invalid args `login` for command `list_feature_tree`: command list_feature_tree expected a value for key "
         "login but the IPC call used a bytes payload"},
        {"list_query_filter_summaries", std::nullopt,
         "invalid args `login` for command `list_query_filter_summaries`: command list_query_filter_summaries "
         "expected a value for key login but the IPC call used a bytes payload"},
        {"list_srs", Json{{"login", bad_login}},
         "invalid args `login` for command `list_srs`: missing field `port`"},
        {"Check_login", args_of(server), "Command Check_login not found"},
        {"list_owners ", args_of(server), "Command list_owners  not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(p.call(c.command, c.args), Answer::failure(c.error));
    }
    // The payload of add_srs is read with its own record reader.
    Answer a = p.call("add_srs", args_of(server, Json{{"label", "x"}}));
    EXPECT_FALSE(a.ok);
    // Only the start is fixed here. The wording after it comes from the reader of the payload
    // record, which finds some of its fields missing.
    EXPECT_TRUE(a.text.starts_with("invalid args `payload` for command `add_srs`: ")) << a.text;
    EXPECT_TRUE(methods_called(server).empty()) << "no call for a command whose arguments could not be read";
}

TEST(CommandFrame, WrittenRecordsKeepTheirKeyOrderAndTextThatIsNotUtf8IsAJsonError) {
    Program p;
    // These commands answer text that is already written. The key z comes before a on purpose:
    // parsing the text into a sorted object and writing it again would swap them.
    p.registry->add("written", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        co_return CommandValue::written(R"({"z":1,"a":[2]})");
    });
    p.registry->add("not_utf8", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        co_return CommandValue::written("\"caf\xc3\"");
    });
    // The bytes c0 af are an overlong form of the slash, which UTF-8 forbids. The index reported
    // is that of the first byte, 1, just after the quote.
    p.registry->add("overlong", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        co_return CommandValue::written("\"\xc0\xaf\"");
    });
    p.registry->add("unicode", [](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
        co_return CommandValue::written("\"K\xc3\xb6ln \xf0\x9f\x97\xba\"");
    });
    EXPECT_EQ(p.call("written", Json::object()), Answer::success(R"({"z":1,"a":[2]})"));
    // The quote has index 0 and the letters c, a and f have 1 to 3, so the lone lead byte stands
    // at 4. It is reported itself, not the quote after it that fails to continue the character.
    EXPECT_EQ(p.call("not_utf8", Json::object()), Answer::failure("JSON error: invalid UTF-8 byte at index 4"));
    EXPECT_EQ(p.call("overlong", Json::object()), Answer::failure("JSON error: invalid UTF-8 byte at index 1"));
    EXPECT_EQ(p.call("unicode", Json::object()), Answer::success("\"K\xc3\xb6ln \xf0\x9f\x97\xba\""));
    // Long plain runs are checked a word at a time: the bad byte is found
    // wherever it sits in or after such a run, and good text after it passes.
    for (std::size_t at : {7u, 8u, 9u, 15u, 16u, 1000u, 1001u}) {
        SCOPED_TRACE(at);
        // The quote takes index 0 and at - 1 letters follow, which puts the bad byte exactly at
        // index at: for 7 there are six letters at 1 to 6 and the byte stands at 7.
        std::string text = "\"" + std::string(at - 1, 'a') + "\xe9" + std::string(20, 'b') + "\"";
        // The name "long" is registered anew in each round, and the latest entry is the one that
        // answers. The text is captured by value, so the registered command does not depend on the
        // loop's variable.
        p.registry->add("long", [text](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
            co_return CommandValue::written(text);
        });
        EXPECT_EQ(p.call("long", Json::object()), Answer::failure(fmt::format("JSON error: invalid UTF-8 byte at index {}", at)));
        // The same layout with a valid character of two bytes. For 7 it covers the indices 7 and 8
        // and for 15 the indices 15 and 16, so characters that straddle the end of a run are tried
        // too.
        std::string good = "\"" + std::string(at - 1, 'a') + "\xc3\xa9" + std::string(20, 'b') + "\"";
        p.registry->add("long", [good](const records::CommandArgs&) -> asio::awaitable<CommandResult> {
            co_return CommandValue::written(good);
        });
        EXPECT_EQ(p.call("long", Json::object()), Answer::success(good));
    }
}

TEST(CommandFrame, TwoCommandsAgainstOneServerRunAtTheSameTime) {
    TestServer server(tls("source"));
    Program p;
    // The owner listing is held up for a while on the server; a second
    // command started after it must not wait for it.
    server.add_fault({{"method", "/TevStableUserApi/ListOwners"}, {"delay_ms", 3000}});
    // Numbers the commands as they finish. It is atomic because two threads count it up; the two
    // plain integers are each written by one task and read only after that task's get() has
    // returned.
    std::atomic<int> order{0};
    int owners_done = 0;
    int srs_done = 0;
    // The launch policy matters: without it the library may put the work off until get() is
    // called, and the two commands would then run one after the other.
    auto owners = std::async(std::launch::async, [&] {
        Answer a = p.call("list_owners", args_of(server));
        owners_done = ++order;
        return a;
    });
    // Started once the slow call is in flight.
    for (int i = 0; i < 200 && server.journal("/TevStableUserApi/ListOwners").empty(); ++i) {
        // Waits at most 200 times 10 ms, about 2 seconds. That is less than the 3 seconds for
        // which the owner listing is held up, so the second command starts while the first is
        // still waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto srs = std::async(std::launch::async, [&] {
        Answer a = p.call("list_srs", args_of(server));
        srs_done = ++order;
        return a;
    });
    // The order of these two lines does not affect the result, since the finishing order is
    // recorded inside the tasks. Both must be collected before owners_done and srs_done are read.
    Answer srs_answer = srs.get();
    Answer owners_answer = owners.get();
    EXPECT_TRUE(srs_answer.ok) << srs_answer.text;
    EXPECT_TRUE(owners_answer.ok) << owners_answer.text;
    // The delayed command is only late: it still brings all three owners of the seed.
    EXPECT_EQ(Json::parse(owners_answer.text).size(), 3u);
    EXPECT_EQ(srs_done, 1) << "list_srs finished while list_owners was still waiting";
    EXPECT_EQ(owners_done, 2);
}

}  // namespace
}  // namespace dak::app
