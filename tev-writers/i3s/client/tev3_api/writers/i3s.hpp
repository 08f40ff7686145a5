#pragma once

// The I3S writer in the client: its options and its descriptor.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::i3s {
Result<Writer> build(const WriterBuild& build);
}  // namespace tev3_api::writers::i3s

namespace tev3_api::feature_api::writer_options {

struct I3sOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<I3sOptions>{
    .name = "I3S",
    .title = "I3S",
    .srs = {SrsPolicy::Own},
    .transforms_positions = true,
    .construct = &writers::i3s::build};

}  // namespace tev3_api::feature_api::writer_options
