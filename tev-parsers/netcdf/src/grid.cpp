// Grid preparation: the header of a file, its CF axes and placement, its
// value fields, and the values it declares against the memory budget.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "library.hpp"
#include "tev_geometry/transformator/srs.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_helper/wide_count.hpp"

namespace tev_parsers::netcdf {
namespace netcdf_reader_detail {

const char* const kLatitudeUnits[] = {"degrees_north", "degree_north", "degree_N", "degrees_N", "degreeN", "degreesN"};

// One value of a two-dimensional coordinate array at (a, b).
tev_helper::Result<double> value_at(const NcFile& file, const VariableInfo& v, std::size_t a, std::size_t b) {
    const std::size_t start[2] = {a, b};
    const std::size_t count[2] = {1, 1};
    double out = 0;
    const int status = locked([&] { return nc_get_vara_double(file.id(), v.id, start, count, &out); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Variable {}", v.name)));
    return out;
}

// A longitude, latitude or map coordinate array over the dimensions x and
// y: its value at (0, 0) and its steps along x and along y (none along a
// dimension of one node, which names no step).
struct AxisSteps {
    double origin = 0;
    std::optional<double> along_x, along_y;
    // The array's first dimension is the grid's x (else its y), and the
    // lengths of its two dimensions.
    bool x_first = true;
    std::array<std::uint64_t, 2> lengths{};
};

// The names of the grid's two horizontal dimensions: x, then y.
using HorizontalDims = std::array<std::string, 2>;

tev_helper::Result<AxisSteps> coordinate_axis_vectors(const NcFile& file, const VariableInfo& coordinate,
                                                      const HorizontalDims& horizontal) {
    std::vector<std::string> names;
    std::vector<std::uint64_t> lengths;
    for (int d : coordinate.dims) {
        auto dim = dimension(file, d);
        if (!dim) return std::unexpected(std::move(dim).error());
        if (dim->first != horizontal[0] && dim->first != horizontal[1]) {
            return tev_helper::fail("Coordinate must reference exactly the X & Y dimensions");
        }
        names.push_back(dim->first);
        lengths.push_back(dim->second);
    }
    if (names.size() != 2 || names[0] == names[1]) {
        return tev_helper::fail("Coordinate must reference exactly the X & Y dimensions");
    }
    AxisSteps out;
    out.x_first = names[0] == horizontal[0];
    out.lengths = {lengths[0], lengths[1]};
    if (lengths[0] == 0 || lengths[1] == 0) return out;
    auto c00 = value_at(file, coordinate, 0, 0);
    if (!c00) return std::unexpected(std::move(c00).error());
    out.origin = *c00;
    std::optional<double> d0, d1;
    if (lengths[0] > 1) {
        auto c10 = value_at(file, coordinate, 1, 0);
        if (!c10) return std::unexpected(std::move(c10).error());
        d0 = *c10 - *c00;
    }
    if (lengths[1] > 1) {
        auto c01 = value_at(file, coordinate, 0, 1);
        if (!c01) return std::unexpected(std::move(c01).error());
        d1 = *c01 - *c00;
    }
    out.along_x = out.x_first ? d0 : d1;
    out.along_y = out.x_first ? d1 : d0;
    return out;
}

// How far the arrays' values lie from the regular grid their first steps
// make: the worst distance over every value, in metres (arrays of
// longitudes and latitudes: on a sphere of the earth's mean radius), and
// the shorter of the two steps. Read a line of each array at a time.
struct Fit {
    double worst = 0;
    double step = 0;
    std::array<std::uint64_t, 2> at{};  // x and y index of the worst
};

tev_helper::Result<Fit> fit_of(const NcFile& file, const std::array<const VariableInfo*, 2>& arrays,
                               const std::array<AxisSteps, 2>& steps, bool degrees) {
    constexpr double kRadius = 6371008.8;
    const double radian = std::acos(-1.0) / 180;
    Fit out;
    const std::uint64_t nx = steps[0].x_first ? steps[0].lengths[0] : steps[0].lengths[1];
    const std::uint64_t ny = steps[0].x_first ? steps[0].lengths[1] : steps[0].lengths[0];
    if (nx == 0 || ny == 0) return out;
    const auto metres = [&](double dx, double dy, double lat) {
        return degrees ? std::hypot(dx * radian * kRadius * std::cos(lat * radian), dy * radian * kRadius)
                       : std::hypot(dx, dy);
    };
    const double lat0 = steps[1].origin;
    const double sx = metres(steps[0].along_x.value_or(0), steps[1].along_x.value_or(0), lat0);
    const double sy = metres(steps[0].along_y.value_or(0), steps[1].along_y.value_or(0), lat0);
    out.step = sx > 0 && sy > 0 ? std::min(sx, sy) : std::max(sx, sy);
    std::array<std::vector<double>, 2> line{std::vector<double>(static_cast<std::size_t>(nx)),
                                            std::vector<double>(static_cast<std::size_t>(nx))};
    for (std::uint64_t j = 0; j < ny; ++j) {
        // Row j of each array: all of x at y = j, whatever its order.
        for (std::size_t k = 0; k < 2; ++k) {
            const bool x_first = steps[k].x_first;
            const std::size_t start[2] = {x_first ? 0 : static_cast<std::size_t>(j), x_first ? static_cast<std::size_t>(j) : 0};
            const std::size_t count[2] = {x_first ? static_cast<std::size_t>(nx) : 1, x_first ? 1 : static_cast<std::size_t>(nx)};
            const int status =
                locked([&] { return nc_get_vara_double(file.id(), arrays[k]->id, start, count, line[k].data()); });
            if (status != NC_NOERR) {
                return std::unexpected(library_error(status, fmt::format("Variable {}", arrays[k]->name)));
            }
        }
        for (std::uint64_t i = 0; i < nx; ++i) {
            std::array<double, 2> off{};
            for (std::size_t k = 0; k < 2; ++k) {
                const double want = steps[k].origin + static_cast<double>(i) * steps[k].along_x.value_or(0) +
                                    static_cast<double>(j) * steps[k].along_y.value_or(0);
                off[k] = line[k][static_cast<std::size_t>(i)] - want;
            }
            const double d = metres(off[0], off[1], line[1][static_cast<std::size_t>(i)]);
            if (!(d <= out.worst)) {
                out.worst = std::isnan(d) ? std::numeric_limits<double>::infinity() : d;
                out.at = {i, j};
            }
        }
    }
    return out;
}

// Checks that a grid placed by two-dimensional arrays is the regular grid
// their first steps make: a worst distance of more than 10^-6 of a step is
// named in a warning, one of more than half a step (a sample nearer another
// sample's place than its own) refuses the file.
tev_helper::Result<void> check_fit(std::string_view file_name, const std::array<const VariableInfo*, 2>& arrays,
                                   const Fit& fit) {
    if (!(fit.worst > 1e-6 * fit.step)) return {};
    if (!(fit.worst <= 0.5 * fit.step)) {
        return tev_helper::failf(
            "netCDF file {}: the coordinates {} and {} do not make a regular grid: the value at x index {}, y index {} "
            "lies {:.3f} m from its place on the grid their first steps make, more than half a step ({:.3f} m)",
            file_name, arrays[0]->name, arrays[1]->name, fit.at[0], fit.at[1], fit.worst, 0.5 * fit.step);
    }
    TEV_WARN(kTarget,
             fmt::format("netCDF file {}: the coordinates {} and {} are placed as a regular grid by their first steps; "
                         "the value at x index {}, y index {} lies {:.3f} m from its place on it",
                         file_name, arrays[0]->name, arrays[1]->name, fit.at[0], fit.at[1], fit.worst),
             tev_helper::log::field("desktop", true));
    return {};
}

// The two horizontal directions of the arrays' steps. A dimension of one
// node names no direction: it takes the unit vector a right angle clockwise
// of the other's (x from y) or counter-clockwise (y from x), and unit
// vectors along the map's axes where neither has a step; its one node
// keeps its place whatever the direction.
std::array<tev_geometry::Vec3, 2> horizontal_directions(const AxisSteps& first, const AxisSteps& second) {
    std::optional<tev_geometry::Vec3> along_x, along_y;
    if (first.along_x && second.along_x) along_x = tev_geometry::Vec3{*first.along_x, *second.along_x, 0.0};
    if (first.along_y && second.along_y) along_y = tev_geometry::Vec3{*first.along_y, *second.along_y, 0.0};
    const auto unit = [](double u, double v) {
        const double n = std::hypot(u, v);
        return n > 0 ? tev_geometry::Vec3{u / n, v / n, 0.0} : tev_geometry::Vec3{u, v, 0.0};
    };
    if (!along_x && along_y) along_x = unit(along_y->v, -along_y->u);
    if (!along_y && along_x) along_y = unit(-along_x->v, along_x->u);
    if (!along_x) along_x = tev_geometry::Vec3{1.0, 0.0, 0.0};
    if (!along_y) along_y = tev_geometry::Vec3{0.0, 1.0, 0.0};
    return {*along_x, *along_y};
}

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The grid's placement by longitude/latitude arrays named in the fields'
// "coordinates" attributes.
tev_helper::Result<std::pair<tev_geometry::Point, std::array<tev_geometry::Vec3, 2>>> auxiliary_placement(
    const NcFile& file, std::string_view file_name, const std::vector<VariableInfo>& variables,
    const std::optional<std::array<std::string, 2>>& map_coordinates, const HorizontalDims& horizontal) {
    if (map_coordinates) {
        // Map coordinates in the file's own reference system: x and y by
        // their standard names.
        std::array<VariableInfo, 2> xy;
        for (std::size_t i = 0; i < 2; ++i) {
            auto v = find_variable(file, (*map_coordinates)[i].c_str());
            if (!v) return std::unexpected(std::move(v).error());
            if (!*v) return tev_helper::failf("Variable {} not found", (*map_coordinates)[i]);
            xy[i] = std::move(**v);
        }
        auto x = coordinate_axis_vectors(file, xy[0], horizontal);
        if (!x) return std::unexpected(std::move(x).error());
        auto y = coordinate_axis_vectors(file, xy[1], horizontal);
        if (!y) return std::unexpected(std::move(y).error());
        auto fit = fit_of(file, {&xy[0], &xy[1]}, {*x, *y}, false);
        if (!fit) return std::unexpected(std::move(fit).error());
        if (auto r = check_fit(file_name, {&xy[0], &xy[1]}, *fit); !r) return std::unexpected(std::move(r).error());
        return std::pair<tev_geometry::Point, std::array<tev_geometry::Vec3, 2>>{
            tev_geometry::Point{x->origin, y->origin, 0.0}, horizontal_directions(*x, *y)};
    }
    std::vector<std::string> texts;
    for (const auto& v : variables) {
        if (v.dims.size() < 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (!*a) continue;
        if (!is_text_attribute(*a)) return tev_helper::fail("`coordinates` attribute should be a string");
        texts.push_back((*a)->text);
    }
    if (texts.empty()) return tev_helper::fail("`coordinates` attribute should reference two variables");
    const auto first = words_of(texts[0]);
    if (first.size() != 2) return tev_helper::fail("`coordinates` attribute should reference two variables");
    for (const auto& t : texts) {
        const auto w = words_of(t);
        const bool same = w.size() == 2 && ((w[0] == first[0] && w[1] == first[1]) || (w[0] == first[1] && w[1] == first[0]));
        if (!same) return tev_helper::fail("Doesn't support multiple coordinate systems in the same file");
    }
    std::array<VariableInfo, 2> named;
    for (std::size_t i = 0; i < 2; ++i) {
        auto v = find_variable(file, first[i].c_str());
        if (!v) return std::unexpected(std::move(v).error());
        if (!*v) return tev_helper::failf("Variable {} not found", first[i]);
        named[i] = std::move(**v);
    }
    auto units = read_attribute(file, named[0].id, "units");
    if (!units) return std::unexpected(std::move(units).error());
    if (!*units) return tev_helper::fail("Coordinates must have the units attributes");
    if (!is_text_attribute(*units)) return tev_helper::fail("The units attribute must be a string");
    const bool first_is_latitude = std::any_of(std::begin(kLatitudeUnits), std::end(kLatitudeUnits),
                                               [&](const char* u) { return (*units)->text == u; });
    const VariableInfo& lat = first_is_latitude ? named[0] : named[1];
    const VariableInfo& lon = first_is_latitude ? named[1] : named[0];
    auto y = coordinate_axis_vectors(file, lat, horizontal);
    if (!y) return std::unexpected(std::move(y).error());
    auto x = coordinate_axis_vectors(file, lon, horizontal);
    if (!x) return std::unexpected(std::move(x).error());
    auto fit = fit_of(file, {&lon, &lat}, {*x, *y}, true);
    if (!fit) return std::unexpected(std::move(fit).error());
    if (auto r = check_fit(file_name, {&lon, &lat}, *fit); !r) return std::unexpected(std::move(r).error());
    return std::pair<tev_geometry::Point, std::array<tev_geometry::Vec3, 2>>{
        tev_geometry::Point{x->origin, y->origin, 0.0}, horizontal_directions(*x, *y)};
}

} // namespace netcdf_reader_detail

using namespace netcdf_reader_detail;  // NOLINT: the reader's own helpers

namespace {

std::optional<std::uint32_t> epsg_of(const AttributeValue& a) {
    if ((a.kind == AttributeValue::Kind::Integer || a.kind == AttributeValue::Kind::UnsignedInteger) &&
        a.integers.size() == 1) {
        const std::int64_t v = a.integers[0];
        if (a.kind == AttributeValue::Kind::UnsignedInteger && v < 0) return std::nullopt;
        if (v < 0 || v > static_cast<std::int64_t>(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    }
    if (a.kind == AttributeValue::Kind::Text) {
        std::string_view t = a.text;
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (t.empty()) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : t) {
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

bool is_coordinate_variable(const NcFile& file, const VariableInfo& v) {
    if (v.dims.size() != 1) return false;
    auto d = dimension(file, v.dims[0]);
    return d && d->first == v.name;
}

// The two-dimensional variables a field names among its coordinates whose
// "standard_name" is "projection_x_coordinate" and
// "projection_y_coordinate": x, then y.
tev_helper::Result<std::optional<std::array<std::string, 2>>> map_coordinates_of(
    const NcFile& file, const std::vector<VariableInfo>& variables) {
    for (const auto& v : variables) {
        if (v.dims.size() < 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (!is_text_attribute(*a)) continue;
        std::array<std::string, 2> found;
        for (const auto& word : words_of((*a)->text)) {
            auto named = find_variable(file, word.c_str());
            if (!named) return std::unexpected(std::move(named).error());
            if (!*named || (*named)->dims.size() != 2) continue;
            auto standard = read_attribute(file, (*named)->id, "standard_name");
            if (!standard) return std::unexpected(std::move(standard).error());
            if (!is_text_attribute(*standard)) continue;
            if ((*standard)->text == "projection_x_coordinate" && found[0].empty()) found[0] = word;
            if ((*standard)->text == "projection_y_coordinate" && found[1].empty()) found[1] = word;
        }
        if (!found[0].empty() && !found[1].empty()) return std::optional<std::array<std::string, 2>>(found);
    }
    return std::optional<std::array<std::string, 2>>();
}

} // namespace

namespace {
tev_helper::Result<NcFile> open_confined(const std::filesystem::path& directory, std::string_view file_name) {
    auto local = open_local_file(directory, file_name);
    if (!local) return std::unexpected(std::move(local).error());
    return NcFile::open_read(local->path());
}
} // namespace

tev_geometry::GridBound PreparedGrid::bounds() const {
    return tev_geometry::GridBound{{0, 0, 0},
                                   {static_cast<std::int64_t>(extents[0]), static_cast<std::int64_t>(extents[1]),
                                    static_cast<std::int64_t>(extents[2])}};
}

namespace netcdf_reader_detail {

// The first one-dimensional variable that declares itself axis `a` of the
// grid: "axis" "X", "Y" or "Z", else "standard_name" "longitude",
// "latitude" or "depth".
tev_helper::Result<std::optional<VariableInfo>> cf_axis(const NcFile& file, std::size_t a) {
    static constexpr const char* kAxis[] = {"X", "Y", "Z"};
    static constexpr const char* kStandardName[] = {"longitude", "latitude", "depth"};
    static constexpr const char* kProjected[] = {"projection_x_coordinate", "projection_y_coordinate", "depth"};
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    for (const char* attribute : {"axis", "standard_name", "projection"}) {
        const bool axis = attribute == std::string_view("axis");
        const bool projected = attribute == std::string_view("projection");
        const char* wanted = axis ? kAxis[a] : projected ? kProjected[a] : kStandardName[a];
        for (const auto& v : *variables) {
            if (v.dims.size() != 1) continue;
            auto value = read_attribute(file, v.id, axis ? "axis" : "standard_name");
            if (!value) return std::unexpected(std::move(value).error());
            if (is_text_attribute(*value) && (*value)->text == wanted) return std::optional<VariableInfo>(v);
        }
    }
    return std::optional<VariableInfo>();
}

std::size_t column_size(tev_geometry::PropertyType t) { return t == tev_geometry::PropertyType::Float32 ? 4 : 8; }

using tev_helper::WideCount;

// Every field's column, in the model's bytes, summed over the fields, and
// the decoded bytes of a chunk of each chunked (or compressed) field, which
// the library holds while it reads it, against the memory budget: "netCDF
// file {name}: variable {field} declares {n_u} x {n_v} x {n_w} values; they
// need {bytes} bytes, more than the memory budget of {budget} bytes", for
// several fields "variables {a}, {b} declare ... values each; together
// they need {sum} bytes ...", with the chunks' part said where they have
// one.
tev_helper::Result<void> check_declared_values(std::string_view file_name, const PreparedGrid& grid) {
    using Wide = WideCount;
    const auto [n_u, n_v, n_w] = grid.extents;
    Wide cells = 0;
    bool overflow = __builtin_mul_overflow(static_cast<Wide>(n_u), static_cast<Wide>(n_v), &cells) ||
                    __builtin_mul_overflow(cells, static_cast<Wide>(n_w), &cells);
    if ((cells == 0 && !overflow) || grid.fields.empty()) return {};
    // Inside a read, its own budget (the one its account holds every list
    // of it to), not the system's of the moment.
    const std::uint64_t budget = tev_helper::read_memory_budget();
    Wide total = 0;
    Wide chunks = 0;
    for (const auto& field : grid.fields) {
        Wide bytes = 0;
        overflow = overflow || __builtin_mul_overflow(cells, static_cast<Wide>(column_size(field.column)), &bytes) ||
                   __builtin_add_overflow(total, bytes, &total);
        auto chunk = chunk_bytes(grid, field);
        if (!chunk) return std::unexpected(std::move(chunk).error());
        chunks += *chunk;
    }
    overflow = overflow || __builtin_add_overflow(total, chunks, &total);
    if (!overflow && total <= budget) return {};
    const std::string need = overflow ? std::string("more than 2^128") : tev_helper::wide_decimal(total);
    const std::string decoded =
        chunks == 0 || overflow ? std::string() : fmt::format(" ({} of them for decoded chunks)", tev_helper::wide_decimal(chunks));
    if (grid.fields.size() == 1) {
        return tev_helper::failf(
            "netCDF file {}: variable {} declares {} x {} x {} values; they need {} bytes{}, more than the memory "
            "budget of {} bytes",
            file_name, grid.fields[0].name, n_u, n_v, n_w, need, decoded, budget);
    }
    constexpr std::size_t kNamed = 10;
    std::string names;
    for (std::size_t i = 0; i < std::min(grid.fields.size(), kNamed); ++i) {
        names += (i == 0 ? "" : ", ") + grid.fields[i].name;
    }
    if (grid.fields.size() > kNamed) names += fmt::format(" and {} more", grid.fields.size() - kNamed);
    return tev_helper::failf(
        "netCDF file {}: variables {} declare {} x {} x {} values each; together they need {} bytes{}, more than "
        "the memory budget of {} bytes",
        file_name, names, n_u, n_v, n_w, need, decoded, budget);
}

} // namespace netcdf_reader_detail

namespace netcdf_reader_detail {

// The grid's three axes: their variables, lengths, and the names of the
// dimensions the fields are matched with.
struct GridAxes {
    std::array<VariableInfo, 3> variables;
    std::array<std::uint64_t, 3> lengths{};
    std::array<std::string, 3> dim_names;
    bool temporal = false;
};

// The dimensions of the first two-dimensional coordinates a field names
// (CF's turned forms, xc(j, i) and yc(j, i)): x, its last, then y.
tev_helper::Result<std::optional<std::array<int, 2>>> auxiliary_dimensions(const NcFile& file) {
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    for (const auto& v : *variables) {
        if (v.dims.size() < 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (!is_text_attribute(*a)) continue;
        for (const auto& word : words_of((*a)->text)) {
            auto named = find_variable(file, word.c_str());
            if (!named) return std::unexpected(std::move(named).error());
            if (*named && (*named)->dims.size() == 2 && (*named)->dims[0] != (*named)->dims[1]) {
                return std::optional<std::array<int, 2>>(std::array<int, 2>{(*named)->dims[1], (*named)->dims[0]});
            }
        }
    }
    return std::optional<std::array<int, 2>>();
}

// The three axes: x, y, and z or t (a time axis), else by CF attributes;
// a horizontal one not found so, the dimension of the two-dimensional
// coordinates a field names (its coordinate variable, or an index axis of
// no variable, whose values are never read: those coordinates place the
// grid).
tev_helper::Result<GridAxes> grid_axes(const NcFile& file) {
    GridAxes axes;
    std::array<bool, 3> by_attribute{};
    const char* missing[] = {"No x coordinate found", "No y coordinate found", "No z coordinate found"};
    const char* names[] = {"x", "y", "z"};
    for (std::size_t a = 0; a < 3; ++a) {
        auto v = find_variable(file, names[a]);
        if (!v) return std::unexpected(std::move(v).error());
        if (!*v && a == 2) {
            // A time axis; a field may be called t too (a temperature
            // over CF axes), which is no axis.
            v = find_variable(file, "t");
            if (!v) return std::unexpected(std::move(v).error());
            if (*v && (*v)->dims.size() != 1) *v = std::nullopt;
            axes.temporal = v->has_value();
        }
        if (!*v) {
            v = cf_axis(file, a);
            if (!v) return std::unexpected(std::move(v).error());
            if (*v) by_attribute[a] = true;
        }
        if (!*v && a < 2) {
            auto dims = auxiliary_dimensions(file);
            if (!dims) return std::unexpected(std::move(dims).error());
            if (*dims) {
                auto dim = dimension(file, (**dims)[a]);
                if (!dim) return std::unexpected(std::move(dim).error());
                v = find_variable(file, dim->first.c_str());
                if (!v) return std::unexpected(std::move(v).error());
                if (!*v || (*v)->dims.size() != 1 || (*v)->dims[0] != (**dims)[a]) {
                    *v = VariableInfo{-1, dim->first, NC_NAT, {(**dims)[a]}};
                }
                by_attribute[a] = true;
            }
        }
        if (!*v) return tev_helper::fail(missing[a]);
        axes.variables[a] = std::move(**v);
    }
    for (std::size_t a = 0; a < 3; ++a) {
        if (axes.variables[a].dims.size() != 1) {
            return tev_helper::fail("Expect that there is exactly one dimension for all coordinates");
        }
        auto d = dimension(file, axes.variables[a].dims[0]);
        if (!d) return std::unexpected(std::move(d).error());
        axes.lengths[a] = d->second;
        // An axis found by name is matched with the fields' dimensions by
        // that name, as it always was; one found by its attributes by the
        // name of its own dimension.
        axes.dim_names[a] = by_attribute[a] ? d->first : axes.variables[a].name;
    }
    return axes;
}

} // namespace netcdf_reader_detail

namespace {

// A text attribute of a grid mapping: characters, or one string (netCDF4
// writes a text of other than ASCII characters, a WKT's degree signs, as
// a string).
tev_helper::Result<std::optional<std::string>> mapping_text(const NcFile& file, int varid, const char* name) {
    nc_type type = NC_NAT;
    std::size_t len = 0;
    int status = locked([&] { return nc_inq_att(file.id(), varid, name, &type, &len); });
    if (status == NC_ENOTATT) return std::optional<std::string>();
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", name)));
    if (type == NC_STRING && len == 1) {
        char* text = nullptr;
        status = locked([&] { return nc_get_att_string(file.id(), varid, name, &text); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", name)));
        std::string out = text == nullptr ? std::string() : tev_helper::utf8_lossy(text);
        locked([&] { return nc_free_string(1, &text); });
        return std::optional<std::string>(std::move(out));
    }
    auto a = read_attribute(file, varid, name);
    if (!a) return std::unexpected(std::move(a).error());
    if (!is_text_attribute(*a)) return std::optional<std::string>();
    return std::optional<std::string>((*a)->text);
}

// A system a grid mapping declares: an EPSG code, or a PROJ text.
struct DeclaredSystem {
    std::optional<std::uint32_t> epsg;
    std::optional<std::string> proj;
    bool geographic = false;
    // A mapping that names no system the reader can use, and why.
    std::optional<std::string> unusable;
    // A name of the mapping's datum or system that is not used, and why.
    std::optional<std::string> unused_name;
};

// Whether an EPSG code names a geographic system.
bool geographic_code(std::uint32_t code) {
    const auto units = tev_geometry::transformator::srs::axis_units({"", "EPSG", std::to_string(code), {}, {}});
    return units && units->geographic;
}

// The CF names of a grid mapping's system and datum.
tev_helper::Result<tev_geometry::transformator::srs::SystemNames> system_names(const NcFile& file, int varid) {
    tev_geometry::transformator::srs::SystemNames names;
    for (auto [attribute, slot] : {std::pair<const char*, std::string*>{"geographic_crs_name", &names.geographic_crs},
                                   {"horizontal_datum_name", &names.datum},
                                   {"projected_crs_name", &names.projected_crs}}) {
        auto text = mapping_text(file, varid, attribute);
        if (!text) return std::unexpected(std::move(text).error());
        if (*text) *slot = **text;
    }
    return names;
}

// "EPSG:25832", "epsg:25832", 25832 or "25832": the code.
std::optional<std::uint32_t> epsg_code_of(const AttributeValue& a) {
    if (a.kind != AttributeValue::Kind::Text) return epsg_of(a);
    std::string_view t = a.text;
    if (t.size() > 5 && (t.substr(0, 5) == "EPSG:" || t.substr(0, 5) == "epsg:")) t.remove_prefix(5);
    AttributeValue code;
    code.kind = AttributeValue::Kind::Text;
    code.text = std::string(t);
    return epsg_of(code);
}

// A number attribute of a grid mapping (the first of a list), or the
// second of a list where `second`.
tev_helper::Result<std::optional<double>> number_attribute(const NcFile& file, int varid, std::string_view name,
                                                           std::size_t index = 0) {
    auto a = read_attribute(file, varid, name);
    if (!a) return std::unexpected(std::move(a).error());
    if (!*a) return std::optional<double>();
    const auto& v = **a;
    if (v.kind == AttributeValue::Kind::Float && v.floats.size() > index) return std::optional<double>(v.floats[index]);
    if ((v.kind == AttributeValue::Kind::Integer || v.kind == AttributeValue::Kind::UnsignedInteger) &&
        v.integers.size() > index) {
        return std::optional<double>(static_cast<double>(v.integers[index]));
    }
    return std::optional<double>();
}

// The PROJ text of a grid mapping's CF projection attributes (the map
// projections of the CF conventions that PROJ holds), with its
// ellipsoid (WGS 84 where it names none) and its `towgs84`; none for a
// projection it does not name or does not describe.
tev_helper::Result<std::optional<std::string>> cf_projection_text(const NcFile& file, int varid, bool& geographic) {
    auto name = read_attribute(file, varid, "grid_mapping_name");
    if (!name) return std::unexpected(std::move(name).error());
    if (!is_text_attribute(*name)) return std::optional<std::string>();
    const std::string& kind = (*name)->text;
    std::string text;
    bool failed = false;
    const auto number = [&](std::string_view attribute, std::size_t index = 0) -> std::optional<double> {
        auto v = number_attribute(file, varid, attribute, index);
        if (!v) {
            failed = true;
            return std::nullopt;
        }
        return *v;
    };
    // "+key=value" for an attribute the file has; `fallback` where it has
    // none and PROJ's default is not CF's.
    const auto put = [&](std::string_view key, std::string_view attribute, std::optional<double> fallback = std::nullopt,
                         std::size_t index = 0) {
        auto v = number(attribute, index);
        if (!v) v = fallback;
        if (v) text += fmt::format(" +{}={}", key, *v);
    };
    const auto false_origin = [&] {
        put("x_0", "false_easting");
        put("y_0", "false_northing");
    };
    // One or two standard parallels.
    const auto parallels = [&] {
        put("lat_1", "standard_parallel", std::nullopt, 0);
        put("lat_2", "standard_parallel", std::nullopt, 1);
    };
    if (kind == "latitude_longitude") {
        text = "+proj=longlat";
        geographic = true;
    } else if (kind == "transverse_mercator") {
        text = "+proj=tmerc";
        put("lat_0", "latitude_of_projection_origin");
        put("lon_0", "longitude_of_central_meridian");
        put("k_0", "scale_factor_at_central_meridian");
        false_origin();
    } else if (kind == "lambert_conformal_conic") {
        text = "+proj=lcc";
        parallels();
        put("lat_0", "latitude_of_projection_origin");
        put("lon_0", "longitude_of_central_meridian");
        false_origin();
    } else if (kind == "albers_conical_equal_area") {
        text = "+proj=aea";
        parallels();
        put("lat_0", "latitude_of_projection_origin");
        put("lon_0", "longitude_of_central_meridian");
        false_origin();
    } else if (kind == "lambert_azimuthal_equal_area" || kind == "azimuthal_equidistant" || kind == "orthographic") {
        text = kind == "lambert_azimuthal_equal_area" ? "+proj=laea"
               : kind == "azimuthal_equidistant"      ? "+proj=aeqd"
                                                      : "+proj=ortho";
        put("lat_0", "latitude_of_projection_origin");
        put("lon_0", "longitude_of_projection_origin");
        false_origin();
    } else if (kind == "mercator") {
        text = "+proj=merc";
        put("lon_0", "longitude_of_projection_origin");
        put("lat_ts", "standard_parallel");
        put("k_0", "scale_factor_at_projection_origin");
        false_origin();
    } else if (kind == "polar_stereographic") {
        text = "+proj=stere";
        put("lat_0", "latitude_of_projection_origin");
        put("lon_0", "straight_vertical_longitude_from_pole");
        put("lat_ts", "standard_parallel");
        put("k_0", "scale_factor_at_projection_origin");
        false_origin();
    } else if (kind == "stereographic") {
        text = "+proj=stere";
        put("lat_0", "latitude_of_projection_origin");
        put("lon_0", "longitude_of_projection_origin");
        put("k_0", "scale_factor_at_projection_origin");
        false_origin();
    } else if (kind == "lambert_cylindrical_equal_area") {
        text = "+proj=cea";
        put("lon_0", "longitude_of_central_meridian");
        put("lat_ts", "standard_parallel");
        put("k_0", "scale_factor_at_projection_origin");
        false_origin();
    } else if (kind == "sinusoidal") {
        text = "+proj=sinu";
        put("lon_0", "longitude_of_central_meridian");
        false_origin();
    } else {
        return std::optional<std::string>();
    }
    const auto a = number("semi_major_axis");
    const auto b = number("semi_minor_axis");
    const auto rf = number("inverse_flattening");
    const auto r = number("earth_radius");
    if (a && b) {
        text += fmt::format(" +a={} +b={}", *a, *b);
    } else if (a && rf) {
        text += rf == 0.0 ? fmt::format(" +R={}", *a) : fmt::format(" +a={} +rf={}", *a, *rf);
    } else if (r || a) {
        text += fmt::format(" +R={}", r ? *r : *a);
    } else {
        text += " +ellps=WGS84";
    }
    {
        auto towgs84 = read_attribute(file, varid, "towgs84");
        if (!towgs84) return std::unexpected(std::move(towgs84).error());
        if (*towgs84 && (*towgs84)->kind == AttributeValue::Kind::Float &&
            ((*towgs84)->floats.size() == 3 || (*towgs84)->floats.size() == 7)) {
            std::string values;
            for (double v : (*towgs84)->floats) values += fmt::format("{}{}", values.empty() ? "" : ",", v);
            text += " +towgs84=" + values;
        }
    }
    if (failed) return std::optional<std::string>();
    if (!geographic) text += " +units=m";
    return std::optional<std::string>(text + " +no_defs +type=crs");
}

// The system a field's CF grid mapping gives: its `epsg_code`, its PROJ
// text (`proj4_params`, `proj4`), its WKT (`crs_wkt`, `spatial_ref`: the
// EPSG code of its root authority, else the PROJ text GDAL makes of it),
// else its CF projection attributes.
tev_helper::Result<std::optional<DeclaredSystem>> grid_mapping_system(const NcFile& file,
                                                                      const std::vector<VariableInfo>& variables) {
    std::optional<std::string> unusable;
    for (const auto& v : variables) {
        if (v.dims.size() < 2) continue;
        auto a = read_attribute(file, v.id, "grid_mapping");
        if (!a) return std::unexpected(std::move(a).error());
        if (!is_text_attribute(*a)) continue;
        // "crs" or CF's extended form "crs: x y"; the first mapping.
        auto words = words_of((*a)->text);
        if (words.empty()) continue;
        std::string name = words[0];
        if (!name.empty() && name.back() == ':') name.pop_back();
        auto mapping = find_variable(file, name.c_str());
        if (!mapping) return std::unexpected(std::move(mapping).error());
        if (!*mapping) {
            if (!unusable) unusable = fmt::format("the grid mapping {} that {} names is not in the file", name, v.name);
            continue;
        }
        const int id = (*mapping)->id;
        DeclaredSystem out;
        bool geographic = false;
        auto cf = cf_projection_text(file, id, geographic);
        if (!cf) return std::unexpected(std::move(cf).error());
        out.geographic = geographic;
        // The code as a number, or as text ("EPSG:25832"; a string too).
        auto code = read_attribute(file, id, "epsg_code");
        if (!code) return std::unexpected(std::move(code).error());
        auto code_text = mapping_text(file, id, "epsg_code");
        if (!code_text) return std::unexpected(std::move(code_text).error());
        std::optional<std::uint32_t> epsg;
        if (*code_text) {
            AttributeValue text;
            text.kind = AttributeValue::Kind::Text;
            text.text = **code_text;
            epsg = epsg_code_of(text);
        } else if (*code) {
            epsg = epsg_code_of(**code);
        }
        if (epsg) {
            out.epsg = epsg;
            out.geographic = out.geographic || *epsg == 4326U || geographic_code(*epsg);
            return std::optional<DeclaredSystem>(out);
        }
        for (const char* attribute : {"proj4_params", "proj4"}) {
            auto text = mapping_text(file, id, attribute);
            if (!text) return std::unexpected(std::move(text).error());
            if (*text && !(*text)->empty()) {
                out.proj = **text;
                out.geographic = out.geographic || out.proj->find("+proj=longlat") != std::string::npos ||
                                 out.proj->find("+proj=latlong") != std::string::npos;
                return std::optional<DeclaredSystem>(out);
            }
        }
        for (const char* attribute : {"crs_wkt", "spatial_ref"}) {
            auto text = mapping_text(file, id, attribute);
            if (!text) return std::unexpected(std::move(text).error());
            if (!*text || (*text)->empty()) continue;
            const std::string& wkt = **text;
            const auto identity = tev_geometry::transformator::srs::identify_wkt(wkt);
            if (!identity) continue;
            out.geographic = out.geographic || wkt.rfind("GEOGCS", 0) == 0 || wkt.rfind("GEOGCRS", 0) == 0 ||
                             wkt.rfind("GEODCRS", 0) == 0;
            if (identity->epsg && *identity->epsg > 0) {
                out.epsg = static_cast<std::uint32_t>(*identity->epsg);
                return std::optional<DeclaredSystem>(out);
            }
            if (identity->proj4) {
                out.proj = *identity->proj4;
                return std::optional<DeclaredSystem>(out);
            }
        }
        if (*cf) {
            // The datum and system the mapping names, which its projection
            // attributes do not give (PROJ knows them by name).
            auto names = system_names(file, id);
            if (!names) return std::unexpected(std::move(names).error());
            if (!names->geographic_crs.empty() || !names->datum.empty()) {
                std::string why;
                if (auto named = tev_geometry::transformator::srs::identify_by_names(**cf, *names, &why)) {
                    if (named->epsg) {
                        out.epsg = static_cast<std::uint32_t>(*named->epsg);
                        return std::optional<DeclaredSystem>(out);
                    }
                    out.proj = std::move(*named->proj4);
                    return std::optional<DeclaredSystem>(out);
                }
                if (!why.empty()) {
                    out.unused_name = fmt::format("grid mapping {}: {}; the grid is placed on the mapping's ellipsoid "
                                                  "alone",
                                                  name, why);
                }
            }
            out.proj = std::move(**cf);
            return std::optional<DeclaredSystem>(out);
        }
        if (!unusable) {
            auto kind = mapping_text(file, id, "grid_mapping_name");
            if (!kind) return std::unexpected(std::move(kind).error());
            unusable = *kind ? fmt::format("grid mapping {} ({}) names no system the reader knows", name, **kind)
                             : fmt::format("grid mapping {} has no grid_mapping_name and names no system the reader knows",
                                           name);
        }
    }
    if (unusable) {
        DeclaredSystem out;
        out.unusable = std::move(unusable);
        return std::optional<DeclaredSystem>(out);
    }
    return std::optional<DeclaredSystem>();
}

// Whether a horizontal axis counts in degrees: a longitude or latitude by
// its standard name or its units.
tev_helper::Result<bool> in_degrees(const NcFile& file, const VariableInfo& axis) {
    if (axis.id < 0) return false;
    auto standard = read_attribute(file, axis.id, "standard_name");
    if (!standard) return std::unexpected(std::move(standard).error());
    if (is_text_attribute(*standard) && ((*standard)->text == "longitude" || (*standard)->text == "latitude")) {
        return true;
    }
    auto units = read_attribute(file, axis.id, "units");
    if (!units) return std::unexpected(std::move(units).error());
    return is_text_attribute(*units) && (*units)->text.rfind("degree", 0) == 0;
}

// The system of a file whose grid mapping gives none: a coordinate
// variable's "epsg", else longitude/latitude auxiliaries in EPSG 4326.
tev_helper::Result<SrsInfo> parse_srs_without_mapping(const NcFile& file, const std::vector<VariableInfo>& variables) {
    for (const auto& v : variables) {
        if (!is_coordinate_variable(file, v)) continue;
        auto a = read_attribute(file, v.id, "epsg");
        if (!a) return std::unexpected(std::move(a).error());
        if (!*a) continue;
        if (auto code = epsg_of(**a)) {
            // A grid turned in its reference system is placed by map
            // coordinates over its two horizontal dimensions, which a
            // field names among its coordinates; an axis-aligned one by
            // its coordinate variables (its longitudes and latitudes are
            // derived from them).
            auto map = map_coordinates_of(file, variables);
            if (!map) return std::unexpected(std::move(map).error());
            return SrsInfo{code, std::nullopt, map->has_value(), std::move(*map), geographic_code(*code)};
        }
        break;
    }
    for (const auto& v : variables) {
        if (v.dims.size() < 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (*a) return SrsInfo{4326U, std::nullopt, true, std::nullopt, true};
    }
    return SrsInfo{};
}

} // namespace

tev_helper::Result<SrsInfo> parse_srs(const NcFile& file) {
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    // A CF grid mapping places the grid by its x and y in its system
    // (longitudes and latitudes beside them are derived from them),
    // unless those axes count in degrees of another system; a turned
    // grid by the map coordinates a field names.
    auto declared = grid_mapping_system(file, *variables);
    if (!declared) return std::unexpected(std::move(declared).error());
    std::optional<std::string> unused;
    if (*declared && (*declared)->unusable) {
        unused = (*declared)->unusable;
    } else if (*declared) {
        auto map = map_coordinates_of(file, *variables);
        if (!map) return std::unexpected(std::move(map).error());
        bool degrees = false;
        if (!map->has_value()) {
            auto axes = netcdf_reader_detail::grid_axes(file);
            if (axes) {
                for (std::size_t a = 0; a < 2; ++a) {
                    auto d = in_degrees(file, axes->variables[a]);
                    if (!d) return std::unexpected(std::move(d).error());
                    degrees = degrees || *d;
                }
            }
        }
        if (!degrees || (*declared)->geographic) {
            SrsInfo out{(*declared)->epsg, (*declared)->proj, map->has_value(), std::move(*map),
                        (*declared)->geographic};
            out.unused_name = (*declared)->unused_name;
            return out;
        }
        unused = fmt::format("its grid mapping names a projected system ({}), but its x and y axes count in degrees",
                             (*declared)->epsg ? fmt::format("EPSG:{}", *(*declared)->epsg) : *(*declared)->proj);
    }
    auto found = parse_srs_without_mapping(file, *variables);
    if (found) found->unused_mapping = std::move(unused);
    return found;
}

namespace netcdf_reader_detail {

// Where a variable of more than three dimensions has the grid's three
// axes, each once, and every other dimension of length 1 (a CF field of
// one time step, t(time, depth, lat, lon)): the places of those three
// among its dimensions, in its order. Else why it is not a field.
struct FieldShape {
    std::array<std::size_t, 3> slots{};
    std::string refusal;  // empty where it is a field
};

tev_helper::Result<FieldShape> wide_field_shape(const NcFile& file, const VariableInfo& v, const GridAxes& axes) {
    FieldShape shape;
    std::size_t found = 0;
    std::array<bool, 3> seen{};
    bool long_other = false;
    for (std::size_t d = 0; d < v.dims.size(); ++d) {
        auto dim = dimension(file, v.dims[d]);
        if (!dim) return std::unexpected(std::move(dim).error());
        const auto at = std::find(axes.dim_names.begin(), axes.dim_names.end(), dim->first);
        if (at != axes.dim_names.end() && !seen[static_cast<std::size_t>(at - axes.dim_names.begin())]) {
            seen[static_cast<std::size_t>(at - axes.dim_names.begin())] = true;
            if (found < 3) shape.slots[found] = d;
            ++found;
        } else if (dim->second != 1) {
            long_other = true;
        }
    }
    if (found != 3) {
        shape.refusal = "it does not lie over the grid's three axes";
    } else if (long_other) {
        shape.refusal = "a dimension beyond the grid's three axes is longer than 1";
    }
    return shape;
}

// "name (a=n, b=m)": a variable and its dimensions, for a warning.
tev_helper::Result<std::string> variable_text(const NcFile& file, const VariableInfo& v) {
    std::string dims;
    for (const int id : v.dims) {
        auto dim = dimension(file, id);
        if (!dim) return std::unexpected(std::move(dim).error());
        dims += fmt::format("{}{}={}", dims.empty() ? "" : ", ", dim->first, dim->second);
    }
    return fmt::format("{} ({})", v.name, dims.empty() ? std::string("no dimension") : dims);
}

// The variables other variables name as their coordinates, bounds or grid
// mapping: read with the grid, or description only.
tev_helper::Result<std::vector<std::string>> named_by_attributes(const NcFile& file,
                                                                 const std::vector<VariableInfo>& variables) {
    std::vector<std::string> out;
    for (const auto& v : variables) {
        for (const char* attribute : {"coordinates", "bounds", "grid_mapping"}) {
            auto a = read_attribute(file, v.id, attribute);
            if (!a) return std::unexpected(std::move(a).error());
            if (!is_text_attribute(*a)) continue;
            for (auto& word : words_of((*a)->text)) out.push_back(std::move(word));
        }
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// One warning naming the variables a read leaves out and why.
void warn_not_read(std::string_view file_name, const std::vector<std::string>& passed) {
    if (passed.empty()) return;
    constexpr std::size_t kNamed = 10;
    std::string list;
    for (std::size_t i = 0; i < std::min(passed.size(), kNamed); ++i) list += (i == 0 ? "" : "; ") + passed[i];
    if (passed.size() > kNamed) list += fmt::format("; and {} more", passed.size() - kNamed);
    TEV_WARN(kTarget,
             passed.size() == 1 ? fmt::format("netCDF file {}: 1 variable is not read: {}", file_name, list)
                                : fmt::format("netCDF file {}: {} variables are not read: {}", file_name, passed.size(), list),
             tev_helper::log::field("desktop", true));
}

} // namespace netcdf_reader_detail

// The geometry's name: the global title's text, the same in the listing
// and the read; a file without a text title is named "Unnamed geometry".
namespace {
std::string grid_name(const std::optional<AttributeValue>& title) {
    return is_text_attribute(title) ? title->text : std::string("Unnamed geometry");
}
} // namespace

tev_helper::Result<std::vector<ModelHeader>> read_model_info(const std::filesystem::path& directory,
                                                             std::string_view file_name) {
    auto file = open_confined(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto title = read_attribute(*file, NC_GLOBAL, "title");
    if (!title) return std::unexpected(std::move(title).error());
    ModelHeader header;
    header.name = grid_name(*title);
    int count = 0;
    int status = locked([&] { return nc_inq_natts(file->id(), &count); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Global attributes"));
    for (int i = 0; i < count; ++i) {
        char name[NC_MAX_NAME + 1] = {};
        status = locked([&] { return nc_inq_attname(file->id(), NC_GLOBAL, i, name); });
        if (status != NC_NOERR) continue;
        auto a = read_attribute(*file, NC_GLOBAL, name);
        if (!a || !*a) continue;
        auto value = object_attribute_value(**a);
        if (!value) continue;
        std::uint8_t kind = 0;
        switch (value->index()) {
        case 1: kind = static_cast<std::uint8_t>(ReaderAttributeKind::Integer); break;
        case 2: kind = static_cast<std::uint8_t>(ReaderAttributeKind::Float); break;
        default: kind = static_cast<std::uint8_t>(ReaderAttributeKind::String); break;
        }
        header.attributes.push_back(ReaderAttribute{name, std::move(*value), kind});
    }
    auto variables = all_variables(*file);
    if (!variables) return std::unexpected(std::move(variables).error());
    // The fields a read takes: three-dimensional ones, and, where the
    // grid's axes are found, those of more dimensions that lie over them.
    auto axes = grid_axes(*file);
    for (const auto& v : *variables) {
        if (v.dims.size() < 3 || !property_type_of(v.type)) continue;
        if (axes) {
            auto shape = wide_field_shape(*file, v, *axes);
            if (!shape) return std::unexpected(std::move(shape).error());
            if (!shape->refusal.empty()) continue;
        } else if (v.dims.size() > 3) {
            continue;
        }
        auto coding = field_coding(*file, v.id, v.type);
        if (!coding) return std::unexpected(std::move(coding).error());
        if (auto t = column_type_of(v.type, *coding)) header.properties.push_back(ReaderProperty{v.name, 0, *t});
    }
    auto srs = parse_srs(*file);
    if (!srs) return std::unexpected(std::move(srs).error());
    if (srs->epsg) {
        header.srs = HeaderSrs{fmt::format("+init=epsg:{}", *srs->epsg), *srs->epsg};
    } else if (srs->proj) {
        header.srs = HeaderSrs{*srs->proj, std::nullopt};
    }
    header.geometry_kind = ReaderGeometryKind::Voxet;
    std::vector<ModelHeader> out;
    out.push_back(std::move(header));
    return out;
}

namespace {

// Metres per unit of the lengths CF's unit names give (UDUNITS' names and
// symbols of lengths, with plurals); none for any other text.
std::optional<double> metres_per(std::string_view unit) {
    std::string u;
    for (char c : unit) u += c == ' ' || c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::pair<std::string_view, double> kLengths[] = {
        {"m", 1.0}, {"meter", 1.0}, {"meters", 1.0}, {"metre", 1.0}, {"metres", 1.0},
        {"km", 1000.0}, {"kilometer", 1000.0}, {"kilometers", 1000.0}, {"kilometre", 1000.0}, {"kilometres", 1000.0},
        {"dm", 0.1}, {"decimeter", 0.1}, {"decimeters", 0.1}, {"decimetre", 0.1}, {"decimetres", 0.1},
        {"cm", 0.01}, {"centimeter", 0.01}, {"centimeters", 0.01}, {"centimetre", 0.01}, {"centimetres", 0.01},
        {"mm", 0.001}, {"millimeter", 0.001}, {"millimeters", 0.001}, {"millimetre", 0.001}, {"millimetres", 0.001},
        {"ft", 0.3048}, {"foot", 0.3048}, {"feet", 0.3048}, {"international_foot", 0.3048},
        {"international_feet", 0.3048}, {"us_survey_foot", 1200.0 / 3937.0}, {"us_survey_feet", 1200.0 / 3937.0},
        {"survey_foot", 1200.0 / 3937.0}, {"survey_feet", 1200.0 / 3937.0}, {"ftus", 1200.0 / 3937.0},
        {"yd", 0.9144}, {"yard", 0.9144}, {"yards", 0.9144}, {"in", 0.0254}, {"inch", 0.0254}, {"inches", 0.0254},
        {"mi", 1609.344}, {"mile", 1609.344}, {"miles", 1609.344}, {"nmile", 1852.0}, {"nautical_mile", 1852.0},
        {"nautical_miles", 1852.0}, {"fathom", 1.8288}, {"fathoms", 1.8288}};
    for (const auto& [name, metres] : kLengths) {
        if (u == name) return metres;
    }
    return std::nullopt;
}

// CF's units of longitude and latitude, and plain degrees.
bool is_degree_unit(std::string_view unit) {
    static constexpr std::string_view kDegrees[] = {
        "degree", "degrees", "degree_east", "degrees_east", "degree_e", "degrees_e", "degreee", "degreese",
        "degree_north", "degrees_north", "degree_n", "degrees_n", "degreen", "degreesn"};
    std::string u;
    for (char c : unit) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(std::begin(kDegrees), std::end(kDegrees), u) != std::end(kDegrees);
}

// The factor that takes an axis's values, in the units its variable
// declares, to the units of the grid's system (metres where it has none):
// a length's metres over the system's; 1 for degrees on a horizontal
// axis, a time axis, and an axis that declares no unit ("1", and the
// "unknown" of a geographic system's linear unit, as our own files write
// them). Any other unit is refused naming it.
tev_helper::Result<double> unit_factor(const NcFile& file, std::string_view file_name, const VariableInfo& axis,
                                       bool horizontal, double system_metres) {
    auto units = mapping_text(file, axis.id, "units");
    if (!units) return std::unexpected(std::move(units).error());
    if (!*units) return 1.0;
    const std::string& unit = **units;
    if (unit.empty() || unit == "1" || unit == "unknown") return 1.0;
    if (const auto metres = metres_per(unit)) return *metres / system_metres;
    if (horizontal && is_degree_unit(unit)) return 1.0;
    return tev_helper::failf(
        "netCDF file {}: axis {} has units \"{}\", which the reader does not know (it reads lengths such as m, km and "
        "ft, and degrees on longitude and latitude axes)",
        file_name, axis.name, unit);
}

// An axis as a voxet holds it: its first value and its step.
struct AxisLine {
    double first = 0;
    double step = 1;
};

// An axis's values, unpacked as fields are (stored · scale_factor +
// add_offset) and taken by `factor` to the system's units, as a first
// value and a step: the mean step, which every step matches to 1e-6 of a
// step (and the rounding of the stored type), else the axis is refused
// naming its steps. Read in blocks, so that an axis of any length costs
// little memory. No value gives an empty line; one value a step of 1.
tev_helper::Result<AxisLine> axis_line(const NcFile& file, std::string_view file_name, const VariableInfo& axis,
                                       std::uint64_t n, double factor) {
    AxisLine out;
    if (n == 0) return out;
    auto scale = number_attribute(file, axis.id, "scale_factor");
    if (!scale) return std::unexpected(std::move(scale).error());
    auto offset = number_attribute(file, axis.id, "add_offset");
    if (!offset) return std::unexpected(std::move(offset).error());
    const double a = scale->value_or(1.0) * factor;
    const double b = offset->value_or(0.0) * factor;
    const auto read = [&](std::uint64_t start, std::uint64_t count, double* into) -> tev_helper::Result<void> {
        const std::size_t s = static_cast<std::size_t>(start), c = static_cast<std::size_t>(count);
        const int status = locked([&] { return nc_get_vara_double(file.id(), axis.id, &s, &c, into); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Variable {}", axis.name)));
        for (std::uint64_t i = 0; i < count; ++i) into[i] = into[i] * a + b;
        return {};
    };
    double last = 0;
    if (auto r = read(0, 1, &out.first); !r) return std::unexpected(r.error());
    if (n == 1) return out;
    if (auto r = read(n - 1, 1, &last); !r) return std::unexpected(r.error());
    out.step = (last - out.first) / static_cast<double>(n - 1);
    // The rounding a stored value carries, at the axis's largest value.
    const double epsilon = axis.type == NC_FLOAT ? 0x1p-23 : 0x1p-51;
    const double tolerance = 1e-6 * std::abs(out.step) + 2 * epsilon * std::max(std::abs(out.first), std::abs(last));
    constexpr std::uint64_t kBlock = 4096;
    constexpr std::size_t kNamed = 8;
    std::vector<double> block(static_cast<std::size_t>(std::min<std::uint64_t>(n, kBlock)));
    std::vector<double> steps;  // the first ones, to name
    std::optional<std::pair<std::uint64_t, double>> uneven;
    double previous = out.first;
    // Until the first uneven step is found and the first steps are named.
    const auto done = [&] { return uneven && steps.size() >= std::min<std::uint64_t>(kNamed, n - 1); };
    for (std::uint64_t start = 0; start < n && !done(); start += kBlock) {
        const std::uint64_t count = std::min(kBlock, n - start);
        if (auto r = read(start, count, block.data()); !r) return std::unexpected(r.error());
        for (std::uint64_t i = start == 0 ? 1 : 0; i < count && !done(); ++i) {
            const double d = block[i] - previous;
            previous = block[i];
            if (steps.size() < kNamed) steps.push_back(d / factor);
            if (!uneven && !(std::abs(d - out.step) <= tolerance)) {
                uneven = std::pair<std::uint64_t, double>{start + i, d / factor};
            }
        }
    }
    if (!uneven) return out;
    std::string named;
    for (double d : steps) named += fmt::format("{}{}", named.empty() ? "" : ", ", d);
    if (uneven->first > steps.size()) named += fmt::format(", …, {} before its value {}", uneven->second, uneven->first);
    return tev_helper::failf(
        "netCDF file {}: axis {} is not evenly spaced: its steps are {}; a voxet holds one step along each axis",
        file_name, axis.name, named);
}

// Where the grid is placed by its x and y in its system and a field also
// names longitude and latitude arrays over its horizontal dimensions (two
// dimensions, or one: longitudes along x and latitudes along y, as a
// Mercator grid has them): the farthest, in metres, those arrays place a
// corner or the centre of the grid from where its x and y put it (the
// degrees unpacked as fields are and taken on the system's own datum), with
// the arrays' names. None where there are no such arrays or they cannot be
// compared.
struct AuxiliaryDisagreement {
    double metres = 0;
    std::string longitude, latitude;
    // What the arrays' own rounding alone may account for, in metres.
    double tolerance = 1.0;
};

// A longitude or latitude array over the grid's horizontal dimensions:
// which of the node's indices (x 0, y 1) each of its dimensions takes, and
// its packing.
struct AuxiliaryArray {
    const VariableInfo* variable = nullptr;
    std::array<int, 2> takes{};
    double scale = 1.0, offset = 0.0;
};

tev_helper::Result<std::optional<AuxiliaryArray>> auxiliary_array(const NcFile& file, const VariableInfo& v,
                                                                 const HorizontalDims& horizontal) {
    AuxiliaryArray out{&v, {}, 1.0, 0.0};
    for (std::size_t k = 0; k < v.dims.size(); ++k) {
        auto d = dimension(file, v.dims[k]);
        if (!d) return std::unexpected(std::move(d).error());
        if (d->first == horizontal[0]) out.takes[k] = 0;
        else if (d->first == horizontal[1]) out.takes[k] = 1;
        else return std::optional<AuxiliaryArray>();
    }
    if (v.dims.size() == 2 && out.takes[0] == out.takes[1]) return std::optional<AuxiliaryArray>();
    auto scale = number_attribute(file, v.id, "scale_factor");
    if (!scale) return std::unexpected(std::move(scale).error());
    auto offset = number_attribute(file, v.id, "add_offset");
    if (!offset) return std::unexpected(std::move(offset).error());
    out.scale = scale->value_or(1.0);
    out.offset = offset->value_or(0.0);
    return std::optional<AuxiliaryArray>(out);
}

// The array's unpacked value at the grid node (i, j).
tev_helper::Result<double> auxiliary_value(const NcFile& file, const AuxiliaryArray& a, std::uint64_t i,
                                           std::uint64_t j) {
    std::array<std::size_t, 2> start{};
    const std::array<std::size_t, 2> count{1, 1};
    for (std::size_t k = 0; k < a.variable->dims.size(); ++k) {
        start[k] = static_cast<std::size_t>(a.takes[k] == 0 ? i : j);
    }
    double out = 0;
    const int status =
        locked([&] { return nc_get_vara_double(file.id(), a.variable->id, start.data(), count.data(), &out); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Variable {}", a.variable->name)));
    return out * a.scale + a.offset;
}

tev_helper::Result<std::optional<AuxiliaryDisagreement>> auxiliary_disagreement(
    const NcFile& file, const std::vector<VariableInfo>& variables, const HorizontalDims& horizontal,
    const std::array<std::uint64_t, 2>& lengths, const std::array<AxisLine, 2>& line,
    const tev_geometry::transformator::srs::SrsDescription& system) {
    std::optional<VariableInfo> lon, lat;
    for (const auto& v : variables) {
        if (v.dims.size() < 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (!is_text_attribute(*a)) continue;
        for (const auto& word : words_of((*a)->text)) {
            auto named = find_variable(file, word.c_str());
            if (!named) return std::unexpected(std::move(named).error());
            if (!*named || (*named)->dims.empty() || (*named)->dims.size() > 2) continue;
            auto units = read_attribute(file, (*named)->id, "units");
            if (!units) return std::unexpected(std::move(units).error());
            auto standard = read_attribute(file, (*named)->id, "standard_name");
            if (!standard) return std::unexpected(std::move(standard).error());
            const std::string u = is_text_attribute(*units) ? (*units)->text : std::string();
            const std::string n = is_text_attribute(*standard) ? (*standard)->text : std::string();
            const bool is_lat = n == "latitude" || std::any_of(std::begin(kLatitudeUnits), std::end(kLatitudeUnits),
                                                               [&](const char* l) { return u == l; });
            const bool is_lon = n == "longitude" || u == "degrees_east" || u == "degree_east" || u == "degree_E" ||
                                u == "degrees_E" || u == "degreeE" || u == "degreesE";
            if (is_lat && !lat) lat = **named;
            if (is_lon && !is_lat && !lon) lon = **named;
        }
        if (lon && lat) break;
    }
    if (!lon || !lat) return std::optional<AuxiliaryDisagreement>();
    auto lon_array = auxiliary_array(file, *lon, horizontal);
    if (!lon_array) return std::unexpected(std::move(lon_array).error());
    auto lat_array = auxiliary_array(file, *lat, horizontal);
    if (!lat_array) return std::unexpected(std::move(lat_array).error());
    if (!*lon_array || !*lat_array) return std::optional<AuxiliaryDisagreement>();
    // Degrees stored in single precision round to about a metre; packed
    // ones to half their packing step in each (a degree is at most
    // 111.32 km).
    constexpr double kDegree = 111320.0;
    const double packing = 0.5 * std::hypot((*lon_array)->scale, (*lat_array)->scale) * kDegree;
    const double stored = lon->type == NC_FLOAT || lat->type == NC_FLOAT ? 5.0 : 1.0;
    const bool packed = (*lon_array)->scale != 1.0 || (*lat_array)->scale != 1.0;
    AuxiliaryDisagreement out{0.0, lon->name, lat->name, packed ? std::max(stored, packing + 1.0) : stored};
    bool compared = false;
    const std::uint64_t nx = lengths[0], ny = lengths[1];
    if (nx == 0 || ny == 0) return std::optional<AuxiliaryDisagreement>();
    const std::array<std::array<std::uint64_t, 2>, 5> samples{{{0, 0}, {nx - 1, 0}, {0, ny - 1}, {nx - 1, ny - 1},
                                                              {nx / 2, ny / 2}}};
    for (const auto& [i, j] : samples) {
        auto lon_v = auxiliary_value(file, **lon_array, i, j);
        if (!lon_v) return std::unexpected(std::move(lon_v).error());
        auto lat_v = auxiliary_value(file, **lat_array, i, j);
        if (!lat_v) return std::unexpected(std::move(lat_v).error());
        if (!(std::abs(*lat_v) <= 90.0) || !(std::abs(*lon_v) <= 360.0)) continue;
        const double x = line[0].first + static_cast<double>(i) * line[0].step;
        const double y = line[1].first + static_cast<double>(j) * line[1].step;
        const auto d = tev_geometry::transformator::srs::distance_from_own_degrees(system, x, y, *lon_v, *lat_v);
        if (!d) continue;
        compared = true;
        out.metres = std::max(out.metres, *d);
    }
    if (!compared) return std::optional<AuxiliaryDisagreement>();
    return std::optional<AuxiliaryDisagreement>(std::move(out));
}

} // namespace

tev_helper::Result<PreparedGrid> prepare_grid(const std::filesystem::path& directory, std::string_view file_name) {
    PreparedGrid grid;
    {
        auto file = open_confined(directory, file_name);
        if (!file) return std::unexpected(std::move(file).error());
        grid.file = std::move(*file);
    }
    const NcFile& file = grid.file;
    auto found_axes = grid_axes(file);
    if (!found_axes) return std::unexpected(std::move(found_axes).error());
    const GridAxes& axes = *found_axes;
    const auto& lengths = axes.lengths;
    const auto& dim_names = axes.dim_names;
    grid.temporal = axes.temporal;
    // The placement: axis-aligned steps, or longitude/latitude arrays.
    auto srs = parse_srs(file);
    if (!srs) return std::unexpected(std::move(srs).error());
    if (srs->unused_mapping) {
        TEV_WARN(kTarget,
                 fmt::format("netCDF file {}: {}; the grid is placed without it", file_name, *srs->unused_mapping),
                 tev_helper::log::field("desktop", true));
    }
    if (srs->unused_name) {
        TEV_WARN(kTarget, fmt::format("netCDF file {}: {}", file_name, *srs->unused_name),
                 tev_helper::log::field("desktop", true));
    }
    // Coordinates count in the units their variables declare; the grid's
    // in those of its system.
    double system_metres = 1.0;
    if (srs->epsg || srs->proj) {
        const auto units = tev_geometry::transformator::srs::axis_units(
            srs->epsg ? tev_geometry::transformator::srs::SrsDescription{"", "EPSG", std::to_string(*srs->epsg), {}, {}}
                      : tev_geometry::transformator::srs::SrsDescription{"", "", "", srs->proj, {}});
        if (units && !units->geographic) system_metres = units->metres;
    }
    // Auxiliary arrays place the grid horizontally: its x and y are not
    // read.
    std::array<AxisLine, 3> line;
    for (std::size_t a = srs->auxiliary ? 2 : 0; a < 3; ++a) {
        if (axes.variables[a].id < 0) {
            return tev_helper::failf(
                "netCDF file {}: the grid's dimension {} has no coordinate variable, and no two-dimensional "
                "coordinates of its system place it (longitudes and latitudes beside a grid mapping are not read)",
                file_name, axes.variables[a].name);
        }
        const bool time = a == 2 && axes.temporal;
        double factor = 1.0;
        if (!time) {
            auto f = unit_factor(file, file_name, axes.variables[a], a < 2, system_metres);
            if (!f) return std::unexpected(std::move(f).error());
            factor = *f;
        }
        auto l = axis_line(file, file_name, axes.variables[a], lengths[a], factor);
        if (!l) return std::unexpected(std::move(l).error());
        line[a] = *l;
    }
    // A vertical axis that counts downwards holds depths.
    {
        auto positive = read_attribute(file, axes.variables[2].id, "positive");
        if (!positive) return std::unexpected(std::move(positive).error());
        if (is_text_attribute(*positive) && (*positive)->text == "down") {
            line[2].first = -line[2].first;
            line[2].step = -line[2].step;
        }
    }
    // An axis of one value names no spacing: its one sample keeps its
    // coordinate whatever the step, and 1 gives its cell a size.
    std::array<tev_geometry::Vec3, 3> world{tev_geometry::Vec3{line[0].step, 0, 0},
                                            tev_geometry::Vec3{0, line[1].step, 0},
                                            tev_geometry::Vec3{0, 0, line[2].step}};
    tev_geometry::Point origin{line[0].first, line[1].first, line[2].first};
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    if (!srs->auxiliary && (srs->epsg || srs->proj)) {
        // Longitudes and latitudes beside a grid placed by its x and y are
        // not read; where they put it elsewhere the read says how far.
        const auto system =
            srs->epsg ? tev_geometry::transformator::srs::SrsDescription{"", "EPSG", std::to_string(*srs->epsg), {}, {}}
                      : tev_geometry::transformator::srs::SrsDescription{"", "", "", srs->proj, {}};
        auto apart = auxiliary_disagreement(file, *variables, HorizontalDims{dim_names[0], dim_names[1]},
                                            {lengths[0], lengths[1]}, {line[0], line[1]}, system);
        if (!apart) return std::unexpected(std::move(apart).error());
        if (*apart && (*apart)->metres > (*apart)->tolerance) {
            TEV_WARN(kTarget,
                     fmt::format("netCDF file {}: its longitudes {} and latitudes {} place the grid up to {:.1f} m "
                                 "from where its x and y put it in its system {}; the grid is placed by x and y",
                                 file_name, (*apart)->longitude, (*apart)->latitude, (*apart)->metres,
                                 srs->epsg ? fmt::format("EPSG:{}", *srs->epsg) : *srs->proj),
                     tev_helper::log::field("desktop", true));
        }
    }
    if (srs->auxiliary) {
        auto placed = auxiliary_placement(file, file_name, *variables, srs->map_coordinates,
                                          HorizontalDims{dim_names[0], dim_names[1]});
        if (!placed) return std::unexpected(std::move(placed).error());
        origin.x = placed->first.x;
        origin.y = placed->first.y;
        world[0] = placed->second[0];
        world[1] = placed->second[1];
    }
    auto named = named_by_attributes(file, *variables);
    if (!named) return std::unexpected(std::move(named).error());
    // Value fields and the order of their dimensions; what is left out is
    // named in one warning.
    std::vector<std::string> passed;
    const auto pass = [&](const VariableInfo& v, std::string_view why) -> tev_helper::Result<void> {
        auto text = variable_text(file, v);
        if (!text) return std::unexpected(std::move(text).error());
        passed.push_back(fmt::format("{}: {}", *text, why));
        return {};
    };
    std::optional<std::array<std::size_t, 3>> order;
    std::string first_field;
    bool off_axes = false;
    for (const auto& v : *variables) {
        const bool axis = std::any_of(axes.variables.begin(), axes.variables.end(),
                                      [&](const VariableInfo& a) { return a.id == v.id; });
        if (axis) continue;
        if (v.dims.size() < 3) {
            // Coordinates of a dimension, or named by a field's
            // coordinates, bounds or grid mapping: not data.
            auto d = v.dims.size() == 1 ? dimension(file, v.dims[0])
                                        : tev_helper::Result<std::pair<std::string, std::uint64_t>>();
            if (!d) return std::unexpected(std::move(d).error());
            const bool coordinate = v.dims.size() == 1 && d->first == v.name;
            if (coordinate || std::binary_search(named->begin(), named->end(), v.name)) continue;
            if (auto r = pass(v, "it does not lie over the grid's three axes"); !r) return std::unexpected(r.error());
            continue;
        }
        const auto type = property_type_of(v.type);
        if (!type) {
            if (auto r = pass(v, "its values are not numbers"); !r) return std::unexpected(r.error());
            continue;
        }
        // A field lies over the grid's three axes (and others of length
        // 1); a variable beside it over other dimensions (a surface field
        // over two of them and a time step) is named and left out.
        auto shape = wide_field_shape(file, v, axes);
        if (!shape) return std::unexpected(std::move(shape).error());
        if (!shape->refusal.empty()) {
            if (auto r = pass(v, shape->refusal); !r) return std::unexpected(r.error());
            off_axes = true;
            continue;
        }
        const std::array<std::size_t, 3> slots = shape->slots;
        std::array<std::size_t, 3> axis_of{};
        std::array<std::uint64_t, 3> field_lengths{};
        std::array<bool, 3> seen{};
        for (std::size_t d = 0; d < 3; ++d) {
            auto dim = dimension(file, v.dims[slots[d]]);
            if (!dim) return std::unexpected(std::move(dim).error());
            const auto at = std::find(dim_names.begin(), dim_names.end(), dim->first);
            if (at == dim_names.end() || seen[static_cast<std::size_t>(at - dim_names.begin())]) {
                return tev_helper::fail("Only supports the order X/Y/Z");
            }
            axis_of[d] = static_cast<std::size_t>(at - dim_names.begin());
            seen[axis_of[d]] = true;
            field_lengths[d] = dim->second;
        }
        if (!order) {
            order = axis_of;
            first_field = v.name;
        } else if (*order != axis_of) {
            return tev_helper::failf("Value fields \"{}\" and \"{}\" order their dimensions differently", first_field,
                                     v.name);
        }
        const std::array<std::uint64_t, 3> grid_lengths{lengths[axis_of[0]], lengths[axis_of[1]], lengths[axis_of[2]]};
        if (field_lengths != grid_lengths) {
            return tev_helper::failf("Value field {} has dimensions {}×{}×{}, the grid {}×{}×{}", v.name,
                                     field_lengths[0], field_lengths[1], field_lengths[2], grid_lengths[0],
                                     grid_lengths[1], grid_lengths[2]);
        }
        ValueField field;
        field.varid = v.id;
        field.name = v.name;
        field.nc_type = v.type;
        field.rank = v.dims.size();
        field.slots = slots;
        auto coding = field_coding(file, v.id, v.type);
        if (!coding) return std::unexpected(std::move(coding).error());
        field.coding = std::move(*coding);
        field.column = to_property_type(*column_type_of(v.type, field.coding));
        grid.fields.push_back(std::move(field));
    }
    // Nothing over the grid's axes where variables lie over others: the
    // file's grid is not the one its axes make.
    if (grid.fields.empty() && off_axes) return tev_helper::fail("Only supports the order X/Y/Z");
    const auto axis_order = order.value_or(std::array<std::size_t, 3>{0, 1, 2});
    for (std::size_t d = 0; d < 3; ++d) grid.extents[d] = lengths[axis_order[d]];
    auto orientation = tev_geometry::GridOrientation::new_checked(world[axis_order[0]], world[axis_order[1]],
                                                                  world[axis_order[2]]);
    if (!orientation) return std::unexpected(std::move(orientation).error());
    grid.orientation = *orientation;
    // Coordinate variables hold sample positions (CF): the model's origin
    // lies half a step before the first values.
    grid.origin = tev_geometry::origin_from_first_sample(origin, *orientation);
    {
        auto title = read_attribute(file, NC_GLOBAL, "title");
        if (!title) return std::unexpected(std::move(title).error());
        grid.name = grid_name(*title);
    }
    // The values a file declares may be fill no byte of it backs (chunks
    // never written): they are held against the memory budget before any
    // column, band or upload exists, on both roads.
    if (auto fits = check_declared_values(file_name, grid); !fits) return std::unexpected(std::move(fits).error());
    warn_not_read(file_name, passed);
    for (const auto& f : grid.fields) {
        grid.columns.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(f.column, f.name)));
    }
    return grid;
}

} // namespace tev_parsers::netcdf
