#pragma once

// Registration of the catalogue commands: feature classes, Moma trees,
// colour maps and dynamic colour scales.

namespace dak::app {
class CommandRegistry;
}

namespace dak::commands {

// add_feature_class, edit_feature_class
void register_feature_class_commands(app::CommandRegistry& registry);
// list_moma_tree, add_moma_element, add_moma_link, edit_moma_element
void register_moma_commands(app::CommandRegistry& registry);
// list_colormaps, add_colormap, edit_colormap
void register_colormap_commands(app::CommandRegistry& registry);
// list_dynamic_colorscales, add_dynamic_colorscale, edit_dynamic_colorscale
void register_colorscale_commands(app::CommandRegistry& registry);
// add_feature, edit_feature
void register_feature_copy_commands(app::CommandRegistry& registry);

} // namespace dak::commands
