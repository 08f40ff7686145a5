// The entry of the RESQML writer: the checks made before any file exists,
// the pair of output files, the temporary array file, the package cycle and
// the move into place.

#include "tev_writers/resqml/resqml.hpp"

#include <array>
#include <filesystem>

#include <fmt/format.h>
#include <hdf5.h>

#include "mod_internal.hpp"
#include "tev_geometry/collection.hpp"
#include "tev_helper/file.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/log_asio.hpp"
#include "tev_writers/writer_helper.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::resqml {

namespace fs = std::filesystem;
using tev_geometry::GeometryKind;

// Writes a geometry as a RESQML pair, XML parts in an .epc file and array values in an .h5 file
// beside it. ResqmlWriter::write works on a counted copy of its state, lets leaves_of flatten and
// check the geometry into Leaf objects, tests the output room for grids sized by their bounds, and
// hands write_package a body that calls write_leaf per leaf. The arrays go to a scratch file while
// the package grows in memory. write_leaf relies on the counts check_leaf compared, so checking
// comes first. Values stream from the leaves through one-pass sources, so the leaves must outlive
// the write.
ResqmlWriter ResqmlWriter::copy_for_write() const {
    ResqmlWriter copy;
    copy.package_name = package_name;
    copy.written_objects = written_objects;
    copy.originator = originator;
    copy.srs_code = srs_code;
    copy.checked_record = checked_record;
    // A negative id stands for no file, and then the library lock is not taken either.
    if (hdf5_file >= 0) {
        auto lock = tev_hdf5::enter_library();
        const auto id = static_cast<hid_t>(hdf5_file);
        // The copy gets the id only if it is still valid and its reference count could be raised,
        // so a copy that receives an id here also owns one reference. Both calls run under the one
        // lock, which keeps the id from changing between test and increment by other holders of
        // that lock.
        if (H5Iis_valid(id) > 0 && H5Iinc_ref(id) >= 0) copy.hdf5_file = hdf5_file;
    }
    return copy;
}

// Gives back the reference that copy_for_write took. The id is then set to -1, so a second call on
// the same copy does nothing. Calling it on a writer whose id was not counted up would lower the
// count once too often.
void ResqmlWriter::release_copy(ResqmlWriter& copy) {
    if (copy.hdf5_file >= 0) {
        auto lock = tev_hdf5::enter_library();
        H5Idec_ref(static_cast<hid_t>(copy.hdf5_file));
        copy.hdf5_file = -1;
    }
}

namespace detail {

namespace {

constexpr std::string_view kTarget = "tev_writers::resqml";

// Keeps the package's stream; the array file's own stream is dropped, since
// the library writes that file under its temporary name.
std::unique_ptr<file_writer::OutputStream> keep_package(std::vector<std::unique_ptr<file_writer::OutputStream>> streams) {
    // The front stream is the package's because write_package lists "epc" before "h5"; swapping
    // that order would keep the wrong stream. The other stream is destroyed with the vector.
    return std::move(streams.front());
}

} // namespace

// Takes the FileWriter by value and hands it back only on success. Until then guards own the
// cleanup: each file has one that is disarmed once its step has succeeded, so a new early return
// needs no cleanup code of its own.
Result<FileWriter> write_package(FileWriter files, const WriteSettings& settings, const std::string& name,
                                 const std::function<Result<void>(Context&)>& body) {
    // One counter for both files: the first number at which neither the
    // package nor the array file exists.
    const auto base = file_writer::standard_name(name);
    std::uint64_t counter = 0;
    for (;; ++counter) {
        // Counters 0 to 25000 are tried, which makes 25001 names before the write gives up.
        if (counter > 25000) return tev_helper::failf("No free name for the package {}", name);
        const std::string stem = tev_helper::file::sanitize_file_name(base(counter));
        const fs::path epc = files.output_directory() / (stem + ".epc");
        const fs::path h5 = files.output_directory() / (stem + ".h5");
        std::error_code ec;
        // A number is free only if both names are: a leftover .h5 without its .epc also moves the
        // pair on to the next number. Names already handed out count as taken even if no such file
        // is on disk.
        if (fs::exists(epc, ec) || fs::exists(h5, ec) || file_writer::was_handed_out(epc) ||
            file_writer::was_handed_out(h5)) {
            continue;
        }
        break;
    }
    const std::string stem_name = base(counter);
    // Shifts the numbering so that the opener starts at the number found above. With counter 3,
    // argument 0 gives base(3) and argument 1 gives base(4).
    const file_writer::NameFunction pair_name = [base, counter](std::uint64_t c) { return base(counter + c); };
    const std::optional<std::string> extensions[2]{std::string("epc"), std::string("h5")};
    auto opened = files.file_for_extension(pair_name, extensions, keep_package);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The array name is cut from the package name that was really opened, so the two keep one
    // stem: "a.epc" loses its last four characters and becomes "a.h5".
    const std::string epc_name = opened->file_name;
    const std::string stem = epc_name.substr(0, epc_name.size() - 4);
    const std::string h5_name = stem + ".h5";
    const fs::path dir = files.output_directory();
    // Declared before the entry guard on purpose: locals are destroyed in reverse order, so on
    // failure the entry is dropped first and these two guards run after it.
    writer_helper::TempOutputGuard epc_guard(dir / epc_name, "RESQML package");
    writer_helper::TempOutputGuard h5_guard(dir / h5_name, "RESQML arrays");
    // A failure closes and forgets the entry before its files go.
    file_writer::EntryGuard entry(files, stem_name, "epc");
    // The arrays are written under a scratch name of the write and moved
    // into place once the package is whole.
    // The package's own numbering of uuids takes one for it, as it always did.
    auto temp_id = package::new_uuid();
    if (!temp_id) return std::unexpected(std::move(temp_id.error()));
    // The uuid in the name keeps scratch files of separate writes apart, in the form
    // "a.h5.<uuid>.part".
    auto temp_path = files.scratch_path(fmt::format("{}.{}.part", h5_name, tev_helper::to_string(*temp_id)));
    if (!temp_path) return std::unexpected(std::move(temp_path.error()));
    const fs::path temp = std::move(*temp_path);
    writer_helper::TempOutputGuard temp_guard(temp, "RESQML arrays in progress");

    package::Package pkg;
    const package::CrsInfo crs = package::resolve_crs(settings.srs_code);
    {
        // The file lives in this inner block so that it is closed before the rename below; moving
        // it while still open could leave unwritten data behind or fail on some platforms.
        auto h5 = tev_hdf5::File::create(temp);
        if (!h5) return std::unexpected(std::move(h5.error()));
        // Each array counts against the write's output room as it is made,
        // before the library writes it: a write that will not fit ends at
        // its first array past the room, not once the file is whole.
        h5->set_dataset_meter([ledger = files.ledger()](std::uint64_t bytes) -> Result<void> {
            // Without a ledger, or with a ledger that has no meter, the size is accepted
            // uncounted. Otherwise an error from add is passed back to the array file.
            const auto meter = ledger ? ledger->meter() : nullptr;
            return meter ? meter->add(bytes) : Result<void>{};
        });
        if (auto g = arrays::create_group(*h5, "/RESQML"); !g) return std::unexpected(std::move(g.error()));
        // The context points at locals of this function, and the array file among them ends with
        // the block. The body may use these pointers while it runs but must not store them.
        Context ctx{&*h5, &pkg, &crs, settings.originator, h5_name, files.column_ledger()};
        if (auto r = body(ctx); !r) return std::unexpected(std::move(r.error()));
    }
    package::write_content_types(pkg);
    // Archiving waits until the body has added its parts and the content types are written, since
    // both change pkg.
    auto bytes = pkg.archive();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto w = opened->stream->write(std::string_view(*bytes)); !w) return std::unexpected(std::move(w.error()));
    if (auto f = opened->stream->flush(); !f) return std::unexpected(std::move(f.error()));
    // The stream is flushed and dropped before the entry is closed further down, so no buffered
    // package bytes are still held by it at that point.
    opened->stream.reset();
    std::error_code ec;
    fs::rename(temp, dir / h5_name, ec);
    if (ec) return tev_helper::failf("Could not move the arrays of {} into place: {}", name, ec.message());
    // After the rename nothing is left under the scratch name. The arrays are now under their
    // final name, which h5_guard still covers.
    temp_guard.disarm();
    if (auto c = files.close_entry(stem_name, "epc"); !c) return std::unexpected(std::move(c.error()));
    // The entry guard is released only after close_entry has succeeded; before that, a failure
    // still has to undo the entry.
    entry.keep();
    epc_guard.disarm();
    // The HDF5 library wrote this file by path and the stream opened for it was dropped, so the
    // writer is told of it here explicitly.
    if (auto r = files.register_file(dir / h5_name); !r) return std::unexpected(std::move(r.error()));
    h5_guard.disarm();
    TEV_DEBUG(kTarget, fmt::format("Wrote {} with {}", epc_name, h5_name));
    return files;
}

namespace {

// With all_cells set, each property is marked as a cell column whatever its own alignment says,
// which suits grids whose values all belong to cells. Otherwise only Primitive alignment marks a
// column that way, and the rest go to the nodes.
std::vector<arrays::ColumnInput> memory_columns(const tev_geometry::CommonData& meta, bool all_cells) {
    std::vector<arrays::ColumnInput> out;
    for (const auto& p : meta.properties) {
        out.push_back(arrays::ColumnInput{p.name(), p.type(),
                                          all_cells || p.alignment == tev_geometry::MeshPropertyAlignment::Primitive,
                                          arrays::memory_column(p)});
    }
    return out;
}

Common common_of(const tev_geometry::CommonData& meta) { return Common{meta.name, meta.temporal_z_axis, meta.origin}; }

// Three kinds share the one BufferedVoxet type, so callers can treat them alike. For other kinds
// the last lookup yields null, which ResqmlWriter::write uses to skip leaves that are not such
// grids.
const tev_geometry::BufferedVoxet* grid_of(const BufferedGeometry& g) {
    if (const auto* v = g.get_if<GeometryKind::Voxet>()) return v;
    if (const auto* v = g.get_if<GeometryKind::ElevationGrid>()) return v;
    return g.get_if<GeometryKind::Segy3D>();
}

// The elevations of a grid, NaN where absent.
class ElevationSource final : public arrays::Source<double> {
public:
    explicit ElevationSource(const tev_geometry::ElevationValues& v) : v_(&v) {}
    Result<std::size_t> read(std::span<double> out) override {
        // The last read may be short, and zero means the end. Ten values read into spans of four
        // come out as 4, 4, 2 and then 0.
        const std::size_t n = std::min(out.size(), v_->values.size() - pos_);
        for (std::size_t k = 0; k < n; ++k) {
            out[k] = v_->missing.get(pos_ + k) ? std::numeric_limits<double>::quiet_NaN() : v_->values[pos_ + k];
        }
        pos_ += n;
        return n;
    }

private:
    const tev_geometry::ElevationValues* v_;
    std::size_t pos_ = 0;
};

// Streams the first n flag words, one per node, in a single pass. The count comes from the grid's
// points rather than from the stored flags, so surplus words at the end are not read. A second
// pass needs a new object, because the position does not go back.
class FlagWords final : public arrays::Source<std::uint32_t> {
public:
    FlagWords(const tev_geometry::BufferedNodeFlags& f, std::uint64_t n) : flags_(&f), n_(n) {}
    Result<std::size_t> read(std::span<std::uint32_t> out) override {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), n_ - pos_));
        for (std::size_t i = 0; i < k; ++i) {
            const auto w = flags_->word(pos_ + i);
            // A node without a word ends the read with an error instead of a made-up flag, which
            // would shift or falsify the cells derived from it.
            if (!w) return tev_helper::failf("Node {} has no flags", pos_ + i);
            out[i] = *w;
        }
        pos_ += k;
        return k;
    }

private:
    const tev_geometry::BufferedNodeFlags* flags_;
    std::uint64_t n_;
    std::uint64_t pos_ = 0;
};

// A grid without node flags, or with none stored, has every node live and
// every cell defined.
bool has_node_flags(const tev_geometry::BufferedSGrid& s) { return s.flags && !s.flags->flag_data.empty(); }

// The pointers lead into meta.properties, so the list is valid only while that property list stays
// unchanged. Its order is the order in which check_leaf builds the expected lengths.
std::vector<const tev_geometry::Property*> column_list(const tev_geometry::CommonData& meta) {
    std::vector<const tev_geometry::Property*> out;
    for (const auto& p : meta.properties) out.push_back(&p);
    return out;
}

} // namespace

namespace {

// The node columns of a leaf: one value per node of its grid.
Result<void> check_node_columns(const Leaf& leaf) {
    // Most leaves carry no separate node columns, and for them the kind of geometry does not
    // matter here.
    if (leaf.node_columns.empty()) return {};
    const auto& g = leaf.g;
    std::uint64_t nodes = 0;
    if (const auto* s = g.get_if<GeometryKind::SGrid>()) {
        nodes = s->points.size();
    } else if (const auto* v = g.get_if<GeometryKind::Voxet>()) {
        const auto e = v->bounds.extents();
        if (!e) return tev_helper::failf("The grid {} has more samples than can be counted", g.metadata().name);
        // A voxet stores cell counts, and each axis has one more node than cells. Extents 2, 3 and
        // 1 give 3 * 4 * 2 = 24 nodes.
        nodes = ((*e)[0] + 1) * ((*e)[1] + 1) * ((*e)[2] + 1);
    } else {
        return tev_helper::failf("{} has node columns beside its cells, which only grids carry", g.metadata().name);
    }
    std::vector<const tev_geometry::Property*> columns;
    for (const auto& p : leaf.node_columns) columns.push_back(&p);
    return arrays::check_column_lengths(columns, std::vector<std::uint64_t>(columns.size(), nodes));
}

// The node columns of a grid one cell thick along one axis whose node
// part has one sample there (an image of one layer of points): its values
// lie on the lower face of the cells, and an IJK grid has two faces of
// nodes on that axis. The upper face's nodes get missing values; the
// values given stay on the nodes they belong to.
Result<void> spread_one_layer(const BufferedGeometry& cells, tev_geometry::PropertyList& node_columns) {
    const auto* v = cells.get_if<GeometryKind::Voxet>();
    // Only voxets are spread. Other grids keep their columns as they are and are judged by
    // check_node_columns.
    if (v == nullptr || node_columns.empty()) return {};
    const auto e = v->bounds.extents();
    // Extents that cannot be counted are no error here; the leaf still goes through
    // check_node_columns, which reports them.
    if (!e) return {};
    const std::array<std::uint64_t, 3> n{(*e)[0] + 1, (*e)[1] + 1, (*e)[2] + 1};
    const std::uint64_t full = n[0] * n[1] * n[2];
    int flat = -1;
    for (int i = 0; i < 3; ++i) {
        if ((*e)[static_cast<std::size_t>(i)] != 1) continue;
        if (flat >= 0) return {};  // two thin axes: which one the values lie on is not known
        flat = i;
    }
    if (flat < 0) return {};
    for (auto& column : node_columns) {
        // Only a column with exactly one of the two layers is spread. With extents 2, 3 and 1 the
        // grid has 24 nodes, so a column of 12 qualifies. A full column of 24 is left alone, and
        // any other length goes on unchanged to check_node_columns.
        if (column.len() * 2 != full) continue;
        tev_geometry::Property spread{tev_geometry::RawProperty::new_empty(column.type(), column.name()),
                                      column.alignment};
        // Counts the source values separately from the nodes, because it advances only on the
        // lower face. As that face is half of the nodes, it ends exactly at the column's length.
        std::uint64_t from = 0;
        for (std::uint64_t k = 0; k < n[2]; ++k) {
            for (std::uint64_t j = 0; j < n[1]; ++j) {
                for (std::uint64_t i = 0; i < n[0]; ++i) {
                    const std::uint64_t at[3] = {i, j, k};
                    // The walk runs with i fastest, then j, then k, so the gaps depend on the thin
                    // axis. If it is k, the 12 values come first and 12 missing ones follow; if it
                    // is i, values and missing ones alternate.
                    if (at[flat] == 1) {
                        tev_geometry::push_missing(spread);
                        continue;
                    }
                    if (auto r = tev_geometry::copy_value_unspanned(column, from++, spread); !r) return r;
                }
            }
        }
        // The column is replaced only when its spread form is complete, so a failed copy leaves it
        // as it was.
        column = std::move(spread);
    }
    return {};
}

// The false marks these columns as node columns, so they can stand in one list with the cell
// columns of the same grid.
void add_node_columns(std::vector<arrays::ColumnInput>& columns, const tev_geometry::PropertyList& nodes) {
    for (const auto& p : nodes) columns.push_back(arrays::ColumnInput{p.name(), p.type(), false, arrays::memory_column(p)});
}

} // namespace

// Compares what the leaf stores with what its kind needs, without writing. Each case fills
// expected with one length per property in property order, and one shared comparison at the end
// judges them. Shape errors are returned before that, so a column message implies that the
// geometry itself was accepted.
Result<void> check_leaf(const Leaf& leaf) {
    if (auto ok = check_node_columns(leaf); !ok) return ok;
    const BufferedGeometry& g = leaf.g;
    const auto& meta = g.metadata();
    if (g.kind() == GeometryKind::Tetrahedral) return tev_helper::fail("Solids are not supported by the Resqml writer (a Tetrahedral given).");
    if (auto ok = check_xml_text(meta.name); !ok) return ok;
    const auto columns = column_list(meta);
    std::vector<std::uint64_t> expected;
    const Common common = common_of(meta);
    switch (g.kind()) {
    case GeometryKind::PointSet: {
        const auto& s = *g.get_if<GeometryKind::PointSet>();
        if (s.points.empty()) return tev_helper::failf("Nothing to write: {} has no points", meta.name);
        expected.assign(columns.size(), s.points.size());
        break;
    }
    case GeometryKind::Tin: {
        const auto& m = *g.get_if<GeometryKind::Tin>();
        if (m.points.size() == 0) return tev_helper::failf("Nothing to write: {} has no points", meta.name);
        if (m.primitives.size() == 0) return tev_helper::failf("Nothing to write: {} has no triangles", meta.name);
        // The lengths are set per column because a mesh can mix both kinds. With 4 points and 2
        // triangles, a Primitive property needs 2 values and any other needs 4.
        for (const auto* p : columns) {
            expected.push_back(p->alignment == tev_geometry::MeshPropertyAlignment::Primitive ? m.primitives.size()
                                                                                              : m.points.size());
        }
        break;
    }
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D: {
        const auto* m = g.get_if<GeometryKind::MultiLine>();
        if (m == nullptr) m = g.get_if<GeometryKind::Segy2D>();
        if (m->points.size() == 0) return tev_helper::failf("Nothing to write: {} has no points", meta.name);
        for (const auto* p : columns) {
            // Segments are joined into polylines before writing and only node columns are written
            // for them, so a value per segment would have no place to go.
            if (p->alignment == tev_geometry::MeshPropertyAlignment::Primitive) {
                return tev_helper::failf("Property {} holds values per line segment, which a polyline set cannot carry",
                                         p->name());
            }
            expected.push_back(m->points.size());
        }
        break;
    }
    case GeometryKind::Voxet:
    case GeometryKind::ElevationGrid:
    case GeometryKind::Segy3D: {
        const auto* v = grid_of(g);
        ElevationSource dummy(v->elevation ? *v->elevation : tev_geometry::ElevationValues{});
        GridInput in{v->bounds, v->orientation, v->elevation ? &dummy : nullptr};
        auto n = grid_values(common, in);
        if (!n) return std::unexpected(std::move(n.error()));
        // The elevations are streamed without a further count check in ElevationSource, so their
        // number must match the grid's own value count here.
        if (v->elevation && v->elevation->values.size() != *n) {
            return tev_helper::failf("{} has {} elevations, the grid has {}", meta.name, v->elevation->values.size(), *n);
        }
        expected.assign(columns.size(), *n);
        break;
    }
    case GeometryKind::SGrid: {
        const auto& s = *g.get_if<GeometryKind::SGrid>();
        auto counts = sgrid_counts(common, s.bounds);
        if (!counts) return std::unexpected(std::move(counts.error()));
        // The points and the bounds are stored independently, and the node count from the bounds
        // is what the point array has to fill.
        if (s.points.size() != counts->nodes) {
            return tev_helper::failf("{} has {} node points for its {} nodes", meta.name, s.points.size(), counts->nodes);
        }
        // Flags are read as four-byte words, so another element size is refused. More words than
        // nodes are accepted, since FlagWords stops at the node count.
        if (has_node_flags(s) && (s.flags->flag_esize != 4 || s.flags->flag_data.size() / 4 < counts->nodes)) {
            return tev_helper::failf("{} has node flags for fewer than its {} nodes", meta.name, counts->nodes);
        }
        // A structured grid has one alignment for all its properties, so a single length serves
        // for the whole list.
        expected.assign(columns.size(), s.prop_alignment == tev_geometry::GridPropertyAlignment::Cell ? counts->cells
                                                                                                       : counts->nodes);
        break;
    }
    default: break;
    }
    return arrays::check_column_lengths(columns, expected);
}

// Wraps the leaf's data in sources and passes them to the writer for its kind. The sources refer
// to the leaf and to locals of the case, so the writer called must finish with them before it
// returns. Nothing is counted again here; a leaf that has not passed check_leaf must not come in.
Result<void> write_leaf(Context& ctx, const Leaf& leaf) {
    const BufferedGeometry& g = leaf.g;
    const auto& meta = g.metadata();
    const Common common = common_of(meta);
    switch (g.kind()) {
    case GeometryKind::PointSet: {
        const auto& s = *g.get_if<GeometryKind::PointSet>();
        arrays::SpanSource<tev_geometry::Point> points(s.points);
        auto columns = memory_columns(meta, false);
        return write_point_set(ctx, common, points, s.points.size(), columns);
    }
    case GeometryKind::Tin: {
        const auto& m = *g.get_if<GeometryKind::Tin>();
        arrays::SpanSource<tev_geometry::Point> points(m.points.span());
        arrays::SpanSource<tev_geometry::Triangle> triangles(m.primitives.span());
        auto columns = memory_columns(meta, false);
        return write_tin(ctx, common, points, m.points.size(), triangles, m.primitives.size(), columns);
    }
    case GeometryKind::MultiLine:
    case GeometryKind::Segy2D: {
        const auto* m = g.get_if<GeometryKind::MultiLine>();
        if (m == nullptr) m = g.get_if<GeometryKind::Segy2D>();
        return write_multiline(ctx, common, *m);
    }
    case GeometryKind::Voxet:
    case GeometryKind::ElevationGrid:
    case GeometryKind::Segy3D: {
        const auto* v = grid_of(g);
        // Optional so that a grid without elevations passes a null pointer, by which the grid
        // writer tells the two forms apart.
        std::optional<ElevationSource> elevation;
        if (v->elevation) elevation.emplace(*v->elevation);
        GridInput in{v->bounds, v->orientation, elevation ? &*elevation : nullptr};
        auto columns = memory_columns(meta, true);
        add_node_columns(columns, leaf.node_columns);
        return write_grid(ctx, common, in, columns);
    }
    case GeometryKind::SGrid: {
        const auto& s = *g.get_if<GeometryKind::SGrid>();
        arrays::SpanSource<tev_geometry::Point> points(s.points.span());
        std::optional<FlagWords> flags;
        if (has_node_flags(s)) flags.emplace(*s.flags, s.points.size());
        SGridInput in;
        in.bounds = s.bounds;
        in.points = &points;
        in.flags = flags ? &*flags : nullptr;
        in.split_nodes.assign(s.split_nodes.vec.span().begin(), s.split_nodes.vec.span().end());
        for (const auto& f : s.split_faces) {
            SplitFaceInput face{f.name, {}};
            // A split face is a pair of cell index and orientation. The two lists are stored
            // apart, and pairing stops at the shorter one, so neither is read past its end.
            const std::size_t n = std::min(f.cell_indices.size(), f.cell_orientations.size());
            for (std::size_t i = 0; i < n; ++i) face.faces.emplace_back(f.cell_indices[i], f.cell_orientations[i]);
            in.split_faces.push_back(std::move(face));
        }
        in.cell_aligned = s.prop_alignment == tev_geometry::GridPropertyAlignment::Cell;
        if (flags) {
            // A source can be read only once, so a further pass over the flags gets a fresh one
            // that starts at node 0. The lambda refers to the leaf's grid and must not outlive
            // this call.
            in.reread_flags = [&s]() -> Result<std::unique_ptr<arrays::Source<std::uint32_t>>> {
                return std::make_unique<FlagWords>(*s.flags, s.points.size());
            };
        }
        // Builds the columns of the metadata anew for the same reason, with the same cell or node
        // choice as the first pass. The alignment is captured by value, so it does not depend on
        // the state of in.
        in.reread_columns = [&meta, cells = in.cell_aligned]() -> Result<std::vector<arrays::ColumnInput>> {
            return memory_columns(meta, cells);
        };
        auto columns = memory_columns(meta, in.cell_aligned);
        add_node_columns(columns, leaf.node_columns);
        return write_sgrid(ctx, common, in, columns);
    }
    default: return tev_helper::fail("Solids are not supported by the Resqml writer (a Tetrahedral given).");
    }
}

// Flattens nested profiles and collections with an explicit stack instead of recursion, so deep
// nesting does not use up the call stack. Empty profiles and collections are errors, not silently
// skipped.
Result<std::vector<Leaf>> leaves_of(const BufferedGeometry& geometry, tev_geometry::ColumnLedger* ledger) {
    std::vector<Leaf> out;
    std::vector<const BufferedGeometry*> pending{&geometry};
    // Depth first, parts in their order.
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* profile = g->get_if<GeometryKind::Profile>()) {
            if (profile->parts.empty()) {
                return tev_helper::failf("Nothing to write: {} has no parts", profile->metadata.name);
            }
            // Pushed in reverse because the stack hands out its last element first. Parts A, B and
            // C go in as C, B, A and come out as A, B, C, and if A is itself a profile, its parts
            // come out before B.
            for (auto it = profile->parts.rbegin(); it != profile->parts.rend(); ++it) pending.push_back(&*it);
            continue;
        }
        if (const auto* collection = g->get_if<GeometryKind::SubdividedGeometry>()) {
            if (collection->parts.empty()) {
                return tev_helper::failf("Nothing to write: {} has no parts", collection->metadata.name);
            }
            // A collection is as solid as its first part, followed through
            // nested collections.
            const BufferedGeometry* first = g;
            while (const auto* c = first->get_if<GeometryKind::SubdividedGeometry>()) {
                // An empty nested collection ends the search without a verdict on solids.
                if (c->parts.empty()) break;
                first = &c->parts.front();
            }
            if (first->kind() == GeometryKind::Tetrahedral) {
                return tev_helper::fail("Solids are not supported by the Resqml writer (a Tetrahedral given).");
            }
            // Grid parts over one grid are one IJK grid with cell and node
            // properties; different grids are a grid each.
            if (tev_geometry::parts_over_one_grid(*collection)) {
                auto sides = tev_geometry::grid_sides(*collection);
                if (!sides) return std::unexpected(std::move(sides.error()));
                // Done before the leaf is stored, because check_leaf expects node columns at their
                // full node count.
                if (auto spread = spread_one_layer(sides->cells, sides->node_columns); !spread) {
                    return std::unexpected(std::move(spread.error()));
                }
                out.push_back(Leaf{std::move(sides->cells), std::move(sides->node_columns)});
                continue;
            }
            auto objects = tev_geometry::objects_to_write(*collection, {"RESQML", "epc", ledger});
            if (!objects) return std::unexpected(std::move(objects.error()));
            for (auto& object : *objects) out.push_back(Leaf{std::move(object), {}});
            continue;
        }
        out.push_back(Leaf{*g, {}});
    }
    // The checks run after the whole list is built, so one bad object anywhere stops the write
    // before any file is created.
    for (const auto& g : out) {
        if (auto ok = check_leaf(g); !ok) return std::unexpected(std::move(ok.error()));
    }
    return out;
}

// Adds up fixed allowances and value sizes per leaf in wide counts. A point set named "abc" with
// 100 points and one property "z" of 100 values gives 262144 + 65536 + 24 for the package, object
// and name, 8192 + 8 + 800 for the column, and 2400 for the points, 339104 bytes in all. The first
// result counts only nodes of voxet-like grids; structured grids add bytes alone.
std::pair<tev_helper::WideCount, tev_helper::WideCount> package_bound(const std::vector<Leaf>& leaves) {
    using tev_helper::WideCount;
    // Counted high: the package's own parts (content types, relations, the
    // CRS, the arrays file's superblock and root group), and each object's
    // XML and groups and each array's object header, beside the stored
    // values themselves at 8 bytes each (24 a point).
    constexpr std::uint64_t kPackage = 256 * 1024;
    constexpr std::uint64_t kObject = 64 * 1024;
    constexpr std::uint64_t kArray = 8 * 1024;
    WideCount nodes = 0;
    WideCount bytes = kPackage;
    const auto columns = [&](const tev_geometry::PropertyList& list) {
        // Widened before the multiplication, so that the factor 8 cannot overflow a 64-bit length.
        for (const auto& p : list) bytes += kArray + 8 * p.name().size() + WideCount{p.len()} * 8;
    };
    for (const auto& leaf : leaves) {
        const BufferedGeometry& g = leaf.g;
        bytes += kObject + 8 * g.metadata().name.size();
        columns(g.metadata().properties);
        columns(leaf.node_columns);
        switch (g.kind()) {
        case GeometryKind::PointSet: bytes += WideCount{g.get_if<GeometryKind::PointSet>()->points.size()} * 24; break;
        case GeometryKind::Tin: {
            const auto& m = *g.get_if<GeometryKind::Tin>();
            // A triangle counts as three indices of 8 bytes, the same 24 bytes as a point with its
            // three doubles.
            bytes += WideCount{m.points.size()} * 24 + WideCount{m.primitives.size()} * 24;
            break;
        }
        case GeometryKind::MultiLine:
        case GeometryKind::Segy2D: {
            const auto* m = g.get_if<GeometryKind::MultiLine>();
            if (m == nullptr) m = g.get_if<GeometryKind::Segy2D>();
            bytes += WideCount{m->points.size()} * 24 + WideCount{m->primitives.size()} * 16 + kArray;
            break;
        }
        case GeometryKind::Tetrahedral: {
            const auto& m = *g.get_if<GeometryKind::Tetrahedral>();
            bytes += WideCount{m.points.size()} * 24 + WideCount{m.primitives.size()} * 32;
            break;
        }
        case GeometryKind::Voxet:
        case GeometryKind::ElevationGrid:
        case GeometryKind::Segy3D: {
            const auto* v = grid_of(g);
            const auto e = v->bounds.extents();
            if (!e) break;
            const auto [ni, nj, nk] = *e;
            // With elevations the count is one per column of the grid, ni * nj; otherwise it is
            // the full set of corners. Extents 2, 3 and 1 give 6 in the first case and 24 in the
            // second. The factors are widened first, so the product does not wrap.
            const WideCount n = v->elevation ? WideCount{ni} * nj : (WideCount{ni} + 1) * (WideCount{nj} + 1) * (WideCount{nk} + 1);
            nodes += n;
            bytes += n * 24;
            break;
        }
        case GeometryKind::SGrid: {
            const auto& s = *g.get_if<GeometryKind::SGrid>();
            const WideCount points = s.points.size();
            // The 4 bytes a point for flags are counted even if the grid has none, which can only
            // raise the bound.
            bytes += points * 24 + points * 4 + WideCount{s.split_nodes.vec.span().size()} * 32 + kArray * 4;
            if (const auto cells = s.cell_count()) bytes += WideCount{*cells} * 16;
            for (const auto& f : s.split_faces) bytes += kArray + 8 * f.name.size() + WideCount{f.cell_indices.size()} * 16;
            break;
        }
        default: break;
        }
    }
    return {nodes, bytes};
}

} // namespace detail

asio::awaitable<Result<FileWriter>> ResqmlWriter::write(FileWriter files, BufferedGeometry geometry) const {
    // The copy holds its own reference to an open array file for the length of this write, so it
    // does not rest on the original writer keeping its id open.
    ResqmlWriter state = copy_for_write();
    const std::string name = geometry.metadata().name;
    // The work sits in a lambda so that each early return inside it still reaches release_copy
    // below. A return placed directly in the coroutine would skip it and leave a reference
    // counted.
    Result<FileWriter> result = [&]() -> Result<FileWriter> {
        if (auto ok = check_xml_text(name); !ok) return std::unexpected(std::move(ok.error()));
        auto leaves = detail::leaves_of(geometry, files.column_ledger());
        if (!leaves) return std::unexpected(std::move(leaves.error()));
        bool sized_by_header = false;
        for (const auto& leaf : *leaves) {
            const auto* v = detail::grid_of(leaf.g);
            // Skips leaves that are not voxet-like and grids with elevations, whose values are
            // stored in the geometry. What remains is sized by its bounds alone, so a tiny input
            // can ask for a huge file.
            if (v == nullptr || v->elevation) continue;
            sized_by_header = true;
            const detail::GridInput in{v->bounds, v->orientation, nullptr};
            if (auto room = detail::check_grid_room(files.output_directory(), detail::common_of(leaf.g.metadata()), in);
                !room) {
                return std::unexpected(std::move(room.error()));
            }
        }
        // A grid's nodes follow from its header: what lets the package
        // through is an upper bound of all of it.
        if (sized_by_header) {
            // The bound covers all leaves, not just the grids, because they share one pair of
            // files.
            const auto [nodes, bytes] = detail::package_bound(*leaves);
            if (auto room = writer_helper::check_output_room_bytes(files.output_directory(), name, nodes, bytes); !room) {
                return std::unexpected(std::move(room.error()));
            }
        }
        auto written = detail::write_package(std::move(files), {state.originator, state.srs_code}, name,
                                             [&](detail::Context& ctx) -> Result<void> {
                                                 for (const auto& leaf : *leaves) {
                                                     // The first leaf that fails ends the body, and
                                                     // write_package then gives up both files.
                                                     if (auto r = detail::write_leaf(ctx, leaf); !r) return r;
                                                 }
                                                 return {};
                                             });
        if (!written) return written;
        // Every column of every leaf is a property of the package.
        for (const auto& leaf : *leaves) {
            report_columns_of(*written, leaf.g);
            for (const auto& c : leaf.node_columns) report_column(*written, c.name());
        }
        return written;
    }();
    release_copy(state);
    co_return result;
}

// Puts the writer behind the type-erased interface, with only the CRS code set; the other fields
// keep their defaults.
BoxedWriter<BufferedGeometry> make_writer(std::optional<std::string> srs_code) {
    struct Boxed : BoxedWriter<BufferedGeometry>::Interface {
        ResqmlWriter record;
        // Names the wrapped writer, not the local Boxed type, which code outside this function
        // could not name.
        [[nodiscard]] std::type_index type_id() const override { return typeid(ResqmlWriter); }
        asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
            // The coroutine reaches record through this, so the box has to stay alive until the
            // awaited write has ended.
            co_return co_await record.write(std::move(files), std::move(geometry));
        }
    };
    auto boxed = std::make_shared<Boxed>();
    boxed->record.srs_code = std::move(srs_code);
    return BoxedWriter<BufferedGeometry>(std::move(boxed));
}

} // namespace tev_writers::resqml
