#pragma once

// The key-value settings store of the page ("plugin:store|..."), kept as JSON
// files in the program's configuration directory. One in-memory map per file,
// shared by every handle of it; every operation runs on one serial queue in
// the order in which it was issued, and a file is replaced atomically
// (temporary file, fsync, rename) with mode 0600.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <tev_helper/error.hpp>

#include "dak/app/command.hpp"

namespace dak::app {

// $XDG_CONFIG_HOME/ferrox, or ~/.config/ferrox.
std::filesystem::path default_config_dir();

// Writes `text` to `path` through a temporary file in the same directory:
// mode 0600, fsync, rename over the old file, fsync of the directory. On any
// failure the old file is left as it was and the temporary file removed.
tev_helper::Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view text);

class SettingsStore {
public:
    SettingsStore(std::filesystem::path dir, asio::io_context& io);

    // Handles "plugin:store|<name>"; answers through the call's resolver.
    // Returns false for a command name that is not a store command.
    bool handle(std::string_view name, Call& call);

    // The synchronous form, used by handle() on the queue and by tests.
    tev_helper::Result<Json> run(std::string_view name, const Json& args);

    [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

private:
    struct File {
        std::filesystem::path path;
        nlohmann::ordered_json data = nlohmann::ordered_json::object();
        bool auto_save = true;
        std::uint32_t rid = 0;
    };

    tev_helper::Result<File*> file_of(const Json& args);
    tev_helper::Result<std::filesystem::path> resolve(const Json& args) const;
    tev_helper::Result<void> save(File& file);
    tev_helper::Result<void> changed(File& file);
    static tev_helper::Result<nlohmann::ordered_json> read(const std::filesystem::path& path);

    std::filesystem::path dir_;
    asio::strand<asio::io_context::executor_type> queue_;
    // Only touched on the queue.
    std::map<std::filesystem::path, std::unique_ptr<File>> files_;
    std::map<std::uint32_t, File*> by_rid_;
    std::uint32_t next_rid_ = 1;
};

} // namespace dak::app
