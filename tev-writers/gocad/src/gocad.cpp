/*
 * Turns one geometry into the text of GOCAD objects inside a file set. Settings become a
 * GocadWriter, and write_into then picks the path by kind: a mesh goes through write_object, a
 * grid through write_grid_object, and a collection is walked part by part with an explicit stack
 * of PartWriters. Both object paths open their file by base and extension and end the object with
 * END. CheckedEntry runs its checks before the output is opened, and write_file_intern takes the
 * new files away again when a write fails, so errors are simply passed up to it.
 */
#include <fmt/format.h>
#include "tev_writers/gocad/gocad.hpp"

#include <algorithm>
#include <memory>
#include <typeindex>
#include <vector>

#include "detail.hpp"
#include "tev_geometry/error.hpp"
#include "tev_writers/writer_error.hpp"
#include "tev_writers/writer_helper/colour_helper.hpp"

namespace tev_writers::gocad {

namespace {

using detail::line;
using detail::linef;
using tev_geometry::ObjectAttributeKey;
using tev_geometry::ObjectAttributeValue;
using Key = ObjectAttributeKey::Kind;

// The kinds whose body detail::write_body writes. A kind that is neither listed here nor given
// parts by parts_of is handled as a grid, so a new mesh kind has to be added here, or it ends at
// the invariant in write_grid_object. Segy2D counts as a mesh, while Segy3D goes the grid way.
bool is_mesh(GeometryKind k) {
    return k == GeometryKind::PointSet || k == GeometryKind::Tin || k == GeometryKind::MultiLine ||
           k == GeometryKind::Tetrahedral || k == GeometryKind::Segy2D;
}

// Null means that the geometry is not a collection. A collection without parts still gives a
// non-null pointer, so callers can tell an empty collection from a single object.
const tev_geometry::ReadableSubdividedGeometry* parts_of(const BufferedGeometry& g) {
    if (g.kind() == GeometryKind::Profile) return g.get_if<GeometryKind::Profile>();
    if (g.kind() == GeometryKind::SubdividedGeometry) return g.get_if<GeometryKind::SubdividedGeometry>();
    return nullptr;
}

// Null when the attribute holds something other than a string, which callers take as "leave this
// text out". The pointer refers to the stored text, not to a copy, so it must not be kept beyond
// the geometry.
const std::string* text_attribute(const BufferedGeometry& g, const ObjectAttributeKey& key) {
    return std::get_if<std::string>(&g.metadata().attribute(key));
}


// The checks before the write have passed; they run again here, so that
// no path into the header writes a line its reader would change.
Result<void> write_attribute_lines(OutputStream& out, const BufferedGeometry& object) {
    for (const auto& [key, value] : object.metadata().attributes) {
        if (!detail::writes_attribute(key, value)) continue;
        const std::string name = key.to_string();
        auto k = detail::header_key_text(name);
        if (!k) return std::unexpected(std::move(k.error()));
        // The value is checked in the same text form that is then written. The name is the plain
        // key, while the line itself begins with *k, which may be the quoted form.
        const std::string v = tev_geometry::attribute_value_text(value);
        GOCAD_TRY(detail::check_attribute_value(name, v));
        GOCAD_TRY(linef(out, "{}: {}", *k, v));
    }
    return {};
}

// The properties of a mesh object pass the type check, and each column
// holds one value per point.
Result<void> check_property_types(std::span<const tev_geometry::Property* const> properties) {
    for (const auto* p : properties) {
        // Integer, Float64 and Float32 pass. The first column of another type ends the check with
        // an error, and later columns are not looked at.
        const auto t = p->type();
        if (t != tev_geometry::PropertyType::Integer && t != tev_geometry::PropertyType::Float64 &&
            t != tev_geometry::PropertyType::Float32) {
            // Named with the column and its type: the user's table may
            // hold many.
            return writer_fail(WriterError(writer_error::UnsupportedPropertyType{
                "Gocad Ascii", fmt::format("column {}, which holds {} values", p->name(), tev_geometry::display(t))}));
        }
    }
    return {};
}

// Header, property check and property block of a mesh object; the
// declared (vertex-aligned) properties out.
std::vector<tev_geometry::PropertyType> types_of(std::span<const tev_geometry::Property* const> properties) {
    std::vector<tev_geometry::PropertyType> types;
    for (const auto* p : properties) types.push_back(p->type());
    return types;
}

// Writes the header, then the property block, and returns the column types in the order in which
// the block declares them. The body writer is given this list, so the two must stay in step.
Result<std::vector<tev_geometry::PropertyType>> write_mesh_header(OutputStream& out, const BufferedGeometry& source,
                                                                     std::string_view header_name,
                                                                     std::string_view kind_word, bool attributes,
                                                                     bool warn_left_out) {
    GOCAD_TRY(write_header(out, source, header_name, kind_word, attributes));
    // Pointers to the properties in the geometry itself, hence the loop by reference: pointers to
    // loop copies would dangle. The type check covers columns of every alignment, so a text column
    // on the faces refuses the object even though such a column would not be written.
    std::vector<const tev_geometry::Property*> all;
    for (const auto& p : source.metadata().properties) all.push_back(&p);
    GOCAD_TRY(check_property_types(all));
    auto declared = detail::vertex_properties(source.metadata().properties, source.metadata().name, warn_left_out);
    // Without vertex columns no property block is written, and the returned list is empty.
    if (!declared.empty()) GOCAD_TRY(mesh::write_property_block(out, declared));
    return types_of(declared);
}

// Looks the stream up by base and extension, the pair that open_object_file returned. Callers hold
// that pair and not a stream, so both calls must use the same two texts to reach the same file.
Result<std::shared_ptr<OutputStream>> reopen(FileWriter& files, const ObjectFile& file) {
    auto f = files.file_for_single_extension(file.base, file.extension);
    if (!f) return std::unexpected(std::move(f.error()));
    return std::move(f->stream);
}

// One complete mesh object: header, body, END.
Result<void> write_object(FileWriter& files, const std::string& header_name, const BufferedGeometry& object,
                          const GocadWriter& writer) {
    auto file = open_object_file(writer, files, object);
    if (!file) return std::unexpected(std::move(file.error()));
    auto out = reopen(files, *file);
    if (!out) return std::unexpected(std::move(out.error()));
    // A warning about left-out columns is asked for only when the file set has no column ledger.
    // The loop after the body reports the same columns through report_left_out.
    auto declared = write_mesh_header(**out, object, header_name, gocad_kind_name(object.kind()),
                                      writer.write_feature_attributes, files.column_ledger() == nullptr);
    if (!declared) return std::unexpected(std::move(declared.error()));
    // Vertex ids start again at 0 for each object, so the objects of one file do not depend on
    // each other's vertex counts. The next free id that comes back is used here just as a sign of
    // success.
    auto body = detail::write_body(**out, object, *declared, 0);
    if (!body) return std::unexpected(std::move(body.error()));
    const std::string& part = object.metadata().name;
    // Columns are reported after the body has been written, so a failed body reports none as
    // written.
    for (const auto& p : object.metadata().properties) {
        if (p.alignment == tev_geometry::MeshPropertyAlignment::Vertex) {
            report_column(files, part, p.name(), p.alignment);
        } else {
            report_left_out(files, part, p.name(), p.alignment, "GOCAD objects carry vertex values only");
        }
    }
    return line(**out, "END");
}

// One complete grid object: the grid writer's header and body, END.
Result<void> write_grid_object(FileWriter& files, const std::string& header_name, const BufferedGeometry& object,
                               const GocadWriter& writer) {
    // A column without a numeric form is refused before the object's file
    // is opened: a refused grid leaves nothing of itself behind.
    GOCAD_TRY(grid_helper::check_property_types(
        object.kind() == GeometryKind::SGrid ? "Gocad SGrid" : "Gocad Voxet", object.metadata().properties));
    auto file = open_object_file(writer, files, object);
    if (!file) return std::unexpected(std::move(file.error()));
    auto out = reopen(files, *file);
    if (!out) return std::unexpected(std::move(out.error()));
    if (const auto* s = object.get_if<GeometryKind::SGrid>()) {
        GOCAD_TRY(detail::write_s_grid(files, **out, object, header_name, *s, writer.write_feature_attributes));
    } else {
        // ElevationGrid and Segy3D hold the same grid type as Voxet, so one writer serves the
        // three. The kind still decides the file extension in open_object_file.
        const tev_geometry::BufferedVoxet* v = object.get_if<GeometryKind::Voxet>();
        if (v == nullptr) v = object.get_if<GeometryKind::ElevationGrid>();
        if (v == nullptr) v = object.get_if<GeometryKind::Segy3D>();
        tev_helper::invariant(v != nullptr, "a regular grid kind");
        GOCAD_TRY(detail::write_voxet(files, **out, object, header_name, *v, writer.write_feature_attributes));
    }
    // The grid writer was given the file set as well as the stream, so the stream is looked up
    // again before END is added to the header file.
    auto again = reopen(files, *file);
    if (!again) return std::unexpected(std::move(again.error()));
    for (const auto& p : object.metadata().properties) report_column(files, object.metadata().name, p.name());
    return line(**again, "END");
}

// The numeric-form check of every grid object a write would make, parts
// of collections included, in the order they would be written. The entry
// opens the one output file before the writer sees the geometry, so a grid
// refused only inside the run would leave that file behind, empty or with
// the parts before it.
Result<void> check_grid_columns(const BufferedGeometry& geometry) {
    // An explicit stack instead of recursion, so deeply nested collections cannot exhaust the call
    // stack. It holds pointers into the geometry, which must not change during the walk.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* c = parts_of(*g)) {
            // Pushed last to first, so that the first part is popped first. Parts A, B, C go on as
            // C, B, A and come off as A, B, C; if A is a collection, its own parts are handled
            // before B.
            for (auto it = c->parts.rbegin(); it != c->parts.rend(); ++it) pending.push_back(&*it);
        } else if (!is_mesh(g->kind())) {
            GOCAD_TRY(grid_helper::check_property_types(
                g->kind() == GeometryKind::SGrid ? "Gocad SGrid" : "Gocad Voxet", g->metadata().properties));
        }
    }
    return {};
}

// The entry behind the checks: a refused geometry never reaches it, and a
// write that fails later (a grid value equal to its no-data value, found
// while it is written) removes the files it created, the one the entry
// opened included.
class CheckedEntry final : public BoxedWriter<BufferedGeometry>::Interface {
public:
    explicit CheckedEntry(GocadWriterSettings settings) : settings_(std::move(settings)) {}
    [[nodiscard]] std::type_index type_id() const override { return typeid(CheckedEntry); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        if (auto ok = check_grid_columns(geometry); !ok) co_return std::unexpected(std::move(ok.error()));
        // Works on the geometry this call owns. It comes before check_written_objects, so that the
        // names checked there are the ones that will be written.
        detail::name_properties(geometry, files);
        if (auto ok = detail::check_written_objects(geometry, settings_.gocad_write_feature_attributes); !ok) {
            co_return std::unexpected(std::move(ok.error()));
        }
        // Must be taken before the set is moved into the writer below, which opens the output
        // file. A list taken later would hold that file as already known, and a failed write would
        // leave it behind.
        auto before = detail::known_files(files);
        auto cleaning = [before = std::move(before)](GocadWriterSettings config, FileWriter out,
                                                     BufferedGeometry g) -> asio::awaitable<Result<FileWriter>> {
            // The list belongs to the closure and add_to_archive gets just a pointer to it, so the
            // closure has to live until this await has finished.
            co_return co_await add_to_archive(GocadWriter::prepare(config), std::move(g), std::move(out), &before);
        };
        co_return co_await gocad_writer<BufferedGeometry>(settings_, GocadRun<BufferedGeometry>(std::move(cleaning)))
            .write_boxed(std::move(files), std::move(geometry));
    }

private:
    GocadWriterSettings settings_;
};

} // namespace

namespace detail {

// The name in the object's HEADER, not its file name. A part "Top" with the subfeature kind
// "Horizon" becomes "Horizon: Top", and without a kind it stays "Top". In file names
// open_object_file appends the kind instead.
std::string part_header_name(const BufferedGeometry& part) {
    if (const std::string* kind = text_attribute(part, Key::SubfeatureKind)) {
        return *kind + ": " + part.metadata().name;
    }
    return part.metadata().name;
}

// Single objects return at once; the loop below is for collections. For parts A, B and D, where B
// is a collection holding C, the order of writing is A, C, D.
Result<void> write_into(FileWriter& files, const std::string& header_name, const BufferedGeometry& g,
                        const GocadWriter& writer) {
    const GeometryKind k = g.kind();
    if (is_mesh(k)) return write_object(files, header_name, g, writer);
    const auto* c = parts_of(g);
    if (c == nullptr) return write_grid_object(files, header_name, g, writer);
    // One level per open collection, in a list: nesting comes from outside
    // and may be deeper than the stack. A level with files of its own joins
    // them to its holder's when it ends, as a whole write of it would.
    struct Level {
        // Held by pointer because the PartWriter of this level, and the holder pointers of levels
        // above it, refer to this object. Its address has to stay the same when the list of levels
        // grows and moves its elements. Null means that the level writes into its holder's files.
        std::unique_ptr<FileWriter> own;
        FileWriter* holder = nullptr;
        std::unique_ptr<PartWriter> parts;
        const std::vector<BufferedGeometry>* list = nullptr;
        std::size_t next = 0;
    };
    std::vector<Level> open;
    open.push_back(Level{nullptr, nullptr, std::make_unique<PartWriter>(files, writer, k, header_name), &c->parts, 0});
    while (!open.empty()) {
        Level& top = open.back();
        if (top.next == top.list->size()) {
            // Also reached at once by a collection without parts, so a nested empty
            // SubdividedGeometry in one file fails the write just as an outer one does.
            GOCAD_TRY(top.parts->finish());
            // Joined before the level is popped, since popping destroys the level's file set. The
            // holder is set whenever own is.
            if (top.own) GOCAD_TRY(top.holder->join(std::move(*top.own)));
            open.pop_back();
            continue;
        }
        // The index moves on before the part is handled, so when a nested level ends, its holder
        // continues with the part after it. The part lives in the geometry and is not affected by
        // changes to the list of levels.
        const BufferedGeometry& part = (*top.list)[top.next++];
        auto nested = top.parts->add(part);
        if (!nested) return std::unexpected(std::move(nested.error()));
        // Nothing came back, so the part was a single object and has been written already.
        if (!*nested) continue;
        // A reference to the file set, not to the level. It stays valid after the push below,
        // whereas `top` may dangle from then on and must not be used.
        FileWriter& into = top.parts->files();
        Level level;
        if ((*nested)->own_files) {
            level.own = std::make_unique<FileWriter>(into.clone_settings());
            level.holder = &into;
        }
        // The file set of the level has to exist before this line, because PartWriter keeps a
        // reference to it.
        level.parts = std::make_unique<PartWriter>(level.own ? *level.own : into, writer, part.kind(),
                                                   part_header_name(part));
        level.list = &parts_of(part)->parts;
        open.push_back(std::move(level));
    }
    return {};
}

// Writes a single object straight away and hands a collection back untouched. Both count as a
// part, so a collection that holds just an empty collection is not itself empty for finish().
Result<std::optional<PartWriter::Nested>> PartWriter::add(const BufferedGeometry& part) {
    ++count_;
    const bool collection = parts_of(part) != nullptr;
    if (writer_.write_geometries_as_separate_file) {
        if (collection) return Nested{true};
        // The part gets a fresh file set with the same settings, which is joined to this one after
        // success. On failure write_file_intern clears up the part's new files before the error
        // comes back.
        auto written = write_file_intern(files_.clone_settings(), part_header_name(part), part, writer_);
        if (!written) return std::unexpected(std::move(written.error()));
        GOCAD_TRY(files_.join(std::move(*written)));
        return std::nullopt;
    }
    if (collection) return Nested{false};
    // The part is no collection here, so write_into returns from its mesh or grid branch and does
    // not come back to this method.
    GOCAD_TRY(write_into(files_, part_header_name(part), part, writer_));
    return std::nullopt;
}

Result<void> PartWriter::finish() {
    // An empty Profile passes, and so does an empty collection when parts go into separate files.
    if (count_ == 0 && kind_ == GeometryKind::SubdividedGeometry && !writer_.write_geometries_as_separate_file) {
        return tev_geometry::geometry_fail(tev_geometry::geometry_error::EmptyCollection{});
    }
    return {};
}

} // namespace detail

// Two independent choices are set here: `naming` decides how an object's file is named, and
// write_geometries_as_separate_file decides whether parts get file sets of their own. Either can
// be on without the other.
GocadWriter GocadWriter::prepare(const GocadWriterSettings& config) {
    GocadWriter w;
    w.naming = config.output_target.mark == GocadOutputTarget::Mark::Separate ? Naming::FilePerObject
                                                                              : Naming::SingleFile;
    w.name = config.output_target.name;
    w.extension = config.extension;
    w.write_feature_attributes = config.gocad_write_feature_attributes;
    w.write_geometries_as_separate_file = config.gocad_write_geometries_as_separate_file;
    return w;
}

BoxedWriter<BufferedGeometry> make_writer(bool write_feature_attributes, bool write_geometries_as_separate_file) {
    GocadWriterSettings settings;
    settings.gocad_write_feature_attributes = write_feature_attributes;
    settings.gocad_write_geometries_as_separate_file = write_geometries_as_separate_file;
    return BoxedWriter<BufferedGeometry>(std::make_shared<const CheckedEntry>(std::move(settings)));
}

// Goes straight to the write, without CheckedEntry's steps. No list of known files is passed, so
// write_file_intern makes its own, and files already in the set count as known.
asio::awaitable<Result<FileWriter>> run(GocadWriterSettings config, FileWriter files, BufferedGeometry geometry) {
    co_return co_await add_to_archive(GocadWriter::prepare(config), std::move(geometry), std::move(files));
}

// `before` is a plain pointer used when the coroutine runs, so the list must outlive the await.
// The body does not suspend while the span is entered. The header gets the bare name here, without
// the subfeature kind that part_header_name puts before a part's name.
asio::awaitable<Result<FileWriter>> add_to_archive(GocadWriter writer, BufferedGeometry geometry, FileWriter files,
                                                   const std::vector<std::string>* before) {
    auto span = TEV_INFO_SPAN(kTarget, "add_to_archive");
    auto entered = span.enter();
    const std::string name = geometry.metadata().name;
    co_return write_file_intern(std::move(files), name, geometry, writer, before);
}

// Gives the file set back on success. On failure the set is consumed by the cleanup, which goes by
// the caller's list if there is one and otherwise by a list taken on entry. With "a" known on
// entry and "b" created by the write, a failure removes "b" and keeps "a".
Result<FileWriter> write_file_intern(FileWriter files, const std::string& header_name, const BufferedGeometry& geometry,
                                     const GocadWriter& writer, const std::vector<std::string>* before) {
    const std::vector<std::string> now = before != nullptr ? std::vector<std::string>{} : detail::known_files(files);
    if (auto written = detail::write_into(files, header_name, geometry, writer); !written) {
        detail::remove_new_files(std::move(files), before != nullptr ? *before : now);
        return std::unexpected(std::move(written.error()));
    }
    return files;
}

// The word after GOCAD in an object's first line. A SubdividedGeometry has no word, since its
// parts are written as objects of their own, and gives an empty text.
std::string_view gocad_kind_name(GeometryKind kind) {
    switch (kind) {
    case GeometryKind::PointSet: return "VSet";
    case GeometryKind::Tin: return "TSurf";
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D:
    case GeometryKind::Profile: return "PLine";
    case GeometryKind::Tetrahedral: return "TSolid";
    case GeometryKind::Voxet:
    case GeometryKind::Segy3D: return "Voxet";
    case GeometryKind::SGrid: return "SGrid";
    case GeometryKind::ElevationGrid: return "GSurf";
    case GeometryKind::SubdividedGeometry: break;
    }
    return "";
}

// Goes directly in front of "color:", so a VSet gets "*atoms*color:" and a PLine "*line*color:".
// Voxet and SGrid fall through to the empty prefix and get a plain "color:".
std::string_view colour_prefix(std::string_view kind_word) {
    if (kind_word == "VSet") return "*atoms*";
    if (kind_word == "PLine") return "*line*";
    if (kind_word == "TSurf" || kind_word == "TSolid" || kind_word == "GSurf") return "*solid*";
    return "";
}

// Chooses the file of an object, opens it and returns its base and extension for later lookups. In
// single-file naming, objects of kinds that share an extension get the same pair and so land in
// the same file.
Result<ObjectFile> open_object_file(const GocadWriter& writer, FileWriter& files, const BufferedGeometry& object) {
    ObjectFile file;
    if (writer.naming == Naming::SingleFile) {
        // The name as the entry opened it: the prepared file receives the
        // objects of its kind. A collection of several kinds puts each
        // kind's objects into a file of that kind's extension beside it,
        // so that each file's extension tells its readers what it holds,
        // whichever part came first.
        file = {writer.name, std::string(gocad_extension(object.kind()))};
    } else {
        const std::string& own = object.metadata().name;
        // The writer's name is not put in front twice. With the name "model", an object "fault"
        // gives "model_fault" and "model_a" stays as it is; a subfeature kind "Horizon" then makes
        // the first "model_fault_Horizon".
        file.base = own.starts_with(writer.name) ? own : writer.name + "_" + own;
        if (const std::string* kind = text_attribute(object, Key::SubfeatureKind)) file.base += "_" + *kind;
        auto leaf = leaf_kind(object);
        if (!leaf) return std::unexpected(std::move(leaf.error()));
        file.extension = std::string(gocad_extension(*leaf));
    }
    auto opened = files.file_for_single_extension(file.base, file.extension);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return file;
}

tev_geometry::Color object_colour(const BufferedGeometry& object) {
    using writer_helper::colour_helper::PreferredColor;
    return writer_helper::colour_helper::pick_preferred_color(
        {PreferredColor::Move, PreferredColor::Constrained, PreferredColor::Feature}, object.metadata());
}

// Writes everything from the GOCAD line to the optional feature line. It can fail after its first
// lines are out, so a caller must not go on with the same object after an error.
Result<void> write_header(OutputStream& out, const BufferedGeometry& object, std::string_view header_name,
                          std::string_view kind_word, bool write_feature_attributes) {
    using detail::Flt;
    const auto& meta = object.metadata();
    const bool time = meta.temporal_z_axis;
    GOCAD_TRY(linef(out, "GOCAD {} 1.0", kind_word));
    GOCAD_TRY(line(out, "HEADER{"));
    // The reader drops the blanks that begin a value, and an object
    // without a name is one it refuses ("No Header found").
    if (header_name.empty() || header_name.front() == ' ' || header_name.front() == '\t') {
        return tev_helper::failf("The object name '{}' cannot be written to a GOCAD header: {}", header_name,
                                 header_name.empty() ? "it is empty" : "it begins with a blank, which is not kept");
    }
    // Stays ahead of the attribute lines: the reader takes the first "name" entry, so a later
    // entry of that spelling cannot replace the object's name.
    GOCAD_TRY(linef(out, "name: {}", detail::cleaned(clean_value(header_name), "object name")));
    const tev_geometry::Color c = object_colour(object);
    GOCAD_TRY(linef(out, "{}color: {} {} {} {}", colour_prefix(kind_word), Flt{c.r}, Flt{c.g}, Flt{c.b}, Flt{c.a}));
    if (write_feature_attributes) GOCAD_TRY(write_attribute_lines(out, object));
    // The leading brace closes HEADER{, so header entries have to be written before this point.
    GOCAD_TRY(out.write("}\n\nGOCAD_ORIGINAL_COORDINATE_SYSTEM\nNAME Default\nAXIS_NAME \"X\" \"Y\" \"Z\"\n"));
    // A temporal z axis is declared in milliseconds and growing downwards, any other in metres and
    // growing upwards. Just the declaration changes here; the coordinates are not converted.
    GOCAD_TRY(out.write(time ? "AXIS_UNIT \"m\" \"m\" \"ms\"\nZPOSITIVE Depth\n"
                             : "AXIS_UNIT \"m\" \"m\" \"m\"\nZPOSITIVE Elevation\n"));
    GOCAD_TRY(out.write("END_ORIGINAL_COORDINATE_SYSTEM\n\n"));
    // Written whether or not feature attributes are asked for, because it stands outside the
    // HEADER block. Without a text under "model_feature" the line is left out.
    if (const std::string* feature = text_attribute(object, ObjectAttributeKey::custom("model_feature"))) {
        GOCAD_TRY(linef(out, "GEOLOGICAL_FEATURE {}", detail::cleaned(clean_value(*feature), "geological feature")));
    }
    return {};
}

} // namespace tev_writers::gocad
