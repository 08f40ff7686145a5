#pragma once

// The bodies of the program's commands, registered by name. Each command that
// gets its body adds it in register_command_bodies (src/commands/register.cpp);
// every command still without one answers "`<name>` is not supported yet".

namespace dak::app {

class CommandRegistry;

// Adds the commands whose bodies exist. Called at start-up before the names
// without a body are filled in as not supported.
void register_command_bodies(CommandRegistry& registry);

} // namespace dak::app
