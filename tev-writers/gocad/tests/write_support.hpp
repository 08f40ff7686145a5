#pragma once

// What the GOCAD writer tests share: one write into a directory, and the
// check that a refused grid leaves the directory as it found it.

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "tev_geometry/geometry.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/gocad/gocad.hpp"

namespace gocad_write_support {

inline tev_helper::Result<tev_writers::file_writer::FileWriter> write(const std::filesystem::path& dir,
                                                                      tev_geometry::BufferedGeometry g,
                                                                      bool attributes = false, bool separate = false) {
    const auto writer = tev_writers::gocad::make_writer(attributes, separate);
    return tev_testing::run(writer.write_boxed(tev_writers::file_writer::FileWriter(dir), std::move(g)));
}

// The grid `grid(name)` makes is refused with `refusal` wherever it stands
// (alone, after a mesh part, in a nested collection), written as one file
// or as files of their own, into an empty directory or over a file of the
// write's main name: no new file is left, and the old one keeps its bytes.
inline void expect_grid_refusal_leaves_directory(const std::function<tev_geometry::BufferedGeometry(std::string)>& grid,
                                                 const std::string& refusal) {
    using tev_geometry::BufferedGeometry;
    using tev_testing::geometry::collection;
    using tev_testing::geometry::point_set;
    struct Case {
        std::string label;
        std::function<BufferedGeometry()> make;
        std::string main_file;  // of a one-file write
    };
    const std::vector<Case> cases = {
        {"grid alone", [&] { return grid("sg"); }, "sg.sg"},
        {"grid after a mesh part",
         [&] {
             std::vector<BufferedGeometry> parts;
             parts.push_back(point_set("sg", {{0, 0, 0}}));
             parts.push_back(grid("late"));
             return collection("sg", std::move(parts));
         },
         "sg.vs"},
        {"grid in a nested collection",
         [&] {
             std::vector<BufferedGeometry> inner;
             inner.push_back(grid("deep"));
             std::vector<BufferedGeometry> outer;
             outer.push_back(collection("inner", std::move(inner)));
             return collection("sg", std::move(outer), tev_geometry::GeometryKind::Profile);
         },
         "sg.sg"},
    };
    for (const auto& c : cases) {
        for (const bool separate : {false, true}) {
            for (const bool stale : {false, true}) {
                SCOPED_TRACE(fmt::format("{}, {}, {}", c.label, separate ? "own files" : "one file",
                                         stale ? "a file of that name there" : "empty directory"));
                tev_testing::TempDir dir;
                std::set<std::string> before;
                if (stale) {
                    std::ofstream(dir.path() / c.main_file) << "kept";
                    before.insert(c.main_file);
                }
                auto files = write(dir.path(), c.make(), false, separate);
                ASSERT_FALSE(files);
                EXPECT_EQ(files.error().root(), refusal);
                const auto left = tev_testing::files_in(dir.path());
                EXPECT_EQ(left, before) << fmt::format("{}", fmt::join(left, " "));
                if (stale) {
                    EXPECT_EQ(tev_testing::read_file(dir.path() / c.main_file), "kept");
                }
            }
        }
    }
}

}  // namespace gocad_write_support
