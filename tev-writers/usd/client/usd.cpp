/*
 * Connects the client's writer factory to the USD writer, ignoring the build settings.
 */
#include "tev3_api/writers/usd.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/usd.hpp"

namespace tev3_api::writers::usd {

Result<Writer> build(const WriterBuild&) { return tev_writers::usd::boxed_usd_writer(); }

}  // namespace tev3_api::writers::usd
