#pragma once

// Files written by other programs, read in place by the real-data tests.
//
// The folder is one setting: FERROX_REAL_DATA_DIR in the environment, else
// the CMake cache's FERROX_REAL_DATA_DIR (by default ../shared/realdata
// beside the source tree). Outside CI a test whose folder is absent skips
// with the place it looked; under CI=true it fails, so that a green CI run
// has read every real file.

#include <filesystem>
#include <string>
#include <string_view>

namespace tev_testing {

// The folder of one format's real files (it may not exist).
std::filesystem::path real_data_dir(std::string_view format);

// Whether the run is a CI run (CI=true or CI=1), where absent real data fails.
bool running_in_ci();

// "real {format} files expected at {dir}"
std::string real_data_missing(std::string_view format, const std::filesystem::path& dir);

}  // namespace tev_testing

// In a test body: `dir` becomes the format's folder, or the test skips
// (outside CI) or fails (CI=true) when the folder is absent.
#define FERROX_REAL_DATA_OR_SKIP(dir, format)                                                  \
    const std::filesystem::path dir = ::tev_testing::real_data_dir(format);                      \
    if (!std::filesystem::is_directory(dir)) {                                                   \
        if (::tev_testing::running_in_ci()) {                                                    \
            FAIL() << ::tev_testing::real_data_missing(format, dir);                              \
        }                                                                                        \
        GTEST_SKIP() << ::tev_testing::real_data_missing(format, dir);                            \
    }                                                                                            \
    static_assert(true, "")
