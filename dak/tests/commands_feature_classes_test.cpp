// add_feature_class and edit_feature_class through the dispatch against the
// destination test server: what the server holds afterwards, the requests it
// saw, and that a refused payload changes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "catalogue_commands_support.hpp"

namespace dak::catalogue_tests {
namespace {

// The class of `id` as the server holds it, or null.
Json stored_class(test_server::TestServer& server, std::int64_t id) {
    // The dump is kept in a named local because the loop walks references into it; looping over a
    // member of the temporary could leave those references dangling.
    const Json dump = server.dump();
    for (const auto& c : dump.at("featureClasses")) {
        // The dump writes a class id as decimal text, 15 as "15". A JSON string never equals a
        // JSON number, so the id is turned into text before the comparison.
        if (c.at("id") == std::to_string(id)) return c;
    }
    // A missing class gives null rather than an exception. A later at() on that null throws, which
    // is why a caller that expects the class checks for null first.
    return Json();
}

// Keeps the order and the duplicates of the list, so a comparison with a fixed vector also checks
// the sequence. An entry without a name makes at() throw and fails the test.
std::vector<std::string> names_of(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.at("name"));
    return out;
}

// The first entry of that name wins, which matters after an edit, when a class can hold two
// attributes called "oname". A missing name gives null.
Json attribute(const Json& cls, const std::string& name) {
    // A class without the list is treated like one with an empty list, but cls itself has to be an
    // object, since value() throws on null.
    for (const auto& a : cls.value("feature_attribute_descriptions", Json::array())) {
        if (a.at("name") == name) return a;
    }
    return Json();
}

// Parsed anew on each call, so a test can change its copy without touching the next one. The
// entries differ on purpose: "age" has an alias without a level, "seen" has neither, "well"
// belongs to the sub-feature kind "Sticks", and level 0 on "porosity" checks that zero counts as a
// level that was given.
Json new_class_payload() {
    return Json::parse(R"({
        "name": "Faults copy", "owner": "hydro_pool", "srsId": 2, "featureType": "Tin",
        "zAxisDomain": "Time", "tags": ["Default", "SHPCollection", "TexturedGeometry"],
        "objectProperties": [
            {"id": 100, "name": "throw", "type": "Double", "isConstrained": false, "alias": "Throw [m]", "accessLevelId": 1, "ordering": 1},
            {"name": "age", "type": "Text", "alias": "Age"},
            {"name": "well", "type": "Long", "subFeatureKind": "Sticks", "alias": "Well no.", "accessLevelId": 2},
            {"name": "seen", "type": "Timestamp"}
        ],
        "simplexProperties": [
            {"name": "porosity", "type": "Double", "alignment": "Vertex", "alias": "Phi", "accessLevelId": 0},
            {"name": "zone", "type": "VecFloat", "alignment": "Cell"}
        ],
        "subFeatureKinds": [{"name": "Sticks", "featureType": "Multilinestring", "isRequired": true, "allowImage": false}]
    })");
}

// Creates the class once and checks it from two sides: the dump shows what the storage made of it,
// and the journalled request shows how the payload's words were translated before they were sent.
TEST(FeatureClassCommands, AddCreatesTheClassWithItsColumnsTagsAndAliases) {
    test_server::TestServer server(destination());
    Commands commands;
    Json id = commands.value("add_feature_class", login_of(server), new_class_payload());
    // The answer is the new class's id as a bare integer. The check has to stop the test on
    // failure, because the lookup below converts the answer to a number.
    ASSERT_TRUE(id.is_number_integer()) << id;

    Json cls = stored_class(server, id.get<std::int64_t>());
    ASSERT_FALSE(cls.is_null());
    EXPECT_EQ(cls.at("name"), "Faults copy");
    // The payload names the owner, "hydro_pool"; the id 12 shows that the name was looked up
    // before the class was sent.
    EXPECT_EQ(cls.at("owner").at("id"), 12);
    EXPECT_EQ(cls.at("srs").at("id"), 2);
    EXPECT_EQ(cls.at("type"), "FeatureType_Tin");
    EXPECT_EQ(cls.at("coordinatesystem"), 2);
    // Three tags go in and two come out: "Default" has no counterpart in the stored list, and the
    // other two keep their order.
    EXPECT_EQ(cls.at("tags"), Json::array({"FeatureClassTag_ShpCollection", "FeatureClassTag_TexturedGeometry"}));
    // "well" is missing here because it names a sub-feature kind. The last three names are not in
    // the payload; they follow the three that were sent.
    EXPECT_EQ(names_of(cls.at("feature_attribute_descriptions")),
              (std::vector<std::string>{"throw", "age", "seen", "Color", "model_feature", "oname"}));
    // The payload's "Timestamp" is spelled TimeStamp in the attribute enumeration, while the
    // property enumeration, checked in the edit test, writes Timestamp.
    EXPECT_EQ(attribute(cls, "seen").at("type"), "AttributeDataTypeProto_TimeStamp");
    EXPECT_EQ(names_of(cls.at("feature_property_descriptions")), (std::vector<std::string>{"porosity", "zone"}));
    // The size is asserted first because the next check indexes entry 0.
    ASSERT_EQ(cls.at("sub_feature_attribute_descriptions").size(), 1u);
    EXPECT_EQ(names_of(cls.at("sub_feature_attribute_descriptions")[0].at("feature_attribute_descriptions")),
              std::vector<std::string>{"well"});

    // Aliases only where both alias and level came: throw, well, porosity.
    std::vector<std::string> aliases;
    for (const auto& a : cls.at("attributeAliases")) aliases.push_back(a.at("alias"));
    // Sorting frees the check from the order in which the dump lists the aliases. "Age" must not
    // appear, since its entry came without an access level.
    std::sort(aliases.begin(), aliases.end());
    EXPECT_EQ(aliases, (std::vector<std::string>{"Throw [m]", "Well no."}));
    ASSERT_EQ(cls.at("propertyAliases").size(), 1u);
    EXPECT_EQ(cls.at("propertyAliases")[0].at("alias"), "Phi");
    // Level 0 may be left out of the dump as a protocol default, so a missing field counts as
    // public; a field that is present has to say the same.
    EXPECT_EQ(cls.at("propertyAliases")[0].value("web_access_level", "WebAccessLevelProto_Public"),
              "WebAccessLevelProto_Public");

    auto sent = requests(server, "/TevStableFeatureClassApi/CreateFeatureClass");
    ASSERT_EQ(sent.size(), 1u);
    // The journalled request shows the translated words: "Multilinestring" becomes
    // FeatureType_MultiLine, "Cell" becomes Primitive, and "VecFloat" becomes VecFloat32.
    EXPECT_EQ(sent[0].at("subfeatures")[0].at("feature_type"), "FeatureType_MultiLine");
    EXPECT_EQ(sent[0].at("feature_properties")[1].at("alignment"), "FeaturePropertyKindProto_Primitive");
    EXPECT_EQ(sent[0].at("feature_properties")[1].at("type"), "PropertyDataTypeProto_VecFloat32");
}

// Each case spoils a fresh payload in one way and checks both the error and the calls made up to
// it. The server is shared by all cases, so one look at the dump after the loop covers them
// together.
TEST(FeatureClassCommands, AddRefusalsLeaveTheServerUnchanged) {
    test_server::TestServer server(destination());
    Commands commands;
    struct Case {
        std::string what;
        std::function<void(Json&)> change;
        std::string expected;
        // Whether the owner listing (a read) comes before the refusal.
        bool reads_owners;
    };
    // The levels -1, 3 and 7 are refused, while 0, 1 and 2 in the base payload pass. These
    // refusals come without the owner listing, so levels are checked before the owner is resolved.
    // The owner case differs in its first letter alone, which shows that names are matched by
    // exact case.
    const std::vector<Case> cases = {
        {"owner differing in case", [](Json& p) { p["owner"] = "Hydro_pool"; }, "Owner Hydro_pool not found.", true},
        {"attribute alias level 3",
         [](Json& p) { p["objectProperties"][3]["alias"] = "x", p["objectProperties"][3]["accessLevelId"] = 3; },
         "Invalid access level id 3.", false},
        {"property alias level -1", [](Json& p) { p["simplexProperties"][1]["alias"] = "z", p["simplexProperties"][1]["accessLevelId"] = -1; },
         "Invalid access level id -1.", false},
        {"level of an entry the class would not know",
         [](Json& p) {
             // The bad entry is appended behind four good ones and uses a name the storage adds by
             // itself. Its level is checked all the same, so the check runs over the list as it
             // was sent.
             p["objectProperties"].push_back(Json{{"name", "oname"}, {"type", "Text"}, {"alias", "N"}, {"accessLevelId", 7}});
         },
         "Invalid access level id 7.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the calls of the previous case would be counted with those of the current
        // one.
        server.clear_journal();
        Json payload = new_class_payload();
        c.change(payload);
        EXPECT_EQ(commands.error("add_feature_class", login_of(server), payload), c.expected);
        // The whole list is compared, so a create call following the owner listing would fail the
        // case as well.
        EXPECT_EQ(methods_called(server),
                  c.reads_owners ? std::vector<std::string>{"/TevStableUserApi/ListOwners"} : std::vector<std::string>{});
    }
    const Json dump = server.dump();
    // The base payload names its class "Faults copy" and no case changes that, so the name alone
    // reveals a class that slipped through.
    for (const auto& cls : dump.at("featureClasses")) EXPECT_NE(cls.at("name"), "Faults copy");
}

// Goes through the stages at which an add can fail, in the order the command meets them: its
// arguments, the connection, the creation of the class, and the aliases that follow it.
TEST(FeatureClassCommands, AddFailuresOfArgumentsConnectionAndServer) {
    test_server::TestServer server(destination());
    Commands commands;
    // Arguments are read before anything is opened.
    EXPECT_EQ(commands.call("add_feature_class", Json{{"login", login_of(server)}}).text,
              "invalid args `payload` for command `add_feature_class`: command add_feature_class missing required key payload");
    EXPECT_TRUE(server.journal().empty());

    // The expected text is obtained for the same unreachable login through a helper, so the test
    // does not fix the wording of the connection error.
    EXPECT_EQ(commands.error("add_feature_class", unreachable_login(), new_class_payload()),
              connection_error(commands, unreachable_login()));

    // The refusal is used up by a single call: the add further down creates its class although no
    // fault is cleared in between.
    server.add_fault(refusal("/TevStableFeatureClassApi/CreateFeatureClass"));
    EXPECT_EQ(commands.error("add_feature_class", login_of(server), new_class_payload()), kRefusedText);

    // A refused alias does not undo the class; the later aliases still come.
    server.clear_journal();
    server.add_fault(refusal("/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias"));
    Json id = commands.value("add_feature_class", login_of(server), new_class_payload());
    ASSERT_TRUE(id.is_number_integer());
    // Both attribute aliases, for "throw" and "well", were requested. The fault met the first
    // request, so one alias is stored below, and the property alias is not affected.
    EXPECT_EQ(server.journal("/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias").size(), 2u);
    Json cls = stored_class(server, id.get<std::int64_t>());
    EXPECT_EQ(cls.at("attributeAliases").size(), 1u);
    EXPECT_EQ(cls.at("propertyAliases").size(), 1u);
}

// A catalogue add whose reply is lost after the server made the entry (the
// call ends OK without its message) says that the destination may hold it;
// a refusal by the server does not.
TEST(CatalogueAdds, ALostReplySaysTheDestinationMayHoldTheEntry) {
    struct Row {
        std::string command;
        Json payload;
        std::string method;
    };
    // Each row pairs a command with the method that makes its entry, because the reply has to be
    // lost on exactly that call and not on a read before it.
    const std::vector<Row> rows = {
        {"add_feature_class", new_class_payload(), "/TevStableFeatureClassApi/CreateFeatureClass"},
        {"add_moma_element", Json{{"label", "Lost"}, {"ownerId", 1}}, "/TevStableMomaApi/CreateElement"},
        {"add_colormap",
         Json::parse(R"({"label": "Lost", "type": "Discrete", "nodataColor": {"r": 0, "g": 0, "b": 0},
            "nodataTransparentForGrids": false, "regex": "", "accessLevelId": 2, "values": []})"),
         "/TevStableColorMapApi/CreateColormap"},
    };
    test_server::TestServer server(destination());
    Commands commands;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.command);
        // Faults are cleared before each half, so that a fault left from the row before cannot
        // decide the outcome.
        server.clear_faults();
        server.add_fault({{"method", row.method}, {"no_reply", true}});
        const std::string lost = commands.error(row.command, login_of(server), row.payload);
        // Only the ending is compared, since the beginning describes how the call itself failed.
        EXPECT_TRUE(lost.ends_with("; the destination may hold it: compare again")) << lost;
        server.clear_faults();
        server.add_fault(refusal(row.method));
        // The comparison is exact, so the refusal must come without the "may hold it" ending: a
        // refused call made no entry.
        EXPECT_EQ(commands.error(row.command, login_of(server), row.payload), kRefusedText);
    }
    // The entries whose reply was lost are there.
    const Json dump = server.dump();
    // The second call of the class row was refused, so a "Faults copy" in the dump can only come
    // from the call whose reply was lost.
    bool class_there = false;
    for (const auto& c : dump.at("featureClasses")) class_there = class_there || c.at("name") == "Faults copy";
    EXPECT_TRUE(class_there);
}

// Sends one payload that uses every kind of step and checks the order of the calls, the form of
// the requests and the resulting class. A second edit, with an empty list, checks that no step
// means no call.
TEST(FeatureClassCommands, EditAppliesEveryStepInItsOrder) {
    test_server::TestServer server(destination());
    Commands commands;
    // Class 15 "Faults": attributes throw 105, age 106, active 107; properties
    // porosity 108, facies 109; aliases on 105 and 108.
    Json payload = Json::parse(R"({
        "id": 15, "newName": "Faults", "newSrsId": 3,
        "newObjectProperties": [{"name": "color", "type": "Timestamp", "alias": "never sent", "accessLevelId": 9, "ordering": 4},
                                {"name": "throw", "type": "Long"}],
        "newSimplexProperties": [{"name": "model_feature", "type": "Timestamp", "alignment": "Cell"}],
        "renObjectProperties": [{"id": 106, "name": "age", "newName": "oname"}],
        "renSimplexProperties": [{"id": 109, "name": "whatever", "newName": "lithology"}],
        "delObjectProperties": [{"id": 105, "name": "throw"}],
        "delSimplexProperties": [108],
        "addUpdObjectPropertyAliases": [{"id": 107, "name": "active", "alias": "Active?", "accessLevelId": 2}],
        "addUpdSimplexPropertyAliases": [{"id": 109, "alias": "Lithology", "accessLevelId": 1}],
        "delObjectPropertyAliases": [105],
        "delSimplexPropertyAliases": [108]
    })");
    // The payload's newName repeats the present name and is still sent as a rename. The level 9 on
    // the new attribute is not refused, because a new attribute's alias and level are not used.
    // The answer is the id that was edited.
    EXPECT_EQ(commands.value("edit_feature_class", login_of(server), payload), 15);

    // Additions run before renames and deletions, so for a while the class holds two attributes
    // named "throw". The deletion goes by id 105 and takes the old one, and the new one of type
    // Long stays.
    EXPECT_EQ(methods_called(server), (std::vector<std::string>{
                                          "/TevStableFeatureClassApi/RenameFeatureClass",
                                          "/TevStableFeatureAttributeApi/AddFeatureAttribute",
                                          "/TevStableFeatureAttributeApi/AddFeatureAttribute",
                                          "/TevStableFeaturePropertyApi/AddFeatureProperty",
                                          "/TevStableFeatureAttributeApi/RenameFeatureAttribute",
                                          "/TevStableFeaturePropertyApi/RenameFeatureProperty",
                                          "/TevStableFeatureAttributeApi/DeleteFeatureAttribute",
                                          "/TevStableFeaturePropertyApi/DeleteFeatureProperty",
                                          "/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias",
                                          "/TevStableFeaturePropertyApi/CreateUpdatePropertyAlias",
                                          "/TevStableFeatureAttributeApi/DeleteFeatureAttributeAlias",
                                          "/TevStableFeaturePropertyApi/DeleteFeaturePropertyAlias",
                                      }));
    // A new attribute goes without its alias and level; Timestamp is 6 for
    // an attribute and 9 for a property.
    auto added = requests(server, "/TevStableFeatureAttributeApi/AddFeatureAttribute");
    EXPECT_EQ(added[0].at("attribute").at("type"), "AttributeDataTypeProto_TimeStamp");
    EXPECT_EQ(added[0].at("attribute").at("ordering"), 4);
    // The entry has no isConstrained key, and the request then carries no constraint field at all,
    // not one set to false.
    EXPECT_FALSE(added[0].at("attribute").contains("constraint"));
    auto prop = requests(server, "/TevStableFeaturePropertyApi/AddFeatureProperty");
    EXPECT_EQ(prop[0].at("property").at("type"), "PropertyDataTypeProto_Timestamp");
    EXPECT_EQ(prop[0].at("property").at("alignment"), "FeaturePropertyKindProto_Primitive");

    Json cls = stored_class(server, 15);
    // newSrsId 3 leads to none of the calls listed above, and the class keeps its reference system
    // 1.
    EXPECT_EQ(cls.at("srs").at("id"), 1);
    // The class keeps the attributes the storage gave it; "age" renamed to
    // "oname" stands beside the storage's own.
    EXPECT_EQ(names_of(cls.at("feature_attribute_descriptions")),
              (std::vector<std::string>{"oname", "active", "oname", "Color", "model_feature", "color", "throw"}));
    // Integer is the protocol's 0, which the dump leaves out.
    EXPECT_FALSE(attribute(cls, "throw").contains("type"));
    // The rename entry gives "whatever" as the current name, yet 109 becomes "lithology": the id
    // decides. "model_feature" is accepted here because it is reserved as an attribute name, not
    // as a property name.
    EXPECT_EQ(names_of(cls.at("feature_property_descriptions")),
              (std::vector<std::string>{"lithology", "model_feature"}));
    // The aliases on 105 and 108 are gone, and those set on 107 and 109 remain.
    ASSERT_EQ(cls.at("attributeAliases").size(), 1u);
    EXPECT_EQ(cls.at("attributeAliases")[0].at("alias"), "Active?");
    EXPECT_EQ(cls.at("attributeAliases")[0].at("web_access_level"), "WebAccessLevelProto_Private");
    ASSERT_EQ(cls.at("propertyAliases").size(), 1u);
    EXPECT_EQ(cls.at("propertyAliases")[0].at("alias"), "Lithology");

    // Only an id: connects, changes nothing, answers the id.
    server.clear_journal();
    EXPECT_EQ(commands.value("edit_feature_class", login_of(server), Json{{"id", 15}, {"newObjectProperties", Json::array()}}),
              15);
    EXPECT_TRUE(methods_called(server).empty());
}

// The whole payload is checked before the first call. Otherwise a bad entry late in the payload
// would leave the class half edited, since the steps are separate calls without a common rollback.
TEST(FeatureClassCommands, EditRefusalsComeBeforeAnyChange) {
    test_server::TestServer server(destination());
    Commands commands;
    // Taken before the first case and compared as a whole after the last, so a change to any field
    // of the class shows up.
    const Json before = stored_class(server, 15);
    struct Case {
        Json payload;
        std::string expected;
    };
    // Each refused entry stands behind entries that alone would be applied.
    const Case cases[] = {
        {Json::parse(R"({"id": 15, "newName": "Renamed", "newObjectProperties": [{"name": "x", "type": "Long"}, {"name": "Color", "type": "Text"}]})"),
         "Color is a default attribute and cannot be manually added."},
        {Json::parse(R"({"id": 15, "newSimplexProperties": [{"name": "p", "type": "Long", "alignment": "Vertex"}], "renObjectProperties": [{"id": 106, "name": "oname", "newName": "n"}]})"),
         "oname is a default attribute and cannot be renamed."},
        {Json::parse(R"({"id": 15, "delSimplexProperties": [108], "delObjectProperties": [{"id": 106, "name": "model_feature"}]})"),
         "model_feature is a default attribute and cannot be deleted."},
        {Json::parse(R"({"id": 15, "delObjectProperties": [{"id": 106, "name": "age"}], "addUpdObjectPropertyAliases": [{"id": 106, "alias": "a", "accessLevelId": 0}, {"id": 107, "alias": "b", "accessLevelId": 3}]})"),
         "Invalid access level id 3."},
        {Json::parse(R"({"id": 15, "addUpdObjectPropertyAliases": [{"id": 106, "alias": "a", "accessLevelId": 0}], "addUpdSimplexPropertyAliases": [{"id": 108, "alias": "b", "accessLevelId": -1}]})"),
         "Invalid access level id -1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        server.clear_journal();
        EXPECT_EQ(commands.error("edit_feature_class", login_of(server), c.payload), c.expected);
        // In the first case the rename and the property "x" are valid and come first in the order
        // of steps; an empty list proves that they were held back too.
        EXPECT_TRUE(methods_called(server).empty());
    }
    EXPECT_EQ(stored_class(server, 15), before);

    // Without an id there is no class to edit. The test requires failure and leaves the wording
    // open.
    EXPECT_EQ(commands.call("edit_feature_class", Json{{"login", login_of(server)}, {"payload", Json{{"newName", "x"}}}}).ok,
              false);
    // The payload asks for no change, yet the command fails: the connection is opened even when
    // there is nothing to do.
    EXPECT_EQ(commands.error("edit_feature_class", unreachable_login(), Json{{"id", 15}}),
              connection_error(commands, unreachable_login()));
}

// Checks that a remote failure in mid-edit ends the edit, undoes nothing, and is logged with the
// number of steps already applied.
TEST(FeatureClassCommands, EditStopsAtTheFirstRemoteFailureAndKeepsWhatWasDone) {
    test_server::TestServer server(destination());
    Commands commands;
    Warnings warnings;
    // The third of five new properties names a sub-feature kind the class
    // does not have: the first two stay, nothing after the third is tried.
    Json props = Json::array();
    // All five have the same valid shape, so the one change below is the only reason for the
    // failure.
    for (const char* n : {"p1", "p2", "p3", "p4", "p5"}) {
        props.push_back(Json{{"name", n}, {"type", "Float"}, {"alignment", "Vertex"}});
    }
    props[2]["subFeatureKind"] = "Missing";
    // Braces around a single number build a one-element array, which the deletion lists need. Both
    // deletions come after the additions in the order of steps, so neither may be reached.
    Json payload{{"id", 15},
                 {"newName", "Faults (edited)"},
                 {"newSimplexProperties", props},
                 {"delSimplexProperties", Json{108}},
                 {"delObjectPropertyAliases", Json{105}}};
    // The server's message already uses the new class name, which shows that the rename had taken
    // effect.
    EXPECT_EQ(commands.error("edit_feature_class", login_of(server), payload),
              "code: 'Client specified an invalid argument', message: \"Unknown sub-feature kind Missing in Faults (edited)\"");
    EXPECT_EQ(methods_called(server), (std::vector<std::string>{"/TevStableFeatureClassApi/RenameFeatureClass",
                                                                "/TevStableFeaturePropertyApi/AddFeatureProperty",
                                                                "/TevStableFeaturePropertyApi/AddFeatureProperty",
                                                                "/TevStableFeaturePropertyApi/AddFeatureProperty"}));
    Json cls = stored_class(server, 15);
    EXPECT_EQ(cls.at("name"), "Faults (edited)");
    // "porosity" is property 108, whose deletion was never reached; "p1" and "p2" stay from before
    // the failure.
    EXPECT_EQ(names_of(cls.at("feature_property_descriptions")),
              (std::vector<std::string>{"porosity", "facies", "p1", "p2"}));
    EXPECT_EQ(cls.at("attributeAliases").size(), 1u);
    auto logged = warnings.of("dak::edit_feature_class");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(*logged[0].field("method"), "AddFeatureProperty");
    // Three steps had succeeded: the rename, "p1" and "p2". The failed call is not counted.
    EXPECT_EQ(*logged[0].field("applied"), "3");

    // A refusal of the very first call changes nothing and logs nothing.
    server.clear_journal();
    server.add_fault(refusal("/TevStableFeatureClassApi/RenameFeatureClass"));
    EXPECT_EQ(commands.error("edit_feature_class", login_of(server), Json{{"id", 15}, {"newName", "Other"}, {"delSimplexProperties", Json{108}}}),
              kRefusedText);
    EXPECT_EQ(methods_called(server), std::vector<std::string>{"/TevStableFeatureClassApi/RenameFeatureClass"});
    // The one entry is the warning from the edit above, so a failure with nothing applied adds
    // none.
    EXPECT_EQ(warnings.of("dak::edit_feature_class").size(), 1u);
}

} // namespace
} // namespace dak::catalogue_tests
