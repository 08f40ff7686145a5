#pragma once

// The one bridge between the page and the program, shared by the window and
// the loopback HTTP host: access rules for plugin commands, the settings
// store plugin, and the command dispatch for everything else.

#include <memory>
#include <string>

#include "dak/app/command.hpp"
#include "dak/app/registry.hpp"
#include "dak/app/settings_store.hpp"

namespace dak::app {

// What the program says about itself ("Ferrox", "3.18.1", ...).
struct PackageInfo {
    std::string product_name = "Ferrox";
    std::string identifier = "com.brellworks.Ferrox";
    std::string version;
};

const PackageInfo& package_info();

// "Ferrox " and the version: the title of the window "main".
std::string window_title(const PackageInfo& info);

class Bridge {
public:
    Bridge(std::shared_ptr<const CommandRegistry> registry, asio::io_context& io, std::filesystem::path config_dir);

    // Answers every call exactly once through its resolver, possibly before
    // returning (refusals, unknown names), otherwise from a run-time thread.
    void invoke(Call call);

    SettingsStore& store() { return store_; }

private:
    Dispatcher dispatcher_;
    SettingsStore store_;
};

} // namespace dak::app
