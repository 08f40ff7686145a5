// The netCDF grid reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"

namespace tev3_api::formats::netcdf_format {

namespace {

using tev_parsers::ReaderGeometryKind;
using Row = feature_api::boxed_parser_helper::ReaderRow;
namespace fs = std::filesystem;

// The files beyond the memory budget that the reader-bounds table makes
// and reads.
// Beyond the first: one stored chunk far larger than its grid.
constexpr HostileForm kNetcdfForms[] = {{.form = "netcdf"}, {.form = "netcdf_chunk"}};

constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::NETCDF,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::netcdf::read_model_info(directory, file_name);
         },
     .reader = Row::Netcdf,
     .hostile_forms = kNetcdfForms},
};

} // namespace

} // namespace tev3_api::formats::netcdf_format

namespace tev3_api::formats {

std::span<const ReaderDescriptor> netcdf_readers() { return netcdf_format::kReaders; }

} // namespace tev3_api::formats
