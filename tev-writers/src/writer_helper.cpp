#include "tev_writers/writer_helper.hpp"

#include <system_error>

#include <fmt/format.h>

#include "tev_helper/log.hpp"

namespace tev_writers::writer_helper {

TempOutputGuard::~TempOutputGuard() {
    if (remove_ != 1) return;
    std::error_code ec;
    // What the path names, followed through links: a path that cannot be
    // examined, a dangling link or something that is neither file nor folder
    // is left alone.
    const auto target = std::filesystem::status(path_, ec);
    if (ec) return;
    const bool file = std::filesystem::is_regular_file(target);
    const bool folder = std::filesystem::is_directory(target);
    if (!file && !folder) return;
    const bool link = std::filesystem::is_symlink(std::filesystem::symlink_status(path_, ec));
    if (ec) return;
    if (link || file) {
        // A link goes as a link, never its target's content.
        std::filesystem::remove(path_, ec);
    } else {
        // remove_all does not follow the links inside the folder either.
        std::filesystem::remove_all(path_, ec);
    }
    if (ec) {
        TEV_WARN("tev_writers::writer_helper", fmt::format("Error: {} when removing {} file.", ec.message(), label_));
    }
}

} // namespace tev_writers::writer_helper
