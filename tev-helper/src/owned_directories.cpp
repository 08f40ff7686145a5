#include "tev_helper/owned_directories.hpp"

#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace tev_helper::owned_directories {

namespace fs = std::filesystem;

std::string process_start_of(long pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name (field 2) may hold spaces and parentheses: count from its end.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    // Fields 3 to 22; the start time is field 22.
    for (int i = 3; i <= 22 && (rest >> field); ++i) {
        if (i == 22) return field;
    }
    return {};
}

void write_owner(const fs::path& dir, std::string_view owner_file) {
    const long pid = ::getpid();
    std::ofstream(dir / owner_file) << fmt::format("{} {}\n", pid, process_start_of(pid));
}

std::size_t remove_stale(const fs::path& given, const std::function<bool(std::string_view)>& ours,
                         std::string_view owner_file) {
    std::error_code ec;
    const fs::path parent = given.empty() ? fs::temp_directory_path(ec) : given;
    if (ec) return 0;
    std::size_t removed = 0;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const auto name = it->path().filename().string();
        if (!ours(name) || it->is_symlink(ec) || !it->is_directory(ec)) continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::getuid()) continue;
        // Only a directory that names its maker is ours; others are left alone.
        std::ifstream owner(it->path() / owner_file);
        long pid = 0;
        std::string start;
        if (!(owner >> pid >> start) || pid <= 0) continue;
        // The maker still runs (this process included): its work is in progress.
        if (process_start_of(pid) == start) continue;
        std::error_code ignored;
        if (fs::remove_all(it->path(), ignored) > 0) ++removed;
    }
    return removed;
}

}  // namespace tev_helper::owned_directories
