#pragma once

// A scratch directory for targets whose reader works on files: one per
// process, `<tmp>/ferrox-fuzz-<name>-<pid>`, removed at exit.
//
// The fuzzing engine ends its target with SIGKILL, so the removal at exit
// does not always run: each new directory first removes those of the same
// name whose process is gone.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ferrox_fuzz {

class ScratchDir {
public:
    explicit ScratchDir(const std::string& name) {
        namespace fs = std::filesystem;
        const fs::path tmp = fs::temp_directory_path();
        const std::string prefix = "ferrox-fuzz-" + name + "-";
        std::error_code ec;
        for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string file = it->path().filename().string();
            if (!file.starts_with(prefix)) continue;
            const std::string pid = file.substr(prefix.size());
            if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
            const long owner = std::strtol(pid.c_str(), nullptr, 10);
            if (owner <= 0 || (::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)) {
                std::error_code ignored;
                fs::remove_all(it->path(), ignored);
            }
        }
        path_ = tmp / (prefix + std::to_string(::getpid()));
        fs::remove_all(path_, ec);
        if (!fs::create_directories(path_, ec) || ec) {
            std::fprintf(stderr, "cannot make the scratch directory %s\n", path_.c_str());
            std::abort();
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace ferrox_fuzz
