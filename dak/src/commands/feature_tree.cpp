#include "feature_tree.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tev_helper/log.hpp>
#include <tev_helper/time.hpp>

#include "command_support.hpp"
#include "dak/records/collect_features.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "live_edits.hpp"
#include "tev3_api/stable_api/features.hpp"

namespace dak::list_feature_tree {

namespace {

namespace fct = tev3_api::feature_class_api::types;

constexpr std::string_view kTarget = "dak::list_feature_tree";

// The client library's records into the input of collect_features. The
// enumerations are matched by name, so that a renumbering on either side
// shows up here instead of silently mapping one type onto another.

AttributeDataType attribute_data_type(fct::AttributeDataType type) {
    switch (type) {
    case fct::AttributeDataType::Int: return AttributeDataType::Int;
    case fct::AttributeDataType::Float: return AttributeDataType::Float;
    case fct::AttributeDataType::Bool: return AttributeDataType::Bool;
    case fct::AttributeDataType::String: return AttributeDataType::String;
    case fct::AttributeDataType::Color: return AttributeDataType::Color;
    case fct::AttributeDataType::Constrained: return AttributeDataType::Constrained;
    case fct::AttributeDataType::TimeStamp: return AttributeDataType::TimeStamp;
    case fct::AttributeDataType::Unknown: break;
    }
    return AttributeDataType::Unknown;
}

PropertyDataType property_data_type(fct::PropertyDataType type) {
    switch (type) {
    case fct::PropertyDataType::Int: return PropertyDataType::Int;
    case fct::PropertyDataType::Float64: return PropertyDataType::Float64;
    case fct::PropertyDataType::Bool: return PropertyDataType::Bool;
    case fct::PropertyDataType::String: return PropertyDataType::String;
    case fct::PropertyDataType::Float32: return PropertyDataType::Float32;
    case fct::PropertyDataType::VecInt: return PropertyDataType::VecInt;
    case fct::PropertyDataType::VecBool: return PropertyDataType::VecBool;
    case fct::PropertyDataType::VecFloat64: return PropertyDataType::VecFloat64;
    case fct::PropertyDataType::VecFloat32: return PropertyDataType::VecFloat32;
    case fct::PropertyDataType::Timestamp: return PropertyDataType::Timestamp;
    case fct::PropertyDataType::Unknown: break;
    }
    return PropertyDataType::Unknown;
}

PropertyKind property_kind(fct::FeaturePropertyKind kind) {
    switch (kind) {
    case fct::FeaturePropertyKind::Vertex: return PropertyKind::Vertex;
    case fct::FeaturePropertyKind::Primitive: return PropertyKind::Primitive;
    case fct::FeaturePropertyKind::Unknown: break;
    }
    return PropertyKind::Unknown;
}

ClassTag class_tag(fct::FeatureClassTag tag) {
    switch (tag) {
    case fct::FeatureClassTag::TexturedGeometry: return ClassTag::TexturedGeometry;
    case fct::FeatureClassTag::SHPCollection: return ClassTag::ShpCollection;
    case fct::FeatureClassTag::Unknown: break;
    }
    return ClassTag::Unknown;
}

// The client's kind numbers are the server's (11 for a kind it does not
// know, which has no name in the records either).
std::int32_t kind_number(fct::FeatureType type) { return static_cast<std::int32_t>(type); }

std::vector<AttributeDefinition> attributes(std::vector<fct::AttributeDescription>& descriptions) {
    std::vector<AttributeDefinition> out;
    out.reserve(descriptions.size());
    for (auto& d : descriptions) {
        out.push_back(AttributeDefinition{std::move(d.name), d.id, attribute_data_type(d.data_type), d.ordering,
                                          d.constraint.has_value()});
    }
    return out;
}

std::vector<PropertyDefinition> properties(std::vector<fct::PropertyDescription>& descriptions) {
    std::vector<PropertyDefinition> out;
    out.reserve(descriptions.size());
    for (auto& d : descriptions) {
        out.push_back(
            PropertyDefinition{std::move(d.name), d.id, property_data_type(d.data_type), property_kind(d.kind)});
    }
    return out;
}

std::vector<AttributeAlias> attribute_aliases(std::vector<fct::AttributeAlias>& aliases) {
    std::vector<AttributeAlias> out;
    out.reserve(aliases.size());
    for (auto& a : aliases) {
        out.push_back(AttributeAlias{std::move(a.alias), a.feature_attribute_id, a.is_constraint,
                                     tev3_api::web_api::web_user::to_i32(a.access_level)});
    }
    return out;
}

ClassEntry class_entry(fct::FeatureClassWithAliases entry) {
    auto& fc = entry.feature_class;
    ClassEntry cls;
    cls.id = fc.id;
    cls.name = std::move(fc.name);
    cls.owner_name = std::move(fc.owner.name);
    cls.srs_id = fc.srs.id();
    cls.feature_type = kind_number(fc.feature_type);
    cls.coordinate_system = fc.coordinate_system;
    cls.tags.reserve(fc.tags.size());
    for (const auto tag : fc.tags) {
        cls.tags.push_back(class_tag(tag));
    }
    cls.attributes = attributes(fc.attributes);
    cls.properties = properties(fc.properties);
    cls.sub_features.reserve(fc.sub_features.size());
    for (auto& sub : fc.sub_features) {
        cls.sub_features.push_back(SubFeatureData{std::move(sub.name), kind_number(sub.feature_type),
                                                  sub.is_required, sub.is_position_line, sub.allow_image});
    }
    cls.sub_feature_attributes.reserve(fc.sub_feature_attributes.size());
    for (auto& group : fc.sub_feature_attributes) {
        cls.sub_feature_attributes.push_back(
            AttributeGroup{std::move(group.sub_feature_kind), attributes(group.attributes)});
    }
    cls.sub_feature_properties.reserve(fc.sub_feature_properties.size());
    for (auto& group : fc.sub_feature_properties) {
        cls.sub_feature_properties.push_back(
            PropertyGroup{std::move(group.sub_feature_kind), properties(group.properties)});
    }
    cls.attribute_aliases = attribute_aliases(entry.attribute_aliases);
    cls.property_aliases.reserve(entry.property_aliases.size());
    for (auto& a : entry.property_aliases) {
        cls.property_aliases.push_back(PropertyAlias{std::move(a.alias), a.feature_property_id,
                                                     tev3_api::web_api::web_user::to_i32(a.access_level)});
    }
    cls.sub_feature_attribute_aliases.reserve(entry.sub_feature_attribute_aliases.size());
    for (auto& group : entry.sub_feature_attribute_aliases) {
        cls.sub_feature_attribute_aliases.push_back(
            AttributeAliasGroup{std::move(group.subfeature_kind), attribute_aliases(group.aliases)});
    }
    return cls;
}

text_forms::AttributeValueData value_data(std::optional<tev_network::ClientAttributeValue>& value) {
    if (!value) {
        return std::monostate{};
    }
    return std::visit(
        [](auto& v) -> text_forms::AttributeValueData {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, tev_network::AttributeColor>) {
                return text_forms::ArgbColor{v.a, v.r, v.g, v.b};
            } else if constexpr (std::is_same_v<V, tev_helper::UtcDateTime>) {
                const std::int64_t days = tev_helper::days_from_civil(v.year, v.month, v.day);
                return text_forms::AttributeTimestamp{days * 86400 + v.second_of_day,
                                                      static_cast<std::int32_t>(v.nanos)};
            } else {
                return std::move(v);
            }
        },
        *value);
}

// A lock of this user counts as left behind only where no edit of this
// program holds it now.
std::vector<FeatureDescription> feature_descriptions(std::vector<fct::FeatureDesc> listed, const Login& login) {
    std::vector<FeatureDescription> out;
    out.reserve(listed.size());
    for (auto& f : listed) {
        const bool left = f.lock_state == fct::FeatureLockState::LockedByUser && !live_edits::held(login, f.id);
        out.push_back(FeatureDescription{f.id, std::move(f.name), left});
    }
    return out;
}

std::vector<AttributeValueGroup> value_groups(std::vector<tev3_api::stable_api::FeatureAttributeValuesRecord> records) {
    std::vector<AttributeValueGroup> out;
    out.reserve(records.size());
    for (auto& record : records) {
        AttributeValueGroup group;
        group.feature_id = record.feature_id;
        group.values.reserve(record.attribute_values.size());
        for (auto& v : record.attribute_values) {
            group.values.push_back(AttributeValueEntry{std::move(v.description.name), value_data(v.value)});
        }
        out.push_back(std::move(group));
    }
    return out;
}

} // namespace

// One class's entry: its features and their attribute values, two calls.
// A class that the records cannot show is named with the reason, and a
// warning says so.
asio::awaitable<tev_helper::Result<FeatureTreeEntry>> class_tree_entry(tev3_api::stable_api::TevStableApi& api,
                                                                        const Login& server,
                                                                        fct::FeatureClassWithAliases entry) {
    const std::int64_t class_id = entry.feature_class.id;
    auto features = co_await tev3_api::stable_api::list_features_of_class2(api, class_id);
    if (!features) {
        co_return tev_helper::fail(commands::remote_error(features.error()));
    }
    auto values = co_await tev3_api::stable_api::get_feature_attribute_values_of_feature_class(api, class_id);
    if (!values) {
        co_return tev_helper::fail(commands::remote_error(values.error()));
    }
    // Kept for the warning; the entry's texts move into the record.
    std::string class_name = entry.feature_class.name;
    std::string owner_name = entry.feature_class.owner.name;
    auto record = collect_features_checked(class_entry(std::move(entry)), feature_descriptions(std::move(*features), server),
                                           value_groups(std::move(*values)));
    if (!record) {
        TEV_WARN(kTarget,
                 fmt::format("Feature class {} ({}) left out of the feature tree: {}", class_name, class_id,
                             record.error()),
                 tev_helper::log::field("feature_class_id", class_id),
                 tev_helper::log::Field{"feature_class", class_name},
                 tev_helper::log::Field{"reason", record.error()});
        co_return FeatureTreeEntry{LeftOutClassJson{class_id, std::move(class_name), std::move(owner_name),
                                                    std::move(record.error())}};
    }
    co_return FeatureTreeEntry{std::move(*record)};
}

// The whole catalogue of one server: 1 + 2N calls for N classes, one after
// another on the one client. Any failed call fails the command; there is
// never a partial tree. A class that the records cannot show is left out
// with a warning that names it and says why, and in its place the answer
// names it with the reason, for the page to show.
asio::awaitable<tev_helper::Result<std::vector<FeatureTreeEntry>>> list_feature_tree(Login login) {
    const Login server = login;
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return tev_helper::fail(std::move(api.error()));
    }
    auto classes = co_await tev3_api::stable_api::reset_full_model(*api);
    if (!classes) {
        co_return tev_helper::fail(commands::remote_error(classes.error()));
    }
    std::vector<FeatureTreeEntry> out;
    out.reserve(classes->size());
    for (auto& entry : *classes) {
        auto one = co_await class_tree_entry(*api, server, std::move(entry));
        if (!one) {
            co_return tev_helper::fail(std::move(one.error()));
        }
        out.push_back(std::move(*one));
    }
    co_return out;
}

// One class's features as list_feature_tree shows them, read the moment
// they are asked for: a run reads the class it is about to add to right
// before it does, in three calls, without listing every other class again.
// The class's aliases are not read (the run looks at the features alone),
// so the entry's alias lists are empty.
asio::awaitable<tev_helper::Result<FeatureTreeEntry>> list_class_features(Login login, std::int64_t class_id) {
    const Login server = login;
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return tev_helper::fail(std::move(api.error()));
    }
    auto description = co_await tev3_api::stable_api::get_feature_class_description(*api, class_id);
    if (!description) {
        co_return tev_helper::fail(commands::remote_error(description.error()));
    }
    fct::FeatureClassWithAliases entry;
    entry.feature_class = std::move(*description);
    co_return co_await class_tree_entry(*api, server, std::move(entry));
}

namespace {

} // namespace

} // namespace dak::list_feature_tree

namespace dak::commands {

void register_feature_tree_commands(app::CommandRegistry& registry) {
    add_login_command<&list_feature_tree::list_feature_tree>(registry, "list_feature_tree");
    add_login_payload_command<std::int64_t, &list_feature_tree::list_class_features>(registry, "list_class_features");
}

} // namespace dak::commands
