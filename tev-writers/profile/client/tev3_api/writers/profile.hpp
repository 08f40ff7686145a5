#pragma once

// The composite profile writer in the client: its options (a writer for the position
// line and one per sub-feature kind), its descriptor and its download form.

#include "tev3_api/feature_api/writer_record.hpp"
#include <vector>
#include "tev3_api/parser_api/types.hpp"
#include "tev_writers/gdal_layer_options.hpp"
#include "tev_writers/profile/subfeature_kind.hpp"

namespace tev3_api::writers::profile {
Result<Writer> build(const WriterBuild& build);
// A feature that is no profile is refused from its header, before its data
// is fetched.
Result<DownloadWriter> download(const WriterConstructionArgs& args);
}  // namespace tev3_api::writers::profile

namespace tev3_api::feature_api::writer_options {

// One sub-feature kind of a composite profile and the writer of its parts.
// The options are shared and never changed after construction.
struct ProfileSubfeatureWriterOption {
    // A kind's text, or the entry of the additional lines.
    tev_writers::profile::SubfeatureKindName kind;
    std::shared_ptr<const WriterOptions> writer_options;
    parser_api::types::CoordinateSpace coordinate_space = parser_api::types::CoordinateSpace::Paper2d;
    // How the kind's layer is made when its writer appends it to the
    // position line's GeoPackage; other writers ignore it.
    std::optional<tev_writers::GdalLayerOptions> layer_options;
};
struct CompositeProfileWriterOptions {
    std::shared_ptr<const WriterOptions> position_line_writer;
    std::optional<std::string> position_line_kind_name;
    std::vector<ProfileSubfeatureWriterOption> subfeature_writers;
};

template <>
inline constexpr WriterDescriptor writer_descriptor<CompositeProfileWriterOptions>{
    .name = "CompositeProfileWriter",
    .title = "composite profile",
    .srs = {SrsPolicy::Tolerant},
    .places_parts_itself = true,
    .construct = &writers::profile::build,
    .download = &writers::profile::download};

}  // namespace tev3_api::feature_api::writer_options
