/*
 * Builds the record of one feature class from the server's class entry, its feature descriptions
 * and their groups of attribute values. collect_features_checked does the work in one pass: class
 * type, axis and tags first, then the features, then the attribute, property and sub-feature
 * definitions. The first item that the records cannot express ends the pass with a reason, so a
 * partly filled record is not returned. The inputs are taken by value and most of their texts are
 * moved into the result, which makes the order of reading and moving matter throughout.
 */
#include "dak/records/collect_features.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

namespace dak::list_feature_tree {

namespace {

// These three attributes reach the tree through dedicated fields.
bool is_dedicated_attribute(std::string_view name) {
    // The match is exact and case-sensitive: an attribute named "color" is treated as an ordinary
    // one.
    return name == "model_feature" || name == "oname" || name == "Color";
}

// Data types without a counterpart in the records give nullopt, which convert_attributes turns
// into an error for the whole class.
std::optional<AttributeType> attribute_type(AttributeDataType type) {
    switch (type) {
    case AttributeDataType::Int: return AttributeType::Long;
    case AttributeDataType::Float: return AttributeType::Double;
    case AttributeDataType::Bool: return AttributeType::Bool;
    case AttributeDataType::String: return AttributeType::Text;
    case AttributeDataType::TimeStamp: return AttributeType::Timestamp;
    case AttributeDataType::Color:
    case AttributeDataType::Constrained:
    case AttributeDataType::Unknown: break;
    }
    return std::nullopt;
}

// Float32 and Float64 stay distinct here, and the float32 vector is the one vector type with a
// counterpart. The others give nullopt, and convert_properties then fails.
std::optional<PropertyType> property_type(PropertyDataType type) {
    switch (type) {
    case PropertyDataType::Int: return PropertyType::Long;
    case PropertyDataType::Float64: return PropertyType::Double;
    case PropertyDataType::Bool: return PropertyType::Bool;
    case PropertyDataType::String: return PropertyType::Text;
    case PropertyDataType::Float32: return PropertyType::Float;
    case PropertyDataType::VecFloat32: return PropertyType::VecFloat;
    case PropertyDataType::Timestamp: return PropertyType::Timestamp;
    case PropertyDataType::VecInt:
    case PropertyDataType::VecBool:
    case PropertyDataType::VecFloat64:
    case PropertyDataType::Unknown: break;
    }
    return std::nullopt;
}

// The server's "primitive" is called "cell" in the records.
std::optional<FeaturePropertyAlignment> alignment(PropertyKind kind) {
    switch (kind) {
    case PropertyKind::Vertex: return FeaturePropertyAlignment::Vertex;
    case PropertyKind::Primitive: return FeaturePropertyAlignment::Cell;
    case PropertyKind::Unknown: break;
    }
    return std::nullopt;
}

// Keeps the order of the definitions and leaves out the dedicated attributes. The names are moved
// out of the definitions, so a list can be converted once only.
Outcome<std::vector<FeatureAttributeJson>> convert_attributes(std::vector<AttributeDefinition>& definitions,
                                                              std::vector<AttributeAlias>& aliases) {
    std::vector<FeatureAttributeJson> out;
    out.reserve(definitions.size());
    for (auto& def : definitions) {
        // This must come before the type check: a "Color" attribute with data type Color has no
        // AttributeType and would otherwise make the whole class fail.
        if (is_dedicated_attribute(def.name)) {
            continue;
        }
        const auto type = attribute_type(def.data_type);
        if (!type) {
            return std::unexpected(fmt::format("attribute {} ({}) has a data type without a name in the records",
                                               def.name, def.id));
        }
        FeatureAttributeJson json;
        json.id = def.id;
        json.name = std::move(def.name);
        json.type = *type;
        json.is_constrained = def.has_constraint_data;
        // The first alias with a matching id wins; without one, the alias and access level keep
        // their default values.
        for (auto& alias : aliases) {
            if (alias.attribute_id == def.id) {
                // Copied, not moved: two groups of the same sub-feature kind are given the same
                // alias list, and the second must still find the texts there.
                json.alias = alias.alias;
                json.access_level_id = alias.web_access_level;
                break;
            }
        }
        json.ordering = def.ordering;
        out.push_back(std::move(json));
    }
    return out;
}

// Works like convert_attributes, but skips no names and needs an alignment as well as a type. When
// both are unknown, the type is the one reported.
Outcome<std::vector<FeaturePropertyJson>> convert_properties(std::vector<PropertyDefinition>& definitions,
                                                             const std::vector<PropertyAlias>& aliases) {
    std::vector<FeaturePropertyJson> out;
    out.reserve(definitions.size());
    for (auto& def : definitions) {
        const auto type = property_type(def.data_type);
        const auto align = alignment(def.kind);
        if (!type) {
            return std::unexpected(fmt::format("property {} ({}) has a data type without a name in the records",
                                               def.name, def.id));
        }
        if (!align) {
            return std::unexpected(fmt::format("property {} ({}) has an alignment that is neither vertex nor cell",
                                               def.name, def.id));
        }
        FeaturePropertyJson json;
        json.id = def.id;
        json.name = std::move(def.name);
        json.type = *type;
        for (const auto& alias : aliases) {
            if (alias.property_id == def.id) {
                json.alias = alias.alias;
                json.access_level_id = alias.web_access_level;
                break;
            }
        }
        json.alignment = *align;
        out.push_back(std::move(json));
    }
    return out;
}

// Colour stored as alpha, red, green, blue; a feature without one is grey.
ColorRgba feature_color(const std::vector<AttributeValueEntry>& values) {
    for (const auto& entry : values) {
        if (entry.name == "Color") {
            if (const auto* argb = std::get_if<text_forms::ArgbColor>(&entry.value)) {
                // The order changes here from alpha-first to alpha-last.
                return ColorRgba{argb->r, argb->g, argb->b, argb->a};
            }
            // The first "Color" entry decides. If it holds something other than a colour, the grey
            // default applies even when a later entry would fit.
            break;
        }
    }
    return ColorRgba{0.8f, 0.8f, 0.8f, 1.0f};
}

// Moves the text out of the entry but leaves the entry's name alone, so the value loop in
// collect_features_checked still recognises the entry and skips it. An absent or non-text value
// gives an empty string.
std::string model_feature(std::vector<AttributeValueEntry>& values) {
    for (auto& entry : values) {
        if (entry.name == "model_feature") {
            if (auto* text = std::get_if<std::string>(&entry.value)) {
                return std::move(*text);
            }
            break;
        }
    }
    return std::string();
}

} // namespace

// Used for the class and for its sub-feature kinds. The numbering has a gap: 5 gives nullopt, like
// a negative number or one above 10, and the caller reports the number as having no name.
std::optional<FeatureType> feature_type_from_server(std::int32_t value) {
    switch (value) {
    case 0: return FeatureType::Multipoint;
    case 1: return FeatureType::Tin;
    case 2: return FeatureType::Multilinestring;
    case 3: return FeatureType::Multipolygon;
    case 4: return FeatureType::RegularGrid;
    case 6: return FeatureType::StructuredGrid;
    case 7: return FeatureType::Profile;
    case 8: return FeatureType::ElevationGrid;
    case 9: return FeatureType::Segy2D;
    case 10: return FeatureType::Segy3D;
    default: return std::nullopt;
    }
}

Outcome<FeatureClassJson> collect_features_checked(ClassEntry cls, std::vector<FeatureDescription> features,
                                                   std::vector<AttributeValueGroup> groups) {
    FeatureClassJson out;

    const auto type = feature_type_from_server(cls.feature_type);
    if (!type) {
        return std::unexpected(fmt::format("geometry type {} has no name in the records", cls.feature_type));
    }
    out.feature_type = *type;

    if (cls.coordinate_system == 1) {
        out.z_axis_domain = ZAxisDomain::Height;
    } else if (cls.coordinate_system == 2) {
        out.z_axis_domain = ZAxisDomain::Time;
    } else {
        return std::unexpected(
            fmt::format("z-axis coordinate system {} is neither height (1) nor time (2)", cls.coordinate_system));
    }

    // Room for one even without tags, because Default is added below in that case.
    out.tags.reserve(cls.tags.empty() ? 1 : cls.tags.size());
    for (const auto tag : cls.tags) {
        switch (tag) {
        case ClassTag::TexturedGeometry: out.tags.push_back(FeatureClassTag::TexturedGeometry); break;
        case ClassTag::ShpCollection: out.tags.push_back(FeatureClassTag::SHPCollection); break;
        case ClassTag::Unknown: return std::unexpected(std::string("it carries a tag the client does not know"));
        }
    }
    // Default stands only for "no tags"; it does not appear beside another tag.
    if (out.tags.empty()) {
        out.tags.push_back(FeatureClassTag::Default);
    }

    out.features.reserve(features.size());
    // The group's texts move into the first feature that uses it; a feature
    // id that the descriptions repeat copies them from that feature instead
    // of reading the moved-from group.
    constexpr std::size_t kUnused = static_cast<std::size_t>(-1);
    // Maps a group's index to the position in out.features of the feature that took its texts.
    // With descriptions 7, 8, 7 and groups for 7 and 8, the third description finds used_by[0] ==
    // 0 and copies from out.features[0].
    std::vector<std::size_t> used_by(groups.size(), kUnused);
    // A class may hold a hundred thousand features: find each one's values
    // through an index, not by scanning all groups per feature. The first
    // group of a feature id is the one that counts.
    std::unordered_map<std::int64_t, std::size_t> group_of;
    group_of.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i) {
        // try_emplace leaves an existing entry as it is, so going through the groups in ascending
        // order keeps the first one of a repeated id. Plain assignment would keep the last.
        group_of.try_emplace(groups[i].feature_id, i);
    }
    for (auto& description : features) {
        const auto found = group_of.find(description.id);
        const std::size_t group_index = found == group_of.end() ? kUnused : found->second;
        // A group must exist for every feature, though it may be empty: the feature then gets the
        // grey colour, an empty model_feature and no values.
        if (group_index == kUnused) {
            return std::unexpected(
                fmt::format("feature {} ({}) has no attribute values", description.id, description.name));
        }
        FeatureJson feature;
        feature.id = description.id;
        feature.feature_class_id = cls.id;
        // From here on the name is in feature.name, which is why the later error message reads it
        // there and not from the description.
        feature.name = std::move(description.name);
        if (description.locked_by_me) feature.locked_by_me = true;
        if (used_by[group_index] != kUnused) {
            // Only what comes from the group is copied; id, name and lock are those of the
            // repeated description itself.
            const FeatureJson& first = out.features[used_by[group_index]];
            feature.color = first.color;
            feature.model_feature = first.model_feature;
            feature.object_property_values = first.object_property_values;
            out.features.push_back(std::move(feature));
            continue;
        }
        auto& values = groups[group_index].values;
        feature.color = feature_color(values);
        feature.model_feature = model_feature(values);
        // An upper bound, since the dedicated attributes are counted but not added.
        feature.object_property_values.reserve(values.size());
        for (auto& entry : values) {
            if (is_dedicated_attribute(entry.name)) {
                continue;
            }
            // One value without a text form fails the whole class, not just its feature. Dedicated
            // attributes have been skipped by now, so a colour under the name "Color" does not end
            // up here.
            auto text = text_forms::attribute_value_text(entry.value);
            if (!text) {
                return std::unexpected(fmt::format("value of attribute {} of feature {} ({}) is a colour or a time",
                                                   entry.name, description.id, feature.name));
            }
            feature.object_property_values.push_back(AttributeValue{std::move(entry.name), std::move(*text)});
        }
        // Must come before the push_back: the size is then the position this feature is about to
        // take, 0 for the first.
        used_by[group_index] = out.features.size();
        out.features.push_back(std::move(feature));
    }

    auto attributes = convert_attributes(cls.attributes, cls.attribute_aliases);
    if (!attributes) {
        return std::unexpected(std::move(attributes.error()));
    }
    out.object_properties = std::move(*attributes);

    auto properties = convert_properties(cls.properties, cls.property_aliases);
    if (!properties) {
        return std::unexpected(std::move(properties.error()));
    }
    out.simplex_properties = std::move(*properties);

    out.sub_feature_kinds.reserve(cls.sub_features.size());
    for (auto& sub : cls.sub_features) {
        const auto sub_type = feature_type_from_server(sub.feature_type);
        if (!sub_type) {
            return std::unexpected(fmt::format("sub-feature kind {} has geometry type {} without a name in the records",
                                               sub.name, sub.feature_type));
        }
        out.sub_feature_kinds.push_back(
            SubFeatureDefinition{std::move(sub.name), *sub_type, sub.is_required, sub.allow_image});
    }

    // Each group belongs to a sub-feature kind by name. The names are not compared with
    // sub_feature_kinds, so a group for an unlisted kind gets its own map entry too.
    for (auto& group : cls.sub_feature_attributes) {
        // Stands in when the kind has no alias group, because convert_attributes takes its aliases
        // by reference.
        std::vector<AttributeAlias> none;
        std::vector<AttributeAlias>* aliases = &none;
        for (auto& alias_group : cls.sub_feature_attribute_aliases) {
            if (alias_group.kind_name == group.kind_name) {
                aliases = &alias_group.aliases;
                break;
            }
        }
        auto converted = convert_attributes(group.definitions, *aliases);
        if (!converted) {
            // The kind is put in front of the inner reason, as the attribute's name and id alone
            // would not tell which kind it belongs to.
            return std::unexpected(fmt::format("sub-feature kind {}: {}", group.kind_name, converted.error()));
        }
        // A later group of the same kind replaces an earlier one.
        out.sub_feature_object_properties[std::move(group.kind_name)] = std::move(*converted);
    }

    for (auto& group : cls.sub_feature_properties) {
        // Sub-feature properties are listed without aliases.
        auto converted = convert_properties(group.definitions, {});
        if (!converted) {
            return std::unexpected(fmt::format("sub-feature kind {}: {}", group.kind_name, converted.error()));
        }
        // Here too the last group of a kind wins: two groups of one kind leave only the second
        // one's properties.
        out.sub_feature_simplex_properties[std::move(group.kind_name)] = std::move(*converted);
    }

    out.id = cls.id;
    out.name = std::move(cls.name);
    out.owner = std::move(cls.owner_name);
    out.srs_id = cls.srs_id;
    return out;
}

// The variant for callers that need no reason: every failure of collect_features_checked becomes
// nullopt.
std::optional<FeatureClassJson> collect_features(ClassEntry cls, std::vector<FeatureDescription> features,
                                                 std::vector<AttributeValueGroup> groups) {
    auto out = collect_features_checked(std::move(cls), std::move(features), std::move(groups));
    if (!out) {
        return std::nullopt;
    }
    return std::move(*out);
}

} // namespace dak::list_feature_tree
