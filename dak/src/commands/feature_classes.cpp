// add_feature_class and edit_feature_class: a feature class created on one
// server from the front end's definition, and an existing class renamed and
// its attributes, properties and aliases changed.
//
// Both commands check every entry of their payload before the first change
// reaches the server: a bad access level or a default attribute name found
// half way through would otherwise leave a class half created or half
// edited, with the front end told only that the command failed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "catalogue_commands.hpp"
#include "catalogue_support.hpp"
#include "dak/get_connection.hpp"
#include "dak/records/arguments.hpp"
#include "dak/records/feature_class.hpp"
#include "tev3_api/stable_api/attributes.hpp"
#include "tev3_api/stable_api/feature_classes.hpp"
#include "tev3_api/stable_api/properties.hpp"
#include "tev_helper/log.hpp"

namespace dak {

namespace {

namespace sa = tev3_api::stable_api;
namespace fct = tev3_api::feature_class_api::types;

// The server's class kind number of a front-end feature type. 5, the kind
// of classes made of parts, is never sent.
std::int32_t class_kind(FeatureType type) {
    switch (type) {
    case FeatureType::Multipoint: return 0;
    case FeatureType::Tin: return 1;
    case FeatureType::Multilinestring: return 2;
    case FeatureType::Multipolygon: return 3;
    case FeatureType::RegularGrid: return 4;
    case FeatureType::StructuredGrid: return 6;
    case FeatureType::Profile: return 7;
    case FeatureType::ElevationGrid: return 8;
    case FeatureType::Segy2D: return 9;
    case FeatureType::Segy3D: return 10;
    }
    return 0;
}

fct::AttributeDataType attribute_data_type(AttributeType type) {
    switch (type) {
    case AttributeType::Long: return fct::AttributeDataType::Int;
    case AttributeType::Double: return fct::AttributeDataType::Float;
    case AttributeType::Bool: return fct::AttributeDataType::Bool;
    case AttributeType::Text: return fct::AttributeDataType::String;
    case AttributeType::Timestamp: return fct::AttributeDataType::TimeStamp;
    }
    return fct::AttributeDataType::Unknown;
}

fct::PropertyDataType property_data_type(PropertyType type) {
    switch (type) {
    case PropertyType::Long: return fct::PropertyDataType::Int;
    case PropertyType::Double: return fct::PropertyDataType::Float64;
    case PropertyType::Bool: return fct::PropertyDataType::Bool;
    case PropertyType::Text: return fct::PropertyDataType::String;
    case PropertyType::Float: return fct::PropertyDataType::Float32;
    case PropertyType::VecFloat: return fct::PropertyDataType::VecFloat32;
    case PropertyType::Timestamp: return fct::PropertyDataType::Timestamp;
    }
    return fct::PropertyDataType::Unknown;
}

fct::FeaturePropertyKind property_kind(FeaturePropertyAlignment alignment) {
    return alignment == FeaturePropertyAlignment::Cell ? fct::FeaturePropertyKind::Primitive
                                                       : fct::FeaturePropertyKind::Vertex;
}

// Every class of the storage carries these three; the class editor never
// adds, renames or deletes them as ordinary attributes. Exact comparison.
bool is_default_attribute(std::string_view name) {
    return name == "oname" || name == "Color" || name == "model_feature";
}

} // namespace

namespace add_feature_class {

namespace {

// The protocol numbers of the tags; the default tag is not sent.
std::optional<std::int32_t> tag_number(FeatureClassTag tag) {
    switch (tag) {
    case FeatureClassTag::TexturedGeometry: return 3;
    case FeatureClassTag::SHPCollection: return 5;
    case FeatureClassTag::Default: return std::nullopt;
    }
    return std::nullopt;
}

// An entry with an alias gets it only after the class exists; a level that
// cannot be sent must stop the command before the class is created, not
// after.
template <typename Entry>
tev_helper::Result<void> check_alias_levels(const std::vector<Entry>& entries) {
    for (const auto& entry : entries) {
        if (entry.alias && entry.access_level_id) {
            if (auto level = commands::access_level_from_id(*entry.access_level_id); !level) {
                return std::unexpected(std::move(level.error()));
            }
        }
    }
    return {};
}

sa::FeatureClassCreation creation_from(AddFeatureClassPayload payload) {
    sa::FeatureClassCreation c;
    c.name = std::move(payload.name);
    c.feature_type = class_kind(payload.feature_type);
    c.srs_id = payload.srs_id;
    c.z_axis = payload.z_axis_domain == ZAxisDomain::Time ? 2 : 1;
    c.owner = std::move(payload.owner);
    c.attributes.reserve(payload.object_properties.size());
    for (auto& a : payload.object_properties) {
        sa::ClassAttributeEntry e;
        e.name = std::move(a.name);
        e.data_type = attribute_data_type(a.type);
        e.sub_feature_kind = std::move(a.sub_feature_kind);
        e.ordering = a.ordering;
        e.alias = std::move(a.alias);
        if (a.access_level_id) e.access_level_id = *a.access_level_id;
        c.attributes.push_back(std::move(e));
    }
    c.properties.reserve(payload.simplex_properties.size());
    for (auto& p : payload.simplex_properties) {
        sa::ClassPropertyEntry e;
        e.name = std::move(p.name);
        e.data_type = property_data_type(p.type);
        e.alignment = property_kind(p.alignment);
        e.sub_feature_kind = std::move(p.sub_feature_kind);
        e.alias = std::move(p.alias);
        if (p.access_level_id) e.access_level_id = *p.access_level_id;
        c.properties.push_back(std::move(e));
    }
    for (auto tag : payload.tags) {
        if (auto n = tag_number(tag)) c.tags.push_back(*n);
    }
    for (auto& k : payload.sub_feature_kinds) {
        c.sub_feature_kinds.push_back(sa::ClassSubFeatureEntry{.name = std::move(k.name),
                                                               .feature_type = class_kind(k.feature_type),
                                                               .is_required = k.is_required,
                                                               .allow_image = k.allow_image});
    }
    return c;
}

} // namespace

// The new class's id, or the one error text of the command.
asio::awaitable<tev_helper::Result<std::int64_t>> add_feature_class(Login login, AddFeatureClassPayload payload) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    if (auto checked = check_alias_levels(payload.object_properties); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    if (auto checked = check_alias_levels(payload.simplex_properties); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    auto id = co_await sa::create_feature_class_with_aliases(*api, creation_from(std::move(payload)));
    if (!id) {
        co_return std::unexpected(commands::write_error(id.error()));
    }
    co_return *id;
}

} // namespace add_feature_class

namespace edit_feature_class {

namespace {

constexpr std::string_view kTarget = "dak::edit_feature_class";

// Every refusal the edit can make of its own, in the order the steps would
// meet them, so that a refused payload changes nothing on the server.
tev_helper::Result<void> check_payload(const EditFeatureClassPayload& p) {
    if (p.new_object_properties) {
        for (const auto& a : *p.new_object_properties) {
            if (is_default_attribute(a.name)) {
                return tev_helper::fail(fmt::format("{} is a default attribute and cannot be manually added.", a.name));
            }
        }
    }
    if (p.ren_object_properties) {
        for (const auto& r : *p.ren_object_properties) {
            if (is_default_attribute(r.name)) {
                return tev_helper::fail(fmt::format("{} is a default attribute and cannot be renamed.", r.name));
            }
        }
    }
    if (p.del_object_properties) {
        for (const auto& d : *p.del_object_properties) {
            if (is_default_attribute(d.name)) {
                return tev_helper::fail(fmt::format("{} is a default attribute and cannot be deleted.", d.name));
            }
        }
    }
    for (const auto* aliases : {&p.add_upd_object_property_aliases, &p.add_upd_simplex_property_aliases}) {
        if (!*aliases) continue;
        for (const auto& a : **aliases) {
            if (auto level = commands::access_level_from_id(a.access_level_id); !level) {
                return std::unexpected(std::move(level.error()));
            }
        }
    }
    return {};
}

// Counts the changes made so far, so that a remote failure after some of
// them says in the log how far the edit got (the answer is one line, the
// failure's own message).
class Progress {
public:
    explicit Progress(std::int64_t class_id) : class_id_(class_id) {}

    void applied() { ++applied_; }

    tev_helper::Error failed(std::string_view method, const tev3_api::common::ApiError& error) const {
        if (applied_ > 0) {
            TEV_WARN(kTarget, "Feature class edit stopped part way; the changes already made stay on the server",
                     tev_helper::log::field("feature_class_id", class_id_), tev_helper::log::field("method", method),
                     tev_helper::log::field("applied", applied_), tev_helper::log::field("error", error.message()));
        }
        return commands::remote_error(error);
    }

private:
    std::int64_t class_id_;
    std::size_t applied_ = 0;
};

} // namespace

// The payload's id, or the one error text of the command. Steps in a fixed
// order: rename the class, add, rename, delete, then aliases.
asio::awaitable<tev_helper::Result<std::int64_t>> edit_feature_class(Login login, EditFeatureClassPayload p) {
    auto api = co_await get_connection::get_connection(std::move(login));
    if (!api) {
        co_return std::unexpected(std::move(api.error()));
    }
    if (auto checked = check_payload(p); !checked) {
        co_return std::unexpected(std::move(checked.error()));
    }
    Progress progress(p.id);

    if (p.new_name) {
        auto done = co_await sa::rename_feature_class(*api, p.id, *p.new_name);
        if (!done) co_return std::unexpected(progress.failed("RenameFeatureClass", done.error()));
        progress.applied();
    }
    if (p.new_object_properties) {
        for (auto& a : *p.new_object_properties) {
            // The entry's alias and access level are not sent: the front end
            // never asks for an alias on a column it adds.
            fct::NewAttribute attribute;
            attribute.name = std::move(a.name);
            attribute.sub_feature_kind = std::move(a.sub_feature_kind);
            attribute.ordering = a.ordering;
            attribute.data_type = attribute_data_type(a.type);
            auto done = co_await sa::add_feature_attribute(*api, p.id, std::move(attribute));
            if (!done) co_return std::unexpected(progress.failed("AddFeatureAttribute", done.error()));
            progress.applied();
        }
    }
    if (p.new_simplex_properties) {
        for (auto& n : *p.new_simplex_properties) {
            fct::NewProperty property;
            property.name = std::move(n.name);
            property.sub_feature_kind = std::move(n.sub_feature_kind);
            property.alignment = property_kind(n.alignment);
            property.data_type = property_data_type(n.type);
            auto done = co_await sa::add_feature_property(*api, p.id, std::move(property));
            if (!done) co_return std::unexpected(progress.failed("AddFeatureProperty", done.error()));
            progress.applied();
        }
    }
    if (p.ren_object_properties) {
        for (auto& r : *p.ren_object_properties) {
            auto done = co_await sa::rename_feature_attribute(*api, r.id, std::move(r.new_name));
            if (!done) co_return std::unexpected(progress.failed("RenameFeatureAttribute", done.error()));
            progress.applied();
        }
    }
    if (p.ren_simplex_properties) {
        for (auto& r : *p.ren_simplex_properties) {
            auto done = co_await sa::rename_feature_property(*api, r.id, std::move(r.new_name));
            if (!done) co_return std::unexpected(progress.failed("RenameFeatureProperty", done.error()));
            progress.applied();
        }
    }
    if (p.del_object_properties) {
        for (const auto& d : *p.del_object_properties) {
            auto done = co_await sa::delete_feature_attribute(*api, d.id);
            if (!done) co_return std::unexpected(progress.failed("DeleteFeatureAttribute", done.error()));
            progress.applied();
        }
    }
    if (p.del_simplex_properties) {
        for (auto id : *p.del_simplex_properties) {
            auto done = co_await sa::delete_feature_property(*api, id);
            if (!done) co_return std::unexpected(progress.failed("DeleteFeatureProperty", done.error()));
            progress.applied();
        }
    }
    if (p.add_upd_object_property_aliases) {
        for (auto& a : *p.add_upd_object_property_aliases) {
            auto level = commands::access_level_from_id(a.access_level_id);
            if (!level) co_return std::unexpected(std::move(level.error()));
            auto done =
                co_await sa::create_update_feature_attribute_alias(*api, std::move(a.alias), a.id, false, *level);
            if (!done) co_return std::unexpected(progress.failed("CreateUpdateFeatureAttributeAlias", done.error()));
            progress.applied();
        }
    }
    if (p.add_upd_simplex_property_aliases) {
        for (auto& a : *p.add_upd_simplex_property_aliases) {
            auto level = commands::access_level_from_id(a.access_level_id);
            if (!level) co_return std::unexpected(std::move(level.error()));
            auto done = co_await sa::create_update_feature_property_alias(*api, std::move(a.alias), a.id, *level);
            if (!done) co_return std::unexpected(progress.failed("CreateUpdatePropertyAlias", done.error()));
            progress.applied();
        }
    }
    if (p.del_object_property_aliases) {
        for (auto id : *p.del_object_property_aliases) {
            auto done = co_await sa::drop_feature_attribute_alias(*api, id, false);
            if (!done) co_return std::unexpected(progress.failed("DeleteFeatureAttributeAlias", done.error()));
            progress.applied();
        }
    }
    if (p.del_simplex_property_aliases) {
        for (auto id : *p.del_simplex_property_aliases) {
            auto done = co_await sa::drop_feature_property_alias(*api, id);
            if (!done) co_return std::unexpected(progress.failed("DeleteFeaturePropertyAlias", done.error()));
            progress.applied();
        }
    }
    co_return p.id;
}

} // namespace edit_feature_class

namespace commands {

namespace {

} // namespace

void register_feature_class_commands(app::CommandRegistry& registry) {
    add_login_payload_command<AddFeatureClassPayload, &add_feature_class::add_feature_class>(registry,
                                                                                          "add_feature_class");
    add_login_payload_command<EditFeatureClassPayload, &edit_feature_class::edit_feature_class>(registry,
                                                                                             "edit_feature_class");
}

} // namespace commands

} // namespace dak
