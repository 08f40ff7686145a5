/*
 * Decides whether a window may call a command, by exact lookup in a table of granted plugin
 * commands. The lists kept per plugin are flattened once into full command names, sorted, each
 * with the windows its grant covers. allowed() searches that table and then checks the caller's
 * window label and origin, while names outside the "plugin:" space pass without a lookup. A
 * refusal carries no reason; refused_text() words it from the same command and caller.
 */
#include "dak/app/access.hpp"

#include <algorithm>

#include <fnmatch.h>

#include <fmt/format.h>

namespace dak::app::access {

namespace {

// Holds views only, so the texts must outlive the table; the string literals below do.
struct PluginGrants {
    std::string_view plugin;
    std::vector<std::string_view> commands;
};

// The default permission sets of the one capability of window "main": the
// core defaults and the settings store's. Everything else (window setters,
// new web views, ...) is absent and therefore refused.
const std::vector<PluginGrants>& default_sets() {
    static const std::vector<PluginGrants> sets = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
          "shell_version", "supports_multiple_windows", "version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
          "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
          "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
          "text"}},
        {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"store",
         {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
          "set", "values"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window",
         {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
          "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
          "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
          "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
          "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
    };
    return sets;
}

} // namespace

const std::vector<std::pair<std::string, Grant>>& granted_commands() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and concurrent first calls are serialised by the language.
    static const std::vector<std::pair<std::string, Grant>> table = [] {
        std::vector<std::pair<std::string, Grant>> out;
        for (const auto& set : default_sets()) {
            for (auto command : set.commands) {
                // Plugin "store" with command "get" becomes "plugin:store|get", granted to window
                // pattern "main" for local callers only.
                out.emplace_back(fmt::format("plugin:{}|{}", set.plugin, command), Grant{{"main"}, true});
            }
        }
        // The binary search in allowed() needs this order; a different comparison here would make
        // granted names unfindable.
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        return out;
    }();
    return table;
}

bool allowed(std::string_view command, const Caller& caller) {
    if (!command.starts_with("plugin:")) {
        return true;
    }
    const auto& table = granted_commands();
    auto it = std::lower_bound(table.begin(), table.end(), command,
                               [](const auto& entry, std::string_view name) { return entry.first < name; });
    // The search yields the first name not below the command, which need not be equal:
    // "plugin:store|gex" lands on "plugin:store|has" and must be refused.
    if (it == table.end() || it->first != command) {
        return false;
    }
    // fnmatch reads a C string and would stop at the nul, so a label of "main", a nul and more
    // text would otherwise match "main".
    if (caller.window_label.find('\0') != std::string::npos) {
        return false;
    }
    for (const auto& pattern : it->second.windows) {
        // fnmatch returns 0 for a match. The same grant must fit both the label and the origin, so
        // a remote caller in window "main" is still refused.
        if (fnmatch(pattern.c_str(), caller.window_label.c_str(), 0) == 0 && (caller.local || !it->second.local_only)) {
            return true;
        }
    }
    return false;
}

std::string refused_text(std::string_view command, const Caller& caller) {
    return fmt::format("{} not allowed on window \"{}\"", command, caller.window_label);
}

} // namespace dak::app::access
