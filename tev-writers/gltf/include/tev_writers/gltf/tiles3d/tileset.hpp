#pragma once

// The tileset JSON of a 3D Tiles 1.1 archive: the records a tileset is
// built from and their compact serialisation (keys in a fixed order, empty
// optional members left out, numbers in the shortest form with "1e+16"
// exponents, non-finite numbers as null).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tev_geometryhelper/types/bounding_box.hpp>
#include <tev_helper/error.hpp>
#include <tev_helper/json_writer.hpp>

namespace tev_writers::gltf::tiles3d {

using tev_geometryhelper::BoundingBox;

enum class ElementType : std::uint8_t { Scalar = 0, Vec2 = 1, Vec3 = 2, Vec4 = 3, String = 4, Boolean = 5 };
enum class ComponentType : std::uint8_t {
    Int8 = 0,
    Uint8 = 1,
    Int16 = 2,
    Uint16 = 3,
    Int32 = 4,
    Uint32 = 5,
    Int64 = 6,
    Uint64 = 7,
    Float32 = 8,
    Float64 = 9,
};
std::string_view element_type_name(ElementType t);
std::string_view component_type_name(ComponentType t);

struct ClassProperty {
    ElementType element_type = ElementType::Scalar;
    std::optional<ComponentType> component_type;
    std::optional<std::string> description;
    // The name as given, where the property's id had to differ from it.
    std::optional<std::string> name;
    friend bool operator==(const ClassProperty&, const ClassProperty&) = default;
};

struct MetadataClass {
    std::map<std::string, ClassProperty> properties;
    friend bool operator==(const MetadataClass&, const MetadataClass&) = default;
};

struct MetadataSchema {
    std::map<std::string, MetadataClass> classes;
};

// A metadata value: what the attribute kinds give.
using MetadataValue = std::variant<std::monostate, std::int64_t, double, std::string, bool, std::array<double, 4>>;

struct TileMetadata {
    std::string class_name;
    std::map<std::string, MetadataValue> properties;
};

struct BoxVolume {
    BoundingBox box;
};
// The box in degrees of longitude and latitude and height.
struct RegionVolume {
    BoundingBox box;
};
struct SphereVolume {
    std::array<double, 3> centre{};
    double radius = 0.0;
};
using BoundingVolume = std::variant<BoxVolume, RegionVolume, SphereVolume>;

enum class Refine : std::uint8_t { Add = 0, Replace = 1 };

struct Tile {
    std::optional<std::array<double, 16>> transform;
    double geometric_error = 0.0;
    std::vector<Tile> children;
    BoundingVolume bounding_volume{RegionVolume{}};
    std::optional<BoundingVolume> viewer_request_volume;
    std::optional<std::string> name; // "extras": {"name": ...}
    std::optional<TileMetadata> metadata;
    std::optional<std::string> content_uri;
    std::optional<Refine> refine;

    // Writes this tile and its subtree, children in order.
    void serialize(tev_helper::JsonTextWriter& out) const;
};

struct Tileset {
    std::optional<MetadataSchema> schema;
    std::string asset_version = "1.1";
    double geometric_error = 0.0;
    Tile root;

    // Writes the whole document; the writer's failure is the result.
    tev_helper::Result<void> serialize(tev_helper::JsonTextWriter& out) const;
};

enum class BoxForm : std::uint8_t { Region, Box };

// The box a bounding volume is written from: a region needs an axis-aligned
// box (a tilted one is replaced by the hull of its corners), a box form
// with right-angled edges is replaced by its axis-aligned hull. Either way
// the result is grown by 2.220446049250313e-12 along each non-zero edge at
// both ends.
BoundingBox bounding_volume_box(const BoundingBox& box, BoxForm form);

// A content path as a relative URI reference: in every path segment each
// byte other than the unreserved characters (letters, digits, "-", ".",
// "_", "~") is percent-encoded; "/" between segments is kept.
std::string uri_from_path(std::string_view path);

} // namespace tev_writers::gltf::tiles3d
