// What the GOCAD writer refuses before it writes: texts and values that
// its own reader would refuse or read back changed. Where the format has
// a form that reads back exactly (a quoted name or key), that form is
// written instead.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <set>
#include <unordered_set>

#include "detail.hpp"
#include "tev_helper/utf8.hpp"

namespace tev_writers::gocad::detail {

namespace {

using tev_geometry::ObjectAttributeKey;
using Key = ObjectAttributeKey::Kind;

// C0 controls, DEL and the C1 controls (U+0080 … U+009F as UTF-8): the
// reader ends bare words and keys at them.
bool has_control(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        if (c == 0xC2 && i + 1 < s.size()) {
            const auto d = static_cast<unsigned char>(s[i + 1]);
            if (d >= 0x80 && d <= 0x9F) return true;
        }
    }
    return false;
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

bool is_ascii_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The reader's object scan ends an object at a line "END", alone or
// followed by a blank.
bool reads_as_end_line(std::string_view s) {
    return s.starts_with("END") && (s.size() == 3 || s[3] == ' ' || s[3] == '\t');
}

std::string in_quotes(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return out;
}

Result<void> check_object(const BufferedGeometry& object, bool attributes) {
    if (attributes) GOCAD_TRY(check_header_attributes(object));
    const bool mesh = object.kind() == GeometryKind::PointSet || object.kind() == GeometryKind::Tin ||
                      object.kind() == GeometryKind::MultiLine || object.kind() == GeometryKind::Tetrahedral ||
                      object.kind() == GeometryKind::Segy2D;
    if (mesh) {
        for (const auto* p : vertex_properties(object.metadata().properties, object.metadata().name, false)) {
            GOCAD_TRY(property_word(p->name()));
        }
        return {};
    }
    for (const auto& p : object.metadata().properties) GOCAD_TRY(property_word(p.name()));
    if (const auto* s = object.get_if<GeometryKind::SGrid>()) {
        for (const auto& face : s->split_faces) {
            for (std::size_t i = 0; i < face.cell_indices.size(); ++i) GOCAD_TRY(check_face_cell(face.name, face.cell_indices[i]));
        }
    }
    return {};
}

} // namespace

Result<std::string> header_key_text(std::string_view key) {
    if (key.empty()) return tev_helper::fail("An attribute with an empty key cannot be written to a GOCAD header");
    if (!tev_helper::valid_utf8(key)) {
        return tev_helper::fail("An attribute key that is not UTF-8 cannot be written to a GOCAD header");
    }
    if (key == "name") {
        return tev_helper::fail(
            "The attribute 'name' cannot be written to a GOCAD header: the reader takes it for the object's name");
    }
    if (key == "color" || key == "*line*color" || key == "*solid*color" || key == "*atoms*color") {
        return tev_helper::failf(
            "The attribute '{}' cannot be written to a GOCAD header: the reader takes it for the object's colour", key);
    }
    // A bare key ends at a control character, ':', ';', '{' or '}', loses
    // white space at its start, and a line beginning "END " ends the object.
    const bool bare = !has_control(key) && !has_any(key, ":;{}") && key.front() != '"' && !is_ascii_white(key.front()) &&
                      !is_ascii_white(key.back()) && !reads_as_end_line(key);
    if (bare) return std::string(key);
    if (key.find('"') == std::string_view::npos && !has_any(key, "\r\n")) return in_quotes(key);
    return tev_helper::failf("The attribute key '{}' cannot be written to a GOCAD header: it needs quotes and "
                             "holds a double quote or a line break",
                             key);
}

Result<void> check_attribute_value(std::string_view key, std::string_view value) {
    if (!tev_helper::valid_utf8(value)) {
        return tev_helper::failf("The value of attribute '{}' is not UTF-8 and cannot be written to a GOCAD header",
                                 key);
    }
    if (has_any(value, "\r\n")) {
        return tev_helper::failf("The value of attribute '{}' holds a line break, which a GOCAD header cannot carry",
                                 key);
    }
    if (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        return tev_helper::failf("The value of attribute '{}' begins with a blank, which a GOCAD header does not keep",
                                 key);
    }
    return {};
}

bool writes_attribute(const ObjectAttributeKey& key, const tev_geometry::ObjectAttributeValue& value) {
    if (key.kind() == Key::Color || key.kind() == Key::Oname || key.kind() == Key::Segy) return false;
    return !std::holds_alternative<std::monostate>(value);
}

Result<void> check_header_attributes(const BufferedGeometry& object) {
    std::set<std::string, std::less<>> seen;
    for (const auto& [key, value] : object.metadata().attributes) {
        if (!writes_attribute(key, value)) continue;
        const std::string text = key.to_string();
        GOCAD_TRY(header_key_text(text));
        // The reader keys attributes by their stored name: a custom key
        // spelled as another attribute's name would come back as that one.
        if (!(ObjectAttributeKey::from_stored_name(text) == key)) {
            return tev_helper::failf("The custom attribute '{}' cannot be written to a GOCAD header: the reader "
                                     "takes that key for another attribute",
                                     text);
        }
        if (!seen.insert(text).second) {
            return tev_helper::failf("The attribute '{}' appears twice; a GOCAD header keeps one value per key",
                                     text);
        }
        GOCAD_TRY(check_attribute_value(text, tev_geometry::attribute_value_text(value)));
    }
    return {};
}

Result<std::string> property_word(std::string_view name) {
    // The writer's entries name every property first (`name_properties`).
    if (name.empty()) return tev_helper::fail("A property with an empty name cannot be written to a GOCAD file");
    if (!tev_helper::valid_utf8(name)) {
        return tev_helper::fail("A property name that is not UTF-8 cannot be written to a GOCAD file");
    }
    if (has_control(name)) {
        return tev_helper::failf("The property name '{}' holds a control character, which a GOCAD file cannot carry",
                                 name);
    }
    // A bare word ends at white space, '{' or '}'; a word that begins with
    // a double quote is a quoted one.
    if (!has_white_space(name) && !has_any(name, "{}") && name.front() != '"') return std::string(name);
    if (name.find('"') == std::string_view::npos) return in_quotes(name);
    return tev_helper::failf("The property name '{}' cannot be written to a GOCAD file: it needs quotes and holds a "
                             "double quote",
                             name);
}

Result<void> check_face_cell(std::string_view face, std::uint64_t cell) {
    if (cell > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return tev_helper::failf("Split face {} holds the cell {}, beyond the cells a GOCAD file can name", face,
                                 cell);
    }
    return {};
}

Result<void> check_written_objects(const BufferedGeometry& geometry, bool attributes) {
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        const tev_geometry::ReadableSubdividedGeometry* parts = nullptr;
        if (g->kind() == GeometryKind::Profile) parts = g->get_if<GeometryKind::Profile>();
        if (g->kind() == GeometryKind::SubdividedGeometry) parts = g->get_if<GeometryKind::SubdividedGeometry>();
        if (parts != nullptr) {
            for (auto it = parts->parts.rbegin(); it != parts->parts.rend(); ++it) pending.push_back(&*it);
            continue;
        }
        GOCAD_TRY(check_object(*g, attributes));
    }
    return {};
}

// A property name as a GOCAD file carries it: UTF-8 (other bytes
// replaced), each control character "_", and where it needs quotes (white
// space, braces, a double quote first) each double quote "_".
std::string carried_name(std::string_view name) {
    const std::string text = tev_helper::utf8_lossy(name);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            out.push_back('_');
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out.push_back('_');
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    if (out.empty()) return out;
    const bool quoted = has_white_space(out) || has_any(out, "{}") || out.front() == '"';
    if (quoted) std::replace(out.begin(), out.end(), '"', '_');
    return out;
}

void name_properties(BufferedGeometry& geometry, const FileWriter& files) {
    std::vector<BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        BufferedGeometry* g = pending.back();
        pending.pop_back();
        tev_geometry::ReadableSubdividedGeometry* parts = nullptr;
        if (g->kind() == GeometryKind::Profile) parts = g->get_if<GeometryKind::Profile>();
        if (g->kind() == GeometryKind::SubdividedGeometry) parts = g->get_if<GeometryKind::SubdividedGeometry>();
        if (parts != nullptr) {
            for (auto& part : parts->parts) pending.push_back(&part);
            continue;
        }
        // A mesh object writes its vertex columns only; its cell columns
        // keep their names for the WARN that leaves them out.
        const bool mesh = g->kind() == GeometryKind::PointSet || g->kind() == GeometryKind::Tin ||
                          g->kind() == GeometryKind::MultiLine || g->kind() == GeometryKind::Tetrahedral ||
                          g->kind() == GeometryKind::Segy2D;
        auto& properties = g->metadata().properties;
        std::unordered_set<std::string> taken;
        for (const auto& p : properties) taken.insert(p.name());
        for (std::size_t k = 0; k < properties.size(); ++k) {
            auto& p = properties[k];
            if (mesh && p.alignment != tev_geometry::MeshPropertyAlignment::Vertex) continue;
            const bool empty = p.name().empty();
            // After its place, or as a GOCAD file carries it; numbered where
            // another column holds that name.
            const std::string base = empty ? fmt::format("column_{}", k + 1) : carried_name(p.name());
            if (base == p.name()) continue;
            std::string written = base;
            for (std::size_t n = 2; !taken.insert(written).second; ++n) written = fmt::format("{}_{}", base, n);
            report_renamed(files, p.name(), written,
                           empty ? "a GOCAD property needs a name"
                                 : "a GOCAD property name holds no control character, nor a double quote where it "
                                   "needs quotes");
            p.raw.name = std::move(written);
        }
    }
}

std::vector<std::string> known_files(const FileWriter& files) {
    std::vector<std::string> names = files.entry_file_names();
    for (const auto& p : files.written_files()) names.push_back(p.string());
    return names;
}

void remove_new_files(FileWriter files, const std::vector<std::string>& before) {
    const std::set<std::string, std::less<>> kept(before.begin(), before.end());
    const std::filesystem::path dir = files.output_directory();
    std::vector<std::string> created;
    for (auto& name : known_files(files)) {
        if (!kept.contains(name)) created.push_back(std::move(name));
    }
    // Closed first, so that nothing is flushed into a file after it is gone.
    { FileWriter closing = std::move(files); }
    for (const auto& name : created) {
        std::error_code ec;
        std::filesystem::remove(dir / name, ec);
        if (ec) {
            TEV_WARN(kTarget, fmt::format("Could not remove {} after the failed write: {}", (dir / name).string(),
                                          ec.message()));
        }
    }
}

} // namespace tev_writers::gocad::detail
