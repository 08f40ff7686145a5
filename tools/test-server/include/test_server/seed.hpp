#pragma once

// Feature classes of the seed format, for tests that seed a server with
// classes of their own (ServerOptions::seed_json). Classes belong to the
// seeds' user (owner 1) in SRS 1 and coordinate system 1.
//
//   auto classes = nlohmann::json::array();
//   classes.push_back(test_server::seed::feature_class(
//       6001, "Isatis voxets", "FeatureType_Voxet",
//       {test_server::seed::property(60011, "count", "PropertyDataTypeProto_Int")}));
//   ServerOptions{.seed_json = test_server::seed::classes(std::move(classes))}

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace test_server::seed {

// One column of a class: per vertex, or per primitive (cell) with
// `per_primitive`.
inline nlohmann::json property(std::int64_t id, std::string name, std::string type, bool per_primitive = false) {
    return {{"id", id},
            {"name", std::move(name)},
            {"type", std::move(type)},
            {"dimension", 1},
            {"kind", per_primitive ? "FeaturePropertyKindProto_Primitive" : "FeaturePropertyKindProto_Vertex"}};
}

inline nlohmann::json feature_class(std::int64_t id, std::string name, std::string type,
                                    nlohmann::json properties = nlohmann::json::array()) {
    return {{"id", id},        {"name", std::move(name)}, {"type", std::move(type)},
            {"ownerId", 1},    {"srsId", 1},              {"coordinatesystem", 1},
            {"feature_property_descriptions", std::move(properties)}};
}

// The seed document of these classes.
inline nlohmann::json classes(nlohmann::json feature_classes) { return {{"featureClasses", std::move(feature_classes)}}; }

}  // namespace test_server::seed
