#pragma once

// check_login and list_owners.

namespace dak::app {
class CommandRegistry;
}

namespace dak::commands {

void register_login_owner_commands(app::CommandRegistry& registry);

} // namespace dak::commands
