/*
 * Fetches feature descriptions and attribute values from the server. A single feature comes from a
 * unary call, while the features of a class and their attribute values come as streams that are
 * read to the end before anything is returned. Attribute values pass through
 * attribute_value_from_proto and are merged by feature id, since one feature may be spread over
 * several stream messages. An error in the middle of a stream discards what was gathered so far,
 * so a caller gets a complete result or an error.
 */
#include "tev3_api/stable_api/features.hpp"

#include <unordered_map>

#include "frame.hpp"
#include "tev3_api/stable_api/collectors.hpp"

namespace tev3_api::stable_api {

namespace fct = feature_class_api::types;

// The description is mandatory and the value is not: a message without a value gives a record
// whose value keeps its default, plus a warning. The first constraint value that cannot be
// converted refuses the whole record.
tev_helper::Result<AttributeValueRecord> attribute_value_from_proto(::FeatureAttributeValue message) {
    if (!message.has_description()) {
        return tev_helper::fail("description field is set");
    }
    auto description = fct::attribute_description_from_proto(std::move(*message.mutable_description()));
    if (!description) {
        return std::unexpected(std::move(description.error()));
    }
    AttributeValueRecord out;
    out.description = std::move(*description);
    if (message.has_value()) {
        auto v = tev_network::attribute_value_from_proto(message.value());
        if (!v) {
            return std::unexpected(std::move(v.error()));
        }
        out.value = std::move(*v);
    } else {
        TEV_WARN("tev3_api::feature_api::types", "value field is not set");
    }
    for (const auto& c : message.constraint_values()) {
        auto v = tev_network::attribute_value_from_proto(c);
        if (!v) {
            return std::unexpected(std::move(v.error()));
        }
        out.constraint_values.push_back(std::move(*v));
    }
    return out;
}

asio::awaitable<ApiResult<fct::FeatureDesc>> get_feature_description(TevStableApi& api, std::int64_t feature_id) {
    detail::OpSpan span("get_feature_description");
    ::GetFeatureDescriptionRequest request;
    request.set_feature_id(feature_id);
    const auto& m = detail::method("/TevStableFeatureApi/GetFeatureDescription");
    auto reply = co_await api.unary<::FeatureDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(fct::feature_description_from_proto(std::move(*reply)));
}

asio::awaitable<ApiResult<std::vector<fct::FeatureDesc>>> list_features_of_class2(TevStableApi& api,
                                                                                  std::int64_t feature_class_id) {
    detail::OpSpan span("list_features_of_class2");
    ::GetFeatureDescriptionsOfFeatureClassRequest request;
    request.set_feature_class_id(feature_class_id);
    const auto& m = detail::method("/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass");
    // Acquired before the stream opens and held until the coroutine ends, so the stream is read
    // under it from first to last message.
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::FeatureDescription>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return co_await collect_stream(std::move(*stream), &fct::feature_description_from_proto);
}

// Returns one record per feature id. The values of a feature keep the order in which they arrived,
// but the records come out of a hash map, so their order is unspecified and callers that need one
// must sort.
asio::awaitable<ApiResult<std::vector<FeatureAttributeValuesRecord>>>
get_feature_attribute_values_of_feature_class(TevStableApi& api, std::int64_t feature_class_id) {
    detail::OpSpan span("get_feature_attribute_values_of_feature_class");
    ::GetFeatureAttributeValuesOfFeatureClassRequest request;
    request.set_feature_class_id(feature_class_id);
    const auto& m = detail::method("/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass");
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::FeatureAttributeWithFeatureData>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    std::unordered_map<std::int64_t, FeatureAttributeValuesRecord> by_feature;
    for (;;) {
        auto item = co_await stream->next();
        // next() has three outcomes: an error, an empty optional that marks the end of the stream,
        // and a message. The error test must come first, as the optional exists only in a
        // successful result.
        if (!item) {
            co_return std::unexpected(std::move(item.error()));
        }
        if (!*item) {
            break;
        }
        auto& message = **item;
        FeatureAttributeValuesRecord record;
        record.feature_id = message.feature_id();
        record.feature_name = std::move(*message.mutable_feature_name());
        for (auto& v : *message.mutable_feature_attribute_values()) {
            auto converted = attribute_value_from_proto(std::move(v));
            if (!converted) {
                co_return std::unexpected(detail::refused(std::move(converted.error())));
            }
            record.attribute_values.push_back(std::move(*converted));
        }
        // try_emplace leaves its arguments untouched when the key is already present, so record is
        // still whole in the branch below; emplace gives no such guarantee. If feature 7 arrives
        // with two values and later with three, the second message is not inserted and its values
        // are appended, giving five.
        auto [it, inserted] = by_feature.try_emplace(record.feature_id, std::move(record));
        if (!inserted) {
            auto& held = it->second;
            for (auto& v : record.attribute_values) {
                held.attribute_values.push_back(std::move(v));
            }
            // The name from the latest message replaces the held one.
            held.feature_name = std::move(record.feature_name);
        }
    }
    std::vector<FeatureAttributeValuesRecord> out;
    out.reserve(by_feature.size());
    for (auto& [id, record] : by_feature) {
        out.push_back(std::move(record));
    }
    co_return out;
}

} // namespace tev3_api::stable_api
