#include "tev3_api/stable_api/attributes.hpp"

#include "common.pb.h"
#include "feature_class.pb.h"
#include "frame.hpp"

namespace tev3_api::stable_api {

namespace fct = feature_class_api::types;
namespace web = web_api::web_user;

asio::awaitable<ApiResult<fct::AttributeDescription>> add_feature_attribute(TevStableApi& api,
                                                                           std::int64_t feature_class_id,
                                                                           fct::NewAttribute attribute) {
    detail::OpSpan span("add_feature_attribute");
    auto definition = fct::new_attribute_to_proto(std::move(attribute));
    if (!definition) {
        co_return std::unexpected(detail::refused(std::move(definition.error())));
    }
    ::AddFeatureAttributeRequest request;
    request.set_feature_class_id(feature_class_id);
    *request.mutable_attribute() = std::move(*definition);
    const auto& m = detail::method("/TevStableFeatureAttributeApi/AddFeatureAttribute");
    auto reply = co_await api.unary<::FeatureAttributeDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(fct::attribute_description_from_proto(std::move(*reply)));
}

asio::awaitable<ApiResult<fct::AttributeDescription>> rename_feature_attribute(TevStableApi& api,
                                                                              std::int64_t attribute_id,
                                                                              std::string new_name) {
    detail::OpSpan span("rename_feature_attribute");
    ::RenameFeatureAttributeRequest request;
    request.set_feature_attribute_id(attribute_id);
    request.set_new_name(std::move(new_name));
    const auto& m = detail::method("/TevStableFeatureAttributeApi/RenameFeatureAttribute");
    auto reply = co_await api.unary<::FeatureAttributeDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(fct::attribute_description_from_proto(std::move(*reply)));
}

asio::awaitable<ApiResult<void>> delete_feature_attribute(TevStableApi& api, std::int64_t attribute_id) {
    detail::OpSpan span("delete_feature_attribute");
    ::DeleteFeatureAttributeRequest request;
    request.set_feature_attribute_id(attribute_id);
    const auto& m = detail::method("/TevStableFeatureAttributeApi/DeleteFeatureAttribute");
    auto reply = co_await api.unary<::Empty>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<fct::AttributeAlias>> create_update_feature_attribute_alias(TevStableApi& api,
                                                                                     std::string alias,
                                                                                     std::int64_t attribute_id,
                                                                                     bool is_constraint,
                                                                                     web::WebAccessLevel level) {
    detail::OpSpan span("create_update_feature_attribute_alias");
    ::CreateUpdateFeatureAttributeAliasRequest request;
    auto* a = request.mutable_alias();
    a->set_feature_attribute_id(attribute_id);
    a->set_alias(std::move(alias));
    a->set_web_access_level(static_cast<::WebAccessLevelProto>(web::to_i32(level)));
    a->set_is_constraint(is_constraint);
    const auto& m = detail::method("/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias");
    auto reply = co_await api.unary<::FeatureAttributeAlias>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    auto stored_level = web::web_access_level_from_i32(reply->web_access_level());
    if (!stored_level) {
        co_return std::unexpected(detail::refused(std::move(stored_level.error())));
    }
    fct::AttributeAlias out;
    out.alias = std::move(*reply->mutable_alias());
    out.feature_attribute_id = reply->feature_attribute_id();
    out.is_constraint = reply->is_constraint();
    out.access_level = *stored_level;
    co_return out;
}

asio::awaitable<ApiResult<void>> drop_feature_attribute_alias(TevStableApi& api, std::int64_t attribute_id,
                                                              bool is_constraint) {
    detail::OpSpan span("drop_feature_attribute_alias");
    ::DeleteFeatureAttributeAliasRequest request;
    request.set_feature_attribute_id(attribute_id);
    request.set_is_constraint(is_constraint);
    const auto& m = detail::method("/TevStableFeatureAttributeApi/DeleteFeatureAttributeAlias");
    auto reply = co_await api.unary<::Empty>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return ApiResult<void>{};
}

} // namespace tev3_api::stable_api
