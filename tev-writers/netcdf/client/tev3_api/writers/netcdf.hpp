#pragma once

// The netCDF writer in the client: its options, its descriptor and its download form.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::netcdf {
Result<Writer> build(const WriterBuild& build);
Result<DownloadWriter> download(const WriterConstructionArgs& args);
}  // namespace tev3_api::writers::netcdf

namespace tev3_api::feature_api::writer_options {

struct NetcdfOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<NetcdfOptions>{
    .name = "Netcdf",
    .title = "netCDF",
    .srs = {SrsPolicy::Optional},
    .construct = &writers::netcdf::build,
    .download = &writers::netcdf::download};

}  // namespace tev3_api::feature_api::writer_options
