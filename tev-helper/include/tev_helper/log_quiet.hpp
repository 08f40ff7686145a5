#pragma once

// A guard that keeps the WARN a read gives from being given twice.

namespace tev_helper::log {

// While a guard lives, events of WARN level and below emitted on this
// thread are dropped: work that reads a file once more for something other
// than its values (an upload's look at the file's listing for its
// coordinate system) must not repeat the WARN its read gives.
class [[nodiscard]] QuietWarnings {
public:
    QuietWarnings();
    ~QuietWarnings();
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;
    static bool active();
};

} // namespace tev_helper::log
