#pragma once

// What the independent tools (lxml and h5py, through check_package.py)
// read of a written package: its parts, every dataset and the problems
// they found. Unity builds share one translation unit: one definition.

#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace resqml_check {

// The JSON a checking script prints; a discarded value (and a test failure
// showing the output) when it printed none.
inline nlohmann::json json_of(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    std::string text;
    char buf[65536];
    while (pipe != nullptr) {
        const auto n = fread(buf, 1, sizeof buf, pipe);
        if (n == 0) break;
        text.append(buf, n);
    }
    if (pipe != nullptr) pclose(pipe);
    auto j = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text.substr(0, 2000);
    return j;
}

// The checker's report on `epc`.
inline nlohmann::json check_package(const std::filesystem::path& epc) {
    return json_of(fmt::format("/usr/bin/python3 {} '{}'", RESQML_CHECK_SCRIPT, epc.string()));
}

// The one package in `dir`: its path, empty when there is none.
inline std::filesystem::path package_in(const std::filesystem::path& dir) {
    std::filesystem::path epc;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() == ".epc") epc = e.path();
    }
    return epc;
}

} // namespace resqml_check
