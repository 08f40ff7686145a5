#pragma once

// Where the points of a patch lie: explicit coordinates, a lattice, or z
// values over a 2-D lattice. Points are found by flat row-major index;
// lattice offsets are taken slowest first (a 2-D lattice: offset 0 along J,
// offset 1 along I), as the writers of these files store them.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "tev_helper/error.hpp"
#include "tev_parsers/resqml/dataset.hpp"
#include "tev_parsers/resqml/epc.hpp"
#include "tev_parsers/resqml/records.hpp"

namespace tev_parsers::resqml {

// The order of a lattice's offsets: slowest first as written, or fastest
// first (a file that stores them the other way round).
enum class LatticeOrder : std::uint8_t { SlowestFirst, FastestFirst };

// The lattice a z-value array lies on: its own, or the one of the
// Grid2dRepresentation it names ("Malformed dataset, object not found for
// \"{uuid}\".", "Malformed dataset. Expected `Grid2dRepresentation` at
// \"{uuid}\".", "Malformed dataset. Expected Point3dLatticeArray in
// representation at \"{uuid}\".").
tev_helper::Result<SupportingLattice> resolve_supporting_lattice(
    const std::variant<SupportingLattice, SupportingNodeIndices>& supporting, const ObjectStore& store);

// The order in which the spacing counts of a 2-D lattice fit a grid of
// `slowest` × `fastest` nodes: slowest first, else fastest first (with the
// warning "lattice offsets given fastest first"), else "Lattice of {uuid}:
// spacing counts {}, {} fit neither axis order of {} × {}".
tev_helper::Result<LatticeOrder> lattice_order(std::uint64_t spacing0, std::uint64_t spacing1, std::uint64_t slowest,
                                               std::uint64_t fastest, const Uuid& owner);

// One lattice axis: its step vector and the distance of every node from
// the origin in steps, summed once when the accessor is built.
struct LatticeAxis {
    Point3d step;
    std::uint64_t nodes = 1;
    std::optional<double> constant_spacing;  // a constant spacing is never expanded
    std::vector<double> prefix;              // prefix[n] = spacing(0) + ... + spacing(n - 1)

    [[nodiscard]] double distance(std::uint64_t n) const {
        return constant_spacing ? *constant_spacing * static_cast<double>(n) : prefix[static_cast<std::size_t>(n)];
    }
};

// The point at a flat index. Explicit coordinates are read in 1 MiB
// windows, so visiting the points in order holds one window at a time.
class PointAccessor {
public:
    PointAccessor() = default;
    PointAccessor(PointAccessor&&) noexcept = default;
    PointAccessor& operator=(PointAccessor&&) noexcept = default;
    ~PointAccessor();

    // "Out of bound point access" beyond the last point.
    tev_helper::Result<Point3d> operator()(std::uint64_t flat);
    // The points first, first + 1, ... into `out`, as operator() gives
    // them, without a call per point.
    tev_helper::Result<void> read(std::uint64_t first, std::span<Point3d> out);
    [[nodiscard]] std::uint64_t size() const { return count_; }
    // The lattice axes, slowest first (empty for explicit coordinates).
    [[nodiscard]] const std::vector<LatticeAxis>& axes() const { return axes_; }

private:
    // Value i of the array, through the window.
    tev_helper::Result<double> value(std::uint64_t i);

    friend struct PointDataset;
    friend struct PointAccessorBuilder;
    std::uint64_t count_ = 0;
    Point3d origin_;
    std::vector<LatticeAxis> axes_;
    bool z_from_values_ = false;
    std::unique_ptr<tev_hdf5::Dataset> array_;  // coordinates (3 per point), z values or line parameters
    // Points on parametric lines: per line its two control points (6
    // values) and their parameters (2), or none for a line without
    // geometry; node n lies on line n % lines_.
    struct Line {
        bool defined = false;
        Point3d a;
        Point3d b;
        double ta = 0;
        double tb = 1;
    };
    std::vector<Line> lines_;
    std::optional<ValueAccessor<double>> constant_;
    std::uint64_t window_first_ = 0;
    std::vector<double> window_;
};

} // namespace tev_parsers::resqml
