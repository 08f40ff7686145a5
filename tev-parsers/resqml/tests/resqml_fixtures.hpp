#pragma once

// Test packages written by tests/make_packages.py (Python's zipfile and
// lxml), once per test process, into a directory removed at exit.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "tev_helper/log.hpp"

namespace resqml_fixtures {

struct Dir {
    std::filesystem::path path;
    ~Dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// `mode` is "fixtures" or "hostile"; empty path when the script failed.
inline std::filesystem::path packages(const std::string& mode) {
    static std::unique_ptr<Dir> dirs[2];
    auto& dir = dirs[mode == "hostile" ? 1 : 0];
    if (!dir) {
        dir = std::make_unique<Dir>();
        dir->path = std::filesystem::temp_directory_path() /
                    ("ferrox-resqml-" + mode + "-" + std::to_string(std::random_device{}()));
        const std::string command = std::string(RESQML_PYTHON) + " " + RESQML_PACKAGE_SCRIPT + " " + mode + " " +
                                    dir->path.string();
        if (std::system(command.c_str()) != 0) dir->path.clear();
    }
    return dir->path;
}

// Keeps the events of a test from INFO up.
class Capture {
public:
    Capture() : sink_(std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Info)) {
        previous_ = tev_helper::log::set_sink(sink_);
    }
    ~Capture() { tev_helper::log::set_sink(previous_); }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    [[nodiscard]] std::vector<std::string> lines(tev_helper::log::Level level) const { return sink_->lines(level); }
    [[nodiscard]] bool has(tev_helper::log::Level level, const std::string& text) const {
        for (const auto& l : lines(level)) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    [[nodiscard]] const tev_helper::log::CaptureSink& sink() const { return *sink_; }

private:
    std::shared_ptr<tev_helper::log::CaptureSink> sink_;
    std::shared_ptr<tev_helper::log::Sink> previous_;
};

} // namespace resqml_fixtures
