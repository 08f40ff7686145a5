#pragma once

// Files and folders a writer makes on the way (GDAL scratch output, netCDF
// temporaries) sit under a guard that removes them when the writer is done,
// whether it finished or failed.

#include <cstdint>
#include <filesystem>
#include <string>

namespace tev_writers::writer_helper {

class TempOutputGuard {
public:
    // `label` names the output in the warning of a failed removal.
    TempOutputGuard(std::filesystem::path path, std::string label, std::uint8_t remove = 1)
        : path_(std::move(path)), label_(std::move(label)), remove_(remove) {}
    ~TempOutputGuard();

    TempOutputGuard(const TempOutputGuard&) = delete;
    TempOutputGuard& operator=(const TempOutputGuard&) = delete;
    TempOutputGuard(TempOutputGuard&& other) noexcept
        : path_(std::move(other.path_)), label_(std::move(other.label_)), remove_(other.remove_) {
        other.remove_ = 0;
    }
    TempOutputGuard& operator=(TempOutputGuard&&) = delete;

    // Only 1 removes anything.
    void set_remove(std::uint8_t flag) { remove_ = flag; }
    [[nodiscard]] std::uint8_t remove_flag() const { return remove_; }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] const std::string& label() const { return label_; }
    // Gives the output up to whoever recorded it: ending the guard then
    // removes nothing.
    void disarm() { remove_ = 0; }

private:
    std::filesystem::path path_;
    std::string label_;
    std::uint8_t remove_;
};

} // namespace tev_writers::writer_helper
