/*
 * Writes a 3D Tiles tileset as JSON through a streaming writer, so keys appear in the order of the
 * calls and every begin needs its matching end. Tileset::serialize writes the asset block, the
 * optional schema and then the root tile, which walks its whole subtree. Each tile's bounding
 * volume goes through bounding_volume_box, which may reshape the box and then pads it, before it
 * is turned into the number layout of its kind. Percent-encoding of paths is a separate step: tile
 * serialization writes the content URI exactly as it is stored.
 */
#include <tev_writers/gltf/tiles3d/tileset.hpp>

#include <algorithm>
#include <cmath>

namespace tev_writers::gltf::tiles3d {

using tev_geometryhelper::Point;
using tev_geometryhelper::Vec3;

// The return after the switch covers values outside the enumerators, so a new enumerator without a
// case here would be written as SCALAR.
std::string_view element_type_name(ElementType t) {
    switch (t) {
    case ElementType::Scalar: return "SCALAR";
    case ElementType::Vec2: return "VEC2";
    case ElementType::Vec3: return "VEC3";
    case ElementType::Vec4: return "VEC4";
    case ElementType::String: return "STRING";
    case ElementType::Boolean: return "BOOLEAN";
    }
    return "SCALAR";
}

// The enum value is the index into the table, so the names must stay in the order of the
// ComponentType enumerators. There is no range check: only values 0 to 9 are valid.
std::string_view component_type_name(ComponentType t) {
    static constexpr std::string_view kNames[] = {"INT8",  "UINT8",  "INT16", "UINT16",  "INT32",
                                                  "UINT32", "INT64", "UINT64", "FLOAT32", "FLOAT64"};
    return kNames[static_cast<std::size_t>(t)];
}

namespace {

// Serves both as the threshold for treating a component or dot product as zero and as the padding
// added to boxes, so a change affects both. It is absolute, not scaled by the size of the box.
constexpr double kBoxTolerance = 2.220446049250313e-12;
constexpr double kDegreesToRadians = 0.017453292519943295;

// NaN fails both comparisons and so counts as outside the tolerance.
bool within_tolerance(double v) { return v > -kBoxTolerance && v < kBoxTolerance; }

// Returns the axis-aligned box around all corners, with u along x, v along y and w along z. For
// origin (0,0,0) and edges (1,1,0), (-1,1,0), (0,0,1), the result has origin (-1,0,0) and edge
// lengths 2, 2 and 1.
BoundingBox hull_of_corners(const BoundingBox& box) {
    const auto corners = box.vertices();
    Point lo = corners[0], hi = corners[0];
    for (const auto& c : corners) {
        lo = Point{std::fmin(lo.x, c.x), std::fmin(lo.y, c.y), std::fmin(lo.z, c.z)};
        hi = Point{std::fmax(hi.x, c.x), std::fmax(hi.y, c.y), std::fmax(hi.z, c.z)};
    }
    return BoundingBox{lo, Vec3{hi.x - lo.x, 0, 0}, Vec3{0, hi.y - lo.y, 0}, Vec3{0, 0, hi.z - lo.z}};
}


// Moves the origin back along each edge and lengthens the edge at both
// ends; an edge of (near) zero length stays as it is.
BoundingBox grown(BoundingBox box, double margin) {
    constexpr double kZero = 2.220446049250313e-16;
    for (Vec3* e : {&box.u, &box.v, &box.w}) {
        // Skipping such an edge also avoids dividing by a zero length below, which would put NaN
        // into the origin and the edge. A flat box therefore stays flat.
        if (std::fabs(e->u) < kZero && std::fabs(e->v) < kZero && std::fabs(e->w) < kZero) continue;
        const double len = std::sqrt(dot(*e, *e));
        // Taken before the edge is changed, since both the origin shift and the new edge depend on
        // the old direction. An edge from 0 to 10 with margin 1 becomes one from -1 to 11.
        const Vec3 unit{e->u / len, e->v / len, e->w / len};
        box.o = Point{box.o.x - margin * unit.u, box.o.y - margin * unit.v, box.o.z - margin * unit.w};
        *e = Vec3{e->u + 2 * margin * unit.u, e->v + 2 * margin * unit.v, e->w + 2 * margin * unit.w};
    }
    return box;
}

void write_numbers(tev_helper::JsonTextWriter& out, std::initializer_list<double> values) {
    out.begin_array();
    for (double v : values) out.number(v);
    out.end_array();
}

double wrapped_longitude(double lon) {
    // Values from -180 to 180 pass unchanged, so 180 does not turn into -180. NaN and infinities
    // are also returned as they are.
    if (!(std::abs(lon) > 180.0) || !std::isfinite(lon)) return lon;
    // fmod keeps the sign of its first argument, hence the correction below. 190 gives 370, then
    // 10, then -170; -190 gives -10, which becomes 350 and then 170.
    const double w = std::fmod(lon + 180.0, 360.0);
    return (w < 0 ? w + 360.0 : w) - 180.0;
}

void write_volume(tev_helper::JsonTextWriter& out, const BoundingVolume& volume) {
    out.begin_object();
    if (const auto* b = std::get_if<BoxVolume>(&volume)) {
        const auto n = bounding_volume_box(b->box, BoxForm::Box);
        // The sum of the three edges leads from the origin to the opposite corner, so half of it
        // leads to the centre. The output is the centre followed by three half-edges: leaving the
        // padding aside, a box at the origin with edges 4, 2 and 6 has centre (2,1,3) and half
        // lengths 2, 1 and 3.
        const Vec3 s{n.u.u + n.v.u + n.w.u, n.u.v + n.v.v + n.w.v, n.u.w + n.v.w + n.w.w};
        out.key("box");
        write_numbers(out, {n.o.x + s.u / 2, n.o.y + s.v / 2, n.o.z + s.w / 2, n.u.u / 2, n.u.v / 2, n.u.w / 2,
                            n.v.u / 2, n.v.v / 2, n.v.w / 2, n.w.u / 2, n.w.v / 2, n.w.w / 2});
    } else if (const auto* r = std::get_if<RegionVolume>(&volume)) {
        // Here x and y are longitude and latitude in degrees and are converted to radians, while z
        // is a height and is written unscaled. The order is west, south, east, north, lowest
        // height, highest height.
        const auto n = bounding_volume_box(r->box, BoxForm::Region);
        const double sx = n.u.u + n.v.u + n.w.u, sy = n.u.v + n.v.v + n.w.v, sz = n.u.w + n.v.w + n.w.w;
        out.key("region");
        // Longitudes in [-180°, 180°] (a grid on 0–360° longitudes comes
        // out of its system beyond 180°); a region across the antimeridian
        // has its east less than its west, as 3D Tiles reads it.
        write_numbers(out, {wrapped_longitude(n.o.x) * kDegreesToRadians, n.o.y * kDegreesToRadians,
                            wrapped_longitude(n.o.x + sx) * kDegreesToRadians, (n.o.y + sy) * kDegreesToRadians, n.o.z,
                            n.o.z + sz});
    } else {
        // Spheres are written without padding. std::get throws if the variant holds anything else,
        // so a new kind of volume needs its own branch above.
        const auto& s = std::get<SphereVolume>(volume);
        out.key("sphere");
        write_numbers(out, {s.centre[0], s.centre[1], s.centre[2], s.radius});
    }
    out.end_object();
}

void write_value(tev_helper::JsonTextWriter& out, const MetadataValue& value) {
    std::visit(
        [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            // The types are matched exactly, with no conversion between bool, integer and double.
            // Whatever is not listed falls to the last branch, which needs a range of values
            // convertible to double.
            if constexpr (std::is_same_v<V, std::monostate>) {
                out.null();
            } else if constexpr (std::is_same_v<V, std::int64_t>) {
                out.integer(v);
            } else if constexpr (std::is_same_v<V, double>) {
                out.number(v);
            } else if constexpr (std::is_same_v<V, std::string>) {
                out.string(v);
            } else if constexpr (std::is_same_v<V, bool>) {
                out.boolean(v);
            } else {
                out.begin_array();
                for (double c : v) out.number(c);
                out.end_array();
            }
        },
        value);
}

} // namespace

// The padding is added on each call, so passing a result back in grows it again. write_volume
// calls this itself and expects the unpadded box.
BoundingBox bounding_volume_box(const BoundingBox& box, BoxForm form) {
    BoundingBox out = box;
    if (form == BoxForm::Region) {
        // A region stores only extents along the axes, so all six off-axis components must be near
        // zero for the box to be kept; otherwise its axis-aligned hull takes its place.
        const bool aligned = within_tolerance(box.u.v) && within_tolerance(box.u.w) && within_tolerance(box.v.u) &&
                             within_tolerance(box.v.w) && within_tolerance(box.w.u) && within_tolerance(box.w.v);
        if (!aligned) out = hull_of_corners(box);
    } else {
        const bool right_angled =
            within_tolerance(dot(box.u, box.v)) && within_tolerance(dot(box.v, box.w)) && within_tolerance(dot(box.u, box.w));
        if (right_angled) out = hull_of_corners(box);
    }
    return grown(out, kBoxTolerance);
}

// Works byte by byte, so a UTF-8 character becomes one escape per byte. Slashes stay as
// separators. A percent sign is escaped too, so the input must not be encoded already: "a b" gives
// "a%20b", and encoding that again gives "a%2520b".
std::string uri_from_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        // Where char is signed, bytes from 0x80 up would be negative and c >> 4 would index
        // outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The order is depth first: a root A with children B and C gives open A, open B, close B, open C,
// close C, close A.
void Tile::serialize(tev_helper::JsonTextWriter& out) const {
    // Children are written from an explicit stack, so a deep tree never
    // deepens the call stack.
    struct Frame {
        // Points into the tile tree, which must not change while it is being written.
        const Tile* tile;
        std::size_t next_child;
    };
    std::vector<Frame> stack;
    auto open = [&out, &stack](const Tile& t) {
        out.begin_object();
        if (t.name) {
            out.key("extras");
            out.begin_object();
            out.key("name");
            out.string(*t.name);
            out.end_object();
        }
        if (t.metadata) {
            out.key("metadata");
            out.begin_object();
            out.key("class");
            out.string(t.metadata->class_name);
            out.key("properties");
            out.begin_object();
            for (const auto& [k, v] : t.metadata->properties) {
                out.key(k);
                write_value(out, v);
            }
            out.end_object();
            out.end_object();
        }
        if (t.refine) {
            out.key("refine");
            out.string(*t.refine == Refine::Add ? "ADD" : "REPLACE");
        }
        if (t.transform) {
            out.key("transform");
            out.begin_array();
            for (double v : *t.transform) out.number(v);
            out.end_array();
        }
        out.key("geometricError");
        out.number(t.geometric_error);
        out.key("boundingVolume");
        write_volume(out, t.bounding_volume);
        // An empty list writes no "children" key at all. close tests the same condition, and the
        // two must agree or the array is left unbalanced.
        if (!t.children.empty()) {
            out.key("children");
            out.begin_array();
        }
        stack.push_back(Frame{&t, 0});
    };
    // Writes what follows the children, so these keys come after the whole subtree in the output.
    auto close = [&out](const Tile& t) {
        if (!t.children.empty()) out.end_array();
        if (t.viewer_request_volume) {
            out.key("viewerRequestVolume");
            write_volume(out, *t.viewer_request_volume);
        }
        if (t.content_uri) {
            out.key("content");
            out.begin_object();
            out.key("uri");
            out.string(*t.content_uri);
            out.end_object();
        }
        out.end_object();
    };
    open(*this);
    while (!stack.empty()) {
        auto& top = stack.back();
        if (top.next_child < top.tile->children.size()) {
            // The index advances before open is called, because open pushes onto the stack and may
            // reallocate it, leaving top dangling. child stays valid, as it refers to the tree and
            // not to the stack.
            const Tile& child = top.tile->children[top.next_child++];
            open(child);
            continue;
        }
        // The pointer is copied out first because pop_back destroys the frame that top refers to.
        const Tile* done = top.tile;
        stack.pop_back();
        close(*done);
    }
}

tev_helper::Result<void> Tileset::serialize(tev_helper::JsonTextWriter& out) const {
    out.begin_object();
    out.key("asset");
    out.begin_object();
    out.key("version");
    out.string(asset_version);
    out.end_object();
    out.key("geometricError");
    out.number(geometric_error);
    if (schema) {
        out.key("schema");
        out.begin_object();
        out.key("classes");
        out.begin_object();
        for (const auto& [class_name, cls] : schema->classes) {
            out.key(class_name);
            out.begin_object();
            out.key("properties");
            out.begin_object();
            for (const auto& [property_name, p] : cls.properties) {
                out.key(property_name);
                out.begin_object();
                out.key("type");
                out.string(element_type_name(p.element_type));
                // A component type set on a string or boolean property is ignored, not written.
                const bool numeric = p.element_type != ElementType::String && p.element_type != ElementType::Boolean;
                if (numeric && p.component_type) {
                    out.key("componentType");
                    out.string(component_type_name(*p.component_type));
                }
                if (p.name) {
                    out.key("name");
                    out.string(*p.name);
                }
                if (p.description) {
                    out.key("description");
                    out.string(*p.description);
                }
                out.end_object();
            }
            out.end_object();
            out.end_object();
        }
        out.end_object();
        out.end_object();
    }
    out.key("root");
    root.serialize(out);
    out.end_object();
    // The result of finish is the only status the caller receives; nothing is checked along the
    // way.
    return out.finish();
}

} // namespace tev_writers::gltf::tiles3d
