/*
 * Turns geometries into ASCII DXF entities in two passes, a check of the whole geometry and then
 * the writing, so that a refused geometry adds no text and uses no handle. `begin_entities` stores
 * the name, and the later steps look the file's entry up again by that name. Entity text gathers
 * in a string through `EntityText`, and `hand_on` passes it to the stream in blocks. The handle
 * counter belongs to the writer and runs on from geometry to geometry. Two classes at the end wrap
 * the order begin, write, finish: one with a new writer per geometry, one with a single writer for
 * an archive.
 */
#include "tev_writers/dxf/dxf.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tev_geometry/buffered_geometry.hpp"
#include "tev_helper/file.hpp"
#include "tev_helper/number_text.hpp"

namespace tev_writers::dxf {

namespace {

using tev_geometry::GeometryKind;
using tev_geometry::Point;

// The refusal of a kind without a DXF form, naming the kind given.
std::string kind_refusal(GeometryKind kind) {
    return fmt::format("DXF writer only supports points, multilines, and tins ({} given).", tev_geometry::kind_name(kind));
}
constexpr std::string_view kNotBegun = "DXF Writer needs to be initialise first!";
// DXF text is made of line pairs, a group code and then its value: code 0 opens a SECTION and code
// 2 names it.
constexpr std::string_view kSectionStart = "  0\nSECTION\n  2\nENTITIES\n";
constexpr std::string_view kSectionEnd = "  0\nENDSEC\n  0\nEOF";
// Text waits in memory up to this size before it goes to the file.
constexpr std::size_t kDxfBlock = 64 * 1024;

// Shows both collection kinds through one type; null marks a leaf. The check and the writing both
// walk the parts with it, so a kind with parts that is not listed here ends in the refusal of
// `check_geometry`.
const tev_geometry::ReadableSubdividedGeometry* parts_of(const BufferedGeometry& g) {
    if (g.kind() == GeometryKind::Profile) return g.get_if<GeometryKind::Profile>();
    if (g.kind() == GeometryKind::SubdividedGeometry) return g.get_if<GeometryKind::SubdividedGeometry>();
    return nullptr;
}

// Looks at x, y and z in that order and reports the first bad value: for (NaN, inf, 0) the text
// names NaN.
Result<void> check_point(const Point& p, const std::string& name) {
    for (double v : {p.x, p.y, p.z}) {
        if (!std::isfinite(v)) {
            return tev_helper::failf("DXF cannot store the non-finite coordinate {} of {}", tev_helper::number_text(v),
                                     name);
        }
    }
    return {};
}

// Follows the primitives instead of the point list, so a non-finite point that no primitive uses
// is let through; it is never written either. `write_leaf` reads points by these indices without a
// test of its own and relies on this one.
template <typename Mesh>
Result<void> check_mesh(const Mesh& mesh) {
    const auto& points = mesh.points.get();
    for (const auto& primitive : mesh.primitives.get()) {
        for (auto v : primitive.vertices) {
            // Indices count from 0, so with 3 points the index 3 is already refused. The test must
            // come before `points[v]` is read below.
            if (v >= points.size()) {
                return tev_helper::failf("A primitive of {} refers to the vertex {} of {}", mesh.metadata.name, v,
                                         points.size());
            }
            if (auto r = check_point(points[v], mesh.metadata.name); !r) return r;
        }
    }
    return {};
}

// "Well A" becomes the layer "Well_A". Different names can therefore share a layer, as "Well A"
// and "Well_A" do.
std::string layer_of(const std::string& name) {
    if (name.empty()) return "0";
    return tev_helper::file::sanitize_file_name(name);
}

// Entity text, built in memory and handed to the file in blocks.
class EntityText {
public:
    // Holds references only: the text and the counter must outlive this object. The text may be
    // cleared between entities while the counter runs on.
    EntityText(std::string& text, std::uint64_t& last_handle) : text_(text), last_handle_(last_handle) {}

    void start(std::string_view type) {
        text_ += "  0\n";
        text_ += type;
        text_ += '\n';
        text_ += "  5\n";
        // Counted up before it is written, so a new writer starts at 1 and the tenth handle is A.
        // Every entity takes one, VERTEX and SEQEND too: a line of two vertices uses four.
        fmt::format_to(std::back_inserter(text_), "{:X}\n", ++last_handle_);
    }
    void layer(std::string_view name) {
        text_ += "  8\n";
        text_ += name;
        text_ += '\n';
    }
    // The index becomes the second digit of the group codes: index 3 writes the codes 13, 23 and
    // 33. It has to stay within 0 to 9.
    void point(int index, const Point& p) {
        const char digit = static_cast<char>('0' + index);
        coordinate('1', digit, p.x);
        coordinate('2', digit, p.y);
        coordinate('3', digit, p.z);
    }
    void raw(std::string_view text) { text_ += text; }

private:
    void coordinate(char axis, char digit, double value) {
        text_ += "  ";
        text_ += axis;
        text_ += digit;
        text_ += '\n';
        // Plain form has no exponent: 1e-7 is written as 0.0000001, and -0.0 keeps its sign as -0.
        tev_helper::append_number(text_, value, tev_helper::kPlainNumber);
        text_ += '\n';
    }

    std::string& text_;
    std::uint64_t& last_handle_;
};

// Without `all`, text shorter than a block stays where it is. Otherwise the text is cleared
// whether or not the write succeeded, so a failed block is not offered again.
Result<void> hand_on(file_writer::OutputStream& stream, std::string& text, bool all) {
    if (!all && text.size() < kDxfBlock) return {};
    auto r = stream.write(text);
    text.clear();
    return r;
}

} // namespace

Result<void> check_geometry(const BufferedGeometry& geometry) {
    // An explicit stack, so deep nesting does not use up the call stack. Parts are taken from the
    // back, so of A and B it is B that is checked first; this only decides which refusal is
    // reported. An empty collection passes.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* c = parts_of(*g)) {
            for (const auto& part : c->parts) pending.push_back(&part);
            continue;
        }
        switch (g->kind()) {
        case GeometryKind::PointSet: {
            const auto& set = *g->get_if<GeometryKind::PointSet>();
            for (const Point& p : set.points) {
                if (auto r = check_point(p, set.metadata.name); !r) return r;
            }
            break;
        }
        case GeometryKind::Tin:
            if (auto r = check_mesh(*g->get_if<GeometryKind::Tin>()); !r) return r;
            break;
        case GeometryKind::MultiLine:
            if (auto r = check_mesh(*g->get_if<GeometryKind::MultiLine>()); !r) return r;
            break;
        default: return tev_helper::fail(kind_refusal(g->kind()));
        }
    }
    return {};
}

// Takes the FileWriter by value and returns it on success, so the caller must go on with the
// returned one. The stored name is the key by which `write_leaf` and `finish` find the same entry
// again.
Result<FileWriter> DxfWriter::begin_entities(FileWriter files, std::string name) {
    name_ = std::move(name);
    auto file = files.file_for_single_extension(*name_, "dxf");
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto r = file->stream->write(kSectionStart); !r) return std::unexpected(std::move(r.error()));
    if (auto r = file->stream->flush(); !r) return std::unexpected(std::move(r.error()));
    return files;
}

Result<void> DxfWriter::write_geometry(FileWriter& files, const BufferedGeometry& geometry) {
    report_no_place(files, "a DXF drawing holds the geometry alone");
    if (!name_) return tev_helper::fail(std::string(kNotBegun));
    // Covers all parts before the first is written: a collection of a point set and a voxet is
    // refused without leaving the point set in the file.
    if (auto r = check_geometry(geometry); !r) return r;
    // Parts in order, from a list rather than by recursion.
    std::vector<const BufferedGeometry*> pending{&geometry};
    while (!pending.empty()) {
        const BufferedGeometry* g = pending.back();
        pending.pop_back();
        if (const auto* c = parts_of(*g)) {
            // Pushed in reverse because the list is read from its end: for parts A and B, B goes
            // in first and A is taken out first. A nested collection is unfolded in its own place.
            for (auto it = c->parts.rbegin(); it != c->parts.rend(); ++it) pending.push_back(&*it);
            continue;
        }
        if (auto r = write_leaf(files, *g); !r) return r;
    }
    return {};
}

// Expects a name set by `begin_entities` and a geometry that passed `check_geometry`. The text is
// local to the call, so nothing may be left in it on a successful return.
Result<void> DxfWriter::write_leaf(FileWriter& files, const BufferedGeometry& geometry) {
    auto file = files.file_for_single_extension(*name_, "dxf");
    if (!file) return std::unexpected(std::move(file.error()));
    auto& stream = *file->stream;
    const std::string layer = layer_of(geometry.metadata().name);
    std::string text;
    // Works on the writer's own counter, so the handles taken here stay taken even if a later
    // write fails.
    EntityText out(text, last_handle_);
    auto pass_on = [&](bool all) -> Result<void> {
        if (auto r = hand_on(stream, text, all); !r) {
            return std::unexpected(std::move(r.error()).context(fmt::format("while writing {}.dxf", *name_)));
        }
        return {};
    };
    switch (geometry.kind()) {
    case GeometryKind::PointSet:
        for (const Point& p : geometry.get_if<GeometryKind::PointSet>()->points) {
            out.start("POINT");
            out.layer(layer);
            out.point(0, p);
            if (auto r = pass_on(false); !r) return r;
        }
        break;
    case GeometryKind::Tin: {
        const auto& tin = *geometry.get_if<GeometryKind::Tin>();
        const auto& points = tin.points.get();
        for (const auto& t : tin.primitives.get()) {
            out.start("3DFACE");
            out.layer(layer);
            out.raw("100\nAcDbEntity\n100\nAcDbFace\n");
            out.point(0, points[t.vertices[0]]);
            out.point(1, points[t.vertices[1]]);
            out.point(2, points[t.vertices[2]]);
            out.point(3, points[t.vertices[2]]);
            if (auto r = pass_on(false); !r) return r;
        }
        break;
    }
    case GeometryKind::MultiLine: {
        // Segments that meet are joined into one line: (0,1), (1,2) and (3,4) give a line of three
        // vertices and a line of two.
        for (const auto& line : tev_geometry::buffered_geometry::mesh::linestrings(*geometry.get_if<GeometryKind::MultiLine>())) {
            out.start("POLYLINE");
            out.layer(layer);
            // 66: vertices follow; 70 = 8: a 3-D polyline, so that readers
            // keep the z of every vertex.
            out.raw("  66\n1\n");
            // A placeholder, the same for every line; the real coordinates follow in the VERTEX
            // entities.
            out.point(0, Point{0, 0, 0});
            out.raw("  70\n8\n");
            for (const Point& p : line) {
                out.start("VERTEX");
                // The geometry's layer stands on the POLYLINE alone: its vertices are put on layer
                // 0, and SEQEND names no layer.
                out.layer("0");
                out.point(0, p);
                out.raw("  70\n32\n  50\n0.0\n");
                if (auto r = pass_on(false); !r) return r;
            }
            // Closes the vertex list. This text waits for the next line's first vertex or for the
            // final hand-over below.
            out.start("SEQEND");
        }
        break;
    }
    // `check_geometry` accepts the same three kinds, so a kind gets here only if the two switches
    // stop matching. A new kind has to be added to both.
    default: return tev_helper::fail(kind_refusal(geometry.kind()));
    }
    // Sends what is left below a full block. A single triangle never fills one, so without this
    // step it would be missing from the file.
    if (auto r = pass_on(true); !r) return r;
    if (auto r = stream.flush(); !r) {
        return std::unexpected(std::move(r.error()).context(fmt::format("while writing {}.dxf", *name_)));
    }
    return {};
}

asio::awaitable<Result<FileWriter>> DxfWriter::write_boxed(FileWriter files, BufferedGeometry geometry) {
    // The archive's geometries come one by one: each is checked before any
    // line of it joins the drawing.
    if (auto r = tev_geometry::check_element_points(geometry); !r) co_return std::unexpected(std::move(r.error()));
    if (auto r = write_geometry(files, geometry); !r) co_return std::unexpected(std::move(r.error()));
    co_return files;
}

// Callable only on an rvalue, so the caller has to write std::move and thereby marks the writer as
// used up.
Result<void> DxfWriter::finish(FileWriter& files) && {
    if (!name_) return tev_helper::fail(std::string(kNotBegun));
    auto file = files.file_for_single_extension(*name_, "dxf");
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto r = file->stream->write(kSectionEnd); !r) return r;
    // Lets go of the entry held here before the entry is closed by name.
    file = {};
    return files.close_entry(*name_, "dxf");
}

namespace {

// Has no state: each call makes its own DxfWriter, so handles start at 1 again in every file and
// one const object can be shared.
class DxfBoxed final : public BoxedWriter<BufferedGeometry>::Interface {
public:
    [[nodiscard]] std::type_index type_id() const override { return typeid(DxfBoxed); }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) const override {
        // Refused input leaves no file.
        if (auto r = check_geometry(geometry); !r) co_return std::unexpected(std::move(r.error()));
        DxfWriter writer;
        auto begun = writer.begin_entities(std::move(files), geometry.metadata().name);
        if (!begun) co_return begun;
        // `files` was moved into `begin_entities`, so it must be refilled before the next use.
        files = std::move(*begun);
        // Checks the geometry a second time; the check above is still needed, because it comes
        // before `begin_entities` opens the file.
        if (auto r = writer.write_geometry(files, geometry); !r) co_return std::unexpected(std::move(r.error()));
        if (auto r = std::move(writer).finish(files); !r) co_return std::unexpected(std::move(r.error()));
        co_return files;
    }
};

// Keeps one DxfWriter from `begin_archive` to `finish`, so all geometries share a file and one run
// of handles. Writing before `begin_archive` ends in the not-begun error.
class DxfArchive final : public MultigeometryWriter {
public:
    [[nodiscard]] std::type_index type_id() const override { return typeid(DxfArchive); }
    // Accepts any kind here; an unsuitable one is refused when its geometry arrives.
    Result<void> set_geometry_kind(GeometryKind) override { return {}; }
    Result<FileWriter> begin_archive(FileWriter files, std::string_view name) override {
        return writer_.begin_entities(std::move(files), std::string(name));
    }
    asio::awaitable<Result<FileWriter>> write_boxed(FileWriter files, BufferedGeometry geometry) override {
        co_return co_await writer_.write_boxed(std::move(files), std::move(geometry));
    }
    asio::awaitable<Result<void>> finish(FileWriter& files) override { co_return std::move(writer_).finish(files); }

private:
    DxfWriter writer_;
};

} // namespace

BoxedWriter<BufferedGeometry> boxed_dxf_writer() {
    return BoxedWriter<BufferedGeometry>(std::make_shared<const DxfBoxed>());
}

std::unique_ptr<MultigeometryWriter> multigeometry_dxf_writer() { return std::make_unique<DxfArchive>(); }

} // namespace tev_writers::dxf
