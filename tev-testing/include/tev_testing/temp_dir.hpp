#pragma once

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
//
// Inside a limited child (limited_child.hpp), which runs its test again
// from the start, a directory made at the same place of the test as one
// the parent still holds is the parent's own (and is left to the parent).

#include <filesystem>
#include <functional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>

namespace tev_testing {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "ferrox-test",
                     std::source_location site = std::source_location::current());
    // A fresh directory inside `parent` (which must exist).
    TempDir(const std::filesystem::path& parent, std::string_view prefix,
            std::source_location site = std::source_location::current());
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
    bool borrowed_ = false;  // the parent's, in a limited child: not removed here
};

// A directory of fixture files made once per test program: the first call
// with `name` makes a TempDir (kept until the program ends) and fills it by
// `make`, which says whether it succeeded; later calls return the same.
// Empty when `make` failed. A limited child (limited_child.hpp) is handed
// its parent's directory, made already, instead of making its own again.
std::filesystem::path fixture_dir(const std::string& name,
                                  const std::function<bool(const std::filesystem::path&)>& make);

// Whole file as bytes; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes (replaces) a file; throws std::runtime_error on failure.
void write_file(const std::filesystem::path& path, std::string_view content);
// The names of the entries directly inside `dir` (not recursive), sorted:
// what a writer left behind, compared as a whole.
std::set<std::string> files_in(const std::filesystem::path& dir);

}  // namespace tev_testing
