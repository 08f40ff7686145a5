/*
 * Describes a geometry file from its opening: its name, its kind and, with `sfsp`, its property
 * columns. Both `parse_header` overloads forward to one template, which needs nothing but `open`
 * from its source. The keyword at the front decides the kind, and the property file is opened only
 * once that kind suits the caller. The result is an error, an empty optional for a kind not asked
 * for, or the header.
 */
#include "tev_parsers/sfs/header.hpp"

#include <sys/stat.h>

namespace tev_parsers::sfs {

bool DirectorySource::has(std::string_view name) const {
    struct stat st {};
    // `lstat` looks at the link itself, so a symbolic link counts as present even if its target is
    // gone. A call that fails for any reason reads as absent.
    return ::lstat((dir / std::filesystem::path(name)).c_str(), &st) == 0;
}

namespace {

// `what` must not be empty, or the loop would never end.
std::string erase_all(std::string s, std::string_view what) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) s.erase(at, what.size());
    return s;
}

ParserPropertyType header_type(SfsValueKind k) {
    switch (k) {
    case SfsValueKind::Float64: return ParserPropertyType::Float64;
    case SfsValueKind::Float32: return ParserPropertyType::Float32;
    case SfsValueKind::Int64: return ParserPropertyType::Int64;
    case SfsValueKind::Bool: return ParserPropertyType::Bool;
    case SfsValueKind::String: return ParserPropertyType::String;
    }
    return ParserPropertyType::String;
}

template <typename Source>
tev_helper::Result<std::optional<ModelHeader>> parse_header_impl(const Source& source, std::string_view path,
                                                                 bool sfsp, ReaderGeometryKind expected) {
    auto geometry = source.open(path);
    if (!geometry) return std::unexpected(std::move(geometry).error());
    // Derived in both modes, so a path without an extension fails here even when `sfsp` is false.
    auto property_name = property_file_name(path);
    if (!property_name) return std::unexpected(std::move(property_name).error());

    ModelHeader header;
    // The longer suffix goes first: erasing `.SFS` first would turn `a.SFSP` into `aP`.
    header.name = erase_all(erase_all(std::string(path), ".SFSP"), ".SFS");

    // One read into a zeroed buffer: a file shorter than its keyword meets
    // zeros, which match no keyword.
    std::string head(65536, '\0');
    auto n = geometry->read(std::span<char>(head.data(), head.size()));
    if (!n) return std::unexpected(std::move(n).error());
    const auto kw = parse_geometry_keyword(head);
    if (!kw.ok()) return tev_helper::fail("Invalid SFS geometry.");
    using G = SfsGeometryType;
    using K = ReaderGeometryKind;
    K found = K::Undefined;
    switch (kw.value.type) {
    case G::Tin: found = K::Tin; break;
    case G::MultiPoint: found = K::PointSet; break;
    case G::MultiLineString: found = K::MultiLine; break;
    case G::MultiPolygon: found = K::Tetrahedral; break;
    // The parts inside a collection are not looked at, so its kind stays open.
    case G::GeometryCollection: found = K::Undefined; break;
    case G::TriangleNet: found = K::Tin; break;
    case G::TetrahedronNet: found = K::Tetrahedral; break;
    default: return tev_helper::fail("Malformated SFS file. Cannot parse header.");
    }
    bool fits = false;
    // Lines and profiles share one file form: a `multilinestring` suits an expected `Profile`
    // although the kinds differ. A collection passes whatever is expected.
    if (expected == K::MultiLine || expected == K::Profile) {
        fits = found == K::Undefined || found == K::MultiLine;
    } else {
        fits = kw.value.type == G::GeometryCollection || expected == K::Undefined || expected == found;
    }
    // Another kind is no error: expecting `Tin` and finding `multipoint` succeeds with no header.
    if (!fits) return std::optional<ModelHeader>{};
    header.geometry_kind = found;

    if (sfsp) {
        // A property file that cannot be opened leaves the header without
        // properties.
        if (auto props = source.open(*property_name)) {
            auto head_lines = read_property_head(*props);
            if (!head_lines) return std::unexpected(std::move(head_lines).error());
            auto& [names, kinds] = *head_lines;
            for (std::size_t i = 0; i < names.size(); ++i) {
                header.properties.push_back(ReaderProperty{names[i], 0, header_type(kinds[i])});
            }
        }
    }
    return std::optional<ModelHeader>(std::move(header));
}

} // namespace

tev_helper::Result<std::optional<ModelHeader>> parse_header(const DirectorySource& source, std::string_view path,
                                                            bool sfsp, ReaderGeometryKind expected) {
    return parse_header_impl(source, path, sfsp, expected);
}
tev_helper::Result<std::optional<ModelHeader>> parse_header(const CacheSource& source, std::string_view path,
                                                            bool sfsp, ReaderGeometryKind expected) {
    return parse_header_impl(source, path, sfsp, expected);
}

} // namespace tev_parsers::sfs
