/*
 * Turns an attribute list into a compact JSON array of typed name/value entries and writes it as
 * one .json file. Each attribute is joined by its name to an alias and access level, then
 * flattened by write_style_value into scalar entries; style values attached to a matching
 * attribute value go in front of the attribute's own entry. The entries are gathered completely
 * before the file is opened, and AttributeEntry::serialize then writes them in that order. The
 * stream has to be released before its entry is closed.
 */
#include "tev_writers/tev_web/attributes.hpp"

#include <array>

#include "tev_geometry/common/property_container_types.hpp"

namespace tev_writers::tev_web {

namespace {

using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;

// The first matching entry wins, so the order of the list decides between duplicates. The answer
// points into `styles` and lasts only as long as that vector stays unchanged.
const StyleEntry* matching_style(const std::vector<StyleEntry>& styles, const std::string& name,
                                 const ObjectAttributeValue& value) {
    for (const auto& style : styles) {
        // Same kind and equal; a float compares numerically, so NaN never
        // matches, and colours and timestamps compare component-wise.
        if (style.attribute_name == name && style.value == value) return &style;
    }
    return nullptr;
}

} // namespace

// The names are indexed by the enumerator's number, so their order has to follow the enumeration;
// a number above 2 makes at() throw std::out_of_range.
std::string_view access_level_name(AccessLevel level) {
    static constexpr std::array<std::string_view, 3> kNames{"Public", "Partner", "Private"};
    return kNames.at(static_cast<std::size_t>(level));
}

// Absent access levels and aliases leave their keys out altogether, while name, type and value are
// written for every entry, a null value included.
void AttributeEntry::serialize(tev_helper::JsonTextWriter& json) const {
    json.begin_object();
    if (access_level) {
        json.key("accessLevel");
        json.string(access_level_name(*access_level));
    }
    if (alias) {
        json.key("alias");
        json.string(*alias);
    }
    json.key("name");
    json.string(name);
    json.key("type");
    // The type text and the value are chosen together so that they cannot disagree. The last
    // branch takes whatever alternative is not named above it, so a new kind of value would be
    // written as NULL until it gets its own branch.
    std::visit(
        [&json](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, double>) {
                json.string("FLOAT");
                json.key("value");
                json.number(v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                json.string("STRING");
                json.key("value");
                json.string(v);
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                json.string("INT");
                json.key("value");
                json.integer(v);
            } else if constexpr (std::is_same_v<V, bool>) {
                json.string("BOOL");
                json.key("value");
                json.boolean(v);
            } else {
                json.string("NULL");
                json.key("value");
                json.null();
            }
        },
        value);
    json.end_object();
}

namespace attributes {

// Appends to `entries` and never clears it, which lets write_attributes call it several times for
// one attribute.
void write_style_value(std::vector<AttributeEntry>& entries, std::optional<AccessLevel> access_level,
                       std::string_view name, const std::optional<std::string>& alias,
                       const ObjectAttributeValue& value) {
    // Entries split from one value share its alias and access level; only the name and the value
    // differ.
    auto add = [&](std::string_view entry_name, AttributeValue v) {
        entries.push_back(AttributeEntry{access_level, alias, std::string(entry_name), std::move(v)});
    };
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::monostate>) {
                add(name, std::monostate{});
            } else if constexpr (std::is_same_v<V, tev_geometry::Color>) {
                // A colour has no scalar form, so it becomes four entries under fixed names and
                // the attribute's own name is dropped. Alpha is turned into transparency: an alpha
                // of 0.25 is written as 0.75.
                add("color_red", static_cast<double>(v.r));
                add("color_green", static_cast<double>(v.g));
                add("color_blue", static_cast<double>(v.b));
                add("style_transparency", 1.0 - static_cast<double>(v.a));
            } else if constexpr (std::is_same_v<V, tev_helper::UtcDateTime>) {
                // The milliseconds travel as decimal text, so a timestamp of 1500 ms appears as
                // type STRING with the value "1500".
                add(name, std::to_string(tev_geometry::timestamp_to_millis(v)));
            } else {
                add(name, v);
            }
        },
        value);
}

} // namespace attributes

tev_helper::Result<std::string> write_attributes(file_writer::FileWriter& files,
                                                 const tev_geometry::AttributeList& attributes,
                                                 std::optional<std::string_view> name, const AliasTable* aliases,
                                                 const std::vector<StyleEntry>* styles) {
    const std::string file_name(name.value_or("attrs"));
    std::vector<AttributeEntry> entries;
    // This is a starting size, not a limit: a colour or a style match adds further entries.
    entries.reserve(attributes.size());
    for (const auto& [key, value] : attributes) {
        // Attributes of this kind are left out of the file, and so are any styles bound to them.
        if (key.kind() == ObjectAttributeKey::Kind::SubfeatureImageMetadata) continue;
        const std::string attribute_name = key.to_string();
        std::optional<std::string> alias;
        std::optional<AccessLevel> access_level;
        if (aliases != nullptr) {
            // The lookup uses the key's text form, the same text that is written as the entry's
            // name. A name without an alias record keeps both optionals empty.
            if (const auto found = aliases->find(attribute_name); found != aliases->end()) {
                alias = found->second.alias;
                access_level = found->second.access_level;
            }
        }
        if (styles != nullptr) {
            if (const StyleEntry* style = matching_style(*styles, attribute_name, value)) {
                // Style values carry the alias and access level of the attribute they hang on. An
                // attribute "rock" matched by a style with one colour yields the four colour
                // entries first and "rock" itself last.
                for (const auto& style_value : style->style_values) {
                    attributes::write_style_value(entries, access_level, attribute_name, alias, style_value);
                }
            }
        }
        attributes::write_style_value(entries, access_level, attribute_name, alias, value);
    }
    auto file = files.file_for_single_extension(file_name, "json");
    if (!file) return std::unexpected(std::move(file.error()));
    file_writer::OutputStream& out = *file->stream;
    tev_helper::JsonTextWriter json(tev_helper::JsonMode::compact, tev_helper::JsonExponent::signed_plus,
                                    [&out](std::string_view text) { return out.write(text); });
    json.begin_array();
    for (const auto& entry : entries) entry.serialize(json);
    json.end_array();
    // The result of finish is the one check on the JSON output, so it has to come before the
    // stream is released.
    if (auto r = json.finish(); !r) {
        return tev_helper::with_context(tev_helper::Result<std::string>(std::unexpected(std::move(r.error()))),
                                        "while writing the attributes " + file_name);
    }
    // The name is copied out because the file set may report another one than was asked for, and
    // callers need the name actually used.
    std::string reported = file->file_name;
    file->stream.reset();
    // The entry is closed under the requested name, the same one it was opened with, not under the
    // reported one.
    if (auto r = files.close_entry(file_name, "json"); !r) return std::unexpected(std::move(r.error()));
    return reported;
}

} // namespace tev_writers::tev_web
