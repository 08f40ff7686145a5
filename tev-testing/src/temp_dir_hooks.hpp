#pragma once

// What a limited child (limited_child.cpp) needs to know of the test's
// temporary directories. The child runs the test again from its start, so
// its directories are made again at the same places of the test: each is
// handed the parent's directory made at that place, so that what the body
// writes lands where the test looks for it, and what earlier children
// wrote is there when the test looks at it again. For that the parent
// keeps a directory the test lets go after its first limited call until
// the test ends. The directories the child makes for itself are removed
// before it ends, since it ends without running the test's destructors.

#include <filesystem>
#include <optional>
#include <string>
#include <source_location>
#include <string_view>

namespace tev_testing::temp_dir_detail {

struct Hooks {
    // For one made in `base` here now: the parent's directory to use as it
    // is (`borrowed`), the name to make it under, or nothing: make one.
    std::optional<std::filesystem::path> (*adopt)(const std::filesystem::path& base, const std::source_location& site,
                                                  std::string_view prefix, bool& borrowed);
    // `object` is the TempDir's own path, which the hooks may point at the
    // parent's directory later (moved() follows it from object to object).
    void (*created)(const std::filesystem::path& path, const std::source_location& site, std::string_view prefix,
                    std::filesystem::path* object);
    void (*moved)(const std::filesystem::path* from, std::filesystem::path* to);
    // True when the directory is kept (and removed later) by the hooks.
    bool (*destroyed)(const std::filesystem::path& path);
    // A fixture directory: the parent's (in a child), or nothing; and the
    // record of one made here.
    std::optional<std::filesystem::path> (*fixture)(const std::string& name);
    void (*fixture_made)(const std::string& name, const std::filesystem::path& path);
};

// Set once, before main, when the program has limited children.
extern const Hooks* hooks;

// Removes a directory and everything in it, whatever its permissions (a
// link: the link alone).
void remove_tree(const std::filesystem::path& path);

// Removes what the process `pid` left in the default folder: a limited
// child killed before it could remove its own.
void remove_left_by(long pid);

}  // namespace tev_testing::temp_dir_detail
