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
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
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

// What a seed script (`/usr/bin/python3 script dir`) writes into `dir`: the
// server's seed document and what the tests expect of it.
struct ScriptSeeds {
    nlohmann::json seed;
    nlohmann::json expected;
};
inline ScriptSeeds run_seed_script(const std::string& script, const std::filesystem::path& dir) {
    const std::string cmd = "/usr/bin/python3 " + script + " " + dir.string();
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error(script + " failed");
    std::ifstream s(dir / "seed.json"), e(dir / "expected.json");
    return ScriptSeeds{nlohmann::json::parse(s), nlohmann::json::parse(e)};
}

// Whether `error` names the check an expected malformed seed fails: its
// "error", or one of its "errors" where a fault is seen by two checks that
// run side by side (the first to see it reports).
inline bool names_expected_error(const nlohmann::json& expected, const std::string& error) {
    if (const auto it = expected.find("errors"); it != expected.end() && it->is_array()) {
        for (const auto& e : *it) {
            if (error.find(e.get<std::string>()) != std::string::npos) return true;
        }
        return false;
    }
    return error.find(expected.at("error").get<std::string>()) != std::string::npos;
}

// Protobuf's JSON form (the server's dump) writes 64-bit numbers as text.
inline std::int64_t number(const nlohmann::json& v) {
    return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<std::int64_t>();
}

// The feature of a server dump with that id; none when it has none.
inline const nlohmann::json* dump_feature(const nlohmann::json& dump, std::int64_t id) {
    for (const auto& c : dump.at("featureClasses"))
        for (const auto& f : c.at("features"))
            if (number(f.at("id")) == id) return &f;
    return nullptr;
}

}  // namespace test_server::seed
