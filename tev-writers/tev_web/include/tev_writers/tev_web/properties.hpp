#pragma once

// Geometry properties as the web viewer reads them: one binary value file
// per property (numbers and timestamps as f32, texts as u64 indices into a
// JSON lookup table, booleans as bytes), a byte file of no-data flags for
// numbers, and the JSON record that describes them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tev_geometry/common/property.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/file_writer.hpp"

namespace tev_writers::tev_web {

// A map written in the order its keys were first inserted; a later insert
// of a key replaces the value in place.
template <typename V>
class InsertionOrderedMap {
public:
    void insert(std::string key, V value) {
        const auto [at, fresh] = index_.try_emplace(key, entries_.size());
        if (fresh) {
            entries_.emplace_back(std::move(key), std::move(value));
        } else {
            entries_[at->second].second = std::move(value);
        }
    }
    [[nodiscard]] const V* find(std::string_view key) const {
        const auto at = index_.find(std::string(key));
        return at == index_.end() ? nullptr : &entries_[at->second].second;
    }
    [[nodiscard]] std::size_t size() const { return entries_.size(); }
    [[nodiscard]] bool empty() const { return entries_.empty(); }
    [[nodiscard]] auto begin() const { return entries_.begin(); }
    [[nodiscard]] auto end() const { return entries_.end(); }

private:
    std::vector<std::pair<std::string, V>> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

// How the value file is encoded.
enum class WebValueType : std::uint8_t { Float32 = 0, String = 1, Bool = 2 };
std::string_view web_value_type_name(WebValueType type);

// The property's own type.
enum class WebPropertyType : std::uint8_t {
    Int64 = 0,
    Float32 = 1,
    Float64 = 2,
    Bool = 3,
    String = 4,
    VecInt64 = 5,
    VecFloat64 = 6,
    VecFloat32 = 7,
    VecBool = 8,
    Timestamp = 9,
};
std::string_view web_property_type_name(WebPropertyType type);

struct PropertyMetadata {
    // Integers (64-bit values, timestamps as milliseconds) or floats.
    using Bound = std::variant<std::int64_t, double>;

    tev_geometry::MeshPropertyAlignment alignment = tev_geometry::MeshPropertyAlignment::Vertex;
    WebValueType type = WebValueType::Float32;
    WebPropertyType property_type = WebPropertyType::Int64;
    std::uint64_t count = 0;
    std::uint64_t no_data_count = 0;
    std::string property_value_data;
    std::optional<std::string> property_no_data_flags;
    std::optional<std::string> property_lookup_table;
    std::optional<std::uint64_t> lookup_table_size;
    std::optional<Bound> min_value;
    std::optional<Bound> max_value;

    // The keys, in order, inside an object the caller opened; absent
    // optional keys are left out.
    void serialize_fields(tev_helper::JsonTextWriter& json) const;
    // The whole object.
    void serialize(tev_helper::JsonTextWriter& json) const;
};

using PropertyMetadataMap = InsertionOrderedMap<PropertyMetadata>;
// The map as one JSON object keyed by property name.
void serialize_property_map(const PropertyMetadataMap& map, tev_helper::JsonTextWriter& json);

// The lowest finite f32: the value file's marker of a missing number.
inline constexpr float kMissingNumber = -3.4028235e38F;
// The byte of a missing boolean.
inline constexpr std::uint8_t kMissingBool = 2;

namespace properties {

// Writes the property's files under its name followed by `suffix` (file
// names are made safe by the file set) and answers its name and record.
// The write's ledger learns that `part`'s column is written (every part's
// column of that name, without a part).
// List types fail with "Web-viewer writer: column {name} holds {type}
// values, which it cannot write" after the empty value file was created.
tev_helper::Result<std::pair<std::string, PropertyMetadata>> write_properties(
    file_writer::FileWriter& files, const tev_geometry::Property& property,
    std::optional<std::string_view> suffix = std::nullopt, std::optional<std::string_view> part = std::nullopt);

} // namespace properties

// write_properties for every property in order; the first error ends it.
tev_helper::Result<PropertyMetadataMap> write_property_data(std::span<const tev_geometry::Property> properties,
                                                            file_writer::FileWriter& files,
                                                            std::optional<std::string_view> suffix = std::nullopt,
                                                            std::optional<std::string_view> part = std::nullopt);

} // namespace tev_writers::tev_web
