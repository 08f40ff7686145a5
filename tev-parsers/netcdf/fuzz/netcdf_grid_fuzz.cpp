// Fuzz target: small netCDF-4 grid files built from the input's choices
// through netCDF-C, then listed and read. The input picks the axis lengths
// (0 to 4, or, declared only, up to 2^31 with nothing but two coordinate
// values written) and coordinate values, whether the vertical axis is "z"
// or "t" and counts downwards, the fields' dimension order, their stored
// types, values, missing values, packing (scale_factor, add_offset) and
// valid ranges, and whether the file has a title.
//
// Checked besides "no crash, no sanitizer report": a read either fails with
// an error or gives one voxet whose columns hold one value per sample, and
// the header lists those columns in their types; a streamed read in bands
// of a few values (which copies contiguous floats from the file itself)
// fails or gives the same values.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <type_traits>
#include <span>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <netcdf.h>

#include "../../../fuzz/fuzz_target.hpp"
#include "../../../fuzz/scratch_dir.hpp"
#include "tev_hdf5/hdf5.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"

namespace netcdf_grid_fuzz {

namespace {

const std::filesystem::path& grid_dir() {
    static ferrox_fuzz::ScratchDir dir("netcdf-grid");
    return dir.path();
}

struct Bytes {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
    std::uint8_t take() { return pos < size ? data[pos++] : 0; }
};

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void build(const std::filesystem::path& path, Bytes& in) {
    auto guard = tev_hdf5::lock_library();
    int nc = 0;
    if (nc_create(path.c_str(), NC_NETCDF4 | NC_CLOBBER, &nc) != NC_NOERR) return;
    const std::uint8_t flags = in.take();
    const char* names[3] = {"x", "y", (flags & 1) != 0 ? "t" : "z"};
    int dims[3];
    std::size_t lengths[3];
    int coordinates[3];
    // Declared grids: extents no written value backs, as a hostile header
    // declares them (the unwritten chunks read as fill).
    const bool declared = (flags & 8) != 0;
    for (int a = 0; a < 3; ++a) {
        const std::uint8_t b = in.take();
        lengths[a] = declared ? std::size_t{1} << (b % 32) : b % 5;
        nc_def_dim(nc, names[a], lengths[a], &dims[a]);
        nc_def_var(nc, names[a], NC_DOUBLE, 1, &dims[a], &coordinates[a]);
        // A contiguous coordinate variable of a declared extent would be
        // allocated and filled whole (up to 16 GiB a run); chunked, only the
        // chunk of its two written values is stored.
        if (declared) {
            const std::size_t chunk = std::min<std::size_t>(lengths[a], 128);
            nc_def_var_chunking(nc, coordinates[a], NC_CHUNKED, &chunk);
        }
    }
    if ((flags & 2) != 0) nc_put_att_text(nc, coordinates[2], "positive", 4, "down");
    if ((flags & 4) != 0) nc_put_att_text(nc, NC_GLOBAL, "title", 4, "grid");
    static const int orders[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {2, 1, 0}, {1, 2, 0}, {2, 0, 1}};
    const int* order = orders[in.take() % 6];
    const int field_count = in.take() % 3;
    static const nc_type types[] = {NC_DOUBLE, NC_FLOAT, NC_INT, NC_SHORT, NC_UBYTE, NC_INT64, NC_UINT64, NC_STRING};
    std::vector<int> fields;
    std::vector<nc_type> field_types;
    for (int f = 0; f < field_count; ++f) {
        const nc_type t = types[in.take() % 8];
        const int field_dims[3] = {dims[order[0]], dims[order[1]], dims[order[2]]};
        int id = 0;
        const std::string name = "f" + std::to_string(f);
        if (nc_def_var(nc, name.c_str(), t, 3, field_dims, &id) != NC_NOERR) continue;
        if (declared) {
            // Chunks of at most 2^20 values, so the file stays small.
            std::size_t chunks[3];
            for (int d = 0; d < 3; ++d) chunks[d] = std::min<std::size_t>(lengths[order[d]], 128);
            if (t != NC_STRING) nc_def_var_chunking(nc, id, NC_CHUNKED, chunks);
        }
        // The coding byte: bit 0 a missing value (from the next byte), bit 1
        // a scale_factor, bit 2 an add_offset (both from its upper bits, in
        // Float32 with bit 7), bit 3 a valid_range in the field's own type.
        const std::uint8_t coding = in.take();
        if ((coding & 1) != 0 && t != NC_STRING) {
            const double missing = static_cast<double>(in.take() % 4);
            nc_put_att_double(nc, id, "missing_value", t == NC_FLOAT ? NC_FLOAT : NC_DOUBLE, 1, &missing);
        }
        if (t != NC_STRING) {
            const nc_type packing = (coding & 0x80) != 0 ? NC_FLOAT : NC_DOUBLE;
            if ((coding & 2) != 0) {
                const double scale = 0.25 * static_cast<double>(1 + ((coding >> 4) & 3));
                nc_put_att_double(nc, id, "scale_factor", packing, 1, &scale);
            }
            if ((coding & 4) != 0) {
                const double offset = static_cast<double>((coding >> 5) & 3) - 1.5;
                nc_put_att_double(nc, id, "add_offset", packing, 1, &offset);
            }
            if ((coding & 8) != 0) {
                const double range[2] = {1, 6};
                nc_put_att_double(nc, id, "valid_range", t, 2, range);
            }
        }
        fields.push_back(id);
        field_types.push_back(t);
    }
    for (int a = 0; a < 3; ++a) {
        std::vector<double> values(declared ? std::min<std::size_t>(lengths[a], 2) : lengths[a]);
        for (auto& v : values) v = static_cast<double>(static_cast<std::int8_t>(in.take()));
        const std::size_t start = 0;
        const std::size_t count = values.size();
        if (!values.empty()) nc_put_vara_double(nc, coordinates[a], &start, &count, values.data());
    }
    if (declared) {
        nc_close(nc);
        return;
    }
    const std::size_t cells = lengths[0] * lengths[1] * lengths[2];
    for (std::size_t f = 0; f < fields.size(); ++f) {
        if (field_types[f] == NC_STRING || cells == 0) continue;
        std::vector<double> values(cells);
        for (auto& v : values) v = static_cast<double>(in.take() % 8);
        nc_put_var_double(nc, fields[f], values.data());
    }
    nc_close(nc);
}

// A streamed sink keeping each field's values in push order as text.
struct KeepingSink {
    std::vector<std::string> fields;
    asio::awaitable<tev_helper::Result<void>> open(const tev_parsers::netcdf::PreparedGrid& grid) {
        fields.assign(grid.fields.size(), {});
        co_return tev_helper::Result<void>{};
    }
    template <class V>
    asio::awaitable<tev_helper::Result<void>> push_row(std::size_t k, std::span<const std::optional<V>> row) {
        for (const auto& v : row) fields.at(k) += v ? std::to_string(static_cast<double>(*v)) + " " : "_ ";
        co_return tev_helper::Result<void>{};
    }
};

std::string column_text(const tev_geometry::Property& p) {
    std::string out;
    for (std::size_t i = 0; i < p.len(); ++i) {
        std::visit(
            [&](const auto& v) {
                using O = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<O, std::optional<std::int64_t>> || std::is_same_v<O, std::optional<double>> ||
                              std::is_same_v<O, std::optional<float>>) {
                    out += v ? std::to_string(static_cast<double>(*v)) + " " : "_ ";
                }
            },
            tev_geometry::value_at(p, i).value);
    }
    return out;
}

} // namespace

int test_one_input(const std::uint8_t* data, std::size_t size) {
    Bytes in{data, size};
    build(grid_dir() / "grid.nc", in);
    (void)tev_parsers::netcdf::read_model_info(grid_dir(), "grid.nc");
    auto grid = tev_parsers::netcdf::prepare_grid(grid_dir(), "grid.nc");
    if (!grid) return 0;
    tev_parsers::netcdf::MemoryGridRowSink sink;
    asio::io_context io;
    auto f = asio::co_spawn(io, tev_parsers::netcdf::read_grid(*grid, sink), asio::use_future);
    io.run();
    if (!f.get()) return 0;
    const auto g = sink.take();
    check(g.parts.size() == 1);
    const auto* voxet = g.parts[0].get_if<tev_geometry::GeometryKind::Voxet>();
    check(voxet != nullptr);
    const auto count = voxet->bounds.count();
    check(count.has_value());
    for (const auto& p : voxet->metadata.properties) check(p.len() == *count);
    // The header lists the columns the read gives, in their types (a packed
    // field is Float64 in both).
    const auto headers = tev_parsers::netcdf::read_model_info(grid_dir(), "grid.nc");
    check(headers.has_value() && headers->size() == 1);
    const auto& listed = headers->front().properties;
    check(listed.size() == voxet->metadata.properties.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        check(listed[i].name == voxet->metadata.properties[i].name());
        check(tev_parsers::to_property_type(listed[i].type) == voxet->metadata.properties[i].type());
    }
    auto streamed = tev_parsers::netcdf::prepare_grid(grid_dir(), "grid.nc");
    check(streamed.has_value());
    streamed->read_budget = 64;
    KeepingSink keeping;
    asio::io_context io2;
    auto done = asio::co_spawn(io2, tev_parsers::netcdf::read_grid(*streamed, keeping), asio::use_future);
    io2.run();
    if (!done.get()) return 0;
    check(keeping.fields.size() == voxet->metadata.properties.size());
    for (std::size_t i = 0; i < keeping.fields.size(); ++i) {
        check(keeping.fields[i] == column_text(voxet->metadata.properties[i]));
    }
    return 0;
}

} // namespace netcdf_grid_fuzz

FERROX_FUZZ_TARGET(netcdf_grid, netcdf_grid_fuzz::test_one_input);
