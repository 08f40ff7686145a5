// Every grid sample keeps its place through every grid reader and every
// grid writer, in memory and through the test storage server. Inputs are written by the format's own library (netCDF4,
// VTK, segyio: grid_placement_peer.py) or by hand from the format's
// definition (GOCAD, Isatis), with distinct steps per axis, a falling axis,
// a lower bound other than 0 and a turned grid. Each is read by our reader,
// its samples compared with the input's, then written by every writer; each
// output is read by the format's reference reader (one Python process for
// all of them; tinygltf in this process for GLB files; our own GOCAD and
// Isatis readers) and every sample's world position compared with the
// input's, to 1e-6 of a step. Drawings of cells (GeoJSON boxes, GLB
// wireframes, slabs and planes, 3D Tiles contents) put every vertex on a
// sample or a cell corner and reach the grid's ends. KML's points are read
// in longitude, latitude and height and taken back to UTM through
// EPSG:4978. A pair that does not
// take the kind is named with the writer's own refusal.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "grid_placement_rows.hpp"
#include "test_server/client.hpp"
#include "test_server/fixture.hpp"
#include "test_server/seed.hpp"
#include "tev3_api/feature_api/save_feature.hpp"
#include "tev3_api/feature_api/upload_transfer.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_helper/log.hpp"
#include "tev_parsers/gocad/upload.hpp"
#include "tev_parsers/isatis/upload.hpp"
#include "tev_parsers/netcdf/upload.hpp"
#include "tev_parsers/segy/upload.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"
#include "tev_parsers/vtk/upload.hpp"
#include "tev_parsers/gocad/parser.hpp"
#include "tev_parsers/isatis/parser.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_hdf5/hdf5.hpp"
#include <netcdf.h>
#include "tev_parsers/resqml/parser.hpp"
#include "tev_parsers/segy/parser.hpp"
#include "tev_parsers/vtk/reader.hpp"
#include "tev_testing/geometry.hpp"
#include "tev_testing/peers.hpp"
#include "tev_testing/run.hpp"
#include "tev_testing/temp_dir.hpp"
#include "tev_writers/csv.hpp"
#include "tev_writers/gdal_based/geotiff.hpp"
#include "tev_writers/geojson/geojson.hpp"
#include "tev_writers/gltf/gltf.hpp"
#include "tev_writers/gltf/tiles3d/tiles3d.hpp"
#include "tev_writers/gocad/gocad.hpp"
#include "tev_writers/isatis.hpp"
#include "tev_writers/kml.hpp"
#include "tev_writers/netcdf.hpp"
#include "tev_writers/obj.hpp"
#include "tev_writers/paraview.hpp"
#include "tev_writers/resqml/resqml.hpp"
#include "tev_writers/segy.hpp"
#include "tev_writers/stl.hpp"
#include "tev_writers/tev_web/tev_web.hpp"
#include "tinygltf_peer.hpp"

namespace {

namespace fs = std::filesystem;
using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_geometry::Vec3;

// One sample: world position and the value it carries.
struct Sample {
    double x, y, z, key;
};

// What an input holds: sample (i, j, k) of the file's storage order at
// first + i·a + j·b + k·c, carrying key(i, j, k); an elevation grid's samples
// carry their heights (absent ones left out) and sit at them in z.
struct Expected {
    std::string name;
    Vec3 first, a, b, c;
    std::array<int, 3> n{};
    std::function<std::optional<double>(int, int, int)> key;
    bool elevation = false;

    [[nodiscard]] double step() const {
        auto len = [](const Vec3& v) { return std::sqrt(v.u * v.u + v.v * v.v + v.w * v.w); };
        double s = std::min(len(a), len(b));
        return elevation ? s : std::min(s, len(c));
    }
    [[nodiscard]] std::map<double, Sample> samples() const {
        std::map<double, Sample> out;
        for (int k = 0; k < n[2]; ++k) {
            for (int j = 0; j < n[1]; ++j) {
                for (int i = 0; i < n[0]; ++i) {
                    const auto v = key(i, j, k);
                    if (!v) continue;
                    const double x = first.u + i * a.u + j * b.u + k * c.u;
                    const double y = first.v + i * a.v + j * b.v + k * c.v;
                    const double z = elevation ? *v : first.w + i * a.w + j * b.w + k * c.w;
                    out.emplace(*v, Sample{x, y, z, *v});
                }
            }
        }
        return out;
    }
    // The corners of the block of cells around the samples.
    [[nodiscard]] std::vector<Sample> cell_corners() const {
        std::vector<Sample> out;
        for (int k : {0, n[2]}) {
            for (int j : {0, n[1]}) {
                for (int i : {0, n[0]}) {
                    const double fi = i - 0.5, fj = j - 0.5, fk = k - 0.5;
                    out.push_back({first.u + fi * a.u + fj * b.u + fk * c.u, first.v + fi * a.v + fj * b.v + fk * c.v,
                                   first.w + fi * a.w + fj * b.w + fk * c.w, 0});
                }
            }
        }
        return out;
    }
};

double id_key(int i, int j, int k) { return i + 10.0 * j + 100.0 * k; }

std::optional<double> sample_value(const tev_geometry::Property& p, std::size_t n) {
    return std::visit(
        [&](const auto& c) -> std::optional<double> {
            const auto row = c.get().get(n);
            using R = std::decay_t<decltype(row)>;
            if constexpr (std::is_pointer_v<R>) {
                return std::nullopt;
            } else {
                using V = std::decay_t<decltype(*row)>;
                if constexpr (std::is_arithmetic_v<V>) {
                    if (!row) return std::nullopt;
                    return static_cast<double>(*row);
                } else {
                    return std::nullopt;
                }
            }
        },
        p.raw.data);
}

const tev_geometry::BufferedVoxet* grid_of(const BufferedGeometry& g) {
    for (auto kind : {GeometryKind::Voxet, GeometryKind::ElevationGrid, GeometryKind::Segy3D}) {
        if (g.kind() != kind) continue;
        if (kind == GeometryKind::Voxet) return g.get_if<GeometryKind::Voxet>();
        if (kind == GeometryKind::ElevationGrid) return g.get_if<GeometryKind::ElevationGrid>();
        return g.get_if<GeometryKind::Segy3D>();
    }
    return nullptr;
}

// The samples of a grid in the model, each at sample_position.
std::vector<Sample> model_samples(const tev_geometry::BufferedVoxet& g) {
    std::vector<Sample> out;
    const tev_geometry::Property* key = nullptr;
    for (const auto& p : g.metadata.properties) {
        if (p.name() == "id") key = &p;
    }
    if (key == nullptr && !g.metadata.properties.empty()) key = &g.metadata.properties.front();
    const auto count = g.bounds.count().value_or(0);
    for (std::uint64_t n = 0; n < count; ++n) {
        const auto at = tev_geometry::sample_position(g.metadata.origin, g.orientation, *g.bounds.uvw_of_index(n));
        if (g.elevation) {
            const auto h = g.elevation->get(static_cast<std::size_t>(n));
            if (h) out.push_back({at.x, at.y, *h, *h});
        } else if (key != nullptr) {
            const auto v = sample_value(*key, static_cast<std::size_t>(n));
            if (v) out.push_back({at.x, at.y, at.z, *v});
        }
    }
    return out;
}

// Empty when every expected sample is found at its place (and, with
// `every`, every sample is there); else what is off.
// `slack` widens the tolerance for formats that store positions more
// coarsely than 1e-6 of a step (single floats, 16-bit quantised tiles).
std::string compare(const Expected& e, const std::vector<Sample>& got, bool every, double slack = 0) {
    const auto want = e.samples();
    const double tol = 1e-6 * e.step() + slack;
    std::set<double> seen;
    for (const auto& s : got) {
        auto it = want.find(s.key);
        if (it == want.end()) {
            // Keys of stored float32 values may differ in their last bits;
            // heights as keys are as coarse as the positions.
            it = std::find_if(want.begin(), want.end(), [&](const auto& w) {
                return std::fabs(w.first - s.key) <= std::max(1e-6 * std::fabs(w.first), slack);
            });
        }
        if (it == want.end()) return fmt::format("a sample carries {} that the input has not", s.key);
        const Sample& w = it->second;
        if (std::fabs(w.x - s.x) > tol || std::fabs(w.y - s.y) > tol || std::fabs(w.z - s.z) > tol) {
            return fmt::format("sample {} at ({}, {}, {}), the input's at ({}, {}, {}): moved by ({}, {}, {})", s.key,
                               s.x, s.y, s.z, w.x, w.y, w.z, s.x - w.x, s.y - w.y, s.z - w.z);
        }
        seen.insert(it->first);
    }
    if (got.empty()) return "no sample";
    if (every && seen.size() != want.size()) return fmt::format("{} of {} samples", seen.size(), want.size());
    return {};
}

// The drawn box of a voxet: every vertex one of its cells' corners.
std::string compare_box(const Expected& e, const std::vector<Sample>& got) {
    const auto corners = e.cell_corners();
    const double tol = 1e-6 * e.step();
    for (const auto& s : got) {
        const bool corner = std::any_of(corners.begin(), corners.end(), [&](const Sample& c) {
            return std::fabs(c.x - s.x) <= tol && std::fabs(c.y - s.y) <= tol && std::fabs(c.z - s.z) <= tol;
        });
        if (!corner) return fmt::format("vertex ({}, {}, {}) is no corner of the cells", s.x, s.y, s.z);
    }
    return got.empty() ? "no vertex" : "";
}

// What the vertices of a drawing of a voxet stand for: samples (the
// planes through the cells' centres), cell corners (boxes, wireframes,
// slabs of cells), either (a file set of both kinds mixed), or the corners
// of slices (through the samples across one axis, at the block's outer
// faces along the other two).
enum class Drawn { Samples, Corners, SamplesOrCorners, Slices };

// Every vertex is a sample or a cell corner, as `how` says, and together
// they reach the first and the last sample (or the block's outer corners)
// along every axis: a drawing moved by half a step, or cut a layer short,
// fails.
std::string compare_drawn(const Expected& e, const std::vector<Sample>& got, Drawn how, double slack = 0) {
    if (got.empty()) return "no vertex";
    const double tol = 1e-6 * e.step() + slack;
    const Vec3 &a = e.a, &b = e.b, &c = e.c;
    // Index coordinates by Cramer's rule over the three axes.
    const auto det3 = [](const Vec3& x, const Vec3& y, const Vec3& z) {
        return x.u * (y.v * z.w - y.w * z.v) - y.u * (x.v * z.w - x.w * z.v) + z.u * (x.v * y.w - x.w * y.v);
    };
    const double det = det3(a, b, c);
    std::array<double, 3> low{1e300, 1e300, 1e300};
    std::array<double, 3> high{-1e300, -1e300, -1e300};
    for (const auto& s : got) {
        const Vec3 d{s.x - e.first.u, s.y - e.first.v, s.z - e.first.w};
        const std::array<double, 3> f{det3(d, b, c) / det, det3(a, d, c) / det, det3(a, b, d) / det};
        std::array<double, 3> r{};
        int halves = 0;
        for (int k = 0; k < 3; ++k) {
            r[k] = std::round(2 * f[k]) / 2;
            if (std::fabs(r[k] - std::round(r[k])) > 0.25) ++halves;
            low[k] = std::min(low[k], r[k]);
            high[k] = std::max(high[k], r[k]);
        }
        const double x = e.first.u + r[0] * a.u + r[1] * b.u + r[2] * c.u;
        const double y = e.first.v + r[0] * a.v + r[1] * b.v + r[2] * c.v;
        const double z = e.first.w + r[0] * a.w + r[1] * b.w + r[2] * c.w;
        const bool on_grid = std::fabs(x - s.x) <= tol && std::fabs(y - s.y) <= tol && std::fabs(z - s.z) <= tol;
        const bool fits = how == Drawn::Samples   ? halves == 0
                          : how == Drawn::Corners ? halves == 3
                          : how == Drawn::Slices  ? halves == 2
                                                  : halves == 0 || halves == 3;
        if (!on_grid || !fits) {
            return fmt::format("vertex ({}, {}, {}) is at grid index ({}, {}, {}): no {}", s.x, s.y, s.z, f[0], f[1],
                               f[2], how == Drawn::Samples ? "sample" : how == Drawn::Corners ? "cell corner"
                                                                      : how == Drawn::Slices   ? "slice corner"
                                                                                               : "sample or cell corner");
        }
    }
    const double lo = how == Drawn::Samples ? 0.0 : -0.5;
    for (int k = 0; k < 3; ++k) {
        const double hi = static_cast<double>(e.n[static_cast<std::size_t>(k)]) - 1.0 - lo;
        if (low[k] != lo || high[k] != hi) {
            return fmt::format("along axis {} the vertices reach {} to {}, the grid {} to {}", k, low[k], high[k], lo, hi);
        }
    }
    return {};
}

// Positions stored as single floats in world coordinates (STL): half a
// float step at the grid's largest coordinate.
double world_float_slack(const Expected& e) {
    const double far = std::max({std::fabs(e.first.u), std::fabs(e.first.v), std::fabs(e.first.w)}) +
                       e.n[0] * std::hypot(e.a.u, e.a.v, e.a.w) + e.n[1] * std::hypot(e.b.u, e.b.v, e.b.w) +
                       e.n[2] * std::hypot(e.c.u, e.c.v, e.c.w);
    return far * std::ldexp(1.0, -24);
}

// Positions stored as single floats from a point of the grid: one float
// step of the grid's size.
double single_float_slack(const Expected& e) {
    const auto len = [](const Vec3& v) { return std::sqrt(v.u * v.u + v.v * v.v + v.w * v.w); };
    const double size = e.n[0] * len(e.a) + e.n[1] * len(e.b) + (e.elevation ? 0.0 : e.n[2] * len(e.c));
    return size * std::ldexp(1.0, -23);
}

BufferedGeometry first_part(tev_helper::Result<tev_geometry::ReadableSubdividedGeometry> read) {
    if (!read) throw std::runtime_error(read.error().message());
    if (read->parts.empty()) throw std::runtime_error("no part");
    return std::move(read->parts.front());
}

std::string gocad_voxet(std::string_view name, std::string_view axes) {
    return fmt::format(R"(GOCAD Voxet 1
HEADER {{
name: {}
}}
GOCAD_ORIGINAL_COORDINATE_SYSTEM
NAME Default
AXIS_NAME "X" "Y" "Z"
AXIS_UNIT "m" "m" "m"
ZPOSITIVE Elevation
END_ORIGINAL_COORDINATE_SYSTEM
{}
AXIS_N 4 3 2
AXIS_TYPE even even even
PROPERTY 1 id
PROP_ESIZE 1 4
PROP_ETYPE 1 IEEE
PROP_FORMAT 1 RAW
PROP_FILE 1 {}_id@@
END
)",
                       name, axes, name);
}

const char* kGsurf = R"(GOCAD GSurf 1
HEADER {
name: top
}
GOCAD_ORIGINAL_COORDINATE_SYSTEM
ZPOSITIVE Elevation
END_ORIGINAL_COORDINATE_SYSTEM
ORIGIN 500000 5700000 0
AXIS_U 20 0 0
AXIS_V 0 15 0
AXIS_W 0 0 1
AXIS_MIN 0 0 0
AXIS_MAX 3 2 0
AXIS_N 4 3
PROPERTY 1 W
PROP_ESIZE 1 8
PROP_NO_DATA_VALUE 1 -99999
PROP_FILE 1 top_w@@
PROPERTY 2 id
PROP_ESIZE 2 4
PROP_ETYPE 2 IEEE
PROP_FILE 2 top_id@@
END
)";

std::string isatis_field(int id, const std::string& name) {
    return fmt::format("# field={}, type=numeric, name=\"{}\", bitlength=32;\n"
                       "#           ffff=\"NODATA\", unit=\"\";\n"
                       "#           f_type=Decimal, f_length=19, f_digits=4;\n"
                       "#           description=\"\"\n#\n",
                       id, name);
}

std::optional<double> height_key(int i, int j, int) {
    if (i == 3 && j == 2) return std::nullopt; // one missing height
    return 100.0 + i + 10.0 * j;
}

struct Input {
    Expected expected;
    std::string file;
    std::function<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>(const fs::path&)> read;
    // The registered name of the format read (grid_placement_rows.hpp).
    std::string_view reader;
};

struct Writer {
    std::string name;
    // Its descriptor's name in the client (grid_placement_rows.hpp).
    std::string_view variant;
    std::function<tev_writers::BoxedWriter<BufferedGeometry>()> make;
    // The reference reader of the output: a peer reader name, or "gocad" /
    // "isatis" for our own.
    std::string reader;
    std::vector<std::string> extensions;
};

// The 30° turn of the VTK image the peer writes (its direction matrix).
const double kCos30 = std::cos(M_PI / 6);
const double kSin30 = std::sin(M_PI / 6);

std::vector<Input> inputs(const fs::path& dir) {
    using tev_parsers::MemorySink;
    auto gocad = [](const std::string& file) {
        return [file](const fs::path& d) {
            return tev_testing::run(tev_parsers::gocad::GocadParser({}).parse(d, file, MemorySink{}));
        };
    };
    auto isatis = [](const std::string& file) {
        return [file](const fs::path& d) {
            return tev_testing::run(tev_parsers::isatis::IsatisParser({}).parse(d, file, MemorySink{}));
        };
    };
    // GOCAD: AXIS_O + AXIS_MIN is the first grid point, the first sample.
    tev_testing::write_file(dir / "aligned.vo", gocad_voxet("aligned", "AXIS_O 500000 5700000 -2000\n"
                                                                      "AXIS_U 25 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 -10\n"
                                                                      "AXIS_MIN 2 1 0\nAXIS_MAX 5 3 1"));
    tev_testing::write_file(dir / "turned.vo", gocad_voxet("turned", "AXIS_O 500000 5700000 -2000\n"
                                                                    "AXIS_U 20 15 0\nAXIS_V -12 16 0\nAXIS_W 0 0 5\n"
                                                                    "AXIS_MIN 0 0 0\nAXIS_MAX 3 2 1"));
    tev_testing::write_file(dir / "top.ts", kGsurf);
    // GOCAD with an AXIS_MIN off the steps on every axis: MIN / step is
    // 1.5, -0.5 and 0.3; the first grid point is AXIS_O + MIN·AXIS_U (V, W).
    tev_testing::write_file(dir / "fraction.vo", gocad_voxet("fraction", "AXIS_O 500000 5700000 -2000\n"
                                                                        "AXIS_U 150 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 10\n"
                                                                        "AXIS_MIN 0.25 -0.5 0.3\nAXIS_MAX 0.75 1.5 1.3"));
    // An axis of one node keeps its step and direction (AXIS_V here).
    {
        std::string flat = gocad_voxet("flat", "AXIS_O 500000 5700000 -2000\n"
                                               "AXIS_U 25 0 0\nAXIS_V 0 20 0\nAXIS_W 0 0 10\n"
                                               "AXIS_MIN 0 0 0\nAXIS_MAX 3 0 1");
        flat.replace(flat.find("AXIS_N 4 3 2"), 12, "AXIS_N 4 1 2");
        tev_testing::write_file(dir / "flat.vo", flat);
    }
    {
        std::string slope = kGsurf;
        const auto swap = [&](std::string_view from, std::string_view to) {
            slope.replace(slope.find(from), from.size(), to);
        };
        swap("name: top", "name: slope");
        swap("AXIS_MIN 0 0 0\nAXIS_MAX 3 2 0", "AXIS_MIN 0.3 0.1 0\nAXIS_MAX 0.9 0.6 0");
        swap("top_w@@", "slope_w@@");
        swap("top_id@@", "slope_id@@");
        tev_testing::write_file(dir / "slope.ts", slope);
    }
    std::string ids = "[";
    std::string heights = "[";
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 4; ++i) {
                ids += fmt::format("{}{}", ids.size() > 1 ? ", " : "", id_key(i, j, k));
                if (k == 0) {
                    heights += fmt::format("{}{}", heights.size() > 1 ? ", " : "", height_key(i, j, 0).value_or(-99999));
                }
            }
        }
    }
    ids += "]";
    heights += "]";
    const std::string ids12 = ids.substr(0, ids.find(", 100")) + "]";
    tev_testing::write_numpy_files(
        dir, fmt::format(R"({{"aligned_id@@": [{{"dtype": ">f4", "values": {0}}}],
                           "turned_id@@": [{{"dtype": ">f4", "values": {0}}}],
                           "top_w@@": [{{"dtype": ">f8", "values": {1}}}],
                           "top_id@@": [{{"dtype": ">f4", "values": {2}}}],
                           "fraction_id@@": [{{"dtype": ">f4", "values": {0}}}],
                           "slope_w@@": [{{"dtype": ">f8", "values": {1}}}],
                           "slope_id@@": [{{"dtype": ">f4", "values": {2}}}],
                           "flat_id@@": [{{"dtype": ">f4", "values": [0, 1, 2, 3, 100, 101, 102, 103]}}]}})",
                         ids, heights, ids12));
    // Isatis: x0, y0, z0 are the first cell's centre, the first sample.
    std::string voxet = "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
                        "#                  sorting=+X +Y +Z ;\n"
                        "#                  x0=500005 , y0=5700010 , z0=-497.5 ;\n"
                        "#                  dx=10 , dy=20 , dz=5 ;\n"
                        "#                  nx=4 , ny=3 , nz=2 ;\n"
                        "#                  theta=0 , phi=0 , psi=0\n#\n"
                        "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n# nskip=1\n" +
                        isatis_field(1, "id") + "id";
    std::string plane = "# structure=grid, x_unit=\"m\", y_unit=\"m\";\n"
                        "#                  sorting=+X +Y ;\n"
                        "#                  x0=500012.5 , y0=5700012.5 ;\n"
                        "#                  dx=25 , dy=25 ;\n"
                        "#                  nx=4 , ny=3 ;\n"
                        "#                  theta=0 , phi=0 , psi=0\n#\n"
                        "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n# nskip=1\n" +
                        isatis_field(1, "elevation_data") + isatis_field(2, "id") + "elevation_data,id";
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 4; ++i) {
                voxet += fmt::format("\n{}", id_key(i, j, k));
                if (k == 0) {
                    const auto h = height_key(i, j, 0);
                    plane += fmt::format("\n{},{}", h ? fmt::format("{}", *h) : "NODATA", id_key(i, j, 0));
                }
            }
        }
    }
    tev_testing::write_file(dir / "block.hd", voxet + "\n");
    tev_testing::write_file(dir / "plane.hd", plane + "\n");

    // netCDF4, VTK and segyio write the rest.
    const auto script = fs::path(FERROX_GRID_PEER);
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' write '{}' 2>&1", script.string(), dir.string());
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the peer could not write the inputs: " + cmd);

    auto netcdf = [](const fs::path& d) {
        return tev_testing::run(tev_parsers::netcdf::NetcdfParser{}.parse(d, "falling.nc", MemorySink{}));
    };
    auto vtk = [](const std::string& file) {
        return [file](const fs::path& d) {
            return tev_testing::run(tev_parsers::vtk::VtkParser{}.parse(d, file, MemorySink{}));
        };
    };
    auto segy = [](const fs::path& d) {
        return tev_testing::run(tev_parsers::segy::SegyParser(tev_parsers::segy::SegyReaderKind::Grid, {})
                                    .parse(d, "turned.sgy", MemorySink{}));
    };
    auto resqml = [](const char* uuid, bool as_voxet) {
        return [uuid, as_voxet](const fs::path& d) {
            return tev_testing::run(tev_parsers::resqml::ResqmlParser({as_voxet, *tev_helper::parse_uuid(uuid)})
                                        .parse(d, "lattices.epc", MemorySink{}));
        };
    };
    const auto key3 = [](int i, int j, int k) -> std::optional<double> { return id_key(i, j, k); };
    return {
        {{"gocad voxet", {500050, 5700020, -2000}, {25, 0, 0}, {0, 20, 0}, {0, 0, -10}, {4, 3, 2}, key3},
         "aligned.vo",
         gocad("aligned.vo"), "GOCAD"},
        {{"gocad turned voxet", {500000, 5700000, -2000}, {20, 15, 0}, {-12, 16, 0}, {0, 0, 5}, {4, 3, 2}, key3},
         "turned.vo",
         gocad("turned.vo"), "GOCAD"},
        {{"gocad gsurf", {500000, 5700000, 0}, {20, 0, 0}, {0, 15, 0}, {0, 0, 1}, {4, 3, 1}, height_key, true},
         "top.ts",
         gocad("top.ts"), "GOCAD"},
        {{"isatis voxet", {500005, 5700010, -497.5}, {10, 0, 0}, {0, 20, 0}, {0, 0, 5}, {4, 3, 2}, key3},
         "block.hd",
         isatis("block.hd"), "ISATIS"},
        {{"isatis elevation grid", {500012.5, 5700012.5, 0}, {25, 0, 0}, {0, 25, 0}, {0, 0, 1}, {4, 3, 1}, height_key,
          true},
         "plane.hd",
         isatis("plane.hd"), "ISATIS"},
        {{"netcdf falling z", {500000, 5700000, 0}, {50, 0, 0}, {0, 25, 0}, {0, 0, -100}, {4, 3, 2}, key3},
         "falling.nc",
         netcdf, "NETCDF"},
        {{"vtk image point data", {500020, 5700020, -495}, {10, 0, 0}, {0, 20, 0}, {0, 0, 5}, {4, 3, 2}, key3},
         "points.vti",
         vtk("points.vti"), "VTK"},
        {{"vtk structured points cell data", {500005, 5700010, -492.5}, {10, 0, 0}, {0, 20, 0}, {0, 0, 5}, {4, 3, 2},
          key3},
         "cells.vtk",
         vtk("cells.vtk"), "VTK"},
        // u along the crosslines, v along the inlines, w down the samples;
        // the traces carry id = crossline + 10 inline + 100 sample.
        {{"segy turned cube", {500000, 5700000, -8}, {16, 12, 0}, {-9, 12, 0}, {0, 0, -4}, {4, 3, 5}, key3},
         "turned.sgy",
         segy, "SEGY"},
        // RESQML: a lattice's first node is the corner of cell (0, 0, 0) of
        // an IJK grid, whose cells are the samples; a 2-D grid's nodes are
        // its samples.
        {{"resqml ijk lattice", {500012.5, 5700010, -2005}, {25, 0, 0}, {0, 20, 0}, {0, 0, -10}, {4, 3, 2}, key3},
         "lattices.epc",
         resqml("e0000000-0000-4000-8000-000000000001", true), "RESQML"},
        {{"resqml grid2d", {500000, 5700000, 0}, {20, 0, 0}, {0, 15, 0}, {0, 0, 1}, {4, 3, 1}, height_key, true},
         "lattices.epc",
         resqml("e0000000-0000-4000-8000-000000000003", false), "RESQML"},
        // Off-step GOCAD AXIS_MIN, turned and 64-bit VTK images: the first
        // grid point where the file puts it.
        {{"gocad voxet of fractional axis min", {500037.5, 5699990, -1997}, {25, 0, 0}, {0, 20, 0}, {0, 0, 10},
          {4, 3, 2}, key3},
         "fraction.vo",
         gocad("fraction.vo"), "GOCAD"},
        {{"gocad voxet of one node along v", {500000, 5700000, -2000}, {25, 0, 0}, {0, 20, 0}, {0, 0, 10}, {4, 1, 2},
          key3},
         "flat.vo",
         gocad("flat.vo"), "GOCAD"},
        {{"gocad gsurf of fractional axis min", {500006, 5700001.5, 0}, {4, 0, 0}, {0, 3.75, 0}, {0, 0, 1}, {4, 3, 1},
          height_key, true},
         "slope.ts",
         gocad("slope.ts"), "GOCAD"},
        {{"vtk image turned voxet by its direction", {500000, 5700000, -495}, {10 * kCos30, 10 * kSin30, 0},
          {-20 * kSin30, 20 * kCos30, 0}, {0, 0, 5}, {4, 3, 2}, key3},
         "turned.vti",
         vtk("turned.vti"), "VTK"},
        {{"vtk image of fractional origin and spacing", {500000.3, 5700000.7, -495.25}, {10.1, 0, 0}, {0, 20.3, 0},
          {0, 0, 5.05}, {4, 3, 2}, key3},
         "fraction.vti",
         vtk("fraction.vti"), "VTK"},
        {{"vtk structured points of fractional origin and spacing", {500005.35, 5700010.85, -492.725}, {10.1, 0, 0},
          {0, 20.3, 0}, {0, 0, 5.05}, {4, 3, 2}, key3},
         "fraction.vtk",
         vtk("fraction.vtk"), "VTK"},
    };
}

// ---- GLB files, read by tinygltf in this process.

// Every vertex of a GLB file in world coordinates: node translations summed
// down the scene, then glTF's y-up turned back to z up ((x, y, z) was
// written as (x, z, -y)); each row keyed by its height.
std::vector<Sample> glb_vertices(const fs::path& file, std::string& error) {
    tinygltf::Model model;
    if (!gltf_peer::load_glb(file, model, error)) return {};
    std::vector<Sample> out;
    std::function<void(int, std::array<double, 3>)> visit = [&](int index, std::array<double, 3> at) {
        const auto& node = model.nodes.at(static_cast<std::size_t>(index));
        if (!node.matrix.empty() || !node.rotation.empty() || !node.scale.empty()) {
            error = fmt::format("node {} is turned or scaled", index);
            return;
        }
        for (std::size_t k = 0; k < node.translation.size() && k < 3; ++k) at[k] += node.translation[k];
        if (node.mesh >= 0) {
            for (const auto& primitive : model.meshes.at(static_cast<std::size_t>(node.mesh)).primitives) {
                const auto values = gltf_peer::accessor_values(model, primitive.attributes.at("POSITION"));
                for (std::size_t n = 0; n + 2 < values.size(); n += 3) {
                    const double x = values[n] + at[0], y = values[n + 1] + at[1], z = values[n + 2] + at[2];
                    out.push_back({x, -z, y, y});
                }
            }
        }
        for (int child : node.children) visit(child, at);
    };
    const int scene = model.defaultScene >= 0 ? model.defaultScene : 0;
    for (int root : model.scenes.at(static_cast<std::size_t>(scene)).nodes) visit(root, {0, 0, 0});
    return out;
}

// A grid written as GLB: an elevation grid's TIN carries its samples; a
// voxet's wireframes and slabs lie on the cell corners, its planes on the
// samples (positions are single floats from the grid's first corner).
std::string check_glb_files(const Expected& e, const fs::path& dir) {
    const double slack = single_float_slack(e);
    std::string report;
    int files = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".glb") continue;
        ++files;
        const std::string name = entry.path().filename().string();
        std::string error;
        const auto got = glb_vertices(entry.path(), error);
        if (!error.empty()) return name + ": tinygltf: " + error;
        std::string off;
        if (e.elevation) {
            off = compare(e, got, true, slack);
        } else {
            const bool planes = name.ends_with("_voxet_planes.glb");
            off = compare_drawn(e, got, planes ? Drawn::Samples : Drawn::Corners, slack);
        }
        if (!off.empty()) report += (report.empty() ? "" : "; ") + name + ": " + off;
    }
    if (files != (e.elevation ? 1 : 3)) report += fmt::format(" ({} GLB files)", files);
    return report;
}

// How far a drawn vertex of a grid in the earth-centred frame may lie from
// its point's transformation: 1 cm per 10 km of the grid's size, at any
// depth.
double earth_slack(const Expected& e) { return 1e-6 * single_float_slack(e) * std::ldexp(1.0, 23); }

// The 3D Tiles writer's reference system: the inputs lie in UTM zone 32.
tev_geometry::transformator::srs::SrsDescription utm32() {
    return {"ETRS89 / UTM zone 32N", "EPSG", "25832", std::nullopt, std::nullopt};
}

std::vector<Writer> writers() {
    namespace tw = tev_writers;
    return {
        {"gocad", "Gocad", [] { return tw::gocad::make_writer(false, false); }, "gocad", {".vo", ".gs"}},
        {"isatis", "Isatis", [] { return tw::isatis::boxed_isatis_writer(); }, "isatis", {".hd"}},
        {"csv", "Csv", [] { return tw::csv::boxed_csv_writer(); }, "csv", {".csv"}},
        {"netcdf", "Netcdf", [] { return tw::netcdf::boxed_netcdf_writer(std::nullopt); }, "netcdf", {".nc"}},
        {"vtk ascii", "VtkAscii", [] { return tw::paraview::boxed_vtk_ascii_writer({}); }, "vtk", {".vtk"}},
        {"vtk binary", "VtkBin", [] { return tw::paraview::boxed_vtk_bin_writer({}); }, "vtk", {".vtk"}},
        {"resqml", "Resqml", [] { return tw::resqml::make_writer(std::nullopt); }, "resqml", {".epc"}},
        {"segy", "Segy", [] { return tw::segy::boxed_segy_writer({}); }, "segy", {".sgy", ".segy"}},
        {"geojson", "GeoJson", [] { return tw::geojson::boxed_geojson_writer(); }, "geojson", {".geojson", ".json"}},
        {"stl", "Stl", [] { return tw::stl::boxed_stl_writer(); }, "stl", {".stl"}},
        {"obj", "Obj", [] { return tw::obj::boxed_obj_writer(tw::obj::make_writer(true, false, false)); }, "obj", {".obj"}},
        // The viewer formats: GLB files (tinygltf), a 3D Tiles tileset
        // (@loaders.gl, back to UTM with osgeo.osr), the web viewer's folder
        // (its buffer reader).
        {"gltf", "Gltf", [] { return tw::gltf::boxed_gltf_writer({}); }, "gltf", {".glb"}},
        {"3d tiles", "Tiles3D",
         [] { return tw::gltf::tiles3d::boxed_tiles3d_writer(tw::gltf::tiles3d::make_writer(utm32(), {})); },
         "tiles3d",
         {".json"}},
        {"web viewer", "TevWeb", [] { return tw::tev_web::boxed_tev_web_writer({}); }, "tevweb", {".json"}},
        // KML: a point per voxet sample in longitude, latitude and height
        // (lxml, back to UTM with pyproj through EPSG:4978), an elevation
        // grid as its surface's COLLADA models (pycollada).
        {"kml", "Kml", [] { return tw::kml::boxed_kml_writer({utm32(), {}, {}, {}, {}}); }, "kml", {".kml"}},
        // GeoTIFF holds 2-D seismic sections only: every grid is refused.
        {"geotiff", "GeoTiff", [] { return tw::gdal_based::geotiff::boxed_geotiff_writer(utm32()); }, "", {".tif"}},
    };
}

std::optional<fs::path> output_file(const fs::path& dir, const std::vector<std::string>& extensions) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        const auto ext = entry.path().extension().string();
        if (std::find(extensions.begin(), extensions.end(), ext) != extensions.end()) return entry.path();
    }
    return std::nullopt;
}

// Writers that do not take a kind; the table prints each refusal. SEG-Y
// writes cubes, STL and OBJ surfaces (an elevation grid as its TIN), netCDF
// and Isatis voxets (netCDF a turned one only with a spatial reference for
// its longitudes and latitudes), not SEG-Y cubes.
const std::set<std::pair<std::string, std::string>> kRefused = {
    {"voxet", "segy"}, {"voxet", "stl"}, {"voxet", "obj"}, {"elevation", "segy"}, {"elevation", "netcdf"},
    {"cube", "stl"},   {"cube", "obj"},  {"cube", "isatis"},       {"cube", "netcdf"},       {"turned", "netcdf"},
    // GeoTIFF takes 2-D seismic sections only.
    {"voxet", "geotiff"}, {"elevation", "geotiff"}, {"cube", "geotiff"},
    // KML takes no elevation grid and no SEG-Y cube.
    {"elevation", "kml"}, {"cube", "kml"},
};
// VTK's XML image data has no title: the GOCAD writer refuses the empty name.
const std::set<std::pair<std::string, std::string>> kRefusedInputs = {
    {"vtk image point data", "gocad"},
    {"vtk image turned voxet by its direction", "gocad"},
    {"vtk image of fractional origin and spacing", "gocad"},
};

std::string kind_of(const Expected& e, const BufferedGeometry& g) {
    if (e.elevation) return "elevation";
    if (g.kind() == GeometryKind::Segy3D) return "cube";
    return e.name.find("turned voxet") != std::string::npos ? "turned" : "voxet";
}

// The rows the reference readers give for a manifest of outputs.
nlohmann::json read_by_peers(const fs::path& dir, const nlohmann::json& manifest) {
    const auto manifest_path = dir / "manifest.json";
    tev_testing::write_file(manifest_path, manifest.dump());
    const std::string cmd = fmt::format("/usr/bin/python3 '{}' read '{}' 2>/dev/null", FERROX_GRID_PEER,
                                        manifest_path.string());
    std::string text;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot start " + cmd);
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + cmd);
    return nlohmann::json::parse(text);
}

// Whether the reference reader failed on an output: a failure naming it.
bool peer_failed(const nlohmann::json& result, std::string_view label) {
    if (!result.contains("error")) return false;
    ADD_FAILURE() << label << ": the reference reader fails: " << result["error"].get<std::string>();
    return true;
}

// An output read back by our own GOCAD or Isatis reader: empty when every
// sample is in place, else what is off.
std::string check_with_our_reader(const Expected& e, const std::string& reader, const fs::path& file) {
    const auto dir = file.parent_path();
    const auto name = file.filename().string();
    auto back = reader == "gocad"
                    ? tev_testing::run(tev_parsers::gocad::GocadParser({}).parse(dir, name, tev_parsers::MemorySink{}))
                    : tev_testing::run(tev_parsers::isatis::IsatisParser({}).parse(dir, name, tev_parsers::MemorySink{}));
    if (!back) return "our reader fails: " + back.error().message();
    const auto part = first_part(std::move(back));
    return compare(e, model_samples(*grid_of(part)), true);
}

// The [x, y, z, key] rows a reference reader gave for one output.
std::vector<Sample> peer_samples(const nlohmann::json& result) {
    std::vector<Sample> out;
    for (const auto& row : result["rows"]) out.push_back({row[0], row[1], row[2], row[3]});
    return out;
}

// The table's writers are the list the client's writer bounds test holds
// every registered grid writer to (grid_placement_rows.hpp).
TEST(GridPlacement, TheTableWritesWithTheListedWriters) {
    std::set<std::string_view> rows;
    for (const auto& w : writers()) EXPECT_TRUE(rows.insert(w.variant).second) << w.name << " has a second row";
    EXPECT_EQ(rows, std::set<std::string_view>(grid_placement::kPlacedWriters.begin(), grid_placement::kPlacedWriters.end()));
}

// The table's inputs are read by the listed readers, each of them by at
// least one input: the list the client's reader bounds test holds every
// registered reader of grids to (grid_placement_rows.hpp).
TEST(GridPlacement, TheTableReadsWithTheListedReaders) {
    tev_testing::TempDir dir;
    std::set<std::string_view> readers;
    for (const auto& input : inputs(dir.path())) readers.insert(input.reader);
    EXPECT_EQ(readers, std::set<std::string_view>(grid_placement::kPlacedReaders.begin(), grid_placement::kPlacedReaders.end()));
}

TEST(GridPlacement, EverySampleKeepsItsPlaceThroughEveryReaderAndWriter) {
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    fs::create_directories(in_dir);
    const auto table = inputs(in_dir);
    const auto outs = writers();

    struct Pending {
        std::string pair;
        const Expected* expected;
        std::string writer;
    };
    std::vector<Pending> pending;
    nlohmann::json manifest = nlohmann::json::array();
    std::vector<std::string> refusals;
    int outputs = 0;
    for (const auto& input : table) {
        const Expected& e = input.expected;
        BufferedGeometry grid = first_part(input.read(in_dir));
        const auto* model = grid_of(grid);
        ASSERT_NE(model, nullptr) << e.name << " is read as no grid";
        // The reader.
        EXPECT_EQ(compare(e, model_samples(*model), true), "") << "reader of " << e.name;

        for (const auto& w : outs) {
            const std::string pair = e.name + " -> " + w.name;
            // A folder of its own for every pair.
            const auto out_dir = dir / fmt::format("out_{}", outputs++);
            fs::create_directories(out_dir);
            auto written = tev_testing::run(w.make().write_boxed(tev_writers::file_writer::FileWriter(out_dir), grid));
            if (!written) {
                refusals.push_back(pair + ": " + written.error().message());
                const bool expected = kRefused.contains({kind_of(e, grid), w.name}) ||
                                      (kind_of(e, grid) == "turned" && kRefused.contains({"voxet", w.name})) ||
                                      kRefusedInputs.contains({e.name, w.name});
                EXPECT_TRUE(expected) << pair << " is refused: " << written.error().message();
                // GeoTIFF's own texts name the one kind it takes (a voxet
                // or an elevation grid is asked for its sample interval
                // first, a cube told it is no line).
                if (w.name == "geotiff") {
                    EXPECT_TRUE(written.error().message().starts_with("Segy2D GeoTIFF writer "))
                        << pair << ": " << written.error().message();
                }
                EXPECT_TRUE(fs::is_empty(out_dir)) << pair << " is refused but leaves files";
                continue;
            }
            if (auto closed = written->close_files(); !closed) {
                ADD_FAILURE() << pair << ": " << closed.error().message();
                continue;
            }
            const auto file = output_file(out_dir, w.extensions);
            if (!file) {
                ADD_FAILURE() << pair << " wrote no file";
                continue;
            }
            if (w.reader == "gltf") {
                EXPECT_EQ(check_glb_files(e, out_dir), "") << pair;
                continue;
            }
            if (w.reader == "gocad" || w.reader == "isatis") {
                EXPECT_EQ(check_with_our_reader(e, w.reader, *file), "") << pair;
                continue;
            }
            // The web viewer's reader takes the whole folder.
            manifest.push_back({{"path", w.reader == "tevweb" ? out_dir.string() : file->string()},
                                {"reader", w.reader},
                                {"kind", e.elevation ? "elevation" : "voxet"}});
            pending.push_back({pair, &e, w.name});
        }
    }

    // One Python process reads every output.
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), pending.size());
    for (std::size_t n = 0; n < pending.size(); ++n) {
        const auto& p = pending[n];
        const auto& r = results[n];
        if (peer_failed(r, p.pair)) continue;
        const auto got = peer_samples(r);
        // Cells drawn as cells (a voxet's GeoJSON box) have their corners
        // around the samples; everything else carries samples.
        // Quantised positions (the web viewer's elevation tiles) come with
        // their resolution; the tileset's contents are single floats.
        const double slack =
            r.value("resolution", 0.0) + (p.writer == "3d tiles" ? single_float_slack(*p.expected) : 0.0);
        if (p.writer == "geojson" && !p.expected->elevation) {
            EXPECT_EQ(compare_box(*p.expected, got), "") << p.pair;
        } else if (p.writer == "3d tiles" && !p.expected->elevation) {
            // A voxet's tiles are its GLB files side by side: wireframes and
            // slabs on the corners, planes on the samples, each vertex where
            // the transformation puts its point.
            EXPECT_EQ(compare_drawn(*p.expected, got, Drawn::SamplesOrCorners, slack + earth_slack(*p.expected)), "")
                << p.pair;
        } else if (p.writer == "3d tiles" || p.writer == "web viewer") {
            EXPECT_EQ(compare(*p.expected, got, true, slack), "") << p.pair;
        } else {
            const bool every = p.writer != "geojson" && p.writer != "stl" && p.writer != "obj";
            EXPECT_EQ(compare(*p.expected, got, every, p.writer == "stl" ? world_float_slack(*p.expected) : 0.0), "")
                << p.pair;
        }
    }
    for (const auto& r : refusals) std::cout << "refused: " << r << "\n";
}

// 3D Tiles grids follow the earth: a voxet, a SEG-Y cube and a structured
// grid on the same lattice, reaching from the surface to depths 0 (a thin
// grid), 5 km and 200 km, 5 m, 50 m and 20 km wide, each written as a
// tileset plain and coloured by a colour map (voxets and cubes as textured
// slices, structured grids as a surface per colour class), and every leaf
// vertex taken back to UTM zone 32 through EPSG:4978 and 4979
// (@loaders.gl/3d-tiles, osgeo.osr): each lies on a sample or a cell corner
// (a slice's corners through the samples across it, at the outer faces
// along it; the structured grid's surfaces on its nodes) within 1 cm per
// 10 km of the grid's size. A grid kept straight in earth-centred metres
// would lean by depth × extent / R and sag by extent² / 8R (1.5 m at 200 km
// depth over 50 m, 8 m in the middle of 20 km): only the thin 5 m voxet and
// cube are drawn straight, coloured or not (the writer says which road it
// takes), every other one vertex by vertex. Textured slices are checked
// inside too (@loaders.gl's triangles, blended as drawn): a slice drawn as
// one flat quad puts its middle 14 m off at 20 km and 0.39 m off 200 km down
// by 50 m across.
TEST(GridPlacement, DeepAndWideGridsFollowTheEarthIn3dTiles) {
    tev_testing::TempDir dir;
    nlohmann::json manifest = nlohmann::json::array();
    struct Row {
        std::string name;
        Expected expected;
        Drawn drawn;
    };
    std::vector<Row> rows;
    int n = 0;
    for (const double depth : {0.0, 5000.0, 200000.0}) {
        for (const double extent : {5.0, 50.0, 20000.0}) {
            const Vec3 u{extent / 4, 0, 0};
            const Vec3 v{-extent / 30, extent / 3, 0};
            // Two cell layers from the surface down to the depth (a tenth
            // of the width at depth 0), split finer below for coloured
            // slices 20 km wide.
            const Vec3 w{0, 0, -std::max(depth / 2, extent / 10)};
            const tev_geometry::Point origin{500000 - extent / 2, 5700000 - extent / 2, 0};
            for (const auto& [kind, coloured] : {std::pair{GeometryKind::Voxet, false}, std::pair{GeometryKind::Segy3D, false},
                                                std::pair{GeometryKind::SGrid, false}, std::pair{GeometryKind::Voxet, true},
                                                std::pair{GeometryKind::Segy3D, true}, std::pair{GeometryKind::SGrid, true}}) {
                const std::string name = fmt::format("{}{} {} m deep {} m wide", coloured ? "coloured " : "",
                                                     kind == GeometryKind::Voxet    ? "voxet"
                                                     : kind == GeometryKind::Segy3D ? "cube"
                                                                                    : "structured grid",
                                                     depth, extent);
                // Textured slices are checked between their vertices too,
                // which holds only where a cell is flat enough: the 20 km
                // wide ones have cells of 625 m across, in layers of at most
                // 5 km (one cell 5 km down by 837 m across leans 0.16 m at
                // its diagonal's middle, within the 0.24 m of 200 km depth).
                const bool slices = coloured && kind != GeometryKind::SGrid;
                const bool fine = slices && extent == 20000.0;
                const int layers = !fine ? 2 : depth == 200000.0 ? 40 : 16;
                const std::array<int, 3> cells = fine ? std::array<int, 3>{32, 24, layers} : std::array<int, 3>{4, 3, 2};
                const tev_geometry::GridOrientation o{u * (4.0 / cells[0]), v * (3.0 / cells[1]), w * (2.0 / cells[2])};
                const auto first = tev_geometry::first_sample_position(origin, o);
                Expected e{"", {first.x, first.y, first.z}, o.u_direction, o.v_direction, o.w_direction, cells,
                           [](int, int, int) { return 0.0; }};
                // Cell values of three colour classes, so that a coloured
                // structured grid has inner surfaces too.
                std::vector<tev_geometry::Property> properties;
                if (coloured) {
                    auto raw = tev_geometry::RawProperty::new_empty(tev_geometry::PropertyType::Float64, "poro");
                    for (int cell = 0; cell < cells[0] * cells[1] * cells[2]; ++cell) {
                        EXPECT_TRUE(raw.push_value(tev_geometry::PropertyValue::of<tev_geometry::PropertyType::Float64>(
                            std::optional<double>(1.0 + (cell % 3) * 3.0))));
                    }
                    properties.push_back(tev_geometry::Property::primitive(std::move(raw)));
                }
                BufferedGeometry grid = BufferedGeometry::make<GeometryKind::PointSet>(tev_geometry::BufferedPointSet{});
                if (kind == GeometryKind::SGrid) {
                    std::vector<tev_geometry::Point> nodes;
                    for (int k = 0; k <= 2; ++k) {
                        for (int j = 0; j <= 3; ++j) {
                            for (int i = 0; i <= 4; ++i) nodes.push_back(tev_geometry::world_position(origin, o, {i, j, k}));
                        }
                    }
                    auto metadata = tev_testing::geometry::meta(name);
                    metadata.properties = std::move(properties);
                    auto sgrid = tev_geometry::BufferedSGrid::from_outside(
                        std::move(metadata), tev_geometry::GridBound{{0, 0, 0}, {5, 4, 3}}, std::move(nodes),
                        std::nullopt, std::nullopt, {}, {}, tev_geometry::GridPropertyAlignment::Cell);
                    ASSERT_TRUE(sgrid) << sgrid.error().full();
                    grid = BufferedGeometry::make<GeometryKind::SGrid>(std::move(*sgrid));
                } else {
                    auto voxet = tev_geometry::BufferedVoxet::create(
                        name, origin, tev_geometry::GridBound{{0, 0, 0}, {cells[0], cells[1], cells[2]}}, o,
                        std::move(properties), {}, false, std::nullopt, std::nullopt);
                    grid = kind == GeometryKind::Voxet ? BufferedGeometry::make<GeometryKind::Voxet>(std::move(voxet))
                                                       : BufferedGeometry::make<GeometryKind::Segy3D>(std::move(voxet));
                }
                const auto out_dir = dir / fmt::format("deep_{}", n++);
                fs::create_directories(out_dir);
                namespace t3 = tev_writers::gltf::tiles3d;
                namespace lg = tev_helper::log;
                auto events = std::make_shared<lg::CaptureSink>(lg::Level::Debug);
                auto previous = lg::set_sink(events);
                auto writer = t3::make_writer(utm32(), {});
                if (coloured) {
                    std::vector<tev_geometry::ColormapInterval> classes{{2.5, {0, 0, 1}}, {5.5, {0, 1, 0}}, {9.0, {1, 0, 0}}};
                    writer.colour_map = tev_geometry::Colormap(3, "classes", {0.5F, 0.5F, 0.5F}, "poro", 0, false,
                                                               tev_geometry::ColormapSegments{std::move(classes)});
                }
                auto written = tev_testing::run(t3::boxed_tiles3d_writer(std::move(writer))
                                                    .write_boxed(tev_writers::file_writer::FileWriter(out_dir), std::move(grid)));
                lg::set_sink(previous);
                ASSERT_TRUE(written) << name << ": " << written.error().full();
                // The road each voxet and cube takes; a structured grid's
                // surface is a mesh, every vertex transformed on its own.
                std::vector<std::string> roads;
                for (const auto& event : events->events()) {
                    const auto* by_vertex = event.field("vertex_by_vertex");
                    if (event.target == "tev_writers::gltf::tiles3d" && by_vertex != nullptr) roads.push_back(*by_vertex);
                }
                if (kind == GeometryKind::SGrid) {
                    EXPECT_TRUE(roads.empty()) << name;
                } else {
                    const bool straight = depth == 0.0 && extent == 5.0;
                    EXPECT_EQ(roads, std::vector<std::string>{straight ? "false" : "true"}) << name;
                }
                ASSERT_TRUE(written->close_files()) << name;
                const auto file = output_file(out_dir, {".json"});
                ASSERT_TRUE(file) << name << " wrote no tileset";
                manifest.push_back({{"path", file->string()}, {"reader", "tiles3d"}, {"kind", slices ? "slices" : "voxet"}});
                e.name = name;
                rows.push_back({name, e,
                                kind == GeometryKind::SGrid ? Drawn::Corners
                                : coloured                  ? Drawn::Slices
                                                            : Drawn::SamplesOrCorners});
            }
        }
    }
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const auto& r = rows[k];
        if (peer_failed(results[k], r.name)) continue;
        const auto got = peer_samples(results[k]);
        const double slack = single_float_slack(r.expected) + earth_slack(r.expected);
        EXPECT_EQ(compare_drawn(r.expected, got, r.drawn, slack), "") << r.name << " (" << got.size() << " vertices)";
        if (r.drawn != Drawn::Slices) continue;
        // Inside the slices: every triangle's centroid and the middle of its
        // longest edge as drawn, against its own transformation.
        ASSERT_TRUE(results[k].contains("inner_off")) << r.name;
        EXPECT_GT(results[k]["probes"].get<int>(), 0) << r.name;
        EXPECT_LE(results[k]["inner_off"].get<double>(), slack)
            << r.name << ": a point inside a slice, at UTM " << results[k]["inner_at"].dump() << ", lies "
            << results[k]["inner_off"].get<double>() << " m from its transformation (of "
            << results[k]["probes"].get<int>() << " points inside)";
    }
}

// A GOCAD voxet of one node along v keeps that axis's step and direction
// through the GOCAD and Isatis writers (the positions alone do not show
// it: every sample lies on the one layer).
TEST(GridPlacement, AnAxisOfOneNodeKeepsItsStepAndDirection) {
    tev_testing::TempDir dir;
    const auto table = inputs(dir.path());
    const auto flat = std::find_if(table.begin(), table.end(), [](const Input& i) { return i.file == "flat.vo"; });
    ASSERT_NE(flat, table.end());
    const BufferedGeometry grid = first_part(flat->read(dir.path()));
    const struct {
        const char* writer;
        std::vector<std::string> lines;
    } rows[] = {
        {"gocad", {"AXIS_V 0 20 0", "AXIS_N 4 1 2"}},
        {"isatis", {"dx=25 , dy=20 , dz=10", "theta=0 ,"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.writer);
        for (const auto& candidate : writers()) {
            if (candidate.name != row.writer) continue;
            const auto out = dir / (std::string("flat_") + row.writer);
            fs::create_directories(out);
            auto written = tev_testing::run(candidate.make().write_boxed(tev_writers::file_writer::FileWriter(out), grid));
            ASSERT_TRUE(written) << written.error().full();
            ASSERT_TRUE(written->close_files());
            const auto file = output_file(out, candidate.extensions);
            ASSERT_TRUE(file);
            const auto text = tev_testing::read_file(*file);
            for (const auto& line : row.lines) EXPECT_NE(text.find(line), std::string::npos) << line << " in\n" << text;
        }
    }
}

// The road a user takes: one small grid per reader uploaded with the
// reader's upload form into the test storage server, downloaded through the
// writer factory in every format that takes its kind, and each output read
// as above.
namespace wo = tev3_api::feature_api::writer_options;
namespace sg = tev_network::sending_geometry;

constexpr std::int64_t kVoxets32 = 7101;
constexpr std::int64_t kVoxets64 = 7102;
constexpr std::int64_t kReliefs = 7103;
constexpr std::int64_t kCells64 = 7104;
constexpr std::int64_t kCubes = 7105;
// Float64 voxets in a system of feet and in one of kilometres.
constexpr std::int64_t kFeetVoxets = 7109;
constexpr std::int64_t kKmVoxets = 7110;

nlohmann::json placement_seed() {
    namespace seed = test_server::seed;
    auto classes = nlohmann::json::array();
    classes.push_back(seed::feature_class(kVoxets32, "Voxets f32", "FeatureType_Voxet",
                                          {seed::property(kVoxets32 * 10 + 1, "id", "PropertyDataTypeProto_Float32")}));
    classes.push_back(seed::feature_class(kVoxets64, "Voxets f64", "FeatureType_Voxet",
                                          {seed::property(kVoxets64 * 10 + 1, "id", "PropertyDataTypeProto_Float64")}));
    classes.push_back(seed::feature_class(
        kCells64, "Voxets f64 on cells", "FeatureType_Voxet",
        {seed::property(kCells64 * 10 + 1, "id", "PropertyDataTypeProto_Float64", true)}));
    classes.push_back(seed::feature_class(
        kCubes, "Cubes", "FeatureType_Segy3d",
        {seed::property(kCubes * 10 + 1, "trace_data", "PropertyDataTypeProto_Float32")}));
    classes.push_back(seed::feature_class(kReliefs, "Reliefs", "FeatureType_ElevationGrid",
                                          {seed::property(kReliefs * 10 + 1, "id", "PropertyDataTypeProto_Float32")}));
    return seed::classes(std::move(classes));
}

using CreateSink = tev_writers::FeatureTransfer<sg::UploadClient<sg::CreateFamily>, std::string, std::shared_ptr<void>>;

// The netCDF grid reader as the upload's parser.
sg::FormUploadParser<sg::CreateFamily> netcdf_reader() {
    return sg::FormUploadParser<sg::CreateFamily>(
        "NETCDF", [](tev_parsers::UploadTarget& target, fs::path d, std::string f, std::uint64_t* values) {
            return tev_parsers::netcdf::upload(target, std::move(d), std::move(f), values);
        });
}

asio::awaitable<std::string> upload_grid(tev3_api::TevApi& api, const tev_parsers::Parser<CreateSink>& reader,
                                         std::int64_t klass, fs::path dir, std::string file, std::int64_t* id,
                                         std::optional<std::int32_t> srs_id, std::string field = "id") {
    sg::CreateTemplate header;
    header.name = file;
    header.feature_class_id = klass;
    header.commit_id = 900;
    header.coordinatesystem = 1;
    if (srs_id) {
        header.srs.emplace();
        header.srs->set_srs_id(*srs_id);
    }
    auto transfer = tev3_api::feature_api::create_transfer(api, header);
    const bool wide = klass == kVoxets64 || klass == kCells64 || klass == kFeetVoxets || klass == kKmVoxets;
    // The classes keep no attributes: the headers' attributes stay home.
    transfer.attribute_mapping.emplace();
    transfer.properties[klass == kCubes ? std::string("trace_data") : field] = {
        klass * 10 + 1, wide ? tev_geometry::PropertyType::Float64 : tev_geometry::PropertyType::Float32};
    auto sink = CreateSink::with_progress(sg::UploadClient<sg::CreateFamily>{&transfer}, "create", nullptr);
    auto sender = co_await tev_writers::parse_for_new_feature(reader, dir, file, std::move(sink));
    if (!sender) co_return sender.error().full();
    auto reply = co_await (*sender)->finish();
    if (!reply) co_return reply.error().full();
    *id = reply->description().id();
    co_return "ok";
}

TEST(GridPlacement, EverySampleKeepsItsPlaceThroughTheStorageServer) {
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    fs::create_directories(in_dir);
    const auto table = inputs(in_dir);
    const auto expected_of = [&](std::string_view name) -> const Expected& {
        return std::find_if(table.begin(), table.end(), [&](const Input& i) { return i.expected.name == name; })->expected;
    };

    test_server::TestServer server({.seed = "source", .seed_json = placement_seed(), .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();

    const sg::FormUploadParser<sg::CreateFamily> gocad("GOCAD", std::bind_front(tev_parsers::gocad::upload, tev_parsers::gocad::GocadReadOptions{}));
    const sg::FormUploadParser<sg::CreateFamily> isatis("ISATIS", std::bind_front(tev_parsers::isatis::upload, std::vector<tev_parsers::CrossParseProperty>{}));
    const auto netcdf = netcdf_reader();
    const sg::FormUploadParser<sg::CreateFamily> vtk("VTK", tev_parsers::vtk::upload);
    const sg::FormUploadParser<sg::CreateFamily> segy(
        "SEGY", [](tev_parsers::UploadTarget& target, std::filesystem::path d, std::string f, std::uint64_t* items) {
            return tev_parsers::segy::upload(target, std::move(d), std::move(f), tev_parsers::segy::SegyReaderKind::Grid,
                                             {}, tev_parsers::segy::kSegyBandBytes, items);
        });
    struct Upload {
        std::string input;
        const tev_parsers::Parser<CreateSink>* reader;
        std::int64_t klass;
        std::string file;
        // The spatial reference the user uploads with: a SEG-Y file is
        // written only with one, for its text header.
        std::optional<std::int32_t> srs_id = std::nullopt;
    };
    const std::vector<Upload> uploads = {
        {"gocad voxet", &gocad, kVoxets32, "aligned.vo"},
        {"gocad gsurf", &gocad, kReliefs, "top.ts"},
        {"isatis voxet", &isatis, kVoxets64, "block.hd"},
        {"netcdf falling z", &netcdf, kVoxets64, "falling.nc"},
        {"vtk image point data", &vtk, kVoxets64, "points.vti"},
        {"vtk structured points cell data", &vtk, kCells64, "cells.vtk"},
        {"segy turned cube", &segy, kCubes, "turned.sgy", 1},
        {"gocad voxet of fractional axis min", &gocad, kVoxets32, "fraction.vo"},
        {"gocad gsurf of fractional axis min", &gocad, kReliefs, "slope.ts"},
        {"gocad voxet of one node along v", &gocad, kVoxets32, "flat.vo"},
        {"vtk image turned voxet by its direction", &vtk, kVoxets64, "turned.vti"},
        {"vtk image of fractional origin and spacing", &vtk, kVoxets64, "fraction.vti"},
        {"vtk structured points of fractional origin and spacing", &vtk, kCells64, "fraction.vtk"},
    };
    struct Out {
        std::string name;
        wo::WriterOptions options;
        std::string reader;
        std::vector<std::string> extensions;
    };
    std::vector<Out> outs = {
        {"gocad", wo::GocadOptions{}, "gocad", {".vo", ".gs"}},
        {"isatis", wo::IsatisOptions{}, "isatis", {".hd"}},
        {"csv", wo::CsvOptions{}, "csv", {".csv"}},
        {"netcdf", wo::NetcdfOptions{}, "netcdf", {".nc"}},
        {"vtk ascii", wo::VtkAsciiOptions{}, "vtk", {".vtk"}},
        {"resqml", wo::ResqmlOptions{}, "resqml", {".epc"}},
        {"segy", wo::SegyOptions{}, "segy", {".sgy", ".segy"}},
        {"stl", wo::StlOptions{}, "stl", {".stl"}},
        {"obj", wo::ObjOptions{}, "obj", {".obj"}},
    };
    // The viewer formats on the same road: GLB files read here by
    // tinygltf, the web viewer's folder by its buffer reader.
    outs.push_back({"gltf", wo::GltfOptions{}, "gltf", {".glb"}});
    outs.push_back({"web viewer", wo::TevWebOptions{}, "tevweb", {".json"}});
    nlohmann::json manifest = nlohmann::json::array();
    std::vector<std::pair<std::string, const Expected*>> pending;
    int n = 0;
    for (const auto& u : uploads) {
        const Expected& e = expected_of(u.input);
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_grid(**api, *u.reader, u.klass, in_dir, u.file, &id, u.srs_id)), "ok") << u.input;
        for (const auto& w : outs) {
            const std::string pair = u.input + " -> server -> " + w.name;
            const auto out_dir = dir / fmt::format("server_{}", n++);
            fs::create_directories(out_dir);
            tev3_api::feature_api::DownloadRequest request;
            request.feature_ids = {id};
            request.colormaps = {std::nullopt};
            request.writer_options = w.options;
            request.output_path = out_dir.string();
            auto saved = rt.run(tev3_api::feature_api::save_feature2(**api, std::move(request)));
            if (!saved) {
                const std::string kind = e.elevation                                       ? "elevation"
                                         : u.klass == kCubes                                 ? "cube"
                                         : e.name.find("turned voxet") != std::string::npos ? "turned"
                                                                                             : "voxet";
                const bool expected =
                    kRefused.contains({kind, w.name}) || (kind == "turned" && kRefused.contains({"voxet", w.name}));
                EXPECT_TRUE(expected) << pair << " is refused: " << saved.error().full();
                std::cout << "refused: " << pair << ": " << saved.error().root() << "\n";
                continue;
            }
            const auto file = output_file(out_dir, w.extensions);
            if (!file) {
                ADD_FAILURE() << pair << " wrote no file";
                continue;
            }
            if (w.reader == "gocad" || w.reader == "isatis") {
                EXPECT_EQ(check_with_our_reader(e, w.reader, *file), "") << pair;
                continue;
            }
            if (w.reader == "gltf") {
                EXPECT_EQ(check_glb_files(e, out_dir), "") << pair;
                continue;
            }
            manifest.push_back({{"path", w.reader == "tevweb" ? out_dir.string() : file->string()},
                                {"reader", w.reader},
                                {"kind", e.elevation ? "elevation" : "voxet"}});
            pending.emplace_back(pair, &e);
        }
    }
    // KML and 3D Tiles place a feature on the globe from its reference
    // system: the voxets and the cube uploaded in UTM zone 32 (the seed's
    // reference 1) and downloaded as KML (a point per sample; no cube) and
    // as a tileset (each drawn vertex where its point's transformation puts
    // it).
    std::vector<std::pair<std::string, const Expected*>> drawn;
    nlohmann::json tilesets = nlohmann::json::array();
    for (const auto& u : uploads) {
        const Expected& e = expected_of(u.input);
        if (e.elevation) continue;
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_grid(**api, *u.reader, u.klass, in_dir, u.file, &id, 1)), "ok") << u.input;
        for (const bool kml : {true, false}) {
            if (kml && u.klass == kCubes) continue;
            const std::string pair = u.input + " -> server -> " + (kml ? "kml" : "3d tiles");
            const auto out_dir = dir / fmt::format("server_{}", n++);
            fs::create_directories(out_dir);
            tev3_api::feature_api::DownloadRequest request;
            request.feature_ids = {id};
            request.colormaps = {std::nullopt};
            request.writer_options = kml ? wo::WriterOptions{wo::KmlOptions{}} : wo::WriterOptions{wo::Tiles3dOptions{}};
            request.output_path = out_dir.string();
            auto saved = rt.run(tev3_api::feature_api::save_feature2(**api, std::move(request)));
            ASSERT_TRUE(saved) << pair << ": " << saved.error().full();
            const auto file = output_file(out_dir, {kml ? ".kml" : ".json"});
            ASSERT_TRUE(file) << pair << " wrote no file";
            if (kml) {
                manifest.push_back({{"path", file->string()}, {"reader", "kml"}, {"kind", "voxet"}});
                pending.emplace_back(pair, &e);
            } else {
                tilesets.push_back({{"path", file->string()}, {"reader", "tiles3d"}, {"kind", "voxet"}});
                drawn.emplace_back(pair, &e);
            }
        }
    }
    {
        const auto results = read_by_peers(dir.path(), tilesets);
        ASSERT_EQ(results.size(), drawn.size());
        for (std::size_t k = 0; k < drawn.size(); ++k) {
            const auto& [pair, e] = drawn[k];
            if (peer_failed(results[k], pair)) continue;
            EXPECT_EQ(compare_drawn(*e, peer_samples(results[k]), Drawn::SamplesOrCorners,
                                    single_float_slack(*e) + earth_slack(*e)),
                      "")
                << pair;
        }
    }
    // Every upload reaches the peers in several formats.
    EXPECT_GE(pending.size(), uploads.size() * 4);
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), pending.size());
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const auto& [pair, e] = pending[k];
        if (peer_failed(results[k], pair)) continue;
        const auto got = peer_samples(results[k]);
        const bool stl = pair.ends_with("-> stl");
        const bool every = !stl && pair.find("obj") == std::string::npos;
        const double slack = std::max(results[k].value("resolution", 0.0), stl ? world_float_slack(*e) : 0.0);
        EXPECT_EQ(compare(*e, got, every, slack), "") << pair;
    }
}

// Turned grids through netCDF with a spatial reference: a GOCAD voxet and
// an Isatis grid turned about the vertical, written in EPSG:25832 (in
// memory, and downloaded from the test server), read back by our reader in
// that system and by netCDF4 + pyproj (the map coordinates the fields
// name, and the longitudes and latitudes taken back into the file's EPSG
// code, each to 1e-6 m), then the file uploaded again and downloaded as
// CSV.
std::string isatis_turned() {
    std::string text = "# structure=grid, x_unit=\"m\", y_unit=\"m\", z_unit=\"m\";\n"
                       "#                  sorting=+X +Y +Z ;\n"
                       "#                  x0=500005 , y0=5700010 , z0=-497.5 ;\n"
                       "#                  dx=10 , dy=20 , dz=5 ;\n"
                       "#                  nx=4 , ny=3 , nz=2 ;\n"
                       "#                  theta=30 , phi=0 , psi=0\n#\n"
                       "# csv_file=Y, csv_separator=\",\", csv_decimal_symbol=\".\"\n# nskip=1\n" +
                       isatis_field(1, "id") + "id";
    for (int k = 0; k < 2; ++k) {
        for (int j = 0; j < 3; ++j) {
            for (int i = 0; i < 4; ++i) text += fmt::format("\n{}", id_key(i, j, k));
        }
    }
    return text + "\n";
}

TEST(GridPlacement, TurnedGridsThroughNetcdfKeepTheirPlaceInTheirSystem) {
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    fs::create_directories(in_dir);
    const auto table = inputs(in_dir);
    tev_testing::write_file(in_dir / "theta.hd", isatis_turned());
    const double c = std::cos(30 * std::acos(-1.0) / 180), s = std::sin(30 * std::acos(-1.0) / 180);
    const auto key3 = [](int i, int j, int k) -> std::optional<double> { return id_key(i, j, k); };
    const Expected isatis{"isatis turned voxet", {500005, 5700010, -497.5}, {10 * c, 10 * s, 0}, {-20 * s, 20 * c, 0},
                          {0, 0, 5}, {4, 3, 2}, key3};
    const Expected& gocad =
        std::find_if(table.begin(), table.end(), [](const Input& i) { return i.expected.name == "gocad turned voxet"; })
            ->expected;
    struct Row {
        const Expected* expected;
        std::string file;
        std::function<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>(const fs::path&)> read;
        std::int64_t klass;
    };
    const std::vector<Row> rows = {
        {&gocad, "turned.vo",
         [](const fs::path& d) {
             return tev_testing::run(tev_parsers::gocad::GocadParser({}).parse(d, "turned.vo", tev_parsers::MemorySink{}));
         },
         kVoxets32},
        {&isatis, "theta.hd",
         [](const fs::path& d) {
             return tev_testing::run(tev_parsers::isatis::IsatisParser({}).parse(d, "theta.hd", tev_parsers::MemorySink{}));
         },
         kVoxets64},
    };
    // Our reader of a written file: the samples where they were, and the
    // file's system in its header.
    const auto ours = [](const Expected& e, const fs::path& file) -> std::string {
        auto header = tev_parsers::netcdf::read_model_info(file.parent_path(), file.filename().string());
        if (!header) return header.error().full();
        if (!header->at(0).srs || header->at(0).srs->epsg != 25832U) return "the header names no EPSG:25832";
        auto back = tev_testing::run(
            tev_parsers::netcdf::NetcdfParser{}.parse(file.parent_path(), file.filename().string(), tev_parsers::MemorySink{}));
        if (!back) return back.error().full();
        return compare(e, model_samples(*grid_of(first_part(std::move(back)))), true);
    };
    nlohmann::json manifest = nlohmann::json::array();
    std::vector<std::pair<std::string, const Expected*>> pending;
    const auto check = [&](const std::string& pair, const Expected& e, const fs::path& out_dir) {
        const auto file = output_file(out_dir, {".nc"});
        if (!file) return ADD_FAILURE() << pair << " wrote no file";
        EXPECT_EQ(ours(e, *file), "") << pair;
        manifest.push_back({{"path", file->string()}, {"reader", "netcdf"}, {"kind", "voxet"}});
        pending.emplace_back(pair, &e);
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto out_dir = dir / fmt::format("memory_{}", n++);
        fs::create_directories(out_dir);
        auto grid = first_part(row.read(in_dir));
        ASSERT_EQ(compare(*row.expected, model_samples(*grid_of(grid)), true), "") << "reader of " << row.file;
        auto written = tev_testing::run(
            tev_writers::netcdf::boxed_netcdf_writer(utm32()).write_boxed(tev_writers::file_writer::FileWriter(out_dir), grid));
        ASSERT_TRUE(written) << written.error().full();
        ASSERT_TRUE(written->close_files());
        check(row.expected->name + " -> netcdf", *row.expected, out_dir);
    }

    test_server::TestServer server({.seed = "source", .seed_json = placement_seed(), .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const sg::FormUploadParser<sg::CreateFamily> gocad_upload("GOCAD", std::bind_front(tev_parsers::gocad::upload, tev_parsers::gocad::GocadReadOptions{}));
    const sg::FormUploadParser<sg::CreateFamily> isatis_upload("ISATIS", std::bind_front(tev_parsers::isatis::upload, std::vector<tev_parsers::CrossParseProperty>{}));
    const auto netcdf_upload = netcdf_reader();
    const auto download = [&](std::int64_t id, wo::WriterOptions options, const fs::path& out_dir) {
        tev3_api::feature_api::DownloadRequest request;
        request.feature_ids = {id};
        request.colormaps = {std::nullopt};
        request.writer_options = std::move(options);
        request.output_path = out_dir.string();
        auto saved = rt.run(tev3_api::feature_api::save_feature2(**api, std::move(request)));
        return saved ? std::string() : saved.error().full();
    };
    for (const auto& row : rows) {
        const tev_parsers::Parser<CreateSink>& reader =
            row.klass == kVoxets32 ? static_cast<const tev_parsers::Parser<CreateSink>&>(gocad_upload) : isatis_upload;
        std::int64_t id = 0;
        // Source srs 1: EPSG:25832.
        ASSERT_EQ(rt.run(upload_grid(**api, reader, row.klass, in_dir, row.file, &id, 1)), "ok") << row.file;
        const auto out_dir = dir / fmt::format("server_{}", n++);
        fs::create_directories(out_dir);
        ASSERT_EQ(download(id, wo::NetcdfOptions{}, out_dir), "");
        const std::string pair = row.expected->name + " -> server -> netcdf";
        check(pair, *row.expected, out_dir);
        // The file uploaded again through our reader, downloaded as CSV.
        const auto file = output_file(out_dir, {".nc"});
        ASSERT_TRUE(file);
        std::int64_t again = 0;
        ASSERT_EQ(rt.run(upload_grid(**api, netcdf_upload, row.klass, out_dir, file->filename().string(), &again, 1)),
                  "ok");
        const auto csv_dir = dir / fmt::format("server_{}", n++);
        fs::create_directories(csv_dir);
        ASSERT_EQ(download(again, wo::CsvOptions{}, csv_dir), "");
        const auto csv = output_file(csv_dir, {".csv"});
        ASSERT_TRUE(csv);
        manifest.push_back({{"path", csv->string()}, {"reader", "csv"}, {"kind", "voxet"}});
        pending.emplace_back(pair + " -> server -> csv", row.expected);
    }
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), pending.size());
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const auto& [pair, e] = pending[k];
        if (peer_failed(results[k], pair)) continue;
        EXPECT_EQ(compare(*e, peer_samples(results[k]), true), "") << pair;
    }
}

// A custom system of no code (the peer's CUSTOM_LCC), seeded as SRS 70.
constexpr const char* kCustomLcc = "+proj=lcc +lat_1=48 +lat_2=53 +lat_0=50 +lon_0=9 +x_0=500000 +y_0=5500000 "
                                   "+ellps=GRS80 +units=m +no_defs +type=crs";
constexpr std::int64_t kCustomSrs = 70;
// UTM zone 32 in kilometres, a PROJ text of no code.
constexpr std::int64_t kKmUtmSrs = 74;
constexpr std::int64_t kCustomVoxets = 7106;

tev_geometry::transformator::srs::SrsDescription custom_lcc() {
    return {"custom conic", "", "", std::string(kCustomLcc), std::nullopt};
}

// The placement classes and a class of float voxets in the custom system.
nlohmann::json cf_seed() {
    auto seed = placement_seed();
    auto custom = test_server::seed::feature_class(
        kCustomVoxets, "Voxets in a custom system", "FeatureType_Voxet",
        {test_server::seed::property(kCustomVoxets * 10 + 1, "id", "PropertyDataTypeProto_Float32")});
    custom["srsId"] = kCustomSrs;
    seed["featureClasses"].push_back(std::move(custom));
    seed["srs"] = nlohmann::json::array({{{"id", kCustomSrs},
                                          {"name", "custom conic"},
                                          {"proj_4_param", kCustomLcc},
                                          {"code_type", ""},
                                          {"code_name", ""}},
                                         {{"id", kKmUtmSrs},
                                          {"name", "UTM 32 in km"},
                                          {"proj_4_param", "+proj=utm +zone=32 +datum=WGS84 +units=km +no_defs"},
                                          {"code_type", ""},
                                          {"code_name", ""}}});
    return seed;
}

// The files the peer writes in one of its modes ("cf", "declared") into
// `in_dir`, and what it prints of them, parsed (empty where it failed).
nlohmann::json peer_files(const char* mode, const fs::path& in_dir) {
    fs::create_directories(in_dir);
    const auto made = tev_testing::run("/usr/bin/python3", {FERROX_GRID_PEER, mode, in_dir.string()});
    EXPECT_TRUE(made.status.success()) << made.stderr_text;
    return made.status.success() ? nlohmann::json::parse(made.stdout_text) : nlohmann::json::object();
}

// A stored feature downloaded as CSV into a folder of its own: the file,
// or none (with the failure named).
std::optional<fs::path> download_csv(test_server::client::Runtime& rt, tev3_api::TevApi& api, std::int64_t id,
                                     const fs::path& out_dir) {
    tev3_api::feature_api::DownloadRequest request;
    request.feature_ids = {id};
    request.colormaps = {std::nullopt};
    request.writer_options = wo::CsvOptions{};
    fs::create_directories(out_dir);
    request.output_path = out_dir.string();
    auto saved = rt.run(tev3_api::feature_api::save_feature2(api, std::move(request)));
    if (!saved) {
        ADD_FAILURE() << saved.error().full();
        return std::nullopt;
    }
    return output_file(out_dir, {".csv"});
}

// The file's system as its header names it: an EPSG code, or a PROJ text.
std::optional<tev_geometry::transformator::srs::SrsDescription> header_system(const fs::path& file) {
    auto header = tev_parsers::netcdf::read_model_info(file.parent_path(), file.filename().string());
    if (!header || !header->at(0).srs) return std::nullopt;
    const auto& srs = *header->at(0).srs;
    if (srs.epsg) return tev_geometry::transformator::srs::SrsDescription{"", "EPSG", std::to_string(*srs.epsg), {}, {}};
    if (srs.proj) return tev_geometry::transformator::srs::SrsDescription{"", "", "", *srs.proj, {}};
    return std::nullopt;
}

// Longitude and latitude of (x, y) of a system.
std::optional<std::array<double, 2>> to_lon_lat(const tev_geometry::transformator::srs::SrsDescription& from, double x,
                                                double y) {
    namespace srs = tev_geometry::transformator::srs;
    auto wgs84 = srs::spatial_ref_from_definition({"", "EPSG", "4326", {}, {}});
    if (!wgs84) return std::nullopt;
    auto t = tev_geometry::transformation_from_definitions(from, std::move(*wgs84), false);
    if (!t) return std::nullopt;
    std::vector<double> xs{x}, ys{y}, zs{0.0};
    if (!t->transform_points(xs, ys, zs)) return std::nullopt;
    return std::array<double, 2>{xs[0], ys[0]};
}

// The CF forms other programs write (netCDF4 with pyproj, the peer's "cf"
// mode): t(z, y, x) over projection x and y with 2-D latitudes and
// longitudes beside them, placed by x and y in the system of its grid
// mapping (an EPSG code, a WKT, or the CF attributes of a system of no
// code), never by the auxiliaries; a file of auxiliaries only by them, in
// degrees. Each header's system takes the first sample to pyproj's
// longitude and latitude; each file is read in memory and uploaded through
// the test server, downloaded as CSV and read by the peer.
TEST(GridPlacement, CfGridMappingsPlaceTheGridInTheirSystem) {
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    const auto firsts = peer_files("cf", in_dir);
    ASSERT_FALSE(firsts.empty());
    // Storage order (z, y, x): u along z, v along y, w along x.
    const auto key = [](int i, int j, int k) -> std::optional<double> { return id_key(i, j, k); };
    const Expected projected{"cf", {500000, 5700000, 0}, {0, 0, -100}, {0, 25, 0}, {50, 0, 0}, {2, 3, 4}, key};
    const Expected degrees{"cf auxiliary", {9, 51, 0}, {0, 0, -100}, {0.0002, 0.0005, 0}, {0.001, -0.0001, 0},
                           {2, 3, 4}, key};
    struct Row {
        std::string file;
        const Expected* expected;
        std::string system;  // the header's: "EPSG:n" or the PROJ text's start
        std::int64_t srs_id;
    };
    const std::vector<Row> rows = {
        {"cf_epsg", &projected, "EPSG:25832", 1},
        {"cf_wkt", &projected, "EPSG:25832", 1},
        {"cf_attributes", &projected, "+proj=lcc", kCustomSrs},
        {"cf_auxiliary", &degrees, "EPSG:4326", 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto file = in_dir / (row.file + ".nc");
        const auto system = header_system(file);
        ASSERT_TRUE(system);
        const std::string named = system->code_type == "EPSG" ? "EPSG:" + system->code_value : *system->proj4_param;
        EXPECT_TRUE(named.starts_with(row.system)) << named;
        const auto& e = *row.expected;
        const auto lon_lat = system->code_value == "4326" ? std::optional<std::array<double, 2>>({e.first.u, e.first.v})
                                                          : to_lon_lat(*system, e.first.u, e.first.v);
        ASSERT_TRUE(lon_lat);
        EXPECT_NEAR((*lon_lat)[0], firsts[row.file][0].get<double>(), 1e-9);
        EXPECT_NEAR((*lon_lat)[1], firsts[row.file][1].get<double>(), 1e-9);
        auto grid = first_part(tev_testing::run(
            tev_parsers::netcdf::NetcdfParser{}.parse(in_dir, row.file + ".nc", tev_parsers::MemorySink{})));
        EXPECT_EQ(compare(e, model_samples(*grid_of(grid)), true), "");
    }

    test_server::TestServer server({.seed = "source", .seed_json = cf_seed(), .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto netcdf = netcdf_reader();
    nlohmann::json manifest = nlohmann::json::array();
    int n = 0;
    for (const auto& row : rows) {
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_grid(**api, netcdf, kVoxets64, in_dir, row.file + ".nc", &id,
                                     static_cast<std::int32_t>(row.srs_id), "t")),
                  "ok")
            << row.file;
        const auto csv = download_csv(rt, **api, id, dir / fmt::format("server_{}", n++));
        ASSERT_TRUE(csv);
        manifest.push_back({{"path", csv->string()}, {"reader", "csv"}, {"kind", "voxet"}});
    }
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::string pair = rows[k].file + " -> server -> csv";
        if (peer_failed(results[k], pair)) continue;
        EXPECT_EQ(compare(*rows[k].expected, peer_samples(results[k]), true), "") << pair;
    }
}

// Coordinates as the file declares them (the peer's "declared" mode,
// netCDF4 with pyproj): axes in km or ft (depths in km), packed axes and
// datums named only by CF's names place every sample where pyproj puts
// it, each header's system taking the first sample to pyproj's longitude
// and latitude (a datum named alone where the code of its system puts it;
// one PROJ does not know, one on another ellipsoid and a grid_mapping of
// a variable the file does not hold are named in the one WARN); a geographic EPSG code without grid_mapping_name is used;
// a geostationary mapping and a projected one over longitude/latitude axes
// are named in a warning and the grid placed without them; an uneven axis
// and an unknown unit are refused naming them. In memory, and the metric
// forms uploaded through the test server, downloaded as CSV and read by
// the peer.
TEST(GridPlacement, CoordinatesArePlacedInTheUnitsPackingAndDatumTheirFileDeclares) {
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    const auto firsts = peer_files("declared", in_dir);
    ASSERT_FALSE(firsts.empty());
    // Storage order (z, y, x): u along z, v along y, w along x.
    const auto key = [](int i, int j, int k) -> std::optional<double> { return id_key(i, j, k); };
    const auto metric = [&](std::string name, double x, double y, double z) {
        return Expected{std::move(name), {x, y, z}, {0, 0, -100}, {0, 25, 0}, {50, 0, 0}, {2, 3, 4}, key};
    };
    const Expected utm = metric("utm", 500000, 5700000, 0);
    const Expected utm_deep = metric("utm, depths in km", 500000, 5700000, -1000);
    const Expected dhdn = metric("dhdn", 3500000, 5600000, 0);
    const Expected osgb = metric("osgb", 400000, 300000, 0);
    // A system counting kilometres holds its x, y and heights in km.
    const Expected utm_km{"utm in km", {500, 5700, 0}, {0, 0, -0.1}, {0, 0.025, 0}, {0.05, 0, 0}, {2, 3, 4}, key};
    const auto degrees = [&](std::string name, double lon, double lat) {
        return Expected{std::move(name), {lon, lat, 0}, {0, 0, -100}, {0, 0.0005, 0}, {0.001, 0, 0}, {2, 3, 4}, key};
    };
    const Expected osgb_degrees = degrees("osgb geographic", -1.0, 52.0);
    const Expected wgs84_degrees = degrees("degrees", 9.0, 51.0);
    // xc(j, i), yc(j, i): a grid turned in its system.
    const Expected turned{"turned", {500000, 5700000, 0}, {0, 0, -100}, {-9, 12, 0}, {16, 12, 0}, {2, 3, 4}, key};
    // Placed by auxiliaries that are no regular grid: read and named, the
    // samples where the first steps put them (not compared).
    const Expected approximate{"auxiliaries", {}, {}, {}, {}, {}, key};
    struct Row {
        std::string file;
        const Expected* expected;  // none where the file is refused
        std::string system;        // the header's, "" for none
        std::string said;          // the refusal, or the warning of a mapping not used
        std::optional<std::int32_t> upload_srs;
    };
    const std::vector<Row> rows = {
        {"km_axes", &utm_deep, "EPSG:32632", "", 1},
        {"ft_axes", &utm, "EPSG:32632", "", 1},
        {"packed_axes", &utm, "EPSG:32632", "", 1},
        {"dhdn_names", &dhdn, "EPSG:31467", "", 2},
        {"osgb_names", &osgb, "EPSG:27700", "", std::nullopt},
        {"geographic_code", &osgb_degrees, "EPSG:4277", "", std::nullopt},
        // A WKT in kilometres keeps its unit: it is not its zone's code.
        {"km_wkt", &utm_km, "+proj=utm +zone=32 +datum=WGS84 +units=km", "", static_cast<std::int32_t>(kKmUtmSrs)},
        // Datums named alone: by a name PROJ knows (its own, its ESRI form,
        // with underscores), placed as the system's code puts it; a name it
        // does not know, or on another ellipsoid, is named in the WARN and
        // the grid placed on the mapping's ellipsoid alone.
        {"osgb_datum_alone", &osgb, "EPSG:27700", "", std::nullopt},
        {"osgb_datum_by_proj_name", &osgb, "EPSG:27700", "", std::nullopt},
        // PROJ identifies Gauss-Krüger zone 3 on DHDN in x-y order as
        // EPSG:5677, EPSG:31467 in the other axis order (one datum, one
        // transformation).
        {"dhdn_datum_alone", &dhdn, "EPSG:5677", "", 2},
        {"datum_of_nowhere", &dhdn, "+proj=tmerc", "it names the datum \"Datum_of_Nowhere_1900\", which PROJ does not know",
         std::nullopt},
        {"dhdn_on_wgs84", &dhdn, "+proj=tmerc", "it names the datum \"Deutsches_Hauptdreiecksnetz\", whose ellipsoid",
         std::nullopt},
        {"missing_mapping", &utm, "", "the grid mapping crs_nowhere that t names is not in the file", std::nullopt},
        {"geostationary", &utm, "", "grid mapping crs (geostationary) names no system the reader knows", std::nullopt},
        {"tm_over_lonlat", &wgs84_degrees, "",
         "its grid mapping names a projected system (EPSG:32632), but its x and y axes count in degrees", std::nullopt},
        {"uneven_axis", nullptr, "", "axis y is not evenly spaced: its steps are 10, 20;", 1},
        {"unknown_unit", nullptr, "", "axis x has units \"furlong_of_mars\", which the reader does not know", std::nullopt},
        {"standard_name_axes", &utm, "EPSG:32632", "", 1},
        // Longitudes and latitudes beside x and y are not read; where they
        // put the grid elsewhere the read says how far.
        {"lonlat_agreeing", &utm, "EPSG:32632", "", 1},
        {"lonlat_10km_east", &utm, "EPSG:32632",
         "its longitudes lon and latitudes lat place the grid up to 10000.0 m from where its x and y put it in its "
         "system EPSG:32632; the grid is placed by x and y",
         1},
        // Packed ones are compared unpacked, within their packing's
        // rounding.
        {"lonlat_packed_agreeing", &utm, "EPSG:32632", "", 1},
        {"lonlat_packed_10km_east", &utm, "EPSG:32632",
         "its longitudes lon and latitudes lat place the grid up to 10000.0 m from where its x and y put it", 1},
        // One-dimensional ones (longitudes along x, latitudes along y) too;
        // 10 km east along the first row, a little less north of it.
        {"lonlat_1d_agreeing", &utm, "EPSG:32632", "", 1},
        {"lonlat_1d_10km_east", &utm, "EPSG:32632",
         "its longitudes lon and latitudes lat place the grid up to 10000.0 m from where its x and y put it", 1},
        {"turned_xc", &turned, "EPSG:32632", "", 1},
        {"turned_xc_no_index", &turned, "EPSG:32632", "", std::nullopt},
        {"lcc_auxiliary_only", &approximate, "EPSG:4326", "are placed as a regular grid by their first steps; the value",
         std::nullopt},
        {"rotated_pole", &approximate, "EPSG:4326", "grid mapping crs (rotated_latitude_longitude) names no system",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto file = in_dir / (row.file + ".nc");
        const auto system = header_system(file);
        if (!row.expected) {
            // Refused on reading; the header does not look at the axes.
        } else if (row.system.empty()) {
            EXPECT_FALSE(system) << system->code_value << system->proj4_param.value_or("");
        } else {
            ASSERT_TRUE(system);
            const std::string named =
                system->code_type == "EPSG" ? "EPSG:" + system->code_value : system->proj4_param.value_or("");
            // A PROJ text by its start.
            if (row.system.starts_with("+")) {
                EXPECT_TRUE(named.starts_with(row.system)) << named;
            } else {
                EXPECT_EQ(named, row.system);
            }
            const auto& e = row.expected == &approximate ? Expected{"", {firsts[row.file][0].get<double>(),
                                                                         firsts[row.file][1].get<double>(), 0}}
                                                          : *row.expected;
            const auto lon_lat = to_lon_lat(*system, e.first.u, e.first.v);
            ASSERT_TRUE(lon_lat);
            ASSERT_FALSE(firsts[row.file].is_null());
            // 1e-8 degrees: about a millimetre.
            EXPECT_NEAR((*lon_lat)[0], firsts[row.file][0].get<double>(), 1e-8);
            EXPECT_NEAR((*lon_lat)[1], firsts[row.file][1].get<double>(), 1e-8);
        }
        auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
        auto previous = tev_helper::log::set_sink(capture);
        auto read = tev_testing::run(
            tev_parsers::netcdf::NetcdfParser{}.parse(in_dir, row.file + ".nc", tev_parsers::MemorySink{}));
        tev_helper::log::set_sink(previous);
        if (!row.expected) {
            ASSERT_FALSE(read);
            EXPECT_NE(read.error().message().find(row.said), std::string::npos) << read.error().message();
            continue;
        }
        ASSERT_TRUE(read) << read.error().full();
        const auto warnings = capture->lines(tev_helper::log::Level::Warn);
        const auto said = std::count_if(warnings.begin(), warnings.end(), [&](const std::string& line) {
            return !row.said.empty() && line.find(row.said) != std::string::npos;
        });
        EXPECT_EQ(said, row.said.empty() ? 0 : 1) << fmt::format("{}", fmt::join(warnings, "\n"));
        // Longitudes and latitudes that agree with x and y pass without a word.
        const auto apart = std::count_if(warnings.begin(), warnings.end(), [](const std::string& line) {
            return line.find("from where its x and y put it") != std::string::npos;
        });
        EXPECT_EQ(apart, row.said.find("from where its x and y put it") != std::string::npos ? 1 : 0)
            << fmt::format("{}", fmt::join(warnings, "\n"));
        if (row.expected == &approximate) continue;
        EXPECT_EQ(compare(*row.expected, model_samples(*grid_of(first_part(std::move(read)))), true), "");
    }

    test_server::TestServer server({.seed = "source", .seed_json = cf_seed(), .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto netcdf = netcdf_reader();
    nlohmann::json manifest = nlohmann::json::array();
    std::vector<const Row*> uploaded;
    int n = 0;
    for (const auto& row : rows) {
        if (!row.upload_srs) continue;
        SCOPED_TRACE(row.file + " uploaded");
        std::int64_t id = 0;
        const auto said = rt.run(upload_grid(**api, netcdf, kVoxets64, in_dir, row.file + ".nc", &id, *row.upload_srs, "t"));
        if (!row.expected) {
            EXPECT_NE(said.find(row.said), std::string::npos) << said;
            continue;
        }
        ASSERT_EQ(said, "ok");
        const auto csv = download_csv(rt, **api, id, dir / fmt::format("server_{}", n++));
        ASSERT_TRUE(csv);
        manifest.push_back({{"path", csv->string()}, {"reader", "csv"}, {"kind", "voxet"}});
        uploaded.push_back(&row);
    }
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), uploaded.size());
    for (std::size_t k = 0; k < uploaded.size(); ++k) {
        const std::string pair = uploaded[k]->file + " -> server -> csv";
        if (peer_failed(results[k], pair)) continue;
        EXPECT_EQ(compare(*uploaded[k]->expected, peer_samples(results[k]), true), "") << pair;
    }
}

// Heights in systems that count in feet or kilometres (netCDF4 with
// pyproj, and GDAL's netCDF writer for the feet: EPSG:2263 over x and y in
// US survey feet, UTM zone 32 in km
// over axes in metres, heights in metres in both) are written in metres
// by every writer that counts metres: KML's points, the 3D Tiles
// tileset's vertices and GeoJSON's boxes, read back by their reference
// readers and taken back to the file's system (in its own unit for x and
// y, the height in metres) within 1 mm of the file's own heights; written
// in memory, and uploaded to the test server under SRS records of those
// systems (EPSG:2263 with its PROJ text, the km text alone) and downloaded.
TEST(GridPlacement, HeightsOfFeetAndKilometreSystemsAreWrittenInMetres) {
    namespace tw = tev_writers;
    namespace srs = tev_geometry::transformator::srs;
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    peer_files("heights", in_dir);
    // Storage order (z, y, x): u along z, v along y, w along x.
    const auto key = [](int i, int j, int k) -> std::optional<double> { return id_key(i, j, k); };
    constexpr std::int32_t kFeetSrs = 72;
    constexpr std::int32_t kKmSrs = 73;
    struct Row {
        std::string file;
        Expected expected;   // x and y in `back_to`, heights in metres
        std::string back_to;  // the system the readers take positions back to
        std::int32_t srs_id;  // the record of its class, which it is uploaded under
        std::int64_t klass;
    };
    const std::vector<Row> rows = {
        {"feet_system", {"feet", {1000000, 200000, -100}, {0, 0, 20}, {0, 50, 0}, {100, 0, 0}, {2, 3, 4}, key},
         "EPSG:2263", kFeetSrs, kFeetVoxets},
        {"gdal_feet_system", {"feet by GDAL", {1000000, 200000, -100}, {0, 0, 20}, {0, 50, 0}, {100, 0, 0}, {2, 3, 4}, key},
         "EPSG:2263", kFeetSrs, kFeetVoxets},
        {"km_system", {"km", {500000, 5700000, -100}, {0, 0, 20}, {0, 25, 0}, {50, 0, 0}, {2, 3, 4}, key}, "EPSG:32632",
         kKmSrs, kKmVoxets},
    };
    nlohmann::json manifest = nlohmann::json::array();
    struct Pending {
        std::string pair;
        const Row* row;
        std::string writer;
    };
    std::vector<Pending> pending;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        const auto system = header_system(in_dir / (row.file + ".nc"));
        ASSERT_TRUE(system);
        const auto units = srs::axis_units(*system);
        ASSERT_TRUE(units);
        EXPECT_NE(units->metres, 1.0) << "the file's system counts in metres";
        auto grid = first_part(tev_testing::run(
            tev_parsers::netcdf::NetcdfParser{}.parse(in_dir, row.file + ".nc", tev_parsers::MemorySink{})));
        ASSERT_NE(grid_of(grid), nullptr);
        const std::vector<std::tuple<std::string, std::string, std::function<tw::BoxedWriter<BufferedGeometry>()>>> outs = {
            {"kml", "kml", [&] { return tw::kml::boxed_kml_writer({*system, {}, {}, {}, {}}); }},
            {"3d tiles", "tiles3d",
             [&] { return tw::gltf::tiles3d::boxed_tiles3d_writer(tw::gltf::tiles3d::make_writer(*system, {})); }},
            {"geojson", "geojson", [&] { return tw::geojson::boxed_geojson_writer(*system); }},
        };
        for (const auto& [name, reader, make] : outs) {
            const auto out_dir = dir / fmt::format("out_{}", n++);
            fs::create_directories(out_dir);
            auto written = tev_testing::run(make().write_boxed(tev_writers::file_writer::FileWriter(out_dir), grid));
            ASSERT_TRUE(written) << name << ": " << written.error().full();
            ASSERT_TRUE(written->close_files());
            const auto file = output_file(out_dir, {".kml", ".json", ".geojson"});
            ASSERT_TRUE(file) << name;
            manifest.push_back({{"path", file->string()}, {"reader", reader}, {"kind", "voxet"},
                                {"system", row.back_to}});
            pending.push_back({row.file + " -> " + name, &row, name});
        }
    }
    // The server's road: the feature stored in its own system, the
    // download's writers taking it from the record.
    auto seed = cf_seed();
    seed["srs"].push_back({{"id", kFeetSrs},
                           {"name", "NAD83 / New York Long Island (ftUS)"},
                           {"proj_4_param", "+proj=lcc +lat_0=40.1666666666667 +lon_0=-74 +lat_1=41.0333333333333 "
                                            "+lat_2=40.6666666666667 +x_0=300000 +y_0=0 +datum=NAD83 +units=us-ft "
                                            "+no_defs"},
                           {"code_type", "EPSG"},
                           {"code_name", "2263"}});
    seed["srs"].push_back({{"id", kKmSrs},
                           {"name", "UTM 32 in km"},
                           {"proj_4_param", "+proj=utm +zone=32 +datum=WGS84 +units=km +no_defs"},
                           {"code_type", ""},
                           {"code_name", ""}});
    // A class of voxets in each system.
    std::set<std::int64_t> seeded;
    for (const auto& row : rows) {
        if (!seeded.insert(row.klass).second) continue;
        auto c = test_server::seed::feature_class(
            row.klass, fmt::format("Voxets in SRS {}", row.srs_id), "FeatureType_Voxet",
            {test_server::seed::property(row.klass * 10 + 1, "t", "PropertyDataTypeProto_Float64")});
        c["srsId"] = row.srs_id;
        seed["featureClasses"].push_back(std::move(c));
    }
    test_server::TestServer server({.seed = "source", .seed_json = seed, .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const auto netcdf = netcdf_reader();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file + " uploaded");
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_grid(**api, netcdf, row.klass, in_dir, row.file + ".nc", &id, row.srs_id, "t")),
                  "ok");
        for (const auto& [name, reader, options] :
             {std::tuple<std::string, std::string, wo::WriterOptions>{"kml", "kml", wo::KmlOptions{}},
              {"3d tiles", "tiles3d", wo::Tiles3dOptions{}},
              {"geojson", "geojson", wo::GeoJsonOptions{}}}) {
            const auto out_dir = dir / fmt::format("out_{}", n++);
            fs::create_directories(out_dir);
            tev3_api::feature_api::DownloadRequest request;
            request.feature_ids = {id};
            request.colormaps = {std::nullopt};
            request.writer_options = options;
            request.output_path = out_dir.string();
            auto saved = rt.run(tev3_api::feature_api::save_feature2(**api, std::move(request)));
            ASSERT_TRUE(saved) << name << ": " << saved.error().full();
            const auto file = output_file(out_dir, {".kml", ".json", ".geojson"});
            ASSERT_TRUE(file) << name;
            manifest.push_back({{"path", file->string()}, {"reader", reader}, {"kind", "voxet"},
                                {"system", row.back_to}});
            pending.push_back({row.file + " -> server -> " + name, &row, name});
        }
    }
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), pending.size());
    constexpr double kMillimetre = 1e-3;
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const auto& p = pending[k];
        if (peer_failed(results[k], p.pair)) continue;
        const auto got = peer_samples(results[k]);
        const Expected& e = p.row->expected;
        if (p.writer == "geojson") {
            // A voxet's box: every vertex a corner of the cells.
            const auto corners = e.cell_corners();
            EXPECT_FALSE(got.empty()) << p.pair;
            for (const auto& s : got) {
                const bool corner = std::any_of(corners.begin(), corners.end(), [&](const Sample& c) {
                    return std::fabs(c.x - s.x) <= kMillimetre && std::fabs(c.y - s.y) <= kMillimetre &&
                           std::fabs(c.z - s.z) <= kMillimetre;
                });
                EXPECT_TRUE(corner) << p.pair << ": vertex (" << s.x << ", " << s.y << ", " << s.z
                                    << ") is no corner of the cells";
                if (!corner) break;
            }
        } else if (p.writer == "3d tiles") {
            EXPECT_EQ(compare_drawn(e, got, Drawn::SamplesOrCorners, kMillimetre + earth_slack(e)), "") << p.pair;
        } else {
            EXPECT_EQ(compare(e, got, true, kMillimetre), "") << p.pair;
        }
    }
}

// GOCAD voxet turned -20 degrees about the vertical with one node along V.
std::string one_row_turned_voxet() {
    const double r = -20 * std::acos(-1.0) / 180;
    std::string text = gocad_voxet(
        "onerow", fmt::format("AXIS_O 500000 5700000 -2000\nAXIS_U {} {} 0\nAXIS_V {} {} 0\nAXIS_W 0 0 5\n"
                              "AXIS_MIN 0 0 0\nAXIS_MAX 3 0 1",
                              20 * std::cos(r), 20 * std::sin(r), -15 * std::sin(r), 15 * std::cos(r)));
    text.replace(text.find("AXIS_N 4 3 2"), 12, "AXIS_N 4 1 2");
    return text;
}

// Our netCDF writer records the system it wrote as the fields' grid
// mapping (its EPSG code, or its PROJ text where it has none): our reader
// places its files exactly and names that system, and netCDF4 with pyproj
// (from the grid mapping) finds every sample, for an axis-aligned and a
// turned grid in a system of no code, and a turned grid of one node along
// an axis in an EPSG system; written in memory and downloaded from the
// test server.
TEST(GridPlacement, OurNetcdfFilesNameTheirSystemAndReadBackInIt) {
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    fs::create_directories(in_dir);
    const auto table = inputs(in_dir);
    tev_testing::write_file(in_dir / "onerow.vo", one_row_turned_voxet());
    tev_testing::write_numpy_files(
        in_dir, R"({"onerow_id@@": [{"dtype": ">f4", "values": [0, 1, 2, 3, 100, 101, 102, 103]}]})");
    const double r = -20 * std::acos(-1.0) / 180;
    const Expected one_row{"gocad turned voxet of one row",
                           {500000, 5700000, -2000},
                           {20 * std::cos(r), 20 * std::sin(r), 0},
                           {-15 * std::sin(r), 15 * std::cos(r), 0},
                           {0, 0, 5},
                           {4, 1, 2},
                           [](int i, int j, int k) -> std::optional<double> { return id_key(i, j, k); }};
    const auto expected_of = [&](std::string_view name) -> const Expected& {
        return std::find_if(table.begin(), table.end(), [&](const Input& i) { return i.expected.name == name; })->expected;
    };
    const auto gocad_read = [&](const std::string& file) {
        return first_part(
            tev_testing::run(tev_parsers::gocad::GocadParser({}).parse(in_dir, file, tev_parsers::MemorySink{})));
    };
    struct Row {
        const Expected* expected;
        std::string file;
        bool custom;  // the custom system of no code, else EPSG:25832
    };
    const std::vector<Row> rows = {
        {&expected_of("gocad voxet"), "aligned.vo", false},
        {&expected_of("gocad voxet"), "aligned.vo", true},
        {&expected_of("gocad turned voxet"), "turned.vo", true},
        {&one_row, "onerow.vo", false},
    };
    // Our reader: the samples where they were, the header naming the system.
    const auto ours = [](const Expected& e, const fs::path& file, bool custom) -> std::string {
        const auto system = header_system(file);
        if (!system) return "the header names no system";
        if (custom && system->proj4_param != std::optional<std::string>(kCustomLcc)) {
            return "the header names " + system->proj4_param.value_or(system->code_value);
        }
        if (!custom && system->code_value != "25832") return "the header names " + system->code_value;
        // The grid mapping is CF's: it has its grid_mapping_name.
        {
            auto nc = tev_parsers::netcdf::NcFile::open_read(file);
            if (!nc) return nc.error().full();
            int varid = -1;
            const int status = [&] {
                auto guard = tev_hdf5::lock_library();
                return nc_inq_varid(nc->id(), "crs", &varid);
            }();
            if (status != NC_NOERR) return "no crs variable";
            auto name = tev_parsers::netcdf::read_attribute(*nc, varid, "grid_mapping_name");
            const std::string want = custom ? "lambert_conformal_conic" : "transverse_mercator";
            if (!name || !*name || (*name)->text != want) return "the grid mapping is not " + want;
        }
        auto back = tev_testing::run(tev_parsers::netcdf::NetcdfParser{}.parse(
            file.parent_path(), file.filename().string(), tev_parsers::MemorySink{}));
        if (!back) return back.error().full();
        return compare(e, model_samples(*grid_of(first_part(std::move(back)))), true);
    };
    nlohmann::json manifest = nlohmann::json::array();
    std::vector<std::pair<std::string, const Expected*>> pending;
    const auto check = [&](const std::string& pair, const Expected& e, const fs::path& out_dir, bool custom) {
        const auto file = output_file(out_dir, {".nc"});
        if (!file) return ADD_FAILURE() << pair << " wrote no file";
        EXPECT_EQ(ours(e, *file, custom), "") << pair;
        manifest.push_back({{"path", file->string()}, {"reader", "netcdf"}, {"kind", "voxet"}});
        pending.emplace_back(pair, &e);
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto out_dir = dir / fmt::format("memory_{}", n++);
        fs::create_directories(out_dir);
        auto grid = gocad_read(row.file);
        ASSERT_EQ(compare(*row.expected, model_samples(*grid_of(grid)), true), "") << "reader of " << row.file;
        auto written = tev_testing::run(tev_writers::netcdf::boxed_netcdf_writer(row.custom ? custom_lcc() : utm32())
                                            .write_boxed(tev_writers::file_writer::FileWriter(out_dir), grid));
        ASSERT_TRUE(written) << written.error().full();
        ASSERT_TRUE(written->close_files());
        check(fmt::format("{}{} -> netcdf", row.expected->name, row.custom ? " (custom system)" : ""), *row.expected,
              out_dir, row.custom);
    }

    test_server::TestServer server({.seed = "source", .seed_json = cf_seed(), .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const sg::FormUploadParser<sg::CreateFamily> gocad_upload("GOCAD", std::bind_front(tev_parsers::gocad::upload, tev_parsers::gocad::GocadReadOptions{}));
    const auto netcdf_upload = netcdf_reader();
    const auto download = [&](std::int64_t id, wo::WriterOptions options, const fs::path& out_dir) {
        tev3_api::feature_api::DownloadRequest request;
        request.feature_ids = {id};
        request.colormaps = {std::nullopt};
        request.writer_options = std::move(options);
        request.output_path = out_dir.string();
        auto saved = rt.run(tev3_api::feature_api::save_feature2(**api, std::move(request)));
        return saved ? std::string() : saved.error().full();
    };
    for (const auto& row : rows) {
        const std::int64_t klass = row.custom ? kCustomVoxets : kVoxets32;
        std::int64_t id = 0;
        const std::int32_t srs_id = row.custom ? static_cast<std::int32_t>(kCustomSrs) : 1;
        ASSERT_EQ(rt.run(upload_grid(**api, gocad_upload, klass, in_dir, row.file, &id, srs_id)), "ok")
            << row.file;
        const auto out_dir = dir / fmt::format("server_{}", n++);
        fs::create_directories(out_dir);
        ASSERT_EQ(download(id, wo::NetcdfOptions{}, out_dir), "");
        const std::string pair =
            fmt::format("{}{} -> server -> netcdf", row.expected->name, row.custom ? " (custom system)" : "");
        check(pair, *row.expected, out_dir, row.custom);
        // Our file uploaded again through our reader, downloaded as CSV.
        const auto file = output_file(out_dir, {".nc"});
        ASSERT_TRUE(file);
        std::int64_t again = 0;
        ASSERT_EQ(rt.run(upload_grid(**api, netcdf_upload, klass, out_dir, file->filename().string(), &again, srs_id)),
                  "ok");
        const auto csv_dir = dir / fmt::format("server_{}", n++);
        fs::create_directories(csv_dir);
        ASSERT_EQ(download(again, wo::CsvOptions{}, csv_dir), "");
        const auto csv = output_file(csv_dir, {".csv"});
        ASSERT_TRUE(csv);
        manifest.push_back({{"path", csv->string()}, {"reader", "csv"}, {"kind", "voxet"}});
        pending.emplace_back(pair + " -> server -> csv", row.expected);
    }
    const auto results = read_by_peers(dir.path(), manifest);
    ASSERT_EQ(results.size(), pending.size());
    for (std::size_t k = 0; k < pending.size(); ++k) {
        const auto& [pair, e] = pending[k];
        if (peer_failed(results[k], pair)) continue;
        EXPECT_EQ(compare(*e, peer_samples(results[k]), true), "") << pair;
    }
}

// A class whose SRS record contradicts itself: code EPSG:25832, but a PROJ
// text of UTM zone 32 on Bessel's ellipsoid without a datum shift (some
// hundreds of metres off), and the record does not prefer its authority
// definition. Each download that follows the text (KML, GeoJSON, 3D Tiles,
// netCDF) names the record once, with both definitions and the distance;
// the seed's own record 1 is named by none.
TEST(GridPlacement, AContradictorySrsRecordIsNamedOnceByEachWriterThatFollowsItsText) {
    tev_testing::TempDir dir;
    const auto in_dir = dir / "in";
    fs::create_directories(in_dir);
    const auto table = inputs(in_dir);
    constexpr std::int64_t kContradictory = 71;
    constexpr std::int64_t kContradictoryVoxets = 7107;
    auto seed = placement_seed();
    auto klass = test_server::seed::feature_class(
        kContradictoryVoxets, "Voxets of a contradictory record", "FeatureType_Voxet",
        {test_server::seed::property(kContradictoryVoxets * 10 + 1, "id", "PropertyDataTypeProto_Float32")});
    klass["srsId"] = kContradictory;
    seed["featureClasses"].push_back(std::move(klass));
    const std::string text = "+proj=utm +zone=32 +ellps=bessel +units=m +no_defs";
    seed["srs"] = nlohmann::json::array({{{"id", kContradictory},
                                          {"name", "UTM 32 on Bessel"},
                                          {"proj_4_param", text},
                                          {"code_type", "EPSG"},
                                          {"code_name", "25832"}}});
    test_server::TestServer server({.seed = "source", .seed_json = seed, .tls = true});
    test_server::client::Runtime rt;
    auto api = rt.run(test_server::client::connect(rt.holder(), test_server::client::open_channel(rt, server)));
    ASSERT_TRUE(*api) << (*api).error().full();
    const sg::FormUploadParser<sg::CreateFamily> gocad("GOCAD", std::bind_front(tev_parsers::gocad::upload, tev_parsers::gocad::GocadReadOptions{}));
    int n = 0;
    for (const auto& [class_id, srs_id, named] :
         {std::tuple<std::int64_t, std::int32_t, bool>{kContradictoryVoxets, static_cast<std::int32_t>(kContradictory), true},
          {kVoxets32, 1, false}}) {
        std::int64_t id = 0;
        ASSERT_EQ(rt.run(upload_grid(**api, gocad, class_id, in_dir, "aligned.vo", &id, srs_id)), "ok");
        for (const auto& [label, options] : {std::pair<const char*, wo::WriterOptions>{"kml", wo::KmlOptions{}},
                                             {"geojson", wo::GeoJsonOptions{}},
                                             {"3d tiles", wo::Tiles3dOptions{}},
                                             {"netcdf", wo::NetcdfOptions{}}}) {
            SCOPED_TRACE(fmt::format("{} of class {}", label, class_id));
            const auto out_dir = dir / fmt::format("server_{}", n++);
            fs::create_directories(out_dir);
            tev3_api::feature_api::DownloadRequest request;
            request.feature_ids = {id};
            request.colormaps = {std::nullopt};
            request.writer_options = options;
            request.output_path = out_dir.string();
            auto capture = std::make_shared<tev_helper::log::CaptureSink>(tev_helper::log::Level::Warn);
            auto previous = tev_helper::log::set_sink(capture);
            auto saved = rt.run(tev3_api::feature_api::save_feature2(**api, std::move(request)));
            tev_helper::log::set_sink(previous);
            ASSERT_TRUE(saved) << saved.error().full();
            std::vector<std::string> records;
            for (const auto& line : capture->lines(tev_helper::log::Level::Warn)) {
                if (line.find("its code EPSG:") != std::string::npos) records.push_back(line);
            }
            if (!named) {
                EXPECT_TRUE(records.empty()) << records.front();
                continue;
            }
            ASSERT_EQ(records.size(), 1U);
            EXPECT_NE(records[0].find("SRS 71 \"UTM 32 on Bessel\" places ("), std::string::npos) << records[0];
            EXPECT_NE(records[0].find("its code EPSG:25832 puts it with its PROJ text \"" + text + "\""),
                      std::string::npos)
                << records[0];
        }
    }
}

} // namespace
