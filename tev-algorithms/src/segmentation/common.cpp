/*
 * Gives structured and regular grids the same set of questions, such as flags, dead cells and
 * vertex positions, and turns accepted cell faces into triangles and line segments. Grid nodes and
 * cells are numbered with x running fastest, then y, then z. VertexMap finds vertices already made
 * for a direction and position, so that emit_quad() and emit_segment() can share them through
 * vertex_index_for(). Property columns are filled in the same pass as the geometry, which keeps
 * them in step with it.
 */
#include "tev_algorithms/segmentation/common.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tev_geometry/error.hpp"

namespace tev_algorithms::segmentation::common {

using tev_geometry::Triangle;
namespace sg = tev_geometry::buffered_geometry::s_grid;

// Bounds are half-open: lower -2 and upper 3 give 5. An empty or inverted axis gives 0, and
// subtracting as unsigned avoids signed overflow for bounds far apart.
std::array<std::uint64_t, 3> bound_extents(const GridBound& b) {
    auto d = [](std::int64_t lo, std::int64_t hi) -> std::uint64_t {
        return hi > lo ? static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo) : 0;
    };
    return {d(b.lower.x, b.upper.x), d(b.lower.y, b.upper.y), d(b.lower.z, b.upper.z)};
}

tev_helper::Result<void> SGridView::check() const {
    auto sizes = sg::checked_sizes(*grid_);
    if (!sizes) return std::unexpected(sizes.error());
    return {};
}

tev_helper::Result<void> VoxetView::check() const {
    if (grid_->bounds.node_bound()) return {};
    const auto& b = grid_->bounds;
    return tev_helper::fail(fmt::format(
        "Invalid regular grid: the cell bound upper ({}, {}, {}) leaves no room for the last node", b.upper.x,
        b.upper.y, b.upper.z));
}

tev_helper::Result<std::optional<std::vector<std::uint8_t>>> SGridView::dead_cells() const {
    auto mask = sg::dead_cells(*grid_);
    if (!mask) return std::unexpected(mask.error());
    return std::optional<std::vector<std::uint8_t>>(std::move(*mask));
}

std::vector<std::uint32_t> SGridView::flag_words() const {
    const auto n = bound_extents(grid_->bounds);
    const std::uint64_t count = n[0] * n[1] * n[2];
    std::vector<std::uint32_t> words = grid_->flags ? grid_->flags->as_u32_vec() : std::vector<std::uint32_t>{};
    // Short flag data is padded with zero words, so callers can index every node; longer data is
    // left as it is.
    if (words.size() < count) words.resize(count, 0);
    return words;
}

bool SGridView::cell_dead(const IndexPoint& cell) const {
    const std::uint8_t* bytes = flag_bytes();
    if (bytes == nullptr || !bound_contains(grid_->bounds, cell)) return false;
    // A cell's flags sit on the node at its lower corner, so the index is built from the node
    // extents. Words are stored high byte first: node 3 takes bytes 12 to 15 and needs at least 16
    // bytes of data. A cell without flag data counts as live.
    const std::uint64_t node = linear_index(grid_->bounds, bound_extents(grid_->bounds), cell);
    if (4 * node + 4 > flag_byte_count()) return false;
    const std::uint32_t w = (std::uint32_t{bytes[4 * node]} << 24) | (std::uint32_t{bytes[4 * node + 1]} << 16) |
                            (std::uint32_t{bytes[4 * node + 2]} << 8) | std::uint32_t{bytes[4 * node + 3]};
    return (w & tev_geometry::node_flag::DEAD_CELL) != 0;
}

std::vector<std::uint32_t> VoxetView::flag_words() const {
    const auto n = bound_extents(node_bounds());
    return std::vector<std::uint32_t>(n[0] * n[1] * n[2], 0);
}

Point VoxetView::vertex_position(std::uint64_t node, std::uint8_t /*k*/) const {
    const GridBound nb = node_bounds();
    const auto n = bound_extents(nb);
    // This check also rules out zero extents, which the divisions below could not take. With
    // extents 4, 3 and 2, node 17 gives x = 17 % 4 = 1, y = (17 % 12) / 4 = 1 and z = 17 / 12 = 1,
    // counted from the lower bound.
    tev_helper::invariant(node < n[0] * n[1] * n[2], "We are always inside the grid");
    const std::uint64_t plane = n[0] * n[1];
    const IndexPoint abs{nb.lower.x + static_cast<std::int64_t>(node % n[0]),
                         nb.lower.y + static_cast<std::int64_t>((node % plane) / n[0]),
                         nb.lower.z + static_cast<std::int64_t>(node / plane)};
    return tev_geometry::world_position(grid_->metadata.origin, grid_->orientation, abs);
}

// ---- VertexMap ----

namespace {
// The two zeros compare equal but differ in their bits, so hashing raw bits would part equal
// points. NaNs of any payload fold into one pattern.
std::uint64_t canonical_bits(double d) {
    if (d == 0.0) return 0;  // −0 and +0 alike
    if (std::isnan(d)) return 0x7ff8000000000000ULL;
    return std::bit_cast<std::uint64_t>(d);
}
std::uint64_t mix(std::uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return h;
}
} // namespace

std::uint64_t VertexMap::hash(const VertexKey& key) {
    // mix(0) is 0, so the added constant gives direction 0 a non-zero start.
    std::uint64_t h = mix(key.direction + 0x9e3779b97f4a7c15ULL);
    h = mix(h ^ canonical_bits(key.point.x));
    h = mix(h ^ (canonical_bits(key.point.y) + 0x9e3779b97f4a7c15ULL));
    h = mix(h ^ (canonical_bits(key.point.z) + 0x632be59bd9b4e019ULL));
    return h;
}

// A slot packs the direction above bit 32 and the point's position plus one under kPosMask, which
// leaves 0 free to mean empty. Sizes run 64, 128, 256 and so on, so the mask can replace a modulo.
// Coordinates are not in the slot: points must be the list the stored positions refer to.
void VertexMap::grow(std::span<const Point> points) {
    std::vector<std::uint64_t> old(slots_.empty() ? 64 : slots_.size() * 2, 0);
    old.swap(slots_);
    const std::size_t mask = slots_.size() - 1;
    for (const std::uint64_t s : old) {
        if (s == 0) continue;
        const auto direction = static_cast<std::uint8_t>(s >> 32);
        const std::uint64_t h = hash(VertexKey{direction, points[(s & kPosMask) - 1]});
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            if (slots_[i] == 0) {
                slots_[i] = s;
                break;
            }
        }
    }
}

// ---- Builder ----

void push_column_value(tev_geometry::Property& column, PropertyValue value) {
    auto r = column.raw.push_value(std::move(value));
    tev_helper::invariant(r.has_value(), "Property types match because it's constructed that way");
}

namespace {
bool zero_area(const Point& a, const Point& b, const Point& c) {
    using tev_geometryhelper::types::cross;
    return tev_geometryhelper::types::is_zero_vector(cross(b - a, c - a));
}
} // namespace

void emit_quad(CellFace face, MeshBuilder<Triangle>& b, const std::array<Point, 4>& p, FaceValues&& values,
               std::uint64_t* counter, bool sharing) {
    // Corners 0 and 2 are the diagonal both triangles share, so if they meet nothing is left to
    // draw.
    if (p[0] == p[2]) return;
    // Triangle A covers corners 0, 1, 2, triangle B corners 0, 2, 3.
    const bool a_gone = p[1] == p[0] || p[1] == p[2] || zero_area(p[0], p[1], p[2]);
    const bool b_gone = p[3] == p[0] || p[3] == p[2] || zero_area(p[0], p[2], p[3]);
    if (a_gone && b_gone) return;
    const auto dir = static_cast<std::uint8_t>(face);
    std::array<std::uint64_t, 4> idx{};
    std::array<bool, 4> created{};
    std::tie(idx[0], created[0]) = vertex_index_for(b, dir, p[0], sharing, counter);
    // A corner used by a dropped triangle alone gets no vertex, which keeps unreferenced points
    // out of the mesh and out of the counter.
    if (!a_gone) std::tie(idx[1], created[1]) = vertex_index_for(b, dir, p[1], sharing, counter);
    std::tie(idx[2], created[2]) = vertex_index_for(b, dir, p[2], sharing, counter);
    if (!b_gone) std::tie(idx[3], created[3]) = vertex_index_for(b, dir, p[3], sharing, counter);

    // The v faces list their corners the other way round, so their
    // triangles take the corners in listed order to face outward too.
    const bool v_face = face == CellFace::VMinus || face == CellFace::VPlus;
    std::size_t added = 0;
    if (!a_gone) {
        b.mesh.push_element(v_face ? Triangle{{idx[0], idx[1], idx[2]}} : Triangle{{idx[0], idx[2], idx[1]}});
        ++added;
    }
    if (!b_gone) {
        b.mesh.push_element(v_face ? Triangle{{idx[0], idx[2], idx[3]}} : Triangle{{idx[0], idx[3], idx[2]}});
        ++added;
    }

    auto& columns = b.mesh.metadata.properties;
    // A caller that passes no values, as the iso faces do, leaves the columns untouched.
    const std::size_t n = std::min(values.size(), columns.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto& col = columns[i];
        if (auto* vv = std::get_if<VertexValues>(&values[i])) {
            for (int k = 0; k < 4; ++k) {
                // A shared vertex already has its value from the face that created it; pushing
                // again would make the column longer than the point list.
                if (created[k]) push_column_value(col, std::move(vv->values[k]));
            }
        } else {
            auto& cv = std::get<CellValue>(values[i]);
            // Cell values go in once per triangle added, so a quad that lost one triangle adds one
            // value, not two.
            for (std::size_t t = 0; t < added; ++t) {
                push_column_value(col, cv.value ? *cv.value : PropertyValue::missing(col.type()));
            }
        }
    }
}

// Segments share vertices within their direction, and the null counter keeps them out of any
// vertex budget.
void emit_segment(MeshBuilder<tev_geometry::LineSegment>& b, std::uint8_t direction, const Point& p, const Point& q) {
    if (p == q) return;
    const auto [ip, cp] = vertex_index_for(b, direction, p, true, nullptr);
    const auto [iq, cq] = vertex_index_for(b, direction, q, true, nullptr);
    b.mesh.push_element(tev_geometry::LineSegment{{ip, iq}});
}

} // namespace tev_algorithms::segmentation::common
