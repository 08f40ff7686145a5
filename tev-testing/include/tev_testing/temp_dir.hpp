#pragma once

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace tev_testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ferrox-test");
    // A fresh directory inside `parent` (which must exist).
    TempDir(const std::filesystem::path& parent, std::string_view prefix);
    ~TempDir();

    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // path() / name
    [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

    // Writes `content` to path() / name (parent directories are created) and
    // returns the full path.
    std::filesystem::path write_file(const std::filesystem::path& name, std::string_view content) const;

private:
    std::filesystem::path path_;
};

// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes (replaces) a file; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::string_view content);
// The names of the entries directly inside `dir` (not recursive), sorted:
// what a writer left behind, compared as a whole.
std::set<std::string> files_in(const std::filesystem::path& dir);

}  // namespace tev_testing
