// Seed files: the initial content of a test server as JSON. Entries are the
// protocol messages in protobuf's JSON form, with a few shortcuts so that a
// seed stays readable (owners and SRS of a class by id, features inside
// their class, attribute values by attribute name, SFS parts as text).

#include "store.hpp"
#include "runtime.hpp"

#include <google/protobuf/util/json_util.h>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

namespace test_server {

namespace {

using nlohmann::json;

// Writes the entry back to text and lets protobuf read it as an M. The default options refuse
// unknown fields, so members that exist only in the seed format have to be taken out with
// without() first. A failure throws std::runtime_error, with the entry's place in the seed in
// front of protobuf's own message.
template <class M>
M parse(const json& j, const std::string& where) {
    M m;
    google::protobuf::util::JsonParseOptions opts;
    auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &m, opts);
    if (!st.ok()) throw std::runtime_error(fmt::format("seed: {}: {}", where, st.ToString()));
    return m;
}

// The way back from parse, for the dump. Field names stay as in the proto, so a dumped attribute
// value reads {"float_value": 1.5}, the spelling plain_value looks for. Protobuf writes 64-bit
// integers as JSON strings, so a feature id comes out as "5", and a dumped feature goes through
// parse when it is loaded again.
json to_json(const google::protobuf::Message& m) {
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(m, &text, opts);
    // The text is adjusted before it is parsed because nlohmann reads -0 as an integer, and an
    // integer cannot keep the sign of a zero.
    return json::parse(signed_zeros_as_floats(text));
}

// A member of a seed object without copying it (a class's features, the
// classes of a seed): null, or an empty array, when it is absent.
const json& member_of(const json& j, const char* key) {
    // Static because the function hands out a reference: a local null would be gone by the time
    // the caller looks at it. The other result points into j, so j has to outlive it.
    static const json none;
    auto it = j.find(key);
    return it == j.end() ? none : *it;
}
// A key that is present with null loops as an empty list too, since nlohmann iterates null as
// empty, so callers need no check of their own.
const json& list_of(const json& j, const char* key) {
    static const json empty = json::array();
    auto it = j.find(key);
    return it == j.end() ? empty : *it;
}

// The object without `keys`. Only the kept members are copied: a class's
// entry holds all its features, which must not be copied to be skipped.
json without(const json& j, std::initializer_list<const char*> keys) {
    // Starts as an object and not as null, so that an entry with nothing left becomes {}, which
    // parses as an empty message.
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
        bool skipped = false;
        for (const char* k : keys) skipped = skipped || it.key() == k;
        if (!skipped) out.emplace(it.key(), it.value());
    }
    return out;
}

// A JSON integer that is a protobuf int64 as it stands (nlohmann reads
// positive numbers as unsigned).
bool fits_int64(const json& v) {
    // 9223372036854775807 passes and 9223372036854775808 does not; reading the latter as int64
    // would wrap it to a negative number. Negative integers are held as signed and fit as they
    // are, while 5.0 is a float and is refused.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    return v.is_number_integer();
}

// A feature as seeds give it (id, name and box, numbers as numbers)
// without protobuf's JSON parser; anything else goes through it.
std::optional<FeatureDescription> plain_feature(const json& j) {
    // An empty result means "not the plain form", not an error: the caller then gives the same
    // JSON to parse, which reads it or reports what is wrong. Whatever was filled into out by then
    // is dropped, so the function may give up halfway.
    FeatureDescription out;
    // Axes that are left out stay 0, so {"x": 2} is the point 2, 0, 0.
    auto point = [](const json& p, Point* to) {
        if (!p.is_object()) return false;
        for (const auto& [axis, v] : p.items()) {
            if (!v.is_number()) return false;
            if (axis == "x") to->set_x(v.get<double>());
            else if (axis == "y") to->set_y(v.get<double>());
            else if (axis == "z") to->set_z(v.get<double>());
            else return false;
        }
        return true;
    };
    for (const auto& [key, v] : j.items()) {
        // An id given as text, which protobuf's JSON also allows, fails fits_int64, matches no
        // other branch and ends in the nullopt below.
        if (key == "id" && fits_int64(v)) {
            out.set_id(v.get<std::int64_t>());
        } else if (key == "name" && v.is_string()) {
            out.set_name(v.get<std::string>());
        } else if (key == "box" && v.is_object()) {
            for (const auto& [corner, p] : v.items()) {
                // The box is created inside the loop, so an empty box object leaves the field
                // unset here; load_seed adds the missing points afterwards.
                BoundingBox* box = out.mutable_box();
                Point* to = corner == "o"   ? box->mutable_o()
                            : corner == "u" ? box->mutable_u()
                            : corner == "v" ? box->mutable_v()
                            : corner == "w" ? box->mutable_w()
                                            : nullptr;
                if (to == nullptr || !point(p, to)) return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The plain forms of an attribute value ({"float_value": 1.5} and the
// like) without a trip through protobuf's JSON parser, which costs a large
// seed most of its loading time; anything else goes through it.
std::optional<AttributeValue> plain_value(const json& j) {
    // Exactly one member is taken: {}, null, a bare number or an object with two members goes to
    // protobuf's parser.
    if (!j.is_object() || j.size() != 1) return std::nullopt;
    // The key and value of the one member, through an iterator that lives
    // as long as they are used.
    const auto member = j.begin();
    const std::string& key = member.key();
    const json& v = member.value();
    AttributeValue out;
    if (key == "float_value" && v.is_number()) {
        out.set_float_value(v.get<double>());
    } else if (key == "int_value" && fits_int64(v)) {
        out.set_int_value(v.get<std::int64_t>());
    } else if (key == "bool_value" && v.is_boolean()) {
        out.set_bool_value(v.get<bool>());
    } else if (key == "string_value" && v.is_string()) {
        out.set_string_value(v.get<std::string>());
    } else if (key == "color_value" && v.is_object()) {
        auto* color = out.mutable_color_value();
        for (const auto& [part, c] : v.items()) {
            // Out of a float's range is protobuf's error to give.
            if (!c.is_number() || !(std::abs(c.get<double>()) <= 3.4e38)) return std::nullopt;
            // The range check has to come first, because converting a double beyond a float's
            // range is undefined behaviour. Written as a negated "less or equal", it turns away
            // NaN as well, for which the comparison is false.
            const auto f = static_cast<float>(c.get<double>());
            if (part == "a") color->set_a(f);
            else if (part == "r") color->set_r(f);
            else if (part == "g") color->set_g(f);
            else if (part == "b") color->set_b(f);
            else return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return out;
}

// Reports the attribute and property ids of the class and of its sub-features to the store, so
// that ids made later do not meet them. load_seed depends on this when it adds the default
// attributes at its end.
void collect_attribute_ids(Store& s, const FeatureClassDescription& d) {
    for (const auto& a : d.feature_attribute_descriptions()) s.see_id(a.id());
    for (const auto& p : d.feature_property_descriptions()) s.see_id(p.id());
    for (const auto& sub : d.sub_feature_attribute_descriptions())
        for (const auto& a : sub.feature_attribute_descriptions()) s.see_id(a.id());
    for (const auto& sub : d.sub_feature_property_descriptions())
        for (const auto& p : sub.feature_property_descriptions()) s.see_id(p.id());
}

// Attribute values by name (or by id given as a number in the key).
std::map<std::int64_t, AttributeValue> read_values(const json& j, const FeatureClassDescription& d,
                                                   const std::optional<std::string>& kind, const std::string& where) {
    // The result is keyed by attribute id, whichever form the seed used, so stored values do not
    // depend on the attribute's name. Absent attributes arrive as null from member_of and give an
    // empty map.
    std::map<std::int64_t, AttributeValue> out;
    if (j.is_null()) return out;
    for (const auto& [name, value] : j.items()) {
        const FeatureAttributeDescription* found = nullptr;
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), number);
        // The whole key has to be a number in its usual spelling. "12" counts as id 12; "012" also
        // parses to 12 but is written back as "12", so it can only be a name, and "12a" stops
        // before its end.
        const bool is_number =
            ec == std::errc() && end == name.data() + name.size() && std::to_string(number) == name;
        // The search does not stop at a match, so the last one wins. The sub-feature kind's list
        // is searched after the class's: when both have an attribute "size", a part of that kind
        // gets the kind's own.
        auto look = [&](const auto& list) {
            for (const auto& a : list)
                if (a.name() == name || (is_number && a.id() == number)) found = &a;
        };
        look(d.feature_attribute_descriptions());
        // Features pass no kind, so a name that only a sub-feature kind has is unknown for them
        // and throws below.
        if (kind)
            for (const auto& sub : d.sub_feature_attribute_descriptions())
                if (sub.sub_feature_kind() == *kind) look(sub.feature_attribute_descriptions());
        if (!found) throw std::runtime_error(fmt::format("seed: {}: unknown attribute {}", where, name));
        auto plain = plain_value(value);
        out[found->id()] = plain ? std::move(*plain) : parse<AttributeValue>(value, where + "/" + name);
    }
    return out;
}

json write_values(const std::map<std::int64_t, AttributeValue>& values, const FeatureClassDescription& d) {
    json out = json::object();
    // The class's own attributes are looked at before those of its sub-features. An id that the
    // description does not have is written as a number.
    auto name_of = [&](std::int64_t id) -> std::string {
        for (const auto& a : d.feature_attribute_descriptions())
            if (a.id() == id) return a.name();
        for (const auto& sub : d.sub_feature_attribute_descriptions())
            for (const auto& a : sub.feature_attribute_descriptions())
                if (a.id() == id) return a.name();
        return std::to_string(id);
    };
    for (const auto& [id, v] : values) out[name_of(id)] = to_json(v);
    return out;
}

}  // namespace

// Fills the store under its lock, which is held for the whole load. The order matters: classes
// name their owner and SRS by id, so those are read first, and features need their class's
// description to resolve attribute names. An error throws and leaves what was read before it in
// the store. The logins go back to the caller and not into the store.
SeedLogins load_seed(Store& s, const json& seed) {
    std::lock_guard lock(s.mutex);
    SeedLogins logins;
    // A missing list of logins is fine, but a login without user or password makes at() throw.
    for (const auto& l : list_of(seed, "logins"))
        logins.logins.emplace_back(l.at("user").get<std::string>(), l.at("password").get<std::string>());
    for (const auto& o : list_of(seed, "owners")) {
        s.owners.push_back(parse<User>(o, "owners"));
        s.see_id(s.owners.back().id());
    }
    for (const auto& j : list_of(seed, "srs")) {
        auto d = parse<SrsDefinition>(j, "srs");
        s.see_id(d.id());
        // An id that appears twice keeps the later definition; classes and features refuse that
        // instead.
        s.srs[d.id()] = d;
    }
    for (const auto& j : list_of(seed, "commits")) {
        auto c = parse<CommitDesc>(j, "commits");
        s.see_id(c.id());
        s.commits[c.id()] = c;
    }
    std::vector<std::int64_t> seeded_classes;
    for (const auto& cj : list_of(seed, "featureClasses")) {
        const std::string where = "featureClasses/" + cj.value("name", std::string("?"));
        // The members taken out here belong to the seed format and not to the message, so protobuf
        // would refuse them. ownerId and srsId are replaced below by full copies of the owner and
        // the SRS, which is what a description carries.
        auto d = parse<FeatureClassDescription>(
            without(cj, {"features", "attributeAliases", "propertyAliases", "ownerId", "srsId"}), where);
        if (cj.contains("ownerId")) {
            auto id = cj["ownerId"].get<std::int32_t>();
            bool found = false;
            for (const auto& u : s.owners)
                if (u.id() == id) {
                    *d.mutable_owner() = u;
                    found = true;
                }
            if (!found) throw std::runtime_error(fmt::format("seed: {}: unknown owner {}", where, id));
        }
        if (cj.contains("srsId")) {
            auto it = s.srs.find(cj["srsId"].get<std::int32_t>());
            if (it == s.srs.end()) throw std::runtime_error(fmt::format("seed: {}: unknown srs", where));
            *d.mutable_srs() = it->second;
        }
        // Has to come before classes[...] below, which would open the existing record: the second
        // class would then overwrite the first one's description and add its features to it.
        if (s.classes.count(d.id())) throw std::runtime_error(fmt::format("seed: {}: duplicate id {}", where, d.id()));
        s.see_id(d.id());
        collect_attribute_ids(s, d);
        auto& c = s.classes[d.id()];
        c.description = d;
        seeded_classes.push_back(d.id());
        for (const auto& a : list_of(cj, "attributeAliases")) {
            auto alias = parse<FeatureAttributeAlias>(a, where + "/attributeAliases");
            // An attribute can have two aliases, one with the constraint flag and one without, so
            // the flag is part of the key.
            c.attribute_aliases[{alias.feature_attribute_id(), alias.is_constraint()}] = alias;
        }
        for (const auto& a : list_of(cj, "propertyAliases")) {
            auto alias = parse<FeaturePropertyAlias>(a, where + "/propertyAliases");
            c.property_aliases[alias.feature_property_id()] = alias;
        }
        for (const auto& fj : list_of(cj, "features")) {
            const std::string fwhere = where + "/" + fj.value("name", std::string("?"));
            FeatureRecord f;
            auto& fd = f.description;
            // propertyIds and commitId are among the members dump_store writes beside the
            // description, so a dump can hold them; left in, they would make the parser refuse the
            // feature.
            auto description = without(fj, {"attributes", "parts", "propertyIds", "commitId", "geometryStream"});
            auto plain = plain_feature(description);
            fd = plain ? std::move(*plain) : parse<FeatureDescription>(description, fwhere);
            // Feature ids are unique in the whole store, not just within their class.
            if (s.features.count(fd.id())) throw std::runtime_error(fmt::format("seed: {}: duplicate id {}", fwhere, fd.id()));
            s.see_id(fd.id());
            // The place in the seed decides the class, whatever class id the feature's own JSON
            // gives.
            fd.set_feature_class_id(d.id());
            // Asks the JSON and not the message, so that a type written out in the seed is kept
            // even when it is the enum's default value.
            if (!fj.contains("type")) fd.set_type(d.type());
            // The client needs all four points of the box.
            auto* box = fd.mutable_box();
            // Reaching a point through its mutable accessor makes it present. Points from the seed
            // keep their values, and missing ones become 0, 0, 0.
            box->mutable_o();
            box->mutable_u();
            box->mutable_v();
            box->mutable_w();
            fd.mutable_additional_metadata()->set_feature_id(fd.id());
            fd.mutable_additional_metadata()->set_is_up_to_date(true);
            f.attributes = read_values(member_of(fj, "attributes"), d, std::nullopt, fwhere);
            for (const auto& pj : list_of(fj, "parts")) {
                SfsPart p;
                p.geometry = pj.value("geometry", std::string());
                p.property = pj.value("property", std::string());
                if (pj.contains("imageBase64")) {
                    auto image = base64_decode(pj["imageBase64"].get<std::string>());
                    if (!image) throw std::runtime_error(fmt::format("seed: {}: imageBase64 is not base64", fwhere));
                    p.image = std::move(*image);
                }
                if (pj.contains("subfeatureKind")) p.subfeature_kind = pj["subfeatureKind"].get<std::string>();
                // The kind has to be read before this line, because it decides which sub-feature
                // attributes the names may refer to.
                p.attributes = read_values(member_of(pj, "attributes"), d, p.subfeature_kind, fwhere);
                if (pj.contains("imageMetadata"))
                    p.image_metadata = parse<AttachedImageMetadata>(pj["imageMetadata"], fwhere + "/imageMetadata");
                f.parts.push_back(std::move(p));
            }
            for (const auto& gj : list_of(fj, "geometryStream"))
                f.geometry_stream.push_back(parse<LoadFeatureStream>(gj, fwhere + "/geometryStream"));
            s.put_feature(std::move(f));
        }
    }
    for (const auto& j : list_of(seed, "colormaps")) {
        auto m = parse<GetColormapResponse>(j, "colormaps");
        auto* d = m.mutable_colormap();
        s.see_id(d->id());
        // Setting the regex selects that member of the matcher oneof, so a map without a matcher
        // in the seed still has one in the store.
        if (d->matcher_case() == ColormapDesc::MATCHER_NOT_SET) d->set_regex("");
        d->mutable_nodata_color();
        // A time given in the seed is kept; otherwise the time of loading stands in.
        if (!d->has_updated_at()) *d->mutable_updated_at() = now_timestamp();
        for (const auto& e : m.segments()) s.see_id(e.id());
        for (const auto& e : m.quanta()) s.see_id(e.id());
        s.colormaps[d->id()] = m;
    }
    for (const auto& j : list_of(seed, "colorscales")) {
        auto m = parse<GetColorscaleResponse>(j, "colorscales");
        auto* d = m.mutable_dynamic_colorscale();
        s.see_id(d->id());
        if (d->matcher_case() == DynamicColorScale::MATCHER_NOT_SET) d->set_regex("");
        d->mutable_ndv_color();
        for (const auto& e : m.interval_dcv()) s.see_id(e.id());
        for (const auto& e : m.quantum_dcv()) s.see_id(e.id());
        s.colorscales[d->id()] = m;
    }
    for (const auto& j : list_of(seed, "momaElements")) {
        auto e = parse<MomaElement>(j, "momaElements");
        // Makes the body present, so that an element without one in the seed still carries an
        // empty body.
        e.mutable_body();
        s.see_id(e.id());
        s.elements[e.id()] = e;
    }
    for (const auto& j : list_of(seed, "momaLinks")) {
        auto l = parse<NodeLink>(j, "momaLinks");
        s.see_id(l.id());
        s.links[l.id()] = l;
    }
    for (const auto& j : list_of(seed, "queryFilters")) {
        auto q = parse<QueryFilter>(j, "queryFilters");
        s.see_id(q.id());
        s.query_filters[q.id()] = q;
    }
    // A seeded class holds what the storage gives every class, as one created
    // by a call does; the ids come after every id of the seed.
    for (const auto id : seeded_classes) add_default_attributes(s, s.classes[id].description);
    return logins;
}

// Writes the store in the layout of a seed, under its lock, so that the dump shows a single state.
// Each list is created empty first and therefore appears as [] and not as null when there is
// nothing in it. commitChanges and locks are extras that load_seed does not look at.
json dump_store(Store& s) {
    std::lock_guard lock(s.mutex);
    json out;
    out["owners"] = json::array();
    for (const auto& u : s.owners) out["owners"].push_back(to_json(u));
    out["srs"] = json::array();
    for (const auto& [id, d] : s.srs) out["srs"].push_back(to_json(d));
    out["commits"] = json::array();
    for (const auto& [id, c] : s.commits) out["commits"].push_back(to_json(c));
    // Not part of the seed format: what each commit holds.
    out["commitChanges"] = json::object();
    for (const auto& [id, c] : s.commits) {
        json list = json::array();
        if (auto it = s.commit_changes.find(id); it != s.commit_changes.end())
            for (const auto& [change, feature] : it->second) list.push_back({{"change", change}, {"featureId", feature}});
        // Keys of a JSON object are text, hence the conversion. A commit without recorded changes
        // gets an empty list.
        out["commitChanges"][std::to_string(id)] = std::move(list);
    }
    out["featureClasses"] = json::array();
    for (const auto& [id, c] : s.classes) {
        json cj = to_json(c.description);
        cj["attributeAliases"] = json::array();
        for (const auto& [k, a] : c.attribute_aliases) cj["attributeAliases"].push_back(to_json(a));
        cj["propertyAliases"] = json::array();
        for (const auto& [k, a] : c.property_aliases) cj["propertyAliases"].push_back(to_json(a));
        cj["features"] = json::array();
        // Stands in for a class that has no entry in features_of_class. As a static constant it
        // lets both sides of the choice below be references, so the set of ids is not copied.
        static const std::set<std::int64_t> none;
        auto listed = s.features_of_class.find(id);
        for (const auto fid : listed == s.features_of_class.end() ? none : listed->second) {
            // at() throws when a class lists a feature that the store does not hold, so the two
            // containers have to be kept in step.
            const auto& f = s.features.at(fid);
            json fj = to_json(f.description);
            fj["attributes"] = write_values(f.attributes, c.description);
            fj["parts"] = json::array();
            for (const auto& p : f.parts) {
                // nlohmann turns a braced list of pairs that start with a string into an object,
                // here one with the members geometry and property.
                json pj{{"geometry", p.geometry}, {"property", p.property}};
                // Optional members are written only when there is something in them, since
                // load_seed tells by their presence whether they were given.
                if (!p.image.empty()) pj["imageBase64"] = base64_encode(p.image);
                if (p.subfeature_kind) pj["subfeatureKind"] = *p.subfeature_kind;
                pj["attributes"] = write_values(p.attributes, c.description);
                if (p.image_metadata) pj["imageMetadata"] = to_json(*p.image_metadata);
                if (!p.property_ids.empty()) pj["propertyIds"] = p.property_ids;
                fj["parts"].push_back(std::move(pj));
            }
            if (!f.property_ids.empty()) fj["propertyIds"] = f.property_ids;
            if (f.commit_id) fj["commitId"] = *f.commit_id;
            if (!f.geometry_stream.empty()) {
                fj["geometryStream"] = json::array();
                for (const auto& g : f.geometry_stream) fj["geometryStream"].push_back(to_json(g));
            }
            cj["features"].push_back(std::move(fj));
        }
        out["featureClasses"].push_back(std::move(cj));
    }
    out["colormaps"] = json::array();
    for (const auto& [id, m] : s.colormaps) out["colormaps"].push_back(to_json(m));
    out["colorscales"] = json::array();
    for (const auto& [id, m] : s.colorscales) out["colorscales"].push_back(to_json(m));
    out["momaElements"] = json::array();
    for (const auto& [id, e] : s.elements) out["momaElements"].push_back(to_json(e));
    out["momaLinks"] = json::array();
    for (const auto& [id, l] : s.links) out["momaLinks"].push_back(to_json(l));
    out["queryFilters"] = json::array();
    for (const auto& [id, q] : s.query_filters) out["queryFilters"].push_back(to_json(q));
    out["locks"] = json::array();
    // The key of the map, which is the lock's token, is not written; the dump shows only who has
    // locked which feature.
    for (const auto& [text, l] : s.locks) out["locks"].push_back({{"featureId", l.feature_id}, {"user", l.user}});
    return out;
}

}  // namespace test_server
