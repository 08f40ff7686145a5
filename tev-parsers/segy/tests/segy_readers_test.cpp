// The SEG-Y readers against segyio: cubes segyio writes and reads (and every
// real file it reads as a cube) come back with its geometry and samples;
// layouts segyio cannot write, built with numpy, against the grid rules;
// positions, intervals and attributes of the point and line readers.

#include <gtest/gtest.h>
#include "tev_testing/segy_files.hpp"
#include "tev_testing/real_data.hpp"

#include <array>
#include <limits>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "tev_geometry/geometry.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_parsers/segy/readers_impl.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_testing/limited_child.hpp"
#include "tev_testing/paths.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace tg = tev_geometry;
using namespace tev_parsers::segy;

std::string run_peer(const std::string& args) {
    const std::string command = tev_testing::system_python().string() + " " + SEGY_READERS_PEER + " " + args;
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    char buffer[65536];
    std::size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// The fixtures, written once for the suite, and what segyio reads of them
// and of the real files.
class SegyFixtures : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tev_testing::TempDir("segy-readers");
        run_peer("write '" + dir_->path().string() + "'");
        std::string files;
        for (const auto& e : fs::directory_iterator(dir_->path())) files += " '" + e.path().string() + "'";
        if (fs::is_directory(real_dir())) {
            for (const auto& e : fs::directory_iterator(real_dir())) {
                if (e.path().extension() == ".sgy") files += " '" + e.path().string() + "'";
            }
        }
        peer_ = new nlohmann::json(nlohmann::json::parse(run_peer("cube" + files)));
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete peer_;
        dir_ = nullptr;
        peer_ = nullptr;
    }
    static fs::path dir() { return dir_->path(); }
    // Real files of other programs: the one folder setting.
    static fs::path real_dir() { return tev_testing::real_data_dir("segy"); }
    static const nlohmann::json& peer() { return *peer_; }

    static tev_helper::Result<tg::ReadableSubdividedGeometry> read(SegyReaderKind kind, const fs::path& d,
                                                                   const std::string& name,
                                                                   ExtendedSegySettings s = {}) {
        SegyParser parser(kind, std::move(s));
        tev_parsers::MemorySink sink;
        return tev_testing::run(parser.parse(d, name, sink));
    }

private:
    static inline tev_testing::TempDir* dir_ = nullptr;
    static inline nlohmann::json* peer_ = nullptr;
};

const tg::BufferedVoxet& grid_of(const tg::ReadableSubdividedGeometry& g) {
    const auto* v = const_cast<tg::BufferedGeometry&>(g.parts.at(0)).get_if<tg::GeometryKind::Segy3D>();
    if (v == nullptr) throw std::runtime_error("not a Segy3D part");
    return *v;
}

std::optional<float> cell(const tg::BufferedVoxet& v, std::int64_t xl, std::int64_t il, std::int64_t m) {
    const auto& column = std::get<tg::CachedPropertyContainer<float>>(v.metadata.properties.at(0).data());
    const std::int64_t nx = v.bounds.upper.x - v.bounds.lower.x;
    const std::int64_t ny = v.bounds.upper.y - v.bounds.lower.y;
    const auto i = static_cast<std::size_t>((m * ny + (il - v.bounds.lower.y)) * nx + (xl - v.bounds.lower.x));
    return column.get().get(i);
}

const tg::ObjectAttributeValue& segy_attribute(const tg::CommonData& m, tg::SegyAttributeKind kind) {
    return tg::attribute_lookup(m.attributes, tg::ObjectAttributeKey::segy(tg::SegyAttributeKey{kind, 0}));
}

// What a failed read says, without the parser error's frame.
std::string reason(const tev_helper::Error& e) {
    if (const auto* p = tev_parsers::parser_cause(e)) {
        if (const auto* g = std::get_if<tev_parsers::parser_error::InvalidGeometry>(&p->value())) return g->msg;
        if (const auto* z = std::get_if<tev_parsers::parser_error::IncompatibleZAxis>(&p->value())) return z->msg;
    }
    return e.root();
}

double scalar_factor(int s) { return s == 0 ? 1.0 : s > 0 ? s : -1.0 / s; }

// Sample k of file trace t, as the peer writes them.
float sample(int t, int k) { return static_cast<float>(t * 100 + k) + 0.25F; }

// ---------------------------------------------------------------- against segyio

TEST_F(SegyFixtures, CubesReadWithSegyiosGeometryAndSamples) {
    std::size_t cubes = 0;
    for (const auto& [name, want] : peer().items()) {
        if (!want["ok"].get<bool>() || want["ilines"].size() < 2 || want["xlines"].size() < 2) continue;
        if (name == "sparse.sgy" || name == "widest.sgy") continue;  // refused as too sparse, below
        if (name.starts_with("fit_")) continue;                       // a trace moved off the grid, below
        SCOPED_TRACE(name);
        const fs::path d = fs::exists(dir() / name) ? dir() : real_dir();
        auto got = read(SegyReaderKind::Grid, d, name);
        // Traces that all stand on one spot give no axis to build on.
        std::set<std::pair<double, double>> spots;
        for (const auto& t : want["traces"]) spots.insert({t[2].get<double>(), t[3].get<double>()});
        if (spots.size() == 1) {
            ASSERT_FALSE(got.has_value());
            if (*spots.begin() == std::pair{0.0, 0.0}) {
                EXPECT_EQ(got.error().root(), "SEG-Y file " + name +
                                                  ": its traces carry no coordinates (all zero); set the inline "
                                                  "and crossline steps to read it as a grid");
                // With the steps set, such a file reads as a grid.
                ExtendedSegySettings steps;
                steps.general_segy_settings.override_u = brell_segy_in::Vec3{25, 0, 0};
                steps.general_segy_settings.override_v = brell_segy_in::Vec3{0, 25, 0};
                auto placed = read(SegyReaderKind::Grid, d, name, steps);
                ASSERT_TRUE(placed.has_value()) << placed.error().full();
                EXPECT_EQ(grid_of(*placed).orientation.u_direction, (tg::Vec3{25, 0, 0}));
            } else {
                EXPECT_EQ(got.error().root(), "Custom set inline or crossline step is zero.");
            }
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        ++cubes;
        const auto& v = grid_of(*got);
        std::vector<int> il = want["ilines"], xl = want["xlines"];
        const int nil = static_cast<int>(il.size()), nxl = static_cast<int>(xl.size());
        const auto [il0, il1] = std::minmax_element(il.begin(), il.end());
        const auto [xl0, xl1] = std::minmax_element(xl.begin(), xl.end());
        const int ns = want["samples"];
        EXPECT_EQ(v.bounds.lower, (tg::IndexPoint{*xl0, *il0, 0}));
        EXPECT_EQ(v.bounds.upper, (tg::IndexPoint{*xl1 + 1, *il1 + 1, ns}));
        // Every trace lies where the grid puts its column (coordinates are
        // integers with a scalar: half a unit of rounding each).
        std::set<std::pair<int, int>> dead;
        for (const auto& t : want["traces"]) {
            if (t[5].get<int>() == 2) dead.insert({t[0].get<int>(), t[1].get<int>()});
            const double f = scalar_factor(t[4].get<int>()) / (want["feet"].get<bool>() ? 3.28084 : 1.0);
            const auto p = tg::sample_position(v.metadata.origin, v.orientation, {t[1].get<int>(), t[0].get<int>(), 0});
            const double tol = 2.0 * f + 1e-6;
            EXPECT_NEAR(p.x, f * t[2].get<double>(), tol) << t.dump();
            EXPECT_NEAR(p.y, f * t[3].get<double>(), tol) << t.dump();
        }
        const std::vector<std::uint32_t> bits = want["bits"];
        for (int m = 0; m < ns; ++m) {
            for (int j = 0; j < nil; ++j) {
                for (int i = 0; i < nxl; ++i) {
                    const auto value = cell(v, xl[i], il[j], m);
                    const std::uint32_t b = bits[(static_cast<std::size_t>(m) * nil + j) * nxl + i];
                    if (std::isnan(std::bit_cast<float>(b)) || dead.contains({il[j], xl[i]})) {
                        EXPECT_FALSE(value.has_value());
                    } else {
                        ASSERT_TRUE(value.has_value()) << m << " " << il[j] << " " << xl[i];
                        ASSERT_EQ(std::bit_cast<std::uint32_t>(*value), b) << m << " " << il[j] << " " << xl[i];
                    }
                }
            }
        }
    }
    EXPECT_GE(cubes, 10U);
}

TEST_F(SegyFixtures, RealFilesReadAsGridsOrPointsOrFailClearly) {
    FERROX_REAL_DATA_OR_SKIP(real, "segy");
    // The folder holds the real files (a cube and a shot gather among them),
    // not whatever .sgy files happen to be there.
    for (const char* known : {"f3.sgy", "small.sgy", "shot-gather.sgy"}) {
        EXPECT_TRUE(fs::exists(real / known)) << tev_testing::real_data_missing("segy", real) << ": " << known;
    }
    std::size_t read_as_points = 0;
    for (const auto& e : fs::directory_iterator(real)) {
        if (e.path().extension() != ".sgy") continue;
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(name);
        const auto& want = peer()[name];
        const bool cube = want["ok"].get<bool>() && want["ilines"].size() >= 2 && want["xlines"].size() >= 2;
        if (cube) continue;  // read as a grid above
        auto points = read(SegyReaderKind::Points, real, name);
        if (!points) {
            // What segyio reads, we read too.
            EXPECT_FALSE(want["ok"].get<bool>()) << points.error().full();
            EXPECT_FALSE(points.error().message().empty());
            continue;
        }
        ++read_as_points;
        ASSERT_EQ(points->parts.size(), 1U);
        const auto* set = points->parts[0].get_if<tg::GeometryKind::PointSet>();
        ASSERT_NE(set, nullptr);
        EXPECT_EQ(set->metadata.properties.at(0).len(), set->points.size());
    }
    EXPECT_GT(read_as_points, 0U);
}

// ---------------------------------------------------------------- grid rules

struct GridCase {
    std::string file;
    std::vector<int> ilines, xlines;
    std::set<std::pair<int, int>> skip;  // (il, xl) not in the file
    std::function<void(ExtendedSegySettings&)> settings;
    std::string error;                   // expected root message, or empty
    std::int64_t levels = 4;
    tg::Vec3 u{10, 0, 0}, v{0, 20, 0};
    double interval = 4.0;                // per sample
    std::uint32_t step = 1;
    double top = 0;                       // z of the first level
    std::set<std::pair<int, int>> absent; // (il, xl) columns without values
    std::map<std::pair<int, int>, int> short_traces;  // (il, xl) -> samples
};

TEST_F(SegyFixtures, GridEdgeCases) {
    auto none = [](ExtendedSegySettings&) {};
    const std::vector<int> r{1, 2, 3};
    const std::vector<GridCase> cases = {
        {"three.sgy", r, r, {}, none, ""},
        {"one.sgy", {1}, {1}, {}, none,
         "Error creating grid from SEG-Y: Maximum and Minimum inline and xline are the same value."},
        // One trace with overrides and an origin: v is u turned clockwise.
        {"one.sgy", {1}, {1}, {},
         [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Spatial;
             s.general_segy_settings.override_u = brell_segy_in::Vec3{2, 0, 0};
             s.general_segy_settings.origin = brell_segy_in::Vec3{10, 20, 0};
         },
         "", 4, {2, 0, 0}, {0, -2, 0}, 4000.0},
        {"corner.sgy", r, r, {{1, 1}}, none, "", 4, {10, 0, 0}, {0, 20, 0}, 4.0, 1, 0, {{1, 1}}},
        {"hole.sgy", r, r, {{2, 2}}, none, "", 4, {10, 0, 0}, {0, 20, 0}, 4.0, 1, 0, {{2, 2}}},
        {"lengths.sgy", r, r, {}, none, "", 4, {10, 0, 0}, {0, 20, 0}, 4.0, 1, 0, {}, {{{2, 3}, 2}}},
        // 1001 samples every second: 501 levels, the last one sample 1000.
        {"long.sgy", {1, 2}, {1, 2}, {}, [](ExtendedSegySettings& s) { s.general_segy_settings.step_by = 2; }, "",
         501, {10, 0, 0}, {0, 20, 0}, 4.0, 2},
        {"interval0.sgy", r, r, {}, none, "", 4, {10, 0, 0}, {0, 20, 0}, 0.001},
        {"two.sgy", {1, 2}, r, {}, none, ""},
        {"sparse.sgy", {1, 2000000000}, {1, 2}, {}, none,
         "SEG-Y grid of 2 x 2000000000 positions is too sparse for 4 traces"},
        // 2^32 x 2^32 positions: a product beyond 64 bits.
        {"widest.sgy", {-2147483648, 2147483647}, {-2147483648, 2147483647}, {}, none,
         "SEG-Y grid of 4294967296 x 4294967296 positions is too sparse for 4 traces"},
        {"negative.sgy", {-3, -2, -1}, {-2, -1, 0}, {}, none, ""},
        {"rev2.sgy", r, r, {}, none, "", 4, {10, 0, 0}, {0, 20, 0}, 2.5005},
        // Delay 100 with time scalar -10: the top is 10 ms down.
        {"delay.sgy", r, r, {}, none, "", 4, {10, 0, 0}, {0, 20, 0}, 4.0, 1, -10.0},
        {"dead.sgy", r, r, {}, none, "", 4, {10, 0, 0}, {0, 20, 0}, 4.0, 1, 0, {{3, 1}}},
        // The override is in model units, used as it is.
        {"three.sgy", r, r, {},
         [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Temporal;
             s.general_segy_settings.override_sample_interval = 2.5;
         },
         "", 4, {10, 0, 0}, {0, 20, 0}, 2.5},
        {"three.sgy", r, r, {},
         [](ExtendedSegySettings& s) { s.general_segy_settings.override_sample_interval = -1.0; },
         "The sample interval override of three.sgy must be a positive number"},
        {"three.sgy", r, r, {},
         [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Spatial;
             s.custom_depth_unit = 1000.0;
         },
         "Cannot apply Temporal(1000.0) to a spatial z-axis"},
        {"three.sgy", r, r, {},
         [](ExtendedSegySettings& s) { s.general_segy_settings.inline_min_max = brell_segy_in::MinMax{7, 9}; },
         "No inline or crossline range detected in SEG-Y file."},
        // A step of the user's that is zero keeps the settings' refusal.
        {"three.sgy", r, r, {},
         [](ExtendedSegySettings& s) {
             s.general_segy_settings.override_u = brell_segy_in::Vec3{0, 0, 0};
             s.general_segy_settings.override_v = brell_segy_in::Vec3{0, 0, 0};
             s.general_segy_settings.origin = brell_segy_in::Vec3{0, 0, 0};
         },
         "Custom set inline or crossline step is zero."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + c.error);
        ExtendedSegySettings s;
        c.settings(s);
        auto got = read(SegyReaderKind::Grid, dir(), c.file, s);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(reason(got.error()), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        const auto& v = grid_of(*got);
        const auto [il0, il1] = std::minmax_element(c.ilines.begin(), c.ilines.end());
        const auto [xl0, xl1] = std::minmax_element(c.xlines.begin(), c.xlines.end());
        EXPECT_EQ(v.bounds.lower, (tg::IndexPoint{*xl0, *il0, 0}));
        EXPECT_EQ(v.bounds.upper, (tg::IndexPoint{*xl1 + 1, *il1 + 1, c.levels}));
        EXPECT_EQ(v.orientation.u_direction, c.u);
        EXPECT_EQ(v.orientation.v_direction, c.v);
        EXPECT_DOUBLE_EQ(v.orientation.w_direction.w, -c.interval * c.step);
        EXPECT_EQ(std::get<double>(segy_attribute(got->metadata, tg::SegyAttributeKind::SampleInterval)), c.interval);
        EXPECT_EQ(got->metadata.temporal_z_axis, s.z_axis_type != ZAxisType::Spatial);
        // The first sample of column (il0, xl0) at x = 10 xl0, y = 20 il0,
        // z = top (unless the settings place it).
        if (!s.general_segy_settings.origin) {
            const auto p = tg::sample_position(v.metadata.origin, v.orientation, {*xl0, *il0, 0});
            EXPECT_NEAR(p.x, 10.0 * *xl0, 1e-9);
            EXPECT_NEAR(p.y, 20.0 * *il0, 1e-9);
            EXPECT_NEAR(p.z, c.top, 1e-9);
        }
        // Values: file trace t's sample m * step, absent where no trace
        // or the trace is dead or too short.
        int t = 0;
        for (int il : c.ilines) {
            for (int xl : c.xlines) {
                if (c.skip.contains({il, xl})) continue;
                const int count = c.short_traces.contains({il, xl}) ? c.short_traces.at({il, xl}) : -1;
                for (std::int64_t m = 0; m < c.levels; ++m) {
                    const auto value = cell(v, xl, il, m);
                    const std::int64_t k = m * c.step;
                    if (c.absent.contains({il, xl}) || (count >= 0 && k >= count)) {
                        EXPECT_FALSE(value.has_value()) << il << " " << xl << " " << m;
                    } else {
                        ASSERT_TRUE(value.has_value()) << il << " " << xl << " " << m;
                        EXPECT_EQ(*value, sample(t, static_cast<int>(k))) << il << " " << xl << " " << m;
                    }
                }
                ++t;
            }
        }
        for (const auto& [il, xl] : c.skip) {
            for (std::int64_t m = 0; m < c.levels; ++m) EXPECT_FALSE(cell(v, xl, il, m).has_value());
        }
    }
}

// ---------------------------------------------------------------- points and lines

// The kinds of the README, each file written by segyio (the refused forms
// its cube with the header bytes that make them): a cube reads as a grid,
// as points and as a line, and without coordinates as a grid once the
// steps are set; files with additional trace headers, 24-bit integer
// samples, and a cube without coordinates and steps are refused with the
// text naming the kind, by every reader they reach.
TEST_F(SegyFixtures, EveryKindTheReadmeNamesIsReadOrRefusedByName) {
    tev_testing::TempDir kinds("segy-kinds");
    run_peer("kinds '" + kinds.path().string() + "'");
    ExtendedSegySettings steps;
    steps.general_segy_settings.override_u = brell_segy_in::Vec3{25, 0, 0};
    steps.general_segy_settings.override_v = brell_segy_in::Vec3{0, 25, 0};
    struct Case {
        const char* file;
        SegyReaderKind reader;
        ExtendedSegySettings settings;
        std::optional<tg::GeometryKind> reads;
        std::size_t elements;  // traces or cells read
        const char* refusal;
    };
    using K = tg::GeometryKind;
    const Case cases[] = {
        {"cube.sgy", SegyReaderKind::Grid, {}, K::Segy3D, 3 * 4 * 5, ""},
        {"cube.sgy", SegyReaderKind::Points, {}, K::PointSet, 12, ""},
        {"cube.sgy", SegyReaderKind::Line, {}, K::Segy2D, 12, ""},
        {"no_coordinates.sgy", SegyReaderKind::Grid, steps, K::Segy3D, 3 * 4 * 5, ""},
        {"no_coordinates.sgy", SegyReaderKind::Grid, {}, std::nullopt, 0,
         "its traces carry no coordinates (all zero); set the inline and crossline steps to read it as a grid"},
        {"extended_headers.sgy", SegyReaderKind::Grid, {}, std::nullopt, 0,
         "SEG-Y files with additional trace headers are not supported"},
        {"extended_headers.sgy", SegyReaderKind::Points, {}, std::nullopt, 0,
         "SEG-Y files with additional trace headers are not supported"},
        {"int24.sgy", SegyReaderKind::Grid, {}, std::nullopt, 0, "Parsing of 24-bit integers is not implemented."},
        {"int24.sgy", SegyReaderKind::Line, {}, std::nullopt, 0, "Parsing of 24-bit integers is not implemented."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} reader {}", c.file, static_cast<int>(c.reader)));
        ASSERT_TRUE(fs::exists(kinds.path() / c.file)) << "the segyio peer wrote no " << c.file;
        auto got = read(c.reader, kinds.path(), c.file, c.settings);
        if (c.reads) {
            ASSERT_TRUE(got.has_value()) << got.error().full();
            ASSERT_EQ(got->parts.size(), 1U);
            auto& part = got->parts[0];
            EXPECT_EQ(part.kind(), *c.reads);
            if (const auto* v = part.get_if<K::Segy3D>()) {
                const auto& b = v->bounds;
                EXPECT_EQ(static_cast<std::size_t>((b.upper.x - b.lower.x) * (b.upper.y - b.lower.y) *
                                                   (b.upper.z - b.lower.z)),
                          c.elements);
            } else if (const auto* p = part.get_if<K::PointSet>()) {
                EXPECT_EQ(p->points.size(), c.elements);
            } else if (const auto* l = part.get_if<K::Segy2D>()) {
                EXPECT_EQ(l->points.size(), c.elements);
            }
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().full().find(c.refusal), std::string::npos) << got.error().full();
        }
    }
}

TEST_F(SegyFixtures, PointPositionsAndIntervals) {
    struct Case {
        std::string name;
        std::function<void(ExtendedSegySettings&)> settings;
        std::vector<tg::Point> points;  // of the three traces of three.sgy's first inline
        double interval;
    };
    using P = std::vector<Point>;
    const std::vector<Case> cases = {
        {"depth", [](ExtendedSegySettings& s) { s.z_axis_type = ZAxisType::Spatial; },
         {{10, 20, 0}, {20, 20, 0}, {30, 20, 0}}, 4000.0},
        {"time", [](ExtendedSegySettings& s) { s.z_axis_type = ZAxisType::Temporal; },
         {{10, 20, 0}, {20, 20, 0}, {30, 20, 0}}, 4.0},
        {"custom unit", [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Temporal;
             s.custom_depth_unit = 1000000.0;
         }, {{10, 20, 0}, {20, 20, 0}, {30, 20, 0}}, 0.004},
        {"feet", [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Spatial;
             s.general_segy_settings.override_trace_depth_units = brell_segy_in::MeasurementSystem::Feet;
         }, {{10, 20, 0}, {20, 20, 0}, {30, 20, 0}}, 4000.0 / 3.28084},
        {"navigation of one point", [](ExtendedSegySettings& s) { s.navigation_line = P{{5, 5, 5}}; },
         {{10, 20, 0}, {20, 20, 0}, {30, 20, 0}}, 4.0},
        {"navigation of two points", [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Spatial;
             s.navigation_line = P{{0, 0, 0}, {100, 0, 0}};
         }, {{0, 0, 0}, {50, 0, 0}, {100, 0, 0}}, 4000.0},
        {"navigation of several points", [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Spatial;
             s.navigation_line = P{{0, 0, 0}, {30, 0, 0}, {30, 10, 0}, {30, 40, 0}};
         }, {{0, 0, 0}, {30, 5, 0}, {30, 40, 0}}, 4000.0},
        {"origin", [](ExtendedSegySettings& s) {
             s.z_axis_type = ZAxisType::Any;
             s.general_segy_settings.origin = brell_segy_in::Vec3{1000, 2000, 7};
         }, {{1000, 2000, 7}, {1010, 2000, 7}, {1020, 2000, 7}}, 4.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ExtendedSegySettings s;
        c.settings(s);
        // Only the first inline: three traces.
        s.general_segy_settings.inline_min_max = brell_segy_in::MinMax{1, 1};
        for (auto kind : {SegyReaderKind::Points, SegyReaderKind::Line}) {
            auto got = read(kind, dir(), "three.sgy", s);
            ASSERT_TRUE(got.has_value()) << got.error().full();
            std::vector<tg::Point> points;
            const tg::CommonData* m = nullptr;
            if (kind == SegyReaderKind::Points) {
                const auto* set = got->parts.at(0).get_if<tg::GeometryKind::PointSet>();
                ASSERT_NE(set, nullptr);
                points = set->points;
                m = &set->metadata;
            } else {
                const auto* line = got->parts.at(0).get_if<tg::GeometryKind::Segy2D>();
                ASSERT_NE(line, nullptr);
                points.assign(line->points.begin(), line->points.end());
                EXPECT_EQ(line->primitives.size(), 2U);
                EXPECT_EQ(line->primitives[1], (tg::LineSegment{{1, 2}}));
                m = &line->metadata;
            }
            ASSERT_EQ(points.size(), c.points.size());
            for (std::size_t i = 0; i < points.size(); ++i) {
                EXPECT_NEAR(points[i].x, c.points[i].x, 1e-9) << i;
                EXPECT_NEAR(points[i].y, c.points[i].y, 1e-9) << i;
                EXPECT_NEAR(points[i].z, c.points[i].z, 1e-9) << i;
            }
            EXPECT_DOUBLE_EQ(std::get<double>(segy_attribute(got->metadata, tg::SegyAttributeKind::SampleInterval)),
                             c.interval);
            EXPECT_EQ(std::get<std::int64_t>(segy_attribute(got->metadata, tg::SegyAttributeKind::MaxTraceLength)), 4);
            // The traces' samples as lists.
            const auto& lists = std::get<tg::CachedPropertyContainer<std::vector<float>>>(m->properties.at(0).data());
            ASSERT_EQ(lists.get().len(), 3U);
            EXPECT_EQ(*lists.get().get(2), (std::vector<float>{sample(2, 0), sample(2, 1), sample(2, 2), sample(2, 3)}));
        }
    }
}

TEST_F(SegyFixtures, PointAndLineEdges) {
    // Int16 samples: MaxTraceLength counts samples, not bytes / 4.
    auto ints = read(SegyReaderKind::Points, dir(), "int16.sgy");
    ASSERT_TRUE(ints.has_value()) << ints.error().full();
    EXPECT_EQ(std::get<std::int64_t>(segy_attribute(ints->metadata, tg::SegyAttributeKind::MaxTraceLength)), 1000);

    // A dead trace is a missing list.
    auto dead = read(SegyReaderKind::Points, dir(), "dead.sgy");
    ASSERT_TRUE(dead.has_value());
    const auto& lists = std::get<tg::CachedPropertyContainer<std::vector<float>>>(
        dead->parts.at(0).get_if<tg::GeometryKind::PointSet>()->metadata.properties.at(0).data());
    EXPECT_EQ(lists.get().get(6), nullptr);
    EXPECT_NE(lists.get().get(5), nullptr);

    // No trace and no origin: an empty line; with an origin the offset fails.
    ExtendedSegySettings s;
    s.general_segy_settings.inline_min_max = brell_segy_in::MinMax{7, 9};
    auto empty = read(SegyReaderKind::Line, dir(), "three.sgy", s);
    ASSERT_TRUE(empty.has_value()) << empty.error().full();
    EXPECT_TRUE(empty->parts.at(0).get_if<tg::GeometryKind::Segy2D>()->points.empty());
    s.general_segy_settings.origin = brell_segy_in::Vec3{0, 0, 0};
    auto offset = read(SegyReaderKind::Line, dir(), "three.sgy", s);
    ASSERT_FALSE(offset.has_value());
    EXPECT_EQ(reason(offset.error()), "2D SEGY with offset cannot be parsed if there are no traces");

    // A time trace cannot be moved on a depth axis.
    ExtendedSegySettings d;
    d.z_axis_type = ZAxisType::Spatial;
    d.general_segy_settings.origin = brell_segy_in::Vec3{0, 0, 0};
    auto typed = read(SegyReaderKind::Points, dir(), "three.sgy", d);
    ASSERT_FALSE(typed.has_value());
    EXPECT_EQ(reason(typed.error()),
              "Trace with a type of (TimeDomainSeismic) cannot have an offset when working with a spatial z-axis.");

    // An unread navigation file.
    ExtendedSegySettings n;
    n.navigation_line = fs::path("nav.shp");
    auto unread = read(SegyReaderKind::Line, dir(), "three.sgy", n);
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().root(), "Navigation line at (nav.shp) has not been parsed.");
}

TEST_F(SegyFixtures, HeaderAttributes) {
    auto got = read(SegyReaderKind::Points, dir(), "three.sgy");
    ASSERT_TRUE(got.has_value());
    const auto& text = std::get<std::string>(segy_attribute(got->metadata, tg::SegyAttributeKind::TextHeader));
    // 3200 characters: 40 lines of 80 joined by 39 line feeds.
    EXPECT_EQ(text.size(), 3200U + 39U);
    EXPECT_EQ(text.substr(0, 11), "C 1 FIXTURE");
    EXPECT_EQ(text[80], '\n');
    const auto& bin = std::get<std::string>(segy_attribute(got->metadata, tg::SegyAttributeKind::BinaryHeader));
    EXPECT_NE(bin.find("\"sample_interval\":4000"), std::string::npos) << bin;
    EXPECT_TRUE(std::holds_alternative<std::string>(segy_attribute(got->metadata, tg::SegyAttributeKind::SegySettings)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(segy_attribute(got->metadata, tg::SegyAttributeKind::VolumeLabel)));
    EXPECT_EQ(got->metadata.name, "three.sgy");
}

// A sink whose every push waits for the run time before it answers, and
// whose grid column comes one level at a time: what an upload does.
class SuspendingSink : public MemorySegySink {
public:
    static constexpr bool kColumnInPlace = false;
    tev_geometry::PushOutcome<> push_point(const Point& p) { return later(MemorySegySink::push_point(p)); }
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment& s) {
        return later(MemorySegySink::push_segment(s));
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_trace(std::optional<std::vector<float>> samples) {
        auto pushed = MemorySegySink::push_trace(std::move(samples));
        if (!pushed) return pushed;
        return later(std::move(*pushed));
    }
    [[nodiscard]] std::uint64_t band_levels(std::uint64_t /*per_level*/) const { return 1; }
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values, tev_geometry::MissingBits& missing) {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        ++bands;
        co_return co_await MemorySegySink::push_band(values, missing);
    }
    int bands = 0;

private:
    static tev_geometry::PushOutcome<> later(tev_geometry::PushOutcome<> ready) {
        const std::uint64_t index = ready.ready_index();
        return tev_geometry::PushOutcome<>([](std::uint64_t i) -> asio::awaitable<tev_helper::Result<std::uint64_t>> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return i;
        }(index));
    }
};

// Absent cells whose value slot is not 0 (masked storage keeps 0 there).
std::size_t absent_slots_not_zero(const tg::BufferedVoxet& v) {
    const auto& column = std::get<tg::CachedPropertyContainer<float>>(v.metadata.properties.at(0).data());
    const auto* masked = column.get().masked();
    if (masked == nullptr) return std::numeric_limits<std::size_t>::max();
    std::size_t n = 0;
    for (std::size_t i = 0; i < masked->size(); ++i) n += masked->missing.get(i) && masked->values[i] != 0.0F ? 1 : 0;
    return n;
}

// Frees memory of a column of `cells` values that held 7s: a column of that
// size allocated next is likely to be given it again.
void free_a_column_of_sevens(std::size_t cells) {
    const std::vector<float> sevens(cells, 7.0F);
    ASSERT_EQ(sevens.size(), cells);
}

std::string column_dump(const tg::ReadableSubdividedGeometry& g) {
    std::string out;
    for (const auto& part : g.parts) {
        const auto& p = part.metadata().properties.at(0);
        out += std::to_string(p.len()) + ";";
        for (std::size_t i = 0; i < p.len(); ++i) {
            std::visit(
                [&](const auto& v) {
                    using V = std::decay_t<decltype(v)>;
                    if (!v) out += "-";
                    else if constexpr (std::is_same_v<V, std::optional<float>>) out += std::to_string(*v);
                    else if constexpr (std::is_same_v<V, std::optional<std::vector<float>>>) out += std::to_string(v->size());
                    out += " ";
                },
                tg::value_at(p, i).value);
        }
    }
    return out;
}

TEST_F(SegyFixtures, SuspendingSinkGivesTheSameValues) {
    for (const char* file : {"hole.sgy", "lengths.sgy", "dead.sgy", "rotated.sgy"}) {
        SCOPED_TRACE(file);
        for (auto kind : {SegyReaderKind::Grid, SegyReaderKind::Points, SegyReaderKind::Line}) {
            auto memory = read(kind, dir(), file);
            ASSERT_TRUE(memory.has_value()) << memory.error().full();
            SuspendingSink sink;
            const ExtendedSegySettings settings;
            const std::string name = file;
            auto done = tev_testing::run([&]() -> asio::awaitable<tev_helper::Result<void>> {
                if (kind == SegyReaderKind::Grid) co_return co_await read_segy_grid(dir(), name, settings, sink);
                if (kind == SegyReaderKind::Points) co_return co_await read_segy_points(dir(), name, settings, sink);
                co_return co_await read_segy_line(dir(), name, settings, sink);
            }());
            ASSERT_TRUE(done.has_value()) << done.error().full();
            auto suspended = sink.take();
            EXPECT_EQ(column_dump(suspended), column_dump(*memory));
            if (kind == SegyReaderKind::Grid) {
                EXPECT_EQ(sink.bands, grid_of(*memory).bounds.upper.z);
                EXPECT_EQ(grid_of(suspended).bounds, grid_of(*memory).bounds);
            }
        }
    }
    // A read that fails stores nothing: the reader gives an error, not a
    // half-filled collection.
    auto failed = read(SegyReaderKind::Grid, dir(), "sparse.sgy");
    EXPECT_FALSE(failed.has_value());
}

struct LogCapture {
    std::shared_ptr<tev_helper::log::CaptureSink> sink = std::make_shared<tev_helper::log::CaptureSink>();
    std::shared_ptr<tev_helper::log::Sink> old = tev_helper::log::set_sink(sink);
    ~LogCapture() { tev_helper::log::set_sink(old); }
    [[nodiscard]] std::vector<std::string> warnings() const { return sink->lines(tev_helper::log::Level::Warn); }
};

// segyio's cubes with one trace's coordinates moved: the corner traces fix
// the grid, every other trace is held against it. A corner moved by 50 m
// (the first or the last) is refused naming that corner, never read as a
// turned cube; an inner trace moved by less than half a bin reads on the
// true lattice with a WARN naming it. Whatever reads, every trace segyio
// states stands where the grid puts it (the moved one by its move).
TEST_F(SegyFixtures, TracesOffTheirGridAreToldOrRefused) {
    struct Case {
        std::string file;
        std::string error;  // root message, or empty
        std::vector<std::string> warnings;
        std::pair<int, int> moved{0, 0};  // (il, xl) whose position was moved by (dx, dy)
        double dx = 0, dy = 0;
        bool positions = true;  // every trace stands where the grid puts it
    };
    const std::string off = " m off the grid the other traces make, more than half a bin; its coordinates are wrong "
                            "or the file is no regular grid";
    const Case cases[] = {
        {"rotated.sgy", "", {}},
        {"fit_first_corner.sgy", "SEG-Y file fit_first_corner.sgy: trace 1 (inline 1, crossline 1) stands 50" + off, {}},
        {"fit_last_corner.sgy", "SEG-Y file fit_last_corner.sgy: trace 9 (inline 3, crossline 3) stands 50" + off, {}},
        {"fit_inner.sgy", "",
         {"tev_parsers::segy: SEG-Y file fit_inner.sgy: traces stand off the grid the corner traces make, the worst, "
          "trace 7 (inline 2, crossline 3), by 3.61 m (0.28 of a bin)"},
         {2, 3}, 3.0, 2.0},
        // A corner moved by less than half a bin: the WARN names the corner,
        // not a sound trace the corner fit sets off (the grid the corners
        // make is read, so the other traces stand off it by the corner's
        // share of its move).
        {"fit_near_corner.sgy", "",
         {"tev_parsers::segy: SEG-Y file fit_near_corner.sgy: traces stand off the grid the corner traces make, the "
          "worst, trace 4 (inline 1, crossline 4), by 3.61 m (0.26 of a bin)"},
         {1, 4}, 3.0, 2.0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        auto got = read(SegyReaderKind::Grid, dir(), c.file);
        if (!c.error.empty()) {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().root(), c.error);
            // The upload road plans the same grid and refuses alike.
            SuspendingSink sink;
            const ExtendedSegySettings settings;
            auto upload = tev_testing::run(read_segy_grid(dir(), c.file, settings, sink));
            ASSERT_FALSE(upload.has_value());
            EXPECT_EQ(upload.error().root(), c.error);
            continue;
        }
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(log.warnings(), c.warnings);
        const auto& v = grid_of(*got);
        const auto& want = peer()[c.file];
        ASSERT_TRUE(want["ok"].get<bool>());
        if (!c.positions) continue;
        for (const auto& t : want["traces"]) {
            const double f = scalar_factor(t[4].get<int>());
            const bool moved = std::pair{t[0].get<int>(), t[1].get<int>()} == c.moved;
            const auto p = tg::sample_position(v.metadata.origin, v.orientation, {t[1].get<int>(), t[0].get<int>(), 0});
            EXPECT_NEAR(p.x, f * t[2].get<double>() - (moved ? c.dx : 0), 2.0 * f) << t.dump();
            EXPECT_NEAR(p.y, f * t[3].get<double>() - (moved ? c.dy : 0), 2.0 * f) << t.dump();
        }
    }
}

// A prestack file segyio writes (two offsets at each of 3 x 3 positions)
// read as a cube keeps the last trace of each position and counts the
// others in one WARN; the file layer's WARN (50 spare bytes after the last
// trace) is told once.
TEST_F(SegyFixtures, TracesLeftOutAreCountedAndEachWarnToldOnce) {
    {
        LogCapture log;
        auto got = read(SegyReaderKind::Grid, dir(), "prestack.sgy");
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(log.warnings(),
                  std::vector<std::string>{"tev_parsers::segy: SEG-Y file prestack.sgy: 9 traces share their inline "
                                           "and crossline with a later trace and are left out, the first trace 1 "
                                           "(inline 1, crossline 1); a cube keeps the last trace of each position"});
        const auto& v = grid_of(*got);
        for (int il = 1; il <= 3; ++il) {
            for (int xl = 1; xl <= 3; ++xl) {
                const int t = ((il - 1) * 3 + (xl - 1)) * 2 + 1;  // the second offset
                for (int m = 0; m < 4; ++m) EXPECT_EQ(cell(v, xl, il, m), sample(t, m)) << il << " " << xl << " " << m;
            }
        }
        // As points every trace is kept, without a WARN.
        LogCapture quiet;
        auto points = read(SegyReaderKind::Points, dir(), "prestack.sgy");
        ASSERT_TRUE(points.has_value()) << points.error().full();
        EXPECT_EQ(points->parts.at(0).get_if<tg::GeometryKind::PointSet>()->points.size(), 18U);
        EXPECT_TRUE(quiet.warnings().empty()) << quiet.warnings().front();
    }
    tev_testing::TempDir spare("segy-spare");
    fs::copy_file(dir() / "three.sgy", spare.path() / "spare.sgy");
    {
        std::FILE* f = std::fopen((spare.path() / "spare.sgy").c_str(), "ab");
        ASSERT_NE(f, nullptr);
        const std::array<char, 50> zeros{};
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    for (auto kind : {SegyReaderKind::Grid, SegyReaderKind::Points, SegyReaderKind::Line}) {
        LogCapture log;
        auto got = read(kind, spare.path(), "spare.sgy");
        ASSERT_TRUE(got.has_value()) << got.error().full();
        EXPECT_EQ(log.warnings().size(), 1U);
        EXPECT_EQ(log.warnings().at(0), "brell_segy_in: SEG-Y file spare.sgy ends with 50 bytes of a partial trace; "
                                        "they are left out");
    }
}

// The in-memory read walks the file once, trace by trace in file order,
// and gives what segyio reads (every `step`-th sample) and what the banded
// read of an upload gives: rows of segyio's layouts (crossline-sorted,
// little-endian, IBM, NaN samples, 1001 samples read every second) and of
// numpy's (missing, short and dead traces).
TEST_F(SegyFixtures, OnePassReadEqualsSegyioAndTheBandedRead) {
    struct Row {
        const char* file;
        std::uint32_t step;
        bool segyio;  // compared with segyio's samples too
    };
    const Row rows[] = {
        {"xsorted.sgy", 1, true},      {"xsorted_wide.sgy", 1, true}, {"xsorted_wide.sgy", 2, true},
        {"xsorted_ibm.sgy", 1, true},  {"little.sgy", 1, true},       {"descending.sgy", 1, true},
        {"nan.sgy", 1, true},          {"long1001.sgy", 2, true},     {"hole.sgy", 1, false},
        {"corner.sgy", 1, false},      {"lengths.sgy", 1, false},     {"dead.sgy", 1, false},
        {"long.sgy", 2, false},        {"xsorted_hole.sgy", 1, false}, {"xsorted_desc.sgy", 1, true},
        {"int32.sgy", 1, true},        {"int16_wide.sgy", 1, true},   {"int16_wide.sgy", 2, true},
        {"xsorted_int16.sgy", 1, true}, {"xsorted_int8.sgy", 1, true}, {"xsorted_int8.sgy", 3, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        ExtendedSegySettings settings;
        settings.general_segy_settings.step_by = row.step;
        const std::string name = row.file;
        MemorySegySink memory;
        auto read = tev_testing::run(read_segy_grid(dir(), name, settings, memory));
        ASSERT_TRUE(read.has_value()) << read.error().full();
        EXPECT_EQ(memory.passes(), 1U);
        auto got = memory.take();
        const auto& v = grid_of(got);
        EXPECT_EQ(absent_slots_not_zero(v), 0U);
        // Read again into memory that held other values: every absent cell
        // still holds 0.
        free_a_column_of_sevens(v.metadata.properties.at(0).len());
        MemorySegySink again;
        ASSERT_TRUE(tev_testing::run(read_segy_grid(dir(), name, settings, again)).has_value());
        auto second = again.take();
        EXPECT_EQ(absent_slots_not_zero(grid_of(second)), 0U);
        EXPECT_EQ(column_dump(second), column_dump(got));

        SuspendingSink banded;
        auto done = tev_testing::run(read_segy_grid(dir(), name, settings, banded));
        ASSERT_TRUE(done.has_value()) << done.error().full();
        auto bands = banded.take();
        EXPECT_EQ(column_dump(bands), column_dump(got));
        EXPECT_EQ(static_cast<std::int64_t>(banded.passes()), v.bounds.upper.z);

        if (!row.segyio) continue;
        const auto& want = peer()[name];
        ASSERT_TRUE(want["ok"].get<bool>()) << want.dump();
        std::vector<int> il = want["ilines"], xl = want["xlines"];
        const std::size_t nil = il.size(), nxl = xl.size();
        const int ns = want["samples"];
        const std::int64_t levels = (ns + row.step - 1) / row.step;
        ASSERT_EQ(v.bounds.upper.z, levels);
        const std::vector<std::uint32_t> bits = want["bits"];
        std::size_t differing = 0;
        for (std::int64_t m = 0; m < levels; ++m) {
            for (std::size_t j = 0; j < nil; ++j) {
                for (std::size_t i = 0; i < nxl; ++i) {
                    const auto value = cell(v, xl[i], il[j], m);
                    const std::uint32_t b = bits[(static_cast<std::size_t>(m * row.step) * nil + j) * nxl + i];
                    const bool same = std::isnan(std::bit_cast<float>(b))
                                          ? !value.has_value()
                                          : value.has_value() && std::bit_cast<std::uint32_t>(*value) == b;
                    differing += same ? 0 : 1;
                }
            }
        }
        EXPECT_EQ(differing, 0U);
    }
}

// Sinks that cut the file down to its headers and first trace when the
// first values reach them, as a copy in progress or a share can: the read
// that follows finds pages gone (SIGBUS on a plain mapping).
void cut_after_first_trace(const fs::path& file) { fs::resize_file(file, 3600 + 240 + 4 * 500); }

class CuttingMemorySink : public MemorySegySink {
public:
    explicit CuttingMemorySink(fs::path file) : file_(std::move(file)) {}
    tev_helper::Result<GridColumn> grid_column(std::uint64_t values) {
        cut_after_first_trace(file_);
        return MemorySegySink::grid_column(values);
    }
    tev_helper::Result<tev_geometry::PushOutcome<>> push_trace(std::optional<std::vector<float>> samples) {
        if (!cut_) cut_after_first_trace(file_);
        cut_ = true;
        return MemorySegySink::push_trace(std::move(samples));
    }

private:
    fs::path file_;
    bool cut_ = false;
};

class CuttingBandSink : public SuspendingSink {
public:
    explicit CuttingBandSink(fs::path file) : file_(std::move(file)) {}
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values, tev_geometry::MissingBits& missing) {
        if (bands == 0) cut_after_first_trace(file_);
        co_return co_await SuspendingSink::push_band(values, missing);
    }

private:
    fs::path file_;
};

TEST_F(SegyFixtures, FileCutWhileReadFailsNamingTheTrace) {
    const std::string prefix = "SEG-Y file cut.sgy changed while it was read (trace ";
    for (const auto kind : {SegyReaderKind::Grid, SegyReaderKind::Points, SegyReaderKind::Line}) {
        for (const bool banded : {false, true}) {
            if (banded && kind != SegyReaderKind::Grid) continue;
            SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + (banded ? " banded" : " in memory"));
            const fs::path cut = dir() / "cut.sgy";
            fs::copy_file(dir() / "pages.sgy", cut, fs::copy_options::overwrite_existing);
            const ExtendedSegySettings settings;
            const std::string name = "cut.sgy";
            tev_helper::Result<void> done;
            if (banded) {
                CuttingBandSink sink(cut);
                done = tev_testing::run(read_segy_grid(dir(), name, settings, sink));
            } else {
                CuttingMemorySink sink(cut);
                done = tev_testing::run([&]() -> asio::awaitable<tev_helper::Result<void>> {
                    if (kind == SegyReaderKind::Grid) co_return co_await read_segy_grid(dir(), name, settings, sink);
                    if (kind == SegyReaderKind::Points) co_return co_await read_segy_points(dir(), name, settings, sink);
                    co_return co_await read_segy_line(dir(), name, settings, sink);
                }());
            }
            ASSERT_FALSE(done.has_value());
            const std::string text = done.error().root();
            ASSERT_EQ(text.substr(0, prefix.size()), prefix) << text;
            // The first trace is still there; a later one was found gone.
            EXPECT_GT(std::stoi(text.substr(prefix.size())), 1) << text;
        }
    }
    // The same file whole reads, so the guard took nothing else away.
    fs::copy_file(dir() / "pages.sgy", dir() / "cut.sgy", fs::copy_options::overwrite_existing);
    EXPECT_TRUE(read(SegyReaderKind::Grid, dir(), "cut.sgy").has_value());
}

// ---------------------------------------------------------------- the memory budget

template <typename Base>
class OpenCounting : public Base {
public:
    asio::awaitable<tev_helper::Result<void>> open(SegyMeta meta, tev_geometry::PropertyList columns) {
        ++opened;
        co_return co_await Base::open(std::move(meta), std::move(columns));
    }
    int opened = 0;
};

// A few traces far apart declare a cube whose absent values alone need
// gigabytes: refused before anything is allocated or sent, on both roads,
// in a limited child, within 256 MiB. Under a 1 GiB address space; under
// the default budget with no limit at all (half of MemAvailable: the
// 16 GB of sparse250 on a machine with less than 32 GB left), and under a
// setting below the 2 GB sparse87 needs; a setting above it reads.
TEST(SegyBudget, AbsentValuesAreHeldAgainstTheMemoryBudget) {
    tev_testing::TempDir dir("segy-budget");
    dir.write_file("sparse87.sgy", tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 86, 8600, 0}, {86, 0, 0, 8600}}, 65535));
    dir.write_file("sparse250.sgy", tev_testing::one_byte_segy({{0, 0, 0, 0}, {0, 249, 24900, 0}, {249, 0, 0, 24900}}, 65535));
    std::vector<std::array<int, 4>> full;
    for (int il = 0; il < 87; ++il) {
        for (int xl = 0; xl < 87; ++xl) full.push_back({il, xl, 100 * xl, 100 * il});
    }
    dir.write_file("full87.sgy", tev_testing::one_byte_segy(full, 100));
    const std::string sparse87 =
        "SEG-Y grid of 496034415 values does not fit in memory: SEG-Y file sparse87.sgy declares 495837810 values at "
        "positions without a trace; they need 1983351240 bytes, more than the memory budget of ";
    const std::string sparse250 =
        "SEG-Y grid of 4095937500 values does not fit in memory: SEG-Y file sparse250.sgy declares 4095740895 values "
        "at positions without a trace; they need 16382963580 bytes, more than the memory budget of ";
    constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
    struct Row {
        const char* file;
        std::string error;  // expected start of the text; empty: it reads
        std::uint64_t address_space = GiB;
        const char* setting = nullptr;  // FERROX_MEMORY_BUDGET in the child
        std::uint64_t peak = std::uint64_t{256} << 20;
        double cpu_seconds = 1;
    };
    const Row rows[] = {
        {"sparse87.sgy", sparse87},
        {"sparse250.sgy", sparse250},
        {"full87.sgy", ""},
        {"sparse250.sgy", sparse250, 0},
        {"sparse87.sgy", sparse87 + "1900000000 bytes", 0, "1900000000"},
        {"sparse87.sgy", "", 4 * GiB, "2500000000", std::uint64_t{2300} << 20, 10},
    };
    // Without a limit the budget is the machine's: half of what it has left.
    auto figures = tev_helper::current_memory_figures();
    figures.address_space_limit.reset();
    figures.setting.reset();
    const bool default_refuses = tev_helper::memory_budget_of(figures) < 16382963580ULL;
    const auto available = tev_helper::current_memory_figures().mem_available.value_or(0);
    for (const auto& row : rows) {
        if (row.address_space == 0 && row.setting == nullptr && !default_refuses) {
            std::printf("sparse250.sgy under the default budget is left out: this machine has %llu bytes left\n",
                        static_cast<unsigned long long>(available));
            continue;
        }
        // The row that reads takes its 2 GB only where they are free.
        if (row.error.empty() && row.setting != nullptr && available < (std::uint64_t{5} << 30)) continue;
        for (const bool banded : {false, true}) {
            SCOPED_TRACE(std::string(row.file) + (banded ? " banded" : " in memory") +
                         (row.setting ? std::string(" at ") + row.setting : std::string()) +
                         (row.address_space == 0 ? " without a limit" : ""));
            const auto r = tev_testing::run_limited({.address_space = row.address_space, .cpu_seconds = row.cpu_seconds},
                                                    [&] {
                if (row.setting != nullptr) ::setenv("FERROX_MEMORY_BUDGET", row.setting, 1);
                const ExtendedSegySettings settings;
                auto read = [&](auto& sink) -> std::string {
                    auto done = tev_testing::run(read_segy_grid(dir.path(), row.file, settings, sink));
                    if (done) return sink.opened == 1 ? "" : "opened " + std::to_string(sink.opened);
                    return done.error().root() + (sink.opened != 0 ? " (after the sink opened)" : "");
                };
                if (banded) {
                    OpenCounting<SuspendingSink> sink;
                    return read(sink);
                }
                OpenCounting<MemorySegySink> sink;
                return read(sink);
            });
            EXPECT_TRUE(r.status.success()) << r.describe();
            EXPECT_LT(r.peak_rss_bytes, row.peak);
            if (row.error.empty()) {
                EXPECT_EQ(r.text, "");
            } else {
                EXPECT_EQ(r.text.substr(0, row.error.size()), row.error) << r.text;
                EXPECT_EQ(r.text.find("after the sink opened"), std::string::npos) << r.text;
            }
        }
    }
}

TEST(SegyDebugForms, UnitVectorAndDepthUnit) {
    EXPECT_EQ(debug_form(SegyUnitVec{2, 1, {1, 0, 0}}),
              "SegyUnitVec { inline: 1, xline: 2, vec: Vec3 { u: 1.0, v: 0.0, w: 0.0 } }");
    EXPECT_EQ(custom_depth_unit_debug(0.00001), "Temporal(1e-5)");
    EXPECT_EQ(custom_depth_unit_debug(std::nullopt), "No");
}

} // namespace
