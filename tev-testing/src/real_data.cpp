/*
 * Finds the folder of real sample files for a format, tells whether the run is in CI, and words
 * the message for missing files; the folder itself is not checked to exist.
 */
#include "tev_testing/real_data.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace tev_testing {

std::filesystem::path real_data_dir(std::string_view format) {
    std::filesystem::path root;
    if (const char* env = std::getenv("FERROX_REAL_DATA_DIR"); env != nullptr && *env != '\0') {
        root = env;
    } else {
        root = TEV_TESTING_REAL_DATA_DIR;
    }
    return (root / std::string(format)).lexically_normal();
}

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    if (ci == nullptr) return false;
    const std::string_view value(ci);
    // Other values, such as `yes` or an empty string, count as not being in CI.
    return value == "true" || value == "1" || value == "TRUE" || value == "True";
}

std::string real_data_missing(std::string_view format, const std::filesystem::path& dir) {
    return fmt::format("real {} files expected at {}", format, dir.string());
}

}  // namespace tev_testing
