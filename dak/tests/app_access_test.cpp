/*
 * Checks the table of plugin commands granted to the page, and the decision allowed() makes for a
 * command name and its caller. One test fixes the shape of the table, the other runs exact names
 * and callers through the decision.
 */
#include <gtest/gtest.h>

#include "dak/app/access.hpp"

namespace dak::app::access {
namespace {

TEST(AppAccess, TheGrantedTableHoldsTheDefaultSetsOnly) {
    const auto& table = granted_commands();
    // The count is exact, so adding or dropping a single grant fails here until the number is
    // changed too.
    EXPECT_EQ(table.size(), 106u);
    for (const auto& [name, grant] : table) {
        EXPECT_TRUE(name.starts_with("plugin:")) << name;
        // ASSERT rather than EXPECT: the next line indexes windows[0], which an empty list does
        // not have.
        ASSERT_EQ(grant.windows.size(), 1u);
        EXPECT_EQ(grant.windows[0], "main");
        EXPECT_TRUE(grant.local_only);
    }
}

TEST(AppAccess, Decisions) {
    const Caller main{"main", true};
    struct Case {
        std::string command;
        Caller caller;
        bool allowed;
    };
    // Names and labels are compared whole: "plugin:store|set " with its trailing blank is refused
    // although plugin:store|set is granted, and main2 does not pass for main.
    const Case cases[] = {
        {"plugin:store|set", main, true},
        {"plugin:store|entries", main, true},
        {"plugin:store|load", main, true},
        {"plugin:event|listen", main, true},
        {"plugin:resources|close", main, true},
        {"plugin:window|title", main, true},
        // Only the back end titles the window; the page opens nothing new.
        {"plugin:window|set_title", main, false},
        {"plugin:webview|create_webview_window", main, false},
        {"plugin:window|close", main, false},
        {"plugin:app|set_app_theme", main, false},
        {"plugin:store|nonsense", main, false},
        {"plugin:nothing|set", main, false},
        {"plugin:store|set ", main, false},
        {"plugin:", main, false},
        // Another window, or a page that is not ours.
        {"plugin:store|set", Caller{"other", true}, false},
        {"plugin:store|set", Caller{"main2", true}, false},
        {"plugin:store|set", Caller{"main", false}, false},
        // The program's own commands are not looked up at all.
        {"check_login", Caller{"other", false}, true},
        {"no_such_command", main, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(allowed(c.command, c.caller), c.allowed) << c.command << " from " << c.caller.window_label;
    }
}

}  // namespace
}  // namespace dak::app::access
