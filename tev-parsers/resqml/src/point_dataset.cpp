/*
 * Turns the forms in which RESQML gives points (explicit coordinates, lattices, z values over a
 * lattice, parameters along lines) into one numbered sequence. PointDataset reports count and
 * shape and, through read_points, builds a PointAccessor that yields points singly or in blocks.
 * Sizes are checked while the accessor is built, so later reads need only a bounds check. The
 * accessor tells the forms apart by its members: lines_ filled means parametric, axes_ filled
 * means a lattice, neither means explicit coordinates. Single and block reads share one window of
 * array values, so reading changes the accessor's state.
 */
#include "tev_parsers/resqml/point_dataset.hpp"

#include <algorithm>
#include <limits>

#include "tev_helper/log.hpp"
#include "tev_helper/memory_budget.hpp"

namespace tev_parsers::resqml {
namespace point_dataset_detail {

constexpr std::string_view kPointTarget = "tev_parsers::resqml::point_dataset";
constexpr const char* kThreeOffsets = "Standalone Point3dLatticeArray should have 3 offsets.";

tev_helper::Result<std::uint64_t> checked_product(std::uint64_t a, std::uint64_t b) {
    // Tests by division before multiplying, because an unsigned product would wrap silently. With
    // b = 4, any a above a quarter of the 64-bit maximum is refused; b = 0 is let through and
    // gives 0.
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) {
        return tev_helper::fail("The lattice has more nodes than can be counted");
    }
    return a * b;
}

// Counts gaps between nodes, not nodes: callers that want nodes add one.
tev_helper::Result<std::uint64_t> spacing_count(const LatticeOffset& offset, ArrayFiles& files) {
    return offset.spacing.len(files);
}

tev_helper::Result<LatticeAxis> make_axis(const LatticeOffset& offset, ArrayFiles& files) {
    auto count = spacing_count(offset, files);
    if (!count) return std::unexpected(std::move(count).error());
    // The largest count would wrap to 0 nodes when one is added, and the node number is later
    // divided by axis.nodes.
    if (*count == std::numeric_limits<std::uint64_t>::max()) return tev_helper::fail("Lattice spacing count overflows");
    LatticeAxis axis;
    axis.step = offset.offset;
    axis.nodes = *count + 1;
    auto values = offset.spacing.read_f64(files, *count);
    if (!values) return std::unexpected(std::move(values).error());
    // Equal spacings need no table, so an axis of any declared length costs no memory. Callers
    // also use constant_spacing as proof that the axis is regular.
    if (values->is_constant()) {
        axis.constant_spacing = *values->at(0);
        return axis;
    }
    // prefix[n] is the summed spacing from node 0 to node n, with prefix[0] left at 0 by resize.
    // Spacings 10, 20, 5 give 0, 10, 30, 35: four nodes from three gaps.
    axis.prefix.resize(static_cast<std::size_t>(axis.nodes));
    double sum = 0;
    for (std::uint64_t n = 0; n < *count; ++n) {
        sum += *values->at(n);
        axis.prefix[static_cast<std::size_t>(n + 1)] = sum;
    }
    return axis;
}

// Returns the axes slowest first whatever order the document used. PointAccessor depends on this,
// as it splits node numbers from the last axis backwards.
tev_helper::Result<std::vector<LatticeAxis>> make_axes(std::span<const LatticeOffset> offsets, ArrayFiles& files,
                                                       LatticeOrder order) {
    std::vector<LatticeAxis> axes;
    for (const auto& offset : offsets) {
        auto axis = make_axis(offset, files);
        if (!axis) return std::unexpected(std::move(axis).error());
        axes.push_back(std::move(*axis));
    }
    if (order == LatticeOrder::FastestFirst) std::reverse(axes.begin(), axes.end());
    return axes;
}

// Multiplies spacing count plus one over the offsets: spacings 2, 3 and 4 make 3 · 4 · 5 = 60
// nodes. No offsets at all make 1.
tev_helper::Result<std::uint64_t> node_product(std::span<const LatticeOffset> offsets, ArrayFiles& files) {
    std::uint64_t n = 1;
    for (const auto& offset : offsets) {
        auto count = spacing_count(offset, files);
        if (!count) return std::unexpected(std::move(count).error());
        if (*count == std::numeric_limits<std::uint64_t>::max()) return tev_helper::fail("Lattice spacing count overflows");
        auto next = checked_product(n, *count + 1);
        if (!next) return std::unexpected(std::move(next).error());
        n = *next;
    }
    return n;
}

} // namespace point_dataset_detail


// Finds the lattice that z values stand on. It is either given in place or borrowed from a
// Grid2dRepresentation, whose own points must then be a lattice; a grid made of z values itself is
// refused, so references are followed one step and cannot run in a circle. The result is a copy
// that does not depend on the store.
tev_helper::Result<SupportingLattice> resolve_supporting_lattice(
    const std::variant<SupportingLattice, SupportingNodeIndices>& supporting, const ObjectStore& store) {
    if (const auto* own = std::get_if<SupportingLattice>(&supporting)) return *own;
    const auto& ref = std::get<SupportingNodeIndices>(supporting).supporting_representation;
    const auto id = tev_helper::to_string(ref.uuid);
    auto found = store.lookup(ref.uuid);
    if (!found) return std::unexpected(std::move(found).error());
    const auto* object = *found;
    // The lookup can succeed and still hold null, so failure and absence are tested separately.
    if (object == nullptr) return tev_helper::failf("Malformed dataset, object not found for \"{}\".", id);
    if (object->object.kind != ResqmlKind::Grid2dRepresentation) {
        return tev_helper::failf("Malformed dataset. Expected `Grid2dRepresentation` at \"{}\".", id);
    }
    const Record* patch = object->object.record->record("Grid2dPatch");
    const Record* geometry = patch ? patch->record("Geometry") : nullptr;
    const PointDataset* points = geometry ? geometry->get<PointDataset>("Points") : nullptr;
    const auto* lattice = points ? std::get_if<LatticePoints>(&points->form) : nullptr;
    if (lattice == nullptr) {
        return tev_helper::failf("Malformed dataset. Expected Point3dLatticeArray in representation at \"{}\".", id);
    }
    return SupportingLattice{lattice->origin, lattice->offsets};
}

// Finds the axis order from the counts alone. For 4 slow and 6 fast nodes, spacings (3, 5) are
// slowest first, (5, 3) fastest first, and (5, 5) fit neither and fail.
tev_helper::Result<LatticeOrder> lattice_order(std::uint64_t spacing0, std::uint64_t spacing1, std::uint64_t slowest,
                                               std::uint64_t fastest, const Uuid& owner) {
    // The test for zero nodes keeps nodes - 1 from wrapping round to a huge count that a spacing
    // could match.
    const auto fits = [](std::uint64_t spacing, std::uint64_t nodes) { return nodes > 0 && spacing == nodes - 1; };
    // Tested first, so where both axes have equally many nodes, and either order fits, slowest
    // first wins without a warning.
    if (fits(spacing0, slowest) && fits(spacing1, fastest)) return LatticeOrder::SlowestFirst;
    if (fits(spacing0, fastest) && fits(spacing1, slowest)) {
        TEV_WARN(point_dataset_detail::kPointTarget, "lattice offsets given fastest first",
                 tev_helper::log::Field{"uuid", tev_helper::to_string(owner)});
        return LatticeOrder::FastestFirst;
    }
    return tev_helper::failf("Lattice of {}: spacing counts {}, {} fit neither axis order of {} × {}",
                             tev_helper::to_string(owner), spacing0, spacing1, slowest, fastest);
}

// Tells whether the number of points rests on a declaration and not on the length of a stored
// array. Such a count can be far larger than the file, so its size proves nothing about the data
// behind it.
bool PointDataset::implicit_count() const {
    const auto constant = [](const Dataset& d) { return std::holds_alternative<ConstantArray>(d.content); };
    if (std::holds_alternative<LatticePoints>(form)) return true;
    if (const auto* h = std::get_if<Hdf5Points>(&form)) return constant(h->coordinates);
    if (const auto* z = std::get_if<ZValuePoints>(&form)) return constant(z->z_values);
    return constant(std::get<ParametricPoints>(form).parameters);
}

// Works from lengths and reads no coordinates. What is counted differs by form: explicit
// coordinates are divided by three, z values and line parameters count one per point, and a
// lattice multiplies its nodes.
tev_helper::Result<std::uint64_t> PointDataset::point_count(ArrayFiles& files, const ObjectStore& store) const {
    using namespace point_dataset_detail;
    if (const auto* h = std::get_if<Hdf5Points>(&form)) {
        auto n = h->coordinates.len(files);
        if (!n) return n;
        // A remainder means the last point is incomplete; 10 values are refused, not rounded down
        // to 3 points.
        if (*n % 3 != 0) return tev_helper::failf("Point coordinates hold {} values, not three per point", *n);
        return *n / 3;
    }
    if (const auto* z = std::get_if<ZValuePoints>(&form)) {
        (void)store;
        return z->z_values.len(files);
    }
    if (const auto* l = std::get_if<LatticePoints>(&form)) return node_product(l->offsets, files);
    return std::get<ParametricPoints>(form).parameters.len(files);
}

// Gives extents as the document states them, which differ in meaning by form: an array's own
// dimensions, or a lattice's spacing counts, which are one less than its nodes along each axis.
tev_helper::Result<std::vector<std::uint64_t>> PointDataset::shape(ArrayFiles& files, const ObjectStore& store) const {
    using namespace point_dataset_detail;
    const auto extents_of = [&](const Dataset& d) -> tev_helper::Result<std::vector<std::uint64_t>> {
        // A constant has no layout, so its count stands as a single extent.
        if (const auto* c = std::get_if<ConstantArray>(&d.content)) return std::vector<std::uint64_t>{c->count};
        auto dataset = files.open(std::get<Hdf5Dataset>(d.content));
        if (!dataset) return std::unexpected(std::move(dataset).error());
        // Extents the file does not store are refused before any layout
        // is taken from them.
        if (auto n = tev_hdf5::checked_element_count(*dataset); !n) return std::unexpected(std::move(n).error());
        return dataset->extents();
    };
    const auto counts = [&](std::span<const LatticeOffset> offsets) -> tev_helper::Result<std::vector<std::uint64_t>> {
        std::vector<std::uint64_t> out;
        for (const auto& o : offsets) {
            auto n = spacing_count(o, files);
            if (!n) return std::unexpected(std::move(n).error());
            out.push_back(*n);
        }
        return out;
    };
    if (const auto* h = std::get_if<Hdf5Points>(&form)) return extents_of(h->coordinates);
    if (const auto* p = std::get_if<ParametricPoints>(&form)) return extents_of(p->parameters);
    if (const auto* l = std::get_if<LatticePoints>(&form)) {
        if (l->offsets.size() < 3) return tev_helper::fail(kThreeOffsets);
        return counts(std::span(l->offsets).first(3));
    }
    const auto& z = std::get<ZValuePoints>(form);
    auto lattice = resolve_supporting_lattice(z.supporting, store);
    if (!lattice) return std::unexpected(std::move(lattice).error());
    if (lattice->offsets.size() < 2) {
        return tev_helper::failf("A supporting lattice has {} offsets, 2 are needed", lattice->offsets.size());
    }
    auto out = counts(std::span(lattice->offsets).first(2));
    if (!out) return out;
    auto n = z.z_values.len(files);
    if (!n) return std::unexpected(std::move(n).error());
    // Two spacing counts are followed by the number of z values: a lattice of 5 by 4 nodes with a
    // value at each gives {4, 3, 20}.
    out->push_back(*n);
    return out;
}

// Checks the data and prepares access; array values of coordinates, z or parameters are left in
// the file until a point is asked for, while lattice spacings and line control points are read
// now. The order argument matters only to the forms with a lattice.
tev_helper::Result<PointAccessor> PointDataset::read_points(ArrayFiles& files, const ObjectStore& store,
                                                            LatticeOrder order) const {
    using namespace point_dataset_detail;
    PointAccessor out;
    // Sets exactly one source for PointAccessor::value: constant_ for a constant, array_ for a
    // stored array. The caller passes how many values its points need.
    const auto take_values = [&](const Dataset& d, std::uint64_t values) -> tev_helper::Result<void> {
        if (std::holds_alternative<ConstantArray>(d.content)) {
            auto c = d.read_f64(files, values);
            if (!c) return std::unexpected(std::move(c).error());
            out.constant_ = std::move(*c);
            return {};
        }
        auto dataset = files.open(std::get<Hdf5Dataset>(d.content));
        if (!dataset) return std::unexpected(std::move(dataset).error());
        auto n = tev_hdf5::checked_element_count(*dataset);
        if (!n) return std::unexpected(std::move(n).error());
        // An exact match is demanded, since a shorter array would run out during reading and a
        // longer one would hint at a different layout.
        if (*n != values) {
            return tev_helper::failf("Array {} holds {} values, {} are needed",
                                     std::get<Hdf5Dataset>(d.content).path_in_hdf_file, *n, values);
        }
        // The array is charged before the accessor takes it over, so one that does not fit is
        // refused before any of its values are read.
        if (auto fits = files.charge(*dataset, *n, sizeof(double)); !fits) return std::unexpected(std::move(fits).error());
        out.array_ = std::make_unique<tev_hdf5::Dataset>(std::move(*dataset));
        return {};
    };
    if (const auto* h = std::get_if<Hdf5Points>(&form)) {
        auto n = point_count(files, store);
        if (!n) return std::unexpected(std::move(n).error());
        out.count_ = *n;
        if (auto r = take_values(h->coordinates, *n * 3); !r) return std::unexpected(r.error());
        return out;
    }
    if (const auto* l = std::get_if<LatticePoints>(&form)) {
        if (l->offsets.size() < 3) return tev_helper::fail(kThreeOffsets);
        // Counting comes before make_axes, so a node total that overflows is refused before the
        // spacing tables are built.
        auto n = node_product(std::span(l->offsets).first(3), files);
        if (!n) return std::unexpected(std::move(n).error());
        auto axes = make_axes(std::span(l->offsets).first(3), files, order);
        if (!axes) return std::unexpected(std::move(axes).error());
        out.count_ = *n;
        out.origin_ = l->origin;
        out.axes_ = std::move(*axes);
        return out;
    }
    if (const auto* z = std::get_if<ZValuePoints>(&form)) {
        auto lattice = resolve_supporting_lattice(z->supporting, store);
        if (!lattice) return std::unexpected(std::move(lattice).error());
        if (lattice->offsets.size() < 2) {
            return tev_helper::failf("A supporting lattice has {} offsets, 2 are needed", lattice->offsets.size());
        }
        const auto two = std::span<const LatticeOffset>(lattice->offsets).first(2);
        auto n = node_product(two, files);
        if (!n) return std::unexpected(std::move(n).error());
        auto axes = make_axes(two, files, order);
        if (!axes) return std::unexpected(std::move(axes).error());
        out.count_ = *n;
        out.origin_ = lattice->origin;
        out.axes_ = std::move(*axes);
        // From here on the lattice supplies x and y only; z comes from the value of the same node
        // number, and the z of origin and steps is ignored.
        out.z_from_values_ = true;
        if (auto r = take_values(z->z_values, *n); !r) return std::unexpected(r.error());
        return out;
    }
    // Points on parametric lines of two knots, each linear between its two
    // control points: node n at its line's parameter n (a row of
    // Parameters per node layer).
    const auto& parametric = std::get<ParametricPoints>(form);
    const Record& lines = *parametric.lines;
    const auto* knots = lines.get<std::int64_t>("KnotCount");
    if (!knots || *knots != 2) return tev_helper::fail("Unsupported knot_count (not 2)");
    const auto* kinds_array = lines.get<Dataset>("LineKindIndices");
    const Record* cpp_record = lines.record("ControlPointParameters");
    const Record* cp_record = lines.record("ControlPoints");
    const auto* cpp_array = cpp_record ? cpp_record->get<Dataset>("Values") : nullptr;
    const auto* cp_array = cp_record ? cp_record->get<Dataset>("Coordinates") : nullptr;
    if (!kinds_array || !cpp_array || !cp_array) return tev_helper::fail("missing field `ParametricLines`");
    auto line_count = kinds_array->len(files);
    if (!line_count) return std::unexpected(std::move(line_count).error());
    // A stored array is bounded by its file, but a constant can declare any number of lines with a
    // few characters. The budget is therefore tested before lines_ is sized from that number.
    if (std::holds_alternative<ConstantArray>(kinds_array->content)) {
        auto fits = tev_helper::check_memory_budget("Parametric lines", *line_count, "lines", sizeof(PointAccessor::Line));
        if (!fits) return std::unexpected(std::move(fits).error());
    }
    auto kinds = kinds_array->read_i64(files, *line_count);
    if (!kinds) return std::unexpected(std::move(kinds).error());
    // Two parameters and two points of three coordinates per line, hence 2 and 6 values for each.
    auto cpp = cpp_array->read_f64(files, *line_count * 2);
    if (!cpp) return std::unexpected(std::move(cpp).error());
    auto cp = cp_array->read_f64(files, *line_count * 6);
    if (!cp) return std::unexpected(std::move(cp).error());
    auto n = parametric.parameters.len(files);
    if (!n) return std::unexpected(std::move(n).error());
    // Zero lines must fail here: it would divide by zero, and an empty lines_ would make the
    // accessor treat the parameters as explicit coordinates. With 12 lines, 48 parameters make 4
    // node layers.
    if (*line_count == 0 || *n % *line_count != 0) {
        return tev_helper::failf("Parameters hold {} values, not a row for each of {} lines", *n, *line_count);
    }
    const std::uint64_t L = *line_count;
    out.lines_.resize(static_cast<std::size_t>(L));
    for (std::uint64_t l = 0; l < L; ++l) {
        const std::int64_t kind = *kinds->at(l);
        auto& line = out.lines_[static_cast<std::size_t>(l)];
        if (kind == -1) continue;  // no geometry: nodes without coordinates
        if (kind == 0) return tev_helper::fail("Unsupported line kind index: Vertical");
        if (kind < -1 || kind > 5) return tev_helper::failf("Invalid Line Kind Index: {}", kind);
        // The kinds from 2 to 5 are known but not handled, which the message keeps apart from
        // numbers out of range. Only kind 1 goes on to the control points.
        if (kind != 1) return tev_helper::failf("Unsupported line kind index: {}", kind);
        // Control points and their parameters: knot 0 of every line, then
        // knot 1 ((2, lines, 3) and (2, lines)).
        line.defined = true;
        // With L = 2 and l = 1, point a is values 3 to 5 and point b values 9 to 11; their
        // parameters are values 1 and 3.
        line.a = Point3d{*cp->at(3 * l), *cp->at(3 * l + 1), *cp->at(3 * l + 2)};
        line.b = Point3d{*cp->at(3 * (L + l)), *cp->at(3 * (L + l) + 1), *cp->at(3 * (L + l) + 2)};
        line.ta = *cpp->at(l);
        line.tb = *cpp->at(L + l);
    }
    out.count_ = *n;
    if (auto r = take_values(parametric.parameters, *n); !r) return std::unexpected(r.error());
    return out;
}

// Defined here, where tev_hdf5::Dataset is a complete type, as destroying the unique_ptr in array_
// requires.
PointAccessor::~PointAccessor() = default;

// Serves value i from a window over the array and refills it, starting at i, on a miss. Reading
// upwards is therefore cheap, while jumping backwards costs a new read each time the window is
// left. The index must lie within the array; operator() ensures that with its check against
// count_.
tev_helper::Result<double> PointAccessor::value(std::uint64_t i) {
    if (constant_) return *constant_->at(0);
    // The first comparison guards the second: for i below window_first_ the unsigned difference
    // would wrap. After a failed read the window is empty, so any index misses and is read again.
    if (i < window_first_ || i - window_first_ >= window_.size()) {
        const std::uint64_t total = *array_->element_count();
        // Cut at the end of the array, so the last window may be shorter than a slab.
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(tev_hdf5::kSlabBytes / sizeof(double), total - i));
        window_.resize(n);
        if (auto r = array_->read_range(i, std::span<double>(window_)); !r) {
            window_.clear();
            return std::unexpected(r.error());
        }
        window_first_ = i;
    }
    return window_[static_cast<std::size_t>(i - window_first_)];
}

// Returns one point by node number, in the coordinates the document stores, before any CRS
// transform.
tev_helper::Result<Point3d> PointAccessor::operator()(std::uint64_t flat) {
    if (flat >= count_) return tev_helper::fail("Out of bound point access");
    if (!lines_.empty()) {
        const auto& line = lines_[static_cast<std::size_t>(flat % lines_.size())];
        constexpr double nan = std::numeric_limits<double>::quiet_NaN();
        if (!line.defined) return Point3d{nan, nan, nan};
        auto t = value(flat);
        if (!t) return std::unexpected(std::move(t).error());
        // Parameter ta lands on a and tb on b: with ta = 1000 and tb = 2000, t = 1250 gives f =
        // 0.25. Values outside the range extend the line and are not clamped. Equal parameters
        // would divide by zero, so the point falls on a.
        const double f = line.tb == line.ta ? 0.0 : (*t - line.ta) / (line.tb - line.ta);
        return Point3d{line.a.x + f * (line.b.x - line.a.x), line.a.y + f * (line.b.y - line.a.y),
                       line.a.z + f * (line.b.z - line.a.z)};
    }
    if (axes_.empty()) {
        Point3d p;
        auto x = value(flat * 3);
        if (!x) return std::unexpected(std::move(x).error());
        auto y = value(flat * 3 + 1);
        if (!y) return std::unexpected(std::move(y).error());
        auto z = value(flat * 3 + 2);
        if (!z) return std::unexpected(std::move(z).error());
        p.x = *x;
        p.y = *y;
        p.z = *z;
        return p;
    }
    Point3d p = origin_;
    std::uint64_t rest = flat;
    // Peels off indices from the fastest axis, which is the last. With 3, 4 and 5 nodes, number 47
    // gives 2, then 1, then 2, as 2·20 + 1·5 + 2 = 47. The countdown form stops properly with an
    // unsigned d.
    for (std::size_t d = axes_.size(); d-- > 0;) {
        const auto& axis = axes_[d];
        const std::uint64_t i = rest % axis.nodes;
        rest /= axis.nodes;
        const double t = axis.distance(i);
        p.x += t * axis.step.x;
        p.y += t * axis.step.y;
        if (!z_from_values_) p.z += t * axis.step.z;
    }
    if (z_from_values_) {
        auto z = value(flat);
        if (!z) return std::unexpected(std::move(z).error());
        p.z = *z;
    }
    return p;
}

// Fills out with consecutive points equal to what operator() gives for each number, but with one
// array read for the block where coordinates or z values are stored. On an error, the content of
// out is not to be used.
tev_helper::Result<void> PointAccessor::read(std::uint64_t first, std::span<Point3d> out) {
    // Written as a subtraction because first + out.size() could wrap; the first comparison keeps
    // that subtraction from going below zero. An empty span right at the end is allowed.
    if (first > count_ || out.size() > count_ - first) return tev_helper::fail("Out of bound point access");
    if (out.empty()) return {};
    if (!lines_.empty()) {
        for (std::size_t n = 0; n < out.size(); ++n) {
            auto p = (*this)(first + n);
            if (!p) return std::unexpected(std::move(p).error());
            out[n] = *p;
        }
        return {};
    }
    if (axes_.empty()) {
        if (constant_) {
            const double c = *constant_->at(0);
            std::fill(out.begin(), out.end(), Point3d{c, c, c});
            return {};
        }
        // Explicit coordinates: the block is one window.
        window_.resize(out.size() * 3);
        if (auto r = array_->read_range(first * 3, std::span<double>(window_)); !r) {
            window_.clear();
            return std::unexpected(r.error());
        }
        // The window counts array values, not points: a block from point 100 starts at value 300.
        // Keeping this in step lets a later single read use the same window.
        window_first_ = first * 3;
        for (std::size_t n = 0; n < out.size(); ++n) out[n] = Point3d{window_[3 * n], window_[3 * n + 1], window_[3 * n + 2]};
        return {};
    }
    // A lattice: the node indices of `first` once, then counted up, the
    // fastest axis last; each point sums its axes as operator() does. Its z
    // values, when an array holds them, are the block's window.
    const double* zs = nullptr;
    if (z_from_values_ && !constant_) {
        window_.resize(out.size());
        if (auto r = array_->read_range(first, std::span<double>(window_)); !r) {
            window_.clear();
            return std::unexpected(r.error());
        }
        window_first_ = first;
        // Points into window_, so nothing in the loop below may resize it; a call to value() there
        // could leave this pointer dangling.
        zs = window_.data();
    }
    const std::size_t axes = axes_.size();
    // Sized by the number of axes, three for a full lattice and two under z values.
    std::vector<std::uint64_t> index(axes);
    std::uint64_t rest = first;
    for (std::size_t d = axes; d-- > 0;) {
        index[d] = rest % axes_[d].nodes;
        rest /= axes_[d].nodes;
    }
    for (std::size_t n = 0; n < out.size(); ++n) {
        Point3d p = origin_;
        for (std::size_t d = axes; d-- > 0;) {
            const auto& axis = axes_[d];
            const double t = axis.distance(index[d]);
            p.x += t * axis.step.x;
            p.y += t * axis.step.y;
            if (!z_from_values_) p.z += t * axis.step.z;
        }
        if (zs) {
            p.z = zs[n];
        } else if (z_from_values_) {
            // A constant z has no array to read, so zs stayed null and the one value serves every
            // node.
            p.z = *constant_->at(0);
        }
        out[n] = p;
        // Counts up like an odometer: the fastest index advances and, when it reaches its node
        // count, returns to 0 and carries to the next slower axis. With 2 and 3 nodes, (0, 2) is
        // followed by (1, 0). After the very last node all indices return to 0, but no point is
        // built from them.
        for (std::size_t d = axes; d-- > 0;) {
            if (++index[d] < axes_[d].nodes) break;
            index[d] = 0;
        }
    }
    return {};
}

} // namespace tev_parsers::resqml
