#pragma once

// The attribute file of a web-viewer geometry: a compact JSON array of
// named, typed values, each with an optional alias and access level, with
// the style values the styling attaches to particular attribute values
// written before the attribute's own value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tev_geometry/attributes.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/json_writer.hpp"
#include "tev_writers/file_writer.hpp"

namespace tev_writers::tev_web {

enum class AccessLevel : std::uint8_t { Public = 0, Partner = 1, Private = 2 };
// "Public", "Partner", "Private".
std::string_view access_level_name(AccessLevel level);

// One typed value of the file: FLOAT, STRING, INT, BOOL or NULL.
using AttributeValue = std::variant<double, std::string, std::int64_t, bool, std::monostate>;

struct AttributeEntry {
    std::optional<AccessLevel> access_level;
    std::optional<std::string> alias;
    std::string name;
    AttributeValue value;

    // One object: `accessLevel` and `alias` only when present, then
    // `name`, `type` and `value` (null for NULL and for a float that is not
    // finite).
    void serialize(tev_helper::JsonTextWriter& json) const;
    friend bool operator==(const AttributeEntry&, const AttributeEntry&) = default;
};

// What the alias table knows of an attribute name.
struct AttributeAlias {
    std::string alias;
    std::optional<AccessLevel> access_level;
};
using AliasTable = std::unordered_map<std::string, AttributeAlias>;

// Style values the styling assigns to one value of one attribute.
struct StyleEntry {
    std::string attribute_name;
    tev_geometry::ObjectAttributeValue value;
    std::vector<tev_geometry::ObjectAttributeValue> style_values;
};

namespace attributes {

// Appends the entries of one value: a colour becomes "color_red",
// "color_green", "color_blue" and "style_transparency" (1 − alpha), a
// timestamp the text of its milliseconds since 1970, any other value one
// entry of its own kind named `name`.
void write_style_value(std::vector<AttributeEntry>& entries, std::optional<AccessLevel> access_level,
                       std::string_view name, const std::optional<std::string>& alias,
                       const tev_geometry::ObjectAttributeValue& value);

} // namespace attributes

// Writes "{name}.json" (name "attrs" when absent) and answers the file's
// name as the file set reports it; the file is finished once written. The
// subfeature image metadata is never written; an attribute with a style
// entry of equal name and value (NaN never equals) gets that entry's style
// values first, the first such entry only.
tev_helper::Result<std::string> write_attributes(file_writer::FileWriter& files,
                                                 const tev_geometry::AttributeList& attributes,
                                                 std::optional<std::string_view> name, const AliasTable* aliases,
                                                 const std::vector<StyleEntry>* styles);

} // namespace tev_writers::tev_web
