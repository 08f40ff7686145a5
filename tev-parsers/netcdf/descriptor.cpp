// The netCDF grid reader's formats as the registry sees them (compiled into the
// client, tev3_api/formats/registry.hpp).

#include <memory>
#include <utility>

#include "tev3_api/formats/registry.hpp"
#include "tev_parsers/netcdf/netcdf.hpp"
#include "tev_parsers/netcdf/upload.hpp"

namespace tev3_api::formats::netcdf_format {

namespace {

using tev_parsers::ReaderGeometryKind;
namespace fs = std::filesystem;

// Offers one reader for the NETCDF format through three captureless callbacks: listing headers,
// building the in-memory parser and building the upload form. The requested geometry kind and the
// reader inputs are ignored by all that receive them.
constexpr ReaderDescriptor kReaders[] = {
    {.format = FileFormat::NETCDF,
     .headers =
         [](ReaderGeometryKind /*requested*/, const fs::path& directory, const std::string& file_name) {
             return tev_parsers::netcdf::read_model_info(directory, file_name);
         },
     .memory = [](ReaderInputs) -> tev_parsers::BoxedParser<tev_parsers::MemorySink> { return std::make_unique<const tev_parsers::netcdf::NetcdfParser>(); },
     .upload = [](ReaderInputs) -> tev_parsers::UploadForm {
         // Building the form reads nothing; the file is named only when the returned function is
         // called.
         return [](tev_parsers::UploadTarget& target, fs::path dir, std::string file, std::uint64_t* values) {
             return tev_parsers::netcdf::upload(target, std::move(dir), std::move(file), values);
         };
     }},
};

} // namespace

} // namespace tev3_api::formats::netcdf_format

namespace tev3_api::formats {

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const ReaderDescriptor> netcdf_readers() { return netcdf_format::kReaders; }

} // namespace tev3_api::formats
