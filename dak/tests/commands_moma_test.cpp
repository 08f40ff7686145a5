// The Moma commands through the dispatch against the destination test
// server: the tree as the page gets it, and elements and links created and
// renamed on the server.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalogue_commands_support.hpp"

namespace dak::catalogue_tests {
namespace {

// The same constant picks the recorded requests out of the journal and aims a refusal at this
// method, so counting and failing always concern the same call.
const std::string kChildren = "/TevStableMomaApi/GetAllChildElementInfosForNodeLink";

// Looks at what the server holds, not at what a command answered. The dump writes ids as decimal
// text, so 5002 is turned into "5002" before comparing. An unknown id gives a null value, on which
// the callers' at("body") throws and fails the test.
Json stored_element(test_server::TestServer& server, std::int64_t id) {
    const Json dump = server.dump();
    for (const auto& e : dump.at("momaElements")) {
        if (e.at("id") == std::to_string(id)) return e;
    }
    return Json();
}

// Takes a fresh dump on each call, so a link created just before is already in it. As with
// elements, an unknown id gives a null value rather than an error here.
Json stored_link(test_server::TestServer& server, std::int64_t id) {
    const Json dump = server.dump();
    for (const auto& l : dump.at("momaLinks")) {
        if (l.at("id") == std::to_string(id)) return l;
    }
    return Json();
}

TEST(MomaCommands, ListAnswersElementsThenLinksBreadthFirst) {
    test_server::TestServer server(destination());
    Commands commands;
    Answer a = commands.call("list_moma_tree", Json{{"login", login_of(server)}});
    ASSERT_TRUE(a.ok) << a.text;
    // Root links by sibling rank; below each parent its feature links first.
    EXPECT_EQ(a.text,
              R"j({"elements":[{"id":5001,"label":"Region North","ownerId":1},{"id":5002,"label":"Block 7 (2019)","ownerId":1},)j"
              R"j({"id":5004,"label":"Archive","ownerId":4}],"linkAdjacencies":[)j"
              R"j({"id":6001,"targetId":5001,"targetType":"Element","parentId":0,"ownerId":1},)j"
              R"j({"id":6006,"targetId":5004,"targetType":"Element","parentId":0,"ownerId":4},)j"
              R"j({"id":6002,"targetId":5002,"targetType":"Element","parentId":0,"ownerId":1},)j"
              R"j({"id":6008,"targetId":1005,"targetType":"Feature","parentId":6001,"ownerId":1},)j"
              R"j({"id":6007,"targetId":4000,"targetType":"Feature","parentId":6006,"ownerId":4}]})j");
    // The root and each element link are asked once; feature links are not.
    std::vector<std::string> asked;
    // The request for the root carries no node_link_id, because a zero is left out of the message;
    // the default "0" makes it visible in the list.
    for (const auto& r : requests(server, kChildren)) asked.push_back(r.value("node_link_id", "0"));
    // This is the order of a queue: the root's answer yields 6001, 6006 and 6002, and each is then
    // asked in turn. Links 6008 and 6007, found under the first two, point to features and lead to
    // no further question.
    EXPECT_EQ(asked, (std::vector<std::string>{"0", "6001", "6006", "6002"}));
    EXPECT_TRUE(writes(server).empty());
}

TEST(MomaCommands, ListOfAnEmptyServerAndListFailures) {
    test_server::TestServer server({.seed = "", .tls = true});
    Commands commands;
    EXPECT_EQ(commands.call("list_moma_tree", Json{{"login", login_of(server)}}).text,
              R"({"elements":[],"linkAdjacencies":[]})");
    // Without a root link there is nothing to descend into, so the question for the root remains
    // the only one.
    EXPECT_EQ(server.journal(kChildren).size(), 1u);

    // A link whose target kind the client does not know is left out, with
    // everything below it.
    server.control("seed", Json::parse(R"({
        "owners": [{"id": 1, "name": "geo"}],
        "momaElements": [{"id": 10, "body": {"label": "Known", "owner_id": 1}},
                         {"id": 11, "body": {"label": "Odd", "owner_id": 1}},
                         {"id": 12, "body": {"label": "Below odd", "owner_id": 1}}],
        "momaLinks": [{"id": 20, "ref_id": 10, "target_type": "TargetType_Element", "parent_id": 0, "owner_id": 1, "sibling_rank": 1},
                      {"id": 21, "ref_id": 11, "target_type": 7, "parent_id": 0, "owner_id": 1, "sibling_rank": 2},
                      {"id": 22, "ref_id": 12, "target_type": "TargetType_Element", "parent_id": 21, "owner_id": 1, "sibling_rank": 1}]
    })"));
    Json tree = commands.value("list_moma_tree", login_of(server));
    // The elements come from a call of their own and not from the walk over the links, so "Odd"
    // and "Below odd" stay listed although no listed link leads to them.
    EXPECT_EQ(tree.at("elements").size(), 3u);
    // Link 21 is dropped for its target kind 7, and link 22 goes with it because its parent is 21.
    // Only link 20 remains.
    EXPECT_EQ(tree.at("linkAdjacencies"),
              Json::parse(R"([{"id":20,"targetId":10,"targetType":"Element","parentId":0,"ownerId":1}])"));

    // Any failed call fails the whole listing; no part of the tree is answered.
    server.add_fault(refusal(kChildren));
    // The listing is built from two kinds of call, the one for children and the one for elements;
    // each is refused once here, and either refusal must become the answer.
    EXPECT_EQ(commands.error("list_moma_tree", login_of(server)), kRefusedText);
    server.add_fault(refusal("/TevStableMomaApi/ListElements"));
    EXPECT_EQ(commands.error("list_moma_tree", login_of(server)), kRefusedText);
    EXPECT_EQ(commands.error("list_moma_tree", unreachable_login()), connection_error(commands, unreachable_login()));
}

TEST(MomaCommands, ElementsAndLinksAreCreatedAsSent) {
    test_server::TestServer server(destination());
    Commands commands;
    Json element = commands.value("add_moma_element", login_of(server), Json{{"label", "Block 9"}, {"ownerId", 12}});
    ASSERT_TRUE(element.is_number_integer());
    // Compares the whole stored body, so a field sent in addition would fail the test as well as a
    // wrong one. The page's ownerId arrives as owner_id.
    EXPECT_EQ(stored_element(server, element.get<std::int64_t>()).at("body"),
              Json::parse(R"({"label": "Block 9", "owner_id": 12})"));
    // No look-up by label: a second call makes a second element.
    Json again = commands.value("add_moma_element", login_of(server), Json{{"label", "Block 9"}, {"ownerId", 12}});
    EXPECT_NE(again, element);

    // At the root (parent 0 and kind Element travel as absent fields), then
    // a feature below the new link.
    Json root_link = commands.value("add_moma_link", login_of(server),
                                    Json{{"targetId", element}, {"targetType", "Element"}, {"parentId", 0}, {"ownerId", 12}});
    // The new id serves as parentId of the next link, so the test stops here if there is none.
    ASSERT_TRUE(root_link.is_number_integer());
    Json feature_link = commands.value("add_moma_link", login_of(server),
                                       Json{{"targetId", 1005}, {"targetType", "Feature"}, {"parentId", root_link}, {"ownerId", 1}});
    ASSERT_TRUE(feature_link.is_number_integer());

    auto sent = requests(server, "/TevStableMomaApi/CreateLinkAdjacency");
    // Guards the indexing below: sent[0] is the root link and sent[1] the feature link, in the
    // order of the calls.
    ASSERT_EQ(sent.size(), 2u);
    // Equality with the whole object also proves the absence of parent_id and target_type. Link
    // and element ids are 64-bit and travel as text in this JSON form, while the owner id stays a
    // number.
    EXPECT_EQ(sent[0], Json({{"ref_id", std::to_string(element.get<std::int64_t>())}, {"owner_id", 12}}));
    EXPECT_EQ(sent[1].at("parent_id"), std::to_string(root_link.get<std::int64_t>()));
    EXPECT_EQ(sent[1].at("target_type"), "TargetType_Feature");
    // No rank is sent, so the client does not choose the place of the new link among its siblings.
    EXPECT_FALSE(sent[1].contains("sibling_rank"));

    Json stored = stored_link(server, feature_link.get<std::int64_t>());
    EXPECT_EQ(stored.at("ref_id"), "1005");
    EXPECT_EQ(stored.at("parent_id"), std::to_string(root_link.get<std::int64_t>()));
    Json tree = commands.value("list_moma_tree", login_of(server));
    // The walk is breadth first, so links below the root links follow all of those, and this one
    // hangs from the root link added last. That puts it at the very end.
    EXPECT_EQ(tree.at("linkAdjacencies").back(),
              (Json{{"id", feature_link}, {"targetId", 1005}, {"targetType", "Feature"}, {"parentId", root_link}, {"ownerId", 1}}));
}

TEST(MomaCommands, RenameOnlyWhenANewLabelIsGiven) {
    test_server::TestServer server(destination());
    Commands commands;
    EXPECT_EQ(commands.value("edit_moma_element", login_of(server), Json{{"id", 5002}, {"newLabel", "Block 7"}}), Json());
    EXPECT_EQ(stored_element(server, 5002).at("body").at("label"), "Block 7");

    // Forgets the calls of the rename above, so that the checks after the loop see only what the
    // two payloads without a label caused.
    server.clear_journal();
    // A missing key and an explicit null mean the same: no new label was given. An empty text is
    // different and is tried further down.
    for (const Json& payload : {Json{{"id", 5002}}, Json{{"id", 5002}, {"newLabel", nullptr}}}) {
        EXPECT_EQ(commands.value("edit_moma_element", login_of(server), payload), Json());
    }
    // Connected (the compression query), but nothing renamed.
    EXPECT_FALSE(server.journal("/TevStableNetworkApi/GetCompressionConfig").empty());
    EXPECT_TRUE(methods_called(server).empty());
    // Connecting comes first, also with nothing to rename.
    EXPECT_EQ(commands.error("edit_moma_element", unreachable_login(), Json{{"id", 5002}}),
              connection_error(commands, unreachable_login()));

    // An empty label goes out as an absent field; the server refuses it.
    server.clear_journal();
    EXPECT_EQ(commands.error("edit_moma_element", login_of(server), Json{{"id", 5002}, {"newLabel", ""}}),
              "code: 'Client specified an invalid argument', message: \"An element needs a label\"");
    // One request went out, holding the id alone. The client does not stop an empty label itself;
    // it counts as given.
    EXPECT_EQ(requests(server, "/TevStableMomaApi/RenameElement"), (std::vector<Json>{Json{{"element_id", "5002"}}}));
}

TEST(MomaCommands, ArgumentAndServerFailures) {
    test_server::TestServer server(destination());
    Commands commands;
    struct Case {
        std::string command;
        Json payload;
        // Has two uses: in the first table it is the start of the expected error text, in the
        // second the path of the method to refuse.
        std::string expected_prefix;
    };
    // In order: a target kind that does not exist, an owner id beyond 32 bits (5000000000 is more
    // than 4294967295), a missing label and a missing element id.
    const Case bad_arguments[] = {
        {"add_moma_link", Json{{"targetId", 5001}, {"targetType", "Folder"}, {"parentId", 0}, {"ownerId", 1}},
         "invalid args `payload` for command `add_moma_link`: "},
        {"add_moma_link", Json{{"targetId", 5001}, {"targetType", "Element"}, {"parentId", 0}, {"ownerId", 5000000000LL}},
         "invalid args `payload` for command `add_moma_link`: "},
        {"add_moma_element", Json{{"ownerId", 1}}, "invalid args `payload` for command `add_moma_element`: "},
        {"edit_moma_element", Json{{"newLabel", "x"}}, "invalid args `payload` for command `edit_moma_element`: "},
    };
    for (const auto& c : bad_arguments) {
        SCOPED_TRACE(c.payload.dump());
        std::string text = commands.error(c.command, login_of(server), c.payload);
        // Searching backwards from position 0 can match only at the very start, so this tests the
        // prefix and leaves the detail after it open.
        EXPECT_EQ(text.rfind(c.expected_prefix, 0), 0u) << text;
    }
    // Nothing was opened for them.
    EXPECT_TRUE(server.journal().empty());

    // These payloads are all readable, so each command gets as far as its own call, and the
    // failure comes from the server or from the connection.
    const Case refused[] = {
        {"add_moma_element", Json{{"label", "New"}, {"ownerId", 1}}, "/TevStableMomaApi/CreateElement"},
        {"add_moma_link", Json{{"targetId", 5001}, {"targetType", "Element"}, {"parentId", 0}, {"ownerId", 1}},
         "/TevStableMomaApi/CreateLinkAdjacency"},
        {"edit_moma_element", Json{{"id", 5001}, {"newLabel", "x"}}, "/TevStableMomaApi/RenameElement"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.command);
        server.add_fault(refusal(c.expected_prefix));
        EXPECT_EQ(commands.error(c.command, login_of(server), c.payload), kRefusedText);
        EXPECT_EQ(commands.error(c.command, unreachable_login(), c.payload),
                  connection_error(commands, unreachable_login()));
    }
    // The server's own refusal reaches the page as its status.
    EXPECT_EQ(commands.error("add_moma_link", login_of(server),
                             Json{{"targetId", 5001}, {"targetType", "Element"}, {"parentId", 6008}, {"ownerId", 1}}),
              "code: 'The system is not in a state required for the operation's execution', message: \"A feature "
              "cannot have children\"");
    // Neither the refused rename nor the one that could not connect may have touched the label "x"
    // was meant to replace.
    EXPECT_EQ(stored_element(server, 5001).at("body").at("label"), "Region North");
}

} // namespace
} // namespace dak::catalogue_tests
