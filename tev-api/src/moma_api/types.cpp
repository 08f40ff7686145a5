#include "tev3_api/moma_api/types.hpp"

namespace tev3_api::moma_api::types {

namespace {

MomaLink link_from_proto(const ::NodeLink& l) {
    return MomaLink{l.id(), l.ref_id(), l.parent_id(), l.sibling_rank(), l.owner_id(), target_type_from_i32(l.target_type())};
}

template <typename Item, typename Out, typename F>
tev_helper::Result<std::vector<Out>> convert_list(google::protobuf::RepeatedPtrField<Item> items, F convert) {
    std::vector<Out> out;
    out.reserve(static_cast<std::size_t>(items.size()));
    for (auto& item : items) {
        auto converted = convert(std::move(item));
        if (!converted) return std::unexpected(std::move(converted).error());
        out.push_back(std::move(*converted));
    }
    return out;
}

} // namespace

tev_helper::Result<MomaTreeElement> tree_element_from_proto(::ElementWithParentCount message) {
    if (!message.has_element()) return tev_helper::fail("element field is set");
    auto& element = *message.mutable_element();
    if (!element.has_body()) return tev_helper::fail("Field `body` is set.");
    auto& body = *element.mutable_body();
    return MomaTreeElement{element.id(), std::move(*body.mutable_label()), body.owner_id(), message.parent_count()};
}

tev_helper::Result<MomaChildElement> child_element_from_proto(::LinkedElement message) {
    if (!message.has_element()) return tev_helper::fail("element field is set");
    auto& element = *message.mutable_element();
    if (!element.has_body()) return tev_helper::fail("Field `body` is set.");
    if (!message.has_node_link()) return tev_helper::fail("node_link field is set");
    auto& body = *element.mutable_body();
    return MomaChildElement{element.id(), std::move(*body.mutable_label()), body.owner_id(),
                            link_from_proto(message.node_link()), message.child_count()};
}

tev_helper::Result<MomaChildFeature> child_feature_from_proto(::LinkedFeatureInfo message) {
    // The text names the message type, as the server's own check does.
    if (!message.has_feature_class_description()) {
        return tev_helper::fail("simple_feature_class_description field is set");
    }
    auto feature_class =
        feature_class_api::types::simple_feature_class_from_proto(std::move(*message.mutable_feature_class_description()));
    if (!feature_class) return std::unexpected(std::move(feature_class).error());
    if (!message.has_feature_description()) return tev_helper::fail("feature_description field is set");
    auto feature = feature_class_api::types::feature_description_from_proto(std::move(*message.mutable_feature_description()));
    if (!feature) return std::unexpected(std::move(feature).error());
    if (!message.has_node_link()) return tev_helper::fail("node_link field is set");
    return MomaChildFeature{std::move(*feature_class), std::move(*feature), link_from_proto(message.node_link())};
}

tev_helper::Result<std::vector<MomaChildElement>> child_elements_from_proto(
    google::protobuf::RepeatedPtrField<::LinkedElement> items) {
    return convert_list<::LinkedElement, MomaChildElement>(std::move(items), child_element_from_proto);
}

tev_helper::Result<std::vector<MomaChildFeature>> child_features_from_proto(
    google::protobuf::RepeatedPtrField<::LinkedFeatureInfo> items) {
    return convert_list<::LinkedFeatureInfo, MomaChildFeature>(std::move(items), child_feature_from_proto);
}

} // namespace tev3_api::moma_api::types
