// The .proto files of the protocol, and a reference into each generated
// file so that the linker keeps it (descriptors register themselves only
// when their object file is linked in from the static library).
#pragma once

#include <string_view>
#include <vector>

#include "colormap.pb.h"
#include "common.pb.h"
#include "enums.pb.h"
#include "feature.pb.h"
#include "feature_class.pb.h"
#include "geometry_buffers.pb.h"
#include "geometry_stream.pb.h"
#include "moma.pb.h"
#include "network.pb.h"
#include "query_filter.pb.h"
#include "srs.pb.h"
#include "texture.pb.h"

namespace tev_network_test {

struct ProtoFile {
    std::string_view name;
    const google::protobuf::internal::DescriptorTable* anchor;
};

inline const std::vector<ProtoFile>& proto_files() {
    static const std::vector<ProtoFile> files{
        {"colormap.proto", &descriptor_table_colormap_2eproto},
        {"common.proto", &descriptor_table_common_2eproto},
        {"enums.proto", &descriptor_table_enums_2eproto},
        {"feature.proto", &descriptor_table_feature_2eproto},
        {"feature_class.proto", &descriptor_table_feature_5fclass_2eproto},
        {"moma.proto", &descriptor_table_moma_2eproto},
        {"network.proto", &descriptor_table_network_2eproto},
        {"query_filter.proto", &descriptor_table_query_5ffilter_2eproto},
        {"srs.proto", &descriptor_table_srs_2eproto},
        {"geometry_buffers.proto", &descriptor_table_geometry_5fbuffers_2eproto},
        {"geometry_stream.proto", &descriptor_table_geometry_5fstream_2eproto},
        {"texture.proto", &descriptor_table_texture_2eproto},
    };
    return files;
}

}  // namespace tev_network_test
