#pragma once

// The USD writer in the client: its options and its descriptor.

#include "tev3_api/feature_api/writer_record.hpp"

namespace tev3_api::writers::usd {
Result<Writer> build(const WriterBuild& build);
}  // namespace tev3_api::writers::usd

namespace tev3_api::feature_api::writer_options {

struct UsdOptions {};

template <>
inline constexpr WriterDescriptor writer_descriptor<UsdOptions>{
    .name = "Usd",
    .title = "USD",
    .srs = {SrsPolicy::NotUsed},
    .writes_by_record = true,
    .construct = &writers::usd::build};

}  // namespace tev3_api::feature_api::writer_options
