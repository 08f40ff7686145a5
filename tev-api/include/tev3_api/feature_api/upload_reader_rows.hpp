#pragma once

// The reader factory's upload forms: the readers that stream what they read
// into the upload of a new feature or of an update. Include this beside
// boxed_parser_helper.hpp where the upload engine is linked
// (tev_network_sending_geometry), then build with
//
//   construct_parser_for<UploadSink>(format, options, temporal_z_axis)
//
// where UploadSink is the writers' FeatureTransfer over the engine's
// UploadClient of the create or the update family.

#include <memory>
#include <utility>
#include <vector>

#include "tev3_api/feature_api/boxed_parser_helper.hpp"
#include "tev_network/sending_geometry/gocad_upload.hpp"
#include "tev_network/sending_geometry/isatis_upload.hpp"
#include "tev_network/sending_geometry/sfs_upload.hpp"
#include "tev_network/sending_geometry/vtk_upload.hpp"

namespace tev3_api::feature_api::boxed_parser_helper {

template <typename Family, typename Request, typename Handle>
struct ReaderRows<tev_writers::FeatureTransfer<tev_network::sending_geometry::UploadClient<Family>, Request, Handle>> {
    using Sink = tev_writers::FeatureTransfer<tev_network::sending_geometry::UploadClient<Family>, Request, Handle>;
    template <tev_parsers::sfs::SfsReadMode Mode>
    using Reader = tev_network::sending_geometry::SfsUploadParser<Family, Request, Handle, Mode>;

    static tev_parsers::BoxedParser<Sink> sfs(ReaderInputs in) {
        return std::make_unique<const Reader<tev_parsers::sfs::SfsReadMode::Sfs>>(std::move(in.requests));
    }
    static tev_parsers::BoxedParser<Sink> sfs_plus(ReaderInputs in) {
        return std::make_unique<const Reader<tev_parsers::sfs::SfsReadMode::Sfsp>>(std::move(in.requests));
    }
    static tev_parsers::BoxedParser<Sink> isatis(ReaderInputs in) {
        return std::make_unique<const tev_network::sending_geometry::IsatisUploadParser<Family, Request, Handle>>(
            std::move(in.requests));
    }
    static tev_parsers::BoxedParser<Sink> gocad(ReaderInputs in) {
        return std::make_unique<const tev_network::sending_geometry::GocadUploadParser<Family, Request, Handle>>(
            gocad_options(std::move(in)));
    }
    static tev_parsers::BoxedParser<Sink> vtk(ReaderInputs) {
        return std::make_unique<const tev_network::sending_geometry::VtkUploadParser<Family, Request, Handle>>();
    }
};

} // namespace tev3_api::feature_api::boxed_parser_helper
