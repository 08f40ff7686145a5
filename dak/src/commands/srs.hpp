#pragma once

// list_srs and add_srs.

namespace dak::app {
class CommandRegistry;
}

namespace dak::commands {

void register_srs_commands(app::CommandRegistry& registry);

} // namespace dak::commands
