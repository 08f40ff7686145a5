#pragma once

// What the three parts of the netCDF reader share: the library lock and the
// variables and dimensions of a file as the library names them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <netcdf.h>

#include "tev_hdf5/hdf5.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"

namespace tev_parsers::netcdf::netcdf_reader_detail {

// Runs one library call under the process-wide lock.
template <class F>
int locked(F&& f) {
    auto guard = tev_hdf5::lock_library();
    return f();
}

bool is_integer_type(nc_type t);

struct VariableInfo {
    int id = -1;
    std::string name;
    nc_type type = NC_NAT;
    std::vector<int> dims;
};

tev_helper::Result<VariableInfo> variable_info(const NcFile& file, int varid);
tev_helper::Result<std::vector<VariableInfo>> all_variables(const NcFile& file);
// The variable of that name; none when the file has none.
tev_helper::Result<std::optional<VariableInfo>> find_variable(const NcFile& file, const char* name);
// A dimension's name and length.
tev_helper::Result<std::pair<std::string, std::uint64_t>> dimension(const NcFile& file, int dimid);
bool is_text_attribute(const std::optional<AttributeValue>& a);

// A field's chunk extents, or none on contiguous (or compact) storage.
tev_helper::Result<std::optional<std::array<std::uint64_t, 3>>> chunking_of(const PreparedGrid& grid,
                                                                            const ValueField& field);
// The bytes of one stored value of a field (what its chunks hold decoded).
tev_helper::Result<std::size_t> stored_size(const NcFile& file, int nc_type);
// The decoded bytes of one chunk of a field, none on contiguous storage.
tev_helper::Result<std::uint64_t> chunk_bytes(const PreparedGrid& grid, const ValueField& field);
// Sets the library's cache of a field's decoded chunks to hold at least
// `bytes` (never lowers it), so that a chunk that several reads touch is
// decompressed once.
tev_helper::Result<void> hold_chunks(const PreparedGrid& grid, const ValueField& field, std::uint64_t bytes,
                                     std::uint64_t chunks);

} // namespace tev_parsers::netcdf::netcdf_reader_detail
