// A part written from spooled arrays: the spool files' forms, the header's
// checks, and the package written over the files as from memory. Memory
// stays flat: one slab per array while writing.

#include "tev_writers/resqml/spooled.hpp"

#include <cstdio>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "mod_internal.hpp"
#include "tev_geometry/transformator/srs_compare.hpp"
#include "tev_writers/writer_helper/output_file.hpp"

namespace tev_writers::resqml {

namespace {

namespace fs = std::filesystem;
using tev_geometry::GeometryKind;
using tev_geometry::Point;

struct FileCloser {
    void operator()(std::FILE* f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Callers pass "wb", which makes or empties the file, or "rb", which starts at its first byte. A
// failed open becomes an error naming the path, so a FilePtr handed back is never null.
Result<FilePtr> open_file(const fs::path& path, const char* mode) {
    FilePtr f(std::fopen(path.c_str(), mode));
    if (!f) return tev_helper::failf("Could not open the spool file {}", path.string());
    return f;
}

// Items of a spooled array, front to back.
template <class T>
class SpoolSource final : public arrays::Source<T> {
public:
    // Takes over the open file. Its position is the source's only state, so a second pass over the
    // data needs a new SpoolSource on the same path.
    explicit SpoolSource(FilePtr f) : f_(std::move(f)) {}
    Result<std::size_t> read(std::span<T> out) override {
        // Whole items are counted: with 10 doubles in the file and room for 4, the calls return 4,
        // 4, 2 and then 0, which marks the end.
        return std::fread(out.data(), sizeof(T), out.size(), f_.get());
    }

private:
    FilePtr f_;
};

// A spooled column: F64 as doubles, F32 as floats, integers as (value,
// presence) pairs, texts as (presence, length, bytes).
class SpoolColumn final : public arrays::ColumnSource {
public:
    explicit SpoolColumn(FilePtr f) : f_(std::move(f)) {}
    // Fills the slab's array for this kind with at most max values, within the size the slab
    // already has, and returns how many were read. The byte forms must stay in step with
    // spool_value, which writes them. Nothing in the file names its kind, so a wrong kind would
    // misread it.
    Result<std::size_t> read(arrays::ValueKind kind, arrays::Slab& slab, std::size_t max,
                             arrays::Categories& categories) override {
        std::FILE* f = f_.get();
        switch (kind) {
        // Floating-point columns carry no presence mark: a missing value was spooled as NaN and
        // comes back as NaN, and slab.present is left untouched.
        case arrays::ValueKind::F64: return std::fread(slab.f64.data(), sizeof(double), std::min(max, slab.f64.size()), f);
        case arrays::ValueKind::F32: return std::fread(slab.f32.data(), sizeof(float), std::min(max, slab.f32.size()), f);
        case arrays::ValueKind::Int: {
            std::size_t n = 0;
            // One integer takes 9 bytes, the 8-byte value and then its presence byte, read field
            // by field because a struct of the two would be padded.
            for (; n < std::min(max, slab.i64.size()); ++n) {
                std::int64_t v = 0;
                std::uint8_t p = 0;
                if (std::fread(&v, sizeof v, 1, f) != 1 || std::fread(&p, 1, 1, f) != 1) break;
                slab.i64[n] = v;
                slab.present[n] = p;
            }
            return n;
        }
        case arrays::ValueKind::Text: {
            std::size_t n = 0;
            for (; n < std::min(max, slab.i64.size()); ++n) {
                std::uint8_t p = 0;
                std::uint32_t len = 0;
                if (std::fread(&p, 1, 1, f) != 1 || std::fread(&len, sizeof len, 1, f) != 1) break;
                // text_ is a member so that its memory is reused from one value to the next.
                text_.resize(len);
                if (len != 0 && std::fread(text_.data(), 1, len, f) != len) break;
                slab.present[n] = p;
                // A missing text gets key 0 with presence 0, so present has to be looked at before
                // the key. An empty text differs: it has length 0 with presence 1 and is given a
                // key like other texts.
                if (p == 0) {
                    slab.i64[n] = 0;
                } else {
                    auto key = categories.key(text_);
                    if (!key) return std::unexpected(std::move(key.error()));
                    slab.i64[n] = *key;
                }
            }
            return n;
        }
        }
        return std::size_t{0};
    }

private:
    FilePtr f_;
    std::string text_;
};

// Appends the spooled form of one value to `out` (a batch is written with
// one call, not one per value).
Result<void> spool_value(std::string& out, const tev_geometry::PropertyValue& value) {
    const auto add = [&out](const void* data, std::size_t bytes) {
        out.append(static_cast<const char*>(data), bytes);
        return Result<void>{};
    };
    return std::visit(
        [&](const auto& v) -> Result<void> {
            using V = typename std::decay_t<decltype(v)>::value_type;
            if constexpr (std::is_same_v<V, double>) {
                // This form has no presence byte, so NaN stands for a missing value, and a value
                // that was NaN itself cannot be told from it later.
                const double d = v ? *v : std::numeric_limits<double>::quiet_NaN();
                return add(&d, sizeof d);
            } else if constexpr (std::is_same_v<V, float>) {
                const float d = v ? *v : std::numeric_limits<float>::quiet_NaN();
                return add(&d, sizeof d);
            } else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, bool>) {
                // Booleans share the integer form: true becomes the 8-byte value 1 followed by
                // presence 1, a missing value becomes 0 followed by 0.
                const std::int64_t i = v ? static_cast<std::int64_t>(*v) : 0;
                const std::uint8_t p = v ? 1 : 0;
                add(&i, sizeof i);
                return add(&p, 1);
            } else if constexpr (std::is_same_v<V, std::string>) {
                const std::uint8_t p = v ? 1 : 0;
                // The length field has 32 bits; a longer text would be cut by the cast below and
                // put the reader out of step. Checking before the first add leaves `out` as it was
                // on failure.
                if (v && v->size() > 0xFFFFFFFFULL) return tev_helper::fail("A text value is too long for the package");
                // A text "ab" gives presence 1, length 2 and two bytes, 7 bytes in all; a missing
                // text takes 5. Presence goes first here, unlike in the integer form.
                const auto len = static_cast<std::uint32_t>(v ? v->size() : 0);
                add(&p, 1);
                add(&len, sizeof len);
                if (len != 0) add(v->data(), len);
                return {};
            } else {
                return tev_helper::fail("Vectorised properties are not supported by the RESQML Writer.");
            }
        },
        value.value);
}

// Opens a reader at the front of each column's file, in the order of infos, so calling it again
// gives another full pass. If one file fails, the readers opened so far are closed with the
// vector.
Result<std::vector<arrays::ColumnInput>> spooled_columns(const std::vector<PartColumn>& infos,
                                                         const std::vector<std::optional<fs::path>>& paths,
                                                         bool all_cells) {
    std::vector<arrays::ColumnInput> out;
    for (std::size_t k = 0; k < infos.size(); ++k) {
        // A column has a path once PartSpool::column_file has been called for it. One without a
        // path ends the write instead of being left out of the package.
        if (k >= paths.size() || !paths[k]) {
            return tev_helper::failf("Values of property {} were already taken by another reader", infos[k].name);
        }
        auto f = open_file(*paths[k], "rb");
        if (!f) return std::unexpected(std::move(f.error()));
        out.push_back({infos[k].name, infos[k].type, all_cells || infos[k].cell_aligned,
                       std::make_unique<SpoolColumn>(std::move(*f))});
    }
    return out;
}

// Opens a spool file as a source and takes the item count from its size: 80 bytes of doubles give
// 10. The division drops a trailing partial item, just as fread does not count one.
template <class T>
Result<std::pair<SpoolSource<T>, std::uint64_t>> spooled(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return tev_helper::failf("Could not read the spool file {}", path.string());
    auto f = open_file(path, "rb");
    if (!f) return std::unexpected(std::move(f.error()));
    return std::pair<SpoolSource<T>, std::uint64_t>(SpoolSource<T>(std::move(*f)), size / sizeof(T));
}

// Kinds placed by an origin and direction vectors. SGrid is left out because it brings its own
// points, so callers test for it separately.
bool grid_kind(GeometryKind kind) {
    return kind == GeometryKind::Voxet || kind == GeometryKind::ElevationGrid || kind == GeometryKind::Segy3D;
}

// What is refused from the header, before anything is read.
Result<void> check_header(const FileWriter& files, const PartHeader& part) {
    const auto kind = part.kind;
    const auto& meta = part.meta;
    if (auto ok = check_xml_text(meta.name); !ok) return std::unexpected(std::move(ok.error()));
    for (const auto& p : part.columns) {
        if (auto ok = arrays::check_column(p.name, p.type); !ok) return std::unexpected(std::move(ok.error()));
    }
    const detail::Common common{meta.name, meta.temporal_z_axis, meta.origin};
    const auto& grid = part.grid;
    // Past this line the grid can be dereferenced for these kinds; PartSpool::open and write rely
    // on that without testing again.
    if ((grid_kind(kind) || kind == GeometryKind::SGrid) && !grid) return tev_helper::fail("The grid part has no grid header");
    // Counts known from the header are checked before anything is read.
    if (grid_kind(kind)) {
        // The elevation pointer is null, so all three axes are counted even when has_elevation is
        // set. The count itself goes unused; what matters is the error for an empty axis or a
        // count that does not fit.
        auto n = detail::grid_values(common, detail::GridInput{grid->bounds, grid->orientation, nullptr});
        if (!n) return std::unexpected(std::move(n.error()));
        // With elevations the package stores one value per horizontal sample instead of three
        // coordinates per node, so the node-based bound does not apply.
        if (!grid->has_elevation) {
            if (auto room = detail::check_grid_room(files.output_directory(), common,
                                                    detail::GridInput{grid->bounds, grid->orientation, nullptr});
                !room) {
                return std::unexpected(std::move(room.error()));
            }
            // What lets the package through is an upper bound of it: the
            // nodes, every column at 8 bytes a node (no column has more
            // values), and the fixed parts counted high as in memory.
            const auto [ni, nj, nk] = *grid->bounds.extents();
            using tev_helper::WideCount;
            // The extents could be dereferenced above because grid_values has already failed where
            // they have no value. They are widened before the + 1 and the products. Extents 2, 3
            // and 4 give 3 * 4 * 5 = 60 nodes.
            const WideCount nodes = (WideCount{ni} + 1) * (WideCount{nj} + 1) * (WideCount{nk} + 1);
            // For 60 nodes the coordinates take 60 * 24 = 1440 bytes, three doubles each, and a
            // column adds 60 * 8 = 480 on top of its fixed share.
            WideCount bytes = 256 * 1024 + 64 * 1024 + 8 * meta.name.size() + nodes * 24;
            for (const auto& p : part.columns) bytes += 8 * 1024 + 8 * p.name.size() + nodes * 8;
            if (auto room = writer_helper::check_output_room_bytes(files.output_directory(), meta.name, nodes, bytes);
                !room) {
                return std::unexpected(std::move(room.error()));
            }
        }
    }
    if (kind == GeometryKind::SGrid) {
        // Called for its error: bounds that cannot be written are refused before any points are
        // spooled.
        auto n = detail::sgrid_counts(common, grid->bounds);
        if (!n) return std::unexpected(std::move(n.error()));
        for (const auto& f : grid->split_faces) {
            if (auto ok = check_xml_text(f); !ok) return std::unexpected(std::move(ok.error()));
        }
    }
    return {};
}

} // namespace

// The local pointer and the member have different deleter types, so the file is released from one
// owner and handed to the other while it stays open. A null ledger is allowed and means that put
// does no metering.
Result<SpoolFile> SpoolFile::create(const fs::path& path, std::shared_ptr<file_writer::FileLedger> ledger) {
    auto f = open_file(path, "wb");
    if (!f) return std::unexpected(std::move(f.error()));
    return SpoolFile(std::unique_ptr<std::FILE, Closer>(f->release()), std::move(ledger));
}

// The spool is scratch of the write on the output's disk: what goes into
// it counts against the write's output room as it is written.
Result<void> SpoolFile::put(const void* data, std::size_t bytes) {
    // The meter is asked before the bytes are written, so data beyond the room stops here without
    // reaching the file.
    if (const auto meter = ledger_ ? ledger_->meter() : nullptr) {
        if (auto room = meter->add(bytes); !room) return room;
    }
    // An empty batch skips fwrite, as its data pointer may be null. fwrite can hold bytes in the
    // stream's buffer, so the file has to be closed before PartSpool::write reads the same path.
    if (bytes != 0 && std::fwrite(data, 1, bytes, f_.get()) != bytes) return tev_helper::fail("Could not write a spool file");
    return {};
}

Result<void> SpoolFile::put_values(std::span<const tev_geometry::PropertyValue> values) {
    // The batch is gathered in full before put, so a value that cannot be spooled ends the call
    // with nothing of this batch written; earlier batches are already in the file.
    bytes_.clear();
    for (const auto& v : values) {
        if (auto r = spool_value(bytes_, v); !r) return r;
    }
    return put(bytes_.data(), bytes_.size());
}

Result<void> SpoolFile::put_elevation(std::optional<double> value) {
    // A missing elevation still needs its place among the doubles, or later ones would shift to
    // the wrong sample; NaN keeps it.
    const double d = value.value_or(std::numeric_limits<double>::quiet_NaN());
    return put(&d, sizeof d);
}

// Node flag bytes as one word per node, read as the model reads them.
Result<void> SpoolFile::put_flag_bytes(std::string_view bytes) {
    // rest_ carries over the bytes that did not fill a word, so chunks may be cut anywhere. A
    // chunk of 6 bytes gives one word and leaves 2; a next chunk of 2 completes the second word.
    rest_ += bytes;
    std::vector<std::uint32_t> words;
    std::size_t i = 0;
    for (; i + 4 <= rest_.size(); i += 4) {
        const auto* b = reinterpret_cast<const unsigned char*>(rest_.data() + i);
        // The first byte is the highest: 0, 0, 1, 2 becomes 258. The word is then stored in the
        // machine's own order, as SpoolSource reads it.
        words.push_back((std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
                        std::uint32_t{b[3]});
    }
    rest_.erase(0, i);
    return put(words.data(), words.size() * 4);
}

// Checks the header first, so a refused one leaves no folder behind, then makes a folder with a
// new uuid in its name and sizes the slots for column paths and split faces.
Result<std::unique_ptr<PartSpool>> PartSpool::open(const FileWriter& files, PartHeader header) {
    if (auto ok = check_header(files, header); !ok) return std::unexpected(std::move(ok.error()));
    auto temp = package::new_uuid();
    if (!temp) return std::unexpected(std::move(temp.error()));
    auto spool_path = files.scratch_path(fmt::format("resqml-spool-{}", tev_helper::to_string(*temp)));
    if (!spool_path) return std::unexpected(std::move(spool_path.error()));
    const fs::path dir = std::move(*spool_path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return tev_helper::failf("Could not make the spool folder {}: {}", dir.string(), ec.message());
    // The header is moved from here on, so the lines below read it through the spool.
    std::unique_ptr<PartSpool> spool(new PartSpool(std::move(header), dir));
    spool->columns_.resize(spool->header_.columns.size());
    if (spool->header_.kind == GeometryKind::SGrid) spool->split_faces_.resize(spool->header_.grid->split_faces.size());
    return spool;
}

// Asking for a path also records it, and write takes a recorded path to mean that the file exists.
// A caller therefore asks just for files it goes on to write: recording the elevation file, for
// instance, turns a grid into a horizon.
fs::path PartSpool::points_file() { return *(points_ = dir_ / "points"); }
fs::path PartSpool::triangles_file() { return *(triangles_ = dir_ / "triangles"); }
fs::path PartSpool::elevation_file() { return *(elevation_ = dir_ / "elevation"); }
fs::path PartSpool::flags_file() { return *(flags_ = dir_ / "flags"); }
fs::path PartSpool::column_file(std::size_t k) { return *(columns_.at(k) = dir_ / fmt::format("column{}", k)); }

// Opens the column readers, then streams the arrays of the part's kind through write_package. The
// paths that kind needs must be recorded: points for point sets, TINs and SGrids, and triangles
// too for TINs. Split nodes and faces are moved out of the part, so a second call would not find
// them.
Result<FileWriter> PartSpool::write(const ResqmlWriter& writer, FileWriter files) {
    const auto kind = header_.kind;
    const auto& meta = header_.meta;
    const auto& infos = header_.columns;
    const auto& grid = header_.grid;
    const detail::WriteSettings settings{writer.originator, writer.srs_code};
    const detail::Common common{meta.name, meta.temporal_z_axis, meta.origin};
    detail::SGridInput sgrid;
    if (kind == GeometryKind::SGrid) {
        sgrid.split_nodes = std::move(split_nodes_);
        sgrid.split_faces.resize(grid->split_faces.size());
        for (std::size_t f = 0; f < grid->split_faces.size(); ++f) {
            sgrid.split_faces[f].name = grid->split_faces[f];
            sgrid.split_faces[f].faces = std::move(split_faces_[f]);
        }
        sgrid.cell_aligned = grid->prop_alignment == tev_geometry::GridPropertyAlignment::Cell;
    }
    if (writer.checked_record) {
        // A grid is placed by its origin, anything else by its first point.
        std::optional<Point> first;
        // An empty points file leaves `first` unset, and the comparison with the record is
        // skipped.
        if (points_) {
            if (auto f = open_file(*points_, "rb")) {
                Point p;
                if (std::fread(&p, sizeof p, 1, f->get()) == 1) first = p;
            }
        } else if (grid_kind(kind)) {
            first = meta.origin;
        }
        if (first) tev_geometry::transformator::srs::warn_when_record_disagrees(*writer.checked_record, first->x, first->y);
    }

    // Grid kinds treat all columns as cell values, and so does an SGrid with cell alignment;
    // otherwise the column's own flag decides.
    auto columns = spooled_columns(infos, columns_, grid_kind(kind) || (kind == GeometryKind::SGrid && sgrid.cell_aligned));
    if (!columns) return std::unexpected(std::move(columns.error()));
    Result<FileWriter> written = [&]() -> Result<FileWriter> {
        if (kind == GeometryKind::PointSet) {
            auto points = spooled<Point>(*points_);
            if (!points) return std::unexpected(std::move(points.error()));
            return detail::write_package(std::move(files), settings, meta.name, [&](detail::Context& ctx) {
                return detail::write_point_set(ctx, common, points->first, points->second, *columns);
            });
        }
        if (kind == GeometryKind::Tin) {
            auto points = spooled<Point>(*points_);
            if (!points) return std::unexpected(std::move(points.error()));
            auto triangles = spooled<tev_geometry::Triangle>(*triangles_);
            if (!triangles) return std::unexpected(std::move(triangles.error()));
            return detail::write_package(std::move(files), settings, meta.name, [&](detail::Context& ctx) {
                return detail::write_tin(ctx, common, points->first, points->second, triangles->first, triangles->second,
                                         *columns);
            });
        }
        if (grid_kind(kind)) {
            std::optional<std::pair<SpoolSource<double>, std::uint64_t>> elevation;
            if (elevation_) {
                auto e = spooled<double>(*elevation_);
                if (!e) return std::unexpected(std::move(e.error()));
                elevation.emplace(std::move(*e));
            }
            // The pointer refers to the source inside `elevation`, which must stay in scope until
            // write_package returns. The count from the file size is not passed on.
            detail::GridInput in{grid->bounds, grid->orientation, elevation ? &elevation->first : nullptr};
            return detail::write_package(std::move(files), settings, meta.name,
                                         [&](detail::Context& ctx) { return detail::write_grid(ctx, common, in, *columns); });
        }
        if (kind == GeometryKind::SGrid) {
            auto points = spooled<Point>(*points_);
            if (!points) return std::unexpected(std::move(points.error()));
            std::optional<std::pair<SpoolSource<std::uint32_t>, std::uint64_t>> words;
            if (flags_) {
                auto w = spooled<std::uint32_t>(*flags_);
                if (!w) return std::unexpected(std::move(w.error()));
                // A grid stored without node flags sends an empty stream:
                // every node is live, as in memory.
                if (w->second != 0) words.emplace(std::move(*w));
            }
            sgrid.bounds = grid->bounds;
            sgrid.points = &points->first;
            sgrid.flags = words ? &words->first : nullptr;
            if (words) {
                // A source runs once from front to back, so another pass over the flags opens the
                // file anew.
                sgrid.reread_flags = [&]() -> Result<std::unique_ptr<arrays::Source<std::uint32_t>>> {
                    auto again = spooled<std::uint32_t>(*flags_);
                    if (!again) return std::unexpected(std::move(again.error()));
                    return std::make_unique<SpoolSource<std::uint32_t>>(std::move(again->first));
                };
            }
            // Gives new readers at the front of the files under the same alignment rule, as those
            // in `columns` are used up by one pass.
            sgrid.reread_columns = [&]() { return spooled_columns(infos, columns_, sgrid.cell_aligned); };
            return detail::write_package(std::move(files), settings, meta.name,
                                         [&](detail::Context& ctx) { return detail::write_sgrid(ctx, common, sgrid, *columns); });
        }
        return tev_helper::fail("Solids are not supported by the Resqml writer (a Tetrahedral given).");
    }();
    // Columns are reported after the package is written, so a failed write reports none.
    if (written) {
        for (const auto& p : infos) report_column(*written, meta.name, p.name);
    }
    return written;
}

} // namespace tev_writers::resqml
