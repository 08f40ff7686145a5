#pragma once

// GDAL and projection data set-up, the first step of the program's start:
// unpacks the projection data carried inside the program into a data
// directory (once per data tag), points PROJ at it and routes GDAL's own
// messages into the program's log.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tev_helper/error.hpp>

namespace tev_helper::gdal_helper {

// A directory made by setup_gdal; removed with its content when released.
class TempDir {
public:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Removes the data directories in `parent` (the temporary folder when
// empty) that setup_gdal made for processes of this user that have ended
// (killed, so their handle never removed them); the number removed. A
// directory that names no maker, or one that still runs, is left alone.
std::size_t remove_stale_data_directories(const std::filesystem::path& parent = {});

// The 12-character tag of the embedded archive.
std::string_view data_tag();

Result<std::unique_ptr<TempDir>> setup_gdal(std::optional<std::string> extra_proj_search_path = std::nullopt,
                                            std::optional<std::string> gdal_data_path = std::nullopt,
                                            std::optional<std::filesystem::path> target_dir = std::nullopt);

// One GDAL message into the log (class 0..4; others are treated as 0).
void gdal_error_handler(int error_class, int error_number, std::string_view message);

} // namespace tev_helper::gdal_helper
