#pragma once

// Object attributes: keys with their stored names, values, attribute
// lists and the image metadata a sub-feature may carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tev_geometry/color.hpp"
#include "tev_helper/error.hpp"
#include "tev_helper/time.hpp"

namespace tev_geometry {

enum class SegyAttributeKind : std::uint16_t {
    SampleInterval = 0,
    MaxTraceLength = 1,
    TextHeader = 2,
    BinaryHeader = 3,
    VolumeLabel = 4,
    SegySettings = 5,
    ExtraTextHeader = 6,
};

struct SegyAttributeKey {
    SegyAttributeKind kind = SegyAttributeKind::SampleInterval;
    std::uint16_t header = 0;  // ExtraTextHeader only

    friend bool operator==(const SegyAttributeKey& a, const SegyAttributeKey& b) {
        return a.kind == b.kind && (a.kind != SegyAttributeKind::ExtraTextHeader || a.header == b.header);
    }
};

class ObjectAttributeKey {
public:
    enum class Kind : std::uint8_t {
        Color = 0,
        ConstrainedColor = 1,
        Id = 2,
        Oname = 3,
        CapturedVersion = 4,
        SubfeatureKind = 5,
        SubfeatureImageMetadata = 6,
        Segy = 7,
        ShapeStyle = 8,
        ShapeType = 9,
        AdditionalDownload = 10,
        RelativeSurfaceSectionHeight = 11,
        WebPopTilingLimit = 12,
        Custom = 13,
    };

    ObjectAttributeKey(Kind k = Kind::Custom) : kind_(k) {}  // NOLINT: implicit from a plain kind
    static ObjectAttributeKey segy(SegyAttributeKey k);
    static ObjectAttributeKey additional_download(bool replace, std::optional<std::string> suffix);
    static ObjectAttributeKey custom(std::string text);
    // Never fails: a name no rule recognises becomes Custom.
    static ObjectAttributeKey from_stored_name(std::string_view name);

    [[nodiscard]] Kind kind() const { return kind_; }
    [[nodiscard]] const SegyAttributeKey& segy_key() const { return segy_; }
    [[nodiscard]] bool replace() const { return replace_; }
    [[nodiscard]] const std::optional<std::string>& suffix() const { return text_; }
    [[nodiscard]] const std::string& custom_text() const { return *text_; }
    // The stored name.
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const ObjectAttributeKey& a, const ObjectAttributeKey& b);

private:
    Kind kind_;
    SegyAttributeKey segy_;
    bool replace_ = false;
    std::optional<std::string> text_;
};

struct ObjectAttributeKeyHash {
    std::size_t operator()(const ObjectAttributeKey& k) const;
};

// NotSet (monostate), Integer, Float, String, Bool, Color, TimeStamp.
using ObjectAttributeValue =
    std::variant<std::monostate, std::int64_t, double, std::string, bool, Color, tev_helper::UtcDateTime>;

// The text form used in messages.
std::string attribute_value_text(const ObjectAttributeValue& v);
// null, booleans, integers, floats and strings; anything else fails with
// "Unsupported JSON -> ObjectAttributeValue conversion: " + compact JSON.
tev_helper::Result<ObjectAttributeValue> attribute_value_from_json(std::string_view json_text);

// The deepest nesting of arrays and objects an attribute's JSON text may
// have. Attribute texts come from the storage; printing or walking a value
// recurses, so a deeper text is refused while it is parsed.
inline constexpr int kMaxAttributeJsonDepth = 256;
// The JSON text of an attribute: the parse error's text, or "JSON nested
// deeper than 256 levels".
tev_helper::Result<nlohmann::json> parse_attribute_json(std::string_view json_text);

using AttributeEntry = std::pair<ObjectAttributeKey, ObjectAttributeValue>;
using AttributeList = std::vector<AttributeEntry>;

// The first equal key's value; NotSet when there is none.
const ObjectAttributeValue& attribute_lookup(const AttributeList& list, const ObjectAttributeKey& key);

// The part's list completed from the collection's: a collection key the
// part has keeps the part's value unless that is NotSet; a key the part
// lacks is appended in the collection's order.
AttributeList complete_attributes(AttributeList part, const AttributeList& collection);

struct ImageMetadata {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> begin_image_coordinates;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> end_image_coordinates;
    double depth_extension = 0.0;
    friend bool operator==(const ImageMetadata&, const ImageMetadata&) = default;

    static tev_helper::Result<ImageMetadata> from_attribute(const ObjectAttributeValue& v);
};

} // namespace tev_geometry
