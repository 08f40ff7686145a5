/*
 * Ties the SFS and SFS+ option types to compile-time descriptors, whose `construct` pointer leads
 * to the matching build function.
 */
#pragma once

// The SFS and SFS+ writers in the client: their options and descriptors.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::sfs {
Result<Writer> build_sfs(const WriterBuild& build);
Result<Writer> build_sfs_plus(const WriterBuild& build);
}  // namespace tev3_api::writers::sfs

namespace tev3_api::feature_api::writer_options {

// Empty on purpose of use: the types carry no settings and act as keys that select a
// `writer_descriptor` specialization.
struct SfsOptions {};
struct SfsPlusOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<SfsOptions>{
    .name = "Sfs",
    .title = "SFS",
    .srs = {SrsPolicy::NotUsed},
    .writes_by_record = true,
    .construct = &writers::sfs::build_sfs};
template <>
inline constexpr WriterDescriptor writer_descriptor<SfsPlusOptions>{
    .name = "SfsPlus",
    .title = "SFS+",
    .srs = {SrsPolicy::NotUsed},
    .writes_by_record = true,
    .construct = &writers::sfs::build_sfs_plus};

}  // namespace tev3_api::feature_api::writer_options
