// Moma operations of the stable client against the test storage server:
// elements, links, children of a link, the element listing, and the walk
// over a whole tree.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stable_api_support.hpp"
#include "tev3_api/stable_api/moma.hpp"

namespace stable_api_moma_test {
namespace {

using namespace tev3_api;
using namespace tev3_api::stable_api;
using tev3_api::testing::StableEnv;
using nlohmann::json;
using moma_api::types::TargetType;

const char* kMoma = "/TevStableMomaApi/";

std::string path(const char* method) { return std::string(kMoma) + method; }

TEST(StableMoma, ElementsLinksAndChildren) {
    StableEnv env;
    auto element = env.run(create_element(env.api(), "Basin", 3));
    ASSERT_TRUE(element) << element.error().full();
    EXPECT_EQ(element->label, "Basin");
    EXPECT_EQ(element->owner_id, 3);
    EXPECT_GT(element->id, 0);

    // Parent 0 and rank 0 are not written; a rank of 0 lets the server put
    // the link after its siblings.
    auto link = env.run(create_link_adjacency(env.api(), 0, element->id, 0, 3, TargetType::Element));
    ASSERT_TRUE(link) << link.error().full();
    EXPECT_EQ(link->ref_id, element->id);
    EXPECT_EQ(link->parent_id, 0);
    EXPECT_EQ(link->owner_id, 3);
    EXPECT_EQ(link->target_type, TargetType::Element);
    auto sent = env.calls(path("CreateLinkAdjacency"))[0]["requests"][0];
    EXPECT_FALSE(sent.contains("parent_id"));
    EXPECT_FALSE(sent.contains("sibling_rank"));
    EXPECT_FALSE(sent.contains("target_type"));

    auto feature_link = env.run(create_link_adjacency(env.api(), link->id, 1000, 4, 3, TargetType::Feature));
    ASSERT_TRUE(feature_link) << feature_link.error().full();
    EXPECT_EQ(feature_link->target_type, TargetType::Feature);
    EXPECT_EQ(feature_link->sibling_rank, 4);

    EXPECT_TRUE(env.run(rename_element(env.api(), "Basin West", element->id)));
    auto children = env.run(get_all_child_element_infos_for_node_link(env.api(), 0));
    ASSERT_TRUE(children) << children.error().full();
    bool found = false;
    for (const auto& c : children->element_children) {
        if (c.link.id == link->id) {
            found = true;
            EXPECT_EQ(c.label, "Basin West");
            EXPECT_EQ(c.id, element->id);
            EXPECT_EQ(c.child_count, 1);
        }
    }
    EXPECT_TRUE(found);
    auto below = env.run(get_all_child_element_infos_for_node_link(env.api(), link->id));
    ASSERT_TRUE(below) << below.error().full();
    EXPECT_TRUE(below->element_children.empty());
    ASSERT_EQ(below->feature_children.size(), 1u);
    EXPECT_EQ(below->feature_children[0].feature.id, 1000);
    EXPECT_EQ(below->feature_children[0].feature.name, "Fault A");
    EXPECT_EQ(below->feature_children[0].feature_class.id, 10);
    EXPECT_EQ(below->feature_children[0].link, *feature_link);

    auto elements = env.run(list_elements(env.api()));
    ASSERT_TRUE(elements) << elements.error().full();
    ASSERT_FALSE(elements->empty());
    EXPECT_EQ(elements->back().label, "Basin West");
    EXPECT_EQ(elements->back().parent_count, 1);
    // The filter is forwarded, written also when it is 0.
    EXPECT_FALSE(env.calls(path("ListElements"))[0]["requests"][0].contains("filter_id"));
    ASSERT_TRUE(env.run(list_elements(env.api(), 0)));
    EXPECT_EQ(env.calls(path("ListElements"))[1]["requests"][0]["filter_id"], 0);

    // What the server refuses comes back as its status, unchanged.
    auto missing = env.run(rename_element(env.api(), "x", 424242));
    ASSERT_FALSE(missing);
    ASSERT_NE(missing.error().status(), nullptr);
    EXPECT_EQ(missing.error().status()->code, tev_grpc::Code::NotFound);

    // An unknown target type never leaves the client.
    env.server().clear_journal();
    auto refused = env.run(create_link_adjacency(env.api(), 0, element->id, 0, 3, TargetType::Unknown));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Sending a Unknown value is not supported");
    EXPECT_TRUE(env.calls(path("CreateLinkAdjacency")).empty());
}

TEST(StableMoma, EmptyServer) {
    StableEnv env({.seed = ""});
    auto elements = env.run(list_elements(env.api()));
    ASSERT_TRUE(elements) << elements.error().full();
    EXPECT_TRUE(elements->empty());
    auto tree = env.run(walk_moma_tree(env.api()));
    ASSERT_TRUE(tree) << tree.error().full();
    EXPECT_TRUE(tree->elements.empty());
    EXPECT_TRUE(tree->links.empty());
    // The root is asked once, with an empty request.
    auto calls = env.calls(path("GetAllChildElementInfosForNodeLink"));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["request_sizes"][0], 0);
}

// A chain of elements `depth` levels deep below the demo tree, each level
// with a feature link and a leaf element beside the next link of the chain.
json deep_tree(int depth) {
    json elements = json::array();
    json links = json::array();
    for (int i = 1; i <= depth; ++i) {
        elements.push_back({{"id", 100000 + i}, {"body", {{"label", "level " + std::to_string(i)}, {"owner_id", 1}}}});
        elements.push_back({{"id", 200000 + i}, {"body", {{"label", "leaf \"" + std::to_string(i) + "\""}, {"owner_id", 2}}}});
        const int parent = i == 1 ? 0 : 300000 + i - 1;
        links.push_back({{"id", 300000 + i}, {"ref_id", 100000 + i}, {"target_type", "TargetType_Element"},
                         {"parent_id", parent}, {"owner_id", 1}, {"sibling_rank", i == 1 ? 9 : 1}});
        links.push_back({{"id", 400000 + i}, {"ref_id", 200000 + i}, {"target_type", "TargetType_Element"},
                         {"parent_id", parent}, {"owner_id", 2}, {"sibling_rank", i == 1 ? 10 : 2}});
        links.push_back({{"id", 500000 + i}, {"ref_id", 1000}, {"target_type", "TargetType_Feature"},
                         {"parent_id", 300000 + i}, {"owner_id", 1}, {"sibling_rank", 3}});
    }
    return {{"momaElements", elements}, {"momaLinks", links}};
}

TEST(StableMoma, WalkOfADeepTree) {
    constexpr int kDepth = 150;
    StableEnv env({.seed = "source", .seed_json = deep_tree(kDepth)});
    auto tree = env.run(walk_moma_tree(env.api()));
    ASSERT_TRUE(tree) << tree.error().full();

    EXPECT_EQ(tree->elements.size(), 3u + 2 * kDepth);
    // Breadth first; below one parent the feature links come first. The
    // chain's links in the walk's order:
    std::vector<std::int64_t> expected{300001, 400001};
    for (int i = 1; i <= kDepth; ++i) {
        expected.push_back(500000 + i);
        if (i < kDepth) {
            expected.push_back(300000 + i + 1);
            expected.push_back(400000 + i + 1);
        }
    }
    std::vector<std::int64_t> ours;
    std::map<std::int64_t, std::size_t> position;
    for (std::size_t i = 0; i < tree->links.size(); ++i) {
        const auto& l = tree->links[i];
        EXPECT_TRUE(position.emplace(l.id, i).second) << "link " << l.id << " listed twice";
        if (l.id >= 300000) ours.push_back(l.id);
    }
    EXPECT_EQ(ours, expected);
    // Every link comes after the link it hangs from.
    for (const auto& l : tree->links) {
        if (l.parent_id != 0) {
            ASSERT_TRUE(position.count(l.parent_id)) << l.id;
            EXPECT_LT(position[l.parent_id], position[l.id]) << l.id;
        }
    }
    EXPECT_EQ(tree->links.size(), 5u + 3 * kDepth);
    const auto& first = tree->links[position[500001]];
    EXPECT_EQ(first.target_type, TargetType::Feature);
    EXPECT_EQ(first.ref_id, 1000);
    EXPECT_EQ(first.parent_id, 300001);

    // One child call for the root and one for every element link reached,
    // leaves included; feature links are not asked.
    EXPECT_EQ(env.calls(path("GetAllChildElementInfosForNodeLink")).size(), 1u + 3u + 2 * kDepth);
}

TEST(StableMoma, WalkFailsWholeOrSkipsUnknownTargets) {
    StableEnv env({.seed = "source", .seed_json = deep_tree(20)});
    // A failing child call deep in the tree: the error, no partial tree.
    env.server().add_fault({{"method", path("GetAllChildElementInfosForNodeLink")},
                            {"code", 14},
                            {"message", "gone"},
                            {"skip", 30}});
    auto failed = env.run(walk_moma_tree(env.api()));
    ASSERT_FALSE(failed);
    ASSERT_NE(failed.error().status(), nullptr);
    EXPECT_EQ(failed.error().status()->message, "gone");
    EXPECT_EQ(env.calls(path("GetAllChildElementInfosForNodeLink")).size(), 31u);

    // A child of a target type the client does not know is left out and not
    // asked for its children; the warning is written once.
    env.server().clear_journal();
    tev3_api::testing::LogCapture log;
    env.break_reply(path("GetAllChildElementInfosForNodeLink"),
                    {{"element_children",
                      json::array({{{"element", {{"id", "5001"}, {"body", {{"label", "odd"}}}}},
                                    {"node_link", {{"id", "6001"}, {"ref_id", "5001"}, {"target_type", 7}}}}})}});
    auto tree = env.run(walk_moma_tree(env.api()));
    ASSERT_TRUE(tree) << tree.error().full();
    EXPECT_TRUE(tree->links.empty());
    EXPECT_FALSE(tree->elements.empty());
    EXPECT_EQ(env.calls(path("GetAllChildElementInfosForNodeLink")).size(), 1u);
    EXPECT_EQ(log.with_message("Unknown enum variant for TargetType").size(), 1u);
}

} // namespace
} // namespace stable_api_moma_test
