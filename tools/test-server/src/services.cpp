// The storage methods the test server answers, on the in-memory store.

#include "services.hpp"
#include "storage_services.hpp"
#include "sfs_checks.hpp"
#include "geometry_upload.hpp"
#include "textures.hpp"
#include "geometry_download.hpp"

#include "network.pb.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace test_server {

namespace storage {

// Gives a box whose four points are present and zero. A fresh BoundingBox has none of them set;
// reaching each one through its mutable accessor is what makes it part of the message.
BoundingBox empty_box() {
    BoundingBox b;
    b.mutable_o();
    b.mutable_u();
    b.mutable_v();
    b.mutable_w();
    return b;
}

// Appends a 64-bit random number as 16 hex digits with leading zeros: 255 with the prefix "lock-"
// gives "lock-00000000000000ff". Each thread has its own generator, seeded once on first use, so
// callers need no lock for it.
std::string random_token(const char* prefix) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}{:016x}", prefix, rng());
}

// Copies the fields of `from` into the fields of the same name and type of
// `to`: the create and update headers and the download header share most of
// their fields under other numbers.
void copy_same_named(const google::protobuf::Message& from, google::protobuf::Message& to,
                     std::initializer_list<const char*> skip) {
    using google::protobuf::FieldDescriptor;
    const auto* fr = from.GetReflection();
    const auto* tr = to.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    // ListFields returns only the fields that are set, so a field missing from the source leaves
    // the target's value alone and does not clear it.
    fr->ListFields(from, &fields);
    for (const auto* f : fields) {
        if (std::any_of(skip.begin(), skip.end(), [&](const char* n) { return f->name() == n; })) continue;
        const auto* t = to.GetDescriptor()->FindFieldByName(f->name());
        // The name alone is not enough: the getter and setter below are both chosen by the source
        // field's type, and reflection treats a call on a field of another type as a fatal error.
        // Enums are copied by number, so their enum types may differ.
        if (!t || t->type() != f->type() || t->is_repeated() != f->is_repeated()) continue;
        // Two fields can both be messages and still hold different ones, while CopyFrom accepts
        // only its own message type.
        if (t->type() == FieldDescriptor::TYPE_MESSAGE && t->message_type() != f->message_type()) continue;
        if (t->is_repeated()) {
            // Elements are added behind those the target already has, so a target that holds some
            // ends up with both lists. Types without a case are passed over without an error; a
            // repeated field of another type needs its case here.
            for (int i = 0; i < fr->FieldSize(from, f); ++i) {
                switch (f->cpp_type()) {
                    case FieldDescriptor::CPPTYPE_MESSAGE: tr->AddMessage(&to, t)->CopyFrom(fr->GetRepeatedMessage(from, f, i)); break;
                    case FieldDescriptor::CPPTYPE_STRING: tr->AddString(&to, t, fr->GetRepeatedString(from, f, i)); break;
                    case FieldDescriptor::CPPTYPE_ENUM: tr->AddEnumValue(&to, t, fr->GetRepeatedEnumValue(from, f, i)); break;
                    case FieldDescriptor::CPPTYPE_INT64: tr->AddInt64(&to, t, fr->GetRepeatedInt64(from, f, i)); break;
                    default: break;
                }
            }
            continue;
        }
        // Single values replace what the target has, unlike the repeated ones. This switch and the
        // one above are separate lists, so a type added to one is not handled by the other.
        switch (f->cpp_type()) {
            case FieldDescriptor::CPPTYPE_MESSAGE: tr->MutableMessage(&to, t)->CopyFrom(fr->GetMessage(from, f)); break;
            case FieldDescriptor::CPPTYPE_STRING: tr->SetString(&to, t, fr->GetString(from, f)); break;
            case FieldDescriptor::CPPTYPE_ENUM: tr->SetEnumValue(&to, t, fr->GetEnumValue(from, f)); break;
            case FieldDescriptor::CPPTYPE_BOOL: tr->SetBool(&to, t, fr->GetBool(from, f)); break;
            case FieldDescriptor::CPPTYPE_INT32: tr->SetInt32(&to, t, fr->GetInt32(from, f)); break;
            case FieldDescriptor::CPPTYPE_INT64: tr->SetInt64(&to, t, fr->GetInt64(from, f)); break;
            case FieldDescriptor::CPPTYPE_UINT64: tr->SetUInt64(&to, t, fr->GetUInt64(from, f)); break;
            case FieldDescriptor::CPPTYPE_DOUBLE: tr->SetDouble(&to, t, fr->GetDouble(from, f)); break;
            default: break;
        }
    }
}

// A buffer item of an upload stream as the same item of the download
// stream: both streams carry the same buffer messages in their oneof. The
// buffer moves over, so that storing an upload does not hold its values
// twice.
bool move_buffer_variant(google::protobuf::Message& from, LoadFeatureStream& to) {
    const auto* fr = from.GetReflection();
    const auto* oneof = from.GetDescriptor()->FindOneofByName("msg");
    // Null when no variant of the oneof is set. A false result leaves the source message as it
    // was, so the caller can still deal with the item in another way.
    const auto* f = oneof ? fr->GetOneofFieldDescriptor(from, oneof) : nullptr;
    if (!f || f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) return false;
    const auto* target_oneof = LoadFeatureStream::descriptor()->FindOneofByName("msg");
    for (int i = 0; i < target_oneof->field_count(); ++i) {
        const auto* t = target_oneof->field(i);
        // Variants are matched by their message type and not by name or number, so the two streams
        // may number them differently. If two variants had the same type, the first would be
        // taken.
        if (t->message_type() == f->message_type()) {
            // ReleaseMessage gives up the buffer and clears the field in the source;
            // SetAllocatedMessage makes the target its owner. After a true result the source no
            // longer has the buffer.
            to.GetReflection()->SetAllocatedMessage(&to, fr->ReleaseMessage(&from, f), t);
            return true;
        }
    }
    return false;
}

// The caller of the request now running on this thread. The wrapper made in
// register_storage_services sets it before each handler, and every thread has its own, so calls
// running side by side do not mix. A handler has to read it on the thread it was called on.
thread_local std::string Services::current_user_;

// Fills out from the definition under a new id and, as the last step, appends a copy to the class
// or to its sub-feature kind. The class is touched only after the checks have passed, so an error
// leaves d unchanged. The id comes from the store, and CreateFeatureClass calls this with the
// store locked.
Status Services::add_attribute(FeatureClassDescription& d, const FeatureAttributeDefinition& def,
                               FeatureAttributeDescription& out) {
    if (def.name().empty()) return invalid("An attribute needs a name");
    std::optional<std::string> kind;
    // An empty kind names the class itself.
    if (def.has_sub_feature_kind() && !def.sub_feature_kind().empty()) kind = def.sub_feature_kind();
    // Names may repeat: a type change arrives as the addition of the new
    // definition before the deletion of the old one under the same name.
    out.Clear();
    // The id is taken before the remaining checks, so a refused definition still uses one up. Ids
    // may have gaps, and nothing should count on them being consecutive.
    out.set_id(s_.new_id());
    out.set_name(def.name());
    out.set_type(def.type());
    if (def.has_ordering()) out.set_ordering(def.ordering());
    if (def.has_constraint()) {
        // Constraint and constrained type have to come together: this refuses a constraint on any
        // other type, and the branch below refuses the type without a constraint.
        if (def.type() != AttributeDataTypeProto_Constrained)
            return invalid("Attribute " + def.name() + " has a constraint but is not of the constrained type");
        auto* cd = out.mutable_constrained_data();
        *cd->mutable_table() = def.constraint().table();
        // Each column of the constraint table becomes a field with an id from the same sequence as
        // the attributes, always of the text type.
        for (const auto& col : def.constraint().columns()) {
            auto* f = cd->add_fields();
            f->set_column_name(col.column_name());
            f->set_id(s_.new_id());
            f->set_info(col.info());
            f->set_datatype(AttributeDataTypeProto_Text);
        }
    } else if (def.type() == AttributeDataTypeProto_Constrained) {
        return invalid("Constrained attribute " + def.name() + " has no constraint table");
    }
    if (!kind) {
        *d.add_feature_attribute_descriptions() = out;
        return Status::OK;
    }
    // The kind has to be declared among the class's sub-features already. CreateFeatureClass
    // therefore copies the sub-features into the description before it adds any attributes.
    if (!std::any_of(d.subfeatures().begin(), d.subfeatures().end(), [&](const auto& s) { return s.name() == *kind; }))
        return invalid("Unknown sub-feature kind " + *kind + " in " + d.name());
    // Attributes of one kind are gathered in a single entry. The first attribute of a kind finds
    // none and opens it below; later ones are added to it here.
    for (auto& sub : *d.mutable_sub_feature_attribute_descriptions())
        if (sub.sub_feature_kind() == *kind) {
            *sub.add_feature_attribute_descriptions() = out;
            return Status::OK;
        }
    auto* sub = d.add_sub_feature_attribute_descriptions();
    sub->set_sub_feature_kind(*kind);
    *sub->add_feature_attribute_descriptions() = out;
    return Status::OK;
}

// Works like add_attribute: checks, a new id, then a copy appended to the class or to its
// sub-feature kind. The class changes only in that last step, so an error leaves d as it was, even
// though the id has been used up.
Status Services::add_property(FeatureClassDescription& d, const FeaturePropertyDefinition& def,
                              FeaturePropertyDescription& out) {
    if (def.name().empty()) return invalid("A property needs a name");
    std::optional<std::string> kind;
    // An empty kind names the class itself.
    if (def.has_sub_feature_kind() && !def.sub_feature_kind().empty()) kind = def.sub_feature_kind();
    // Names may repeat, as with attributes.
    out.Clear();
    out.set_id(s_.new_id());
    out.set_name(def.name());
    out.set_type(def.type());
    // The description's kind takes the definition's alignment. It has nothing to do with the local
    // variable kind, which names a sub-feature.
    out.set_kind(def.alignment());
    // The dimension is fixed at 1 for properties added through a call.
    out.set_dimension(1);
    if (!kind) {
        *d.add_feature_property_descriptions() = out;
        return Status::OK;
    }
    // Same rule as for attributes: the sub-feature kind has to be declared in the class before a
    // property can belong to it.
    if (!std::any_of(d.subfeatures().begin(), d.subfeatures().end(), [&](const auto& s) { return s.name() == *kind; }))
        return invalid("Unknown sub-feature kind " + *kind + " in " + d.name());
    for (auto& sub : *d.mutable_sub_feature_property_descriptions())
        if (sub.sub_feature_kind() == *kind) {
            *sub.add_feature_property_descriptions() = out;
            return Status::OK;
        }
    // First property of this kind: opens the kind's entry, which the loop above finds for the next
    // one.
    auto* sub = d.add_sub_feature_property_descriptions();
    sub->set_sub_feature_kind(*kind);
    *sub->add_feature_property_descriptions() = out;
    return Status::OK;
}

// Runs the registration methods from a table of member pointers. A new group of methods takes
// effect only once it is listed here. register_storage_services calls this first and wraps the
// handlers afterwards, so they are without a caller until then.
void Services::register_all(Registry& r) {
    static constexpr void (Services::*kServices[])(Registry&) = {
        &Services::register_network,        &Services::register_users,         &Services::register_srs,
        &Services::register_feature_classes, &Services::register_attributes,   &Services::register_properties,
        &Services::register_features,       &Services::register_locks_and_commits, &Services::register_colour_maps,
        &Services::register_colour_scales,  &Services::register_query_filters, &Services::register_moma,
    };
    for (const auto service : kServices) (this->*service)(r);
}

// These two methods answer from the settings alone and do not touch the store, which is why they
// take no lock.
void Services::register_network(Registry& r) {
    r.unary<Empty, GetVersionResponse>("/TevNetworkApi/get_version", [this](const Empty&, GetVersionResponse& out) {
        out.set_version(settings_.version_number);
        out.set_semver(settings_.semver);
        return Status::OK;
    });
    r.unary<Empty, GetCompressionConfigResponse>(
        "/TevStableNetworkApi/GetCompressionConfig", [this](const Empty&, GetCompressionConfigResponse& out) {
            out.set_compression(settings_.compression);
            return Status::OK;
        });
}

void Services::register_users(Registry& r) {
    r.server_stream<Empty, User>("/TevStableUserApi/ListOwners", [this](const Empty&, std::vector<User>& out) {
        Lock lock(s_.mutex);
        // Copies the whole list while the lock is held, so what is sent afterwards does not depend
        // on later changes to the store.
        out = s_.owners;
        return Status::OK;
    });
}

void Services::register_srs(Registry& r) {
    r.server_stream<Empty, SrsDefinition>("/TevStableSrsApi/ListSrs", [this](const Empty&, std::vector<SrsDefinition>& out) {
        Lock lock(s_.mutex);
        for (const auto& [id, d] : s_.srs) out.push_back(d);
        return Status::OK;
    });
    r.unary<GetSrsByIdRequest, SrsDefinition>("/TevStableSrsApi/GetSrsById",
                                              [this](const GetSrsByIdRequest& req, SrsDefinition& out) {
                                                  // The lock covers both the lookup and the copy into
                                                  // out, here and in the lookups that follow: the
                                                  // iterator stays valid and the entry cannot change
                                                  // halfway through.
                                                  Lock lock(s_.mutex);
                                                  auto it = s_.srs.find(req.id());
                                                  if (it == s_.srs.end()) return not_found(fmt::format("Srs {}", req.id()));
                                                  out = it->second;
                                                  return Status::OK;
                                              });
    r.unary<CreateSrsRequest, SrsDefinition>("/TevStableSrsApi/CreateSrs", [this](const CreateSrsRequest& req,
                                                                                  SrsDefinition& out) {
        // Checked before the lock is taken, since it needs only the request.
        if (req.name().empty()) return invalid("An SRS needs a name");
        Lock lock(s_.mutex);
        // An SRS is identified by its code type and code name together, compared exactly; the
        // display name may repeat. A second EPSG 4326 is refused whatever it is called.
        for (const auto& [id, d] : s_.srs)
            if (d.code_type() == req.code_type() && d.code_name() == req.code_name())
                return Status(StatusCode::ALREADY_EXISTS,
                              fmt::format("Srs {}:{} already exists", req.code_type(), req.code_name()));
        out.set_id(static_cast<std::int32_t>(s_.new_id()));
        out.set_name(req.name());
        out.set_code_type(req.code_type());
        out.set_code_name(req.code_name());
        const auto& p = req.params();
        // Each form of the parameters ends up in the one PROJ.4 field. An EPSG code becomes a
        // reference, 4326 giving "+init=epsg:4326", while the text of the other forms is stored as
        // it came, WKT and ESRI included. Without parameters the field stays unset.
        switch (p.format_case()) {
            case SrsParams::kProj4: out.set_proj_4_param(p.proj4().format()); break;
            case SrsParams::kEpsg: out.set_proj_4_param(fmt::format("+init=epsg:{}", p.epsg().code())); break;
            case SrsParams::kWkt: out.set_proj_4_param(p.wkt().format()); break;
            case SrsParams::kEsri: out.set_proj_4_param(p.esri().format()); break;
            default: break;
        }
        s_.srs[out.id()] = out;
        return Status::OK;
    });
    r.unary<GetProj4ParamsRequest, GetProj4Response>(
        "/TevSrsApi/get_proj4_params", [this](const GetProj4ParamsRequest& req, GetProj4Response& out) {
            const auto& p = req.params();
            // A PROJ.4 text is already the answer and goes back unchanged, without a look at the
            // store.
            if (p.has_proj4()) {
                out.set_proj4(p.proj4().format());
                return Status::OK;
            }
            if (p.has_epsg()) {
                Lock lock(s_.mutex);
                // A definition in the store takes precedence over the generated text. The code is
                // a number in the request and text in the store, so it is converted for the
                // comparison: 4326 matches the code name "4326".
                for (const auto& [id, d] : s_.srs)
                    if ((d.code_type() == "EPSG" || d.code_type() == "epsg") &&
                        d.code_name() == std::to_string(p.epsg().code())) {
                        out.set_proj4(d.proj_4_param());
                        return Status::OK;
                    }
                // A code the store does not know is not an error; it gets the same "+init=epsg:"
                // form that CreateSrs writes.
                out.set_proj4(fmt::format("+init=epsg:{}", p.epsg().code()));
                return Status::OK;
            }
            return invalid("The test server converts only PROJ.4 and EPSG definitions");
        });
}

void Services::register_feature_classes(Registry& r) {
    r.unary<CreateFeatureClassRequest, FeatureClassDescription>(
        "/TevStableFeatureClassApi/CreateFeatureClass",
        [this](const CreateFeatureClassRequest& req, FeatureClassDescription& out) {
            if (req.name().empty()) return invalid("A feature class needs a name");
            Lock lock(s_.mutex);
            // The pointer leads into the store, so it is good only while the lock is held; the
            // owner is copied into the description below.
            const User* u = owner(req.owner_id());
            if (!u) return not_found(fmt::format("Owner {}", req.owner_id()));
            auto srs = s_.srs.find(req.srs_id());
            if (srs == s_.srs.end()) return not_found(fmt::format("Srs {}", req.srs_id()));
            // Names are unique per owner and not in the whole store: two owners may each have a
            // class of the same name.
            for (const auto& [id, c] : s_.classes)
                if (c.description.name() == req.name() && c.description.owner().id() == u->id())
                    return Status(StatusCode::ALREADY_EXISTS,
                                  fmt::format("Feature class {}.{} already exists", u->name(), req.name()));
            // The class is built in a local description and stored only at the end, so a request
            // that fails at its third attribute leaves no half-made class behind, only used ids.
            FeatureClassDescription d;
            d.set_id(s_.new_id());
            d.set_name(req.name());
            d.set_type(req.type());
            *d.mutable_owner() = *u;
            *d.mutable_srs() = srs->second;
            d.set_coordinatesystem(req.coordinatesystem());
            *d.mutable_tags() = req.tags();
            *d.mutable_subfeatures() = req.subfeatures();
            for (const auto& a : req.feature_attributes()) {
                // add_attribute has to report what it made, but the description already holds it,
                // so the copy is dropped here.
                FeatureAttributeDescription ignored;
                if (auto st = add_attribute(d, a, ignored); !st.ok()) return st;
            }
            for (const auto& p : req.feature_properties()) {
                FeaturePropertyDescription ignored;
                if (auto st = add_property(d, p, ignored); !st.ok()) return st;
            }
            // Comes after the requested attributes and before the class is stored, so that the
            // store and the answer both include the defaults. load_seed does the same for seeded
            // classes.
            add_default_attributes(s_, d);
            // Creates the record with empty alias maps, since the id is new.
            s_.classes[d.id()].description = d;
            out = d;
            return Status::OK;
        });
    r.unary<GetFeatureClassDescriptionRequest, FeatureClassDescription>(
        "/TevStableFeatureClassApi/GetFeatureClassDescription",
        [this](const GetFeatureClassDescriptionRequest& req, FeatureClassDescription& out) {
            Lock lock(s_.mutex);
            auto* c = fclass(req.feature_class_id());
            if (!c) return not_found(fmt::format("Feature class {}", req.feature_class_id()));
            out = c->description;
            return Status::OK;
        });
    r.unary<GetFcDescriptionOfFeatureRequest, FeatureClassDescription>(
        "/TevFeatureClassApi/get_fc_description_of_feature",
        [this](const GetFcDescriptionOfFeatureRequest& req, FeatureClassDescription& out) {
            Lock lock(s_.mutex);
            // Goes from the feature to its class in two lookups; the error tells which of the two
            // was missing.
            auto* f = feature(req.feature_id());
            if (!f) return not_found(fmt::format("Feature {}", req.feature_id()));
            auto* c = fclass(f->description.feature_class_id());
            if (!c) return not_found(fmt::format("Feature class {}", f->description.feature_class_id()));
            out = c->description;
            return Status::OK;
        });
    r.unary<RenameFeatureClassRequest, RenameFeatureClassResponse>(
        "/TevStableFeatureClassApi/RenameFeatureClass",
        [this](const RenameFeatureClassRequest& req, RenameFeatureClassResponse& out) {
            if (req.new_name().empty()) return invalid("A feature class needs a name");
            Lock lock(s_.mutex);
            auto* c = fclass(req.feature_class_id());
            if (!c) return not_found(fmt::format("Feature class {}", req.feature_class_id()));
            // The class itself is skipped, so renaming it to the name it already has succeeds. As
            // on creation, only classes of the same owner can clash.
            for (const auto& [id, other] : s_.classes)
                if (id != req.feature_class_id() && other.description.name() == req.new_name() &&
                    other.description.owner().id() == c->description.owner().id())
                    return Status(StatusCode::ALREADY_EXISTS, "Feature class " + req.new_name() + " already exists");
            // Only the description in the store changes. Features refer to their class by id, so
            // they need no update.
            c->description.set_name(req.new_name());
            out.set_new_name(req.new_name());
            return Status::OK;
        });
    r.server_stream<Empty, FeatureClassData>(
        "/TevStableFeatureClassApi/ResetFullModel", [this](const Empty&, std::vector<FeatureClassData>& out) {
            Lock lock(s_.mutex);
            for (const auto& [id, c] : s_.classes) {
                FeatureClassData d;
                *d.mutable_feature_class_description() = c.description;
                // The store keeps the aliases of a class in one map, while the answer wants those
                // of sub-feature attributes grouped by kind. They are collected here first and
                // added once all aliases have been sorted.
                std::map<std::string, SubFeatureAttributeAliasList> sub_aliases;
                for (const auto& [key, alias] : c.attribute_aliases) {
                    bool placed = false;
                    // Looks for the attribute, the first half of the alias's key, among the
                    // sub-features. If kind "a" has attribute 7, both aliases of 7, with and
                    // without the constraint flag, go to the list of "a"; an alias found in no
                    // kind belongs to the class. The placed flag keeps an alias from being added
                    // twice.
                    for (const auto& sub : c.description.sub_feature_attribute_descriptions())
                        for (const auto& a : sub.feature_attribute_descriptions())
                            if (a.id() == key.first && !placed) {
                                auto& list = sub_aliases[sub.sub_feature_kind()];
                                list.set_subfeature_kind(sub.sub_feature_kind());
                                *list.add_aliases() = alias;
                                placed = true;
                            }
                    if (!placed) *d.add_attribute_aliases() = alias;
                }
                for (const auto& [pid, alias] : c.property_aliases) *d.add_property_aliases() = alias;
                for (auto& [kind, list] : sub_aliases) *d.add_subfeature_attribute_aliases() = list;
                // Only the number of features is sent here, not the features themselves.
                d.set_feature_count(feature_count(id));
                out.push_back(std::move(d));
            }
            return Status::OK;
        });
}

void Services::register_attributes(Registry& r) {
    r.unary<AddFeatureAttributeRequest, FeatureAttributeDescription>(
        "/TevStableFeatureAttributeApi/AddFeatureAttribute",
        [this](const AddFeatureAttributeRequest& req, FeatureAttributeDescription& out) {
            // A request without an attribute is passed on as a null pointer together with the text
            // of its error. The member pointer at the end is what makes the shared add_description
            // handle attributes; the property handler passes add_property instead.
            return add_description(req.feature_class_id(), req.has_attribute() ? &req.attribute() : nullptr,
                                   "The request carries no attribute", out, &Services::add_attribute);
        });
    r.unary<RenameFeatureAttributeRequest, FeatureAttributeDescription>(
        "/TevStableFeatureAttributeApi/RenameFeatureAttribute",
        [this](const RenameFeatureAttributeRequest& req, FeatureAttributeDescription& out) {
            // The first argument is the lookup that finds an attribute by id; the rest of the work
            // is shared with the renaming of properties.
            return rename_description(&Services::attribute, "Feature attribute", req.feature_attribute_id(),
                                      req.new_name(), "An attribute needs a name", out);
        });
    r.unary<DeleteFeatureAttributeRequest, Empty>(
        "/TevStableFeatureAttributeApi/DeleteFeatureAttribute", [this](const DeleteFeatureAttributeRequest& req, Empty&) {
            Lock lock(s_.mutex);
            FeatureClassRecord* c = nullptr;
            // Finds the class the attribute belongs to and puts it into c. On an error c is still
            // null, so the status has to be checked before c is used.
            if (auto st = holder_of(&Services::attribute, "Feature attribute", req.feature_attribute_id(), c); !st.ok())
                return st;
            // The id may stand in the class's own list or in that of a sub-feature kind, so it is
            // removed from each of them.
            remove_by_id(c->description.mutable_feature_attribute_descriptions(), req.feature_attribute_id());
            for (auto& sub : *c->description.mutable_sub_feature_attribute_descriptions())
                remove_by_id(sub.mutable_feature_attribute_descriptions(), req.feature_attribute_id());
            // Both possible keys are erased, the alias of the attribute and that of its
            // constraint. Erasing a key that is not there does nothing.
            c->attribute_aliases.erase({req.feature_attribute_id(), false});
            c->attribute_aliases.erase({req.feature_attribute_id(), true});
            // Values are keyed by attribute id in features and in their parts, so they have to go
            // as well; otherwise they would stay behind under an id that no description explains.
            // The loop visits the features of all classes, and those without the value are
            // unaffected.
            for (auto& [fid, f] : s_.features) {
                f.attributes.erase(req.feature_attribute_id());
                for (auto& p : f.parts) p.attributes.erase(req.feature_attribute_id());
            }
            return Status::OK;
        });
    r.unary<CreateUpdateFeatureAttributeAliasRequest, FeatureAttributeAlias>(
        "/TevStableFeatureAttributeApi/CreateUpdateFeatureAttributeAlias",
        [this](const CreateUpdateFeatureAttributeAliasRequest& req, FeatureAttributeAlias& out) {
            if (!req.has_alias()) return invalid("The request carries no alias");
            Lock lock(s_.mutex);
            FeatureClassRecord* c = nullptr;
            // The request names only the attribute, so its class is looked up first; an alias for
            // an unknown attribute is refused.
            if (auto st = holder_of(&Services::attribute, "Feature attribute", req.alias().feature_attribute_id(), c);
                !st.ok())
                return st;
            // Creates the alias or replaces the one under the same key. An alias with the
            // constraint flag does not overwrite the one without it.
            c->attribute_aliases[{req.alias().feature_attribute_id(), req.alias().is_constraint()}] = req.alias();
            out = req.alias();
            return Status::OK;
        });
    r.unary<DeleteFeatureAttributeAliasRequest, Empty>(
        "/TevStableFeatureAttributeApi/DeleteFeatureAttributeAlias",
        [this](const DeleteFeatureAttributeAliasRequest& req, Empty&) {
            // Deleting is idempotent: the class editor may drop the alias of
            // an attribute it has just deleted.
            Lock lock(s_.mutex);
            // Goes through all classes and does not look up the attribute's own, because that
            // lookup would fail once the attribute is gone.
            for (auto& [id, c] : s_.classes) c.attribute_aliases.erase({req.feature_attribute_id(), req.is_constraint()});
            return Status::OK;
        });
    r.server_stream<GetFeatureAttributeValuesOfFeatureClassRequest, FeatureAttributeWithFeatureData>(
        "/TevStableFeatureAttributeApi/GetFeatureAttributeValuesOfFeatureClass",
        [this](const GetFeatureAttributeValuesOfFeatureClassRequest& req,
               std::vector<FeatureAttributeWithFeatureData>& out) {
            Lock lock(s_.mutex);
            auto* c = fclass(req.feature_class_id());
            if (!c) return not_found(fmt::format("Feature class {}", req.feature_class_id()));
            out.reserve(feature_ids(req.feature_class_id()).size());
            for (const auto fid : feature_ids(req.feature_class_id())) {
                // at() relies on the class's list naming only features that the store holds; an id
                // without a feature would throw.
                const auto& f = s_.features.at(fid);
                FeatureAttributeWithFeatureData d;
                d.set_feature_id(fid);
                d.set_feature_name(f.description.name());
                // One entry for each attribute of the class, in the order of the description,
                // whether or not the feature has a value for it. Attributes of sub-features are
                // not part of this answer.
                for (const auto& a : c->description.feature_attribute_descriptions())
                    *d.add_feature_attribute_values() = attribute_value(a, f.attributes);
                out.push_back(std::move(d));
            }
            return Status::OK;
        });
}

void Services::register_properties(Registry& r) {
    r.unary<AddFeaturePropertyRequest, FeaturePropertyDescription>(
        "/TevStableFeaturePropertyApi/AddFeatureProperty",
        [this](const AddFeaturePropertyRequest& req, FeaturePropertyDescription& out) {
            // As with attributes, a missing property is passed on as a null pointer, and
            // add_property does the actual work under add_description.
            return add_description(req.feature_class_id(), req.has_property() ? &req.property() : nullptr,
                                   "The request carries no property", out, &Services::add_property);
        });
    r.unary<RenameFeaturePropertyRequest, FeaturePropertyDescription>(
        "/TevStableFeaturePropertyApi/RenameFeatureProperty",
        [this](const RenameFeaturePropertyRequest& req, FeaturePropertyDescription& out) {
            return rename_description(&Services::property, "Feature property", req.feature_property_id(),
                                      req.new_name(), "A property needs a name", out);
        });
    r.unary<DeleteFeaturePropertyRequest, Empty>(
        "/TevStableFeaturePropertyApi/DeleteFeatureProperty", [this](const DeleteFeaturePropertyRequest& req, Empty&) {
            Lock lock(s_.mutex);
            FeatureClassRecord* c = nullptr;
            // Fails for an unknown id, so deleting the same property twice gives an error the
            // second time, whereas deleting an alias twice does not.
            if (auto st = holder_of(&Services::property, "Feature property", req.feature_property_id(), c); !st.ok())
                return st;
            remove_by_id(c->description.mutable_feature_property_descriptions(), req.feature_property_id());
            for (auto& sub : *c->description.mutable_sub_feature_property_descriptions())
                remove_by_id(sub.mutable_feature_property_descriptions(), req.feature_property_id());
            // Property aliases have no constraint flag, so the id alone is the key and a single
            // erase is enough.
            c->property_aliases.erase(req.feature_property_id());
            return Status::OK;
        });
    r.unary<CreateUpdatePropertyAliasRequest, FeaturePropertyAlias>(
        "/TevStableFeaturePropertyApi/CreateUpdatePropertyAlias",
        [this](const CreateUpdatePropertyAliasRequest& req, FeaturePropertyAlias& out) {
            if (!req.has_alias()) return invalid("The request carries no alias");
            Lock lock(s_.mutex);
            FeatureClassRecord* c = nullptr;
            if (auto st = holder_of(&Services::property, "Feature property", req.alias().feature_property_id(), c);
                !st.ok())
                return st;
            // Creates the alias or replaces the earlier one of the same property.
            c->property_aliases[req.alias().feature_property_id()] = req.alias();
            out = req.alias();
            return Status::OK;
        });
    r.unary<DeleteFeaturePropertyAliasRequest, Empty>(
        "/TevStableFeaturePropertyApi/DeleteFeaturePropertyAlias",
        [this](const DeleteFeaturePropertyAliasRequest& req, Empty&) {
            Lock lock(s_.mutex);
            // Succeeds even when there is no such alias, or when its property has already been
            // deleted, like the deletion of attribute aliases.
            for (auto& [id, c] : s_.classes) c.property_aliases.erase(req.feature_property_id());
            return Status::OK;
        });
}

void Services::register_features(Registry& r) {
    r.unary<GetFeatureDescriptionRequest, FeatureDescription>(
        "/TevStableFeatureApi/GetFeatureDescription",
        [this](const GetFeatureDescriptionRequest& req, FeatureDescription& out) {
            Lock lock(s_.mutex);
            auto* f = feature(req.feature_id());
            if (!f) return not_found(fmt::format("Feature {}", req.feature_id()));
            // The description is made for the current user and is not a plain copy of the stored
            // one, so two callers may get different answers for the same feature.
            out = describe(*f, current_user_);
            return Status::OK;
        });
    r.server_stream<GetFeatureDescriptionsOfFeatureClassRequest, FeatureDescription>(
        "/TevStableFeatureApi/GetFeatureDescriptionsOfFeatureClass",
        [this](const GetFeatureDescriptionsOfFeatureClassRequest& req, std::vector<FeatureDescription>& out) {
            Lock lock(s_.mutex);
            // An unknown class is an error, while a known class without features gives an empty
            // list.
            if (!fclass(req.feature_class_id())) return not_found(fmt::format("Feature class {}", req.feature_class_id()));
            const auto& ids = feature_ids(req.feature_class_id());
            // One Describer serves the whole list, instead of a separate describe call for each
            // feature. It is made after the lock is taken and used up before it is released.
            const Describer describe_one(s_, current_user_);
            out.reserve(ids.size());
            for (const auto fid : ids) out.push_back(describe_one(s_.features.at(fid)));
            return Status::OK;
        });
    // The transfers of feature data are registered by methods of their own. Those that are free
    // functions, for the geometry download and the textures, get the store itself because they
    // have no access to the members of Services.
    register_sfs_transfer(r);
    register_streamed_transfer(r);
    register_discard_stream(r);
    register_load_feature2(r, s_, {settings_.single_geometry_download, settings_.single_geometry_count});

    register_texture_services(r, s_, settings_);
}

void Services::register_locks_and_commits(Registry& r) {
    r.unary<AcquireLockRequest, LockInfo>("/TevStableLockApi/AcquireLock", [this](const AcquireLockRequest& req,
                                                                                 LockInfo& out) {
        Lock lock(s_.mutex);
        if (!feature(req.feature_id())) return not_found(fmt::format("Feature {}", req.feature_id()));
        // Locks are keyed by their token, so finding the lock of a feature means looking through
        // all of them. One match is enough, because this handler never leaves two locks on one
        // feature.
        for (auto it = s_.locks.begin(); it != s_.locks.end(); ++it) {
            if (it->second.feature_id != req.feature_id()) continue;
            if (it->second.user != current_user_)
                return Status(StatusCode::FAILED_PRECONDITION,
                              fmt::format("Feature {} is locked by {}", req.feature_id(), it->second.user));
            // The same user locking again replaces the earlier lock.
            s_.locks.erase(it);
            // The loop has to end here, since erasing has made its iterator invalid.
            break;
        }
        LockRecord rec;
        rec.feature_id = req.feature_id();
        rec.user = current_user_;
        rec.info.set_lock(random_token("lock-"));
        *rec.info.mutable_created_at() = now_timestamp();
        rec.info.set_owner(current_user_);
        // The state is stored from the point of view of the lock's owner, who is the one receiving
        // this answer.
        rec.info.set_lock_state(FeatureLockState_LockedByMe);
        // The answer is copied before the record moves into the store, and the key below is read
        // from that copy and not from the record.
        out = rec.info;
        s_.locks[out.lock()] = std::move(rec);
        return Status::OK;
    });
    r.unary<ReleaseLockRequest, Empty>("/TevStableLockApi/ReleaseLock", [this](const ReleaseLockRequest& req, Empty&) {
        Lock lock(s_.mutex);
        auto it = s_.locks.find(req.lock());
        if (it == s_.locks.end()) return Status(StatusCode::FAILED_PRECONDITION, "Invalid lock");
        // Knowing the token is not enough; only the user who took the lock may release it. An
        // unknown token has already been answered with another status above, so a client can tell
        // the two cases apart.
        if (it->second.user != current_user_)
            return Status(StatusCode::PERMISSION_DENIED, "The lock belongs to another user");
        s_.locks.erase(it);
        return Status::OK;
    });
    r.unary<GetFeatureDescriptionForLockRequest, FeatureDescription>(
        "/TevStableLockApi/GetFeatureDescriptionForLock",
        [this](const GetFeatureDescriptionForLockRequest& req, FeatureDescription& out) {
            Lock lock(s_.mutex);
            auto it = s_.locks.find(req.lock());
            if (it == s_.locks.end()) return Status(StatusCode::FAILED_PRECONDITION, "Invalid lock");
            // The lock holds only the feature's id, so the feature has to be looked up again and
            // may be missing.
            auto* f = feature(it->second.feature_id);
            if (!f) return not_found(fmt::format("Feature {}", it->second.feature_id));
            out = describe(*f, current_user_);
            return Status::OK;
        });
    r.unary<CreateCommitRequest, CommitDesc>("/TevStableCommitsApi/CreateCommit",
                                             [this](const CreateCommitRequest& req, CommitDesc& out) {
                                                 Lock lock(s_.mutex);
                                                 out.set_id(s_.new_id());
                                                 out.set_commit_message(req.commit_message());
                                                 *out.mutable_created_at() = now_timestamp();
                                                 // When no id is found for the current user, the
                                                 // commit is still made and its user id stays unset.
                                                 if (auto id = user_id(current_user_)) out.set_user_id(*id);
                                                 s_.commits[out.id()] = out;
                                                 return Status::OK;
                                             });
}

void Services::register_colour_maps(Registry& r) {
    r.unary<CreateColormapRequest, ColormapDesc>(
        "/TevStableColorMapApi/CreateColormap", [this](const CreateColormapRequest& req, ColormapDesc& out) {
            if (req.name().empty()) return invalid("A colour map needs a name");
            Lock lock(s_.mutex);
            // No id is passed because the map does not exist yet; the update passes its own.
            if (auto st = colormap_name_free(req.name(), std::nullopt); !st.ok()) return st;
            GetColormapResponse m;
            // Points into m, so what take_colormap writes into m's description is visible through
            // d. The answer therefore has to be copied from d before m moves into the store.
            auto* d = m.mutable_colormap();
            d->set_id(s_.new_id());
            d->set_map_type(req.map_type());
            take_colormap(m, req, true);
            if (req.has_constraint_infos()) *m.mutable_constraint_infos() = req.constraint_infos();
            out = *d;
            s_.colormaps[d->id()] = std::move(m);
            return Status::OK;
        });
    r.unary<GetColormapRequest, GetColormapResponse>(
        "/TevStableColorMapApi/GetColormap", [this](const GetColormapRequest& req, GetColormapResponse& out) {
            Lock lock(s_.mutex);
            auto it = s_.colormaps.find(req.id());
            if (it == s_.colormaps.end()) return not_found(fmt::format("Colour map {}", req.id()));
            out = it->second;
            return Status::OK;
        });
    r.server_stream<Empty, ColormapDesc>("/TevStableColorMapApi/ListColormaps",
                                         [this](const Empty&, std::vector<ColormapDesc>& out) {
                                             Lock lock(s_.mutex);
                                             // Sends the descriptions only; segments, quanta and
                                             // constraint infos come with GetColormap.
                                             for (const auto& [id, m] : s_.colormaps) out.push_back(m.colormap());
                                             return Status::OK;
                                         });
    r.unary<UpdateColormapRequest, ColormapDesc>(
        "/TevStableColorMapApi/UpdateColormap", [this](const UpdateColormapRequest& req, ColormapDesc& out) {
            if (req.name().empty()) return invalid("A colour map needs a name");
            Lock lock(s_.mutex);
            auto it = s_.colormaps.find(req.id());
            if (it == s_.colormaps.end()) return not_found(fmt::format("Colour map {}", req.id()));
            // The map's own id goes along, so that keeping its present name does not count as a
            // clash. This check comes before any change, because the map is edited in place and a
            // refusal has to leave it as it was.
            if (auto st = colormap_name_free(req.name(), req.id()); !st.ok()) return st;
            auto& m = it->second;
            auto* d = m.mutable_colormap();
            take_colormap(m, req, false);
            // An update replaces the constraint infos as a whole: leaving them out of the request
            // removes those that were stored.
            if (req.has_constraint_infos())
                *m.mutable_constraint_infos() = req.constraint_infos();
            else
                m.clear_constraint_infos();
            out = *d;
            return Status::OK;
        });
}

void Services::register_colour_scales(Registry& r) {
    r.unary<CreateColorscaleRequest, DynamicColorScale>(
        "/TevStableDynamicColorScalesApi/CreateColorscale",
        [this](const CreateColorscaleRequest& req, DynamicColorScale& out) {
            if (req.label().empty()) return invalid("A colour scale needs a label");
            Lock lock(s_.mutex);
            // Checked under the same lock that covers the insertion, so two calls cannot both find
            // the label free and then both use it.
            if (auto st = colorscale_label_free(req.label(), std::nullopt); !st.ok()) return st;
            GetColorscaleResponse m;
            auto* d = m.mutable_dynamic_colorscale();
            d->set_id(s_.new_id());
            take_colorscale(m, req, true);
            if (req.has_constraint_infos()) *m.mutable_constraint_infos() = req.constraint_infos();
            // d points into m, so the answer is taken before m moves into the store.
            out = *d;
            s_.colorscales[d->id()] = std::move(m);
            return Status::OK;
        });
    r.unary<GetColorscaleRequest, GetColorscaleResponse>(
        "/TevStableDynamicColorScalesApi/GetColorscale",
        [this](const GetColorscaleRequest& req, GetColorscaleResponse& out) {
            Lock lock(s_.mutex);
            auto it = s_.colorscales.find(req.id());
            if (it == s_.colorscales.end()) return not_found(fmt::format("Colour scale {}", req.id()));
            out = it->second;
            return Status::OK;
        });
    r.server_stream<Empty, DynamicColorScale>("/TevStableDynamicColorScalesApi/ListColorscales",
                                              [this](const Empty&, std::vector<DynamicColorScale>& out) {
                                                  Lock lock(s_.mutex);
                                                  // As with the colour maps, the list holds the
                                                  // descriptions without their intervals and quanta.
                                                  for (const auto& [id, m] : s_.colorscales)
                                                      out.push_back(m.dynamic_colorscale());
                                                  return Status::OK;
                                              });
    r.unary<UpdateColorscaleRequest, DynamicColorScale>(
        "/TevStableDynamicColorScalesApi/UpdateColorscale",
        [this](const UpdateColorscaleRequest& req, DynamicColorScale& out) {
            if (req.label().empty()) return invalid("A colour scale needs a label");
            Lock lock(s_.mutex);
            auto it = s_.colorscales.find(req.id());
            if (it == s_.colorscales.end()) return not_found(fmt::format("Colour scale {}", req.id()));
            // Passes the scale's own id, so that an unchanged label is accepted, and runs before
            // the stored scale is edited in place.
            if (auto st = colorscale_label_free(req.label(), req.id()); !st.ok()) return st;
            auto& m = it->second;
            auto* d = m.mutable_dynamic_colorscale();
            take_colorscale(m, req, false);
            out = *d;
            return Status::OK;
        });
}

void Services::register_query_filters(Registry& r) {
    r.server_stream<Empty, QueryFilterSummary>(
        "/TevStableQueryFilterApi/ListQueryFilterSummaries", [this](const Empty&, std::vector<QueryFilterSummary>& out) {
            Lock lock(s_.mutex);
            for (const auto& [id, q] : s_.query_filters) {
                // A summary tells by flags which kinds of filter a query has, without their
                // contents; a client gets those through LoadQueryFilter.
                QueryFilterSummary s;
                s.set_id(q.id());
                s.set_name(q.name());
                s.set_owner_id(q.owner_id());
                s.set_created_at(q.created_at());
                s.set_updated_at(q.updated_at());
                s.set_has_attribute_filter(q.has_attribute_filter());
                s.set_has_fc_filter(q.has_fc_filter());
                s.set_has_spatial_filter(q.has_spatial_filter());
                s.set_has_version_filter(q.has_version_filter());
                out.push_back(std::move(s));
            }
            return Status::OK;
        });
    r.unary<LoadQueryFilterRequest, QueryFilter>("/TevStableQueryFilterApi/LoadQueryFilter",
                                                 [this](const LoadQueryFilterRequest& req, QueryFilter& out) {
                                                     Lock lock(s_.mutex);
                                                     auto it = s_.query_filters.find(req.id());
                                                     if (it == s_.query_filters.end())
                                                         return not_found(fmt::format("Query filter {}", req.id()));
                                                     out = it->second;
                                                     return Status::OK;
                                                 });
}

void Services::register_moma(Registry& r) {
    r.unary<CreateElementRequest, MomaElement>("/TevStableMomaApi/CreateElement",
                                               [this](const CreateElementRequest& req, MomaElement& out) {
                                                   if (req.label().empty()) return invalid("An element needs a label");
                                                   Lock lock(s_.mutex);
                                                   // The owner is checked before an id is taken, so a
                                                   // refused request leaves the sequence of ids as it
                                                   // was.
                                                   if (!owner(req.owner_id()))
                                                       return not_found(fmt::format("Owner {}", req.owner_id()));
                                                   out.set_id(s_.new_id());
                                                   out.mutable_body()->set_label(req.label());
                                                   out.mutable_body()->set_owner_id(req.owner_id());
                                                   // Creates the element without a place in the tree.
                                                   // It appears there only once CreateLinkAdjacency
                                                   // makes a link that refers to it.
                                                   s_.elements[out.id()] = out;
                                                   return Status::OK;
                                               });
    r.unary<CreateLinkAdjacencyRequest, NodeLink>(
        "/TevStableMomaApi/CreateLinkAdjacency", [this](const CreateLinkAdjacencyRequest& req, NodeLink& out) {
            Lock lock(s_.mutex);
            // Parent 0 means the top level and needs no lookup. Any other parent is the id of a
            // link and not of an element, and that link has to lead to an element, so features are
            // always leaves of the tree.
            if (req.parent_id() != 0) {
                auto p = s_.links.find(req.parent_id());
                if (p == s_.links.end()) return not_found(fmt::format("Parent link {}", req.parent_id()));
                if (p->second.target_type() != TargetType_Element)
                    return Status(StatusCode::FAILED_PRECONDITION, "A feature cannot have children");
            }
            // The target type decides which container the referenced id is looked up in; the id
            // alone does not say whether it means an element or a feature.
            if (req.target_type() == TargetType_Element) {
                if (!s_.elements.count(req.ref_id())) return not_found(fmt::format("Element {}", req.ref_id()));
            } else if (req.target_type() == TargetType_Feature) {
                if (!s_.features.count(req.ref_id())) return not_found(fmt::format("Feature {}", req.ref_id()));
            } else {
                return invalid(fmt::format("Unknown target type {}", static_cast<int>(req.target_type())));
            }
            if (!owner(req.owner_id())) return not_found(fmt::format("Owner {}", req.owner_id()));
            std::int64_t rank = req.sibling_rank();
            // Rank 0 asks for a place behind the existing siblings: with siblings ranked 1 and 4
            // the new link gets 5, and without siblings it stays 0. Any other rank is taken as
            // given, and the siblings are not renumbered, so ranks can repeat.
            if (rank == 0) {
                for (const auto& [id, l] : s_.links)
                    if (l.parent_id() == req.parent_id()) rank = std::max(rank, l.sibling_rank() + 1);
            }
            out.set_id(s_.new_id());
            out.set_ref_id(req.ref_id());
            out.set_target_type(req.target_type());
            out.set_parent_id(req.parent_id());
            out.set_owner_id(req.owner_id());
            out.set_sibling_rank(rank);
            s_.links[out.id()] = out;
            return Status::OK;
        });
    r.unary<GetAllChildElementInfosForNodeLinkRequest, GetAllChildElementInfosForNodeLinkResponse>(
        "/TevStableMomaApi/GetAllChildElementInfosForNodeLink",
        [this](const GetAllChildElementInfosForNodeLinkRequest& req, GetAllChildElementInfosForNodeLinkResponse& out) {
            Lock lock(s_.mutex);
            // Id 0 asks for the children of the top level, for which there is no link to find.
            if (req.node_link_id() != 0 && !s_.links.count(req.node_link_id()))
                return not_found(fmt::format("Node link {}", req.node_link_id()));
            // Pointers into the store, to avoid copying links just for sorting. They hold while
            // the lock is kept and no link is added or removed, which is the case until the
            // handler returns.
            std::vector<const NodeLink*> children;
            for (const auto& [id, l] : s_.links)
                if (l.parent_id() == req.node_link_id()) children.push_back(&l);
            // Siblings may have the same rank; the stable sort keeps those in the order of the
            // store, so repeated calls on an unchanged store give the same answer.
            std::stable_sort(children.begin(), children.end(),
                             [](const NodeLink* a, const NodeLink* b) { return a->sibling_rank() < b->sibling_rank(); });
            for (const auto* l : children) {
                if (l->target_type() == TargetType_Feature) {
                    auto* f = feature(l->ref_id());
                    // A link whose feature is no longer in the store is left out of the answer
                    // instead of failing the whole call.
                    if (!f) continue;
                    auto* c = fclass(f->description.feature_class_id());
                    auto* info = out.add_feature_children();
                    // Without its class the feature is still listed, only with no class
                    // description.
                    if (c) *info->mutable_feature_class_description() = simple(c->description);
                    *info->mutable_feature_description() = describe(*f, current_user_);
                    *info->mutable_node_link() = *l;
                } else {
                    auto e = s_.elements.find(l->ref_id());
                    if (e == s_.elements.end()) continue;
                    auto* info = out.add_element_children();
                    *info->mutable_element() = e->second;
                    *info->mutable_node_link() = *l;
                    // Counts the links that have this link as their parent. The count belongs to
                    // the link and not to the element, so an element linked in two places can have
                    // a different number of children in each.
                    info->set_child_count(std::count_if(s_.links.begin(), s_.links.end(),
                                                        [&](const auto& c) { return c.second.parent_id() == l->id(); }));
                }
            }
            return Status::OK;
        });
    r.server_stream<ListElementsRequest, ElementWithParentCount>(
        "/TevStableMomaApi/ListElements", [this](const ListElementsRequest&, std::vector<ElementWithParentCount>& out) {
            Lock lock(s_.mutex);
            for (const auto& [id, e] : s_.elements) {
                ElementWithParentCount w;
                *w.mutable_element() = e;
                // Counts the links that lead to this element, those at the top level included; an
                // element that was never linked gets 0. The type has to be compared too, because a
                // link to a feature refers to an id in another container.
                w.set_parent_count(std::count_if(s_.links.begin(), s_.links.end(), [&](const auto& l) {
                    return l.second.target_type() == TargetType_Element && l.second.ref_id() == id;
                }));
                out.push_back(std::move(w));
            }
            return Status::OK;
        });
    r.unary<RenameElementRequest, Empty>("/TevStableMomaApi/RenameElement", [this](const RenameElementRequest& req, Empty&) {
        if (req.new_name().empty()) return invalid("An element needs a label");
        Lock lock(s_.mutex);
        auto it = s_.elements.find(req.element_id());
        if (it == s_.elements.end()) return not_found(fmt::format("Element {}", req.element_id()));
        // Links refer to the element by id, so the new label shows in every place where the
        // element is linked.
        it->second.mutable_body()->set_label(req.new_name());
        return Status::OK;
    });
}

}  // namespace storage

using storage::Services;

// Creates the services, lets them register their handlers and then puts a wrapper around each
// handler that records the caller. The store and the settings are handed to the services object,
// and free functions get the store from it as well, so the store has to outlive every call.
void register_storage_services(Registry& registry, Store& store, const Settings& settings) {
    // The services object lives as long as the process: the handlers keep
    // pointers to it.
    static std::vector<std::unique_ptr<Services>> keep;
    keep.push_back(std::make_unique<Services>(store, settings));
    keep.back()->register_all(registry);
    // Each handler learns its caller from the call; wrap them to pass it on.
    std::map<std::string, Method> wrapped = registry.all();
    // Goes over a copy of the registered methods, because add changes the registry during the
    // loop. The copy holds whatever is registered at this point, so methods that were added
    // earlier by others are wrapped too, while later ones are not.
    for (auto& [path, m] : wrapped) {
        // The original handler is copied out first and captured by value: the next statement
        // overwrites m.handler, and the wrapper goes on being used after this loop has ended.
        auto inner = m.handler;
        m.handler = [inner](Call& call) {
            // Has to run before the inner handler and on the same thread, since the handlers read
            // the user from a thread-local variable. Setting it on every call also replaces the
            // user left over from the previous call on this thread.
            Services::set_user(call.user());
            return inner(call);
        };
        registry.add(m);
    }
}

// Splits the system clock's time since the epoch into whole seconds and the rest in nanoseconds:
// 1.5 seconds after the epoch gives seconds 1 and nanos 500000000. Both parts come from one
// reading of the clock; with two readings the second could change in between and the parts would
// not fit together.
Timestamp now_timestamp() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    Timestamp t;
    t.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    // The remainder is below one billion, so it fits the 32-bit field, while the full count of
    // nanoseconds would not. The cast therefore has to come after the division.
    t.set_nanos(static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() % 1'000'000'000));
    return t;
}

}  // namespace test_server
