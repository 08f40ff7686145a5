/*
 * Stores and checks the parts of a structured grid: packed region and node flags, split nodes with
 * their lookup, split faces, and the grid that joins them. The from_outside functions refuse data
 * whose sizes or indices do not fit, whereas create compares property alignments alone and suits a
 * grid that is filled step by step. Split nodes are kept as a list plus positions in
 * SplitNodeIndex, and BufferedSplitNodes updates both together. A cell corner is answered from a
 * split node first and from the node's own point otherwise.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "tev_geometry/error.hpp"
#include "tev_geometry/populate.hpp"
#include "tev_geometry/s_grids.hpp"
#include "tev_helper/log.hpp"
#include "tev_helper/quoted.hpp"

namespace tev_geometry {

using tev_helper::invariant;
namespace log = tev_helper::log;

namespace {
auto bad_flags() { return geometry_fail(geometry_error::InvalidRegionFlags{}); }
auto bad_sgrid(std::string msg) { return geometry_fail(geometry_error::InvalidSGrid{std::move(msg)}); }

// The record of a cell, or none when it lies outside the data.
std::optional<std::span<const std::uint8_t>> cell_record(const RegionFlags& f, std::uint64_t cell) {
    // With 4 bytes per record, cell 3 has bytes 12 to 15. Both steps are checked for overflow, as
    // a wrapped end could pass the size test. An offset beyond the record is refused too, since
    // the decoders start reading there.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    if (f.flag_offset > f.flag_esize || __builtin_mul_overflow(cell, f.flag_esize, &start) ||
        __builtin_add_overflow(start, f.flag_esize, &end) || end > f.flag_data.size()) {
        return std::nullopt;
    }
    return f.flag_data.span().subspan(start, f.flag_esize);
}
} // namespace

// Asks for at least flag_esize bytes per cell, so 6 cells of 4 bytes need 24; surplus bytes are
// kept. The bit length is stored as given and applied by decode_record.
tev_helper::Result<RegionFlags> RegionFlags::from_outside(std::uint64_t flag_esize, std::uint64_t flag_offset,
                                                          std::uint64_t flag_bit_length, std::vector<Region> regions,
                                                          std::vector<std::uint8_t> flag_data,
                                                          std::uint64_t cell_count) {
    std::uint64_t need = 0;
    if (flag_offset > flag_esize || __builtin_mul_overflow(cell_count, flag_esize, &need) || flag_data.size() < need) {
        return bad_flags();
    }
    return RegionFlags{flag_esize, flag_offset, flag_bit_length, std::move(regions), SharedBytes(std::move(flag_data))};
}

tev_helper::Result<std::vector<std::uint64_t>> RegionFlags::cell_regions(std::uint64_t cell_index) const {
    const auto rec = cell_record(*this, cell_index);
    if (!rec) return bad_flags();
    return decode_record(*rec);
}

// A set bit stands for a region position: the lowest position among the regions plus the bit's
// number, counted from the start of the record. With a lowest position of 10 and the value 5 in
// byte 1, bits 10 and 8 are set and give 20, then 18. Without regions there is no base to count
// from, so the result is empty.
std::vector<std::uint64_t> RegionFlags::decode_record(std::span<const std::uint8_t> record) const {
    std::vector<std::uint64_t> out;
    if (regions.empty()) return out;
    std::uint64_t p0 = regions.front().position;
    for (const auto& r : regions) p0 = std::min(p0, r.position);
    // The condition compares before it decrements, so byte runs from the last index down to
    // flag_offset itself, and an offset of 0 still ends the loop. Positions therefore come out
    // from high to low.
    for (std::uint64_t byte = std::min<std::uint64_t>(flag_esize, record.size()); byte-- > flag_offset;) {
        const std::uint8_t v = record[byte];
        if (v == 0) continue;
        for (int bit = 7; bit >= 0; --bit) {
            if (((v >> bit) & 1U) == 0) continue;
            const std::uint64_t b = 8 * byte + static_cast<std::uint64_t>(bit);
            if (b >= flag_bit_length) {
                TEV_INFO("tev_geometry::grids::region_flags",
                         fmt::format("Had a positive region flag outside of the valid range defined by "
                                     "flag_bit_length: {} vs {}",
                                     8 * flag_esize - 1 - b, flag_bit_length));
                continue;
            }
            std::uint64_t pos = 0;
            if (!__builtin_add_overflow(p0, b, &pos)) out.push_back(pos);
        }
    }
    return out;
}

tev_helper::Result<std::vector<std::uint64_t>> RegionFlags::cell_regions_direct(std::uint64_t cell_index) const {
    const auto rec = cell_record(*this, cell_index);
    if (!rec) return bad_flags();
    return decode_record_direct(*rec);
}

// Unlike in decode_record, bits are numbered from flag_offset, listed from low to high and
// returned without a region base or a bit limit. Bytes 0xC1 and 0x01 after the offset have bits 0,
// 6, 7 and 8 set and return 6, 7, 8, because bits 0 to 5 are passed over.
std::vector<std::uint64_t> RegionFlags::decode_record_direct(std::span<const std::uint8_t> record) const {
    std::vector<std::uint64_t> out;
    if (flag_offset >= record.size()) return out;
    const auto slice = record.subspan(flag_offset);
    for (std::uint64_t byte = 0; byte < slice.size(); ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint64_t b = 8 * byte + static_cast<std::uint64_t>(bit);
            if (b <= 5 || ((slice[byte] >> bit) & 1U) == 0) continue;
            out.push_back(b);
        }
    }
    return out;
}

void RegionFlags::append_flag_data(std::vector<std::uint8_t> bytes) {
    auto& d = flag_data.mut();
    d.insert(d.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> RegionFlags::take_flag_data() { return flag_data.take(); }

BufferedNodeFlags BufferedNodeFlags::with_capacity(std::uint64_t node_count, std::uint64_t esize) {
    BufferedNodeFlags f{esize, SharedBytes()};
    std::uint64_t bytes = 0;
    // Reserves at most 2^26 bytes, enough for 16,777,216 nodes of 4 bytes, and nothing when the
    // product overflows. This is room and not a limit: a longer list still grows while it is
    // filled.
    if (!__builtin_mul_overflow(node_count, esize, &bytes)) f.flag_data.mut().reserve(std::min<std::uint64_t>(bytes, 1U << 26));
    return f;
}

tev_helper::Result<BufferedNodeFlags> BufferedNodeFlags::from_outside(std::uint64_t flag_esize,
                                                                      std::vector<std::uint8_t> data,
                                                                      std::uint64_t node_count) {
    std::uint64_t need = 0;
    // The element size has to be 4 because as_u32_vec and word build each number from four bytes.
    if (flag_esize != 4 || __builtin_mul_overflow(node_count, flag_esize, &need) || data.size() < need) {
        return bad_flags();
    }
    return BufferedNodeFlags{flag_esize, SharedBytes(std::move(data))};
}

// Accepts any number of bytes, so a run of nodes can go in at once; push is the variant that
// insists on exactly one element.
void BufferedNodeFlags::extend(std::span<const std::uint8_t> bytes) {
    auto& d = flag_data.mut();
    d.insert(d.end(), bytes.begin(), bytes.end());
}

tev_helper::Result<void> BufferedNodeFlags::push(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != flag_esize) return bad_flags();
    extend(bytes);
    return {};
}

std::uint64_t BufferedNodeFlags::len() const {
    TEV_DEBUG("tev_geometry::s_grids::node_flags",
              fmt::format("self.flag_data.len()={}, self.flag_esize={}", flag_data.size(), flag_esize));
    // Guards the division below, which leaves out an incomplete last element: 10 bytes at size 4
    // count as 2.
    invariant(flag_esize != 0, "node flags have a non-zero element size");
    return flag_data.size() / flag_esize;
}

std::vector<std::uint32_t> BufferedNodeFlags::as_u32_vec() const {
    std::vector<std::uint32_t> out;
    if (flag_esize == 0 || flag_data.size() < flag_esize) return out;
    invariant(flag_esize == 4, "we have four u8s");
    const auto d = flag_data.span();
    out.reserve(d.size() / 4);
    for (std::size_t i = 0; i + 4 <= d.size(); i += 4) {
        out.push_back((std::uint32_t{d[i]} << 24) | (std::uint32_t{d[i + 1]} << 16) | (std::uint32_t{d[i + 2]} << 8) |
                      std::uint32_t{d[i + 3]});
    }
    return out;
}

std::optional<std::uint32_t> BufferedNodeFlags::word(std::uint64_t node) const {
    if (flag_esize != 4) return std::nullopt;
    const auto d = flag_data.span();
    // Comparing with the number of whole words first keeps node * 4 from overflowing for a huge
    // node number.
    if (node >= d.size() / 4) return std::nullopt;
    const std::size_t i = node * 4;
    return (std::uint32_t{d[i]} << 24) | (std::uint32_t{d[i + 1]} << 16) | (std::uint32_t{d[i + 2]} << 8) |
           std::uint32_t{d[i + 3]};
}

void SplitNodeIndex::grow_to(std::uint64_t node_capacity) {
    // At most half full, so that a probe ends after a few slots.
    invariant(node_capacity <= std::numeric_limits<std::size_t>::max() / (4 * sizeof(Slot)),
              "a split node table fits in memory");
    // 5 nodes get 16 slots and 100 get 200. A table that is already large enough is kept, so it
    // does not shrink.
    const auto want = std::max<std::size_t>(16, static_cast<std::size_t>(node_capacity) * 2);
    if (want <= slots_.size()) return;
    // Every slot of the new table is written here: its pages are mapped in
    // one call first (a grid's table runs to tens of MB).
    std::vector<Slot> fresh;
    fresh.reserve(want);
    populate_for_writing(fresh.data(), want * sizeof(Slot));
    // The resize stays within the reserved storage, so it writes the pages just mapped. New slots
    // have to carry a tail of npos, the mark by which add and the loop below know an empty slot.
    fresh.resize(want);
    // The new table goes in first because slot_of searches slots_. The chains in next_ hold list
    // positions, not slots, so they survive the move unchanged.
    std::vector<Slot> old = std::exchange(slots_, std::move(fresh));
    for (const Slot& s : old)
        if (s.tail != npos) slots_[slot_of(s.node)] = s;
}

void SplitNodeIndex::reserve(std::uint64_t more) {
    // Split nodes of one node need an entry each in next_ but share a slot, so the table may come
    // out larger than needed.
    next_.reserve(next_.size() + static_cast<std::size_t>(more));
    grow_to(nodes_ + more);
}

// next_ has one entry per list position and links the positions of a node into a ring, in the
// order added. For a node at positions 0, 2 and 5 the tail is 5 and the links run 5 to 0, 0 to 2
// and 2 to 5, so a walk starts at next_[tail] and ends at the tail.
void SplitNodeIndex::add(std::uint64_t node, std::uint64_t pos) {
    invariant(pos >= next_.size() && pos != npos, "split node positions are added in increasing order");
    if (pos > next_.size()) next_.resize(static_cast<std::size_t>(pos), npos);
    // Grown one node at a time, the table doubles.
    if ((nodes_ + 1) * 2 > slots_.size()) grow_to(std::max<std::uint64_t>(nodes_ + 1, slots_.size()));
    // The slot is looked up after any growth, as grow_to replaces slots_ and an earlier reference
    // would dangle.
    Slot& s = slots_[slot_of(node)];
    if (s.tail == npos) {
        // The first of its node: a chain of one, closed on itself.
        s.node = node;
        s.tail = pos;
        next_.push_back(pos);
        ++nodes_;
        return;
    }
    // The chain is closed: the last position links back to the first, so
    // the slot needs only the last one.
    next_.push_back(next_[s.tail]);
    // The new entry has already copied the link back to the first position; overwriting that link
    // sooner would lose the start of the ring.
    next_[s.tail] = pos;
    s.tail = pos;
}

void BufferedSplitNodes::push(FullSplitNode node) {
    // The list comes first because it hands out the position that the lookup stores. A node added
    // to vec alone would not be found by get.
    const std::uint64_t pos = vec.push(node);
    lookup.make_mut().add(node.vertex_index, pos);
}

void BufferedSplitNodes::extend(std::span<const FullSplitNode> nodes) {
    if (nodes.empty()) return;
    const std::uint64_t first = vec.extend(nodes);
    lookup.make_mut().add_run(nodes.size(), first, [&](std::uint64_t i) { return nodes[i].vertex_index; });
}

void BufferedSplitNodes::reserve(std::uint64_t count) {
    // Small pages: the list fills a layer at a time over the whole read,
    // where huge pages stall a busy machine while the kernel gets them
    // back.
    auto& nodes = vec.mut();
    reserve_exactly(nodes, nodes.size() + static_cast<std::size_t>(count), Pages::Small);
    lookup.make_mut().reserve(count);
}

// A node can be split and still give nullopt for a corner that none of its split nodes shifts. The
// result is a copy, so it outlives changes to the list.
std::optional<FullSplitNode> BufferedSplitNodes::get(std::uint64_t node, std::uint8_t corner) const {
    const std::uint64_t pos = lookup->find(node, [&](std::uint64_t p) {
        invariant(corner < 8, "a cell corner number is below 8");
        return vec[p].shifted_cells[corner];
    });
    if (pos == SplitNodeIndex::npos) return std::nullopt;
    return vec[pos];
}

std::optional<std::vector<FullSplitNode>> BufferedSplitNodes::get_all(std::uint64_t node) const {
    std::vector<FullSplitNode> out;
    if (!lookup->for_each(node, [&](std::uint64_t pos) { out.push_back(vec[pos]); })) return std::nullopt;
    return out;
}

std::optional<std::vector<Point>> BufferedSplitNodes::destinations(std::uint64_t node) const {
    std::vector<Point> out;
    if (!lookup->for_each(node, [&](std::uint64_t pos) { out.push_back(vec[pos].destination); })) return std::nullopt;
    return out;
}

// The digit names the axis u, v or w, and a missing sign means plus, so 1 equals 1+. The text has
// to match an entry in full; a space or a leading sign makes it fail.
tev_helper::Result<SplitFaceDirection> split_face_direction_from_str(std::string_view text) {
    static constexpr std::pair<std::string_view, SplitFaceDirection> kTable[] = {
        {"0+", SplitFaceDirection::UPlus},  {"0-", SplitFaceDirection::UMinus}, {"1+", SplitFaceDirection::VPlus},
        {"1-", SplitFaceDirection::VMinus}, {"2+", SplitFaceDirection::WPlus},  {"2-", SplitFaceDirection::WMinus},
        {"0", SplitFaceDirection::UPlus},   {"1", SplitFaceDirection::VPlus},   {"2", SplitFaceDirection::WPlus},
    };
    for (const auto& [t, d] : kTable) {
        if (t == text) return d;
    }
    return tev_helper::fail("Invalid Face number: " + tev_helper::quoted(text));
}

BufferedSplitFace BufferedSplitFace::with_capacity(bool sided, std::string name, std::size_t capacity) {
    BufferedSplitFace f{sided, std::move(name), SharedList<std::uint64_t>(), SharedList<SplitFaceDirection>()};
    f.cell_indices.reserve_more(capacity);
    f.cell_orientations.reserve_more(capacity);
    return f;
}

// Checks that each property is aligned to nodes or cells as the grid says, but compares no
// lengths, so points and flags can still be added afterwards. The node flags start out empty and
// are filled through push_node_flag.
tev_helper::Result<BufferedSGrid> BufferedSGrid::create(CommonData metadata, GridBound bounds,
                                                        std::vector<Point> points,
                                                        std::optional<RegionFlags> region_flags, bool with_node_flags,
                                                        BufferedSplitNodes split_nodes,
                                                        std::vector<BufferedSplitFace> split_faces,
                                                        GridPropertyAlignment prop_alignment) {
    const auto want = prop_alignment == GridPropertyAlignment::Point ? MeshPropertyAlignment::Vertex
                                                                     : MeshPropertyAlignment::Primitive;
    for (const auto& p : metadata.properties) {
        if (p.alignment != want) {
            return tev_helper::fail("Expected SGrid property alignment does not match property alignments.");
        }
    }
    std::optional<BufferedNodeFlags> flags;
    if (with_node_flags) flags = BufferedNodeFlags{4, SharedBytes()};
    return BufferedSGrid{std::move(metadata),    bounds,         SharedList<Point>(std::move(points)),
                         std::move(region_flags), std::move(flags), std::move(split_nodes),
                         std::move(split_faces),  prop_alignment};
}

// An axis has one cell fewer than nodes, and none at zero nodes, where the subtraction would wrap.
// Nodes of 3 x 4 x 2 give 2 * 3 * 1 = 6 cells. A product beyond 64 bits gives nullopt.
std::optional<std::uint64_t> BufferedSGrid::cell_count() const {
    const auto n = *bounds.extents();
    std::uint64_t c[3];
    for (int i = 0; i < 3; ++i) c[i] = n[i] == 0 ? 0 : n[i] - 1;
    std::uint64_t uv = 0;
    std::uint64_t all = 0;
    if (__builtin_mul_overflow(c[0], c[1], &uv) || __builtin_mul_overflow(uv, c[2], &all)) return std::nullopt;
    return all;
}

tev_helper::Result<BufferedSGrid> BufferedSGrid::from_outside(CommonData metadata, GridBound bounds,
                                                              std::vector<Point> points,
                                                              std::optional<RegionFlags> region_flags,
                                                              std::optional<BufferedNodeFlags> flags,
                                                              BufferedSplitNodes split_nodes,
                                                              std::vector<BufferedSplitFace> split_faces,
                                                              GridPropertyAlignment prop_alignment) {
    const auto nodes = bounds.count();
    if (!nodes) return bad_sgrid("grid too large");
    // cell_count reads nothing but the bounds, so a grid holding just these can answer before the
    // real one is built.
    BufferedSGrid probe;
    probe.bounds = bounds;
    const auto cells = *probe.cell_count();
    if (points.size() != *nodes) {
        return bad_sgrid(fmt::format("{} node points for {} nodes", points.size(), *nodes));
    }
    if (flags) {
        auto checked = BufferedNodeFlags::from_outside(flags->flag_esize, flags->flag_data.take(), *nodes);
        if (!checked) return std::unexpected(checked.error());
        flags = std::move(*checked);
    }
    if (region_flags) {
        auto checked = RegionFlags::from_outside(region_flags->flag_esize, region_flags->flag_offset,
                                                 region_flags->flag_bit_length, std::move(region_flags->regions),
                                                 region_flags->flag_data.take(), cells);
        if (!checked) return std::unexpected(checked.error());
        region_flags = std::move(*checked);
    }
    // With 3 x 3 x 2 nodes, a property needs 18 values when aligned to points and 4 when aligned
    // to cells.
    const std::uint64_t rows = prop_alignment == GridPropertyAlignment::Point ? *nodes : cells;
    for (const auto& p : metadata.properties) {
        if (p.len() != rows) {
            return bad_sgrid(fmt::format("property {} has {} values for {} {}", tev_helper::quoted(p.name()), p.len(),
                                         rows,
                                         prop_alignment == GridPropertyAlignment::Point ? "nodes" : "cells"));
        }
    }
    for (const auto& s : split_nodes.vec) {
        if (s.vertex_index >= *nodes) return bad_sgrid(fmt::format("split node of node {} outside the grid", s.vertex_index));
    }
    for (const auto& f : split_faces) {
        // The lists are read in pairs, so a cell without an orientation, or the reverse, is
        // refused before the cell numbers are looked at.
        if (f.cell_indices.size() != f.cell_orientations.size()) {
            return bad_sgrid(fmt::format("split face {} has {} cells and {} orientations",
                                         tev_helper::quoted(f.name),
                                         f.cell_indices.size(), f.cell_orientations.size()));
        }
        for (auto c : f.cell_indices) {
            if (c >= cells) {
                return bad_sgrid(
                    fmt::format("split face {} names cell {} outside the grid", tev_helper::quoted(f.name), c));
            }
        }
    }
    // The false keeps create from adding an empty flag list; the flags checked above are set once
    // the grid exists. create can still fail on a property's alignment.
    auto grid = create(std::move(metadata), bounds, std::move(points), std::move(region_flags), false,
                       std::move(split_nodes), std::move(split_faces), prop_alignment);
    if (!grid) return grid;
    grid->flags = std::move(flags);
    return grid;
}

// A wrong number of bytes is an error, while a grid without node flags succeeds with nullopt and
// stores nothing. Otherwise the index of the node just flagged comes back, 0 for the first.
tev_helper::Result<std::optional<std::uint64_t>> BufferedSGrid::push_node_flag(std::span<const std::uint8_t> bytes) {
    if (!flags) return std::optional<std::uint64_t>{};
    if (auto r = flags->push(bytes); !r) return std::unexpected(r.error());
    return std::optional<std::uint64_t>{flags->len() - 1};
}

// nullopt covers a node outside the bounds as well as one whose point is not in the list. The
// split node is asked first, so a shifted corner is answered even when the node's own point is
// absent.
std::optional<Point> BufferedSGrid::cell_corner(const IndexPoint& node, std::uint8_t corner) const {
    const auto idx = bounds.index_of(node);
    if (!idx) return std::nullopt;
    if (auto s = split_nodes.get(*idx, corner)) return s->destination;
    if (*idx >= points.size()) return std::nullopt;
    return points[*idx];
}

} // namespace tev_geometry
