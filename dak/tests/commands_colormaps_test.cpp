// The colour map commands through the dispatch against the destination test
// server: the listing as the page gets it, maps created and overwritten, and
// refusals that reach the server with nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue_commands_support.hpp"

namespace dak::catalogue_tests {
namespace {

// Each test starts its own server from destination(), on which maps 61, 62 and 64 exist, and sends
// commands through Commands. It then checks up to three places: the answer, the requests that
// reached the server (journal, requests, writes) and the state the server holds afterwards
// (stored_map over dump). The paths below serve both to filter those requests and to aim a fault
// at one method. A fault has to be added before the command that is to meet it.
const std::string kCreate = "/TevStableColorMapApi/CreateColormap";
const std::string kUpdate = "/TevStableColorMapApi/UpdateColormap";
const std::string kGet = "/TevStableColorMapApi/GetColormap";

// Reads the server's own state instead of asking through a command, so a test does not depend on
// the listing being right. The dump writes 64-bit ids as strings, hence the comparison with "61"
// and not 61. An unknown id gives a null Json, and at() on null throws, so the calling test fails
// at that point.
Json stored_map(test_server::TestServer& server, std::int64_t id) {
    const Json dump = server.dump();
    for (const auto& m : dump.at("colormaps")) {
        if (m.at("colormap").at("id") == std::to_string(id)) return m;
    }
    return Json();
}

// The whole answer is compared as text, not as parsed JSON, so key order, the order of the maps
// and the form of numbers (0.0, not 0) are part of what is checked. Map 63 is seeded later than
// the others and still stands between 62 and 64.
TEST(ColormapCommands, ListAnswersEveryKnownMapWithItsValuesAndNamesTheOthersInTheirPlace) {
    test_server::TestServer server(destination());
    Commands commands;
    Warnings warnings;
    // A map of a type the client does not know, between the others.
    server.control("seed", Json::parse(R"({"colormaps": [{"colormap": {"id": 63, "name": "Future", "nodata_color": {},
        "regex": "f", "map_type": 5, "updated_at": {"seconds": "1700000200"}},
        "segments": [{"id": 631, "to_value": 1, "to_color": {"r": 1}}]}]})"));

    Answer a = commands.call("list_colormaps", Json{{"login", login_of(server)}});
    ASSERT_TRUE(a.ok) << a.text;
    // Interval labels and entry ids are not part of the answer; the
    // discrete map 64 (type 3, values in a constraint table) has no quanta.
    EXPECT_EQ(a.text,
              R"j([{"id":61,"type":"Continuous","label":"Depth","nodataColor":{"r":0.5,"g":0.5,"b":0.5},)j"
              R"j("nodataTransparentForGrids":true,"regex":"depth.*","accessLevelId":0,"values":[)j"
              R"j({"toValue":-1000.0,"color":{"r":0.0,"g":0.0,"b":1.0}},{"toValue":0.0,"color":{"r":1.0,"g":1.0,"b":0.0}}]},)j"
              R"j({"id":62,"type":"Continuous","label":"Porosity","nodataColor":{"r":0.0,"g":0.0,"b":0.0},)j"
              R"j("nodataTransparentForGrids":false,"regex":"","accessLevelId":1,"values":[)j"
              R"j({"toValue":0.1,"color":{"r":0.9,"g":0.1,"b":0.1}},{"toValue":0.3,"color":{"r":0.1,"g":0.6,"b":0.9}}]},)j"
              R"j({"id":63,"label":"Future","leftOut":"the server's map type is not one the client knows"},)j"
              R"j({"id":64,"type":"Discrete","label":"Temperature","nodataColor":{"r":0.0,"g":0.0,"b":0.0},)j"
              R"j("nodataTransparentForGrids":false,"regex":"","accessLevelId":0,"values":[]}])j");
    // One full read for each of the four maps, the one that is left out included.
    EXPECT_EQ(server.journal(kGet).size(), 4u);

    // The map left out is named in its place in the answer and in the log, with the reason.
    auto logged = warnings.of("dak::list_colormaps");
    // Exactly one warning: map 64, listed with empty values, is not reported as left out. ASSERT
    // stops the test here if the log is empty, as logged[0] is read next.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("id"), "63");
    EXPECT_EQ(*logged[0].field("name"), "Future");
    EXPECT_NE(logged[0].field("reason")->find("map type"), std::string::npos);
}

// A map whose matcher the client cannot read (the server sent none, or one
// of another kind) is one entry left out, never the whole listing: with
// the other maps of the server, the comparison goes on.
void drop_matcher_of_second_map(test_server::TestServer& server) {
    // reply_index counts from 0, so 1 is the second entry of the list reply: 62, after 61.
    server.add_fault({{"method", "/TevStableColorMapApi/ListColormaps"}, {"reply_patch", {{"regex", nullptr}}},
                      {"reply_index", 1}});
    // GetColormap answers one map per call, so skip lets the read of 61 pass and the patch meets
    // the read of 62. Both faults rely on the listing reading the maps in the order 61, 62, 64.
    server.add_fault({{"method", kGet}, {"reply_patch", {{"colormap", {{"regex", nullptr}}}}}, {"skip", 1}});
}

// Unlike a failed read, which ends the listing, an unreadable matcher costs only its own entry: 61
// before it and 64 after it are still answered.
TEST(ColormapCommands, AMapWithoutARegularExpressionIsLeftOutAndNamed) {
    test_server::TestServer server(destination());
    Commands commands;
    Warnings warnings;
    drop_matcher_of_second_map(server);
    Json listed = commands.value("list_colormaps", login_of(server));
    std::vector<std::int64_t> ids;
    std::vector<std::string> left_out;
    for (const auto& m : listed) {
        // The leftOut key alone tells the two kinds of entry apart. Entries that have it carry the
        // reason in place of the map's fields, so they are collected as "label: reason".
        if (m.contains("leftOut")) {
            left_out.push_back(m.at("label").get<std::string>() + ": " + m.at("leftOut").get<std::string>());
        } else {
            ids.push_back(m.at("id").get<std::int64_t>());
        }
    }
    EXPECT_EQ(ids, (std::vector<std::int64_t>{61, 64}));
    EXPECT_EQ(left_out, (std::vector<std::string>{"Porosity: no regular-expression matcher"}));
    // Three maps, three reads: the listing goes on to 64 after it has met the unreadable 62.
    EXPECT_EQ(server.journal(kGet).size(), 3u);
    auto logged = warnings.of("dak::list_colormaps");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("id"), "62");
    EXPECT_EQ(*logged[0].field("name"), "Porosity");
    EXPECT_EQ(*logged[0].field("reason"), "no regular-expression matcher");
}

// An edit first reads the map, then sends all of it back. The patched read leaves it no matcher to
// send back, so the outcome depends on whether the payload brings a newRegex. The patch is added
// again before the second edit, so that both edits read the map in the same state.
TEST(ColormapCommands, EditGivesAMapWithoutARegularExpressionANewOne) {
    test_server::TestServer server(destination());
    Commands commands;
    const Json no_matcher = {{"method", kGet}, {"reply_patch", {{"colormap", {{"regex", nullptr}}}}}};
    // Keeping a matcher the client cannot read is impossible: nothing sent.
    server.add_fault(no_matcher);
    EXPECT_EQ(commands.error("edit_colormap", login_of(server), Json{{"id", 62}, {"newLabel", "x"}}),
              "The server supports an unknown way to match colormaps that is not supported by the client");
    // The refusal comes between the read and the write, so the journal holds no update at all.
    EXPECT_TRUE(server.journal(kUpdate).empty());
    // A new one replaces it, and the rest of the map is kept.
    server.add_fault(no_matcher);
    // An edit that succeeds answers null, which equals a default Json().
    EXPECT_EQ(commands.value("edit_colormap", login_of(server), Json{{"id", 62}, {"newRegex", "poro.*"}}), Json());
    auto sent = requests(server, kUpdate);
    ASSERT_EQ(sent.size(), 1u);
    // The update request calls this field matcher, while the stored map has it as regex; the
    // checks below therefore use the other name.
    EXPECT_EQ(sent[0].at("matcher"), "poro.*");
    Json stored = stored_map(server, 62);
    EXPECT_EQ(stored.at("colormap").at("regex"), "poro.*");
    EXPECT_EQ(stored.at("colormap").at("name"), "Porosity");
    // The two intervals of Porosity, up to 0.1 and up to 0.3, were not in the payload; they come
    // from the read.
    EXPECT_EQ(stored.at("segments").size(), 2u);
}

// A server without maps is a success with an empty array, not an error or null. A failed call to
// the server, in contrast, turns the whole listing into an error.
TEST(ColormapCommands, ListOfAnEmptyServerAndListFailures) {
    test_server::TestServer bare({.seed = "", .tls = true});
    Commands commands;
    EXPECT_EQ(commands.call("list_colormaps", Json{{"login", login_of(bare)}}).text, "[]");

    // The first GetColormap fails: no entries at all, and no further reads.
    test_server::TestServer server(destination());
    server.add_fault(refusal(kGet));
    EXPECT_EQ(commands.error("list_colormaps", login_of(server)), kRefusedText);
    // Three maps are listed, but only one read was made: the first failure ends the loop, and no
    // partial listing is answered.
    EXPECT_EQ(server.journal(kGet).size(), 1u);
    server.add_fault(refusal("/TevStableColorMapApi/ListColormaps"));
    EXPECT_EQ(commands.error("list_colormaps", login_of(server)), kRefusedText);
    // The wording of a failed connection is not written out here; connection_error supplies the
    // text expected for the same login.
    EXPECT_EQ(commands.error("list_colormaps", unreachable_login()), connection_error(commands, unreachable_login()));
}

// The shape of the values decides the kind of map, not the type in the payload: entries with
// toValue become intervals, entries with value and order become quanta. The first payload says
// Discrete but holds toValue entries, and is stored as continuous.
TEST(ColormapCommands, AddCreatesContinuousAndDiscreteMapsAsSent) {
    test_server::TestServer server(destination());
    Commands commands;
    // Bounds that do not increase stay as they are; intervals go without labels.
    Json continuous = Json::parse(R"({"label": "Salinity", "type": "Discrete", "nodataColor": {"r": 0.25, "g": 0.5, "b": 1},
        "nodataTransparentForGrids": true, "regex": "sal.*", "accessLevelId": 2,
        "values": [{"toValue": 10, "color": {"r": 1, "g": 0, "b": 0}}, {"toValue": 5, "color": {"r": 0, "g": 1, "b": 0}}]})");
    // The command answers the id of the new map, which is then used to find it in the server's
    // state.
    Json id = commands.value("add_colormap", login_of(server), continuous);
    ASSERT_TRUE(id.is_number_integer());
    Json stored = stored_map(server, id.get<std::int64_t>());
    EXPECT_EQ(stored.at("colormap").at("name"), "Salinity");
    EXPECT_EQ(stored.at("colormap").at("regex"), "sal.*");
    // Access level 2 of the payload is this value on the server.
    EXPECT_EQ(stored.at("colormap").at("web_access_level"), "WebAccessLevelProto_Private");
    EXPECT_EQ(stored.at("colormap").at("nodata_is_transparent"), true);
    EXPECT_EQ(stored.at("colormap").at("nodata_color"), Json::parse(R"({"r": 0.25, "g": 0.5, "b": 1})"));
    EXPECT_FALSE(stored.at("colormap").contains("map_type"));  // 0, continuous
    ASSERT_EQ(stored.at("segments").size(), 2u);
    // 10 stays in front of 5: the bounds are neither sorted nor refused.
    EXPECT_EQ(stored.at("segments")[0].at("to_value"), 10);
    EXPECT_EQ(stored.at("segments")[1].at("to_value"), 5);
    EXPECT_FALSE(stored.at("segments")[0].contains("label"));

    // Repeated values and orders keep their number and order.
    Json discrete = Json::parse(R"({"label": "Facies", "nodataColor": {"r": 0, "g": 0, "b": 0},
        "nodataTransparentForGrids": false, "regex": "", "accessLevelId": 0,
        "values": [{"label": "sand", "value": "1", "color": {"r": 1, "g": 1, "b": 0}, "order": 2},
                   {"label": "sand again", "value": "1", "color": {"r": 1, "g": 0.5, "b": 0}, "order": 2},
                   {"label": "clay", "value": "0", "color": {"r": 0.5, "g": 0.5, "b": 0.5}, "order": 1}]})");
    Json discrete_id = commands.value("add_colormap", login_of(server), discrete);
    ASSERT_TRUE(discrete_id.is_number_integer());
    // Read back through the listing this time, so the check covers both directions: what
    // add_colormap takes for a discrete map is what list_colormaps gives.
    Json listed = commands.value("list_colormaps", login_of(server));
    Json entry;
    for (const auto& m : listed) {
        if (m.at("id") == discrete_id) entry = m;
    }
    EXPECT_EQ(entry.at("type"), "Discrete");
    // Compared as JSON values, so 1 as sent equals 1.0 as listed. The two entries with value "1"
    // and order 2 must both be there, in the order sent.
    EXPECT_EQ(entry.at("values"), discrete.at("values"));

    // An empty list reads as intervals, whatever type the page sent.
    Json empty = discrete;
    // The label has to change, since the server refuses a second map with the same name.
    empty["label"] = "Nothing yet";
    empty["type"] = "Discrete";
    empty["values"] = Json::array();
    Json empty_id = commands.value("add_colormap", login_of(server), empty);
    auto sent = requests(server, kCreate);
    // The requests stand in the order of the calls: Salinity, Facies, Nothing yet. The count is
    // asserted first because the entries are then read by index.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].at("map_type"), 1);
    // No map_type on the wire means 0, continuous, although the payload says Discrete.
    EXPECT_FALSE(sent[2].contains("map_type"));
    EXPECT_FALSE(stored_map(server, empty_id.get<std::int64_t>()).contains("quanta"));
}

// Refusals from three stages, in order: the client's check of the access level, the decoding of
// the arguments, and the server's answer to the create request.
TEST(ColormapCommands, AddRefusals) {
    test_server::TestServer server(destination());
    Commands commands;
    Json payload = Json::parse(R"({"label": "New", "nodataColor": {"r": 0, "g": 0, "b": 0},
        "nodataTransparentForGrids": false, "regex": "", "accessLevelId": 0, "values": []})");
    // 3 and -1 are the nearest values outside the accepted levels 0 to 2.
    for (int level : {3, -1, 1000}) {
        SCOPED_TRACE(level);
        payload["accessLevelId"] = level;
        EXPECT_EQ(commands.error("add_colormap", login_of(server), payload),
                  "Invalid access level id " + std::to_string(level) + ".");
    }
    // Checked before the faults below, whose requests do go out to the server.
    EXPECT_TRUE(writes(server).empty());

    // The loop leaves 1000 in the payload; without this reset the next cases would still carry an
    // invalid level.
    payload["accessLevelId"] = 0;
    // An interval without its color fits neither intervals nor quanta, so the arguments cannot be
    // decoded.
    payload["values"] = Json::parse(R"([{"toValue": 1}])");
    EXPECT_EQ(commands.error("add_colormap", login_of(server), payload),
              "invalid args `payload` for command `add_colormap`: data did not match any variant of untagged enum "
              "ColormapValues");
    // An empty list decodes, so this payload gets as far as the create request and meets the fault
    // there.
    payload["values"] = Json::array();
    server.add_fault(refusal(kCreate));
    EXPECT_EQ(commands.error("add_colormap", login_of(server), payload), kRefusedText);
    // The server's own refusal: names are unique.
    payload["label"] = "Depth";
    EXPECT_EQ(commands.error("add_colormap", login_of(server), payload),
              "code: 'Some entity that we attempted to create already exists', message: \"Colour map Depth already "
              "exists\"");
    // Still 61, 62 and 64: neither the injected refusal nor the duplicate name left a map behind.
    EXPECT_EQ(server.dump().at("colormaps").size(), 3u);
}

// UpdateColormap carries the whole map, not a difference. Whatever the payload leaves out must
// therefore be filled in from the read that comes first, or the update would wipe it.
TEST(ColormapCommands, EditWritesBackWhatItDoesNotChange) {
    test_server::TestServer server(destination());
    Commands commands;
    EXPECT_EQ(commands.value("edit_colormap", login_of(server), Json{{"id", 61}}), Json());
    auto sent = requests(server, kUpdate);
    // Zero values are absent from the request: the second interval has no to_value because its
    // bound is 0, and its colour has no b. The first colour, pure blue, is just b.
    ASSERT_EQ(sent.size(), 1u);
    // Everything as read, interval labels included, ids 0 (left out).
    EXPECT_EQ(sent[0], Json::parse(R"({"id": "61", "name": "Depth", "nodata_color": {"r": 0.5, "g": 0.5, "b": 0.5},
        "matcher": "depth.*", "nodata_is_transparent": true,
        "segments": [{"to_value": -1000, "to_color": {"b": 1}, "label": "deep"},
                     {"to_color": {"r": 1, "g": 1}, "label": "shallow"}]})"));

    // Every field given: each replaces the stored one; discrete values for
    // a continuous map go as quanta only.
    Json payload = Json::parse(R"({"id": 62, "type": "Continuous", "newLabel": "Porosity v2",
        "newNodataColor": {"r": 1, "g": 1, "b": 1}, "newNodataTransparentForGrids": true, "newRegex": "phi",
        "newAccessLevelId": 2,
        "newValues": [{"label": "b", "value": "x", "color": {"r": 0, "g": 0, "b": 1}, "order": 5},
                      {"label": "a", "value": "x", "color": {"r": 0, "g": 1, "b": 0}, "order": 5}]})");
    // The payload says Continuous, but its values have value and order, so here too the shape
    // decides and quanta are sent.
    EXPECT_EQ(commands.value("edit_colormap", login_of(server), payload), Json());
    Json stored = stored_map(server, 62);
    EXPECT_EQ(stored.at("colormap").at("name"), "Porosity v2");
    EXPECT_EQ(stored.at("colormap").at("regex"), "phi");
    EXPECT_EQ(stored.at("colormap").at("web_access_level"), "WebAccessLevelProto_Private");
    EXPECT_EQ(stored.at("colormap").at("nodata_is_transparent"), true);
    // The old intervals must not survive next to the quanta, or the stored map would hold both
    // kinds.
    EXPECT_FALSE(stored.contains("segments"));
    ASSERT_EQ(stored.at("quanta").size(), 2u);
    // Both entries have value "x" and order 5, so only the labels show their order: b stays before
    // a, as sent.
    EXPECT_EQ(stored.at("quanta")[0].at("label"), "b");
    EXPECT_EQ(stored.at("quanta")[1].at("label"), "a");

}

// The listing carries no interval labels, so neither do the intervals of an
// edit built from it: each keeps the label of the stored interval with its
// upper bound (repeated bounds in their order), and a new bound has none.
TEST(ColormapCommands, EditOfContinuousValuesKeepsTheStoredIntervalLabels) {
    // One edit of map 61, whose stored intervals are -1000 "deep" and 0 "shallow".
    struct Case {
        const char* name;
        const char* new_values;
        std::vector<std::string> labels;  // per segment sent; "" = no label
    };
    // Labels are matched by upper bound, not by position. With -1000, -500, 3 only the first bound
    // is stored, so the result is deep and two without label: moving 0 to 3 loses "shallow". With
    // 0, -1000 the labels swap along with the bounds. With 0, 0 the first takes "shallow", and as
    // there is one stored interval with that bound, the second gets nothing.
    const Case cases[] = {
        {"same bounds, new colours", R"([{"toValue": -1000, "color": {"r": 1, "g": 0, "b": 0}},
                                          {"toValue": 0, "color": {"r": 0, "g": 1, "b": 0}}])",
         {"deep", "shallow"}},
        {"an interval inserted, one moved", R"([{"toValue": -1000, "color": {"r": 1, "g": 0, "b": 0}},
                                                {"toValue": -500, "color": {"r": 0, "g": 0, "b": 0}},
                                                {"toValue": 3, "color": {"r": 0, "g": 1, "b": 0}}])",
         {"deep", "", ""}},
        {"order changed", R"([{"toValue": 0, "color": {"r": 1, "g": 0, "b": 0}},
                               {"toValue": -1000, "color": {"r": 0, "g": 1, "b": 0}}])",
         {"shallow", "deep"}},
        {"a bound repeated", R"([{"toValue": 0, "color": {"r": 1, "g": 0, "b": 0}},
                                  {"toValue": 0, "color": {"r": 0, "g": 1, "b": 0}}])",
         {"shallow", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case, because the edit overwrites the intervals and labels that
        // the next case starts from.
        test_server::TestServer server(destination());
        Commands commands;
        Json payload{{"id", 61}, {"newValues", Json::parse(c.new_values)}};
        ASSERT_EQ(commands.value("edit_colormap", login_of(server), payload), Json());
        auto sent = requests(server, kUpdate);
        ASSERT_EQ(sent.size(), 1u);
        const Json& segments = sent[0].at("segments");
        ASSERT_EQ(segments.size(), c.labels.size());
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            // value() turns an absent label into "", which is how the cases write an interval
            // without one.
            EXPECT_EQ(segments[i].value("label", ""), c.labels[i]) << "segment " << i;
        }
        // Held by value on purpose: stored_map returns a temporary, and a reference into it would
        // dangle after this line.
        const Json stored = stored_map(server, 61).at("segments");
        for (std::size_t i = 0; i < c.labels.size(); ++i) EXPECT_EQ(stored[i].value("label", ""), c.labels[i]);
    }
}

// The refusals are ordered by how far the edit gets: stopped by the client's check, then by the
// read, then by the update itself. Only the last may show up under kUpdate.
TEST(ColormapCommands, EditRefusalsSendNoUpdate) {
    test_server::TestServer server(destination());
    Commands commands;
    // Taken before any edit, to compare with the state after the refused update at the end.
    const Json before = stored_map(server, 61);
    for (int level : {3, -2}) {
        EXPECT_EQ(commands.error("edit_colormap", login_of(server), Json{{"id", 61}, {"newAccessLevelId", level}}),
                  "Invalid access level id " + std::to_string(level) + ".");
    }
    // The edit reads the map before it writes, so an unknown id already fails on that read, with
    // the server's own message.
    EXPECT_EQ(commands.error("edit_colormap", login_of(server), Json{{"id", 999}, {"newLabel", "x"}}),
              "code: 'Some requested entity was not found', message: \"Colour map 999 not found\"");
    server.add_fault(refusal(kGet));
    EXPECT_EQ(commands.error("edit_colormap", login_of(server), Json{{"id", 61}}), kRefusedText);
    // Covers all the edits above at once. It has to stand before the next fault, since that edit
    // does send an update.
    EXPECT_TRUE(server.journal(kUpdate).empty());

    server.add_fault(refusal(kUpdate));
    EXPECT_EQ(commands.error("edit_colormap", login_of(server), Json{{"id", 61}, {"newLabel", "x"}}), kRefusedText);
    // The update was sent and refused, so map 61 must be exactly as it was, its label included.
    EXPECT_EQ(stored_map(server, 61), before);
    EXPECT_EQ(commands.error("edit_colormap", unreachable_login(), Json{{"id", 61}}),
              connection_error(commands, unreachable_login()));
}

} // namespace
} // namespace dak::catalogue_tests
