#include "dak/app/commands.hpp"

#include "dak/app/registry.hpp"
#include "catalogue_commands.hpp"
#include "feature_tree.hpp"
#include "login_owners.hpp"
#include "query_filters.hpp"
#include "srs.hpp"

namespace dak::app {

void register_command_bodies(CommandRegistry& registry) {
    // Each body is added here as it is written, for example
    //   registry.add("check_login", check_login::handler);
    // A handler reads its arguments with dak::records (read_login_args,
    // read_login_payload_args, read_copy_args) and returns the result as JSON
    // or an error; the dispatch frame does the rest.
    commands::register_login_owner_commands(registry);
    commands::register_srs_commands(registry);
    commands::register_query_filter_commands(registry);
    commands::register_feature_tree_commands(registry);
    commands::register_feature_class_commands(registry);
    commands::register_moma_commands(registry);
    commands::register_colormap_commands(registry);
    commands::register_colorscale_commands(registry);
}

} // namespace dak::app
