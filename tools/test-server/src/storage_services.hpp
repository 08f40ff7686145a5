#pragma once

// The object the storage services' handlers share over the in-memory
// store: its lookups, the conversions of definitions into descriptions and
// what the features' transfers check. The handlers are registered by
// services.cpp (classes, attributes, properties, the features'
// descriptions, locks and commits, colour maps and scales, query filters,
// Moma) and feature_transfers.cpp (the features' SFS and streamed
// transfers).

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "runtime.hpp"
#include "store.hpp"

namespace test_server::storage {


using grpc::Status;
using grpc::StatusCode;
using Lock = std::lock_guard<std::mutex>;

constexpr std::size_t kChunkSize = 1'000'000;
// Chunk ids index the parts of one feature; a bound keeps a bad id from
// making the server allocate without end.
constexpr std::int64_t kMaxParts = 100'000;

inline Status not_found(const std::string& what) { return Status(StatusCode::NOT_FOUND, what + " not found"); }
inline Status invalid(const std::string& what) { return Status(StatusCode::INVALID_ARGUMENT, what); }

BoundingBox empty_box();
std::string random_token(const char* prefix);
// Copies the fields of `from` into the fields of the same name and type of
// `to`: the create and update headers and the download header share most of
// their fields under other numbers.
void copy_same_named(const google::protobuf::Message& from, google::protobuf::Message& to,
                     std::initializer_list<const char*> skip = {});
// A buffer item of an upload stream as the same item of the download
// stream (the buffer moves over).
bool move_buffer_variant(google::protobuf::Message& from, LoadFeatureStream& to);

class Services {
public:
    Services(Store& store, const Settings& settings) : s_(store), settings_(settings) {}

    void register_all(Registry& r);

private:
    void register_network(Registry& r);
    void register_users(Registry& r);
    void register_srs(Registry& r);
    void register_feature_classes(Registry& r);
    void register_attributes(Registry& r);
    void register_properties(Registry& r);
    void register_features(Registry& r);
    // The features' transfers (feature_transfers.cpp): as SFS, and streamed.
    void register_sfs_transfer(Registry& r);
    void register_streamed_transfer(Registry& r);
    void register_locks_and_commits(Registry& r);
    void register_colour_maps(Registry& r);
    void register_colour_scales(Registry& r);
    void register_query_filters(Registry& r);
    void register_moma(Registry& r);

    // ---- lookups (callers hold the mutex)
    const User* owner(std::int32_t id) const {
        for (const auto& u : s_.owners)
            if (u.id() == id) return &u;
        return nullptr;
    }
    FeatureClassRecord* fclass(std::int64_t id) {
        auto it = s_.classes.find(id);
        return it == s_.classes.end() ? nullptr : &it->second;
    }
    FeatureRecord* feature(std::int64_t id) {
        auto it = s_.features.find(id);
        return it == s_.features.end() ? nullptr : &it->second;
    }
    // The entry `id` of one description list, or none.
    template <typename List>
    static auto* find_by_id(List* list, std::int64_t id) {
        for (auto& item : *list)
            if (item.id() == id) return &item;
        return static_cast<decltype(&*list->begin())>(nullptr);
    }
    // Removes the entry `id` of one description list, if it is there.
    template <typename List>
    static void remove_by_id(List* list, std::int64_t id) {
        for (int i = 0; i < list->size(); ++i)
            if (list->Get(i).id() == id) {
                list->DeleteSubrange(i, 1);
                return;
            }
    }
    // An attribute of any class, feature-level or of a sub-feature kind.
    FeatureAttributeDescription* attribute(std::int64_t id, FeatureClassRecord** owner_class = nullptr) {
        for (auto& [cid, c] : s_.classes) {
            auto* hit = find_by_id(c.description.mutable_feature_attribute_descriptions(), id);
            for (auto& sub : *c.description.mutable_sub_feature_attribute_descriptions())
                if (!hit) hit = find_by_id(sub.mutable_feature_attribute_descriptions(), id);
            if (hit && owner_class) *owner_class = &c;
            if (hit) return hit;
        }
        return nullptr;
    }
    FeaturePropertyDescription* property(std::int64_t id, FeatureClassRecord** owner_class = nullptr) {
        for (auto& [cid, c] : s_.classes) {
            auto* hit = find_by_id(c.description.mutable_feature_property_descriptions(), id);
            for (auto& sub : *c.description.mutable_sub_feature_property_descriptions())
                if (!hit) hit = find_by_id(sub.mutable_feature_property_descriptions(), id);
            if (hit && owner_class) *owner_class = &c;
            if (hit) return hit;
        }
        return nullptr;
    }
    static const FeatureAttributeDescription* class_attribute(const FeatureClassDescription& d, std::int64_t id,
                                                              const std::string& name,
                                                              const std::optional<std::string>& kind) {
        auto match = [&](const FeatureAttributeDescription& a) {
            return id != 0 ? a.id() == id : (!name.empty() && a.name() == name);
        };
        if (!kind) {
            for (const auto& a : d.feature_attribute_descriptions())
                if (match(a)) return &a;
            return nullptr;
        }
        for (const auto& sub : d.sub_feature_attribute_descriptions())
            if (sub.sub_feature_kind() == *kind)
                for (const auto& a : sub.feature_attribute_descriptions())
                    if (match(a)) return &a;
        // A sub-feature may also carry the class's own attributes.
        for (const auto& a : d.feature_attribute_descriptions())
            if (match(a)) return &a;
        return nullptr;
    }
    const std::set<std::int64_t>& feature_ids(std::int64_t class_id) const {
        static const std::set<std::int64_t> none;
        auto it = s_.features_of_class.find(class_id);
        return it == s_.features_of_class.end() ? none : it->second;
    }
    std::int64_t feature_count(std::int64_t class_id) const {
        return static_cast<std::int64_t>(feature_ids(class_id).size());
    }
    // describe() for a whole listing: the locks and the Moma links are
    // looked at once per call, not once per feature.
    class Describer {
    public:
        Describer(const Store& s, const std::string& user) : user_(user) {
            for (const auto& [text, l] : s.locks) holders_.try_emplace(l.feature_id, l.user);
            for (const auto& [id, l] : s.links)
                if (l.target_type() == TargetType_Feature) linked_.insert(l.ref_id());
        }
        FeatureDescription operator()(const FeatureRecord& f) const {
            FeatureDescription d = f.description;
            auto holder = holders_.find(d.id());
            d.set_lock_state(holder == holders_.end()  ? FeatureLockState_Unlocked
                             : holder->second == user_ ? FeatureLockState_LockedByMe
                                                       : FeatureLockState_LockedByOther);
            d.set_feature_is_linked(linked_.contains(d.id()));
            return d;
        }

    private:
        const std::string& user_;
        std::unordered_map<std::int64_t, std::string> holders_;
        std::unordered_set<std::int64_t> linked_;
    };
    FeatureDescription describe(const FeatureRecord& f, const std::string& user) const {
        return Describer(s_, user)(f);
    }
    SimpleFeatureClassDescription simple(const FeatureClassDescription& d) const {
        SimpleFeatureClassDescription s;
        s.set_id(d.id());
        s.set_name(d.name());
        s.set_type(d.type());
        *s.mutable_owner() = d.owner();
        *s.mutable_srs() = d.srs();
        s.set_coordinatesystem(d.coordinatesystem());
        *s.mutable_tags() = d.tags();
        s.set_is_protected(d.is_protected());
        *s.mutable_subfeatures() = d.subfeatures();
        return s;
    }
    FeatureAttributeValue attribute_value(const FeatureAttributeDescription& a,
                                          const std::map<std::int64_t, AttributeValue>& values) const {
        FeatureAttributeValue v;
        *v.mutable_description() = a;
        auto it = values.find(a.id());
        if (it != values.end() && it->second.value_case() != AttributeValue::VALUE_NOT_SET)
            *v.mutable_value() = it->second;
        else
            v.mutable_value()->mutable_not_set();
        return v;
    }
    std::optional<std::int32_t> user_id(const std::string& name) const {
        for (const auto& u : s_.owners)
            if (u.name() == name) return u.id();
        return std::nullopt;
    }

    // ---- colour maps and colour scales: what a create and an update both
    // take from the request. Entries without an id get a new one; a create
    // (fresh_ids) gives every entry a new one.
    template <typename Request>
    void take_colormap(GetColormapResponse& m, const Request& req, bool fresh_ids) {
        auto* d = m.mutable_colormap();
        d->set_name(req.name());
        *d->mutable_nodata_color() = req.nodata_color();
        d->set_regex(req.matcher());
        d->set_web_access_level(req.web_access_level());
        d->set_nodata_is_transparent(req.nodata_is_transparent());
        *d->mutable_updated_at() = now_timestamp();
        m.clear_segments();
        m.clear_quanta();
        for (auto seg : req.segments()) {
            if (fresh_ids || seg.id() == 0) seg.set_id(s_.new_id());
            *m.add_segments() = seg;
        }
        for (auto q : req.quanta()) {
            if (fresh_ids || q.id() == 0) q.set_id(s_.new_id());
            *m.add_quanta() = q;
        }
    }
    template <typename Request>
    void take_colorscale(GetColorscaleResponse& m, const Request& req, bool fresh_ids) {
        auto* d = m.mutable_dynamic_colorscale();
        d->set_label(req.label());
        *d->mutable_ndv_color() = req.ndv_color();
        d->set_scale_type(req.scale_type());
        d->set_regex(req.matcher());
        d->set_ndv_color_dominates(req.ndv_color_dominates());
        d->set_ndv_label(req.ndv_label());
        d->set_access_level(req.access_level());
        m.clear_interval_dcv();
        m.clear_quantum_dcv();
        for (auto v : req.interval_dcv()) {
            if (fresh_ids || v.id() == 0) v.set_id(s_.new_id());
            *m.add_interval_dcv() = v;
        }
        for (auto v : req.quantum_dcv()) {
            if (fresh_ids || v.id() == 0) v.set_id(s_.new_id());
            *m.add_quantum_dcv() = v;
        }
    }
    // ALREADY_EXISTS when another map (or scale) than `self` has the name.
    Status colormap_name_free(const std::string& name, std::optional<std::int64_t> self) const {
        for (const auto& [id, m] : s_.colormaps)
            if (id != self && m.colormap().name() == name)
                return Status(StatusCode::ALREADY_EXISTS, "Colour map " + name + " already exists");
        return Status::OK;
    }
    Status colorscale_label_free(const std::string& label, std::optional<std::int64_t> self) const {
        for (const auto& [id, m] : s_.colorscales)
            if (id != self && m.dynamic_colorscale().label() == label)
                return Status(StatusCode::ALREADY_EXISTS, "Colour scale " + label + " already exists");
        return Status::OK;
    }

    // ---- what the attribute and the property services share. `find` is
    // attribute() or property(); `what` names the kind in NOT_FOUND texts.
    template <class Desc>
    using Finder = Desc* (Services::*)(std::int64_t, FeatureClassRecord**);
    // Adds the definition to a copy of the class, kept only when it is whole.
    template <class Def, class Desc>
    Status add_description(std::int64_t class_id, const Def* def, const char* none, Desc& out,
                           Status (Services::*add)(FeatureClassDescription&, const Def&, Desc&)) {
        if (!def) return invalid(none);
        Lock lock(s_.mutex);
        auto* c = fclass(class_id);
        if (!c) return not_found(fmt::format("Feature class {}", class_id));
        FeatureClassDescription copy = c->description;
        if (auto st = (this->*add)(copy, *def, out); !st.ok()) return st;
        c->description = std::move(copy);
        return Status::OK;
    }
    template <class Desc>
    Status rename_description(Finder<Desc> find, const char* what, std::int64_t id, const std::string& new_name,
                              const char* unnamed, Desc& out) {
        if (new_name.empty()) return invalid(unnamed);
        Lock lock(s_.mutex);
        auto* d = (this->*find)(id, nullptr);
        if (!d) return not_found(fmt::format("{} {}", what, id));
        d->set_name(new_name);
        out = *d;
        return Status::OK;
    }
    // The class holding description `id` (callers hold the mutex).
    template <class Desc>
    Status holder_of(Finder<Desc> find, const char* what, std::int64_t id, FeatureClassRecord*& c) {
        c = nullptr;
        if (!(this->*find)(id, &c)) return not_found(fmt::format("{} {}", what, id));
        return Status::OK;
    }

    // ---- conversions of definitions into descriptions
    Status add_attribute(FeatureClassDescription& d, const FeatureAttributeDefinition& def,
                         FeatureAttributeDescription& out);
    Status add_property(FeatureClassDescription& d, const FeaturePropertyDefinition& def,
                        FeaturePropertyDescription& out);

    // ---- the SFS transfer
    Status collect_parts(const FeatureClassDescription& d, google::protobuf::RepeatedPtrField<Buffer>& buffers,
                         const google::protobuf::RepeatedPtrField<SubFeatureInfo>& subfeatures,
                         std::vector<SfsPart>& parts);
    Status check_attributes(const FeatureClassDescription& d,
                            const google::protobuf::RepeatedPtrField<FeatureAttribute>& values,
                            const std::optional<std::string>& kind, std::map<std::int64_t, AttributeValue>& out);

    // ---- the streamed geometry transfer
    ResponseSrs response_srs(const RequestSrs& r) const {
        ResponseSrs out;
        if (r.has_srs_id()) {
            auto it = s_.srs.find(r.srs_id());
            if (it != s_.srs.end()) *out.mutable_srs_def() = it->second;
        } else if (r.has_params()) {
            const auto& p = r.params();
            if (p.has_proj4()) out.set_proj4(p.proj4().format());
            else if (p.has_wkt()) out.set_wkt(p.wkt().format());
            else if (p.has_esri()) out.set_esri_wkt(p.esri().format());
            else if (p.has_epsg()) out.set_epsg(p.epsg().code());
        }
        return out;
    }
    // The attribute values of a stream header: every id must be one of the
    // class (a collection header may carry those of its sub-feature kinds);
    // the feature keeps those of the class itself.
    Status stream_attributes(const FeatureClassDescription& d,
                             const google::protobuf::RepeatedPtrField<FeatureAttribute>& values,
                             std::map<std::int64_t, AttributeValue>& out) {
        for (const auto& v : values) {
            if (const auto* a = class_attribute(d, v.id(), v.name(), std::nullopt)) {
                out[a->id()] = v.value();
                continue;
            }
            bool known = false;
            for (const auto& sub : d.sub_feature_attribute_descriptions())
                if (class_attribute(d, v.id(), v.name(), sub.sub_feature_kind())) known = true;
            if (!known)
                return invalid(fmt::format("Attribute {} is not an attribute of feature class {}",
                                           v.id() != 0 ? std::to_string(v.id()) : v.name(), d.id()));
        }
        return Status::OK;
    }
    template <class Req>
    Status geometry_stream(const FeatureClassDescription& d, std::vector<Req>& reqs,
                           std::vector<LoadFeatureStream>& out);

    Store& s_;
    const Settings& settings_;
    // The user of the call being handled; set by the wrappers below.
    static thread_local std::string current_user_;

public:
    static void set_user(const std::string& u) { current_user_ = u; }
};

}  // namespace test_server::storage
