// Headers of the downloaded texts, read on views: nothing is copied out of
// a text that may hold gigabytes, and only the head of each is looked at.

#include "feature_copy_headers.hpp"

#include <array>
#include <cstdint>

#include "tev_parsers/isatis/header.hpp"

namespace dak::add_feature {

namespace {

using FeatureType = tev3_api::feature_class_api::types::FeatureType;

// The server's numbering of geometry kinds (0 undefined, 1 point set, 2
// multi-line, 3 TIN, 4 tetrahedral mesh, 5 voxet, 8 elevation grid).
int server_kind(FeatureType t) {
    switch (t) {
    case FeatureType::PointSet: return 1;
    case FeatureType::MultiLine: return 2;
    case FeatureType::Tin: return 3;
    case FeatureType::Tetrahedral: return 4;
    case FeatureType::Voxet: return 5;
    case FeatureType::SGrid: return 6;
    case FeatureType::Profile: return 7;
    case FeatureType::ElevationGrid: return 8;
    case FeatureType::Segy2D: return 9;
    case FeatureType::Segy3D: return 10;
    default: return 0;
    }
}

struct Keyword {
    std::string_view word;
    int kind;
};
constexpr std::array<Keyword, 7> kKeywords{{{"tin ", 3},
                                            {"multipoint ", 1},
                                            {"multilinestring ", 2},
                                            {"multipolygon ", 4},
                                            {"geometrycollection ", 0},
                                            {"trianglenet ", 3},
                                            {"tetrahedronnet ", 4}}};

std::string_view next_line(std::string_view text, std::size_t& pos) {
    const auto nl = text.find('\n', pos);
    const auto end = nl == std::string_view::npos ? text.size() : nl;
    auto line = text.substr(pos, end - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    if (line.empty()) return out;
    std::size_t p = 0;
    for (;;) {
        const auto s = line.find(';', p);
        out.push_back(line.substr(p, s == std::string_view::npos ? std::string_view::npos : s - p));
        if (s == std::string_view::npos) break;
        p = s + 1;
    }
    return out;
}

bool known_type_word(std::string_view w) {
    return w == "int" || w == "float 4 bytes" || w == "float" || w == "float 8 bytes" || w == "bool" ||
           w == "string";
}

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

bool ends_with_empty(std::string_view s) {
    if (s.size() < 5) return false;
    auto tail = s.substr(s.size() - 5);
    for (std::size_t i = 0; i < 5; ++i) {
        char c = tail[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != "EMPTY"[i]) return false;
    }
    return true;
}

} // namespace

tev_helper::Result<std::vector<std::vector<std::string>>>
sfs_property_names(std::string_view geometry, std::string_view property, FeatureType expected) {
    int kind = -1;
    for (const auto& k : kKeywords) {
        if (geometry.starts_with(k.word)) {
            kind = k.kind;
            break;
        }
    }
    if (kind < 0) return tev_helper::fail("Invalid SFS geometry.");
    const int e = server_kind(expected);
    const bool collection = geometry.starts_with("geometrycollection ");
    const bool fits = (e == 2 || e == 7) ? (kind == 0 || kind == 2) : (collection || e == 0 || e == kind);
    std::vector<std::vector<std::string>> out;
    if (!fits) return out;
    std::size_t pos = 0;
    const auto names_line = next_line(property, pos);
    const auto types_line = next_line(property, pos);
    if (pos >= property.size() || property[pos] != '(') return tev_helper::fail("Missing initial left paren");
    const auto names = fields(names_line);
    const auto types = fields(types_line);
    if (names.empty() || types.empty()) return tev_helper::fail("Invalid property file");
    if (names.size() != types.size()) {
        return tev_helper::fail("Property types and names do not match: Something is missing.");
    }
    std::vector<std::string> header;
    header.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!known_type_word(types[i])) return tev_helper::fail("Unknown property type detected.");
        header.emplace_back(names[i]);
    }
    out.push_back(std::move(header));
    return out;
}

tev_helper::Result<std::vector<std::vector<std::string>>> isatis_property_names(std::string_view text,
                                                                                FeatureType expected) {
    auto headers = tev_parsers::isatis::feature_headers(text, "file.hd");
    if (!headers) return std::unexpected(std::move(headers.error()));
    std::vector<std::vector<std::string>> out;
    for (const auto& h : *headers) {
        // A grid of the other kind is no header of the one expected.
        if (static_cast<int>(h.kind) != server_kind(expected)) continue;
        std::vector<std::string> names;
        names.reserve(h.properties.size());
        for (const auto& [name, type] : h.properties) names.push_back(name);
        out.push_back(std::move(names));
    }
    return out;
}

bool text_is_complete(std::string_view text) {
    if (text.starts_with('#')) {
        auto header = tev_parsers::isatis::check_header(text);
        // A header that does not check is reported by the header reader
        // with its own text.
        if (!header) return true;
        return tev_parsers::isatis::count_records(text, *header) == tev_parsers::isatis::cell_count(*header);
    }
    const auto t = trim_end(text);
    if (ends_with_empty(t)) return true;
    if (t.empty() || t.back() != ')') return false;
    std::int64_t depth = 0;
    bool opened = false;
    for (char c : t) {
        if (c == '(') {
            ++depth;
            opened = true;
        } else if (c == ')') {
            if (--depth < 0) return false;
        }
    }
    return opened && depth == 0;
}

bool property_text_is_complete(std::string_view text) {
    if (text.empty()) return true;
    const auto t = trim_end(text);
    return !t.empty() && t.back() == ')';
}

} // namespace dak::add_feature
