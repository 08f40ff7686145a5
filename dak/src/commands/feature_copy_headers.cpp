// Headers of the downloaded texts, read on views: nothing is copied out of
// a text that may hold gigabytes, and only the head of each is looked at.

#include "feature_copy_headers.hpp"

#include <algorithm>
#include <cstdint>

#include "tev_parsers/isatis/header.hpp"
#include "tev_parsers/reader_interface.hpp"
#include "tev_parsers/sfs/header.hpp"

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

constexpr std::size_t kGeometryHead = 65536;

// The names line, the types line and the byte after them.
std::size_t property_head_size(std::string_view property) {
    std::size_t end = 0;
    for (int line = 0; line < 2; ++line) {
        const auto nl = property.find('\n', end);
        if (nl == std::string_view::npos) return property.size();
        end = nl + 1;
    }
    return std::min(property.size(), end + 1);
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
    // The header reader looks at the geometry's first 64 KiB and at the
    // property text's first two lines and the byte after them; only those
    // heads go into the file set, so a text of gigabytes is never copied.
    tev_parsers::FileCache files;
    files.insert("file.SFSP", std::string(geometry.substr(0, kGeometryHead)));
    files.insert("file_property.SFSP", std::string(property.substr(0, property_head_size(property))));
    auto header = tev_parsers::sfs::parse_header(tev_parsers::sfs::CacheSource{&files}, "file.SFSP", true,
                                                 static_cast<tev_parsers::ReaderGeometryKind>(server_kind(expected)));
    if (!header) return std::unexpected(std::move(header.error()));
    std::vector<std::vector<std::string>> out;
    // A header of another geometry kind counts as none.
    if (!*header) return out;
    std::vector<std::string> names;
    for (auto& p : (*header)->properties) names.push_back(std::move(p.name));
    out.push_back(std::move(names));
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
