/*
 * Adds, renames and deletes the properties of a feature class and manages their aliases. Each
 * operation is one unary call: fill the request, await the reply, convert it or report success.
 * Adding is keyed by the feature class id, the others by the property id, which is also what
 * identifies an alias. Enum values cross the wire as numbers, so access levels are converted on
 * the way out and checked again on the way back.
 */
#include "tev3_api/stable_api/properties.hpp"

#include "common.pb.h"
#include "feature_class.pb.h"
#include "frame.hpp"

namespace tev3_api::stable_api {

namespace fct = feature_class_api::types;
namespace web = web_api::web_user;

asio::awaitable<ApiResult<fct::PropertyDescription>> add_feature_property(TevStableApi& api,
                                                                         std::int64_t feature_class_id,
                                                                         fct::NewProperty property) {
    detail::OpSpan span("add_feature_property");
    // Converted before the request is filled, so a definition that is refused costs no remote call
    // and the server sees nothing of it.
    auto definition = fct::new_property_to_proto(std::move(property));
    if (!definition) {
        co_return std::unexpected(detail::refused(std::move(definition.error())));
    }
    ::AddFeaturePropertyRequest request;
    request.set_feature_class_id(feature_class_id);
    *request.mutable_property() = std::move(*definition);
    const auto& m = detail::method("/TevStableFeaturePropertyApi/AddFeatureProperty");
    auto reply = co_await api.unary<::FeaturePropertyDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // The description comes from the reply, which is where the caller learns the new property as
    // the server describes it; the definition passed in has been moved away by now.
    co_return fct::property_description_from_proto(std::move(*reply));
}

// Needs only the property id, not the class it belongs to. The reply is the full description of
// the property, so a caller can replace its held copy instead of patching the name.
asio::awaitable<ApiResult<fct::PropertyDescription>> rename_feature_property(TevStableApi& api,
                                                                            std::int64_t property_id,
                                                                            std::string new_name) {
    detail::OpSpan span("rename_feature_property");
    ::RenameFeaturePropertyRequest request;
    request.set_feature_property_id(property_id);
    request.set_new_name(std::move(new_name));
    const auto& m = detail::method("/TevStableFeaturePropertyApi/RenameFeatureProperty");
    auto reply = co_await api.unary<::FeaturePropertyDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return fct::property_description_from_proto(std::move(*reply));
}

// Removes the property itself, whereas drop_feature_property_alias takes the same id but asks only
// for the alias to be deleted. The two are easy to confuse, as both take a property id and return
// nothing.
asio::awaitable<ApiResult<void>> delete_feature_property(TevStableApi& api, std::int64_t property_id) {
    detail::OpSpan span("delete_feature_property");
    ::DeleteFeaturePropertyRequest request;
    request.set_feature_property_id(property_id);
    const auto& m = detail::method("/TevStableFeaturePropertyApi/DeleteFeatureProperty");
    auto reply = co_await api.unary<::Empty>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return ApiResult<void>{};
}

// One call serves for both a first alias and a changed one, so the caller need not know whether
// the property has an alias already. create_feature_class_with_aliases uses it for a newly created
// class and carries on if it fails.
asio::awaitable<ApiResult<fct::PropertyAlias>> create_update_feature_property_alias(TevStableApi& api,
                                                                                   std::string alias,
                                                                                   std::int64_t property_id,
                                                                                   web::WebAccessLevel level) {
    detail::OpSpan span("create_update_feature_property_alias");
    ::CreateUpdatePropertyAliasRequest request;
    // mutable_alias() returns a pointer into the request, so the request must outlive its use; the
    // three fields set through it are sent as one nested message.
    auto* a = request.mutable_alias();
    a->set_feature_property_id(property_id);
    a->set_alias(std::move(alias));
    a->set_web_access_level(static_cast<::WebAccessLevelProto>(web::to_i32(level)));
    const auto& m = detail::method("/TevStableFeaturePropertyApi/CreateUpdatePropertyAlias");
    auto reply = co_await api.unary<::FeaturePropertyAlias>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // The reply's level is a bare number and may lie outside the known levels, in which case the
    // whole reply is refused. The alias has been sent by then, so this error speaks of the answer
    // and not of the request.
    auto stored_level = web::web_access_level_from_i32(reply->web_access_level());
    if (!stored_level) {
        co_return std::unexpected(detail::refused(std::move(stored_level.error())));
    }
    fct::PropertyAlias out;
    // All three fields are taken from the reply and not from the arguments, so the result shows
    // what the server reports as stored.
    out.alias = std::move(*reply->mutable_alias());
    out.feature_property_id = reply->feature_property_id();
    out.access_level = *stored_level;
    co_return out;
}

// Addresses the alias through its property, as there is no separate alias id. The empty reply
// carries nothing to convert, so a call without a transport error counts as success.
asio::awaitable<ApiResult<void>> drop_feature_property_alias(TevStableApi& api, std::int64_t property_id) {
    detail::OpSpan span("drop_feature_property_alias");
    ::DeleteFeaturePropertyAliasRequest request;
    request.set_feature_property_id(property_id);
    const auto& m = detail::method("/TevStableFeaturePropertyApi/DeleteFeaturePropertyAlias");
    auto reply = co_await api.unary<::Empty>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return ApiResult<void>{};
}

} // namespace tev3_api::stable_api
