// Seed files: the initial content of a test server as JSON. Entries are the
// protocol messages in protobuf's JSON form, with a few shortcuts so that a
// seed stays readable (owners and SRS of a class by id, features inside
// their class, attribute values by attribute name, SFS parts as text).

#include "store.hpp"

#include <google/protobuf/util/json_util.h>

#include <fmt/format.h>

namespace test_server {

namespace {

using nlohmann::json;

template <class M>
M parse(const json& j, const std::string& where) {
    M m;
    google::protobuf::util::JsonParseOptions opts;
    auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &m, opts);
    if (!st.ok()) throw std::runtime_error(fmt::format("seed: {}: {}", where, st.ToString()));
    return m;
}

json to_json(const google::protobuf::Message& m) {
    std::string text;
    google::protobuf::util::JsonPrintOptions opts;
    opts.preserve_proto_field_names = true;
    (void)google::protobuf::util::MessageToJsonString(m, &text, opts);
    return json::parse(text);
}

json without(json j, std::initializer_list<const char*> keys) {
    for (const char* k : keys) j.erase(k);
    return j;
}

std::string base64(const std::string& in) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == in.size()) {
        std::uint32_t v = std::uint8_t(in[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        std::uint32_t v = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

std::string unbase64(const std::string& in) {
    static const std::string a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        auto p = a.find(c);
        if (p == std::string::npos) continue;
        acc = (acc << 6) | static_cast<std::uint32_t>(p);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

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
    std::map<std::int64_t, AttributeValue> out;
    if (j.is_null()) return out;
    for (const auto& [name, value] : j.items()) {
        const FeatureAttributeDescription* found = nullptr;
        auto look = [&](const auto& list) {
            for (const auto& a : list)
                if (a.name() == name || std::to_string(a.id()) == name) found = &a;
        };
        look(d.feature_attribute_descriptions());
        if (kind)
            for (const auto& sub : d.sub_feature_attribute_descriptions())
                if (sub.sub_feature_kind() == *kind) look(sub.feature_attribute_descriptions());
        if (!found) throw std::runtime_error(fmt::format("seed: {}: unknown attribute {}", where, name));
        out[found->id()] = parse<AttributeValue>(value, where + "/" + name);
    }
    return out;
}

json write_values(const std::map<std::int64_t, AttributeValue>& values, const FeatureClassDescription& d) {
    json out = json::object();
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

SeedLogins load_seed(Store& s, const json& seed) {
    std::lock_guard lock(s.mutex);
    SeedLogins logins;
    for (const auto& l : seed.value("logins", json::array()))
        logins.logins.emplace_back(l.at("user").get<std::string>(), l.at("password").get<std::string>());
    for (const auto& o : seed.value("owners", json::array())) {
        s.owners.push_back(parse<User>(o, "owners"));
        s.see_id(s.owners.back().id());
    }
    for (const auto& j : seed.value("srs", json::array())) {
        auto d = parse<SrsDefinition>(j, "srs");
        s.see_id(d.id());
        s.srs[d.id()] = d;
    }
    for (const auto& j : seed.value("commits", json::array())) {
        auto c = parse<CommitDesc>(j, "commits");
        s.see_id(c.id());
        s.commits[c.id()] = c;
    }
    for (const auto& cj : seed.value("featureClasses", json::array())) {
        const std::string where = "featureClasses/" + cj.value("name", std::string("?"));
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
        if (s.classes.count(d.id())) throw std::runtime_error(fmt::format("seed: {}: duplicate id {}", where, d.id()));
        s.see_id(d.id());
        collect_attribute_ids(s, d);
        auto& c = s.classes[d.id()];
        c.description = d;
        for (const auto& a : cj.value("attributeAliases", json::array())) {
            auto alias = parse<FeatureAttributeAlias>(a, where + "/attributeAliases");
            c.attribute_aliases[{alias.feature_attribute_id(), alias.is_constraint()}] = alias;
        }
        for (const auto& a : cj.value("propertyAliases", json::array())) {
            auto alias = parse<FeaturePropertyAlias>(a, where + "/propertyAliases");
            c.property_aliases[alias.feature_property_id()] = alias;
        }
        for (const auto& fj : cj.value("features", json::array())) {
            const std::string fwhere = where + "/" + fj.value("name", std::string("?"));
            FeatureRecord f;
            auto& fd = f.description;
            fd = parse<FeatureDescription>(without(fj, {"attributes", "parts", "propertyIds", "commitId", "geometryStream"}), fwhere);
            if (s.features.count(fd.id())) throw std::runtime_error(fmt::format("seed: {}: duplicate id {}", fwhere, fd.id()));
            s.see_id(fd.id());
            fd.set_feature_class_id(d.id());
            if (!fj.contains("type")) fd.set_type(d.type());
            // The client needs all four points of the box.
            auto* box = fd.mutable_box();
            box->mutable_o();
            box->mutable_u();
            box->mutable_v();
            box->mutable_w();
            fd.mutable_additional_metadata()->set_feature_id(fd.id());
            fd.mutable_additional_metadata()->set_is_up_to_date(true);
            f.attributes = read_values(fj.value("attributes", json()), d, std::nullopt, fwhere);
            for (const auto& pj : fj.value("parts", json::array())) {
                SfsPart p;
                p.geometry = pj.value("geometry", std::string());
                p.property = pj.value("property", std::string());
                if (pj.contains("imageBase64")) p.image = unbase64(pj["imageBase64"].get<std::string>());
                if (pj.contains("subfeatureKind")) p.subfeature_kind = pj["subfeatureKind"].get<std::string>();
                p.attributes = read_values(pj.value("attributes", json()), d, p.subfeature_kind, fwhere);
                if (pj.contains("imageMetadata"))
                    p.image_metadata = parse<AttachedImageMetadata>(pj["imageMetadata"], fwhere + "/imageMetadata");
                f.parts.push_back(std::move(p));
            }
            for (const auto& gj : fj.value("geometryStream", json::array()))
                f.geometry_stream.push_back(parse<LoadFeatureStream>(gj, fwhere + "/geometryStream"));
            s.put_feature(std::move(f));
        }
    }
    for (const auto& j : seed.value("colormaps", json::array())) {
        auto m = parse<GetColormapResponse>(j, "colormaps");
        auto* d = m.mutable_colormap();
        s.see_id(d->id());
        if (d->matcher_case() == ColormapDesc::MATCHER_NOT_SET) d->set_regex("");
        d->mutable_nodata_color();
        if (!d->has_updated_at()) *d->mutable_updated_at() = now_timestamp();
        for (const auto& e : m.segments()) s.see_id(e.id());
        for (const auto& e : m.quanta()) s.see_id(e.id());
        s.colormaps[d->id()] = m;
    }
    for (const auto& j : seed.value("colorscales", json::array())) {
        auto m = parse<GetColorscaleResponse>(j, "colorscales");
        auto* d = m.mutable_dynamic_colorscale();
        s.see_id(d->id());
        if (d->matcher_case() == DynamicColorScale::MATCHER_NOT_SET) d->set_regex("");
        d->mutable_ndv_color();
        for (const auto& e : m.interval_dcv()) s.see_id(e.id());
        for (const auto& e : m.quantum_dcv()) s.see_id(e.id());
        s.colorscales[d->id()] = m;
    }
    for (const auto& j : seed.value("momaElements", json::array())) {
        auto e = parse<MomaElement>(j, "momaElements");
        e.mutable_body();
        s.see_id(e.id());
        s.elements[e.id()] = e;
    }
    for (const auto& j : seed.value("momaLinks", json::array())) {
        auto l = parse<NodeLink>(j, "momaLinks");
        s.see_id(l.id());
        s.links[l.id()] = l;
    }
    for (const auto& j : seed.value("queryFilters", json::array())) {
        auto q = parse<QueryFilter>(j, "queryFilters");
        s.see_id(q.id());
        s.query_filters[q.id()] = q;
    }
    return logins;
}

json dump_store(Store& s) {
    std::lock_guard lock(s.mutex);
    json out;
    out["owners"] = json::array();
    for (const auto& u : s.owners) out["owners"].push_back(to_json(u));
    out["srs"] = json::array();
    for (const auto& [id, d] : s.srs) out["srs"].push_back(to_json(d));
    out["commits"] = json::array();
    for (const auto& [id, c] : s.commits) out["commits"].push_back(to_json(c));
    out["featureClasses"] = json::array();
    for (const auto& [id, c] : s.classes) {
        json cj = to_json(c.description);
        cj["attributeAliases"] = json::array();
        for (const auto& [k, a] : c.attribute_aliases) cj["attributeAliases"].push_back(to_json(a));
        cj["propertyAliases"] = json::array();
        for (const auto& [k, a] : c.property_aliases) cj["propertyAliases"].push_back(to_json(a));
        cj["features"] = json::array();
        static const std::set<std::int64_t> none;
        auto listed = s.features_of_class.find(id);
        for (const auto fid : listed == s.features_of_class.end() ? none : listed->second) {
            const auto& f = s.features.at(fid);
            json fj = to_json(f.description);
            fj["attributes"] = write_values(f.attributes, c.description);
            fj["parts"] = json::array();
            for (const auto& p : f.parts) {
                json pj{{"geometry", p.geometry}, {"property", p.property}};
                if (!p.image.empty()) pj["imageBase64"] = base64(p.image);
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
    for (const auto& [text, l] : s.locks) out["locks"].push_back({{"featureId", l.feature_id}, {"user", l.user}});
    return out;
}

}  // namespace test_server
