/*
 * Makes temporary directories that vanish with their TempDir object, keeps fixtures shared by name
 * until the program ends, and has small file helpers. A TempDir either owns its directory or
 * borrows one, and an empty path marks an object that has been moved from. The constructor asks
 * the hooks first, if they are set, then clears out what dead processes left in the same folder,
 * and only then makes a new directory. Moves are reported to the hooks because they may hold a
 * pointer to the object's path.
 */
#include "tev_testing/temp_dir.hpp"

#include "temp_dir_hooks.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tev_testing {

namespace {

std::filesystem::path default_parent() {
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// Directories are named "<prefix>-p<pid>-XXXXXX". A process killed before
// its destructors ran (a benchmark stopped by hand, a test hitting its time
// limit) leaves its directories behind; the next process of this user
// removes those whose process is gone, once per parent folder, when it
// makes its first directory there.
// The age check spares a process of another PID namespace sharing the
// folder, whose PID means nothing here.
constexpr auto kStaleAge = std::chrono::minutes(10);

// The PID in a directory's name, 0 when the name is not of that form.
long owner_of(std::string_view name) {
    // The last seven characters are a dash and mkdtemp()'s six. `logs-p4321-Ab12Cd` leaves
    // `logs-p4321`, and the digits after its last `-p` give 4321.
    if (name.size() < 8 || name[name.size() - 7] != '-') return 0;
    const auto tail = name.substr(0, name.size() - 7);
    const auto dash = tail.rfind("-p");
    if (dash == std::string_view::npos || dash + 2 >= tail.size()) return 0;
    long pid = 0;
    for (const char c : tail.substr(dash + 2)) {
        // Checked before the multiplication, so a long run of digits returns 0 instead of
        // overflowing a 64-bit long.
        if (c < '0' || c > '9' || pid > 1'000'000'000) return 0;
        pid = pid * 10 + (c - '0');
    }
    return pid;
}

// Signal 0 only probes. ESRCH alone proves that no such process exists; a failure with EPERM means
// that it lives under another user.
bool owner_is_gone(std::string_view name) {
    const long pid = owner_of(name);
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

}  // namespace

namespace temp_dir_detail {

const Hooks* hooks = nullptr;

// Errors go to `ec` and are dropped, since ~TempDir() calls this and must not throw.
void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    // A limited child's link to its parent's directory: the link alone.
    if (std::filesystem::is_symlink(path, ec)) {
        std::filesystem::remove(path, ec);
        return;
    }
    // A test may leave read-only entries behind; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator yields a directory before it opens it, so the rights added here let the
        // next increment() go inside. Links are left out, as permissions() would follow them and
        // change a target outside the tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path, ec);
}

}  // namespace temp_dir_detail

namespace {

using temp_dir_detail::remove_tree;

void sweep_stale(const std::filesystem::path& base) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!owner_is_gone(name)) continue;
        // lstat() looks at a link itself, where stat() would judge its target. Entries of other
        // users are skipped.
        struct stat st {};
        // A limited child's link to its parent's directory counts as one.
        if (::lstat(it->path().c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) ||
            st.st_uid != ::getuid()) {
            continue;
        }
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
        if (std::chrono::system_clock::now() - changed < kStaleAge) continue;
        remove_tree(it->path());
    }
}

}  // namespace

namespace temp_dir_detail {

void remove_left_by(long pid) {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(default_parent(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (owner_of(it->path().filename().string()) == pid) remove_tree(it->path());
    }
}

}  // namespace temp_dir_detail

TempDir::TempDir(std::string_view prefix, std::source_location site) : TempDir(default_parent(), prefix, site) {}

TempDir::TempDir(const std::filesystem::path& base, std::string_view prefix, std::source_location site) {
    const auto* hooks = temp_dir_detail::hooks;
    if (hooks) {
        bool borrowed = false;
        // Three answers are possible: a borrowed directory to use as it is, a name to create, or
        // nothing. When the name already exists as a directory, it is borrowed, so this object
        // will not delete it. If it can be neither created nor used, control falls through to
        // mkdtemp().
        if (auto named = hooks->adopt(base, site, prefix, borrowed)) {
            if (borrowed) {
                path_ = std::move(*named);
                borrowed_ = true;
                return;
            }
            std::error_code ec;
            if (std::filesystem::create_directory(*named, ec)) {
                path_ = std::move(*named);
                hooks->created(path_, site, prefix, &path_);
                return;
            }
            if (std::filesystem::is_directory(*named, ec)) {
                path_ = std::move(*named);
                borrowed_ = true;
                return;
            }
        }
    }
    {
        static std::mutex mutex;
        static std::set<std::filesystem::path> swept;
        std::lock_guard lock(mutex);
        // insert() reports true only for the first use of `base`. The lock is held through the
        // sweep, so other threads wait for it.
        if (swept.insert(base).second) sweep_stale(base);
    }
    std::string pattern = (base / (std::string(prefix) + "-p" + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp() replaces the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        throw std::runtime_error("cannot create a temporary directory " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
    if (hooks) hooks->created(path_, site, prefix, &path_);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    const auto* hooks = temp_dir_detail::hooks;
    const bool kept = hooks != nullptr && hooks->destroyed(path_);
    if (!borrowed_ && !kept) remove_tree(path_);
}

// clear() is needed because a moved-from path has an unspecified value, and ~TempDir() takes only
// an empty one as nothing to do.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)), borrowed_(other.borrowed_) {
    other.path_.clear();
    if (const auto* hooks = temp_dir_detail::hooks; hooks && !path_.empty()) hooks->moved(&other.path_, &path_);
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        // `old` takes over the current directory and removes it at the end of this block, after
        // the new path is in place.
        TempDir old(std::move(*this));
        path_ = std::move(other.path_);
        borrowed_ = other.borrowed_;
        other.path_.clear();
        if (const auto* hooks = temp_dir_detail::hooks; hooks && !path_.empty()) hooks->moved(&other.path_, &path_);
    }
    return *this;
}

std::filesystem::path TempDir::write_file(const std::filesystem::path& name, std::string_view content) const {
    auto full = path_ / name;
    std::filesystem::create_directories(full.parent_path());
    // Unqualified, the name would find this member function again and recurse forever.
    tev_testing::write_file(full, content);
    return full;
}

// `make` runs under the lock, so it must not call fixture_dir() itself. The result is remembered
// even when it failed: later calls with the same name get the empty path, and `make` is not run
// again.
std::filesystem::path fixture_dir(const std::string& name,
                                  const std::function<bool(const std::filesystem::path&)>& make) {
    struct Made {
        std::optional<TempDir> dir;
        std::filesystem::path path;  // empty when making it failed
    };
    static std::mutex mutex;
    static std::map<std::string, Made> made;  // removed when the program ends
    std::lock_guard lock(mutex);
    if (auto it = made.find(name); it != made.end()) return it->second.path;
    auto& entry = made[name];
    const auto* hooks = temp_dir_detail::hooks;
    if (hooks) {
        if (auto theirs = hooks->fixture(name)) return entry.path = *theirs;
    }
    entry.dir.emplace(name);
    if (make(entry.dir->path())) {
        entry.path = entry.dir->path();
        if (hooks) hooks->fixture_made(name, entry.path);
    }
    return entry.path;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // close() flushes, so this one check covers a failed open, write or flush.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace tev_testing
