#pragma once

// Structured grids (free node coordinates), region flags of grid cells,
// node flag words, split nodes and split faces.
//
// Grids that come from files or servers enter through the validating
// constructors (`RegionFlags::from_outside`, `BufferedNodeFlags::from_outside`,
// `BufferedSGrid::from_outside`): a corrupt description gives a
// GeometryError, never an out-of-range read later.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tev_geometry/common.hpp"
#include "tev_geometry/grids.hpp"
#include "tev_geometry/shared.hpp"
#include "tev_helper/wide_count.hpp"

namespace tev_geometry {

enum class GridPropertyAlignment : std::uint8_t { Cell = 0, Point = 1 };

struct Region {
    std::string name;
    std::uint64_t position = 0;
    friend bool operator==(const Region&, const Region&) = default;
};

struct RegionFlags {
    std::uint64_t flag_esize = 0;
    std::uint64_t flag_offset = 0;
    std::uint64_t flag_bit_length = 0;
    std::vector<Region> regions;
    SharedBytes flag_data;

    // Checks the layout against the cell count: `flag_offset` at most
    // `flag_esize`, at least `flag_esize` × cells bytes (overflow-checked).
    // InvalidRegionFlags otherwise.
    static tev_helper::Result<RegionFlags> from_outside(std::uint64_t flag_esize, std::uint64_t flag_offset,
                                                        std::uint64_t flag_bit_length, std::vector<Region> regions,
                                                        std::vector<std::uint8_t> flag_data, std::uint64_t cell_count);

    // Member region positions of a cell, bit b of the record making it a
    // member of region p0 + b (p0 the smallest region position), highest b
    // first. No regions: no members. A record outside the data:
    // InvalidRegionFlags.
    [[nodiscard]] tev_helper::Result<std::vector<std::uint64_t>> cell_regions(std::uint64_t cell_index) const;
    // The second reading: bits counted from the slice start, 0 to 5
    // skipped, the bit number is the position; ascending.
    [[nodiscard]] tev_helper::Result<std::vector<std::uint64_t>> cell_regions_direct(std::uint64_t cell_index) const;

    // The two readings of one record's bytes (`flag_esize` bytes, the
    // region bits from `flag_offset` on), for records that are not stored
    // in the data, e.g. a cell's bits masked with its neighbour's.
    [[nodiscard]] std::vector<std::uint64_t> decode_record(std::span<const std::uint8_t> record) const;
    [[nodiscard]] std::vector<std::uint64_t> decode_record_direct(std::span<const std::uint8_t> record) const;
    // Appends bytes (copy-on-write); the caller's buffer is consumed.
    void append_flag_data(std::vector<std::uint8_t> bytes);
    // The bytes, leaving an empty list behind: moved when this was the
    // only holder, copied otherwise.
    std::vector<std::uint8_t> take_flag_data();
};

// Node flag bits.
namespace node_flag {
inline constexpr std::uint32_t NEXT_U_MASK = 0x1, NEXT_V_MASK = 0x2, NEXT_W_MASK = 0x4, PREVIOUS_U_MASK = 0x8,
                               PREVIOUS_V_MASK = 0x10, PREVIOUS_W_MASK = 0x20, UNINITIALIZED_MASK = 0x200,
                               CONSTRAINT_MASK = 0x400, SPLIT_MASK = 0x800, FACE_U_CUT = 0x1000,
                               FACE_V_CUT = 0x2000, FACE_W_CUT = 0x4000, ON_U_BORDER = 0x8000,
                               ON_V_BORDER = 0x10000, ON_W_BORDER = 0x20000, U_CUT = 0x40000, V_CUT = 0x80000,
                               W_CUT = 0x100000, FULL_NEIGHBOR_MASK = 0x200000, FAULT_END_MASK = 0x400000,
                               DEAD_CELL = 0x800000, DEAD_CELL_U_BORDER = 0x1000000,
                               DEAD_CELL_V_BORDER = 0x2000000, DEAD_CELL_W_BORDER = 0x4000000,
                               DEAD_NODE = 0x8000000, DEAD_NODE_ON_BORDER = 0x10000000;
}

struct BufferedNodeFlags {
    std::uint64_t flag_esize = 4;
    SharedBytes flag_data;

    static BufferedNodeFlags with_capacity(std::uint64_t node_count, std::uint64_t esize);
    // Flags of a known node count from outside: `flag_esize` must be 4 and
    // the data at least 4 bytes per node; InvalidRegionFlags otherwise.
    static tev_helper::Result<BufferedNodeFlags> from_outside(std::uint64_t flag_esize, std::vector<std::uint8_t> data,
                                                              std::uint64_t node_count);

    void extend(std::span<const std::uint8_t> bytes);
    // One node's bytes; InvalidRegionFlags unless exactly `flag_esize`.
    tev_helper::Result<void> push(std::span<const std::uint8_t> bytes);
    [[nodiscard]] std::uint64_t len() const;
    // One big-endian word per complete group of `flag_esize` bytes.
    [[nodiscard]] std::vector<std::uint32_t> as_u32_vec() const;
    // The word of one node, when it has one.
    [[nodiscard]] std::optional<std::uint32_t> word(std::uint64_t node) const;
};

// The four bytes of a node's flag word as the flags store them, most
// significant byte first (the form `word` reads back): readers that build
// words never pack bytes themselves.
inline std::array<std::uint8_t, 4> node_flag_bytes(std::uint32_t word) {
    return {static_cast<std::uint8_t>(word >> 24U), static_cast<std::uint8_t>(word >> 16U),
            static_cast<std::uint8_t>(word >> 8U), static_cast<std::uint8_t>(word)};
}

struct FullSplitNode {
    std::uint64_t vertex_index = 0;
    Point destination;
    std::array<bool, 8> shifted_cells{};
    friend bool operator==(const FullSplitNode&, const FullSplitNode&) = default;
};

// Which split nodes belong to which node, without an allocation per node:
// an open-addressing table from a node to its last split node's position,
// and one array of links through the positions that chains the split nodes
// of one node in the order they were added. Grids carry millions of split
// nodes, so a node-based map with a list per node would cost two small
// allocations each.
class SplitNodeIndex {
public:
    static constexpr std::uint64_t npos = std::numeric_limits<std::uint64_t>::max();

    // Room for `more` further positions (and as many further nodes).
    void reserve(std::uint64_t more);
    // Position `pos` (above every position added so far) belongs to
    // `node`, after the positions of that node added before.
    void add(std::uint64_t node, std::uint64_t pos);
    // `add(node_of(i), first_pos + i)` for i in [0, count), in that order,
    // with the same table as a loop of `add` leaves. The slots of nodes a
    // few places ahead are fetched while the present one is placed: a
    // table of millions of nodes lies far outside the caches, and a loop
    // of single adds waits for each slot in turn.
    template <typename N>
    void add_run(std::uint64_t count, std::uint64_t first_pos, N&& node_of) {
        constexpr std::uint64_t kAhead = 8;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (i + kAhead < count && !slots_.empty()) __builtin_prefetch(&slots_[home(node_of(i + kAhead))], 1);
            add(node_of(i), first_pos + i);
        }
    }

    [[nodiscard]] bool empty() const { return nodes_ == 0; }
    // Nodes with at least one split node.
    [[nodiscard]] std::uint64_t node_count() const { return nodes_; }
    [[nodiscard]] bool contains(std::uint64_t node) const { return tail(node) != npos; }
    // Calls `f(pos)` for the positions of the node, in the order added;
    // false when the node has none.
    template <typename F>
    bool for_each(std::uint64_t node, F&& f) const {
        const std::uint64_t last = tail(node);
        if (last == npos) return false;
        for (std::uint64_t pos = next_[last];; pos = next_[pos]) {
            f(pos);
            if (pos == last) break;
        }
        return true;
    }
    // The first position of the node, in the order added, for which
    // `pred(pos)` holds; npos when none does or the node has none.
    template <typename P>
    [[nodiscard]] std::uint64_t find(std::uint64_t node, P&& pred) const {
        const std::uint64_t last = tail(node);
        if (last == npos) return npos;
        for (std::uint64_t pos = next_[last];; pos = next_[pos]) {
            if (pred(pos)) return pos;
            if (pos == last) return npos;
        }
    }
    // Calls `f(node)` once for every node with split nodes, in no
    // particular order.
    template <typename F>
    void for_each_node(F&& f) const {
        for (const Slot& s : slots_)
            if (s.tail != npos) f(s.node);
    }

private:
    // A node's positions form a closed chain through `next_`: the last
    // links back to the first, so a slot keeps only the last.
    struct Slot {
        std::uint64_t node = 0;
        std::uint64_t tail = npos;  // npos: an empty slot
    };
    // A 64-bit mix whose low bits depend on every bit of the node number:
    // the nodes of one pillar are a layer apart, so the raw numbers would
    // fill a power-of-two table in clusters.
    static std::uint64_t mix(std::uint64_t key) {
        key ^= key >> 33U;
        key *= 0xff51afd7ed558ccdULL;
        key ^= key >> 33U;
        key *= 0xc4ceb9fe1a85ec53ULL;
        key ^= key >> 33U;
        return key;
    }
    // Where the node's probe starts: its mixed number scaled onto the
    // table, which may have any size (a table reserved for a known count
    // is then twice it, not up to four times).
    [[nodiscard]] std::size_t home(std::uint64_t node) const {
        return static_cast<std::size_t>((static_cast<tev_helper::WideCount>(mix(node)) * slots_.size()) >> 64U);
    }
    // The slot of the node, or the empty slot where it would go.
    [[nodiscard]] std::size_t slot_of(std::uint64_t node) const {
        const std::size_t n = slots_.size();
        std::size_t i = home(node);
        while (slots_[i].tail != npos && slots_[i].node != node) i = i + 1 == n ? 0 : i + 1;
        return i;
    }
    // The node's last position, npos when it has none.
    [[nodiscard]] std::uint64_t tail(std::uint64_t node) const {
        return nodes_ == 0 ? npos : slots_[slot_of(node)].tail;
    }
    void grow_to(std::uint64_t node_capacity);

    std::vector<Slot> slots_;  // at most half full
    std::vector<std::uint64_t> next_;
    std::uint64_t nodes_ = 0;
};

class BufferedSplitNodes {
public:
    SharedList<FullSplitNode> vec;
    // Positions in `vec` by node; shared and copied with the value like
    // `vec`. Changed only through `push` and `reserve`.
    Shared<SplitNodeIndex> lookup;

    void push(FullSplitNode node);
    // `push` of each node in order, the list grown once for all.
    void extend(std::span<const FullSplitNode> nodes);
    // Room for `count` more split nodes, so that pushing them neither
    // moves the list nor rebuilds the index.
    void reserve(std::uint64_t count);
    // The first split node of that node shifting the corner.
    [[nodiscard]] std::optional<FullSplitNode> get(std::uint64_t node, std::uint8_t corner) const;
    [[nodiscard]] std::optional<std::vector<FullSplitNode>> get_all(std::uint64_t node) const;
    [[nodiscard]] std::optional<std::vector<Point>> destinations(std::uint64_t node) const;
};

enum class SplitFaceDirection : std::uint8_t { UPlus = 0, UMinus = 1, VPlus = 2, VMinus = 3, WPlus = 4, WMinus = 5 };

// "0+", "0-", "1+", "1-", "2+", "2-", "0", "1", "2"; anything else fails
// with "Invalid Face number: " and the text quoted.
tev_helper::Result<SplitFaceDirection> split_face_direction_from_str(std::string_view text);

struct BufferedSplitFace {
    bool sided = false;
    std::string name;
    SharedList<std::uint64_t> cell_indices;
    SharedList<SplitFaceDirection> cell_orientations;

    static BufferedSplitFace with_capacity(bool sided, std::string name, std::size_t capacity);
};

struct BufferedSGrid {
    CommonData metadata;
    GridBound bounds;  // the nodes
    SharedList<Point> points;
    std::optional<RegionFlags> region_flags;
    std::optional<BufferedNodeFlags> flags;
    BufferedSplitNodes split_nodes;
    std::vector<BufferedSplitFace> split_faces;
    GridPropertyAlignment prop_alignment = GridPropertyAlignment::Cell;

    // Every property must have the grid's alignment; otherwise "Expected
    // SGrid property alignment does not match property alignments.".
    static tev_helper::Result<BufferedSGrid> create(CommonData metadata, GridBound bounds, std::vector<Point> points,
                                                    std::optional<RegionFlags> region_flags, bool with_node_flags,
                                                    BufferedSplitNodes split_nodes,
                                                    std::vector<BufferedSplitFace> split_faces,
                                                    GridPropertyAlignment prop_alignment);

    // `create` for a complete grid from outside: the node count must fit
    // (InvalidSGrid "grid too large"), the points, node flags, region flags
    // and property columns must match the node and cell counts, split
    // nodes must name existing nodes.
    static tev_helper::Result<BufferedSGrid> from_outside(CommonData metadata, GridBound bounds,
                                                          std::vector<Point> points,
                                                          std::optional<RegionFlags> region_flags,
                                                          std::optional<BufferedNodeFlags> flags,
                                                          BufferedSplitNodes split_nodes,
                                                          std::vector<BufferedSplitFace> split_faces,
                                                          GridPropertyAlignment prop_alignment);

    // Node count of the bounds; cells per axis are max(n − 1, 0).
    [[nodiscard]] std::optional<std::uint64_t> node_count() const { return bounds.count(); }
    [[nodiscard]] std::optional<std::uint64_t> cell_count() const;

    // Appends one node's flag bytes; none for a grid without node flags.
    tev_helper::Result<std::optional<std::uint64_t>> push_node_flag(std::span<const std::uint8_t> bytes);

    // Calls `f(point)` node by node: dead nodes yield nothing, split nodes
    // the positions of their splits, others their coordinate.
    template <typename F>
    void for_each_node_point(F&& f) const;

    // The corner of a cell: a split node's destination when one shifts
    // that corner, else the node's point.
    [[nodiscard]] std::optional<Point> cell_corner(const IndexPoint& node, std::uint8_t corner) const;
};

template <typename F>
void BufferedSGrid::for_each_node_point(F&& f) const {
    const std::vector<std::uint32_t> words = flags ? flags->as_u32_vec() : std::vector<std::uint32_t>{};
    const auto& lookup = split_nodes.lookup.get();
    for (std::uint64_t n = 0; n < points.size(); ++n) {
        if (n < words.size() && (words[n] & node_flag::DEAD_NODE) != 0) continue;
        if (!lookup.empty() &&
            lookup.for_each(n, [&](std::uint64_t pos) { f(split_nodes.vec[pos].destination); })) {
            continue;
        }
        f(points[n]);
    }
}

} // namespace tev_geometry
