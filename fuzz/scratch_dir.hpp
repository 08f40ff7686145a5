#pragma once

// A scratch directory for targets whose reader works on files: one per
// process, `<tmp>/ferrox-fuzz-<name>-XXXXXX`, removed at exit.
//
// The fuzzing engine ends its target with SIGKILL, so the removal at exit
// does not always run. Each directory is locked (flock on the directory)
// while its process lives, which the kernel releases however the process
// ends; a new directory first removes those of the same name whose lock is
// free and that are a minute old (a directory just made by another process
// may not be locked yet). Process ids would not do: scripts/fuzz.sh runs
// the engine in a PID namespace of its own, where they repeat.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ferrox_fuzz {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& name) {
        namespace fs = std::filesystem;
        const fs::path tmp = fs::temp_directory_path();
        const std::string prefix = "ferrox-fuzz-" + name + "-";
        std::error_code ec;
        const auto now = fs::file_time_type::clock::now();
        for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            // mkdtemp's six characters, so that one name is no prefix of another's directories.
            if (!file.starts_with(prefix) || file.size() != prefix.size() + 6 || !it->is_directory()) continue;
            std::error_code time_ec;
            const auto changed = fs::last_write_time(it->path(), time_ec);
            if (time_ec || now - changed < std::chrono::minutes(1)) continue;
            const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0) continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
            ::close(fd);
        }
        std::string tmpl = (tmp / (prefix + "XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) fail(tmpl);
        path_ = tmpl;
        lock_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock_ < 0 || ::flock(lock_, LOCK_EX | LOCK_NB) != 0) fail(tmpl);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        if (lock_ >= 0) ::close(lock_);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    // Writes `bytes` as the file `name` in the directory, replacing it; a
    // failed write ends the process (the input could not be tried).
    std::filesystem::path write_file(const std::string& name, std::string_view bytes) const {
        const auto file = path_ / name;
        std::FILE* out = std::fopen(file.c_str(), "wb");
        if (out == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() ||
            std::fclose(out) != 0) {
            std::fprintf(stderr, "cannot write %s\n", file.c_str());
            std::abort();
        }
        return file;
    }

private:
    [[noreturn]] static void fail(const std::string& path) {
        std::fprintf(stderr, "cannot make the scratch directory %s\n", path.c_str());
        std::abort();
    }

    std::filesystem::path path_;
    int lock_ = -1;
};

} // namespace ferrox_fuzz
