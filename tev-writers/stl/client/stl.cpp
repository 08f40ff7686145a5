/*
 * Hands the client the boxed STL writer; the build record is ignored, as there are no options.
 */
#include "tev3_api/writers/stl.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/stl.hpp"

namespace tev3_api::writers::stl {

Result<Writer> build(const WriterBuild&) { return tev_writers::stl::boxed_stl_writer(); }

}  // namespace tev3_api::writers::stl
