#pragma once

// The reader factory's upload forms: the readers that stream what they read
// into the upload of a new feature or of an update. Include this beside
// boxed_parser_helper.hpp where the upload engine is linked
// (tev_network_sending_geometry), then build with
//
//   construct_parser_for<UploadSink>(format, options, temporal_z_axis)
//
// where UploadSink is the writers' FeatureTransfer over the engine's
// UploadClient of the create or the update family. The form is the one the
// format's descriptor binds (`upload`, in the format's folder); nothing of
// a format is named here.

#include <memory>
#include <utility>

#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev3_api/formats/registry.hpp"
#include "tev_network/sending_geometry/form_parser.hpp"

namespace tev3_api::feature_api::boxed_parser_helper {

template <typename Family, typename Request, typename Handle>
struct ReaderBuild<tev_writers::FeatureTransfer<tev_network::sending_geometry::UploadClient<Family>, Request, Handle>> {
    using Sink = tev_writers::FeatureTransfer<tev_network::sending_geometry::UploadClient<Family>, Request, Handle>;
    // The descriptor's upload form, its options bound, as the parser of the
    // writers' upload entries; it names its reader by the format's name.
    static tev_parsers::BoxedParser<Sink> build(const formats::ReaderDescriptor& reader, ReaderInputs in) {
        if (reader.upload == nullptr) return nullptr;
        return std::make_unique<const tev_network::sending_geometry::FormUploadParser<Family, Request, Handle>>(
            formats::name(reader.format), reader.upload(std::move(in)));
    }
};

} // namespace tev3_api::feature_api::boxed_parser_helper
