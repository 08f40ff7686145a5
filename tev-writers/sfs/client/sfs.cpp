/*
 * Hands the client the boxed SFS and SFS+ writers; the build argument is ignored, as neither takes
 * options.
 */
#include "tev3_api/writers/sfs.hpp"

#include "tev3_api/feature_api/writer_build.hpp"
#include "tev_writers/sfs.hpp"

namespace tev3_api::writers::sfs {

Result<Writer> build_sfs(const WriterBuild&) { return tev_writers::sfs::boxed_sfs_writer(); }
Result<Writer> build_sfs_plus(const WriterBuild&) { return tev_writers::sfs::boxed_sfs_plus_writer(); }

}  // namespace tev3_api::writers::sfs
