#pragma once

// The desktop window "main": GTK 3 and a WebKitGTK web view that shows the
// embedded front end from the app's own URI scheme and reaches the bridge
// through a script message handler.

#include <optional>
#include <string>

#include "dak/app/assets.hpp"
#include "dak/app/bridge.hpp"

namespace dak::shell {

struct WindowOptions {
    // Test hook: once the page has loaded, run a few calls through the page's
    // bridge, save a snapshot, write a JSON report to this file and quit.
    std::optional<std::string> self_test_report;
    std::optional<std::string> self_test_snapshot;
    // The connection record (JSON text) whose check_login the self-test
    // makes; read from a file so that the password is not on the command line.
    std::optional<std::string> self_test_login;
    // A label other than "main" (tests of the set-up hook).
    std::string label = "main";
};

// Opens the display the window would use; false when there is none that
// can be opened. run_window opens it itself when nobody has.
bool open_display();

// Runs the window's event loop until the window is closed. Returns the exit
// status; a failed set-up hook ends the program with its message.
int run_window(app::Bridge& bridge, const app::FrontendAssetSet& assets, const WindowOptions& options);

} // namespace dak::shell
