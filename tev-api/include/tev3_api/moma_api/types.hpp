#pragma once

// Client records of Moma trees.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "moma.pb.h"
#include "tev3_api/feature_class_api/types.hpp"
#include "tev_helper/error.hpp"

namespace tev3_api::moma_api::types {

enum class TargetType : std::uint8_t { Element = 0, Feature = 1, Unknown = 2 };

// The protocol number as the client value; unknown numbers become
// `Unknown` with the warning "Unknown enum variant for TargetType".
TargetType target_type_from_i32(std::int32_t value);

std::string_view name(TargetType v);

struct MomaLink {
    std::int64_t id = 0;
    std::int64_t ref_id = 0;  // the element or feature the link places
    std::int64_t parent_id = 0;
    std::int64_t sibling_rank = 0;
    std::int32_t owner_id = 0;
    TargetType target_type = TargetType::Unknown;
    friend bool operator==(const MomaLink&, const MomaLink&) = default;
};

// One item of the element listing.
struct MomaTreeElement {
    std::int64_t id = 0;
    std::string label;
    std::int32_t owner_id = 0;
    std::int64_t parent_count = 0;
    friend bool operator==(const MomaTreeElement&, const MomaTreeElement&) = default;
};

// An element below a link.
struct MomaChildElement {
    std::int64_t id = 0;
    std::string label;
    std::int32_t owner_id = 0;
    MomaLink link;
    std::int64_t child_count = 0;
    friend bool operator==(const MomaChildElement&, const MomaChildElement&) = default;
};

// A feature below a link.
struct MomaChildFeature {
    feature_class_api::types::SimpleFeatureClass feature_class;
    feature_class_api::types::FeatureDesc feature;
    MomaLink link;
};

// Each fails with the text of its first missing part ("element field is
// set", "Field `body` is set.", "node_link field is set", ...).
tev_helper::Result<MomaTreeElement> tree_element_from_proto(::ElementWithParentCount message);
tev_helper::Result<MomaChildElement> child_element_from_proto(::LinkedElement message);
tev_helper::Result<MomaChildFeature> child_feature_from_proto(::LinkedFeatureInfo message);

// The list forms: every item in order, the first failure ends the list.
tev_helper::Result<std::vector<MomaChildElement>> child_elements_from_proto(
    google::protobuf::RepeatedPtrField<::LinkedElement> items);
tev_helper::Result<std::vector<MomaChildFeature>> child_features_from_proto(
    google::protobuf::RepeatedPtrField<::LinkedFeatureInfo> items);

} // namespace tev3_api::moma_api::types
