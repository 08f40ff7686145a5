#pragma once

// What the three parts of the netCDF reader share: the library lock and the
// variables and dimensions of a file as the library names them.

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

} // namespace tev_parsers::netcdf::netcdf_reader_detail
