/*
 * Checks a geometry as a whole and then writes it in the mode its settings ask for. write_geometry
 * sends plain mode to write_single_geometry, profile mode to the profile writer and, in the
 * remaining mode, a subdivided geometry to write_collection; other kinds are then written with
 * plain settings. write_file runs this inside a log span as a coroutine that owns its settings,
 * files and geometry, and gives the FileWriter back only on success. Boxed offers the same write
 * through the BoxedWriter interface.
 */
#include "tev_writers/tev_web/tev_web.hpp"

#include <filesystem>

#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_writers/tev_web/bin_shared.hpp"
#include "tev_writers/tev_web/collection.hpp"
#include "tev_writers/tev_web/profiles.hpp"
#include "tev_writers/tev_web/single.hpp"

namespace tev_writers::tev_web {

namespace tev_web_detail {

using tev_geometry::BufferedGeometry;
using tev_geometry::GeometryKind;
using tev_helper::Result;

constexpr std::string_view kEntryTarget = "tev_writers::tev_web";

// section_colourings becomes a pointer into `settings`, not a copy, so the settings must outlive
// the SingleWrite made here.
SingleWrite plain_write(const TevWebWriter& settings) {
    SingleWrite how;
    how.texture_path = settings.texture_path;
    how.srs_code = settings.srs_code;
    if (settings.surface_section_colourings) how.section_colourings = &*settings.surface_section_colourings;
    // 11 is used only when no count is set; a count of 0 that was set is passed on as 0.
    how.section_count = settings.surface_section_count.value_or(11);
    return how;
}

// `ids` may be null: the collection is then written without attribute files, aliases or styles.
Result<void> write_subgeometries(const TevWebWriter& settings, const IdIndex* ids, file_writer::FileWriter& files,
                                 const BufferedGeometry& collection) {
    CollectionWrite how;
    how.texture_path = settings.texture_path;
    how.srs_code = settings.srs_code;
    if (settings.surface_section_colourings) how.section_colourings = &*settings.surface_section_colourings;
    how.section_count = settings.surface_section_count.value_or(11);
    how.attribute_files = ids != nullptr;
    if (ids != nullptr) {
        // Another borrowed pointer: the index has to stay alive until write_collection has
        // returned.
        how.aliases = &ids->aliases;
        // Parts take the style entries of their collection.
        auto id = bin_shared::geometry_id(collection.metadata().attributes);
        // With an index the collection must yield an id; if it does not, the write ends here,
        // before write_collection is called.
        if (!id) return std::unexpected(std::move(id.error()));
        how.styles = ids->get(*id, true, *id);
    }
    return write_collection(files, collection, how);
}

// The viewer reads `count` values for the elements of its geometry, so a
// column of another length would be read past its end or short: every
// column of every part is held to its geometry before the first file.
// Vertex columns count points, primitive columns primitives (or a regular
// grid's samples); a structured grid's cell columns count its cells, its
// point columns its nodes.
Result<void> check_column_lengths(const BufferedGeometry& geometry) {
    // Stops at the first column of the wrong length. With 4 points and 2 triangles a Vertex column
    // must hold 4 values and any other column 2; a geometry without columns passes.
    const auto check = [](const tev_geometry::PropertyList& properties, std::uint64_t vertices,
                          std::uint64_t primitives) -> Result<void> {
        for (const auto& p : properties) {
            const std::uint64_t needed =
                p.alignment == tev_geometry::MeshPropertyAlignment::Vertex ? vertices : primitives;
            if (p.len() != needed) {
                return tev_helper::failf("Property {} holds {} values, the geometry needs {}", p.name(), p.len(),
                                         needed);
            }
        }
        return {};
    };
    // A list, not recursion: collections nest as deep as their input says.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        Result<void> r;
        // `r` starts as a success, so a kind without a case here would pass unchecked.
        switch (g->kind()) {
        case GeometryKind::PointSet: {
            const auto& s = *g->get_if<GeometryKind::PointSet>();
            // A point set has no primitives besides its points, so columns of either alignment
            // need one value per point.
            r = check(s.metadata.properties, s.points.size(), s.points.size());
            break;
        }
        case GeometryKind::Tin: {
            const auto& m = *g->get_if<GeometryKind::Tin>();
            r = check(m.metadata.properties, m.points.size(), m.primitives.size());
            break;
        }
        case GeometryKind::MultiLine:
        case GeometryKind::Segy2D: {
            const auto& m = g->kind() == GeometryKind::MultiLine ? *g->get_if<GeometryKind::MultiLine>()
                                                                 : *g->get_if<GeometryKind::Segy2D>();
            r = check(m.metadata.properties, m.points.size(), m.primitives.size());
            break;
        }
        case GeometryKind::Tetrahedral: {
            const auto& m = *g->get_if<GeometryKind::Tetrahedral>();
            r = check(m.metadata.properties, m.points.size(), m.primitives.size());
            break;
        }
        case GeometryKind::Voxet:
        case GeometryKind::Segy3D:
        case GeometryKind::ElevationGrid: {
            const auto& v = g->kind() == GeometryKind::Voxet     ? *g->get_if<GeometryKind::Voxet>()
                            : g->kind() == GeometryKind::Segy3D ? *g->get_if<GeometryKind::Segy3D>()
                                                                : *g->get_if<GeometryKind::ElevationGrid>();
            // An empty count is an error and not a zero; a zero would be compared with the columns
            // as if the grid had no samples.
            const auto samples = v.bounds.count();
            if (!samples) return tev_helper::failf("The grid {} is too large for the web viewer", v.metadata.name);
            // Samples are the grid's cells: a column has one value each,
            // whichever alignment it carries.
            r = check(v.metadata.properties, *samples, *samples);
            break;
        }
        case GeometryKind::SGrid: {
            const auto& s = *g->get_if<GeometryKind::SGrid>();
            const auto nodes = s.node_count();
            const auto cells = s.cell_count();
            if (!nodes || !cells) return tev_helper::failf("The grid {} is too large for the web viewer", s.metadata.name);
            // With 27 nodes and 8 cells a Vertex column needs 27 values and any other column 8.
            r = check(s.metadata.properties, *nodes, *cells);
            break;
        }
        case GeometryKind::Profile:
        case GeometryKind::SubdividedGeometry: {
            const auto& c = g->kind() == GeometryKind::Profile ? *g->get_if<GeometryKind::Profile>()
                                                               : *g->get_if<GeometryKind::SubdividedGeometry>();
            // The parts are pushed from last to first because the list is taken from its end: C,
            // B, A go in and A, B, C come out. So the error reported is that of the first bad part
            // in the geometry's own order.
            for (auto it = c.parts.rbegin(); it != c.parts.rend(); ++it) pending.push_back(&*it);
            break;
        }
        }
        if (!r) return r;
    }
    return {};
}

// Owns its copy of the settings and passes the call on. type_id names TevWebWriter and not this
// wrapper, so a caller who asks for the type learns which writer is inside.
struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
    explicit Boxed(TevWebWriter s) : settings(std::move(s)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(TevWebWriter); }
    asio::awaitable<Result<file_writer::FileWriter>> write_boxed(file_writer::FileWriter files,
                                                                 BufferedGeometry geometry) const override {
        return settings.write_boxed(std::move(files), std::move(geometry));
    }
    TevWebWriter settings;
};

} // namespace tev_web_detail

// Both halves are needed, since one alone does not make a code: "EPSG" and "4326" give
// "EPSG:4326", and an empty half gives no value.
std::optional<std::string> srs_code_text(std::string_view code_type, std::string_view code_name) {
    if (code_type.empty() || code_name.empty()) return std::nullopt;
    return std::string(code_type) + ":" + std::string(code_name);
}

tev_helper::Result<void> write_geometry(const TevWebWriter& settings, file_writer::FileWriter& files,
                                        const tev_geometry::BufferedGeometry& geometry) {
    using namespace tev_web_detail;
    // Every part's indices and column lengths before the first file of any
    // part.
    if (auto r = tev_geometry::check_element_points(geometry); !r) return r;
    if (auto r = tev_web_detail::check_column_lengths(geometry); !r) return r;
    report_no_place(files, "the web viewer's meshes and lines hold positions, normals and texture coordinates; "
                           "its point sets and grids hold their columns");
    if (std::holds_alternative<PlainMode>(settings.mode)) {
        auto written = write_single_geometry(files, geometry, plain_write(settings));
        // Any record is dropped here; only a collection has a use for it, and this is the
        // outermost geometry.
        if (!written) return std::unexpected(std::move(written.error()));
        return {};
    }
    if (std::holds_alternative<ProfileMode>(settings.mode)) {
        // The kind is tested before the profile writer is called, so settings for a profile with
        // any other geometry end in an error and do not fall back to plain mode.
        if (geometry.kind() != GeometryKind::Profile) {
            return tev_helper::fail("Webwriter got a Profile configuration, but no Profile geometry.");
        }
        const auto& mode = std::get<ProfileMode>(settings.mode);
        profiles::ProfileConfig config;
        // An empty name leaves the config's own default in place and is not taken for a line kind.
        if (!mode.position_line_kind_name.empty()) config.position_line_kind = mode.position_line_kind_name;
        config.ids = mode.ids;
        config.images = mode.images;
        return profiles::write_web_profile(files, geometry, config, settings.srs_code);
    }
    // With the two modes above gone, std::get expects this one and throws for anything else; a new
    // mode needs its branch before this line.
    const auto& sub = std::get<SubGeometriesMode>(settings.mode);
    if (geometry.kind() == GeometryKind::SubdividedGeometry) {
        return write_subgeometries(settings, sub.ids.get(), files, geometry);
    }
    // Any other geometry is written plain, with the default section count.
    TevWebWriter plain = settings;
    // Setting the mode is what ends the recursion: the second call repeats the checks on the same
    // geometry and then returns from the plain branch. The changes are made on a copy, so the
    // caller's settings stay as they are.
    plain.mode = PlainMode{};
    plain.surface_section_count.reset();
    plain.surface_section_colourings.reset();
    return write_geometry(plain, files, geometry);
}

asio::awaitable<tev_helper::Result<file_writer::FileWriter>> write_file(TevWebWriter settings,
                                                                        file_writer::FileWriter files,
                                                                        tev_geometry::BufferedGeometry geometry) {
    // The span runner needs a default-constructible result.
    auto body = [](TevWebWriter s, file_writer::FileWriter f,
                   tev_geometry::BufferedGeometry g) -> asio::awaitable<std::optional<tev_helper::Result<file_writer::FileWriter>>> {
        // A download puts its texture beside the output and names it
        // relative to it.
        if (s.texture_path && std::filesystem::path(*s.texture_path).is_relative()) {
            // Only a relative path is joined: "tex.png" with the output directory "out" becomes
            // "out/tex.png", and an absolute path is left alone. It is done before write_geometry,
            // so all modes see the same path.
            s.texture_path = (f.output_directory() / *s.texture_path).string();
        }
        // On an error the FileWriter is not handed back; the caller gets the error alone.
        if (auto r = write_geometry(s, f, g); !r) co_return tev_helper::Result<file_writer::FileWriter>(std::unexpected(std::move(r.error())));
        co_return tev_helper::Result<file_writer::FileWriter>(std::move(f));
    };
    auto span = tev_helper::log::make_span(tev_helper::log::Level::Info, tev_web_detail::kEntryTarget, "write_file");
    // `body` captures nothing and gets all it needs as parameters by value. Parameters live in the
    // coroutine's frame, while captures would stay in the lambda object and have to outlive the
    // coroutine.
    auto done = co_await tev_helper::log::in_span(std::move(span),
                                                  body(std::move(settings), std::move(files), std::move(geometry)));
    // Both ways out of `body` fill the optional, so it can be dereferenced without a test.
    co_return std::move(*done);
}

asio::awaitable<tev_helper::Result<file_writer::FileWriter>> TevWebWriter::write_boxed(
    file_writer::FileWriter files, tev_geometry::BufferedGeometry geometry) const {
    // write_file takes its settings by value, so *this is copied when the call is made and the
    // returned coroutine does not refer back to this writer.
    return write_file(*this, std::move(files), std::move(geometry));
}

// The settings are moved into a const object, so they cannot change once the writer has been
// boxed.
BoxedWriter<tev_geometry::BufferedGeometry> boxed_tev_web_writer(TevWebWriter settings) {
    return BoxedWriter<tev_geometry::BufferedGeometry>(
        std::make_shared<const tev_web_detail::Boxed>(std::move(settings)));
}

} // namespace tev_writers::tev_web
