// SFS uploads checked as a storage that parses what it stores would: a
// client that sends texts cut short, a keyword of the wrong kind or
// property columns that do not line up with its property ids is refused,
// naming the part and the rule.

#include "sfs_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>

namespace test_server {

namespace {

// The result is a view into the caller's buffer, so it must not outlive the text it was cut from.
std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The keyword ends at the first space only: "multipoint z (1 2 3)" gives "multipoint", while a
// text without a space comes back whole. Case is kept, so the lower-case lists of keywords_for
// match lower-case texts only.
std::string_view keyword_of(std::string_view text) {
    const auto sp = text.find(' ');
    return text.substr(0, sp == std::string_view::npos ? text.size() : sp);
}

// Keywords a part of this kind may start with; empty: not checked.
std::vector<std::string_view> keywords_for(FeatureType t) {
    switch (t) {
    case FeatureType_PointSet: return {"multipoint", "geometrycollection"};
    case FeatureType_MultiLine: return {"multilinestring", "geometrycollection"};
    case FeatureType_Tin: return {"tin", "trianglenet", "geometrycollection"};
    case FeatureType_Tetrahedral: return {"multipolygon", "tetrahedronnet", "geometrycollection"};
    default: return {};
    }
}

bool is_grid(FeatureType t) { return t == FeatureType_Voxet || t == FeatureType_ElevationGrid; }

// A text counts as complete when it ends in EMPTY, in upper or lower case, or when it ends in ")"
// with its brackets balanced. The numbers between the brackets are not looked at.
bool sfs_complete(std::string_view text) {
    const auto t = trim_end(text);
    if (t.size() >= 5) {
        std::string tail(t.substr(t.size() - 5));
        // toupper is undefined for negative values, which a plain char can hold for bytes above
        // 127, hence the cast to unsigned char first.
        for (auto& c : tail) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (tail == "EMPTY") return true;
    }
    if (t.empty() || t.back() != ')') return false;
    long depth = 0;
    for (char c : t) {
        if (c == '(') ++depth;
        // Stopping below zero catches a ")" that comes before its "(": "())(()" has three of each
        // but reaches -1 at the third character.
        if (c == ')' && --depth < 0) return false;
    }
    return depth == 0;
}

// Gives one piece more than there are separators and keeps empty ones: "a;;b" gives three pieces
// and an empty line gives one empty piece, so an empty line still counts as one column.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> out;
    std::size_t p = 0;
    for (;;) {
        const auto s = line.find(sep, p);
        out.push_back(line.substr(p, s == std::string_view::npos ? std::string_view::npos : s - p));
        if (s == std::string_view::npos) return out;
        p = s + 1;
    }
}

// Returns the line at pos without its LF or CRLF and moves pos to the start of the next line, or
// to the end of the text after the last one. Callers read successive lines by passing the same pos
// again.
std::string_view line_of(std::string_view text, std::size_t& pos) {
    const auto nl = text.find('\n', pos);
    auto line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// A bare "float" fits both float widths, whereas the words with a byte count fit only their own. A
// property type without a case here fits no word, so a column for it is refused.
bool word_fits(std::string_view word, PropertyDataTypeProto type) {
    switch (type) {
    case PropertyDataTypeProto_Int: return word == "int";
    case PropertyDataTypeProto_Float64: return word == "float" || word == "float 8 bytes";
    case PropertyDataTypeProto_Float32: return word == "float 4 bytes" || word == "float";
    case PropertyDataTypeProto_Bool: return word == "bool";
    case PropertyDataTypeProto_String: return word == "string";
    default: return false;
    }
}

// The integer after `key` in the header, or -1.
long long header_number(std::string_view header, std::string_view key) {
    // A hit counts only at the start of the header or after a space, comma or "#", so that "nx="
    // is not taken from the tail of a longer key such as "f_nx=".
    auto at = header.find(key);
    while (at != std::string_view::npos && at > 0 && header[at - 1] != ' ' && header[at - 1] != ',' &&
           header[at - 1] != '#')
        at = header.find(key, at + 1);
    if (at == std::string_view::npos) return -1;
    auto p = at + key.size();
    while (p < header.size() && header[p] == ' ') ++p;
    // from_chars leaves v untouched when there are no digits or the number is out of range, so
    // those cases also return -1.
    long long v = -1;
    std::from_chars(header.data() + p, header.data() + header.size(), v);
    return v;
}

std::string check_grid(std::size_t part, std::string_view text, std::size_t property_ids) {
    // After this loop p stands on the first line that does not begin with "#"; the record count
    // further down continues from there.
    std::size_t p = 0;
    while (p < text.size() && text[p] == '#') {
        const auto nl = text.find('\n', p);
        p = nl == std::string_view::npos ? text.size() : nl + 1;
    }
    const auto header = text.substr(0, p);
    if (header.find("structure=grid") == std::string_view::npos)
        return fmt::format("SFS part {}: the grid text has no grid line", part);
    std::size_t fields = 0;
    for (auto at = header.find("field="); at != std::string_view::npos; at = header.find("field=", at + 1)) {
        if (at > 0 && header[at - 1] == '_') continue;  // f_... keys
        const auto end = header.find("field=", at + 1);
        const auto block = header.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        // Each block runs up to the next "field=", so the name found belongs to this field. The
        // elevation column is not counted as a property: two fields, one of them named
        // elevation_data, match one property id.
        if (block.find("name=\"elevation_data\"") == std::string_view::npos) ++fields;
    }
    if (fields != property_ids)
        return fmt::format("SFS part {}: {} grid fields for {} property ids", part, fields, property_ids);
    const auto nx = header_number(header, "nx="), ny = header_number(header, "ny="), nz = header_number(header, "nz=");
    if (nx <= 0 || ny <= 0) return fmt::format("SFS part {}: the grid line has no cell counts", part);
    // A missing or non-positive nz counts as one layer: nx=3 and ny=2 without nz expect 6 records.
    const unsigned long long cells =
        static_cast<unsigned long long>(nx) * static_cast<unsigned long long>(ny) * static_cast<unsigned long long>(nz > 0 ? nz : 1);
    // A missing nskip reads as -1 and becomes 0. The skipped lines are counted from the end of the
    // "#" header, and blank or "#" lines among them count too.
    long long skip = std::max(0LL, header_number(header, "nskip="));
    unsigned long long records = 0;
    while (p < text.size()) {
        const auto line = line_of(text, p);
        if (skip > 0) {
            --skip;
            continue;
        }
        if (!line.empty() && line.front() != '#') ++records;
    }
    if (records != cells) return fmt::format("SFS part {}: {} grid records for {} cells (text incomplete)", part, records, cells);
    return {};
}

std::string check_properties(std::size_t part, const FeatureClassDescription& d, std::string_view text,
                             const std::vector<std::int64_t>& ids) {
    std::size_t p = 0;
    // These two reads must stay in this order, as both advance p: the first line holds the names,
    // the second the type words, and p must then stand on the "(" that opens the values.
    const auto names = split(line_of(text, p), ';');
    const auto words = split(line_of(text, p), ';');
    if (p >= text.size() || text[p] != '(')
        return fmt::format("SFS part {}: the property head does not end in \"(\"", part);
    if (names.size() != words.size())
        return fmt::format("SFS part {}: {} property names for {} type words", part, names.size(), words.size());
    // Together with the check before it, this makes words as long as ids, which the indexing by k
    // in the loop below relies on.
    if (names.size() != ids.size())
        return fmt::format("SFS part {}: {} property columns for {} property ids", part, names.size(), ids.size());
    for (std::size_t k = 0; k < ids.size(); ++k) {
        // Columns are matched to ids by position, not by name. The lookup covers the properties of
        // the class and of all its sub-feature kinds, whichever kind the part has.
        const auto* prop = class_property(d, ids[k]);
        if (!prop || !word_fits(words[k], prop->type()))
            return fmt::format("SFS part {}: type word \"{}\" of column {} does not fit property {}", part, words[k], k,
                               ids[k]);
    }
    // Only the closing bracket is tested here; the values are neither counted nor parsed.
    const auto t = trim_end(text);
    if (t.empty() || t.back() != ')') return fmt::format("SFS part {}: property values incomplete", part);
    return {};
}

} // namespace

std::string check_sfs_parts(const FeatureClassDescription& d, const std::vector<SfsPart>& parts,
                            const std::vector<std::int64_t>& property_ids) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        // A part without a sub-feature kind is checked against the class's own type and the
        // feature's property ids. One with a kind uses that kind's type and its own ids; a kind
        // the class does not list leaves the class's type in place.
        FeatureType kind = d.type();
        const std::vector<std::int64_t>* ids = &property_ids;
        if (part.subfeature_kind) {
            for (const auto& s : d.subfeatures())
                if (s.name() == *part.subfeature_kind) kind = s.feature_type();
            ids = &part.property_ids;
        }
        if (part.geometry.empty()) return fmt::format("SFS part {}: no geometry text", i);
        // Grid parts are done after check_grid, which counts their properties as fields of the
        // grid text, so the part's property text is not read.
        if (is_grid(kind)) {
            // Only the first part of a simple feature carries its property ids.
            if (auto e = check_grid(i, part.geometry, i == 0 || part.subfeature_kind ? ids->size() : 0); !e.empty())
                return e;
            continue;
        }
        const auto allowed = keywords_for(kind);
        // Types without a keyword list skip the property checks as well; for them only the test
        // for an empty geometry applies.
        if (allowed.empty()) continue;
        const auto kw = keyword_of(part.geometry);
        if (std::find(allowed.begin(), allowed.end(), kw) == allowed.end())
            return fmt::format("SFS part {}: keyword \"{}\" does not fit {}", i, kw, FeatureType_Name(kind));
        if (!sfs_complete(part.geometry)) return fmt::format("SFS part {}: geometry text incomplete", i);
        const bool carries_ids = i == 0 || part.subfeature_kind.has_value();
        if (!part.property.empty()) {
            // A later part without a sub-feature kind has no ids of its own to compare with, so
            // its property text is accepted unread.
            if (!carries_ids) continue;
            if (auto e = check_properties(i, d, part.property, *ids); !e.empty()) return e;
        } else if (carries_ids && !ids->empty()) {
            return fmt::format("SFS part {}: {} property ids without a property text", i, ids->size());
        }
    }
    return {};
}

} // namespace test_server
