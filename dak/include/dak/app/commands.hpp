#pragma once

// The bodies of the program's commands, registered by name. Each command that
// gets its body adds it in register_command_bodies (src/commands/register.cpp);
// every command still without one answers "`<name>` is not supported yet".

#include <cstddef>
#include <filesystem>

namespace dak::app {

class CommandRegistry;

// Removes the staging directories of feature copies that a run of this
// program left behind when it was killed (each names the process that made
// it; one of a process still running is kept), in `parent` (the system's
// temporary folder when empty). Returns how many it removed; never fails.
std::size_t remove_stale_staging_directories(const std::filesystem::path& parent = {});

// Adds the commands whose bodies exist. Called at start-up before the names
// without a body are filled in as not supported.
void register_command_bodies(CommandRegistry& registry);

} // namespace dak::app
