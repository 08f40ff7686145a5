#pragma once

// Test packages written by tests/make_packages.py (Python's zipfile and
// lxml), once per test process, into a directory removed at exit.

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tev_helper/log.hpp"
#include "tev_testing/temp_dir.hpp"

namespace resqml_fixtures {

// `mode` is "fixtures" or "hostile"; empty path when the script failed.
inline std::filesystem::path packages(const std::string& mode) {
    return tev_testing::fixture_dir("ferrox-resqml-" + mode, [&](const std::filesystem::path& dir) {
        const std::string command =
            std::string(RESQML_PYTHON) + " " + RESQML_PACKAGE_SCRIPT + " " + mode + " " + dir.string();
        return std::system(command.c_str()) == 0;
    });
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
