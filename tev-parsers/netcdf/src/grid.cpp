// Grid preparation: the header of a file, its CF axes and placement, its
// value fields, and the values it declares against the memory budget.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "library.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"
#include "tev_helper/wide_count.hpp"

namespace tev_parsers::netcdf {
namespace netcdf_reader_detail {

// The first two values of a coordinate variable (fewer when it has fewer).
tev_helper::Result<std::vector<double>> first_values(const NcFile& file, const VariableInfo& v, std::uint64_t n) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, 2));
    std::vector<double> out(count);
    if (count == 0) return out;
    const std::size_t start = 0;
    const int status = locked([&] { return nc_get_vara_double(file.id(), v.id, &start, &count, out.data()); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Variable {}", v.name)));
    return out;
}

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

// (value at (0,0), step along x, step along y) of a longitude or latitude
// array over the dimensions x and y.
tev_helper::Result<std::array<double, 3>> coordinate_axis_vectors(const NcFile& file, const VariableInfo& coordinate) {
    std::vector<std::string> names;
    for (int d : coordinate.dims) {
        auto dim = dimension(file, d);
        if (!dim) return std::unexpected(std::move(dim).error());
        if (dim->first != "x" && dim->first != "y") {
            return tev_helper::fail("Coordinate must reference exactly the X & Y dimensions");
        }
        names.push_back(dim->first);
    }
    if (names.size() != 2) return tev_helper::fail("Coordinate must reference exactly the X & Y dimensions");
    auto c00 = value_at(file, coordinate, 0, 0);
    if (!c00) return std::unexpected(std::move(c00).error());
    auto c10 = value_at(file, coordinate, 1, 0);
    if (!c10) return std::unexpected(std::move(c10).error());
    auto c01 = value_at(file, coordinate, 0, 1);
    if (!c01) return std::unexpected(std::move(c01).error());
    const double d0 = *c10 - *c00;
    const double d1 = *c01 - *c00;
    if (names[0] == "x") return std::array<double, 3>{*c00, d0, d1};
    return std::array<double, 3>{*c00, d1, d0};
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
    const NcFile& file, const std::vector<VariableInfo>& variables,
    const std::optional<std::array<std::string, 2>>& map_coordinates) {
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
        auto x = coordinate_axis_vectors(file, xy[0]);
        if (!x) return std::unexpected(std::move(x).error());
        auto y = coordinate_axis_vectors(file, xy[1]);
        if (!y) return std::unexpected(std::move(y).error());
        const auto [ox, xx, xy_step] = *x;
        const auto [oy, yx, yy] = *y;
        return std::pair<tev_geometry::Point, std::array<tev_geometry::Vec3, 2>>{
            tev_geometry::Point{ox, oy, 0.0},
            {tev_geometry::Vec3{xx, yx, 0.0}, tev_geometry::Vec3{xy_step, yy, 0.0}}};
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
    auto y = coordinate_axis_vectors(file, lat);
    if (!y) return std::unexpected(std::move(y).error());
    auto x = coordinate_axis_vectors(file, lon);
    if (!x) return std::unexpected(std::move(x).error());
    const auto [oy, yx, yy] = *y;
    const auto [ox, xx, xy] = *x;
    return std::pair<tev_geometry::Point, std::array<tev_geometry::Vec3, 2>>{
        tev_geometry::Point{ox, oy, 0.0},
        {tev_geometry::Vec3{xx, yx, 0.0}, tev_geometry::Vec3{xy, yy, 0.0}}};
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

tev_helper::Result<SrsInfo> parse_srs(const NcFile& file) {
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    for (const auto& v : *variables) {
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
            auto map = map_coordinates_of(file, *variables);
            if (!map) return std::unexpected(std::move(map).error());
            return SrsInfo{code, map->has_value(), std::move(*map)};
        }
        break;
    }
    for (const auto& v : *variables) {
        if (v.dims.size() < 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (*a) return SrsInfo{4326U, true, std::nullopt};
    }
    return SrsInfo{};
}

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
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    for (const char* attribute : {"axis", "standard_name"}) {
        const char* wanted = attribute == std::string_view("axis") ? kAxis[a] : kStandardName[a];
        for (const auto& v : *variables) {
            if (v.dims.size() != 1) continue;
            auto value = read_attribute(file, v.id, attribute);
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
    const std::uint64_t budget = tev_helper::memory_budget();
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

// The three axes: x, y, and z or t (a time axis), else by CF attributes.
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

tev_helper::Result<std::vector<ModelHeader>> read_model_info(const std::filesystem::path& directory,
                                                             std::string_view file_name) {
    auto file = open_confined(directory, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto title = read_attribute(*file, NC_GLOBAL, "title");
    if (!title) return std::unexpected(std::move(title).error());
    if (!is_text_attribute(*title)) return tev_helper::fail("Unnamed geometry");
    ModelHeader header;
    header.name = (*title)->text;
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
        if (v.dims.size() > 3) {
            if (!axes) continue;
            auto shape = wide_field_shape(*file, v, *axes);
            if (!shape) return std::unexpected(std::move(shape).error());
            if (!shape->refusal.empty()) continue;
        }
        auto coding = field_coding(*file, v.id, v.type);
        if (!coding) return std::unexpected(std::move(coding).error());
        if (auto t = column_type_of(v.type, *coding)) header.properties.push_back(ReaderProperty{v.name, 0, *t});
    }
    auto srs = parse_srs(*file);
    if (!srs) return std::unexpected(std::move(srs).error());
    if (srs->epsg) header.srs = HeaderSrs{fmt::format("+init=epsg:{}", *srs->epsg), *srs->epsg};
    header.geometry_kind = ReaderGeometryKind::Voxet;
    std::vector<ModelHeader> out;
    out.push_back(std::move(header));
    return out;
}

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
    std::array<std::vector<double>, 3> firsts;
    for (std::size_t a = 0; a < 3; ++a) {
        auto v = first_values(file, axes.variables[a], lengths[a]);
        if (!v) return std::unexpected(std::move(v).error());
        firsts[a] = std::move(*v);
    }
    // A vertical axis that counts downwards holds depths.
    {
        auto positive = read_attribute(file, axes.variables[2].id, "positive");
        if (!positive) return std::unexpected(std::move(positive).error());
        if (is_text_attribute(*positive) && (*positive)->text == "down") {
            for (auto& z : firsts[2]) z = -z;
        }
    }
    // An axis of one value names no spacing: its one sample keeps its
    // coordinate whatever the step, and 1 gives its cell a size.
    auto step = [&](std::size_t a) { return firsts[a].size() >= 2 ? firsts[a][1] - firsts[a][0] : 1.0; };
    auto first = [&](std::size_t a) { return firsts[a].empty() ? 0.0 : firsts[a][0]; };
    std::array<tev_geometry::Vec3, 3> world{tev_geometry::Vec3{step(0), 0, 0}, tev_geometry::Vec3{0, step(1), 0},
                                            tev_geometry::Vec3{0, 0, step(2)}};
    tev_geometry::Point origin{first(0), first(1), first(2)};
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    if (srs->auxiliary) {
        auto placed = auxiliary_placement(file, *variables, srs->map_coordinates);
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
        std::array<std::size_t, 3> slots{0, 1, 2};
        if (v.dims.size() > 3) {
            auto shape = wide_field_shape(file, v, axes);
            if (!shape) return std::unexpected(std::move(shape).error());
            if (!shape->refusal.empty()) {
                if (auto r = pass(v, shape->refusal); !r) return std::unexpected(r.error());
                continue;
            }
            slots = shape->slots;
        }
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
        if (!is_text_attribute(*title)) return tev_helper::fail("No grid name found");
        grid.name = (*title)->text;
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
