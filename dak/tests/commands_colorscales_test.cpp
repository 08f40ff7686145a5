// The dynamic colour scale commands through the dispatch against the
// destination test server: the listing as the page gets it, scales created
// and overwritten, and refusals that reach the server with nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue_commands_support.hpp"

namespace dak::catalogue_tests {
namespace {

// These tests follow one pattern: start a server from destination(), on which scales 71, 72 and 74
// exist, run a command, then compare the answer, the requests received and the stored state.
// Scales differ from colour maps in one rule that shapes most cases here: the type in the payload
// counts, and it must agree with the kind of values given or, in an edit without new values, with
// those stored. Listing, adding and editing are each tried with input that goes through and with
// refusals from the client and the server.
const std::string kCreateScale = "/TevStableDynamicColorScalesApi/CreateColorscale";
const std::string kUpdateScale = "/TevStableDynamicColorScalesApi/UpdateColorscale";
const std::string kGetScale = "/TevStableDynamicColorScalesApi/GetColorscale";

// Looks the scale up in the server's own state. The id sits inside dynamic_colorscale, while
// intervals and quanta are siblings of that object, so the whole entry is returned. Ids are
// strings in the dump; without a match the result is a null Json, on which a later at() throws.
Json stored_scale(test_server::TestServer& server, std::int64_t id) {
    const Json dump = server.dump();
    for (const auto& s : dump.at("colorscales")) {
        if (s.at("dynamic_colorscale").at("id") == std::to_string(id)) return s;
    }
    return Json();
}

// A valid continuous payload that the tests copy and alter, one aspect at a time. Its bounds fall
// from 300 to 100 and two of its alphas are below 1, so sorted intervals or a dropped alpha would
// show in the comparison.
Json new_scale() {
    return Json::parse(R"({"label": "Pressure", "type": "Continuous", "regex": "p.*",
        "nodataColor": {"r": 0.2, "g": 0.4, "b": 0.6, "a": 0.5}, "nodataDominates": true, "nodataLabel": "none",
        "accessLevelId": 1,
        "values": [{"label": "high", "color": {"r": 1, "g": 0, "b": 0, "a": 1}, "toValue": 300},
                   {"label": "low", "color": {"r": 0, "g": 0, "b": 1, "a": 0.25}, "toValue": 100}]})");
}

// Scales that cannot be shown are not dropped: each keeps its place as id, label and reason, and
// the same reason goes to the log. Type 3 by itself is no obstacle: 73 has quanta and is listed as
// Discrete, while 74 has no values to show and is left out.
TEST(ColorScaleCommands, ListAnswersEveryListableScaleAndNamesTheOthersInTheirPlace) {
    test_server::TestServer server(destination());
    Commands commands;
    Warnings warnings;
    // 73: discrete with a constraint table (type 3) and quanta; 75: a type
    // the client does not know; 76: continuous with quanta as well.
    server.control("seed", Json::parse(R"({"colorscales": [
        {"dynamic_colorscale": {"id": 73, "label": "Lithology", "ndv_color": {}, "scale_type": 3, "regex": "lith",
                                "access_level": "WebAccessLevelProto_Private"},
         "quantum_dcv": [{"id": 731, "label": "sand", "color": {"r": 1, "a": 1}, "value": "s", "order": 2},
                         {"id": 732, "label": "sand", "color": {"g": 1, "a": 1}, "value": "s", "order": 2}],
         "constraint_infos": {"constraint_table_name": "lith", "hex": "c"}},
        {"dynamic_colorscale": {"id": 75, "label": "Future", "ndv_color": {}, "scale_type": 4, "regex": ""},
         "interval_dcv": [{"id": 751, "color": {}, "to_value": 1}]},
        {"dynamic_colorscale": {"id": 76, "label": "Mixed", "ndv_color": {}, "scale_type": 0, "regex": ""},
         "interval_dcv": [{"id": 761, "color": {}, "to_value": 1}],
         "quantum_dcv": [{"id": 762, "color": {}, "value": "v"}]}]})"));

    // Kept as raw text, so that key order, entry order and number form are compared as well.
    Answer a = commands.call("list_dynamic_colorscales", Json{{"login", login_of(server)}});
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text,
              R"j([{"id":71,"label":"Heat","type":"Continuous","regex":"temp.*","nodataColor":{"r":0.0,"g":0.0,"b":0.0,"a":0.0},)j"
              R"j("nodataDominates":false,"nodataLabel":"no data","accessLevelId":0,"values":[)j"
              R"j({"id":711,"label":"cold","color":{"r":0.0,"g":0.0,"b":1.0,"a":1.0},"toValue":20.0},)j"
              R"j({"id":712,"label":"hot","color":{"r":1.0,"g":0.0,"b":0.0,"a":1.0},"toValue":150.0}]},)j"
              R"j({"id":72,"label":"Gamma","type":"Continuous","regex":"","nodataColor":{"r":1.0,"g":1.0,"b":1.0,"a":1.0},)j"
              R"j("nodataDominates":false,"nodataLabel":"missing","accessLevelId":1,"values":[)j"
              R"j({"id":721,"label":"low","color":{"r":0.1,"g":0.5,"b":0.1,"a":1.0},"toValue":50.0},)j"
              R"j({"id":722,"label":"high","color":{"r":0.9,"g":0.2,"b":0.1,"a":1.0},"toValue":200.0}]},)j"
              R"j({"id":73,"label":"Lithology","type":"Discrete","regex":"lith","nodataColor":{"r":0.0,"g":0.0,"b":0.0,"a":0.0},)j"
              R"j("nodataDominates":false,"nodataLabel":"","accessLevelId":2,"values":[)j"
              R"j({"id":731,"label":"sand","color":{"r":1.0,"g":0.0,"b":0.0,"a":1.0},"value":"s","order":2},)j"
              R"j({"id":732,"label":"sand","color":{"r":0.0,"g":1.0,"b":0.0,"a":1.0},"value":"s","order":2}]},)j"
              R"j({"id":74,"label":"Velocity","leftOut":"a continuous scale without intervals"},)j"
              R"j({"id":75,"label":"Future","leftOut":"the server's scale type is not one the client knows"},)j"
              R"j({"id":76,"label":"Mixed","leftOut":"a continuous scale that also has quanta"}])j");

    // Velocity (74, constraint table, no intervals), Future and Mixed are
    // named in their place in the answer and in the log, each with its reason.
    std::vector<std::string> left_out;
    // Builds one line per warning, so a single comparison covers how many there are, their order
    // and their reasons.
    for (const auto& e : warnings.of("dak::list_dynamic_colorscales")) {
        left_out.push_back(*e.field("id") + " " + *e.field("label") + ": " + *e.field("reason"));
    }
    EXPECT_EQ(left_out, (std::vector<std::string>{
                            "74 Velocity: a continuous scale without intervals",
                            "75 Future: the server's scale type is not one the client knows",
                            "76 Mixed: a continuous scale that also has quanta",
                        }));
}

// A scale without a matcher the client can read, in the listing and in its
// full read: left out and named, the others answered.
TEST(ColorScaleCommands, AScaleWithoutARegularExpressionIsLeftOutAndNamed) {
    test_server::TestServer server(destination());
    Commands commands;
    Warnings warnings;
    // Index 1 is the second scale of the list reply, 72, counted from 0.
    server.add_fault({{"method", "/TevStableDynamicColorScalesApi/ListColorscales"},
                      {"reply_patch", {{"regex", nullptr}}},
                      {"reply_index", 1}});
    // GetColorscale answers one scale per call: the first read, 71, passes and the second, 72,
    // loses its matcher. This holds as long as scales are read in the order of the list.
    server.add_fault({{"method", kGetScale}, {"reply_patch", {{"dynamic_colorscale", {{"regex", nullptr}}}}}, {"skip", 1}});
    Json listed = commands.value("list_dynamic_colorscales", login_of(server));
    std::vector<std::string> entries;
    for (const auto& s : listed) {
        // Both kinds of entry have an id and a label, so both give "72 Gamma"; the reason is added
        // only where leftOut is present.
        entries.push_back(std::to_string(s.at("id").get<std::int64_t>()) + " " + s.at("label").get<std::string>() +
                          (s.contains("leftOut") ? ": " + s.at("leftOut").get<std::string>() : ""));
    }
    // 74 is left out for its own reason; each left-out scale keeps its place.
    EXPECT_EQ(entries, (std::vector<std::string>{"71 Heat", "72 Gamma: no regular-expression matcher",
                                                 "74 Velocity: a continuous scale without intervals"}));
    std::vector<std::string> left_out;
    for (const auto& e : warnings.of("dak::list_dynamic_colorscales")) {
        left_out.push_back(*e.field("id") + " " + *e.field("label") + ": " + *e.field("reason"));
    }
    // Two scales left out, two warnings: the answer and the log must name the same ones.
    EXPECT_EQ(left_out, (std::vector<std::string>{"72 Gamma: no regular-expression matcher",
                                                  "74 Velocity: a continuous scale without intervals"}));
}

// No scales is a success with an empty array. A failed list call or a failed read of a single
// scale is an error for the whole command.
TEST(ColorScaleCommands, ListOfAnEmptyServerAndListFailures) {
    test_server::TestServer bare({.seed = "", .tls = true});
    Commands commands;
    EXPECT_EQ(commands.call("list_dynamic_colorscales", Json{{"login", login_of(bare)}}).text, "[]");

    test_server::TestServer server(destination());
    server.add_fault(refusal(kGetScale));
    EXPECT_EQ(commands.error("list_dynamic_colorscales", login_of(server)), kRefusedText);
    // One read only: the listing stops at the refused scale and does not go on to the other two.
    EXPECT_EQ(server.journal(kGetScale).size(), 1u);
    server.add_fault(refusal("/TevStableDynamicColorScalesApi/ListColorscales"));
    EXPECT_EQ(commands.error("list_dynamic_colorscales", login_of(server)), kRefusedText);
    EXPECT_EQ(commands.error("list_dynamic_colorscales", unreachable_login()),
              connection_error(commands, unreachable_login()));
}

// Follows new scales in three ways: the exact request for a continuous one, the stored quanta for
// a discrete one, and the listing for one without intervals.
TEST(ColorScaleCommands, AddCreatesTheScaleAsSent) {
    test_server::TestServer server(destination());
    Commands commands;
    Json id = commands.value("add_dynamic_colorscale", login_of(server), new_scale());
    ASSERT_TRUE(id.is_number_integer());
    auto sent = requests(server, kCreateScale);
    // Asserted before sent[0] is read. The request must hold the intervals in the order given, 300
    // before 100, and level 1 as the Partner access level.
    ASSERT_EQ(sent.size(), 1u);
    // Type 0 and entry ids 0 are left out on the wire; labels and alpha go.
    EXPECT_EQ(sent[0], Json::parse(R"({"label": "Pressure", "ndv_color": {"a": 0.5, "r": 0.2, "g": 0.4, "b": 0.6},
        "matcher": "p.*", "ndv_color_dominates": true, "ndv_label": "none", "access_level": "WebAccessLevelProto_Partner",
        "interval_dcv": [{"label": "high", "color": {"a": 1, "r": 1}, "to_value": 300},
                         {"label": "low", "color": {"a": 0.25, "b": 1}, "to_value": 100}]})"));

    // Discrete: repeated values and orders keep their number and order.
    Json discrete = new_scale();
    discrete["label"] = "Zones";
    // Type and values have to change together; with either one alone the payload would be refused
    // as not matching.
    discrete["type"] = "Discrete";
    discrete["values"] = Json::parse(R"([{"label": "b", "color": {"r": 0, "g": 0, "b": 1, "a": 1}, "value": "2", "order": 1},
        {"label": "a", "color": {"r": 0, "g": 1, "b": 0, "a": 1}, "value": "2", "order": 1},
        {"label": "c", "color": {"r": 1, "g": 0, "b": 0, "a": 1}, "value": "1", "order": 0}])");
    Json discrete_id = commands.value("add_dynamic_colorscale", login_of(server), discrete);
    Json stored = stored_scale(server, discrete_id.get<std::int64_t>());
    // Discrete goes out as 1. Continuous is 0 and so does not appear in the request above.
    EXPECT_EQ(stored.at("dynamic_colorscale").at("scale_type"), 1);
    std::vector<std::string> labels;
    for (const auto& q : stored.at("quantum_dcv")) labels.push_back(q.at("label"));
    // The orders sent are 1, 1, 0 and the values "2", "2", "1". Sorting by either would bring c to
    // the front, so b, a, c shows that the sequence was left alone.
    EXPECT_EQ(labels, (std::vector<std::string>{"b", "a", "c"}));

    // Continuous without intervals is created, and then named in the list as left out.
    Json empty = new_scale();
    empty["label"] = "Empty";
    // An empty list is accepted here because the type is Continuous; the same list with type
    // Discrete is refused.
    empty["values"] = Json::array();
    Json empty_id = commands.value("add_dynamic_colorscale", login_of(server), empty);
    ASSERT_TRUE(empty_id.is_number_integer());
    bool named = false;
    for (const auto& s : commands.value("list_dynamic_colorscales", login_of(server))) {
        // Other scales in the listing are passed over, the seeded ones included.
        if (s.at("id") != empty_id) continue;
        named = true;
        // The whole entry is compared, so a left-out scale must have these three keys and no
        // others.
        EXPECT_EQ(s, (Json{{"id", empty_id}, {"label", "Empty"}, {"leftOut", "a continuous scale without intervals"}}));
    }
    // Without this flag the loop would pass without a single check if the new scale were missing
    // from the listing.
    EXPECT_TRUE(named);
}

// First come payloads the client refuses by itself, checked against an empty list of writes. Then
// come an undecodable payload, a refusal by the server and a failed connection, and at the end the
// number of stored scales must be unchanged.
TEST(ColorScaleCommands, AddRefusalsCreateNothing) {
    test_server::TestServer server(destination());
    Commands commands;
    struct Case {
        std::string what;
        Json payload;
        std::string expected;
    };
    std::vector<Case> cases;
    // The nearest values above and below the valid levels 0 to 2.
    for (int level : {3, -1}) {
        Json p = new_scale();
        p["accessLevelId"] = level;
        cases.push_back({"level", p, "Invalid access level id " + std::to_string(level) + "."});
    }
    {
        Json p = new_scale();
        p["type"] = "Discrete";
        // An empty list has no entries to show its kind and counts as continuous, so it clashes
        // with Discrete.
        p["values"] = Json::array();
        cases.push_back({"discrete without values", p, "Invalid colorscale payload. Type and values do not match."});
        // The same p is changed further for the next cases. That is possible because cases holds
        // copies: what was pushed before keeps its old type and values.
        p["type"] = "Continuous";
        p["values"] = Json::parse(R"([{"label": "a", "color": {"r": 0, "g": 0, "b": 0, "a": 1}, "value": "1", "order": 0}])");
        cases.push_back({"continuous with quanta", p, "Invalid colorscale payload. Type and values do not match."});
        // The level is checked first.
        p["accessLevelId"] = 9;
        // Now both the level and the type are wrong, and only the level is reported. Swapping the
        // two checks would change the message the page gets.
        cases.push_back({"both", p, "Invalid access level id 9."});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(commands.error("add_dynamic_colorscale", login_of(server), c.payload), c.expected);
    }
    // Must stand before the faults below: the refused create is a request that does reach the
    // server.
    EXPECT_TRUE(writes(server).empty());

    Json p = new_scale();
    // A label alone fits neither an interval nor a quantum, so this fails while the arguments are
    // decoded, with a different message than a mismatch of type and values.
    p["values"] = Json::parse(R"([{"label": "a"}])");
    EXPECT_EQ(commands.error("add_dynamic_colorscale", login_of(server), p),
              "invalid args `payload` for command `add_dynamic_colorscale`: data did not match any variant of untagged "
              "enum NewDynamicColorScaleValues");
    server.add_fault(refusal(kCreateScale));
    EXPECT_EQ(commands.error("add_dynamic_colorscale", login_of(server), new_scale()), kRefusedText);
    EXPECT_EQ(commands.error("add_dynamic_colorscale", unreachable_login(), new_scale()),
              connection_error(commands, unreachable_login()));
    // Still 71, 72 and 74.
    EXPECT_EQ(server.dump().at("colorscales").size(), 3u);
}

// As with colour maps, the update carries the whole scale, so fields missing from the payload have
// to come from the preceding read.
TEST(ColorScaleCommands, EditWritesBackWhatItDoesNotChange) {
    test_server::TestServer server(destination());
    Commands commands;
    // Apart from the id, the payload has only the type, which agrees with the stored intervals.
    // Nothing is changed, yet a full update is sent.
    EXPECT_EQ(commands.value("edit_dynamic_colorscale", login_of(server), Json{{"id", 71}, {"type", "Continuous"}}),
              Json());
    auto sent = requests(server, kUpdateScale);
    ASSERT_EQ(sent.size(), 1u);
    // Zero and false values do not appear: no scale_type, no access level, no dominance flag. The
    // no-data colour has only zeros and stays as an empty object. The ids of the intervals, 711
    // and 712, are not sent back either.
    EXPECT_EQ(sent[0], Json::parse(R"({"id": "71", "label": "Heat", "ndv_color": {}, "matcher": "temp.*",
        "ndv_label": "no data",
        "interval_dcv": [{"label": "cold", "color": {"a": 1, "b": 1}, "to_value": 20},
                         {"label": "hot", "color": {"a": 1, "r": 1}, "to_value": 150}]})"));

    // Every field given; the payload's type decides the kind.
    Json payload = Json::parse(R"({"id": 72, "type": "Discrete", "newLabel": "Gamma 2", "newRegex": "g.*",
        "newNodataColor": {"r": 0.5, "g": 0.5, "b": 0.5, "a": 0.5}, "newNodataDominates": true, "newNodataLabel": "-",
        "newAccessLevelId": 2,
        "newValues": [{"label": "x", "color": {"r": 1, "g": 1, "b": 1, "a": 1}, "value": "x", "order": 3}]})");
    // Scale 72 was continuous. Turning it discrete works because the payload brings matching new
    // values along with the new type.
    EXPECT_EQ(commands.value("edit_dynamic_colorscale", login_of(server), payload), Json());
    Json stored = stored_scale(server, 72);
    // The object is compared as a whole, so a field that was left at its old value or added by
    // mistake fails the test.
    EXPECT_EQ(stored.at("dynamic_colorscale"), Json::parse(R"({"id": "72", "label": "Gamma 2", "scale_type": 1,
        "ndv_color": {"a": 0.5, "r": 0.5, "g": 0.5, "b": 0.5}, "regex": "g.*", "ndv_color_dominates": true,
        "ndv_label": "-", "access_level": "WebAccessLevelProto_Private"})"));
    // The intervals up to 50 and up to 200 are gone: the quanta replace them, since a scale with
    // both kinds would be left out of the listing.
    EXPECT_FALSE(stored.contains("interval_dcv"));
    EXPECT_EQ(stored.at("quantum_dcv").size(), 1u);
}

// Three sources of refusal appear in turn: the client's checks, the read of the scale and the
// update. The first two must leave no update in the journal.
TEST(ColorScaleCommands, EditRefusalsSendNoUpdate) {
    test_server::TestServer server(destination());
    Commands commands;
    // The state to compare with once the refused update has been tried.
    const Json before = stored_scale(server, 71);
    struct Case {
        Json payload;
        std::string expected;
    };
    // Scale 71 with type Discrete is refused in two ways. Without newValues the stored intervals
    // would have to be written back under the wrong type, which gives "Unexpected colorscale
    // format."; with an empty newValues the payload contradicts itself, which gives the mismatch
    // message. For 999 the read fails, and the server's message is passed on.
    const Case cases[] = {
        {Json{{"id", 71}, {"type", "Discrete"}}, "Unexpected colorscale format."},
        // Velocity keeps its values in a constraint table: none to write back.
        {Json{{"id", 74}, {"type", "Continuous"}}, "Unexpected colorscale format."},
        {Json{{"id", 71}, {"type", "Continuous"}, {"newAccessLevelId", 3}}, "Invalid access level id 3."},
        {Json{{"id", 71}, {"type", "Continuous"}, {"newAccessLevelId", -1}}, "Invalid access level id -1."},
        {Json{{"id", 71}, {"type", "Discrete"}, {"newValues", Json::array()}},
         "Invalid colorscale payload. Type and values do not match."},
        {Json{{"id", 999}, {"type", "Continuous"}},
         "code: 'Some requested entity was not found', message: \"Colour scale 999 not found\""},
    };
    for (const auto& c : cases) {
        // The cases have no names, so the payload itself identifies a failing one.
        SCOPED_TRACE(c.payload.dump());
        EXPECT_EQ(commands.error("edit_dynamic_colorscale", login_of(server), c.payload), c.expected);
    }
    server.add_fault(refusal(kGetScale));
    EXPECT_EQ(commands.error("edit_dynamic_colorscale", login_of(server), Json{{"id", 71}, {"type", "Continuous"}}),
              kRefusedText);
    // Covers the whole table and the refused read; the edit that follows does send an update, so
    // this check cannot move below it.
    EXPECT_TRUE(server.journal(kUpdateScale).empty());

    server.add_fault(refusal(kUpdateScale));
    EXPECT_EQ(commands.error("edit_dynamic_colorscale", login_of(server),
                             Json{{"id", 71}, {"type", "Continuous"}, {"newLabel", "x"}}),
              kRefusedText);
    // The new label "x" was sent but refused, so scale 71 must equal the copy taken at the start.
    EXPECT_EQ(stored_scale(server, 71), before);
    EXPECT_EQ(commands.error("edit_dynamic_colorscale", unreachable_login(), Json{{"id", 71}, {"type", "Continuous"}}),
              connection_error(commands, unreachable_login()));
}

} // namespace
} // namespace dak::catalogue_tests
