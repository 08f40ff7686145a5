/*
 * Turns property columns into colours through a ColorMapping and attaches the resulting RGBA bytes
 * to a geometry. A column is dispatched on its PropertyType to a lazy ColorStream, which yields
 * one colour per row, or a fixed number per trace for segy data, and colors_to_rgba8 drains such a
 * stream into bytes. color_geometry runs the whole path for one named property; on a TIN it first
 * calls split_by_property_value, because the lookup by name refuses columns aligned to primitives.
 * Streams keep a pointer or reference to the mapping, so the mapping must outlive them.
 */
#include <cmath>

#include <fmt/format.h>

#include "tev_geometry/color/shared_color_funcs.hpp"
#include "tev_geometry/error.hpp"
#include "tev_helper/log.hpp"

namespace tev_geometry::color {

namespace log = tev_helper::log;
using tev_helper::invariant;

namespace {
constexpr std::string_view kTarget = "tev_geometry::color::shared_color_funcs";

// The message and the type go to the log only; the returned error is a bare PropertyTypeMismatch
// without them.
std::unexpected<tev_helper::Error> refuse(const char* message, PropertyType t) {
    TEV_WARN(kTarget, message, log::field("tpe", display(t)));
    return geometry_fail(geometry_error::PropertyTypeMismatch{});
}

// A stream over a column's rows with a row → colour function.
template <typename V, typename F>
class RowColorStream final : public ColorStream {
public:
    RowColorStream(CachedPropertyContainer<V> column, F f)
        : column_(std::move(column)), rows_(column_.get().iter()), f_(std::move(f)) {}
    std::optional<Color> next() override {
        Row<V> row{};
        if (!rows_->next(row)) return std::nullopt;
        return f_(row);
    }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
        return {rows_->remaining(), rows_->remaining()};
    }

private:
    // Must stay declared before rows_: members initialise in declaration order, and the iterator
    // is made from this stored column, since the constructor argument has been moved from by then.
    CachedPropertyContainer<V> column_;
    std::unique_ptr<RowIter<V>> rows_;
    F f_;
};

template <typename V, typename F>
std::unique_ptr<ColorStream> stream_of(const PropertyData& d, F f) {
    // std::get throws when V is not the alternative held, so callers pick V from type_of(d) first.
    return std::make_unique<RowColorStream<V, F>>(std::get<CachedPropertyContainer<V>>(d), std::move(f));
}

// Yields exactly n_ colours for each row, whatever the length of its trace: a longer trace is cut
// at n_, and a shorter or missing one is filled up with the nodata colour. Consumers can therefore
// treat the output as a grid with n_ colours per row.
class SegyStream final : public ColorStream {
public:
    SegyStream(const ColorMapping& map, CachedPropertyContainer<std::vector<float>> column, std::size_t n, bool trim)
        : map_(map), column_(std::move(column)), rows_(column_.get().iter()), n_(n), trim_(trim),
          continuous_(map.intervals().has_value()) {}

    std::optional<Color> next() override {
        // A loop rather than a single test, because with n_ of 0 a filled row is still empty; the
        // rows are then used up one after another until fill_row reports the end.
        while (pos_ >= row_.size()) {
            if (!fill_row()) return std::nullopt;
        }
        return row_[pos_++];
    }
    std::pair<std::size_t, std::optional<std::size_t>> size_hint() const override {
        // Rows not yet read plus the rest of the current one: with 2 rows left, n_ = 100 and 30
        // colours already taken, this is 2 * 100 + 70 = 270.
        const std::size_t left = rows_->remaining() * n_ + (row_.size() - pos_);
        return {left, left};
    }

private:
    bool fill_row() {
        const std::vector<float>* trace = nullptr;
        if (!rows_->next(trace)) return false;
        row_.assign(n_, map_.nodata_color());
        pos_ = 0;
        if (trace == nullptr) return true;
        const auto& t = *trace;
        std::size_t lead = 0;
        std::size_t end = t.size();
        // Only zeros at the two ends are trimmed. For {0, 0, 1.5, 0, 2, 0} lead becomes 2 and end
        // 5, so the zero at index 3 is coloured as a value while indices 0, 1 and 5 keep nodata.
        // In an all-zero trace lead meets end and nothing is coloured.
        if (trim_) {
            while (lead < t.size() && t[lead] == 0.0F) ++lead;
            while (end > lead && t[end - 1] == 0.0F) --end;
        }
        // Samples keep their own index after trimming; they are not shifted to the start of the
        // row.
        for (std::size_t i = lead; i < end && i < n_; ++i) {
            const double x = t[i];
            row_[i] = continuous_ ? map_.interpolate_color(x) : map_.discrete_color_of_value(x);
        }
        return true;
    }

    const ColorMapping& map_;
    CachedPropertyContainer<std::vector<float>> column_;
    std::unique_ptr<RowIter<std::vector<float>>> rows_;
    std::size_t n_;
    bool trim_;
    bool continuous_;
    std::vector<Color> row_;
    std::size_t pos_ = 0;
};

} // namespace

// A mapping with intervals is continuous and takes numeric columns only; one without them is
// discrete and also takes Bool and String. Absent values get the nodata colour in both cases.
// Errors come back here, before a stream exists, so a stream never has to report one.
tev_helper::Result<std::unique_ptr<ColorStream>> colors_for_property(const ColorMapping& map, const PropertyData& d) {
    const bool continuous = map.intervals().has_value();
    const ColorMapping* m = &map;
    const PropertyType t = type_of(d);
    if (continuous) {
        switch (t) {
        case PropertyType::Integer:
            return stream_of<std::int64_t>(d, [m](const std::optional<std::int64_t>& v) {
                return v ? m->interpolate_color(static_cast<double>(*v)) : m->nodata_color();
            });
        case PropertyType::Float64:
            return stream_of<double>(d, [m](const std::optional<double>& v) {
                return v ? m->interpolate_color(*v) : m->nodata_color();
            });
        case PropertyType::Float32:
            return stream_of<float>(d, [m](const std::optional<float>& v) {
                return v ? m->interpolate_color(*v) : m->nodata_color();
            });
        default: return refuse("Invalid property type for discrete colormap", t);
        }
    }
    switch (t) {
    case PropertyType::Integer:
        // Discrete integers are looked up by their decimal text, so 42 is matched as "42", while
        // floats below are looked up by value.
        return stream_of<std::int64_t>(d, [m](const std::optional<std::int64_t>& v) {
            return v ? m->discrete_color_of_string(fmt::format("{}", *v)) : m->nodata_color();
        });
    case PropertyType::Float64:
        return stream_of<double>(d, [m](const std::optional<double>& v) {
            return v ? m->discrete_color_of_value(*v) : m->nodata_color();
        });
    case PropertyType::Float32:
        return stream_of<float>(d, [m](const std::optional<float>& v) {
            return v ? m->discrete_color_of_value(*v) : m->nodata_color();
        });
    case PropertyType::Bool:
        return stream_of<bool>(d, [m](const std::optional<bool>& v) {
            return v ? m->discrete_color_of_string(*v ? "true" : "false") : m->nodata_color();
        });
    case PropertyType::String:
        return stream_of<std::string>(d, [m](const std::optional<std::string_view>& v) {
            return v ? m->discrete_color_of_string(*v) : m->nodata_color();
        });
    default: return refuse("Invalid property type for discrete colormap", t);
    }
}

tev_helper::Result<std::unique_ptr<ColorStream>> segy_colors_for_property(const ColorMapping& map,
                                                                          const PropertyData& column,
                                                                          std::size_t samples, bool trim) {
    if (type_of(column) != PropertyType::VecFloat32) {
        return refuse("Invalid property type for segy colorizing", type_of(column));
    }
    return std::unique_ptr<ColorStream>(std::make_unique<SegyStream>(
        map, std::get<CachedPropertyContainer<std::vector<float>>>(column), samples, trim));
}

namespace {
// The first property with the name decides: if it is aligned to primitives the search ends in a
// mismatch, even if a later one has the same name. The pointer returned is borrowed, so the list
// must outlive its use.
tev_helper::Result<const PropertyData*> find_vertex(const PropertyList& props, std::string_view name) {
    for (const auto& p : props) {
        if (p.name() != name) continue;
        if (p.alignment == MeshPropertyAlignment::Primitive) {
            return geometry_fail(geometry_error::PropertyTypeMismatch{});
        }
        return &p.data();
    }
    return geometry_fail(geometry_error::PropertyNotFound{});
}
} // namespace

tev_helper::Result<const PropertyData*> vertex_property_by_name(const BufferedGeometry& geometry, std::string_view name) {
    return find_vertex(geometry.properties(), name);
}

tev_helper::Result<std::unique_ptr<ColorStream>> colors_for_named_property(const ColorMapping& map,
                                                                           const PropertyList& properties,
                                                                           std::string_view name) {
    auto d = find_vertex(properties, name);
    if (!d) return std::unexpected(d.error());
    return colors_for_property(map, **d);
}

std::vector<std::array<std::uint8_t, 4>> colors_to_rgba8(ColorStream& stream) {
    auto byte = [](float c) -> std::uint8_t {
        const float v = c * 255.0F;
        // Written as a negated comparison so that NaN also ends up as 0. Both bounds are tested
        // before the cast because converting an out-of-range float to an integer is undefined. The
        // cast truncates: 0.5 gives 127.5 and then 127.
        if (!(v > 0.0F)) return 0;
        if (v >= 255.0F) return 255;
        return static_cast<std::uint8_t>(v);
    };
    std::vector<std::array<std::uint8_t, 4>> out;
    out.reserve(stream.size_hint().first);
    while (auto c = stream.next()) out.push_back({byte(c->r), byte(c->g), byte(c->b), byte(c->a)});
    return out;
}

tev_helper::Result<ColoredGeometry> color_geometry(BufferedGeometry geometry, const Colormap* map,
                                                   std::optional<std::string> name) {
    // Runs before the checks on map and name, so a TIN is split even when no colours are asked
    // for. Colouring needs it first: the split may add points, and there must be one colour for
    // each final point.
    if (auto* tin = geometry.get_if<GeometryKind::Tin>()) {
        *tin = buffered_geometry::mesh::split_by_property_value(std::move(*tin));
    }
    const GeometryKind k = geometry.kind();
    if (map == nullptr || !name || (k != GeometryKind::PointSet && k != GeometryKind::Tin && k != GeometryKind::MultiLine)) {
        return ColoredGeometry{std::move(geometry), std::nullopt};
    }
    auto column = vertex_property_by_name(geometry, *name);
    if (!column) return std::unexpected(column.error());
    auto stream = colors_for_property(*map, **column);
    if (!stream) return std::unexpected(stream.error());
    // The stream is drained while geometry is still in place, since column points into it; only
    // afterwards is geometry moved into the result.
    auto bytes = colors_to_rgba8(**stream);
    return ColoredGeometry{std::move(geometry), std::move(bytes)};
}

} // namespace tev_geometry::color

namespace tev_geometry::buffered_geometry::mesh {

using tev_helper::invariant;

// Rebuilds the mesh with all properties on vertices. A vertex shared by triangles with different
// values is duplicated, one copy per distinct set of values: if triangles with values 1, 1 and 2
// meet at a point, it becomes two points. Points used by no triangle are dropped. A mesh without
// primitive properties is returned unchanged.
TinMesh split_by_property_value(TinMesh mesh) {
    const PropertyList& old = mesh.metadata.properties;
    bool any_primitive = false;
    for (const auto& p : old) any_primitive = any_primitive || p.alignment == MeshPropertyAlignment::Primitive;
    if (!any_primitive) return mesh;

    TinMesh out = TinMesh::new_empty(mesh.metadata.name, mesh.metadata.origin, empty_like_as_vertex(old),
                                     mesh.metadata.attributes, mesh.metadata.temporal_z_axis);
    PropertyList& fresh = out.metadata.properties;
    // For each old vertex, the indices of the new points made from it so far; only these are
    // candidates for reuse, so separate old points at equal positions are never merged.
    std::vector<std::vector<std::uint64_t>> made(mesh.points.size());
    std::vector<std::optional<PropertyValue>> reference(old.size());
    out.reserve_primitives(mesh.primitives.size());
    for (std::size_t k = 0; k < mesh.primitives.size(); ++k) {
        Triangle tri = mesh.primitives[k];
        for (auto& v : tri.vertices) {
            invariant(v < made.size(), "triangle vertex inside the point list");
            for (std::size_t i = 0; i < old.size(); ++i) {
                // A triangle's property is read at the triangle's row k, a vertex property at the
                // old vertex index.
                const std::size_t row = old[i].alignment == MeshPropertyAlignment::Primitive ? k : v;
                reference[i] = value_at_checked(old[i].data(), row);
                invariant(reference[i].has_value(), "We are inside of the geometry bounds");
            }
            std::optional<std::uint64_t> found;
            const std::size_t cols = std::min(old.size(), fresh.size());
            for (auto cand : made[v]) {
                bool same = true;
                for (std::size_t i = 0; i < cols && same; ++i) {
                    same = values_equal(value_at_checked(fresh[i].data(), cand), reference[i]);
                }
                if (same) {
                    found = cand;
                    break;
                }
            }
            if (!found) {
                found = out.push_point(mesh.points[v]);
                made[v].push_back(*found);
                // Each new point gets one value in every column, which keeps column lengths equal
                // to the point count. Columns are paired by index, so fresh must keep the order of
                // old.
                for (std::size_t i = 0; i < fresh.size(); ++i) {
                    auto r = fresh[i].raw.push_value(*reference[i]);
                    invariant(r.has_value(), "Types must match here");
                }
            }
            // Has to come last: v is a reference into the triangle, and the steps above still need
            // the old index.
            v = *found;
        }
        out.push_element(tri);
    }
    return out;
}

} // namespace tev_geometry::buffered_geometry::mesh
