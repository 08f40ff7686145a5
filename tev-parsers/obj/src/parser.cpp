/*
 * Opens OBJ files and gives out either their geometry or a list of model headers. Both ways go
 * through load_in, which runs the loader and makes the names unique, so a name from
 * read_model_info selects the same object in a later read. load_file adds the refusal of files
 * with lines only and the warnings, and the template in reader.hpp sends its result to a sink.
 * Material failures matter only to the listing: the geometry read goes on without looking at them.
 */
#include "tev_parsers/obj/parser.hpp"

#include <unordered_map>
#include <unordered_set>

#include "tev_helper/quoted.hpp"
#include "tev_helper/utf8.hpp"
#include "tev_parsers/error.hpp"
#include "tev_parsers/obj/reader.hpp"

namespace tev_parsers::obj {

// For the point (1, 2, 3): y-up gives (1, -3, 2) right-handed and (1, 3, 2) left-handed, and z-up
// left-handed gives (1, -2, 3).
tev_geometry::Point convert_axes(ObjSettings settings, double x, double y, double z) {
    if (settings.z_up) return settings.left_handed ? tev_geometry::Point{x, -y, z} : tev_geometry::Point{x, y, z};
    return settings.left_handed ? tev_geometry::Point{x, z, y} : tev_geometry::Point{x, -z, y};
}

void give_unique_names(std::vector<ObjModel>& models) {
    std::unordered_set<std::string> held;
    // All names are collected before any is changed, so a made-up name cannot take one that a
    // later object carries itself.
    for (const auto& m : models) held.insert(m.name);
    std::unordered_set<std::string> given;
    std::unordered_map<std::string, std::uint64_t> next;
    for (auto& m : models) {
        if (given.insert(m.name).second) continue;
        // The counter is kept per name and only goes up. For a, a, a_1, a the second "a" skips the
        // held "a_1" and becomes "a_2", "a_1" keeps its name, and the last "a" becomes "a_3".
        std::uint64_t& k = next[m.name];
        std::string candidate;
        do {
            candidate = fmt::format("{}_{}", m.name, ++k);
        } while (held.contains(candidate) || given.contains(candidate));
        given.insert(candidate);
        m.name = std::move(candidate);
    }
}

namespace {

// The loader with the material libraries opened inside the input directory.
// Objects are named as give_unique_names says, for the listing and the read
// alike.
std::variant<ObjContent, LoadFailure> load_in(const std::filesystem::path& input_dir, LocalFile& file,
                                              std::string_view file_name) {
    // Captures the directory by reference, which is enough because load_obj has finished with the
    // opener before this function returns.
    const MtlOpener opener = [&input_dir](std::string_view name) { return open_local_file(input_dir, name); };
    auto loaded = load_obj(file, default_object_name(file_name), opener);
    if (auto* content = std::get_if<ObjContent>(&loaded)) give_unique_names(content->models);
    return loaded;
}

std::string failure_place(std::string_view file_name, const LoadFailure& f) {
    if (f.line == 0) return fmt::format("OBJ file {}", file_name);
    return fmt::format("OBJ file {}, line {}: {}", file_name, f.line, tev_helper::shortened_line(f.detail));
}

// One warning per file for what the read leaves out or changes.
void warn_of(std::string_view file_name, const ObjContent& content) {
    auto warn = [&](const std::string& what) {
        TEV_WARN(kTarget, fmt::format("OBJ file {}: {}", file_name, what), tev_helper::log::field("desktop", true));
    };
    if (content.line_elements != 0) {
        warn(fmt::format("{} line elements are passed over (lines are not surfaces)", content.line_elements));
    }
    if (const auto& c = content.vertex_colours; c.count != 0) {
        warn(fmt::format("the colours of {} vertices are left out (no column takes them), the first at line {}", c.count,
                         c.first_line));
    }
    if (const auto& c = content.two_corner_faces; c.count != 0) {
        warn(fmt::format("{} faces of two corners are read as triangles of no area, the first at line {}", c.count,
                         c.first_line));
    }
    if (content.lossy_names) warn("names that are not UTF-8 are read with U+FFFD in place of the bad bytes");
}

// A file of lines alone holds no surface: reading it as an empty TIN would
// store a feature without a triangle, so it is refused.
tev_helper::Result<void> check_has_faces(std::string_view file_name, const ObjContent& content) {
    // Only files with line elements are tested. One triangle in any model is enough to pass, and
    // "p" elements count too, since the loader stores them as triangles.
    if (content.line_elements == 0) return {};
    for (const auto& model : content.models) {
        if (!model.indices.empty()) return {};
    }
    const bool one = content.line_elements == 1;
    return tev_helper::fail(fmt::format("OBJ file {} holds no faces; its {} line{} not read as a surface", file_name,
                                        content.line_elements, one ? " is" : "s are"));
}

} // namespace

tev_helper::Result<ObjContent> load_file(const std::filesystem::path& input_dir, std::string_view file_name) {
    auto file = open_local_file(input_dir, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    auto loaded = load_in(input_dir, *file, file_name);
    if (auto* failure = std::get_if<LoadFailure>(&loaded)) {
        auto e = parser_fail(parser_error::InvalidGeometry{"OBJ", std::string(failure_name(failure->kind))});
        e.error().context(failure_place(file_name, *failure));
        return e;
    }
    // The refusal comes before the warnings, so a file that is not read gives only its error.
    if (auto r = check_has_faces(file_name, std::get<ObjContent>(loaded)); !r) return std::unexpected(std::move(r).error());
    warn_of(file_name, std::get<ObjContent>(loaded));
    // Moved out of the variant, as a copy would double the memory of a whole loaded file.
    return std::move(std::get<ObjContent>(loaded));
}

// The one instantiation for memory. parser.hpp declares it extern, so other files rely on this
// definition when linking.
template asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_into<MemoryTinSink>(ObjSettings, std::filesystem::path, std::string, MemoryTinSink);

asio::awaitable<tev_helper::Result<tev_geometry::ReadableSubdividedGeometry>>
parse_file(ObjSettings settings, std::filesystem::path input_dir, std::string file_name) {
    co_return co_await parse_into(settings, std::move(input_dir), std::move(file_name), MemoryTinSink{});
}

asio::awaitable<tev_helper::Result<ObjParser::Output>> ObjParser::parse(std::filesystem::path input_dir,
                                                                       std::string file_name,
                                                                       MemorySink /*sink*/) const {
    // The sink argument carries nothing into the read; parse_file makes its own MemoryTinSink.
    co_return co_await parse_file(settings_, std::move(input_dir), std::move(file_name));
}

tev_helper::Result<std::vector<ModelHeader>> read_model_info(const std::filesystem::path& input_dir,
                                                             std::string_view file_name, ReaderGeometryKind requested) {
    auto file = open_local_file(input_dir, file_name);
    if (!file) return std::unexpected(std::move(file).error());
    const bool tin = requested == ReaderGeometryKind::Tin;
    if (!tin && requested != ReaderGeometryKind::Undefined) return std::vector<ModelHeader>{};
    auto loaded = load_in(input_dir, *file, file_name);
    if (auto* failure = std::get_if<LoadFailure>(&loaded)) {
        return std::unexpected(
            tev_helper::Error(std::string(failure_message(failure->kind))).context(failure_place(file_name, *failure)));
    }
    auto& content = std::get<ObjContent>(loaded);
    if (auto r = check_has_faces(file_name, content); !r) return std::unexpected(std::move(r).error());
    // Unlike in load_file, a failed library ends the listing, because the headers need the
    // colours. The check also has to come before the std::get below, which throws on the other
    // alternative.
    if (auto* failure = std::get_if<LoadFailure>(&content.materials)) {
        return std::unexpected(
            tev_helper::Error(std::string(failure_message(failure->kind))).context(failure_place(file_name, *failure)));
    }
    const auto& materials = std::get<std::vector<ObjMaterial>>(content.materials);
    std::vector<ModelHeader> out;
    out.reserve(content.models.size());
    for (const auto& model : content.models) {
        ModelHeader h;
        h.name = model.name;
        h.geometry_kind = ReaderGeometryKind::Tin;
        // Decided per model here, whereas a read gives both columns to all parts as soon as one
        // selected model is textured.
        if (!model.texcoords.empty()) {
            h.properties = {{"tex_u", 0, ReaderPropertyType::Float64}, {"tex_v", 0, ReaderPropertyType::Float64}};
        }
        // A model without a usemtl, or with a name no library defines, keeps a header without
        // colour and maps.
        if (model.material && *model.material < materials.size()) {
            const auto& m = materials[*model.material];
            const auto& colour = tin ? m.diffuse : m.ambient;
            // One material in use that lacks the wanted colour fails the whole listing, not just
            // its model.
            if (!colour) {
                return tev_helper::fail(tin ? "TIN with missing diffuse color." : "Point or line with missing ambient color.");
            }
            // Alpha comes first: "Kd 0.8 0.1 0.1" without a dissolve value gives (1, 0.8, 0.1,
            // 0.1).
            h.color = tev_geometry::Color{static_cast<float>(m.dissolve.value_or(1.0)), static_cast<float>((*colour)[0]),
                                          static_cast<float>((*colour)[1]), static_cast<float>((*colour)[2])};
            // The map that goes with the chosen colour is listed first: diffuse before ambient for
            // a TIN request, the other way round otherwise.
            const std::pair<const char*, const std::optional<std::string>*> maps[] = {
                {tin ? "diffuse" : "ambient", tin ? &m.diffuse_map : &m.ambient_map},
                {tin ? "ambient" : "diffuse", tin ? &m.ambient_map : &m.diffuse_map},
                {"specular", &m.specular_map},
                {"normal", &m.normal_map},
                {"shininess", &m.shininess_map},
                {"dissolve", &m.dissolve_map},
            };
            for (const auto& [kind, map] : maps) {
                if (!*map) continue;
                // Opened only to learn whether the file can be read; the handle is dropped at
                // once. A map that does not open is left out without an error.
                if (!open_local_file(input_dir, **map)) continue;
                h.text_pairs.emplace_back(kind, tev_helper::utf8_lossy((input_dir / **map).string()));
            }
        }
        out.push_back(std::move(h));
    }
    return out;
}

} // namespace tev_parsers::obj
