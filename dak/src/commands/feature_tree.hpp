#pragma once

// list_feature_tree and list_class_features.

namespace dak::app {
class CommandRegistry;
}

namespace dak::commands {

void register_feature_tree_commands(app::CommandRegistry& registry);

} // namespace dak::commands
