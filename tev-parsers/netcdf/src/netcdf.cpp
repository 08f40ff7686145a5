/*
 * Reads a netCDF file that holds a regular three-dimensional grid and turns it into a named,
 * placed grid with one column per numeric field. NcFile owns the library handle, and the calls
 * that touch a file run one at a time through locked. prepare_grid opens the file, finds the axes,
 * works out origin and orientation and settles a single dimension order; read_plane relies on that
 * order to fetch one slice and transpose it. read_model_info answers from metadata alone, without
 * reading field values. NetcdfParser::parse runs the full path: prepare, stream into a
 * MemoryGridRowSink, close the file, then take the collected geometry.
 */
#include "tev_parsers/netcdf/netcdf.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <netcdf.h>

#include "tev_geometry/collection.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_parsers::netcdf {
namespace netcdf_reader_detail {

// Runs one library call under the process-wide lock.
template <class F>
int locked(F&& f) {
    // The guard lives until the return value of f has been computed, so the lock covers the whole
    // call. Two successive locked calls are separate: another thread may use the library between
    // them.
    auto guard = tev_hdf5::lock_library();
    return f();
}

// Covers the signed and unsigned widths from 8 to 64 bits. NC_CHAR is left out, so character data
// is treated as text in attributes and is no value field.
bool is_integer_type(nc_type t) {
    switch (t) {
    case NC_BYTE:
    case NC_UBYTE:
    case NC_SHORT:
    case NC_USHORT:
    case NC_INT:
    case NC_UINT:
    case NC_INT64:
    case NC_UINT64: return true;
    default: return false;
    }
}

// The defaults, id -1 and NC_NAT, mark an entry not filled from a file yet. dims holds dimension
// ids in the file's order, slowest varying first, and dimension() turns an id into a name and
// length.
struct VariableInfo {
    int id = -1;
    std::string name;
    nc_type type = NC_NAT;
    std::vector<int> dims;
};

// Asks for the number of dimensions first, because nc_inq_var writes that many ids into the buffer
// it is given and has no argument for the buffer's size.
tev_helper::Result<VariableInfo> variable_info(const NcFile& file, int varid) {
    VariableInfo v;
    v.id = varid;
    // NC_MAX_NAME does not count the terminating zero, hence the extra byte.
    char name[NC_MAX_NAME + 1] = {};
    int ndims = 0;
    int status = locked([&] { return nc_inq_varndims(file.id(), varid, &ndims); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variable"));
    v.dims.assign(static_cast<std::size_t>(std::max(ndims, 0)), 0);
    status = locked([&] { return nc_inq_var(file.id(), varid, name, &v.type, nullptr, v.dims.data(), nullptr); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variable"));
    v.name = name;
    return v;
}

// Calls nc_inq_varids twice: with a null array it reports the count, and with a buffer of that
// size it fills in the ids. One variable that cannot be described fails the whole list.
tev_helper::Result<std::vector<VariableInfo>> all_variables(const NcFile& file) {
    int count = 0;
    int status = locked([&] { return nc_inq_varids(file.id(), &count, nullptr); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variables"));
    std::vector<int> ids(static_cast<std::size_t>(count));
    status = locked([&] { return nc_inq_varids(file.id(), &count, ids.data()); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Variables"));
    std::vector<VariableInfo> out;
    for (int id : ids) {
        auto v = variable_info(file, id);
        if (!v) return std::unexpected(std::move(v).error());
        out.push_back(std::move(*v));
    }
    return out;
}

// Separates absence from failure: NC_ENOTVAR gives an empty optional inside a successful result,
// while other statuses become errors. Callers therefore test the result first and the optional
// second.
tev_helper::Result<std::optional<VariableInfo>> find_variable(const NcFile& file, const char* name) {
    int id = -1;
    const int status = locked([&] { return nc_inq_varid(file.id(), name, &id); });
    if (status == NC_ENOTVAR) return std::nullopt;
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Variable {}", name)));
    auto v = variable_info(file, id);
    if (!v) return std::unexpected(std::move(v).error());
    return std::optional<VariableInfo>(std::move(*v));
}

tev_helper::Result<std::pair<std::string, std::uint64_t>> dimension(const NcFile& file, int dimid) {
    char name[NC_MAX_NAME + 1] = {};
    std::size_t len = 0;
    const int status = locked([&] { return nc_inq_dim(file.id(), dimid, name, &len); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, "Dimension"));
    return std::pair<std::string, std::uint64_t>{name, len};
}

// False for an absent attribute as well as for one of another kind, so callers that must tell
// these apart check for presence first.
bool is_text_attribute(const std::optional<AttributeValue>& a) {
    return a && a->kind == AttributeValue::Kind::Text;
}

// The first two values of a coordinate variable (fewer when it has fewer).
tev_helper::Result<std::vector<double>> first_values(const NcFile& file, const VariableInfo& v, std::uint64_t n) {
    // Two values are enough to derive an origin and a step. The cap at n keeps the request inside
    // the variable: a length of 1 reads one value, and 0 returns before the library is called.
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(n, 2));
    std::vector<double> out(count);
    if (count == 0) return out;
    const std::size_t start = 0;
    const int status = locked([&] { return nc_get_vara_double(file.id(), v.id, &start, &count, out.data()); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Variable {}", v.name)));
    return out;
}

// Compared by exact, case-sensitive equality in auxiliary_placement to tell the latitude array
// from the longitude array.
const char* const kLatitudeUnits[] = {"degrees_north", "degree_north", "degree_N", "degrees_N", "degreeN", "degreesN"};

// One value of a two-dimensional coordinate array at (a, b).
tev_helper::Result<double> value_at(const NcFile& file, const VariableInfo& v, std::size_t a, std::size_t b) {
    // start and count need one entry per dimension of the variable, so v must have exactly two
    // dimensions. coordinate_axis_vectors checks this before it calls here.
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
    // The names are kept in storage order, because the array may be laid out as (x, y) or (y, x)
    // and the steps have to be assigned accordingly.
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
    // d0 is the change along the array's first dimension and d1 along its second. For an array
    // over (y, x) with 50 at (0,0), 51 at (1,0) and 50.25 at (0,1), d0 is 1 and d1 is 0.25, so the
    // result is {50, 0.25, 1}: x step before y step.
    const double d0 = *c10 - *c00;
    const double d1 = *c01 - *c00;
    if (names[0] == "x") return std::array<double, 3>{*c00, d0, d1};
    return std::array<double, 3>{*c00, d1, d0};
}

// Splits at runs of ASCII whitespace and yields no empty words: "  lon  lat " gives {"lon",
// "lat"}, and blank text gives an empty list.
std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < text.size()) {
        while (i < text.size() && space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !space(text[j])) ++j;
        // j equals i only when trailing whitespace has brought the scan to the end, and then there
        // is no word to add.
        if (j > i) out.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// The grid's placement by longitude/latitude arrays named in the fields'
// "coordinates" attributes.
tev_helper::Result<std::pair<tev_geometry::Point, std::array<tev_geometry::Vec3, 2>>> auxiliary_placement(
    const NcFile& file, const std::vector<VariableInfo>& variables) {
    // Gathers the attribute from the three-dimensional variables, skipping those without it. One
    // that is present but not text is an error.
    std::vector<std::string> texts;
    for (const auto& v : variables) {
        if (v.dims.size() != 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (!*a) continue;
        if (!is_text_attribute(*a)) return tev_helper::fail("`coordinates` attribute should be a string");
        texts.push_back((*a)->text);
    }
    if (texts.empty()) return tev_helper::fail("`coordinates` attribute should reference two variables");
    const auto first = words_of(texts[0]);
    if (first.size() != 2) return tev_helper::fail("`coordinates` attribute should reference two variables");
    // The fields share one grid, so their attributes must name the same pair. The order is free:
    // "lon lat" and "lat lon" agree, but "lon lat" and "lon2 lat2" do not.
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
    // Only the first named variable's units are examined; the second takes whichever role is left.
    // If the first has units outside the latitude list, it is taken as longitude.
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
    // The first letter is the world component and the second the grid direction: yx is the
    // latitude change for one step along x. If that step changes longitude by 0.5 and latitude by
    // 0.1, the grid's x vector is (0.5, 0.1, 0), which is how a rotated grid is expressed.
    const auto [oy, yx, yy] = *y;
    const auto [ox, xx, xy] = *x;
    return std::pair<tev_geometry::Point, std::array<tev_geometry::Vec3, 2>>{
        tev_geometry::Point{ox, oy, 0.0},
        {tev_geometry::Vec3{xx, yx, 0.0}, tev_geometry::Vec3{xy, yy, 0.0}}};
}

} // namespace netcdf_reader_detail

using namespace netcdf_reader_detail;  // NOLINT: this file's own helpers

// Puts the library's own text and the numeric status in the message, then attaches what was being
// accessed as context.
tev_helper::Error library_error(int status, std::string_view what) {
    tev_helper::Error e(fmt::format("{} (netCDF status {})", nc_strerror(status), status));
    e.context(std::string(what));
    return e;
}

// Closes the handle held so far before taking over the other one, and sets the source to -1 so
// that its destructor does not close the same id again. The self-assignment test keeps an object
// from closing the handle it is about to keep.
NcFile& NcFile::operator=(NcFile&& other) noexcept {
    if (this != &other) {
        if (id_ >= 0) locked([&] { return nc_close(id_); });
        id_ = other.id_;
        path_ = std::move(other.path_);
        other.id_ = -1;
    }
    return *this;
}

NcFile::~NcFile() {
    // A destructor has no way to report a failed close, so the status is dropped here. Code that
    // needs it calls close() first, after which id_ is -1 and this does nothing.
    if (id_ >= 0) locked([&] { return nc_close(id_); });
}

tev_helper::Result<NcFile> NcFile::open_read(const std::filesystem::path& path) {
    NcFile f;
    const int status = locked([&] { return nc_open(path.c_str(), NC_NOWRITE, &f.id_); });
    if (status != NC_NOERR) {
        // Restores the "nothing open" mark whatever the library left in id_, so that destroying f
        // does not try to close a file that failed to open. create does the same.
        f.id_ = -1;
        return std::unexpected(library_error(status, fmt::format("netCDF file {}", path.string())));
    }
    f.path_ = path;
    return f;
}

tev_helper::Result<NcFile> NcFile::create(const std::filesystem::path& path) {
    NcFile f;
    // The NC_NETCDF4 mode selects the HDF5-based format. NC_NOCLOBBER is not given, so an existing
    // file at this path is overwritten.
    const int status = locked([&] { return nc_create(path.c_str(), NC_NETCDF4, &f.id_); });
    if (status != NC_NOERR) {
        f.id_ = -1;
        return std::unexpected(library_error(status, fmt::format("netCDF file {}", path.string())));
    }
    f.path_ = path;
    return f;
}

tev_helper::Result<void> NcFile::close() {
    if (id_ < 0) return {};
    const int id = id_;
    // Cleared before the library call, so a close that fails is not tried again by the destructor.
    // A second close() finds -1 and succeeds without doing anything.
    id_ = -1;
    const int status = locked([&] { return nc_close(id); });
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("netCDF file {}", path_.string())));
    return {};
}

// Counts values, not bytes: a text attribute is one value however long it is, even when empty.
std::size_t AttributeValue::size() const {
    switch (kind) {
    case Kind::Integer:
    case Kind::UnsignedInteger: return integers.size();
    case Kind::Float: return floats.size();
    case Kind::Text: return 1;
    case Kind::Other: return 0;
    }
    return 0;
}

// Inquires type and length first, then reads through the library's converting getter for that
// family of types. A missing attribute is an empty optional, not an error. Types without a branch
// below, such as NC_STRING, come back as a default-constructed AttributeValue, without an error.
tev_helper::Result<std::optional<AttributeValue>> read_attribute(const NcFile& file, int varid, std::string_view name) {
    const std::string n(name);
    nc_type type = NC_NAT;
    std::size_t len = 0;
    int status = locked([&] { return nc_inq_att(file.id(), varid, n.c_str(), &type, &len); });
    if (status == NC_ENOTATT) return std::nullopt;
    if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
    AttributeValue out;
    if (type == NC_CHAR) {
        out.kind = AttributeValue::Kind::Text;
        std::string bytes(len, '\0');
        status = locked([&] { return nc_get_att_text(file.id(), varid, n.c_str(), bytes.data()); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
        // Text may be stored with its terminator or padding, so it is cut at the first zero byte:
        // "m\0\0" becomes "m". Without a zero byte find returns npos, and min then keeps the full
        // length.
        bytes.resize(std::min(bytes.size(), bytes.find('\0')));
        out.text = tev_helper::utf8_lossy(bytes);
    } else if (type == NC_UINT64) {
        // Has its own branch because the signed getter would report a range error for values above
        // 2^63 - 1.
        out.kind = AttributeValue::Kind::UnsignedInteger;
        std::vector<unsigned long long> v(len);
        status = locked([&] { return nc_get_att_ulonglong(file.id(), varid, n.c_str(), v.data()); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
        // The cast keeps the bits, so a value from 2^63 upwards turns negative: 2^64 - 1 is stored
        // as -1. The UnsignedInteger kind is what lets a reader such as epsg_of recognise this.
        for (auto x : v) out.integers.push_back(static_cast<std::int64_t>(x));
    } else if (is_integer_type(type)) {
        out.kind = AttributeValue::Kind::Integer;
        out.integers.resize(len);
        status = locked([&] { return nc_get_att_longlong(file.id(), varid, n.c_str(), reinterpret_cast<long long*>(out.integers.data())); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
        // These narrower unsigned types fit into a signed 64-bit value unchanged; only the kind
        // records that they were unsigned.
        if (type == NC_UBYTE || type == NC_USHORT || type == NC_UINT) out.kind = AttributeValue::Kind::UnsignedInteger;
    } else if (type == NC_FLOAT || type == NC_DOUBLE) {
        out.kind = AttributeValue::Kind::Float;
        // The values are widened to double in either case, so this flag is what remains of the
        // stored precision.
        out.is_float32 = type == NC_FLOAT;
        out.floats.resize(len);
        status = locked([&] { return nc_get_att_double(file.id(), varid, n.c_str(), out.floats.data()); });
        if (status != NC_NOERR) return std::unexpected(library_error(status, fmt::format("Attribute {}", n)));
    }
    return std::optional<AttributeValue>(std::move(out));
}

// Only single values have a counterpart here: a numeric attribute with several elements, or with
// none, gives nullopt and is left out by read_model_info.
std::optional<tev_geometry::ObjectAttributeValue> object_attribute_value(const AttributeValue& value) {
    switch (value.kind) {
    case AttributeValue::Kind::Integer:
    case AttributeValue::Kind::UnsignedInteger:
        if (value.integers.size() == 1) return value.integers[0];
        return std::nullopt;
    case AttributeValue::Kind::Float:
        if (value.floats.size() == 1) return value.floats[0];
        return std::nullopt;
    case AttributeValue::Kind::Text: return value.text;
    case AttributeValue::Kind::Other: return std::nullopt;
    }
    return std::nullopt;
}

// Follows the same single-value rule, with monostate meaning that no marker is known. The
// alternative chosen matters later: read_plane compares integer fields with an integer marker and
// floating-point fields with a double one.
MissingValue no_data_value(const AttributeValue& value) {
    switch (value.kind) {
    case AttributeValue::Kind::Integer:
    case AttributeValue::Kind::UnsignedInteger:
        if (value.integers.size() == 1) return value.integers[0];
        return std::monostate{};
    case AttributeValue::Kind::Float:
        if (value.floats.size() == 1) return value.floats[0];
        return std::monostate{};
    case AttributeValue::Kind::Text: return value.text;
    case AttributeValue::Kind::Other: return std::monostate{};
    }
    return std::monostate{};
}

// Integer types of every width share Int64, so read_plane needs one integer path. nullopt for
// other types is what keeps character and string variables from being treated as value fields.
std::optional<ParserPropertyType> property_type_of(int nc_type_value) {
    const auto t = static_cast<nc_type>(nc_type_value);
    if (is_integer_type(t)) return ParserPropertyType::Int64;
    if (t == NC_FLOAT) return ParserPropertyType::Float32;
    if (t == NC_DOUBLE) return ParserPropertyType::Float64;
    return std::nullopt;
}

namespace {

// Accepts a single integer or a string of decimal digits with an optional leading plus: 28992,
// "28992" and "+28992" give the same code, while "EPSG:28992", "-1" and an empty string give none.
std::optional<std::uint32_t> epsg_of(const AttributeValue& a) {
    if ((a.kind == AttributeValue::Kind::Integer || a.kind == AttributeValue::Kind::UnsignedInteger) &&
        a.integers.size() == 1) {
        const std::int64_t v = a.integers[0];
        // A negative number of unsigned kind is a wrapped value above 2^63 - 1, far outside the
        // 32-bit range.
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
            // Checked after each digit, so v is at most 2^32 - 1 before the next multiplication
            // and the 64-bit arithmetic cannot overflow however long the text is.
            if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        }
        return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

// Follows the netCDF convention that a coordinate variable is one-dimensional and bears the name
// of its dimension. A dimension that cannot be read counts as "no" here rather than as an error.
bool is_coordinate_variable(const NcFile& file, const VariableInfo& v) {
    if (v.dims.size() != 1) return false;
    auto d = dimension(file, v.dims[0]);
    return d && d->first == v.name;
}

} // namespace

// An explicit epsg attribute on a coordinate variable takes precedence. Failing that, a
// "coordinates" attribute on a three-dimensional variable implies longitude/latitude, reported as
// 4326 with the auxiliary flag that makes prepare_grid call auxiliary_placement. With neither, the
// system stays unset.
tev_helper::Result<SrsInfo> parse_srs(const NcFile& file) {
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    for (const auto& v : *variables) {
        if (!is_coordinate_variable(file, v)) continue;
        auto a = read_attribute(file, v.id, "epsg");
        if (!a) return std::unexpected(std::move(a).error());
        if (!*a) continue;
        if (auto code = epsg_of(**a)) return SrsInfo{code, false};
        // The first epsg attribute found settles the search: if it does not parse, later
        // coordinate variables are not consulted and the "coordinates" test below decides.
        break;
    }
    for (const auto& v : *variables) {
        if (v.dims.size() != 3) continue;
        auto a = read_attribute(file, v.id, "coordinates");
        if (!a) return std::unexpected(std::move(a).error());
        if (*a) return SrsInfo{4326U, true};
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

// Produces exactly one header on success. A text title is required, since it becomes the model's
// name, and problems with the variables or the reference system are errors too, whereas a single
// global attribute that cannot be read or represented is merely skipped.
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
    // Global attributes are addressed by number here, because their names are not known
    // beforehand. The title is among them and so also appears in the attribute list.
    for (int i = 0; i < count; ++i) {
        char name[NC_MAX_NAME + 1] = {};
        status = locked([&] { return nc_inq_attname(file->id(), NC_GLOBAL, i, name); });
        if (status != NC_NOERR) continue;
        auto a = read_attribute(*file, NC_GLOBAL, name);
        if (!a || !*a) continue;
        auto value = object_attribute_value(**a);
        if (!value) continue;
        std::uint8_t kind = 0;
        // The numbers are positions in the ObjectAttributeValue variant, so reordering its
        // alternatives would silently change the kinds reported here.
        switch (value->index()) {
        case 1: kind = static_cast<std::uint8_t>(ReaderAttributeKind::Integer); break;
        case 2: kind = static_cast<std::uint8_t>(ReaderAttributeKind::Float); break;
        default: kind = static_cast<std::uint8_t>(ReaderAttributeKind::String); break;
        }
        header.attributes.push_back(ReaderAttribute{name, std::move(*value), kind});
    }
    auto variables = all_variables(*file);
    if (!variables) return std::unexpected(std::move(variables).error());
    for (const auto& v : *variables) {
        if (v.dims.size() != 3) continue;
        // Uses the same test as prepare_grid, three dimensions and a numeric type, so the
        // properties announced here correspond to the fields that are read later.
        if (auto t = property_type_of(v.type)) header.properties.push_back(ReaderProperty{v.name, 0, *t});
    }
    auto srs = parse_srs(*file);
    if (!srs) return std::unexpected(std::move(srs).error());
    if (srs->epsg) header.srs = HeaderSrs{fmt::format("+init=epsg:{}", *srs->epsg), *srs->epsg};
    header.geometry_kind = ReaderGeometryKind::Voxet;
    std::vector<ModelHeader> out;
    out.push_back(std::move(header));
    return out;
}

// Runs from zero to the extents, which are in the fields' storage order and not necessarily x, y,
// z.
tev_geometry::GridBound PreparedGrid::bounds() const {
    return tev_geometry::GridBound{{0, 0, 0},
                                   {static_cast<std::int64_t>(extents[0]), static_cast<std::int64_t>(extents[1]),
                                    static_cast<std::int64_t>(extents[2])}};
}

// Reads metadata and the first coordinate values, not the fields themselves. The returned grid
// owns the open file, which read_plane uses later; on an early error return the handle is closed
// as the grid is destroyed.
tev_helper::Result<PreparedGrid> prepare_grid(const std::filesystem::path& directory, std::string_view file_name) {
    PreparedGrid grid;
    {
        auto file = open_confined(directory, file_name);
        if (!file) return std::unexpected(std::move(file).error());
        grid.file = std::move(*file);
    }
    const NcFile& file = grid.file;
    // The three axes: x, y, and z or t (a time axis).
    std::array<VariableInfo, 3> axes;
    {
        const char* missing[] = {"No x coordinate found", "No y coordinate found", "No z coordinate found"};
        const char* names[] = {"x", "y", "z"};
        for (std::size_t a = 0; a < 3; ++a) {
            auto v = find_variable(file, names[a]);
            if (!v) return std::unexpected(std::move(v).error());
            // The third axis may be called t instead of z. The time axis is tried only when z is
            // absent, so a file with both is not temporal.
            if (!*v && a == 2) {
                v = find_variable(file, "t");
                if (!v) return std::unexpected(std::move(v).error());
                grid.temporal = v->has_value();
            }
            if (!*v) return tev_helper::fail(missing[a]);
            axes[a] = std::move(**v);
        }
    }
    std::array<std::uint64_t, 3> lengths{};
    std::array<std::string, 3> dim_names;
    for (std::size_t a = 0; a < 3; ++a) {
        if (axes[a].dims.size() != 1) {
            return tev_helper::fail("Expect that there is exactly one dimension for all coordinates");
        }
        auto d = dimension(file, axes[a].dims[0]);
        if (!d) return std::unexpected(std::move(d).error());
        lengths[a] = d->second;
        // Field dimensions are matched against these names below, so a field must use dimensions
        // called like the coordinate variables x, y and z or t.
        dim_names[a] = axes[a].name;
    }
    // The placement: axis-aligned steps, or longitude/latitude arrays.
    auto srs = parse_srs(file);
    if (!srs) return std::unexpected(std::move(srs).error());
    std::array<std::vector<double>, 3> firsts;
    for (std::size_t a = 0; a < 3; ++a) {
        auto v = first_values(file, axes[a], lengths[a]);
        if (!v) return std::unexpected(std::move(v).error());
        firsts[a] = std::move(*v);
    }
    // A vertical axis that counts downwards holds depths.
    {
        auto positive = read_attribute(file, axes[2].id, "positive");
        if (!positive) return std::unexpected(std::move(positive).error());
        // Both values are negated, which flips the origin and the step together: depths 10 and 20
        // become -10 and -20, giving a first position of -10 and a step of -10.
        if (is_text_attribute(*positive) && (*positive)->text == "down") {
            for (auto& z : firsts[2]) z = -z;
        }
    }
    // The step comes from the first two values alone: 100 and 125 give 25. An axis with fewer than
    // two values gets a step of 1, as a zero vector would leave the grid without extent in that
    // direction.
    auto step = [&](std::size_t a) { return firsts[a].size() >= 2 ? firsts[a][1] - firsts[a][0] : 1.0; };
    auto first = [&](std::size_t a) { return firsts[a].empty() ? 0.0 : firsts[a][0]; };
    std::array<tev_geometry::Vec3, 3> world{tev_geometry::Vec3{step(0), 0, 0}, tev_geometry::Vec3{0, step(1), 0},
                                            tev_geometry::Vec3{0, 0, step(2)}};
    tev_geometry::Point origin{first(0), first(1), first(2)};
    auto variables = all_variables(file);
    if (!variables) return std::unexpected(std::move(variables).error());
    // Longitude/latitude arrays replace the horizontal part of the placement only; the vertical
    // origin and step still come from the third axis.
    if (srs->auxiliary) {
        auto placed = auxiliary_placement(file, *variables);
        if (!placed) return std::unexpected(std::move(placed).error());
        origin.x = placed->first.x;
        origin.y = placed->first.y;
        world[0] = placed->second[0];
        world[1] = placed->second[1];
    }
    // Value fields and the order of their dimensions.
    std::optional<std::array<std::size_t, 3>> order;
    // Kept so that a later mismatch in order can name both fields.
    std::string first_field;
    for (const auto& v : *variables) {
        if (v.dims.size() != 3) continue;
        const auto type = property_type_of(v.type);
        if (!type) continue;
        // axis_of[d] says which axis, 0 for x, 1 for y or 2 for z or t, the field's dimension d
        // runs along. A field stored as (z, y, x) gives {2, 1, 0}. The seen flags reject a field
        // that uses one dimension twice.
        std::array<std::size_t, 3> axis_of{};
        std::array<std::uint64_t, 3> field_lengths{};
        std::array<bool, 3> seen{};
        for (std::size_t d = 0; d < 3; ++d) {
            auto dim = dimension(file, v.dims[d]);
            if (!dim) return std::unexpected(std::move(dim).error());
            const auto at = std::find(dim_names.begin(), dim_names.end(), dim->first);
            if (at == dim_names.end() || seen[static_cast<std::size_t>(at - dim_names.begin())]) {
                return tev_helper::fail("Only supports the order X/Y/Z");
            }
            axis_of[d] = static_cast<std::size_t>(at - dim_names.begin());
            seen[axis_of[d]] = true;
            field_lengths[d] = dim->second;
        }
        // The first field fixes the order for the whole grid. Others must match it, because
        // extents, orientation and the plane layout exist once per grid.
        if (!order) {
            order = axis_of;
            first_field = v.name;
        } else if (*order != axis_of) {
            return tev_helper::failf("Value fields \"{}\" and \"{}\" order their dimensions differently", first_field,
                                     v.name);
        }
        // The axis lengths are put into the field's order before comparing: with x, y, z lengths
        // of 4, 3, 2 and axis_of {2, 1, 0} the field has to be 2×3×4.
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
        field.column = to_property_type(*type);
        auto missing = read_attribute(file, v.id, "missing_value");
        // The marker is optional: when the attribute is absent or cannot be read, the field keeps
        // its default and loading goes on.
        if (missing && *missing) field.missing = no_data_value(**missing);
        grid.fields.push_back(std::move(field));
    }
    // Without any value field there is no stored order to follow, so x, y, z is used.
    const auto axis_order = order.value_or(std::array<std::size_t, 3>{0, 1, 2});
    // Extents and world vectors are permuted by the same order, so index d means the field's d-th
    // dimension in both. Changing one without the other would stretch the grid along the wrong
    // directions.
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
    // Columns are appended in the order of grid.fields, so a field and its column share an index.
    // They start empty, carrying only type and name.
    for (const auto& f : grid.fields) {
        grid.columns.push_back(tev_geometry::Property::vertex(tev_geometry::RawProperty::new_empty(f.column, f.name)));
    }
    return grid;
}

namespace netcdf_reader_detail {

// A plane as the library gives it (u slowest) into `out` with u fastest,
// each value marked missing or kept. The copy goes in square tiles so
// that both sides stay in cache: a walk along one side alone would touch a
// new cache line per value on the other.
template <class V, class Raw, class IsMissing>
void transposed_plane(const Raw* values, std::size_t n_u, std::size_t n_v, IsMissing is_missing,
                      std::vector<std::optional<V>>& out) {
    // With n_u = 100 the inner ranges are 0 to 64 and 64 to 100; the min calls above the copy
    // loops shorten the last tile so that no index leaves the plane.
    constexpr std::size_t kTile = 64;
    out.resize(n_u * n_v);
    for (std::size_t jb = 0; jb < n_v; jb += kTile) {
        const std::size_t je = std::min(n_v, jb + kTile);
        for (std::size_t ib = 0; ib < n_u; ib += kTile) {
            const std::size_t ie = std::min(n_u, ib + kTile);
            for (std::size_t j = jb; j < je; ++j) {
                for (std::size_t i = ib; i < ie; ++i) {
                    // The source index has v fastest and the target index u fastest. With n_u = 2
                    // and n_v = 3, the value at i = 1, j = 0 moves from position 3 to position 1.
                    const Raw v = values[i * n_v + j];
                    out[j * n_u + i] = is_missing(v) ? std::optional<V>() : std::optional<V>(static_cast<V>(v));
                }
            }
        }
    }
}

} // namespace netcdf_reader_detail

// Reads the slice at index k of the last stored dimension, so k must be below extents[2]. Only the
// plane vector matching the column type is filled. scratch holds the untransposed values, and
// passing the same buffer again lets its memory be reused from slice to slice.
tev_helper::Result<void> read_plane(const PreparedGrid& grid, const ValueField& field, std::uint64_t k, Plane& plane,
                                    std::vector<unsigned char>& scratch) {
    const auto [n_u, n_v, n_w] = grid.extents;
    const std::size_t n = static_cast<std::size_t>(n_u * n_v);
    const auto nu = static_cast<std::size_t>(n_u);
    const auto nv = static_cast<std::size_t>(n_v);
    // The library orders start and count like the variable's dimensions, which matches extents
    // because prepare_grid took those from the same order.
    const std::size_t start[3] = {0, 0, static_cast<std::size_t>(k)};
    const std::size_t count[3] = {nu, nv, 1};
    const int ncid = grid.file.id();
    auto failed = [&](int status) {
        return std::unexpected(library_error(status, fmt::format("Value field {}", field.name)));
    };
    switch (field.column) {
    case tev_geometry::PropertyType::Integer: {
        scratch.resize(n * sizeof(std::int64_t));
        auto* values = reinterpret_cast<std::int64_t*>(scratch.data());
        int status = NC_NOERR;
        // Unsigned 64-bit values are fetched through the unsigned getter, as the signed one would
        // report only a range error without saying which value was too large.
        if (field.nc_type == NC_UINT64) {
            status = locked([&] {
                return nc_get_vara_ulonglong(ncid, field.varid, start, count, reinterpret_cast<unsigned long long*>(values));
            });
            if (status != NC_NOERR) return failed(status);
            for (std::size_t i = 0; i < n; ++i) {
                // The buffer is viewed as signed, so a set top bit shows as a negative number.
                // 2^63 appears here as the lowest int64 and is cast back so that the message
                // prints 9223372036854775808.
                if (values[i] < 0) {
                    return tev_helper::failf("Value field {} holds {}, more than a 64-bit signed integer holds", field.name,
                                             static_cast<std::uint64_t>(values[i]));
                }
            }
        } else {
            status = locked([&] {
                return nc_get_vara_longlong(ncid, field.varid, start, count, reinterpret_cast<long long*>(values));
            });
            if (status != NC_NOERR) return failed(status);
        }
        // A null pointer means that the marker is absent or not an integer, and then no value is
        // treated as missing.
        const auto* m = std::get_if<std::int64_t>(&field.missing);
        transposed_plane<std::int64_t>(
            values, nu, nv, [m](std::int64_t v) { return m != nullptr && *m == v; }, plane.integers);
        return {};
    }
    case tev_geometry::PropertyType::Float32: {
        scratch.resize(n * sizeof(float));
        auto* values = reinterpret_cast<float*>(scratch.data());
        const int status = locked([&] { return nc_get_vara_float(ncid, field.varid, start, count, values); });
        if (status != NC_NOERR) return failed(status);
        // The marker is held as a double, so the value is widened for the comparison. A marker
        // stored as a 32-bit float was widened in the same way by read_attribute, so equal floats
        // still compare equal.
        const auto* m = std::get_if<double>(&field.missing);
        transposed_plane<float>(
            values, nu, nv, [m](float v) { return m != nullptr && *m == static_cast<double>(v); }, plane.floats);
        return {};
    }
    default: {
        scratch.resize(n * sizeof(double));
        auto* values = reinterpret_cast<double*>(scratch.data());
        const int status = locked([&] { return nc_get_vara_double(ncid, field.varid, start, count, values); });
        if (status != NC_NOERR) return failed(status);
        const auto* m = std::get_if<double>(&field.missing);
        transposed_plane<double>(values, nu, nv, [m](double v) { return m != nullptr && *m == v; }, plane.doubles);
        return {};
    }
    }
}

// Sets up the collector and the single voxet that receives the values. It has to complete
// successfully before values are stored, since voxet_ and bound_ are set only at its end.
asio::awaitable<tev_helper::Result<void>> MemoryGridRowSink::open(const PreparedGrid& grid) {
    tev_geometry::ObjectHeader header{grid.name, {}, grid.origin, grid.temporal};
    collector_.emplace(tev_geometry::SubdividedGeometryCollector::from_object_header(header, grid.columns));
    auto part = collector_->push_voxet_now(grid.bounds(), grid.orientation, std::nullopt, std::nullopt, {}, std::nullopt);
    if (!part) co_return std::unexpected(std::move(part).error());
    voxet_ = *part;
    // The number of values in a complete column: extents of 2, 3 and 4 give 24.
    bound_ = static_cast<std::size_t>(grid.extents[0] * grid.extents[1] * grid.extents[2]);
    co_return tev_helper::Result<void>{};
}

// Dereferences collector_ without a check, so open must have run before this is called.
tev_geometry::ReadableSubdividedGeometry MemoryGridRowSink::take() { return collector_->take(); }

template asio::awaitable<tev_helper::Result<void>> read_grid<MemoryGridRowSink>(PreparedGrid&, MemoryGridRowSink&);

// The unnamed MemorySink argument carries no data and only selects this form of output. Directory
// and file name are taken by value, so the coroutine frame owns them across suspensions.
asio::awaitable<tev_helper::Result<MemorySink::Output>> NetcdfParser::parse(std::filesystem::path input_dir,
                                                                            std::string file_name, MemorySink) const {
    auto grid = prepare_grid(input_dir, file_name);
    if (!grid) co_return std::unexpected(std::move(grid).error());
    // Grid and sink are locals of the coroutine and outlive the awaited read_grid, which takes
    // both by reference.
    MemoryGridRowSink sink;
    auto done = co_await read_grid(*grid, sink);
    if (!done) co_return std::unexpected(std::move(done).error());
    // Closed explicitly, because the destructor would discard a failure that is reported to the
    // caller here. The values are already in the sink by then and do not need the file.
    if (auto closed = grid->file.close(); !closed) co_return std::unexpected(std::move(closed).error());
    co_return sink.take();
}

} // namespace tev_parsers::netcdf
