#pragma once

// The STL writer in the client: its options and its descriptor.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::stl {
Result<Writer> build(const WriterBuild& build);
}  // namespace tev3_api::writers::stl

namespace tev3_api::feature_api::writer_options {

struct StlOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<StlOptions>{
    .name = "Stl",
    .title = "STL",
    .srs = {SrsPolicy::NotUsed},
    .construct = &writers::stl::build};

}  // namespace tev3_api::feature_api::writer_options
