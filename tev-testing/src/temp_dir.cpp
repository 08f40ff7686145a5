#include "tev_testing/temp_dir.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

bool owner_is_gone(std::string_view name) {
    if (name.size() < 8 || name[name.size() - 7] != '-') return false;
    const auto tail = name.substr(0, name.size() - 7);
    const auto dash = tail.rfind("-p");
    if (dash == std::string_view::npos || dash + 2 >= tail.size()) return false;
    long pid = 0;
    for (const char c : tail.substr(dash + 2)) {
        if (c < '0' || c > '9' || pid > 1'000'000'000) return false;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid == ::getpid()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

void remove_tree(const std::filesystem::path& path) {
    std::error_code ec;
    // A test may leave read-only entries behind; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
    }
    std::filesystem::remove_all(path, ec);
}

void sweep_stale(const std::filesystem::path& base) {
    std::error_code ec;
    const auto now = std::filesystem::file_time_type::clock::now();
    for (auto it = std::filesystem::directory_iterator(base, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!owner_is_gone(name)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
        std::error_code age_ec;
        const auto changed = std::filesystem::last_write_time(it->path(), age_ec);
        if (age_ec || now - changed < kStaleAge) continue;
        remove_tree(it->path());
    }
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : TempDir(default_parent(), prefix) {}

TempDir::TempDir(const std::filesystem::path& base, std::string_view prefix) {
    {
        static std::mutex mutex;
        static std::set<std::filesystem::path> swept;
        std::lock_guard lock(mutex);
        if (swept.insert(base).second) sweep_stale(base);
    }
    std::string pattern = (base / (std::string(prefix) + "-p" + std::to_string(::getpid()) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        throw std::runtime_error("cannot create a temporary directory " + pattern + ": " + std::strerror(errno));
    }
    path_ = buffer.data();
}

TempDir::~TempDir() {
    if (!path_.empty()) remove_tree(path_);
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        TempDir old(std::move(*this));
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

std::filesystem::path TempDir::write_file(const std::filesystem::path& name, std::string_view content) const {
    auto full = path_ / name;
    std::filesystem::create_directories(full.parent_path());
    tev_testing::write_file(full, content);
    return full;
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
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

}  // namespace tev_testing
