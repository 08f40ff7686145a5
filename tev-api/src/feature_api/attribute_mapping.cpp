/*
 * Builds the table that leads from an attribute key and an optional sub-feature kind to an
 * attribute id, and hashes its keys. get_attribute_mapping awaits mapped_class, which reads the
 * destination class, directly or through a feature, derives a table from it and lets
 * merge_user_mapping combine that with the user's entries. The user's table replaces the class's
 * one except for the sub-feature kind keys, which the class keeps in its hand. Log spans wrap the
 * read and the derivation.
 */
#include "tev3_api/feature_api/attribute_mapping.hpp"

#include <functional>
#include <random>

namespace tev3_api::feature_api {

// The seed is drawn once per hasher object, so hashes agree within one object but generally differ
// between two built apart. Hash values must therefore not be stored or compared across hashers.
AttributeMappingKeyHash::AttributeMappingKeyHash() : seed(static_cast<std::size_t>(std::random_device{}())) {}

std::size_t AttributeMappingKeyHash::operator()(const AttributeMappingKey& k) const {
    std::size_t h = seed ^ tev_geometry::ObjectAttributeKeyHash{}(k.key);
    // The kind's presence counts apart from its text: "" and none differ.
    const std::size_t kind = k.subfeature_kind ? std::hash<std::string>{}(*k.subfeature_kind) ^ 0x9e3779b97f4a7c15ULL
                                               : 0x7f4a7c159e3779b9ULL;
    // The shifted copies of h make the result depend on the order in which key and kind are mixed
    // in, unlike a plain xor of the two.
    h ^= kind + 0x9e3779b9 + (h << 6) + (h >> 2);
    return h;
}

namespace intern {

AttributeMapping user_attribute_mapping(std::span<const UserAttributeMappingEntry> entries) {
    AttributeMapping table;
    for (const auto& e : entries) {
        // The last entry wins: ("a", none, 5) followed by ("a", none, 7) leaves 7. Names are
        // compared as parsed keys, not as text.
        table.insert_or_assign(
            AttributeMappingKey{tev_geometry::ObjectAttributeKey::from_stored_name(e.name), e.subfeature_kind},
            e.attribute_id);
    }
    return table;
}

} // namespace intern
} // namespace tev3_api::feature_api

// ---- The mapping of a destination class ----

#include <algorithm>

#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/tev_api.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"

namespace tev3_api::feature_api::intern {

namespace {

using feature_class_api::types::FeatureClass;
using feature_class_api::types::FeatureClassTag;
using feature_class_api::types::FeatureType;
using tev_geometry::ObjectAttributeKey;

constexpr std::string_view kTarget = "tev3_api::feature_api::intern";

std::string mapping_debug(const AttributeMapping& m) {
    // Sorted, so that two equal tables read the same in a log.
    std::vector<std::string> entries;
    entries.reserve(m.size());
    for (const auto& [k, id] : m) {
        entries.push_back(fmt::format("({}, {}) -> {}", k.key.to_string(), k.subfeature_kind.value_or("-"), id));
    }
    std::sort(entries.begin(), entries.end());
    return fmt::format("{{{}}}", fmt::join(entries, ", "));
}

// Whatever is not a feature class prints as a feature, for example "Feature(12)", the same split
// that mapped_class makes when it reads.
std::string id_debug(const AttributeMappingId& id) {
    return fmt::format("{}({})", id.kind == AttributeMappingId::Kind::FeatureClass ? "FeatureClass" : "Feature", id.id);
}

std::string user_mapping_debug(const std::optional<std::vector<UserAttributeMappingEntry>>& user) {
    // An absent list and an empty one print differently, "None" against "Some([])", because
    // merge_user_mapping treats them differently.
    if (!user) return "None";
    std::vector<std::string> entries;
    entries.reserve(user->size());
    for (const auto& e : *user) {
        entries.push_back(fmt::format("({}, {}, {})", e.name, e.subfeature_kind.value_or("-"), e.attribute_id));
    }
    return fmt::format("Some([{}])", fmt::join(entries, ", "));
}

} // namespace

// Only profiles, collections and the two Segy types get entries; for any other class the table is
// empty.
AttributeMapping class_attribute_mapping(const FeatureClass& cls) {
    const bool composite =
        std::find(cls.tags.begin(), cls.tags.end(), FeatureClassTag::SHPCollection) != cls.tags.end();
    const bool profile = cls.feature_type == FeatureType::Profile;
    AttributeMapping m;
    if (composite || profile) {
        // Only an estimate for the reservation: the entries per sub-feature added below can exceed
        // it, and the table then grows by itself.
        std::size_t room = cls.attributes.size();
        for (const auto& group : cls.sub_feature_attributes) room += group.attributes.size();
        m.reserve(room);
        // A composite of any other kind keeps its own attributes on the
        // feature: only its parts need the table.
        if (profile) {
            for (const auto& a : cls.attributes) {
                auto key = ObjectAttributeKey::from_stored_name(a.name);
                if (key.kind() == ObjectAttributeKey::Kind::SubfeatureKind) {
                    // The attribute is entered once for each sub-feature and once without a kind.
                    // With id 9 and sub-features A and B, the lookups (key, A), (key, B) and (key,
                    // none) all give 9. The key is copied here and moved only in its last use
                    // below.
                    for (const auto& sub : cls.sub_features) m.insert_or_assign({key, sub.name}, a.id);
                }
                m.insert_or_assign({std::move(key), std::nullopt}, a.id);
            }
        }
        // Runs after the class's own attributes, so a group attribute with the same key and kind
        // replaces the entry made above.
        for (const auto& group : cls.sub_feature_attributes) {
            for (const auto& a : group.attributes) {
                m.insert_or_assign({ObjectAttributeKey::from_stored_name(a.name), group.sub_feature_kind}, a.id);
            }
        }
        TEV_DEBUG(kTarget, "Get mapping", tev_helper::log::field("mapping", mapping_debug(m)));
        return m;
    }
    if (cls.feature_type == FeatureType::Segy2D || cls.feature_type == FeatureType::Segy3D) {
        m.reserve(cls.attributes.size());
        for (const auto& a : cls.attributes) {
            m.insert_or_assign({ObjectAttributeKey::from_stored_name(a.name), std::nullopt}, a.id);
        }
    }
    return m;
}

AttributeMapping merge_user_mapping(AttributeMapping class_mapping,
                                    const std::optional<std::vector<UserAttributeMappingEntry>>& user_mapping) {
    // No list keeps the class table whole, whereas an empty list drops everything from it but the
    // sub-feature kind keys.
    if (!user_mapping) return class_mapping;
    AttributeMapping m = user_attribute_mapping(*user_mapping);
    for (auto& [key, id] : class_mapping) {
        // The class has the last word on these keys, even over a user entry. From class a -> 1, b
        // -> 2, kind -> 9 and user a -> 5 the result is a -> 5, kind -> 9.
        if (key.key.kind() == ObjectAttributeKey::Kind::SubfeatureKind) m.insert_or_assign(key, id);
    }
    return m;
}

asio::awaitable<common::ApiResult<MappedClass>> mapped_class(
    AttributeMappingId id, TevApi& api, const std::optional<std::vector<UserAttributeMappingEntry>>& user_mapping) {
    // The coroutine reaches id and api through the lambda's captures, so the lambda must be a
    // named local that outlives the await; a temporary closure could be gone when the read
    // resumes.
    auto read = [&]() -> asio::awaitable<common::ApiResult<FeatureClass>> {
        if (id.kind == AttributeMappingId::Kind::FeatureClass) {
            co_return co_await stable_api::get_feature_class_description(api.stable(), id.id);
        }
        co_return co_await feature_class_api::get_fc_description_of_feature(api, id.id);
    };
    auto span = TEV_INFO_SPAN(kTarget, "get_attribute_mapping_for_class", tev_helper::log::field("id", id_debug(id)));
    auto cls = co_await tev_helper::log::in_span(span, read());
    if (!cls) {
        {
            // The block ends the span before the second message, which is thus logged outside it.
            // No span stays entered across an await here.
            auto entered = span.enter();
            TEV_ERROR(kTarget, "get_attribute_mapping_for_class", tev_helper::log::field("error", cls.error().message()));
        }
        TEV_ERROR(kTarget, "get_attribute_mapping", tev_helper::log::field("error", cls.error().message()));
        co_return std::unexpected(std::move(cls.error()));
    }
    AttributeMapping from_class;
    {
        auto entered = span.enter();
        from_class = class_attribute_mapping(*cls);
    }
    auto mapping = merge_user_mapping(std::move(from_class), user_mapping);
    // The class is moved out only now, after the table has been derived from it.
    co_return MappedClass{std::move(*cls), std::move(mapping)};
}

// The user mapping is taken by value so that it lives in this frame, since mapped_class holds only
// a reference to it while suspended.
asio::awaitable<common::ApiResult<AttributeMapping>> get_attribute_mapping(
    AttributeMappingId id, TevApi& api, std::optional<std::vector<UserAttributeMappingEntry>> user_mapping) {
    auto span = TEV_INFO_SPAN(kTarget, "get_attribute_mapping", tev_helper::log::field("id", id_debug(id)),
                              tev_helper::log::field("user_mapping", user_mapping_debug(user_mapping)));
    auto mapped = co_await tev_helper::log::in_span(span, mapped_class(id, api, user_mapping));
    if (!mapped) co_return std::unexpected(std::move(mapped.error()));
    co_return std::move(mapped->mapping);
}

} // namespace tev3_api::feature_api::intern
