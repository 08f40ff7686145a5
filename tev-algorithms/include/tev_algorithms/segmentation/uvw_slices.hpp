#pragma once

// U/v/w slices: a grid cut into layers one cell thick (xy at constant w,
// xz at constant v, yz at constant u), each a triangle mesh of the
// layer's skin carrying the grid's properties and a line mesh of the face
// outlines. A generator makes them in steps sized by a fixed memory budget.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tev_algorithms/segmentation/common.hpp"
#include "tev_geometry/color.hpp"
#include "tev_geometry/geometry.hpp"

namespace tev_algorithms::segmentation::uvw_slices {

using tev_geometry::BufferedSGrid;
using tev_geometry::BufferedVoxet;
using tev_geometry::Colormap;
using tev_geometry::LineMesh;
using tev_geometry::TinMesh;

struct UvwSlicesConfig {
    float maximal_free_ram_ratio = 0.0F;
    [[nodiscard]] std::string debug() const;
};

struct SliceBound {
    enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
    Kind kind = Kind::Unbounded;
    std::uint64_t value = 0;
    static SliceBound included(std::uint64_t v) { return {Kind::Included, v}; }
    static SliceBound excluded(std::uint64_t v) { return {Kind::Excluded, v}; }
    static SliceBound unbounded() { return {}; }
    friend bool operator==(const SliceBound&, const SliceBound&) = default;
};
struct SliceRange {
    SliceBound start;
    SliceBound end;
    [[nodiscard]] bool contains(std::int64_t x) const;
    // First slice number of the range (saturating).
    [[nodiscard]] std::uint64_t first() const;
    friend bool operator==(const SliceRange&, const SliceRange&) = default;
};
// Slice numbers count cells from the grid's first cell along the axis
// (0 is the cell at the lower bound), as the generator's sweeps do.
struct UvwSliceOptions {
    SliceRange xy_range;
    SliceRange xz_range;
    SliceRange yz_range;
    [[nodiscard]] std::string debug() const;
    friend bool operator==(const UvwSliceOptions&, const UvwSliceOptions&) = default;
};

struct SliceBatch {
    std::vector<TinMesh> xy_faces;
    std::vector<LineMesh> xy_lines;
    std::vector<TinMesh> xz_faces;
    std::vector<LineMesh> xz_lines;
    std::vector<TinMesh> yz_faces;
    std::vector<LineMesh> yz_lines;
};

// The memory one step may plan for at a ratio of 1: a fixed figure, not
// the machine's free memory, so that the same grid and ratio always give
// the same steps. Tests may lower it.
inline constexpr std::uint64_t kDefaultSliceRamBudget = 4ULL << 30;
void set_slice_ram_budget(std::uint64_t bytes);
[[nodiscard]] std::uint64_t slice_ram_budget();
// Bytes planned per cell of a slice.
inline constexpr std::uint64_t kBytesPerSliceCell = 1200;
// ⌊budget × clamp(ratio, 0, 1)⌋ / 1200; NaN counts as 0.
[[nodiscard]] std::uint64_t overall_cell_limit(float ratio);

struct SliceSweep {
    std::uint64_t position = 0;
    std::uint64_t count = 0;
    std::uint64_t cells_per_slice = 0;
    friend bool operator==(const SliceSweep&, const SliceSweep&) = default;
};
struct SlicePlan {
    std::uint64_t xy_end = 0, xz_end = 0, yz_end = 0;
};
// The ranges of one step under the cell limit: at least one slice of the
// first unfinished kind, the rest of the limit for the next kinds. A kind
// with empty slices (no cells per slice) is taken whole.
[[nodiscard]] SlicePlan plan_step(const SliceSweep& xy, const SliceSweep& xz, const SliceSweep& yz,
                                  std::uint64_t cell_limit);

// One step's slices for explicit ranges.
tev_helper::Result<SliceBatch> generate_slices(const BufferedSGrid& grid, const Colormap& colormap,
                                               const UvwSliceOptions& options);
tev_helper::Result<SliceBatch> generate_slices(const BufferedVoxet& grid, const Colormap& colormap,
                                               const UvwSliceOptions& options);

// Makes the slices step by step: xy first, then xz, then yz. The grid must
// outlive the generator and stay unchanged.
class SliceGenerator {
public:
    SliceGenerator(std::variant<const BufferedSGrid*, const BufferedVoxet*> grid, Colormap colormap,
                   std::array<SliceSweep, 3> sweeps, float ratio)
        : grid_(grid), colormap_(std::move(colormap)), sweeps_(sweeps), ratio_(ratio) {}
    // The next batch, or none when every yz slice is done.
    std::optional<tev_helper::Result<SliceBatch>> next();
    [[nodiscard]] const std::array<SliceSweep, 3>& sweeps() const { return sweeps_; }

private:
    std::variant<const BufferedSGrid*, const BufferedVoxet*> grid_;
    Colormap colormap_;
    std::array<SliceSweep, 3> sweeps_;
    float ratio_;
};

// A structured grid with point-aligned properties cannot be sliced
// (InvalidSGridPropertyOutputType).
tev_helper::Result<SliceGenerator> convert_to_meshes(const BufferedSGrid& grid, Colormap colormap,
                                                     UvwSlicesConfig config);
tev_helper::Result<SliceGenerator> convert_to_meshes(const BufferedVoxet& grid, Colormap colormap,
                                                     UvwSlicesConfig config);

} // namespace tev_algorithms::segmentation::uvw_slices
