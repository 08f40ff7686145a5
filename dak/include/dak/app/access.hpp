#pragma once

// The access rules of the page for the window shell's plugin commands.
// A command whose name begins with "plugin:" reaches its plugin only when
// the granted-command table lists it and one of its grants matches the
// calling window; the program's own commands pass unchecked.

#include <string>
#include <string_view>
#include <vector>

#include "dak/app/command.hpp"

namespace dak::app::access {

struct Grant {
    // Glob patterns matched against the whole window label.
    std::vector<std::string> windows;
    // Only the program's own pages, never a remote one.
    bool local_only = true;
};

// Full command name ("plugin:store|set") -> its grants; 106 entries.
const std::vector<std::pair<std::string, Grant>>& granted_commands();

// Whether a call may reach its handler. Names that do not begin with
// "plugin:" always may.
bool allowed(std::string_view command, const Caller& caller);

// The text a refused call is answered with.
std::string refused_text(std::string_view command, const Caller& caller);

} // namespace dak::app::access
