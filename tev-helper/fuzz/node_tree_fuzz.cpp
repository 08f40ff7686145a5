// Fuzz target: model-tree descriptions as they come from files.
//
// The whole input is the JSON text. Besides "no crash, no sanitizer
// report", a tree that reads must only list children under names that
// the text itself holds, and reading the same bytes twice must agree.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tev_helper/node_tree.hpp"
#include "fuzz_target.hpp"

namespace node_tree_fuzz {

int test_one_input(const std::uint8_t* data, std::size_t size) {
    const std::span<const char> text(reinterpret_cast<const char*>(data), size);
    auto first = tev_helper::node_tree::read_node_tree(text);
    auto second = tev_helper::node_tree::read_node_tree(text);
    if (first.has_value() != second.has_value()) {
        std::abort();
    }
    if (!first) {
        if (first.error().message() != second.error().message()) {
            std::abort();
        }
        return 0;
    }
    if (*first != *second) {
        std::abort();
    }
    const std::string_view whole(text.data(), text.size());
    for (const auto& [parent, children] : *first) {
        // Names reach the tree only from the text (escapes aside: an empty
        // or escaped name is not looked for).
        if (!parent.empty() && parent.find('\\') == std::string::npos && parent.find('"') == std::string::npos &&
            whole.find(parent) == std::string_view::npos && whole.find('\\') == std::string_view::npos) {
            std::abort();
        }
        if (children.empty()) {
            std::abort();
        }
    }
    return 0;
}

} // namespace node_tree_fuzz

FERROX_FUZZ_TARGET(node_tree, node_tree_fuzz::test_one_input);
