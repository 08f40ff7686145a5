#pragma once

// What a download keeps of its stream's header for the rest of the
// download: the header itself, its summary, the common data of the geometry
// being built, and the receiving end of the caller's channel (shared, under
// a lock). The channel's item type is the caller's.

#include <memory>
#include <mutex>
#include <string>

#include "geometry_stream.pb.h"
#include "tev_geometry/common.hpp"
#include "tev_helper/log.hpp"
#include "tev_network/convert_helper.hpp"

namespace tev_network::receiving_geometry {

struct HeaderSummary {
    std::string name;
    tev_geometry::AttributeList attributes;
    // (0, 0, 0) when the header has none.
    tev_geometry::Point origin;
    bool temporal_z_axis = false;
};

// The header's name, attributes (in order; an attribute without a value,
// or with one the client cannot hold, is NotSet), origin and time flag.
inline HeaderSummary header_summary(::LoadFeatureStream::Header copy) {
    HeaderSummary s;
    s.name = std::move(*copy.mutable_name());
    for (auto& a : *copy.mutable_feature_attribute_values()) {
        auto e = convert_helper::attribute_entry_from_proto(a);
        if (e) {
            s.attributes.push_back(std::move(*e));
        } else {
            TEV_WARN("tev_network::receiving_geometry", "Attribute value the client cannot hold: not set");
            s.attributes.emplace_back(tev_geometry::ObjectAttributeKey::from_stored_name(a.name()),
                                      tev_geometry::ObjectAttributeValue{});
        }
    }
    if (copy.has_origin()) s.origin = {copy.origin().x(), copy.origin().y(), copy.origin().z()};
    s.temporal_z_axis = copy.temporal_z_axis();
    return s;
}

template <typename Receiver>
struct ReceiveContext {
    struct Shared {
        std::mutex mutex;
        Receiver receiver;
        explicit Shared(Receiver r) : receiver(std::move(r)) {}
    };

    ::LoadFeatureStream::Header header;
    HeaderSummary summary;
    tev_geometry::CommonData common;
    std::shared_ptr<Shared> receiver;

    // Never fails. The header, the summary and the common data each hold
    // their own copy of the name and attributes; the common data starts
    // without property columns.
    static ReceiveContext create(::LoadFeatureStream::Header header, Receiver receiver) {
        auto summary = header_summary(header);
        tev_geometry::CommonData common{summary.name, {}, summary.origin, summary.attributes, summary.temporal_z_axis};
        return ReceiveContext{std::move(header), std::move(summary), std::move(common),
                              std::make_shared<Shared>(std::move(receiver))};
    }
};

} // namespace tev_network::receiving_geometry
