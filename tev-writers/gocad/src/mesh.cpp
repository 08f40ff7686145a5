/*
 * Writes the bodies of GOCAD point sets, surfaces, lines and solids as text, and also the property
 * block and single vertex lines for callers that hold rows instead of whole geometries. write_body
 * picks the keywords by kind; value_columns pairs the object's columns with the declared types,
 * write_vertices puts out numbered vertices, and write_primitives the elements that refer to them.
 * Both writers add first_id to a zero-based index, and the next free id is returned so that bodies
 * can be chained. Lines written before an error are already in the stream.
 */
#include <optional>

#include "detail.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev_writers::gocad {

namespace {

using tev_geometry::BufferedPropertyValues;
using tev_geometry::Property;
using tev_geometry::PropertyType;

// write_property_block spells the same number as a literal under NO_DATA_VALUES; the two must
// change together, or readers would take missing entries for real values.
constexpr std::string_view kNoData = "-99999";

// The values of one vertex-aligned column in its masked storage (copied
// into that layout when the column has another), read row by row without
// a virtual call.
class ValueColumn {
public:
    // The type selects one of the three pointer and storage pairs, and write later switches on the
    // same type. The default branch expects Float32: for a type without a container of that kind
    // std::get in bind throws, so value_columns looks at the type first.
    explicit ValueColumn(const Property& p) : type_(p.type()) {
        switch (type_) {
        case PropertyType::Integer: bind(p, i64_, own_i64_); break;
        case PropertyType::Float64: bind(p, f64_, own_f64_); break;
        default: bind(p, f32_, own_f32_); break;
        }
    }

    // Needs kNumberRoom + 1 bytes at out, for the space and the longest number, and returns the
    // end of what it wrote. The row is not checked here; value_columns has matched the column
    // length to the point count.
    char* write(char* out, std::size_t row) const {
        *out++ = ' ';
        switch (type_) {
        case PropertyType::Integer:
            if (i64_->missing.get(row)) return put_no_data(out);
            return format_integer(out, i64_->values[row]);
        case PropertyType::Float64:
            if (f64_->missing.get(row)) return put_no_data(out);
            return format_double(out, f64_->values[row]);
        default:
            if (f32_->missing.get(row)) return put_no_data(out);
            return format_float(out, f32_->values[row]);
        }
    }

private:
    static char* put_no_data(char* out) {
        std::memcpy(out, kNoData.data(), kNoData.size());
        return out + kNoData.size();
    }

    // Points view at the column's masked storage if it has one, else at a copy kept in own. In the
    // first case the property must outlive this object. In the second the pointer leads into this
    // object itself, so moving or copying the object would leave the pointer on the old one.
    template <typename T>
    static void bind(const Property& p, const BufferedPropertyValues<T>*& view,
                     std::optional<BufferedPropertyValues<T>>& own) {
        const auto& column = std::get<tev_geometry::CachedPropertyContainer<T>>(p.data()).get();
        view = column.masked();
        if (view != nullptr) return;
        own.emplace();
        for (std::size_t i = 0; i < column.len(); ++i) own->push(column.get(i));
        view = &*own;
    }

    PropertyType type_;
    // After construction exactly one of these is set, the one that belongs to type_.
    const BufferedPropertyValues<std::int64_t>* i64_ = nullptr;
    const BufferedPropertyValues<double>* f64_ = nullptr;
    const BufferedPropertyValues<float>* f32_ = nullptr;
    std::optional<BufferedPropertyValues<std::int64_t>> own_i64_;
    std::optional<BufferedPropertyValues<double>> own_f64_;
    std::optional<BufferedPropertyValues<float>> own_f32_;
};

// The properties of a part must match those its object declared.
Result<std::vector<ValueColumn>> value_columns(const BufferedGeometry& object,
                                               std::span<const PropertyType> declared, std::uint64_t points) {
    auto own = detail::vertex_properties(object.metadata().properties, object.metadata().name, false);
    // Columns are paired by position, so count and types must agree one by one; names are not
    // compared.
    if (own.size() != declared.size()) {
        return tev_helper::failf("Part {} carries {} vertex properties, its object declares {}",
                                 object.metadata().name, own.size(), declared.size());
    }
    std::vector<ValueColumn> columns;
    // Reserving matters for more than speed: growth would move the elements, and a column with a
    // copy of its own points into itself. Moving the finished vector hands over its buffer and
    // leaves the elements in place.
    columns.reserve(own.size());
    for (std::size_t k = 0; k < own.size(); ++k) {
        const Property& p = *own[k];
        if (p.type() != declared[k]) {
            return tev_helper::failf("Part {} carries property {} of another type than its object declares",
                                     object.metadata().name, p.name());
        }
        if (p.type() != PropertyType::Integer && p.type() != PropertyType::Float64 &&
            p.type() != PropertyType::Float32) {
            tev_helper::invariant(false, "Non-float/non-int properties filtered when writing headers.");
        }
        // Equal lengths keep the row indices used by write_vertices in range.
        if (p.len() != points) GOCAD_TRY(detail::fail_count(p.name(), p.len(), points));
        columns.emplace_back(p);
    }
    return columns;
}

Result<void> write_vertices(OutputStream& out, std::span<const tev_geometry::Point> points,
                            const std::vector<ValueColumn>& columns, bool negate_z, std::uint64_t first_id) {
    const std::size_t n = points.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& p = points[i];
        // Three coordinates plus 32 bytes: 6 for the longer keyword, up to 20 for a 64-bit id and
        // 3 spaces make 29.
        auto room = out.prepare(3 * kNumberRoom + 32);
        if (!room) return std::unexpected(std::move(room.error()));
        char* q = *room;
        if (columns.empty()) {
            std::memcpy(q, "VRTX ", 5);
            q += 5;
        } else {
            std::memcpy(q, "PVRTX ", 6);
            q += 6;
        }
        q = format_unsigned(q, first_id + i);
        *q++ = ' ';
        q = format_double(q, p.x);
        *q++ = ' ';
        q = format_double(q, p.y);
        *q++ = ' ';
        // A time axis turns the sign: 3 becomes -3, and 0 becomes -0.
        q = format_double(q, negate_z ? -p.z : p.z);
        out.commit(static_cast<std::size_t>(q - *room));
        for (const auto& c : columns) {
            // Each column asks for its own room, so the number of columns needs no upper limit
            // here.
            auto r = out.prepare(kNumberRoom + 1);
            if (!r) return std::unexpected(std::move(r.error()));
            out.commit(static_cast<std::size_t>(c.write(*r, i) - *r));
        }
        GOCAD_TRY(out.put('\n'));
    }
    return {};
}

template <std::size_t N>
bool degenerate(const std::array<std::uint64_t, N>& v) {
    for (std::size_t a = 0; a < N; ++a) {
        for (std::size_t b = a + 1; b < N; ++b) {
            if (v[a] == v[b]) return true;
        }
    }
    return false;
}

template <typename P>
Result<void> write_primitives(OutputStream& out, std::string_view keyword, std::span<const P> primitives,
                              std::uint64_t points, std::uint64_t first_id) {
    for (const P& prim : primitives) {
        // Runs before the range check, so an element that repeats a vertex is dropped without its
        // indices being compared with the point count. The vertices it names stay in the file.
        if (degenerate(prim.vertices)) continue;
        // 22 bytes per vertex cover a space and the 20 digits of the largest 64-bit id; for TETRA
        // the sum is 5 + 4 * 22 + 2 = 95.
        auto room = out.prepare(keyword.size() + prim.vertices.size() * 22 + 2);
        if (!room) return std::unexpected(std::move(room.error()));
        char* q = *room;
        std::memcpy(q, keyword.data(), keyword.size());
        q += keyword.size();
        for (const std::uint64_t v : prim.vertices) {
            if (v >= points) {
                return tev_helper::failf("An element refers to point {} of {}", v, points);
            }
            *q++ = ' ';
            q = format_unsigned(q, first_id + v);
        }
        *q++ = '\n';
        out.commit(static_cast<std::size_t>(q - *room));
    }
    return {};
}

// Returns the first id after this mesh: with first_id 10 and 3 points the vertices are 10 to 12
// and the result is 13.
template <typename P>
Result<std::uint64_t> write_mesh(OutputStream& out, std::string_view section, std::string_view keyword,
                                 const BufferedGeometry& object, const tev_geometry::BufferedMesh<P>& mesh,
                                 std::span<const PropertyType> declared, std::uint64_t first_id) {
    GOCAD_TRY(detail::line(out, section));
    auto columns = value_columns(object, declared, mesh.points.size());
    if (!columns) return std::unexpected(std::move(columns.error()));
    GOCAD_TRY(write_vertices(out, mesh.points.span(), *columns, mesh.metadata.temporal_z_axis, first_id));
    GOCAD_TRY(write_primitives<P>(out, keyword, mesh.primitives.span(), mesh.points.size(), first_id));
    return first_id + mesh.points.size();
}

} // namespace

namespace detail {

// The result borrows from properties, which must outlive it, and keeps their order; value_columns
// relies on that order when it pairs columns with declared types.
std::vector<const Property*> vertex_properties(const tev_geometry::PropertyList& properties,
                                               std::string_view object_name, bool warn) {
    std::vector<const Property*> out;
    for (const auto& p : properties) {
        if (p.alignment == tev_geometry::MeshPropertyAlignment::Vertex) {
            out.push_back(&p);
        } else if (warn) {
            TEV_WARN(kTarget,
                     fmt::format("Property {} of {} belongs to primitives; GOCAD objects carry vertex values only, "
                                 "it is left out",
                                 p.name(), object_name),
                     tev_helper::log::field("desktop", true));
        }
    }
    return out;
}

Result<std::uint64_t> write_body(OutputStream& out, const BufferedGeometry& object,
                                 std::span<const PropertyType> declared, std::uint64_t first_id) {
    switch (object.kind()) {
    case GeometryKind::PointSet: {
        const auto& ps = *object.get_if<GeometryKind::PointSet>();
        GOCAD_TRY(line(out, "SUBVSET"));
        auto columns = value_columns(object, declared, ps.points.size());
        if (!columns) return std::unexpected(std::move(columns.error()));
        GOCAD_TRY(write_vertices(out, ps.points, *columns, ps.metadata.temporal_z_axis, first_id));
        return first_id + ps.points.size();
    }
    case GeometryKind::Tin:
        return write_mesh(out, "TFACE", "TRGL", object, *object.get_if<GeometryKind::Tin>(), declared, first_id);
    case GeometryKind::MultiLine:
        return write_mesh(out, "ILINE", "SEG", object, *object.get_if<GeometryKind::MultiLine>(), declared, first_id);
    case GeometryKind::Segy2D:
        return write_mesh(out, "ILINE", "SEG", object, *object.get_if<GeometryKind::Segy2D>(), declared, first_id);
    case GeometryKind::Tetrahedral:
        return write_mesh(out, "TVOLUME", "TETRA", object, *object.get_if<GeometryKind::Tetrahedral>(), declared,
                          first_id);
    default: break;
    }
    tev_helper::invariant(false, "a mesh kind reaches the mesh body");
    return first_id;
}

} // namespace detail

namespace mesh {

std::string value_text(const GocadValue& value) {
    char buf[kNumberRoom];
    char* end = buf;
    if (std::holds_alternative<std::monostate>(value)) return std::string(kNoData);
    if (const auto* i = std::get_if<std::int64_t>(&value)) end = format_integer(buf, *i);
    if (const auto* f = std::get_if<float>(&value)) end = format_float(buf, *f);
    if (const auto* d = std::get_if<double>(&value)) end = format_double(buf, *d);
    return std::string(buf, end);
}

// The text is gathered in memory and written once at the end, so a name that property_word refuses
// leaves nothing of the block in the stream.
Result<void> write_property_block(OutputStream& out, std::span<const Property* const> properties) {
    fmt::memory_buffer text;
    auto put = [&](std::string_view s) { text.append(s.data(), s.data() + s.size()); };
    put("PROPERTIES");
    for (const auto* p : properties) {
        auto word = detail::property_word(p->name());
        if (!word) return std::unexpected(std::move(word.error()));
        put(" ");
        put(*word);
    }
    // The storage line appears if at least one column is Integer, and then has a word for each
    // column: Float64, Integer, Float64 gives Float Short Float.
    bool all_float = true;
    for (const auto* p : properties) all_float = all_float && p->type() != PropertyType::Integer;
    if (!all_float) {
        put("\nPROP_STORAGE_TYPES");
        for (const auto* p : properties) put(p->type() == PropertyType::Integer ? " Short" : " Float");
    }
    put("\nESIZES");
    for (std::size_t i = 0; i < properties.size(); ++i) put(" 1");
    put("\nNO_DATA_VALUES");
    for (std::size_t i = 0; i < properties.size(); ++i) put(" -99999");
    put("\n\n");
    return out.write(std::string_view(text.data(), text.size()));
}

// Writes z as given, without the sign change write_vertices makes for a time axis.
Result<void> write_vertex(OutputStream& out, std::uint64_t id, double x, double y, double z,
                          std::span<const GocadValue> row) {
    fmt::memory_buffer text;
    fmt::format_to(std::back_inserter(text), "{} {} {} {} {}", row.empty() ? "VRTX" : "PVRTX", id, detail::Num{x},
                   detail::Num{y}, detail::Num{z});
    for (const auto& v : row) {
        text.push_back(' ');
        const std::string t = value_text(v);
        text.append(t.data(), t.data() + t.size());
    }
    text.push_back('\n');
    return out.write(std::string_view(text.data(), text.size()));
}

} // namespace mesh

} // namespace tev_writers::gocad
