#include "dak/app/commands.hpp"

#include "dak/app/registry.hpp"
#include "catalogue_commands.hpp"
#include "feature_tree.hpp"
#include "login_owners.hpp"
#include "query_filters.hpp"
#include "srs.hpp"

namespace dak::app {

void register_command_bodies(CommandRegistry& registry) {
    // Each file registers its bodies with add_login_command or
    // add_login_payload_command (command_support.hpp), which read the
    // arguments in table order and turn the body's result into the answer.
    commands::register_login_owner_commands(registry);
    commands::register_srs_commands(registry);
    commands::register_query_filter_commands(registry);
    commands::register_feature_tree_commands(registry);
    commands::register_feature_class_commands(registry);
    commands::register_moma_commands(registry);
    commands::register_colormap_commands(registry);
    commands::register_colorscale_commands(registry);
    commands::register_feature_copy_commands(registry);
}

} // namespace dak::app
