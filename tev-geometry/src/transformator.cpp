/*
 * Moves geometries from one coordinate system to another, either by a 3x4 matrix (CustomTransform)
 * or through GDAL (GdalTransformation). transform_geometry walks collections down to their leaves;
 * each leaf then has its points, or for grids its box corners and origin, run first through the
 * point step and then through the transformation. Point lists reach the transformation as separate
 * x, y and z blocks that are overwritten in place. A GDAL handle serves one call at a time,
 * borrowed from a locked pool that grows only when no idle handle is left. Errors come back as
 * results, and geometry handled before an error stays changed.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <cpl_error.h>
#include <ogr_srs_api.h>
#include <fmt/format.h>

#include "tev_geometry/transformator.hpp"

namespace tev_geometry {

using tev_geometryhelper::types::debug_float;
using tev_geometryhelper::types::debug_form;
using namespace transformator::srs;

namespace {

double component(const Point& p, Axis a) { return a == Axis::X ? p.x : a == Axis::Y ? p.y : p.z; }
double component(const Vec3& v, Axis a) { return a == Axis::X ? v.u : a == Axis::Y ? v.v : v.w; }
char letter(Axis a) { return a == Axis::X ? 'X' : a == Axis::Y ? 'Y' : 'Z'; }

} // namespace

// Builds one matrix row per output axis. Row i reads the input axis chosen for it, and that input
// axis also picks the origin, scale and translation components, so these are stated in input axes,
// not output ones. With x = Y and y = X, the output x is made from the input y with the y scale.
CustomTransform::CustomTransform(Point origin_, Vec3 translate_, Vec3 scale_, Axis x, Axis y, Axis z)
    : origin(origin_), translate(translate_), scale(scale_), x_axis_swap(x), y_axis_swap(y), z_axis_swap(z) {
    const Axis sel[3] = {x, y, z};
    for (int i = 0; i < 3; ++i) {
        const Axis s = sel[i];
        const auto col = static_cast<std::size_t>(s);
        const double sc = component(scale, s);
        const double o = component(origin, s);
        matrix[i] = {0.0, 0.0, 0.0, 0.0};
        matrix[i][col] = sc;
        // Scaling about the origin and then translating, out = o + sc * (in - o) + t, gathered
        // into one constant. With o = 10, sc = 2 and t = 5 the constant is -5, so an input of 12
        // gives 24 - 5 = 19, the same as 10 + 2 * 2 + 5.
        matrix[i][3] = (o - sc * o) + component(translate, s);
    }
    matrix[3] = {0.0, 0.0, 0.0, 1.0};
}

std::string CustomTransform::debug() const {
    std::string rows;
    for (const auto& r : matrix) {
        if (!rows.empty()) rows += ", ";
        rows += fmt::format("[{}, {}, {}, {}]", debug_float(r[0]), debug_float(r[1]), debug_float(r[2]),
                            debug_float(r[3]));
    }
    return fmt::format(
        "CustomTransform {{ origin: {}, translate: {}, scale: {}, x_axis_swap: {}, y_axis_swap: {}, z_axis_swap: {}, "
        "matrix: [{}] }}",
        debug_form(origin), debug_form(translate), debug_form(scale), letter(x_axis_swap), letter(y_axis_swap),
        letter(z_axis_swap), rows);
}

// Applies the upper three matrix rows in place; the fourth is constant and is not read. Lists of
// unequal length are no error here: only the points present in all three are changed.
tev_helper::Result<void> CustomTransform::transform_points(std::span<double> x, std::span<double> y,
                                                           std::span<double> z) const {
    const std::size_t n = std::min({x.size(), y.size(), z.size()});
    const auto& m = matrix;
    for (std::size_t i = 0; i < n; ++i) {
        // All three inputs are copied before any output is written, because with swapped axes a
        // later row may need a coordinate that an earlier row has already overwritten.
        const double a = x[i];
        const double b = y[i];
        const double c = z[i];
        x[i] = m[0][0] * a + m[0][1] * b + m[0][2] * c + m[0][3];
        y[i] = m[1][0] * a + m[1][1] * b + m[1][2] * c + m[1][3];
        z[i] = m[2][0] * a + m[2][1] * b + m[2][2] * c + m[2][3];
    }
    return {};
}

// Gives the inverse as another CustomTransform, so it is built from an origin, translation, scale
// and axis choice rather than by inverting the matrix. It exists only if each input axis is used
// exactly once and each scale is finite and not zero.
tev_helper::Result<std::shared_ptr<PointTransformation>> CustomTransform::inverse() const {
    const Axis sel[3] = {x_axis_swap, y_axis_swap, z_axis_swap};
    // Inverse selection: for each input axis the output axis that took it.
    std::optional<Axis> inv[3];
    // A repeated axis leaves a gap: the choice X, X, Z never fills the entry for Y, and the
    // permutation test below then fails.
    for (int i = 0; i < 3; ++i) inv[static_cast<int>(sel[i])] = static_cast<Axis>(i);
    bool permutation = inv[0] && inv[1] && inv[2];
    bool factors_ok = true;
    for (const Axis s : sel) {
        const double f = component(scale, s);
        factors_ok = factors_ok && std::isfinite(f) && f != 0.0;
    }
    if (!permutation || !factors_ok) return tev_helper::fail("CustomTransform cannot be inverted");
    double o2[3];
    double t2[3];
    double s2[3];
    for (int i = 0; i < 3; ++i) {
        const Axis s = sel[i];
        // Scaling back happens about the place the origin was moved to, and the translation is
        // undone afterwards. With o = 10, t = 5 and scale 2 the inverse has origin 15, translation
        // -5 and scale 0.5, so 19 becomes 15 + 0.5 * 4 - 5 = 12. The arrays are indexed by output
        // axis, since those are the inverse's input axes.
        o2[i] = component(origin, s) + component(translate, s);
        t2[i] = -component(translate, s);
        s2[i] = 1.0 / component(scale, s);
    }
    return std::shared_ptr<PointTransformation>(std::make_shared<CustomTransform>(
        Point{o2[0], o2[1], o2[2]}, Vec3{t2[0], t2[1], t2[2]}, Vec3{s2[0], s2[1], s2[2]}, *inv[0], *inv[1], *inv[2]));
}

// GDAL's transformations of one source and target, idle until a call takes
// one. A handle is only ever used by the call that took it.
struct GdalTransformation::HandlePool {
    std::mutex mutex;
    std::vector<OGRCoordinateTransformationH> idle;

    HandlePool() = default;
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;
    ~HandlePool() {
        for (auto* h : idle) OCTDestroyCoordinateTransformation(h);
    }
    // Returns null when no handle is idle, and the caller then creates one. The pool therefore
    // never holds more handles than were in use at the same time.
    OGRCoordinateTransformationH take() {
        std::lock_guard lock(mutex);
        if (idle.empty()) return nullptr;
        auto* h = idle.back();
        idle.pop_back();
        return h;
    }
    void give_back(OGRCoordinateTransformationH h) {
        std::lock_guard lock(mutex);
        try {
            // This runs from a destructor in transform_points, where an escaping exception would
            // end the program. If the list cannot grow, the handle is destroyed instead, and a
            // later call creates a new one.
            idle.push_back(h);
        } catch (...) {
            OCTDestroyCoordinateTransformation(h);
        }
    }
};

// Null means there is nothing to compare: a check needs both a PROJ text and a code in the record.
// transformation_from_definitions applies the same condition before it calls check_record.
std::shared_ptr<RecordCheck> record_check(const SrsDescription& record) {
    if (!record.proj4_param || record.code_value.empty()) return nullptr;
    auto out = std::make_shared<RecordCheck>();
    out->record = record;
    return out;
}

void GdalTransformation::check_record(SrsDescription record) {
    // A new RecordCheck brings a fresh once flag, so a record set here is compared again even if
    // an earlier one already was.
    record_ = std::make_shared<RecordCheck>();
    record_->record = std::move(record);
}

namespace {

// Metres per unit of a height of the system: its linear unit where it is a
// projected system of x and y alone (GDAL passes such a height through as
// it is), else 1 (a vertical axis or a geocentric system GDAL converts
// itself; a geographic system's heights are metres).
double height_unit(const GdalSpatialRefWrapper& ref) {
    return ref.with_locked([](const SpatialRef& r) {
        auto* h = static_cast<OGRSpatialReferenceH>(r.get());
        if (h == nullptr || OSRIsProjected(h) == 0 || OSRIsCompound(h) != 0 || OSRGetAxesCount(h) != 2) return 1.0;
        const double unit = OSRGetLinearUnits(h, nullptr);
        return std::isfinite(unit) && unit > 0.0 ? unit : 1.0;
    });
}

} // namespace

// The height units are read from the members, since the parameters have been moved from by then;
// source_ and target_ must stay declared ahead of the units in the class. With a temporal z axis
// both units are 1, because z is then no height.
GdalTransformation::GdalTransformation(GdalSpatialRefWrapper source, GdalSpatialRefWrapper target, bool temporal_z_axis)
    : source_(std::move(source)), target_(std::move(target)), temporal_z_axis_(temporal_z_axis),
      source_height_unit_(temporal_z_axis ? 1.0 : height_unit(source_)),
      target_height_unit_(temporal_z_axis ? 1.0 : height_unit(target_)), pool_(std::make_shared<HandlePool>()) {}

std::string GdalTransformation::debug() const {
    return fmt::format("GdalTransformation {{ source: {}, target: {}, temporal_z_axis: {} }}", source_.debug(),
                       target_.debug(), temporal_z_axis_);
}

tev_helper::Result<void> GdalTransformation::transform_points(std::span<double> x, std::span<double> y,
                                                              std::span<double> z) const {
    // Compares the record with its code at the first point of the first call that has one. This
    // has to come before the transformation, which overwrites x[0] and y[0] with target
    // coordinates. Concurrent calls wait in call_once until the comparison is done.
    if (record_ && !x.empty() && !y.empty()) {
        const double x0 = x[0];
        const double y0 = y[0];
        std::call_once(record_->once, [&] { transformator::srs::warn_when_record_disagrees(record_->record, x0, y0); });
    }
    // One empty list is enough to make the call a successful no-op, whatever the other lengths.
    // Past this point the lengths must agree, as GDAL gets bare pointers and a single count.
    if (x.empty() || y.empty() || z.empty()) return {};
    if (x.size() != y.size() || x.size() != z.size()) {
        return tev_helper::failf("Coordinate lists of different lengths ({}, {}, {}) cannot be transformed", x.size(),
                                 y.size(), z.size());
    }
    std::vector<double> zeros;
    std::span<double> zz = z;
    // A z that holds time must not reach GDAL as a height. GDAL gets zeros in its place and
    // whatever it writes there is dropped, so the caller's z stays untouched.
    if (temporal_z_axis_) {
        zeros.assign(z.size(), 0.0);
        zz = zeros;
    }
    OGRCoordinateTransformationH ct = pool_->take();
    if (ct == nullptr) {
        // One lock order everywhere: source first, then target.
        std::lock_guard source_lock(source_.mutex());
        std::lock_guard target_lock(target_.mutex());
        ct = OCTNewCoordinateTransformation(static_cast<OGRSpatialReferenceH>(source_.locked_ref().get()),
                                            static_cast<OGRSpatialReferenceH>(target_.locked_ref().get()));
        if (ct == nullptr) {
            return tev_helper::failf(
                "GDAL method 'OCTNewCoordinateTransformation' returned a NULL pointer. Error msg: '{}'",
                CPLGetLastErrorMsg());
        }
    }
    // Returns the handle on every way out, including the error return and exceptions. It is set up
    // only after the null test, so the pool never receives a null handle.
    struct GiveBack {
        HandlePool& pool;
        OGRCoordinateTransformationH ct;
        ~GiveBack() { pool.give_back(ct); }
    } give_back{*pool_, ct};
    // Brings heights to metres before GDAL and to the target's unit after it. From a system in
    // feet (0.3048) to one in metres, a height of 100 goes in as 30.48 and is left so; in the
    // other direction 30.48 is divided by 0.3048 and gives 100.
    if (source_height_unit_ != 1.0) {
        for (double& h : zz) h *= source_height_unit_;
    }
    // GDAL counts in int: larger lists go in parts.
    constexpr std::size_t kMaxCall = static_cast<std::size_t>(std::numeric_limits<int>::max());
    for (std::size_t start = 0; start < x.size(); start += kMaxCall) {
        const std::size_t n = std::min(kMaxCall, x.size() - start);
        if (OCTTransform(ct, static_cast<int>(n), x.data() + start, y.data() + start, zz.data() + start) == 0) {
            // The message is copied first, because GDAL keeps just the last error and the describe
            // calls below may replace it. The lists may be partly converted by now, so a caller
            // has to discard them after an error.
            const std::string message = CPLGetLastErrorMsg();
            std::string source;
            std::string target;
            {
                std::lock_guard source_lock(source_.mutex());
                source = source_.locked_ref().describe();
            }
            {
                std::lock_guard target_lock(target_.mutex());
                target = target_.locked_ref().describe();
            }
            return tev_helper::failf("Invalid coordinate range while transforming points from '{}' to '{}': '{}'",
                                     source, target, message);
        }
    }
    if (target_height_unit_ != 1.0) {
        for (double& h : zz) h /= target_height_unit_;
    }
    return {};
}

// Swaps source and target in a new object, which starts with an empty pool and no record check of
// its own.
tev_helper::Result<std::shared_ptr<PointTransformation>> GdalTransformation::inverse() const {
    GdalSpatialRefWrapper t = target_;
    GdalSpatialRefWrapper s = source_;
    return std::shared_ptr<PointTransformation>(
        std::make_shared<GdalTransformation>(std::move(t), std::move(s), temporal_z_axis_));
}

// Takes ownership of the target. The transformation works on clones of both systems, so the
// traditional or other settings of a later-used handle elsewhere are not tied to it.
tev_helper::Result<GdalTransformation> transformation_from_definitions(const SrsDescription& source, SpatialRef target,
                                                                       bool temporal_z_axis) {
    auto src = spatial_ref_from_definition(source);
    if (!src) return std::unexpected(src.error());  // `target` is released as it goes out of scope
    SpatialRef s(OSRClone(static_cast<OGRSpatialReferenceH>(src->get())));
    SpatialRef t(OSRClone(static_cast<OGRSpatialReferenceH>(target.get())));
    GdalTransformation out(GdalSpatialRefWrapper(std::move(s)), GdalSpatialRefWrapper(std::move(t)), temporal_z_axis);
    if (source.proj4_param && !source.code_value.empty()) out.check_record(source);
    return out;
}

tev_helper::Result<GeometryTransformation> GeometryTransformation::inverse() const {
    auto t = transformation->inverse();
    if (!t) return std::unexpected(t.error());
    return GeometryTransformation{*t, point_step->inverse()};
}

// The matrix is the whole change here, so the point step is an EmptyPass. The transform is copied,
// and the caller's object need not outlive the result.
GeometryTransformation new_transform_pass(const CustomTransform& t) {
    return GeometryTransformation{std::make_shared<CustomTransform>(t), std::make_shared<EmptyPass>()};
}

tev_helper::Result<void> transform_point_list(const PointTransformation& t, std::span<Point> points) {
    // In blocks, so the coordinate lists are a fixed few hundred KiB
    // whatever the count, and stay in the cache between the copy in, the
    // transformation and the copy out. Every transformation works point by
    // point, so the blocks give the same coordinates as one call.
    constexpr std::size_t kBlock = std::size_t{1} << 14;
    const std::size_t n = std::min(points.size(), kBlock);
    if (n == 0) return {};
    // The buffers start uninitialised, which is fine as the first m entries are filled before each
    // call and only those are passed on. A list of 40000 points runs as blocks of 16384, 16384 and
    // 7232.
    auto x = std::make_unique_for_overwrite<double[]>(n);
    auto y = std::make_unique_for_overwrite<double[]>(n);
    auto z = std::make_unique_for_overwrite<double[]>(n);
    for (std::size_t start = 0; start < points.size(); start += kBlock) {
        const std::size_t m = std::min(kBlock, points.size() - start);
        const std::span<Point> block = points.subspan(start, m);
        for (std::size_t i = 0; i < m; ++i) {
            x[i] = block[i].x;
            y[i] = block[i].y;
            z[i] = block[i].z;
        }
        // A failing block is not copied back, but the blocks before it already hold target
        // coordinates, so after an error the list may mix both systems.
        if (auto r = t.transform_points({x.get(), m}, {y.get(), m}, {z.get(), m}); !r) return r;
        for (std::size_t i = 0; i < m; ++i) block[i] = Point{x[i], y[i], z[i]};
    }
    return {};
}

namespace {

// The point step runs over the whole list before the transformation sees any of it; the
// transformation expects coordinates that have already passed that step.
tev_helper::Result<void> point_list_rule(const GeometryTransformation& t, std::span<Point> points) {
    for (auto& p : points) {
        if (auto r = t.point_step->transform_point(p.x, p.y, p.z); !r) return r;
    }
    return transform_point_list(*t.transformation, points);
}

tev_helper::Result<Point> transform_one(const GeometryTransformation& t, Point p) {
    if (auto r = t.point_step->transform_point(p.x, p.y, p.z); !r) return std::unexpected(r.error());
    if (auto r = transform_point_list(*t.transformation, std::span<Point>(&p, 1)); !r) return std::unexpected(r.error());
    return p;
}

// Refits a regular grid from four transformed points: a corner of its box and one point along each
// axis. The cells between follow linearly from the new axes, so a curved transformation is matched
// at those points and approximated elsewhere. The box must be taken before the origin is replaced,
// since it is computed from the old one.
tev_helper::Result<void> grid_rule(const GeometryTransformation& t, BufferedVoxet& g) {
    auto box = grid_bounding_box(g.bounds, g.orientation, g.metadata.origin, g.elevation);
    if (!box) return std::unexpected(box.error());
    auto origin = transform_one(t, g.metadata.origin);
    if (!origin) return std::unexpected(origin.error());
    g.metadata.origin = *origin;
    if (t.transformation->is_identity() && t.point_step->is_identity()) return {};
    const auto n = *g.bounds.extents();
    // Corners o, o+u, o+v, o+w; an axis without extent has a zero edge, so
    // it takes o + one step instead to keep its direction.
    const Vec3 dirs[3] = {g.orientation.u_direction, g.orientation.v_direction, g.orientation.w_direction};
    const Vec3 edges[3] = {box->u, box->v, box->w};
    std::vector<Point> pts{box->o};
    for (int k = 0; k < 3; ++k) pts.push_back(box->o + (n[k] == 0 ? dirs[k] : edges[k]));
    for (auto& p : pts) {
        if (auto r = t.point_step->transform_point(p.x, p.y, p.z); !r) return r;
    }
    if (auto r = transform_point_list(*t.transformation, pts); !r) return r;
    Vec3 out[3];
    for (int k = 0; k < 3; ++k) {
        const Vec3 d = pts[static_cast<std::size_t>(k) + 1] - pts[0];
        // A full edge is divided by its number of steps to give the step vector: an edge 500 long
        // after the transformation, with an extent of 10, gives 50 per step. For an extent of 0
        // the point was a single step away, so the difference is already the step and nothing is
        // divided by zero.
        out[k] = n[k] == 0 ? d : d * (1.0 / static_cast<double>(n[k]));
    }
    g.orientation = GridOrientation{out[0], out[1], out[2]};
    // The new axes are fitted to the box, so the origin is placed from the
    // box's corner too: transformed on its own, an origin that lies outside
    // the box (lower bounds other than 0) would move every cell by the
    // transformation's curvature over that distance. With lower bounds of 0
    // both are the same point.
    if (!g.elevation) {
        // Steps back from the corner to index 0 along the new axes. With a lower bound of 2 in x,
        // a u step of (50, 0, 0) and the corner at x = 1100, the origin lands at x = 1000. A grid
        // with an elevation skips this and keeps the origin transformed on its own above.
        const double a = static_cast<double>(g.bounds.lower.x);
        const double b = static_cast<double>(g.bounds.lower.y);
        const double c = static_cast<double>(g.bounds.lower.z);
        g.metadata.origin = Point{pts[0].x - (a * out[0].u + b * out[1].u + c * out[2].u),
                                  pts[0].y - (a * out[0].v + b * out[1].v + c * out[2].v),
                                  pts[0].z - (a * out[0].w + b * out[1].w + c * out[2].w)};
    }
    return {};
}

// The rule of one geometry that is not a collection.
tev_helper::Result<void> transform_leaf(const GeometryTransformation& t, BufferedGeometry& g) {
    switch (g.kind()) {
    case GeometryKind::PointSet: return point_list_rule(t, g.get_if<GeometryKind::PointSet>()->points);
    case GeometryKind::Tin: return point_list_rule(t, g.get_if<GeometryKind::Tin>()->points.mut());
    case GeometryKind::MultiLine: return point_list_rule(t, g.get_if<GeometryKind::MultiLine>()->points.mut());
    case GeometryKind::Tetrahedral: return point_list_rule(t, g.get_if<GeometryKind::Tetrahedral>()->points.mut());
    case GeometryKind::Segy2D: return point_list_rule(t, g.get_if<GeometryKind::Segy2D>()->points.mut());
    case GeometryKind::SGrid: {
        auto* s = g.get_if<GeometryKind::SGrid>();
        // Split nodes carry a position of their own beside the grid's points, and it must move
        // with them or the splits would stay in the old system. The destinations are copied to a
        // plain point list and written back by index, so the order of dest must match that of
        // nodes.
        if (!s->split_nodes.vec.empty()) {
            auto& nodes = s->split_nodes.vec.mut();
            std::vector<Point> dest;
            dest.reserve(nodes.size());
            for (const auto& n : nodes) dest.push_back(n.destination);
            if (auto r = point_list_rule(t, dest); !r) return r;
            for (std::size_t i = 0; i < nodes.size(); ++i) nodes[i].destination = dest[i];
        }
        return point_list_rule(t, s->points.mut());
    }
    case GeometryKind::Voxet: return grid_rule(t, *g.get_if<GeometryKind::Voxet>());
    case GeometryKind::ElevationGrid: return grid_rule(t, *g.get_if<GeometryKind::ElevationGrid>());
    case GeometryKind::Segy3D: return grid_rule(t, *g.get_if<GeometryKind::Segy3D>());
    default: break;
    }
    // Reached for a Profile or SubdividedGeometry, which transform_geometry unpacks before it gets
    // here, and for any new kind that has no case above.
    throw tev_helper::InvariantError("a collection is transformed part by part");
}

// Null marks a leaf. A new collection kind has to be added here, or it ends in the exception of
// transform_leaf.
std::vector<BufferedGeometry>* parts_of(BufferedGeometry& g) {
    if (auto* c = g.get_if<GeometryKind::Profile>()) return &c->parts;
    if (auto* c = g.get_if<GeometryKind::SubdividedGeometry>()) return &c->parts;
    return nullptr;
}

} // namespace

tev_helper::Result<void> transform_geometry(const GeometryTransformation& t, BufferedGeometry& g) {
    // Parts in order, nested collections from a list: nesting comes from
    // outside and may be deeper than the stack.
    std::vector<BufferedGeometry*> pending{&g};
    while (!pending.empty()) {
        BufferedGeometry* next = pending.back();
        pending.pop_back();
        if (auto* parts = parts_of(*next)) {
            // Pushed in reverse because the list is taken from its end: parts A, B, C go in as C,
            // B, A and come out as A, B, C. An error thus leaves the parts before the failing one
            // transformed.
            for (auto it = parts->rbegin(); it != parts->rend(); ++it) pending.push_back(&*it);
            continue;
        }
        if (auto r = transform_leaf(t, *next); !r) return r;
    }
    return {};
}

std::vector<Point> points_2d_to_3d(std::vector<std::array<double, 2>> points) {
    std::vector<Point> out;
    out.reserve(points.size());
    for (const auto& p : points) out.push_back(Point{p[0], p[1], 0.0});
    return out;
}

} // namespace tev_geometry
