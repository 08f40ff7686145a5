/*
 * Reads, resets, renames and creates feature classes on the server through the stable API. The
 * single-call operations fill a protobuf request, await the reply and convert it, handing back a
 * transport error unchanged. The longest path starts from a front end creation record: the owner
 * name is resolved to an id, the record is turned into a NewFeatureClass, the class is created,
 * and its aliases are then set one by one. That order matters because an alias is attached to an
 * attribute or property id, and those ids are read from the description returned by the creation
 * call.
 */
#include "tev3_api/stable_api/feature_classes.hpp"

#include "common.pb.h"
#include "feature_class.pb.h"
#include "frame.hpp"
#include "tev3_api/stable_api/attributes.hpp"
#include "tev3_api/stable_api/collectors.hpp"
#include "tev3_api/stable_api/properties.hpp"
#include "tev3_api/stable_api/users.hpp"

namespace tev3_api::stable_api {

namespace fct = feature_class_api::types;
namespace web = web_api::web_user;

asio::awaitable<ApiResult<fct::FeatureClass>> get_feature_class_description(TevStableApi& api,
                                                                           std::int64_t feature_class_id) {
    detail::OpSpan span("get_feature_class_description");
    ::GetFeatureClassDescriptionRequest request;
    request.set_feature_class_id(feature_class_id);
    const auto& m = detail::method("/TevStableFeatureClassApi/GetFeatureClassDescription");
    auto reply = co_await api.unary<::FeatureClassDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // The reply can still be refused after a successful call, when its conversion fails. lift
    // wraps that error in an ApiError carrying this line as its source location, while the
    // transport error above is moved through as it came.
    co_return detail::lift(fct::feature_class_from_proto(std::move(*reply)));
}

asio::awaitable<ApiResult<std::vector<fct::FeatureClassWithAliases>>> reset_full_model(TevStableApi& api) {
    detail::OpSpan span("reset_full_model");
    ::Empty request;
    const auto& m = detail::method("/TevStableFeatureClassApi/ResetFullModel");
    // Taken before the stream is opened and kept as a local until the coroutine returns, so it
    // covers the whole reading of the stream. It is declared before the stream and is therefore
    // destroyed after it.
    auto hold = co_await api.exclusive_use();
    auto stream = co_await api.server_streaming<::FeatureClassData>(m, request);
    if (!stream) {
        co_return std::unexpected(std::move(stream.error()));
    }
    co_return co_await collect_stream(std::move(*stream), &fct::feature_class_data_from_proto);
}

asio::awaitable<ApiResult<std::string>> rename_feature_class(TevStableApi& api, std::int64_t feature_class_id,
                                                             std::string new_name) {
    detail::OpSpan span("rename_feature_class");
    ::RenameFeatureClassRequest request;
    request.set_feature_class_id(feature_class_id);
    request.set_new_name(std::move(new_name));
    const auto& m = detail::method("/TevStableFeatureClassApi/RenameFeatureClass");
    auto reply = co_await api.unary<::RenameFeatureClassResponse>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    // The name handed back is the one in the server's reply, not the one passed in, so a caller
    // should go on with the returned string.
    co_return std::move(*reply->mutable_new_name());
}

// Builds the whole request before the single remote call, so an attribute or property that the
// conversion refuses ends the operation with nothing sent. The argument is taken by value because
// its strings, attributes and properties are moved into the request piece by piece.
asio::awaitable<ApiResult<fct::FeatureClass>> create_feature_class(TevStableApi& api, NewFeatureClass fc) {
    ::CreateFeatureClassRequest request;
    request.set_name(std::move(fc.name));
    // The enums are cast by number, here and for tags and sub-feature kinds, so the enumerators on
    // both sides must keep equal values. A changed number on one side would compile and send a
    // different type.
    request.set_type(static_cast<::FeatureType>(fc.feature_type));
    request.set_srs_id(fc.srs_id);
    request.set_coordinatesystem(fc.z_axis);
    for (auto& a : fc.attributes) {
        auto d = fct::new_attribute_to_proto(std::move(a));
        if (!d) {
            co_return std::unexpected(detail::refused(std::move(d.error())));
        }
        *request.add_feature_attributes() = std::move(*d);
    }
    for (auto& p : fc.properties) {
        auto d = fct::new_property_to_proto(std::move(p));
        if (!d) {
            co_return std::unexpected(detail::refused(std::move(d.error())));
        }
        *request.add_feature_properties() = std::move(*d);
    }
    request.set_owner_id(fc.owner_id);
    for (auto t : fc.tags) {
        request.add_tags(static_cast<::FeatureClassTag>(t));
    }
    for (auto& k : fc.sub_feature_kinds) {
        auto* s = request.add_subfeatures();
        s->set_name(std::move(k.name));
        s->set_feature_type(static_cast<::FeatureType>(k.feature_type));
        s->set_is_required(k.is_required);
        s->set_is_position_line(k.is_position_line);
        s->set_allow_image(k.allow_image);
    }
    const auto& m = detail::method("/TevStableFeatureClassApi/CreateFeatureClass");
    auto reply = co_await api.unary<::FeatureClassDescription>(m, request);
    if (!reply) {
        co_return std::unexpected(std::move(reply.error()));
    }
    co_return detail::lift(fct::feature_class_from_proto(std::move(*reply)));
}

// Maps the creation record to the form that create_feature_class sends. Aliases and access levels
// are not carried over; create_feature_class_with_aliases reads them from the creation again once
// the class exists. The owner arrives as an id because the record holds only a name.
NewFeatureClass new_feature_class_from(const FeatureClassCreation& c, std::int32_t owner_id) {
    NewFeatureClass fc;
    fc.name = c.name;
    fc.feature_type = c.feature_type;
    fc.srs_id = c.srs_id;
    fc.z_axis = c.z_axis;
    fc.owner_id = owner_id;
    for (const auto& a : c.attributes) {
        // These three are the storage's own attributes of every feature;
        // the first two are added below in the form the storage expects.
        if (a.name == "Color" || a.name == "oname" || a.name == "model_feature") {
            continue;
        }
        fct::NewAttribute n{};
        n.name = a.name;
        n.data_type = a.data_type;
        n.sub_feature_kind = a.sub_feature_kind;
        n.ordering = a.ordering;
        fc.attributes.push_back(std::move(n));
    }
    // Both are appended whether or not the creation listed them. Since the loop has dropped any
    // entries of these names, each occurs exactly once: a creation with Color, width and oname
    // sends width, Color and model_feature, in that order.
    fc.attributes.push_back(fct::NewAttribute{.name = "Color", .data_type = fct::AttributeDataType::Color});
    fc.attributes.push_back(fct::NewAttribute{.name = "model_feature", .data_type = fct::AttributeDataType::String});
    for (const auto& p : c.properties) {
        fct::NewProperty n{};
        n.name = p.name;
        n.data_type = p.data_type;
        n.alignment = p.alignment;
        n.sub_feature_kind = p.sub_feature_kind;
        fc.properties.push_back(std::move(n));
    }
    fc.tags = c.tags;
    for (const auto& k : c.sub_feature_kinds) {
        fc.sub_feature_kinds.push_back(NewSubFeatureKind{.name = k.name,
                                                         .feature_type = k.feature_type,
                                                         .is_required = k.is_required,
                                                         .is_position_line = k.name == "Position Line",
                                                         .allow_image = k.allow_image});
    }
    return fc;
}

namespace {

// Access levels of the creation's entries are the front end's numbers; one
// unsigned comparison keeps negative numbers out as well.
ApiResult<web::WebAccessLevel> entry_access_level(std::int64_t id) {
    // Only 0, 1 and 2 pass. An id of -1 becomes 18446744073709551615 when cast and is refused by
    // the same test as 3. The check has to come before the cast to the enum, which accepts other
    // numbers without complaint.
    if (static_cast<std::uint64_t>(id) >= 3) {
        return std::unexpected(detail::refused(tev_helper::Error(fmt::format("Invalid access level id {}.", id))));
    }
    return static_cast<web::WebAccessLevel>(id);
}

} // namespace

// Creates the class and then gives its attributes and properties their aliases, returning the id
// of the new class. An unknown owner or a refused creation ends the command before any alias is
// sent. An alias call that fails is only logged, whereas an access level out of range ends the
// command with an error.
asio::awaitable<ApiResult<std::int64_t>> create_feature_class_with_aliases(TevStableApi& api,
                                                                          FeatureClassCreation creation) {
    auto owners = co_await list_owners(api);
    if (!owners) {
        co_return std::unexpected(std::move(owners.error()));
    }
    // An optional keeps "not found" apart from each possible id, so an owner whose id is 0 is
    // still a match. With two owners of the same name, the first one listed wins.
    std::optional<std::int32_t> owner_id;
    for (const auto& o : *owners) {
        if (o.name == creation.owner) {
            owner_id = o.id;
            break;
        }
    }
    if (!owner_id) {
        co_return std::unexpected(
            detail::refused(tev_helper::Error("Owner " + creation.owner + " not found.")));
    }
    auto request = new_feature_class_from(creation, *owner_id);
    auto created = co_await create_feature_class(api, std::move(request));
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    // The pointers taken below (candidates, found) refer into this description, so created must
    // stay alive and unmodified until the last alias call has been awaited.
    const fct::FeatureClass& fc = *created;

    for (const auto& a : creation.attributes) {
        // An alias needs both its text and an access level; an entry with only one of them is left
        // without an alias. The loop runs over the creation's own list, so it also visits names
        // that new_feature_class_from left out of the request.
        if (!a.alias || !a.access_level_id) {
            continue;
        }
        const std::vector<fct::AttributeDescription>* candidates = &fc.attributes;
        // Attribute names need not be unique across the class and its sub-features. When the
        // entry's kind has a group, the search is confined to it, so a "width" there gets its own
        // id and not that of a class-level "width".
        if (a.sub_feature_kind) {
            for (const auto& group : fc.sub_feature_attributes) {
                if (group.sub_feature_kind == *a.sub_feature_kind) {
                    candidates = &group.attributes;
                    break;
                }
            }
        }
        const fct::AttributeDescription* found = nullptr;
        for (const auto& d : *candidates) {
            if (d.name == a.name) {
                found = &d;
                break;
            }
        }
        if (found == nullptr) {
            continue;
        }
        auto level = entry_access_level(*a.access_level_id);
        if (!level) {
            co_return std::unexpected(std::move(level.error()));
        }
        // A copy, because the string is moved into the call and the warning below still needs the
        // original text.
        std::string alias = *a.alias;
        // A refused alias leaves the class without it; the class itself
        // stands, so the creation goes on.
        auto done = co_await create_update_feature_attribute_alias(api, std::move(alias), found->id, false, *level);
        if (!done) {
            // Not a failure of the command, but the user must be able to see
            // which alias is missing.
            TEV_WARN(detail::kTarget, "Attribute alias not set", tev_helper::log::field("attribute", a.name),
                     tev_helper::log::field("alias", *a.alias), tev_helper::log::field("error", done.error().message()));
        }
    }
    for (const auto& p : creation.properties) {
        if (!p.alias || !p.access_level_id) {
            continue;
        }
        // Properties sit in one list in the description, so unlike attributes they are matched by
        // name alone, without looking at the sub-feature kind.
        const fct::PropertyDescription* found = nullptr;
        for (const auto& d : fc.properties) {
            if (d.name == p.name) {
                found = &d;
                break;
            }
        }
        if (found == nullptr) {
            continue;
        }
        auto level = entry_access_level(*p.access_level_id);
        if (!level) {
            co_return std::unexpected(std::move(level.error()));
        }
        std::string alias = *p.alias;
        auto done = co_await create_update_feature_property_alias(api, std::move(alias), found->id, *level);
        if (!done) {
            TEV_WARN(detail::kTarget, "Property alias not set", tev_helper::log::field("property", p.name),
                     tev_helper::log::field("alias", *p.alias), tev_helper::log::field("error", done.error().message()));
        }
    }
    co_return fc.id;
}

} // namespace tev3_api::stable_api
