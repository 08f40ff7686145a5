#pragma once

// The in-memory content of one test server: owners, SRS, feature classes
// with their features, commits, locks, colour maps and scales, Moma
// elements and links, and query filters. Records are kept as the protocol
// messages the server answers with; one mutex guards everything.

#include "colormap.pb.h"
#include "common.pb.h"
#include "feature.pb.h"
#include "feature_class.pb.h"
#include "geometry_stream.pb.h"
#include "moma.pb.h"
#include "query_filter.pb.h"
#include "srs.pb.h"
#include "texture.pb.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace test_server {

// One part of a feature as the SFS transfer carries it: the SFS text, the
// property text and an image, with the part's sub-feature kind and values.
struct SfsPart {
    std::string geometry;
    std::string property;
    std::string image;
    std::optional<std::string> subfeature_kind;
    std::map<std::int64_t, AttributeValue> attributes;  // by attribute id
    std::optional<AttachedImageMetadata> image_metadata;
    std::vector<std::int64_t> property_ids;
};

struct FeatureRecord {
    FeatureDescription description;
    std::map<std::int64_t, AttributeValue> attributes;  // by attribute id
    std::vector<SfsPart> parts;
    std::vector<std::int64_t> property_ids;
    std::optional<std::int64_t> commit_id;
    // The geometry as the streamed download hands it out, when the feature
    // came by the streamed upload (or a seed gave it).
    std::vector<LoadFeatureStream> geometry_stream;
    // The texture file of a TIN, with the name it was uploaded under.
    std::optional<std::pair<std::string, std::string>> texture;
};

struct FeatureClassRecord {
    FeatureClassDescription description;
    // Keyed by attribute id and the constraint flag.
    std::map<std::pair<std::int64_t, bool>, FeatureAttributeAlias> attribute_aliases;
    std::map<std::int64_t, FeaturePropertyAlias> property_aliases;
};

struct LockRecord {
    std::int64_t feature_id = 0;
    std::string user;
    LockInfo info;
};

struct Store {
    std::mutex mutex;
    std::int64_t next_id = 1000;

    std::vector<User> owners;
    std::map<std::int32_t, SrsDefinition> srs;
    std::map<std::int64_t, FeatureClassRecord> classes;
    std::map<std::int64_t, FeatureRecord> features;
    // The ids of each class's features, in id order: the per-class listings
    // answer from it instead of scanning every feature of the server (a
    // real catalogue holds hundreds of classes and 100,000s of features).
    // Features are never deleted and never change class.
    std::map<std::int64_t, std::set<std::int64_t>> features_of_class;
    std::map<std::int64_t, CommitDesc> commits;
    // Per commit, the changes made under it in order: ("created" |
    // "replaced" | "updated", feature id).
    std::map<std::int64_t, std::vector<std::pair<std::string, std::int64_t>>> commit_changes;
    std::map<std::string, LockRecord> locks;
    std::map<std::int64_t, GetColormapResponse> colormaps;
    std::map<std::int64_t, GetColorscaleResponse> colorscales;
    std::map<std::int64_t, MomaElement> elements;
    std::map<std::int64_t, NodeLink> links;
    std::map<std::int64_t, QueryFilter> query_filters;

    std::int64_t new_id() { return next_id++; }
    // Stores a new feature (or replaces one) and keeps the class index.
    void put_feature(FeatureRecord f) {
        const auto id = f.description.id();
        if (f.commit_id) commit_changes[*f.commit_id].emplace_back(features.count(id) ? "replaced" : "created", id);
        features_of_class[f.description.feature_class_id()].insert(id);
        features[id] = std::move(f);
    }
    // Keeps fresh ids above every id a seed brought along.
    void see_id(std::int64_t id) {
        if (id >= next_id) next_id = id + 1;
    }
};

// A property of the class, feature-level or of a sub-feature kind.
inline const FeaturePropertyDescription* class_property(const FeatureClassDescription& d, std::int64_t id) {
    for (const auto& p : d.feature_property_descriptions())
        if (p.id() == id) return &p;
    for (const auto& sub : d.sub_feature_property_descriptions())
        for (const auto& p : sub.feature_property_descriptions())
            if (p.id() == id) return &p;
    return nullptr;
}

// The attributes a storage gives every class, whatever its creator asked
// for: the feature's name, colour and model feature. A class that lacks one
// gets it after its own attributes, with a fresh id; the ids of the others
// and their order stay.
inline void add_default_attributes(Store& s, FeatureClassDescription& d) {
    static const std::pair<const char*, AttributeDataTypeProto> defaults[] = {
        {"oname", AttributeDataTypeProto_Text},
        {"Color", AttributeDataTypeProto_ColorAttribute},
        {"model_feature", AttributeDataTypeProto_Text},
    };
    for (const auto& [name, type] : defaults) {
        const auto& list = d.feature_attribute_descriptions();
        if (std::any_of(list.begin(), list.end(), [&](const auto& a) { return a.name() == name; })) continue;
        auto* a = d.add_feature_attribute_descriptions();
        a->set_id(s.new_id());
        a->set_name(name);
        a->set_type(type);
    }
}

// Seed files (see README.md). Throws std::runtime_error naming the entry.
struct SeedLogins {
    std::vector<std::pair<std::string, std::string>> logins;
};
SeedLogins load_seed(Store& store, const nlohmann::json& seed);
// The whole content in the seed format, for tests and for saving a demo.
nlohmann::json dump_store(Store& store);

Timestamp now_timestamp();

}  // namespace test_server
