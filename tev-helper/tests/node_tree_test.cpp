/*
 * Checks which tree read_node_tree builds from each accepted form of a JSON model description, and
 * which text its error carries for each refused one. Both tests are tables of JSON texts passed
 * through one small helper that turns a string into the span the reader takes. An expected tree
 * maps an element's name to the names of its children; an element left without children has no
 * entry, so several valid inputs give an empty tree.
 */
#include "tev_helper/node_tree.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

namespace {

using tev_helper::node_tree::NodeTree;
using tev_helper::node_tree::read_node_tree;

// The span covers exactly the view's characters and copies nothing, so the text must live until
// the call returns; the string in each table row does.
tev_helper::Result<NodeTree> read(std::string_view text) {
    return read_node_tree(std::span<const char>(text.data(), text.size()));
}

TEST(NodeTree, Readings) {
    struct Case {
        const char* what;
        std::string json;
        NodeTree expected;
    };
    // Root Model (m) with the child element Sub (s). The text ends in a comma, so a case has to
    // add another item before it closes the list.
    const std::string model =
        R"({"abbr":"m","classType":"modelElementRoot","name":"Model"},)"
        R"({"abbr":"s","classType":"modelElement","name":"Sub","parent":"m"},)";
    // Parents refer to an abbr, while the tree is keyed by name. In the last case m1 and m2 are
    // both named M; A hangs on m1 and B on m2, and only M with B remains. With the parents
    // "m.scale1", "s", "m", the first is skipped and "s" is taken, so A stands under Sub and not
    // under Model as well.
    const Case cases[] = {
        {"empty list", "[]", {}},
        {"empty web document", R"({"moma":[],"other":1})", {}},
        {"web document in array form", R"([[{"abbr":"m","name":"M"},{"abbr":"f","classType":"feature","name":"F","parent":"m"}]])",
         {{"M", {"F"}}}},
        {"element with one feature child",
         R"([{"abbr":"m","name":"M"},{"abbr":"f","classType":"feature","name":"Fault","parent":["m"]}])",
         {{"M", {"Fault"}}}},
        {"parent as string or one-string list: same child",
         "[" + model + R"({"abbr":"a","classType":"feature","name":"A","parent":"s"},)"
                       R"({"abbr":"b","classType":"feature","name":"B","parent":["s"]}])",
         {{"Model", {"Sub"}}, {"Sub", {"A", "B"}}}},
        {"first usable parent only, .scale parents skipped",
         "[" + model + R"({"abbr":"a","classType":"feature","name":"A","parent":["m.scale1","s","m"]}])",
         {{"Model", {"Sub"}}, {"Sub", {"A"}}}},
        {".scale items are neither element nor child",
         R"([{"abbr":"m","name":"M"},{"abbr":"x.scale","name":"X","parent":"m"},{"abbr":"c","name":"C","parent":"x.scale"}])",
         {}},
        {"class types compared exactly",
         R"([{"abbr":"m","name":"M"},{"abbr":"a","classType":"Feature","name":"A","parent":"m"},)"
         R"({"abbr":"b","classType":"modelelement","name":"B","parent":"m"}])",
         {}},
        {"items in array form, other keys ignored",
         R"([["m","","M"],["f","feature","F",["m"]],{"abbr":"g","name":"G","parent":"m","colour":"red"}])",
         {{"M", {"F", "G"}}}},
        {"later element of the same name replaces the earlier",
         R"([{"abbr":"m1","name":"M"},{"abbr":"m2","name":"M"},{"abbr":"a","name":"A","parent":"m1"},)"
         R"({"abbr":"b","name":"B","parent":"m2"}])",
         {{"M", {"B"}}, }},
    };
    for (const auto& c : cases) {
        auto tree = read(c.json);
        // A refused row ends the test here, because the next line dereferences the tree.
        ASSERT_TRUE(tree) << c.what << ": " << tree.error().full();
        EXPECT_EQ(*tree, c.expected) << c.what;
    }
    // An absent description is no error: it gives an empty tree, as an empty list does.
    auto none = read_node_tree(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(NodeTree, RefusedDescriptions) {
    struct Case {
        const char* what;
        std::string json;
        const char* message_part;
    };
    // For "[{" the expected column 3 is the place just past its two characters, counted from 1.
    const Case cases[] = {
        // A plain list that fails as a list is read again as a web document in
        // array form, and that reading's error is the one returned.
        {"parent a number", R"([{"abbr":"a","name":"A","parent":5}])", "expected a sequence"},
        {"moma parent a number", R"({"moma":[{"abbr":"a","name":"A","parent":5}]})", "A string or sequence of strings"},
        {"moma parent list with a number", R"({"moma":[{"abbr":"a","name":"A","parent":["m",5]}]})",
         "A string or sequence of strings"},
        {"moma item without name", R"({"moma":[{"abbr":"a"}]})", "missing field `name`"},
        {"moma item without abbr", R"({"moma":[{"name":"A"}]})", "missing field `abbr`"},
        {"moma item of three values, one a number", R"({"moma":[["a",1,"A"]]})", "expected a string"},
        {"missing moma", R"({"items":[]})", "missing field `moma`"},
        {"moma twice", R"({"moma":[],"moma":[]})", "duplicate field `moma`"},
        {"key twice in an item", R"([{"abbr":"a","abbr":"b","name":"A"}])", "duplicate field `abbr`"},
        {"no JSON", "[{", "line 1, column 3"},
        {"trailing text", "[] x", "line 1"},
        {"a number", "7", "struct PartialWebJson"},
    };
    for (const auto& c : cases) {
        auto tree = read(c.json);
        // A row that is accepted ends the test here, before error() is called on a result that
        // holds a tree.
        ASSERT_FALSE(tree) << c.what;
        EXPECT_NE(tree.error().full().find(c.message_part), std::string::npos) << c.what << ": " << tree.error().full();
    }
}

} // namespace
