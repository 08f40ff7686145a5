#pragma once

// The web-viewer writer in the client: its options and its descriptor.

#include "tev3_api/feature_api/writer_record.hpp"
#include <map>
#include <vector>

namespace tev3_api::writers::tev_web {
Result<Writer> build(const WriterBuild& build);
}  // namespace tev3_api::writers::tev_web

namespace tev3_api::feature_api::writer_options {

// Switches of the web-viewer output, by name.
struct TevWebFeatureFlags {
    std::vector<std::string> enabled;
};
struct TevWebOptions {
    std::optional<std::map<std::string, std::string>> uvw_slice_config;
    std::string position_line_kind_name;
    std::optional<std::int64_t> default_surface_sections_count;
    TevWebFeatureFlags feature_flags;
};

template <>
inline constexpr WriterDescriptor writer_descriptor<TevWebOptions>{
    .name = "TevWeb",
    .title = "web viewer",
    .srs = {SrsPolicy::Optional},
    .texture = TextureUse::Referenced,
    .construct = &writers::tev_web::build};

}  // namespace tev3_api::feature_api::writer_options
