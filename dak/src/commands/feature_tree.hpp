#pragma once

// list_feature_tree.

namespace dak::app {
class CommandRegistry;
}

namespace dak::commands {

void register_feature_tree_commands(app::CommandRegistry& registry);

} // namespace dak::commands
