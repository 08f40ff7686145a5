#pragma once

// Scratch directories that name the process that made them, so that a later
// start can remove those a killed process left behind and leave alone those
// a running one still uses. The owner file holds the maker's id and its start
// time (ticks since boot), so that a reused process id is told apart.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tev_helper::owned_directories {

// Field 22 of /proc/PID/stat (the start time in clock ticks), empty when the
// process does not exist: with the id it names one process for good.
std::string process_start_of(long pid);

// Writes `owner_file` into `dir`, naming this process.
void write_owner(const std::filesystem::path& dir, std::string_view owner_file);

// Removes the directories directly under `parent` (the temporary directory
// where empty) whose name `ours` takes, that are this user's, are no links,
// and whose `owner_file` names a process that no longer runs; a directory
// without a readable owner file is left alone. Answers how many it removed.
std::size_t remove_stale(const std::filesystem::path& parent, const std::function<bool(std::string_view)>& ours,
                         std::string_view owner_file);

}  // namespace tev_helper::owned_directories
