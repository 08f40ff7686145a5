/*
 * Turns stored attribute names into typed keys and back, writes attribute values as text, reads
 * them from JSON, and searches and merges key/value lists. One table of fixed names serves both
 * name directions, and a name that fits no pattern becomes a custom key holding its full text.
 * JSON goes through one parsing helper that limits nesting and turns exceptions into failed
 * results. Image metadata uses the same helper and hooks its duplicate-member check into the parse
 * events.
 */
#include <charconv>
#include <functional>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tev_geometry/attributes.hpp"
#include "tev_geometry/attribute_slot.hpp"

namespace tev_geometry {

using Kind = ObjectAttributeKey::Kind;

namespace {
constexpr std::string_view kExtended = "m_extended_header_";
constexpr std::string_view kAdditional = "m_additional_download";
constexpr std::string_view kReplace = "m_replace_download";

// One row ties a fixed name to its kind. segy is filled for the Segy rows alone; ExtraTextHeader
// has no row because its name ends in a number.
struct Fixed {
    std::string_view name;
    Kind kind;
    std::optional<SegyAttributeKind> segy;
};
// from_stored_name and to_string both scan this table and take the first match, so names must stay
// unique. A kind that has neither a row here nor a case of its own in to_string prints as an empty
// string.
constexpr Fixed kFixed[] = {
    {"Color", Kind::Color, {}},
    {"m_coc", Kind::ConstrainedColor, {}},
    {"m_gid", Kind::Id, {}},
    {"oname", Kind::Oname, {}},
    {"m_captured_version", Kind::CapturedVersion, {}},
    {"m_subfeature_kind", Kind::SubfeatureKind, {}},
    {"m_subfeature_image_metadata", Kind::SubfeatureImageMetadata, {}},
    {"m_sample_interval", Kind::Segy, SegyAttributeKind::SampleInterval},
    {"m_trace_max_length", Kind::Segy, SegyAttributeKind::MaxTraceLength},
    {"m_text_header", Kind::Segy, SegyAttributeKind::TextHeader},
    {"m_binary_header", Kind::Segy, SegyAttributeKind::BinaryHeader},
    {"m_volume_label", Kind::Segy, SegyAttributeKind::VolumeLabel},
    {"m_segy_settings", Kind::Segy, SegyAttributeKind::SegySettings},
    {"shapestyle", Kind::ShapeStyle, {}},
    {"shapetype", Kind::ShapeType, {}},
    {"m_relative_surface_section_height", Kind::RelativeSurfaceSectionHeight, {}},
    {"m_do_not_use_web_pop_tiling_limit_for_testing_do_not_use", Kind::WebPopTilingLimit, {}},
};

// Optional "+", digits only, at most 65535.
std::optional<std::uint16_t> parse_u16(std::string_view s) {
    // A lone "+" becomes empty here and is refused below, like an empty input. Leading zeros pass,
    // so "+007" gives 7, which to_string writes back as plain 7.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Testing after each digit keeps v from wrapping however long the input is: the largest
        // value it can reach is 65535 * 10 + 9 = 655359.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// Pads to nine digits so leading zeros keep their place, then drops trailing ones: 50000000
// becomes "050000000" and then ".05". Zero yields no fraction, not even the point.
std::string nanos_fraction(std::uint32_t nanos) {
    if (nanos == 0) return "";
    std::string f = fmt::format("{:09}", nanos);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return "." + f;
}
} // namespace

ObjectAttributeKey ObjectAttributeKey::segy(SegyAttributeKey k) {
    ObjectAttributeKey key(Kind::Segy);
    key.segy_ = k;
    return key;
}

// A missing suffix and an empty one are different keys: the first prints as the bare prefix, the
// second as the prefix plus "_".
ObjectAttributeKey ObjectAttributeKey::additional_download(bool replace, std::optional<std::string> suffix) {
    ObjectAttributeKey key(Kind::AdditionalDownload);
    key.replace_ = replace;
    key.text_ = std::move(suffix);
    return key;
}

// Fills text_, which to_string dereferences unchecked for this kind.
ObjectAttributeKey ObjectAttributeKey::custom(std::string text) {
    ObjectAttributeKey key(Kind::Custom);
    key.text_ = std::move(text);
    return key;
}

// Has no failure result: whatever is not recognised is kept whole in a custom key, so it prints
// back unchanged.
ObjectAttributeKey ObjectAttributeKey::from_stored_name(std::string_view name) {
    if (name.starts_with(kExtended)) {
        if (auto n = parse_u16(name.substr(kExtended.size()))) {
            return segy(SegyAttributeKey{SegyAttributeKind::ExtraTextHeader, *n});
        }
        // Reached when the tail is not a 16-bit number, as in "m_extended_header_70000".
        return custom(std::string(name));
    }
    for (const auto& f : kFixed) {
        if (f.name == name) {
            return f.segy ? segy(SegyAttributeKey{*f.segy, 0}) : ObjectAttributeKey(f.kind);
        }
    }
    // Neither prefix begins the other, so at most one can match and the loop may return at once.
    // The tail must be empty or start with "_": "m_replace_download_abc" gives a replace key with
    // suffix "abc", while "m_additional_downloads" becomes custom.
    for (auto [prefix, replace] : {std::pair{kAdditional, false}, std::pair{kReplace, true}}) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view rest = name.substr(prefix.size());
        if (rest.empty()) return additional_download(replace, std::nullopt);
        if (rest[0] == '_') return additional_download(replace, std::string(rest.substr(1)));
        return custom(std::string(name));
    }
    return custom(std::string(name));
}

std::string ObjectAttributeKey::to_string() const {
    switch (kind_) {
    case Kind::Segy:
        if (segy_.kind == SegyAttributeKind::ExtraTextHeader) return fmt::format("{}{}", kExtended, segy_.header);
        for (const auto& f : kFixed) {
            // An empty optional equals no kind, so the rows that are not Segy are passed over.
            if (f.segy == segy_.kind) return std::string(f.name);
        }
        break;
    case Kind::AdditionalDownload: {
        std::string s(replace_ ? kReplace : kAdditional);
        if (text_) s += "_" + *text_;
        return s;
    }
    case Kind::Custom: return *text_;
    default:
        for (const auto& f : kFixed) {
            if (f.kind == kind_) return std::string(f.name);
        }
    }
    return {};
}

bool operator==(const ObjectAttributeKey& a, const ObjectAttributeKey& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
    case Kind::Segy: return a.segy_ == b.segy_;
    case Kind::AdditionalDownload: return a.replace_ == b.replace_ && a.text_ == b.text_;
    case Kind::Custom: return a.text_ == b.text_;
    // The remaining kinds carry no further data, so the same kind means the same key.
    default: return true;
    }
}

// Must mix in nothing that operator== ignores, or equal keys could land in different buckets.
std::size_t ObjectAttributeKeyHash::operator()(const ObjectAttributeKey& k) const {
    std::size_t h = std::hash<int>{}(static_cast<int>(k.kind()));
    switch (k.kind()) {
    case Kind::Segy:
        // Headers parsed from names stop at 65535, below the step of 65537 between kinds, so no
        // two kind and header pairs share a sum. The header counts for ExtraTextHeader alone.
        h = h * 31 + static_cast<std::size_t>(k.segy_key().kind) * 65537 +
            (k.segy_key().kind == SegyAttributeKind::ExtraTextHeader ? k.segy_key().header : 0);
        break;
    case Kind::AdditionalDownload:
        h = h * 31 + (k.replace() ? 1 : 0);
        // An absent suffix skips this step and an empty one takes it, since operator== tells them
        // apart.
        if (k.suffix()) h = h * 31 + std::hash<std::string>{}(*k.suffix()) + 1;
        break;
    case Kind::Custom: h = h * 31 + std::hash<std::string>{}(k.custom_text()); break;
    default: break;
    }
    return h;
}

// Dispatches on the type held by the variant; an unset value gives an empty string, the same text
// as an empty string value.
std::string attribute_value_text(const ObjectAttributeValue& v) {
    struct V {
        std::string operator()(std::monostate) const { return ""; }
        std::string operator()(std::int64_t i) const { return fmt::format("{}", i); }
        std::string operator()(double d) const { return plain_number_text(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(bool b) const { return b ? "true" : "false"; }
        std::string operator()(const Color& c) const {
            return fmt::format("{}/{}/{}/{}", plain_number_text(c.r), plain_number_text(c.g), plain_number_text(c.b),
                               plain_number_text(c.a));
        }
        std::string operator()(const tev_helper::UtcDateTime& t) const {
            // Splits the seconds of the day: 3725 gives hour 1, minute 62 % 60 = 2 and second 5,
            // printed as 01:02:05.
            const auto h = t.second_of_day / 3600;
            const auto m = (t.second_of_day / 60) % 60;
            const auto s = t.second_of_day % 60;
            return fmt::format("timestamp: {:04}-{:02}-{:02} {:02}:{:02}:{:02}{} UTCs", t.year, t.month, t.day, h, m, s,
                               nanos_fraction(t.nanos));
        }
    };
    return std::visit(V{}, v);
}

namespace {

// Thrown by the parse callback at the first array or object too deep.
struct TooDeep {};

std::string too_deep_text() { return fmt::format("JSON nested deeper than {} levels", kMaxAttributeJsonDepth); }

// Parses with a callback that refuses nesting beyond the limit (the
// parser itself does not recurse) and sees every event first.
template <typename Each>
tev_helper::Result<nlohmann::json> parse_limited(std::string_view json_text, Each&& each) {
    try {
        return nlohmann::json::parse(json_text, [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
            // The parser reports depth 0 for the outermost container, so exactly the limit's
            // number of levels is accepted. With a limit of 2, [[1]] would pass and [[[1]]] would
            // throw at depth 2.
            if ((ev == nlohmann::json::parse_event_t::object_start || ev == nlohmann::json::parse_event_t::array_start) &&
                depth >= kMaxAttributeJsonDepth)
                throw TooDeep{};
            each(ev, parsed);
            // Returning true keeps the element; false would drop it from the result.
            return true;
        });
    } catch (const TooDeep&) {
        return tev_helper::fail(too_deep_text());
    } catch (const std::exception& e) {
        return tev_helper::fail(e.what());
    }
}

} // namespace

tev_helper::Result<nlohmann::json> parse_attribute_json(std::string_view json_text) {
    return parse_limited(json_text, [](nlohmann::json::parse_event_t, nlohmann::json&) {});
}

// Accepts scalars and null. Arrays, objects and unsigned numbers above INT64_MAX leave the switch
// and fail with the dumped JSON in the message.
tev_helper::Result<ObjectAttributeValue> attribute_value_from_json(std::string_view json_text) {
    auto parsed = parse_attribute_json(json_text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const nlohmann::json& j = *parsed;
    switch (j.type()) {
    case nlohmann::json::value_t::null: return ObjectAttributeValue{};
    case nlohmann::json::value_t::boolean: return ObjectAttributeValue{j.get<bool>()};
    case nlohmann::json::value_t::number_integer: return ObjectAttributeValue{j.get<std::int64_t>()};
    // The parser stores non-negative integers as unsigned, so a plain 5 arrives here and not in
    // the signed case. 9223372036854775807 still fits; one more is refused.
    case nlohmann::json::value_t::number_unsigned: {
        const auto u = j.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(INT64_MAX)) return ObjectAttributeValue{static_cast<std::int64_t>(u)};
        break;
    }
    case nlohmann::json::value_t::number_float: return ObjectAttributeValue{j.get<double>()};
    case nlohmann::json::value_t::string: return ObjectAttributeValue{j.get<std::string>()};
    default: break;
    }
    return tev_helper::fail("Unsupported JSON -> ObjectAttributeValue conversion: " + j.dump());
}

const ObjectAttributeValue& attribute_lookup(const AttributeList& list, const ObjectAttributeKey& key) {
    // Static, so the returned reference stays valid after the call. The caller cannot tell a
    // missing key from one stored as unset.
    static const ObjectAttributeValue kNotSet{};
    for (const auto& [k, v] : list) {
        if (k == key) return v;
    }
    return kNotSet;
}

// Returns the first entry with this key or appends one with a default value. Treat the reference
// as good only until the list next changes.
ObjectAttributeValue& get_or_insert(AttributeList& list, ObjectAttributeKey key) {
    for (auto& [k, v] : list) {
        if (k == key) return v;
    }
    return list.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)), std::forward_as_tuple())
        .second;
}

// The part's own values win, and the collection fills its unset or missing ones. Part {A=1, B
// unset} with collection {B=2, C=3} gives {A=1, B=2, C=3}.
AttributeList complete_attributes(AttributeList part, const AttributeList& collection) {
    // Taken before anything is appended, so the search covers the part's original entries and not
    // those added from the collection.
    const std::size_t own = part.size();
    for (const auto& [key, value] : collection) {
        bool found = false;
        for (std::size_t i = 0; i < own; ++i) {
            if (part[i].first == key) {
                if (std::holds_alternative<std::monostate>(part[i].second)) part[i].second = value;
                found = true;
                break;
            }
        }
        if (!found) part.emplace_back(key, value);
    }
    return part;
}

namespace {
using Json = nlohmann::json;

tev_helper::Result<std::optional<std::pair<std::uint32_t, std::uint32_t>>> coordinates(const Json& j,
                                                                                     const char* field) {
    // Null is a success holding no coordinates, distinct from a failed result.
    if (j.is_null()) return std::nullopt;
    if (!j.is_array() || j.size() != 2) {
        return tev_helper::failf("invalid value for `{}`: expected an array of two unsigned 32-bit integers", field);
    }
    std::uint32_t out[2];
    for (int i = 0; i < 2; ++i) {
        const Json& e = j[static_cast<std::size_t>(i)];
        // Accepts either integer storage type when the value is not negative; -1 and 1.0 are both
        // refused.
        if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<std::int64_t>() >= 0)) {
            return tev_helper::failf("invalid value for `{}`: {} is not an unsigned 32-bit integer", field, e.dump());
        }
        const auto v = e.get<std::uint64_t>();
        // Must come before the narrowing cast, which would turn 4294967296 into 0.
        if (v > UINT32_MAX) return tev_helper::failf("invalid value for `{}`: {} is out of range", field, v);
        out[i] = static_cast<std::uint32_t>(v);
    }
    return std::pair{out[0], out[1]};
}
} // namespace

tev_helper::Result<ImageMetadata> ImageMetadata::from_attribute(const ObjectAttributeValue& v) {
    if (std::holds_alternative<std::monostate>(v)) return tev_helper::fail("No image metadata attribute found");
    const auto* text = std::get_if<std::string>(&v);
    if (text == nullptr) return tev_helper::fail("Expected a string attribute");
    // Duplicate members are refused: track the keys of every open object.
    std::vector<std::set<std::string>> keys;
    // keys works as a stack with one set per open object, so {"a":{"a":1}} passes while
    // {"a":1,"a":2} throws at the second key.
    auto parsed = parse_limited(*text, [&](Json::parse_event_t ev, Json& value) {
        if (ev == Json::parse_event_t::object_start) keys.emplace_back();
        if (ev == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (ev == Json::parse_event_t::key && !keys.empty()) {
            const auto key = value.get<std::string>();
            if (!keys.back().insert(key).second) throw std::runtime_error("duplicate field `" + key + "`");
        }
    });
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Json& j = *parsed;
    // These point into the parsed document, which must outlive them. A null b or e means the
    // member was absent and is read as JSON null through kNull.
    const Json *b = nullptr, *e = nullptr, *d = nullptr;
    static const Json kNull;
    // Two layouts are accepted: an object with named members, where unknown names are ignored, or
    // an array of begin, end and depth in that order.
    if (j.is_object()) {
        if (auto it = j.find("begin_image_coordinates"); it != j.end()) b = &*it;
        if (auto it = j.find("end_image_coordinates"); it != j.end()) e = &*it;
        if (auto it = j.find("depth_extension"); it != j.end()) d = &*it;
        // Depth is required, and d is dereferenced below without a null check.
        if (d == nullptr) return tev_helper::fail("missing field `depth_extension`");
    } else if (j.is_array()) {
        if (j.size() != 3) return tev_helper::failf("invalid length {}, expected 3 elements", j.size());
        b = &j[0];
        e = &j[1];
        d = &j[2];
    } else {
        return tev_helper::fail("invalid type: expected struct ImageMetadata");
    }
    ImageMetadata out;
    auto bc = coordinates(b ? *b : kNull, "begin_image_coordinates");
    if (!bc) return std::unexpected(bc.error());
    auto ec = coordinates(e ? *e : kNull, "end_image_coordinates");
    if (!ec) return std::unexpected(ec.error());
    // Integers count as numbers too, so 2 is read as 2.0; an explicit null is refused here.
    if (!d->is_number()) return tev_helper::fail("invalid type for `depth_extension`: expected a number");
    out.begin_image_coordinates = *bc;
    out.end_image_coordinates = *ec;
    out.depth_extension = d->get<double>();
    return out;
}

} // namespace tev_geometry
