#include "dak/app/commands.hpp"

#include "dak/app/registry.hpp"

namespace dak::app {

void register_command_bodies(CommandRegistry& registry) {
    // Each body is added here as it is written, for example
    //   registry.add("check_login", check_login::handler);
    // A handler reads its arguments with dak::records (read_login_args,
    // read_login_payload_args, read_copy_args) and returns the result as JSON
    // or an error; the dispatch frame does the rest.
    (void)registry;
}

} // namespace dak::app
