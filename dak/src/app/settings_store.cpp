/*
 * Keeps the page's settings as JSON objects in memory, each backed by a file below one directory.
 * A load turns a relative path into a numeric id, and the other operations except get_store find
 * their data by that id. Operations are posted to a strand, which runs them one at a time in the
 * order they arrived; that is why the maps need no lock. Changes reach the disk at once for files
 * with auto-save, otherwise on an explicit save, and in both cases by replacing the whole file.
 */
#include "dak/app/settings_store.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "dak/app/json_input.hpp"

namespace dak::app {

namespace fs = std::filesystem;
using tev_helper::fail;
using tev_helper::failf;
using tev_helper::Result;

fs::path default_config_dir() {
    // A relative XDG_CONFIG_HOME is passed over: "conf" with HOME=/home/u gives
    // /home/u/.config/ferrox. If HOME is unset or empty too, the path starts at the root.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return fs::path(xdg) / "ferrox";
    }
    const char* home = std::getenv("HOME");
    return fs::path(home != nullptr && *home != '\0' ? home : "/") / ".config" / "ferrox";
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Writes all of `text` to `fd`.
bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        // One call may take only part of the text, so the loop drops what was written and goes on
        // with the rest. An interrupted call is simply repeated.
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

// Writes a temporary file beside the target and renames it over the old one, so a reader sees
// either the old content or the new, never half of it. The temporary file must be in the same
// directory because a rename cannot cross file systems.
Result<void> write_file_atomically(const fs::path& path, std::string_view text) {
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // For a.json the pattern is .a.json.XXXXXX; mkstemp overwrites the X's in this string, which
    // from then on names the real file.
    std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file with mode 0600 already.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        return failf("Couldn't create a temporary file in {}: {}", dir.string(), errno_text(errno));
    }
    auto abandon = [&](std::string what) -> Result<void> {
        // Saved first, since close and unlink may change errno.
        int err = errno;
        ::close(fd);
        ::unlink(tmpl.c_str());
        return failf("Couldn't {} {}: {}", what, path.string(), errno_text(err));
    };
    if (::fchmod(fd, 0600) != 0) return abandon("set the mode of");
    if (!write_all(fd, text)) return abandon("write");
    // The content has to be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (::fsync(fd) != 0) return abandon("flush");
    // Does not go through abandon, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return failf("Couldn't write {}: {}", path.string(), errno_text(err));
    }
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        return failf("Couldn't replace {}: {}", path.string(), errno_text(err));
    }
    // The rename itself must reach the disk too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failures here are not reported, as the new file is already in place.
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

SettingsStore::SettingsStore(fs::path dir, asio::io_context& io)
    : dir_(std::move(dir)), queue_(asio::make_strand(io)) {}

// False means the name is not a store command and leaves the call untouched for others. True means
// the answer comes later through resolve, so the store has to outlive the operations it has
// queued.
bool SettingsStore::handle(std::string_view name, Call& call) {
    static constexpr std::string_view kCommands[] = {"clear", "delete", "entries", "get", "get_store",
                                                     "has", "keys", "length", "load", "reload",
                                                     "reset", "save", "set", "values"};
    if (std::find(std::begin(kCommands), std::end(kCommands), name) == std::end(kCommands)) {
        return false;
    }
    // The operation joins the queue now, so that operations run (and files
    // are written) in the order the page issued them.
    asio::post(queue_, [this, name = std::string(name), args = std::move(call.args),
                        resolve = std::move(call.resolve)]() mutable {
        Answer answer;
        try {
            if (!args) {
                answer = Answer::failure(fmt::format("store {}: the call used a bytes payload", name));
            } else if (auto result = run(name, *args); result) {
                // dump throws when a string is not valid UTF-8; the handler below turns that into
                // an error answer.
                answer = Answer::success(result->dump());
            } else {
                answer = Answer::failure(result.error().message());
            }
        } catch (const std::exception& e) {
            answer = Answer::failure(fmt::format("store {}: {}", name, e.what()));
        }
        // Stands outside the try so that each operation is answered once: an exception from
        // resolve itself cannot lead to a second answer.
        resolve(std::move(answer));
    });
    return true;
}

Result<fs::path> SettingsStore::resolve(const Json& args) const {
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
        return fail("store: missing required key path");
    }
    const fs::path rel(args["path"].get<std::string>());
    // The page names a file of our own directory, never a place elsewhere.
    if (rel.empty() || rel.is_absolute()) {
        return failf("store: the path {} is not a file name inside the settings directory", rel.string());
    }
    // Whole components are compared, so "a/../b" is refused while "a..b" is an ordinary name.
    for (const auto& part : rel) {
        if (part == ".." || part == ".") {
            return failf("store: the path {} is not a file name inside the settings directory", rel.string());
        }
    }
    // Joining an absolute path would discard dir_ altogether, hence the refusal above.
    return dir_ / rel;
}

Result<nlohmann::ordered_json> SettingsStore::read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A file that does not exist yet is an empty store; one that exists but cannot be opened
        // is an error.
        if (!fs::exists(path)) {
            return nlohmann::ordered_json::object();
        }
        return failf("Couldn't read the settings file {}", path.string());
    }
    std::stringstream text;
    text << in.rdbuf();
    // A file of zero bytes is not valid JSON and is refused below, unlike a missing one.
    auto data = parse_ordered_json_input(text.str());
    // The error is recognised by its text, so both sides must build it with too_deep_text.
    if (!data && data.error().message() == too_deep_text()) {
        return failf("The settings file {} is nested deeper than {} levels", path.string(), kMaxJsonDepth);
    }
    if (!data || !data->is_object()) {
        // Refused rather than replaced: what the user stored must not be
        // overwritten by an empty state.
        return failf("The settings file {} is not a JSON object", path.string());
    }
    return std::move(*data);
}

Result<SettingsStore::File*> SettingsStore::file_of(const Json& args) {
    if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) {
        return fail("store: missing required key rid");
    }
    auto rid = args["rid"].get<std::uint64_t>();
    // The range is checked before narrowing, or 4294967297 would become 1 and reach another file.
    auto it = rid <= UINT32_MAX ? by_rid_.find(static_cast<std::uint32_t>(rid)) : by_rid_.end();
    if (it == by_rid_.end()) {
        return failf("store: resource id {} is invalid", rid);
    }
    return it->second;
}

// Also creates missing subdirectories, as the stored path may have several parts.
Result<void> SettingsStore::save(File& file) {
    std::error_code ec;
    fs::create_directories(file.path.parent_path(), ec);
    if (ec) {
        return failf("Couldn't create the settings directory {}: {}", file.path.parent_path().string(), ec.message());
    }
    ::chmod(dir_.c_str(), 0700);
    return write_file_atomically(file.path, file.data.dump());
}

Result<void> SettingsStore::changed(File& file) {
    if (file.auto_save) {
        return save(file);
    }
    return {};
}

// Only load and get_store take a path; they come first because the lookup by rid below would
// reject their arguments.
Result<Json> SettingsStore::run(std::string_view name, const Json& args) {
    if (name == "load" || name == "get_store") {
        auto path = resolve(args);
        if (!path) return fail(std::move(path.error()));
        // Loading a path twice gives the same rid and the data in memory; the file is not read
        // again and a new autoSave value has no effect.
        if (auto it = files_.find(*path); it != files_.end()) {
            return Json(it->second->rid);
        }
        if (name == "get_store") {
            return Json(nullptr);
        }
        // Read before anything is registered, so a failed load leaves no entry behind.
        auto data = read(*path);
        if (!data) return fail(std::move(data.error()));
        auto file = std::make_unique<File>();
        file->path = *path;
        file->data = std::move(*data);
        if (args.contains("autoSave") && args["autoSave"].is_boolean()) {
            file->auto_save = args["autoSave"].get<bool>();
        }
        file->rid = next_rid_++;
        // This map only points to the File, which files_ owns. Moving the unique_ptr below does
        // not move the File, so the pointer stays good.
        by_rid_[file->rid] = file.get();
        auto rid = file->rid;
        files_.emplace(*path, std::move(file));
        return Json(rid);
    }
    auto found = file_of(args);
    if (!found) return fail(std::move(found.error()));
    File& file = **found;
    // Called only by the operations that need a key, so the others work without one.
    auto key = [&]() -> Result<std::string> {
        if (!args.contains("key") || !args["key"].is_string()) {
            return failf("store {}: missing required key key", name);
        }
        return args["key"].get<std::string>();
    };
    if (name == "set") {
        auto k = key();
        if (!k) return fail(std::move(k.error()));
        if (!args.contains("value")) return fail("store set: missing required key value");
        // An existing key keeps its position and a new one goes to the end.
        file.data[*k] = args["value"];
        if (auto r = changed(file); !r) return fail(std::move(r.error()));
        return Json(nullptr);
    }
    if (name == "get") {
        auto k = key();
        if (!k) return fail(std::move(k.error()));
        if (auto it = file.data.find(*k); it != file.data.end()) {
            // The flag tells a stored null from a missing key: [null, true] against [null, false].
            return Json::array({Json(*it), true});
        }
        return Json::array({nullptr, false});
    }
    if (name == "has") {
        auto k = key();
        if (!k) return fail(std::move(k.error()));
        return Json(file.data.contains(*k));
    }
    if (name == "delete") {
        auto k = key();
        if (!k) return fail(std::move(k.error()));
        bool existed = file.data.erase(*k) > 0;
        // Deleting an absent key changes nothing, so no file is written.
        if (existed) {
            if (auto r = changed(file); !r) return fail(std::move(r.error()));
        }
        return Json(existed);
    }
    if (name == "clear" || name == "reset") {
        // Must be an object and not null, since read refuses a file that holds anything else.
        file.data = nlohmann::ordered_json::object();
        if (auto r = changed(file); !r) return fail(std::move(r.error()));
        return Json(nullptr);
    }
    if (name == "keys" || name == "values" || name == "entries") {
        // Starts as an array so that an empty store answers [] and not null. For {"b":1,"a":2},
        // keys gives ["b","a"] and entries gives [["b",1],["a",2]].
        Json out = Json::array();
        for (const auto& [k, v] : file.data.items()) {
            if (name == "keys") out.push_back(k);
            else if (name == "values") out.push_back(Json(v));
            else out.push_back(Json::array({k, Json(v)}));
        }
        return out;
    }
    if (name == "length") {
        return Json(file.data.size());
    }
    if (name == "reload") {
        // Unsaved changes are dropped once the read succeeds; if it fails, the data in memory
        // stays. A file deleted meanwhile reads as an empty store.
        auto data = read(file.path);
        if (!data) return fail(std::move(data.error()));
        file.data = std::move(*data);
        return Json(nullptr);
    }
    if (name == "save") {
        if (auto r = save(file); !r) return fail(std::move(r.error()));
        return Json(nullptr);
    }
    // Each name that handle lets through has a branch above; one added to its list alone would end
    // here.
    return fail(not_found_text(fmt::format("plugin:store|{}", name)));
}

} // namespace dak::app
