#pragma once

// The SEG-Y readers: a 3-D file as one `Segy3D` grid, any file as one
// `Segy2D` line or as one point per trace. Each is a template over its sink
// (the in-memory collector here, the upload sink in upload.hpp); the bodies
// are in readers_impl.hpp and instantiated once per sink.
//
// Units: lengths come out in metres (feet divided by 3.28084), times in
// milliseconds (file microseconds divided by 1000) or in the custom time
// unit (microseconds divided by its factor). z grows downwards: time and
// depth levels are negative z.
//
// Grid convention: bounds count samples, as every grid of this program does.
// A cube of crosslines xl0..xl1, inlines il0..il1 and L samples per trace
// read with step s has bounds (xl0, il0, 0)-(xl1 + 1, il1 + 1, ceil(L / s));
// cell (xl, il, m) holds sample m * s of the trace at (il, xl), at origin +
// xl * u + il * v + m * w.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "brell_segy_in/memory_map.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_geometry/common.hpp"
#include "tev_geometry/geometry.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/push_outcome.hpp"
#include "tev_helper/error.hpp"
#include "tev_parsers/reader_interface.hpp"

namespace tev_parsers::segy {

using brell_segy_in::MappedSegy;
using brell_segy_in::SegySettings;
using tev_geometry::Point;
using tev_geometry::Vec3;

inline constexpr std::string_view kTarget = "tev_parsers::segy";
inline constexpr double kFeet = 3.28084;

enum class ZAxisType : std::uint8_t { Spatial = 0, Temporal = 1, Any = 2 };
enum class Dimensionality : std::uint8_t { TwoD = 0, ThreeD = 1, FourD = 2 };

// Nothing (file microseconds read as milliseconds), or the factor that
// turns file microseconds into the model's time unit.
using CustomDepthUnit = std::optional<double>;

// A navigation line: none, a file not read yet, or its points.
using NavigationLine = std::variant<std::monostate, std::filesystem::path, std::vector<Point>>;

struct ExtendedSegySettings {
    ZAxisType z_axis_type = ZAxisType::Any;
    Dimensionality dimensionality = Dimensionality::ThreeD;
    CustomDepthUnit custom_depth_unit;
    SegySettings general_segy_settings;
    NavigationLine navigation_line;
};

// "Temporal(1000.0)" for a factor, "No" without.
std::string custom_depth_unit_debug(const CustomDepthUnit& unit);

// A file opened for a reader: the settings with their overrides in model
// units, and the navigation points (empty without a line).
struct OpenedSegy {
    SegySettings settings;
    MappedSegy mapped;
    CustomDepthUnit custom_depth_unit;
    ZAxisType z_axis_type = ZAxisType::Any;
    std::vector<Point> navigation_points;
};

// Converts the user's overrides into model units in place: x and y of
// `origin`, `override_u`, `override_v` and the navigation points by the
// coordinate unit, their z by the depth unit (on a time axis: negated, a
// time being a level below zero). `override_sample_interval` is already in
// model units and stays. "Cannot apply {} to a spatial z-axis" for a custom
// time unit on a depth axis.
tev_helper::Result<void> apply_units(ExtendedSegySettings& settings, const brell_segy_in::BinHeader& bin);

// Opens `file_name` under `input_dir` for a reader. Besides the file's own
// errors: a custom time unit on a depth axis, an unread navigation line
// ("Navigation line at ({}) has not been parsed."), an
// `override_sample_interval` that is not a positive number.
tev_helper::Result<OpenedSegy> open_segy(const std::filesystem::path& input_dir, std::string_view file_name,
                                         ExtendedSegySettings settings);

// The headers and settings that travel with a SEG-Y geometry: textual
// header (lines of 80 characters), binary header, settings, label (when the
// file has one), extended textual headers.
tev_helper::Result<tev_geometry::AttributeList> header_attributes(const MappedSegy& file,
                                                                  const SegySettings& settings);

// The z divisor of file intervals: the custom factor or 1000 on a time (or
// unknown) axis, 3.28084 for feet on a depth axis, else 1.
double z_divisor(const MappedSegy& file, const SegySettings& settings, const CustomDepthUnit& unit, ZAxisType z);

// The longest trace in samples (the binary header's count for fixed-length
// files), and the sample interval in model units: the override as given,
// else the revision-2 interval when set, else the 16-bit one (0 read as 1),
// divided by `z_divisor`.
std::pair<std::uint64_t, double> max_trace_length_and_interval(const MappedSegy& file, const SegySettings& settings,
                                                               const CustomDepthUnit& unit, ZAxisType z);

// The position a trace header gives (scalars applied, feet converted; z
// from the datum elevation, or on a time axis from the uphole time).
Point header_point(const brell_segy_in::TraceHeader& h, const brell_segy_in::BinHeader& bin,
                   const CustomDepthUnit& unit, ZAxisType z);

// The shift that moves the first trace (or the first navigation point) to
// the settings' `origin`; nothing without `origin`.
tev_helper::Result<std::optional<Vec3>> origin_offset(const MappedSegy& file, const SegySettings& settings,
                                                      const CustomDepthUnit& unit, ZAxisType z,
                                                      const std::vector<Point>& navigation);

// N positions spread by arc length along a line of two or more points.
std::vector<Point> navigation_positions(const std::vector<Point>& line, std::uint64_t n);

// Whether trace i is marked dead (identification code 2).
bool trace_is_dead(const MappedSegy& file, std::uint64_t i);

// The grid's axes, as the 3-D reader derives them.
struct SegyUnitVec {
    std::int32_t xline = 0;
    std::int32_t inline_no = 0;
    Vec3 vec;
};
// "SegyUnitVec { inline: 1, xline: 2, vec: Vec3 { u: 1.0, v: 0.0, w: 0.0 } }"
std::string debug_form(const SegyUnitVec& v);

struct GridExtents {
    std::int32_t inline_min = 0, inline_max = 0, crossline_min = 0, crossline_max = 0;
};
struct GridAxes {
    Point origin;  // of the cell (crossline_min, inline_min, 0)
    Vec3 u;        // per crossline
    Vec3 v;        // per inline
};
tev_helper::Result<GridAxes> grid_axes(const MappedSegy& file, const SegySettings& settings, const GridExtents& e);

// ---- Sinks ----

struct SegyMeta {
    std::string name;
    Point origin;
    tev_geometry::AttributeList attributes;
    bool temporal_z_axis = false;
};

// A grid column the reader fills in place: `values` holds one float per
// cell (0 where absent), `missing` as many marks, all present at first.
struct GridColumn {
    float* values = nullptr;
    tev_geometry::MissingBits* missing = nullptr;
};

// The in-memory sink: a collector whose one part takes the pushes. The
// grid's column is sized once and filled in place while the reader walks
// the file's traces once, in file order (`kColumnInPlace`); a sink without
// it takes the column in depth bands (`band_levels`, `push_band`).
class MemorySegySink {
public:
    using Output = tev_geometry::ReadableSubdividedGeometry;
    static constexpr bool kColumnInPlace = true;

    asio::awaitable<tev_helper::Result<void>> open(SegyMeta meta, tev_geometry::PropertyList columns);
    asio::awaitable<tev_helper::Result<void>> push_segy3d(tev_geometry::GridBound bounds,
                                                          tev_geometry::GridOrientation orientation);
    asio::awaitable<tev_helper::Result<void>> push_segy2d();
    asio::awaitable<tev_helper::Result<void>> push_point_set();
    asio::awaitable<tev_helper::Result<void>> push_tin();
    void reserve(std::uint64_t points, std::uint64_t elements);
    tev_geometry::PushOutcome<> push_point(const Point& p);
    tev_geometry::PushOutcome<> push_segment(const tev_geometry::LineSegment& s);
    tev_geometry::PushOutcome<> push_triangle(const tev_geometry::Triangle& t);
    // One trace as the next list value; nothing: a missing value.
    tev_helper::Result<tev_geometry::PushOutcome<>> push_trace(std::optional<std::vector<float>> samples);
    // Levels per band for `per_level` values a level (0: every level).
    [[nodiscard]] std::uint64_t band_levels(std::uint64_t per_level) const;
    // The grid column's next band; the sink may take the buffers over.
    asio::awaitable<tev_helper::Result<void>> push_band(std::vector<float>& values,
                                                        tev_geometry::MissingBits& missing);
    // The pushed grid's column as `values` cells, all present and 0, for
    // the reader to fill ("SEG-Y grid of {n} values does not fit in memory").
    tev_helper::Result<GridColumn> grid_column(std::uint64_t values);
    // Walks over the file's samples: one per column handed out in place,
    // one per band pushed.
    [[nodiscard]] std::uint64_t passes() const { return passes_; }
    Output take();

private:
    std::optional<tev_geometry::SubdividedGeometryCollector> collector_;
    bool temporal_ = false;
    tev_geometry::BufferedPointSet* points_ = nullptr;
    tev_geometry::LineMesh* line_ = nullptr;
    tev_geometry::TinMesh* tin_ = nullptr;
    tev_geometry::BufferedVoxet* grid_ = nullptr;
    tev_geometry::RawProperty* column_ = nullptr;
    std::uint64_t passes_ = 0;
};

// ---- Readers ----

// The 3-D reader: checks everything it can (ranges, axes, sizes, every
// trace's bytes and format) before the sink opens.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_segy_grid(std::filesystem::path input_dir, std::string file_name,
                                                         ExtendedSegySettings settings, Sink& sink);
// One point per trace, the samples as a list value.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_segy_points(std::filesystem::path input_dir, std::string file_name,
                                                           ExtendedSegySettings settings, Sink& sink);
// One line through the traces in file order.
template <typename Sink>
asio::awaitable<tev_helper::Result<void>> read_segy_line(std::filesystem::path input_dir, std::string file_name,
                                                         ExtendedSegySettings settings, Sink& sink);

extern template asio::awaitable<tev_helper::Result<void>> read_segy_grid<MemorySegySink>(
    std::filesystem::path, std::string, ExtendedSegySettings, MemorySegySink&);
extern template asio::awaitable<tev_helper::Result<void>> read_segy_points<MemorySegySink>(
    std::filesystem::path, std::string, ExtendedSegySettings, MemorySegySink&);
extern template asio::awaitable<tev_helper::Result<void>> read_segy_line<MemorySegySink>(
    std::filesystem::path, std::string, ExtendedSegySettings, MemorySegySink&);

enum class SegyReaderKind : std::uint8_t { Grid, Points, Line };

// The three readers in memory, as the reader factory builds them.
class SegyParser final : public Parser<MemorySink> {
public:
    SegyParser(SegyReaderKind kind, ExtendedSegySettings settings) : kind_(kind), settings_(std::move(settings)) {}
    asio::awaitable<tev_helper::Result<Output>> parse(std::filesystem::path input_dir, std::string file_name,
                                                      MemorySink sink) const override;
    [[nodiscard]] SegyReaderKind kind() const { return kind_; }
    [[nodiscard]] const ExtendedSegySettings& settings() const { return settings_; }

private:
    SegyReaderKind kind_;
    ExtendedSegySettings settings_;
};

} // namespace tev_parsers::segy
