#pragma once

// The model tree of a storage model: which sub-elements and features hang
// under each model element, read from the flat JSON list of items that
// name their parents (alone, or as the `moma` list of a web-viewer
// document).

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "tev_helper/error.hpp"

namespace tev_helper::node_tree {

struct FeatureJsonItem {
    std::string abbr;
    std::string class_type; // JSON key "classType"
    std::string name;
    std::vector<std::string> parent;

    friend bool operator==(const FeatureJsonItem&, const FeatureJsonItem&) = default;
};

// Element name → names of its direct children, in the order of the
// description. Elements without children have no entry.
using NodeTree = std::unordered_map<std::string, std::vector<std::string>>;

// No text: an empty tree. Otherwise the text is read as a JSON array of
// items, else as a web-viewer document; the error of the second reading is
// the one returned.
Result<NodeTree> read_node_tree(std::optional<std::span<const char>> json);

NodeTree build_node_tree(const std::vector<FeatureJsonItem>& items);

} // namespace tev_helper::node_tree
