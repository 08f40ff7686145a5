// Structured grids as IJK grids with split coordinate lines: the node
// points a K layer at a time (pillars, then the split lines of that layer),
// the cell mask from DEAD_CELL, the split line tables, one subrepresentation
// per split face.

#include "writer.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <span>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

namespace tev_writers::resqml::detail {

namespace pk = package;
using tev_geometry::Point;
using tev_geometry::SplitFaceDirection;

namespace {

// A cell's flag sits in the word of its lowest corner node (i, j, k), so the words of the last i
// column, the last j row and the last node layer are not looked at for it. The dead node flag
// speaks for the node itself and is tested on every node.
constexpr std::uint32_t kDeadCell = tev_geometry::node_flag::DEAD_CELL;
constexpr std::uint32_t kDeadNode = tev_geometry::node_flag::DEAD_NODE;

// One extra coordinate line beside a pillar. It keeps nodes just for the layers where a split node
// was given; on the other layers write_layers takes the pillar's own point.
struct SplitLine {
    std::uint64_t pillar = 0;
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    std::array<bool, 8> pattern{};
    // (layer, destination), sorted by layer.
    std::vector<std::pair<std::uint64_t, Point>> nodes;
    // Index of the first entry of nodes not yet written. It only moves forward, so the layers have
    // to be visited in ascending order, and once.
    std::size_t cursor = 0;
};

// Split nodes with the same pillar and the same eight flags belong to one line, whatever their
// layer.
struct PatternKey {
    std::uint64_t pillar;
    std::uint8_t bits;
    friend bool operator==(const PatternKey&, const PatternKey&) = default;
};
struct PatternKeyHash {
    std::size_t operator()(const PatternKey& k) const noexcept {
        // bits is at most 255, so multiplying by 257 keeps different keys apart before hashing:
        // pillar 0 with bits 255 gives 255, pillar 1 with bits 0 gives 257.
        return std::hash<std::uint64_t>{}(k.pillar * 257 + k.bits);
    }
};

// Flag i becomes bit i: flags 0 and 4 set give 1 + 16 = 17.
std::uint8_t bits_of(const std::array<bool, 8>& p) {
    std::uint8_t b = 0;
    for (std::size_t i = 0; i < 8; ++i) b |= static_cast<std::uint8_t>(p[i] ? 1U << i : 0U);
    return b;
}

struct Columns {
    // Column indices attached by a pattern at pillar (i, j); none when an
    // attached column lies outside the grid.
    static std::optional<std::vector<std::uint64_t>> of(const std::array<bool, 8>& p, std::uint64_t i, std::uint64_t j,
                                                        std::uint64_t nu, std::uint64_t nv) {
        const std::uint64_t ni = nu - 1;
        std::vector<std::uint64_t> out;
        // A column counts as attached when both flags of its pair, n and n + 4, are set; one flag
        // alone adds nothing. The four pairs are the columns around the pillar, seen from it: (i,
        // j), (i - 1, j), (i, j - 1) and (i - 1, j - 1). With nu = 4 and pillar (1, 1) they are
        // columns 4, 3, 1 and 0.
        const bool c0 = p[0] && p[4];
        const bool c1 = p[1] && p[5];
        const bool c2 = p[2] && p[6];
        const bool c3 = p[3] && p[7];
        if (c0) {
            if (i == nu - 1 || j == nv - 1) return std::nullopt;
            out.push_back(i + ni * j);
        }
        if (c1) {
            // The border test has to come before the subtraction: the indices are unsigned, so i -
            // 1 at i = 0 would wrap to a huge number instead of going negative.
            if (i == 0 || j == nv - 1) return std::nullopt;
            out.push_back((i - 1) + ni * j);
        }
        if (c2) {
            if (i == nu - 1 || j == 0) return std::nullopt;
            out.push_back(i + ni * (j - 1));
        }
        if (c3) {
            if (i == 0 || j == 0) return std::nullopt;
            out.push_back((i - 1) + ni * (j - 1));
        }
        return out;
    }
};

// The null value is one above the largest value, so that it does not occur among them: {4, 0, 7}
// gives 8, and an empty list gives 1. The sum is made in 64 bits, so that it cannot wrap to 0, and
// is then capped at the 32-bit maximum.
std::uint32_t null_of(const std::vector<std::uint32_t>& values) {
    std::uint64_t m = 0;
    for (auto v : values) m = std::max<std::uint64_t>(m, v);
    return values.empty() ? 1U : static_cast<std::uint32_t>(std::min<std::uint64_t>(m + 1, 0xFFFFFFFFULL));
}

// A slab whose vectors of `kind` hold `room` values.
void size_slab(arrays::Slab& slab, arrays::ValueKind kind, std::size_t room) {
    switch (kind) {
    case arrays::ValueKind::F64: slab.f64.resize(room); break;
    case arrays::ValueKind::F32: slab.f32.resize(room); break;
    default:
        slab.i64.resize(room);
        slab.present.resize(room);
    }
}

// Floating-point values mark a missing entry by NaN; the other kinds have no such value and carry
// a separate present flag for each entry, which is why size_slab sizes two vectors for them.
bool slab_present(const arrays::Slab& slab, arrays::ValueKind kind, std::size_t k) {
    switch (kind) {
    case arrays::ValueKind::F64: return !std::isnan(slab.f64[k]);
    case arrays::ValueKind::F32: return !std::isnan(slab.f32[k]);
    default: return slab.present[k] != 0;
    }
}

// A cell column without the values of the gap layers, which the package
// does not store.
class GapFreeColumn final : public arrays::ColumnSource {
public:
    // The gap flags are held by pointer, not copied, so the vector must outlive every read.
    // per_layer is a divisor in read and must not be 0; a grid that passed sgrid_counts has at
    // least one cell per layer.
    GapFreeColumn(std::unique_ptr<arrays::ColumnSource> inner, const std::vector<bool>& gap, std::uint64_t per_layer)
        : inner_(std::move(inner)), gap_(&gap), per_layer_(per_layer) {}
    // Values of gap layers are read into a scratch slab and thrown away until a stored layer is
    // reached, and one call does not cross a layer border, so a caller may get fewer than max
    // values. With 6 values per layer and gap {false, true, false}, values 0 to 5 are returned, 6
    // to 11 are dropped, and the next values returned start at 12.
    Result<std::size_t> read(arrays::ValueKind kind, arrays::Slab& slab, std::size_t max,
                             arrays::Categories& categories) override {
        for (;;) {
            // pos_ counts the values drawn from the inner source, dropped ones included, so it
            // gives the layer in the grid and not in the package.
            const std::uint64_t layer = pos_ / per_layer_;
            const std::uint64_t left = per_layer_ - pos_ % per_layer_;
            // The size test covers the read after the last layer, where layer equals the number of
            // layers; that read goes to the inner source, whose 0 tells the caller that the column
            // has ended.
            if (layer < gap_->size() && (*gap_)[layer]) {
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, arrays::kSlab));
                size_slab(dropped_, kind, want);
                auto got = inner_->read(kind, dropped_, want, categories);
                // An error or an early end inside a gap layer is passed on as it is; without the
                // test for 0 the loop would not finish on a column that stops there.
                if (!got || *got == 0) return got;
                pos_ += *got;
                continue;
            }
            auto got = inner_->read(kind, slab, static_cast<std::size_t>(std::min<std::uint64_t>(max, left)), categories);
            if (got) pos_ += *got;
            return got;
        }
    }

private:
    std::unique_ptr<arrays::ColumnSource> inner_;
    const std::vector<bool>* gap_;
    std::uint64_t per_layer_;
    std::uint64_t pos_ = 0;
    arrays::Slab dropped_;
};

} // namespace

// An axis of n nodes has n - 1 cells, so each axis needs two nodes: 4 x 3 x 3 nodes are 36 nodes
// and 3 * 2 * 2 = 12 cells. write_sgrid relies on this check twice: it reads the extents without
// testing them again, and its unsigned subtractions of 1 cannot wrap.
Result<SGridCounts> sgrid_counts(const Common& common, const tev_geometry::GridBound& bounds) {
    const auto e = bounds.extents();
    const auto n = bounds.count();
    if (!e || !n) return tev_helper::failf("The grid {} has more nodes than can be counted", common.name);
    const auto [nu, nv, nw] = *e;
    if (nu < 2 || nv < 2 || nw < 2) return tev_helper::failf("Nothing to write: {} has no cells", common.name);
    return SGridCounts{*n, (nu - 1) * (nv - 1) * (nw - 1)};
}

namespace {

// The K sense and handedness of a structured grid, gathered as its layers
// are written.
struct GridSense {
    double first_z = 0;
    double last_z = 0;
    // Stays empty until find_cell meets a cell with eight finite corners, which is also the sign
    // for write_layers to stop looking.
    std::optional<bool> handed;

    static bool finite(const Point& p) { return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z); }

    // The mean is taken over the nodes whose z is finite, so dead nodes, which write_layers has
    // turned into NaN by then, do not weigh in. A layer without such a node gets 0 rather than a
    // division by zero.
    void add_layer_z(std::span<const Point> layer, bool first) {
        double sum = 0;
        std::uint64_t n = 0;
        for (const auto& p : layer) {
            if (!std::isfinite(p.z)) continue;
            sum += p.z;
            ++n;
        }
        (first ? first_z : last_z) = n == 0 ? 0 : sum / static_cast<double>(n);
    }
    // Mean depths of -1000 on the first layer and -1200 on the last make z fall, written as
    // "down". Equal means do not count as falling and are written as "up".
    [[nodiscard]] bool z_falls() const { return last_z < first_z; }

    // The first cell between layers `low` and `high` with eight finite
    // corners gives the handedness of its edges from corner (i, j, k).
    void find_cell(std::span<const Point> low, std::span<const Point> high, std::uint64_t ni, std::uint64_t nj,
                   std::uint64_t nu) {
        for (std::uint64_t j = 0; j < nj; ++j) {
            for (std::uint64_t i = 0; i < ni; ++i) {
                // p is the cell's lowest corner in both layers. Because nu = ni + 1, the
                // neighbours p + 1, p + nu and p + nu + 1 stay inside the layer: with nu = 4, cell
                // (2, 1) has p = 6 and the corners 6, 7, 10 and 11.
                const std::size_t p = static_cast<std::size_t>(i + nu * j);
                const Point c[8] = {low[p], low[p + 1], low[p + nu], low[p + nu + 1],
                                    high[p], high[p + 1], high[p + nu], high[p + nu + 1]};
                if (!std::all_of(std::begin(c), std::end(c), finite)) continue;
                const auto edge = [&](const Point& a) { return tev_geometry::Vec3{a.x - c[0].x, a.y - c[0].y, a.z - c[0].z}; };
                // Corners 1, 2 and 4 are the neighbours of corner 0 along i, j and k, and they
                // must be passed in this order: swapping two axes turns the handedness round.
                handed = pk::right_handed(edge(c[1]), edge(c[2]), edge(c[4]));
                return;
            }
        }
    }
};

} // namespace

namespace {

// The cell layers written as K gaps, by position: a layer between two
// others, not right after another gap, whose every cell is dead and whose
// cell values are all missing. Our reader reads a gap as such a layer, so
// a grid read from a package with K gaps is written with them. One pass
// over the flag words, and over the cell columns where a layer qualifies.
Result<std::vector<bool>> find_k_gaps(const Common& common, SGridInput& grid, std::uint64_t nu, std::uint64_t nv,
                                      std::uint64_t nw) {
    const std::uint64_t ni = nu - 1;
    const std::uint64_t nj = nv - 1;
    const std::uint64_t nk = nw - 1;
    std::vector<bool> gap(static_cast<std::size_t>(nk), false);
    // A gap needs a stored layer on both sides, so fewer than three cell layers cannot have one,
    // and without flags that can be read a second time no layer can be shown to be dead.
    if (grid.flags == nullptr || !grid.reread_flags || nk < 3) return gap;
    // This pass uses a reader of its own, because grid.flags can be gone through just once here
    // and write_layers still needs it from the start.
    auto flags = grid.reread_flags();
    if (!flags) return std::unexpected(std::move(flags.error()));
    std::vector<std::uint32_t> words(static_cast<std::size_t>(nu * nv));
    bool any = false;
    // The last cell layer cannot be a gap, so the pass stops before it: with nk = 5, layers 0 to 3
    // are read and 1 to 3 are tested.
    for (std::uint64_t k = 0; k + 1 < nk; ++k) {
        std::size_t have = 0;
        // A read may return fewer words than asked for, so the layer is filled piece by piece; 0
        // words before it is full means the flags have run out.
        while (have < words.size()) {
            auto got = (*flags)->read(std::span<std::uint32_t>(words).subspan(have));
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) return tev_helper::failf("{} has fewer node flags than its {} nodes", common.name, nu * nv * nw);
            have += *got;
        }
        // Layer 0 cannot be a gap, but its words still had to be read to bring the stream to layer
        // 1.
        if (k == 0) continue;
        bool dead = true;
        for (std::uint64_t j = 0; j < nj && dead; ++j) {
            for (std::uint64_t i = 0; i < ni && dead; ++i) {
                dead = (words[static_cast<std::size_t>(i + nu * j)] & kDeadCell) != 0;
            }
        }
        gap[static_cast<std::size_t>(k)] = dead;
        any = any || dead;
    }
    // Without a dead layer there is nothing the cell values could rule out, and the pass over the
    // columns is saved.
    if (!any) return gap;
    if (grid.cell_aligned && grid.reread_columns) {
        auto columns = grid.reread_columns();
        if (!columns) return std::unexpected(std::move(columns.error()));
        const std::uint64_t per_layer = ni * nj;
        for (auto& c : *columns) {
            // Node columns beside the cells say nothing of a cell layer.
            if (!c.cell_aligned) continue;
            auto kind = arrays::value_kind(c.type);
            if (!kind) return std::unexpected(std::move(kind.error()));
            arrays::Slab slab;
            size_slab(slab, *kind, arrays::kSlab);
            arrays::Categories categories;
            std::uint64_t at = 0;
            for (;;) {
                auto got = c.source->read(*kind, slab, arrays::kSlab, categories);
                if (!got) return std::unexpected(std::move(got.error()));
                if (*got == 0) break;
                // at runs on across reads, since a slab need not start or end at a layer border:
                // with 6 cells per layer, value 13 lies in layer 2. A single present value keeps
                // its layer from being a gap, as GapFreeColumn would otherwise drop that value.
                for (std::size_t k = 0; k < *got; ++k, ++at) {
                    const std::uint64_t layer = at / per_layer;
                    if (layer < nk && gap[static_cast<std::size_t>(layer)] && slab_present(slab, *kind, k)) {
                        gap[static_cast<std::size_t>(layer)] = false;
                    }
                }
            }
        }
    }
    // Of neighbouring gaps every other one stays: dead layers 1, 2 and 3 leave 1 and 3, because 2
    // is already cleared when 3 is tested. GapAfterLayer has one flag per stored layer and could
    // not tell of two gaps in a row. This comes after the column pass, so that a layer ruled out
    // by its values does not cost the next one its gap.
    for (std::size_t k = 1; k < gap.size(); ++k) {
        if (gap[k - 1]) gap[k] = false;
    }
    return gap;
}

// A split face as the one path of pillars it is stored as.
struct FaceRecord {
    std::string name;
    // The start of the first step and then the end of each step, so n different steps give n + 1
    // indices; a split face without cell faces leaves it empty.
    std::vector<std::uint32_t> pillars;
};

// Split faces: every step must stay on the grid's pillars.
Result<std::vector<FaceRecord>> split_face_paths(const SGridInput& grid, std::uint64_t cells, std::uint64_t nu,
                                                 std::uint64_t ni, std::uint64_t nj) {
    // Works on the input alone and writes nothing, so a face that cannot be stored fails the grid
    // before any dataset exists. The order of f.faces matters: the steps are joined as they come
    // and are not sorted into a path.
    std::vector<FaceRecord> faces;
    for (auto& f : grid.split_faces) {
        if (auto ok = check_xml_text(f.name); !ok) return std::unexpected(std::move(ok.error()));
        FaceRecord r{f.name, {}};
        // A face is stored as one path of pillars, each step standing for
        // the faces of its cell column in every layer: a step met again (in
        // another layer) is already there, a step that does not go on from
        // where the path stands cannot be stored.
        std::unordered_set<std::uint64_t> steps;
        for (const auto& [cell, direction] : f.faces) {
            if (direction == SplitFaceDirection::WPlus || direction == SplitFaceDirection::WMinus) {
                return tev_helper::failf("Resqml writer cannot write \"W\" orientated faces (face: \"{}\").", f.name);
            }
            if (cell >= cells) {
                return tev_helper::failf("Split face {} names cell {}, which is not within bounds", f.name, cell);
            }
            // The layer is left out, since only the column decides the step: with ni = 3 and nj =
            // 2, cell 10 is i = 1, j = 3 % 2 = 1, the same column as cell 4 in the layer below it
            // in index.
            const std::uint64_t i = cell % ni;
            const std::uint64_t j = (cell / ni) % nj;
            // The step along the edge the cell's face lies on: the +u face
            // of cell (i, j) is the +J step (i + 1, j) → (i + 1, j + 1), the
            // −u face (i, j + 1) → (i, j), the +v face (i, j + 1) →
            // (i + 1, j + 1), the −v face (i + 1, j) → (i, j).
            const auto pillar = [nu](std::uint64_t pi, std::uint64_t pj) {
                // The cast cannot cut the index: write_sgrid refuses grids whose pillar count does
                // not fit in 32 bits before it calls this.
                return static_cast<std::uint32_t>(pi + nu * pj);
            };
            std::uint32_t start = 0;
            std::uint32_t end = 0;
            // With nu = 4, the +u face of cell (1, 0) is the step 2 → 6 and that of cell (1, 1) is
            // 6 → 10; together they make the path 2, 6, 10.
            switch (direction) {
            case SplitFaceDirection::UPlus: start = pillar(i + 1, j), end = pillar(i + 1, j + 1); break;
            case SplitFaceDirection::UMinus: start = pillar(i, j + 1), end = pillar(i, j); break;
            case SplitFaceDirection::VPlus: start = pillar(i, j + 1), end = pillar(i + 1, j + 1); break;
            // The W directions were refused above, which leaves the −v face for this branch.
            default: start = pillar(i + 1, j), end = pillar(i, j); break;
            }
            // The repeat has to be skipped before the test of where the path stands. After 2, 6,
            // 10 the same face in another layer starts again at 2, which would fail that test
            // although nothing new is to be stored.
            if (!steps.insert(static_cast<std::uint64_t>(start) * 4 + static_cast<std::uint64_t>(direction)).second) continue;
            if (r.pillars.empty()) r.pillars.push_back(start);
            if (r.pillars.back() != start) {
                return tev_helper::failf("Split face {} is not one path of pillars: cell {} does not go on from pillar {}",
                                         f.name, cell, r.pillars.back());
            }
            r.pillars.push_back(end);
        }
        faces.push_back(std::move(r));
    }
    return faces;
}

// Split coordinate lines: nodes of one pillar and one pattern, each line's
// nodes in layer order.
Result<std::vector<SplitLine>> split_coordinate_lines(const SGridInput& grid, std::uint64_t nodes, std::uint64_t nu,
                                                      std::uint64_t nv) {
    // The lines come out in the order in which their first split node appears. That order is then
    // fixed: it is the order of the extra points in each row of "Points", of PillarIndices, and of
    // the copied node values.
    const std::uint64_t pillars = nu * nv;
    std::vector<SplitLine> lines;
    std::unordered_map<PatternKey, std::size_t, PatternKeyHash> line_of;
    for (const auto& s : grid.split_nodes) {
        if (s.vertex_index >= nodes) {
            return tev_helper::failf("Split node of node {} is not within bounds", s.vertex_index);
        }
        const std::uint64_t i = s.vertex_index % nu;
        const std::uint64_t j = (s.vertex_index / nu) % nv;
        const std::uint64_t k = s.vertex_index / pillars;
        // A split node whose pattern reaches a column outside the grid is left out without an
        // error. Every line that is kept has passed this test, which is why write_split_lines may
        // use the result of the same call without checking it.
        if (!Columns::of(s.shifted_cells, i, j, nu, nv)) continue;
        const PatternKey key{i + nu * j, bits_of(s.shifted_cells)};
        // The map holds the position in lines, not a pointer, because push_back may move the
        // lines. For a new key the size before the push is the index the line is about to get.
        auto [it, fresh] = line_of.emplace(key, lines.size());
        if (fresh) lines.push_back(SplitLine{key.pillar, i, j, s.shifted_cells, {}, 0});
        lines[it->second].nodes.emplace_back(k, s.destination);
    }
    for (auto& l : lines) {
        // write_layers steps through the nodes with a cursor, which needs ascending layers.
        // Sorting also puts equal layers side by side, so comparing neighbours finds every
        // duplicate; a second node on layer 3 would hold the cursor there, and the later nodes of
        // the line would not be written.
        std::stable_sort(l.nodes.begin(), l.nodes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t n = 1; n < l.nodes.size(); ++n) {
            if (l.nodes[n].first == l.nodes[n - 1].first) {
                return tev_helper::failf("Split coordinate line of pillar {} has two nodes on layer {}", l.pillar,
                                         l.nodes[n].first);
            }
        }
    }
    return lines;
}

// The node layers' extents, and the nodes the grid holds.
struct LayerDims {
    std::uint64_t nu, nv, nw, nodes;
};

// Writes "Points" and "CellGeometryIsDefined" one K layer at a time from
// the grid's node points and flags, and answers what the layers say of the
// grid's sense; a grid of fewer or more points than its nodes fails.
Result<GridSense> write_layers(const Common& common, SGridInput& grid, const LayerDims& d, std::vector<SplitLine>& lines,
                               const std::vector<bool>& gap, tev_hdf5::Dataset& points, tev_hdf5::Dataset& mask) {
    const std::uint64_t nu = d.nu, nv = d.nv, nw = d.nw;
    const std::uint64_t ni = nu - 1, nj = nv - 1, nk = nw - 1;
    const std::uint64_t pillars = nu * nv;
    // One K layer at a time: its node points and flag words, the row of
    // "Points" they make, and the cells whose lowest corner they hold.
    std::vector<Point> layer(static_cast<std::size_t>(pillars));
    // Starts as zeros and stays so for a grid without flags, which makes every node live and every
    // cell defined.
    std::vector<std::uint32_t> words(static_cast<std::size_t>(pillars), 0U);
    // One layer of "Points" with x, y and z side by side, the pillars first and then the split
    // lines: 12 pillars and 2 lines make 14 * 3 = 42 values.
    std::vector<double> row(static_cast<std::size_t>((pillars + lines.size()) * 3));
    std::vector<std::uint8_t> defined(static_cast<std::size_t>(ni * nj));
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // What KDirection and GridIsRighthanded say: the mean z of the first
    // and of the last node layer, and the axes of the first cell whose eight
    // corner nodes are live and finite.
    GridSense sense;
    std::vector<Point> below;
    // Row of the mask to write next. It falls behind k by the number of gap layers passed so far.
    std::uint64_t mask_layer = 0;
    for (std::uint64_t k = 0; k < nw; ++k) {
        std::size_t have = 0;
        while (have < layer.size()) {
            auto got = grid.points->read(std::span<Point>(layer).subspan(have));
            if (!got) return std::unexpected(std::move(got.error()));
            if (*got == 0) return tev_helper::failf("{} has fewer node points than its {} nodes", common.name, d.nodes);
            have += *got;
        }
        // Points and flags are separate streams, each read by one full layer per turn, so that
        // words[p] and layer[p] belong to the same node.
        if (grid.flags != nullptr) {
            std::size_t got_words = 0;
            while (got_words < words.size()) {
                auto got = grid.flags->read(std::span<std::uint32_t>(words).subspan(got_words));
                if (!got) return std::unexpected(std::move(got.error()));
                if (*got == 0) return tev_helper::failf("{} has fewer node flags than its {} nodes", common.name, d.nodes);
                got_words += *got;
            }
        }
        for (std::size_t p = 0; p < layer.size(); ++p) {
            const bool dead = (words[p] & kDeadNode) != 0;
            row[3 * p] = dead ? nan : layer[p].x;
            row[3 * p + 1] = dead ? nan : layer[p].y;
            row[3 * p + 2] = dead ? nan : layer[p].z;
        }
        for (std::size_t l = 0; l < lines.size(); ++l) {
            auto& line = lines[l];
            // layer still holds the positions as they were read, so a line without a node of its
            // own here gets the pillar's position even where the pillar's node is dead. Moving the
            // loop below that overwrites dead nodes ahead of this one would change that to NaN.
            Point q = layer[static_cast<std::size_t>(line.pillar)];
            if (line.cursor < line.nodes.size() && line.nodes[line.cursor].first == k) q = line.nodes[line.cursor++].second;
            const std::size_t at = static_cast<std::size_t>(3 * (pillars + l));
            row[at] = q.x;
            row[at + 1] = q.y;
            row[at + 2] = q.z;
        }
        // The offset counts single values of the whole dataset: with 42 values in a row, layer 2
        // starts at 84.
        if (auto w = points.write_range(k * row.size(), std::span<const double>(row)); !w) return std::unexpected(std::move(w.error()));
        // A dead node's position is a stand-in (a reader gives a node of an
        // undefined pillar one): it tells nothing of the grid's sense.
        for (std::size_t p = 0; p < layer.size(); ++p) {
            if ((words[p] & kDeadNode) != 0) layer[p] = Point{nan, nan, nan};
        }
        // There are at least two node layers, so the first and the last are different ones and
        // both means get set.
        if (k == 0 || k + 1 == nw) sense.add_layer_z(layer, k == 0);
        if (k > 0 && !sense.handed) sense.find_cell(below, layer, ni, nj, nu);
        // The swap keeps this layer for the next turn without copying it. layer gets the older
        // buffer in return, which is empty after the first turn, hence the resize; its old content
        // does not matter, as the next turn fills all of it.
        below.swap(layer);
        layer.resize(static_cast<std::size_t>(pillars));
        // The last node layer holds no cell's lowest corner, and gap layers have no row in the
        // mask. With three cell layers and a gap at 1, layer 0 goes to row 0 and layer 2 to row 1.
        if (k < nk && !gap[static_cast<std::size_t>(k)]) {
            for (std::uint64_t j = 0; j < nj; ++j) {
                for (std::uint64_t i = 0; i < ni; ++i) {
                    defined[static_cast<std::size_t>(i + ni * j)] = (words[static_cast<std::size_t>(i + nu * j)] & kDeadCell) == 0 ? 1 : 0;
                }
            }
            if (auto w = mask.write_range(mask_layer * defined.size(), std::span<const std::uint8_t>(defined)); !w) return std::unexpected(std::move(w.error()));
            ++mask_layer;
        }
    }
    {
        // Reading one point past the last layer shows whether the source has ended; a surplus is
        // an error, not something to cut off.
        Point extra;
        auto more = grid.points->read(std::span<Point>(&extra, 1));
        if (!more) return std::unexpected(std::move(more.error()));
        if (*more != 0) return tev_helper::failf("{} has more node points than its {} nodes", common.name, d.nodes);
    }
    return sense;
}

// What the XML says of the split coordinate lines.
struct LinesInfo {
    std::uint64_t count;
    std::uint32_t elements_null, cumulative_null, pillars_null;
};

// The split coordinate lines' columns and pillars under `group`, for a
// grid of split nodes; none for one without.
Result<std::optional<LinesInfo>> write_split_lines(Context& ctx, const std::string& group, bool has_split_nodes,
                                                   const std::vector<SplitLine>& lines, std::uint64_t nu,
                                                   std::uint64_t nv) {
    std::optional<LinesInfo> lines_info;
    if (has_split_nodes) {
        // The columns of all lines go end to end into elements, and cumulative holds where each
        // line's share ends: lines with columns {4, 3} and {0} give elements 4, 3, 0 and
        // cumulative 2, 3.
        std::vector<std::uint32_t> elements;
        std::vector<std::uint32_t> cumulative;
        std::vector<std::uint32_t> pillar_indices;
        for (const auto& l : lines) {
            const auto cols = Columns::of(l.pattern, l.i, l.j, nu, nv);
            for (auto c : *cols) {
                // Checked before the cast, which would otherwise turn a large column index into
                // another, valid-looking one.
                if (c > 0xFFFFFFFFULL) return tev_helper::failf("Column {} is not within bounds", c);
                elements.push_back(static_cast<std::uint32_t>(c));
            }
            if (elements.size() > 0xFFFFFFFFULL) return tev_helper::fail("Split coordinate lines are not within bounds");
            cumulative.push_back(static_cast<std::uint32_t>(elements.size()));
            pillar_indices.push_back(static_cast<std::uint32_t>(l.pillar));
        }
        lines_info = LinesInfo{lines.size(), null_of(elements), null_of(cumulative), null_of(pillar_indices)};
        if (auto r = arrays::write_u32(*ctx.h5, group + "/ColumnsPerSplitCoordinateLine/cumulativeLength", cumulative); !r) return std::unexpected(std::move(r.error()));
        if (auto r = arrays::write_u32(*ctx.h5, group + "/ColumnsPerSplitCoordinateLine/elements", elements); !r) return std::unexpected(std::move(r.error()));
        if (auto r = arrays::write_u32(*ctx.h5, group + "/PillarIndices", pillar_indices); !r) return std::unexpected(std::move(r.error()));
    }
    return lines_info;
}

} // namespace

// Everything that can be refused from the input alone is checked first, then the points and the
// mask are written layer by layer, then the split lines, the face paths and the columns, and the
// XML last. The XML needs results of the earlier steps: the sense from write_layers, the null
// values from write_split_lines and the gap count.
Result<void> write_sgrid(Context& ctx, const Common& common, SGridInput& grid, std::vector<arrays::ColumnInput>& columns) {
    arrays::title_columns(columns, ctx.ledger);
    auto counts = sgrid_counts(common, grid.bounds);
    if (!counts) return std::unexpected(std::move(counts.error()));
    const auto [nu, nv, nw] = *grid.bounds.extents();
    const std::uint64_t ni = nu - 1;
    const std::uint64_t nj = nv - 1;
    const std::uint64_t nk = nw - 1;
    const std::uint64_t pillars = nu * nv;
    // Pillar indices are stored as 32-bit numbers, for split faces and split lines alike.
    if (pillars > 0xFFFFFFFFULL) return tev_helper::failf("The pillars of {} are not within bounds", common.name);

    auto faces = split_face_paths(grid, counts->cells, nu, ni, nj);
    if (!faces) return std::unexpected(std::move(faces.error()));
    auto lines = split_coordinate_lines(grid, counts->nodes, nu, nv);
    if (!lines) return std::unexpected(std::move(lines.error()));
    const std::uint64_t L = lines->size();

    auto gap = find_k_gaps(common, grid, nu, nv, nw);
    if (!gap) return std::unexpected(std::move(gap.error()));
    const auto gaps = static_cast<std::uint64_t>(std::count(gap->begin(), gap->end(), true));
    // The RESQML layers: the cell layers but the gaps.
    const std::uint64_t layers = nk - gaps;

    auto uuid = pk::new_uuid();
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    const std::string group = fmt::format("/RESQML/{}", tev_helper::to_string(*uuid));
    if (auto r = arrays::create_group(*ctx.h5, group + "/ColumnsPerSplitCoordinateLine"); !r) return r;
    const std::string points_path = pk::dataset_path(*uuid, "Points");
    const std::string mask_path = pk::dataset_path(*uuid, "CellGeometryIsDefined");
    // "Points" keeps all node layers, also those on both sides of a gap, while the mask leaves the
    // gap layers out. Five cell layers with one gap give 6 node layers but 4 mask rows.
    const std::uint64_t point_extents[3]{nw, pillars + L, 3};
    auto points = ctx.h5->create_dataset(points_path, tev_hdf5::Memory::F64, point_extents);
    if (!points) return std::unexpected(std::move(points.error()));
    const std::uint64_t mask_extents[3]{layers, nj, ni};
    auto mask = ctx.h5->create_dataset(mask_path, tev_hdf5::Memory::U8, mask_extents);
    if (!mask) return std::unexpected(std::move(mask.error()));

    auto sense = write_layers(common, grid, {nu, nv, nw, counts->nodes}, *lines, *gap, *points, *mask);
    if (!sense) return std::unexpected(std::move(sense.error()));

    auto split_lines = write_split_lines(ctx, group, !grid.split_nodes.empty(), *lines, nu, nv);
    if (!split_lines) return std::unexpected(std::move(split_lines.error()));
    const std::optional<LinesInfo> lines_info = *split_lines;
    struct FaceWritten {
        std::string name;
        tev_helper::Uuid group;
        std::size_t count;
    };
    std::vector<FaceWritten> face_groups;
    for (auto& f : *faces) {
        auto s = pk::new_uuid();
        if (!s) return std::unexpected(std::move(s.error()));
        // Each face's indices lie under the uuid drawn for it here; the lambda below builds the
        // same path again from face.group, so the two names must stay alike.
        if (auto r = arrays::write_u32(*ctx.h5, pk::dataset_path(*s, "subrepresentation_elementIndices0_patch0"), f.pillars);
            !r) {
            return r;
        }
        face_groups.push_back({f.name, *s, f.pillars.size()});
    }

    pk::Representation rep{ResqmlObjectKind::IjkGridRepresentation, *uuid, {}, common.name, "ROOT", {}, {}, {}, {}};
    // With split coordinate lines, the nodes of a layer are its pillars
    // and then its split-line nodes, each with the value of its pillar.
    const std::vector<std::uint64_t> node_extents =
        L == 0 ? std::vector<std::uint64_t>{nk + 1, nj + 1, ni + 1} : std::vector<std::uint64_t>{nk + 1, pillars + L};
    const std::vector<std::uint64_t> cell_extents{layers, nj, ni};
    if (gaps != 0) {
        // GapAfterLayer: one flag per RESQML layer but the last.
        std::vector<std::uint8_t> after;
        // Gap layers get no flag of their own; each stored layer tells whether a gap follows. For
        // gap {false, true, false, false} the stored layers are 0, 2 and 3, and the flags are {1,
        // 0}. The last layer is not a gap, so leaving it out gives layers - 1 flags.
        for (std::size_t k = 0; k + 1 < gap->size(); ++k) {
            if (!(*gap)[k]) after.push_back((*gap)[k + 1] ? 1 : 0);
        }
        const std::uint64_t after_extents[1]{after.size()};
        auto d = ctx.h5->create_dataset(pk::dataset_path(*uuid, "GapAfterLayer"), tev_hdf5::Memory::U8, after_extents);
        if (!d) return std::unexpected(std::move(d.error()));
        if (auto w = d->write_range(0, std::span<const std::uint8_t>(after)); !w) return w;
        for (auto& c : columns) {
            // From here on a cell column yields layers * ni * nj values, the count write_column is
            // given below. Node columns are left alone, since no node layer is dropped.
            if (c.cell_aligned) c.source = std::make_unique<GapFreeColumn>(std::move(c.source), *gap, ni * nj);
        }
    }
    arrays::LineCopies copies{pillars, {}};
    for (const auto& l : *lines) copies.pillars.push_back(l.pillar);
    // Each column on its own alignment: a grid may carry cell and node
    // columns side by side.
    for (auto& c : columns) {
        // The count is that of the source's values, which for node columns is less than the
        // extents hold when there are split lines: 36 nodes in 3 layers with 2 lines fill 3 * 14 =
        // 42 places, the other 6 being copies from the pillars. Cell columns need no copies.
        auto record = arrays::write_column(*ctx.h5, c, c.cell_aligned ? layers * ni * nj : counts->nodes,
                                           c.cell_aligned ? cell_extents : node_extents,
                                           c.cell_aligned ? IndexableElementKind::Cells : IndexableElementKind::Nodes,
                                           c.cell_aligned || L == 0 ? nullptr : &copies);
        if (!record) return std::unexpected(std::move(record.error()));
        rep.properties.push_back(std::move(*record));
    }

    auto frame = pk::begin_frame(*ctx.package, *ctx.crs, ctx.originator, common.time);
    if (!frame) return std::unexpected(std::move(frame.error()));
    const auto proxy = frame->proxy;
    XmlWriter xml;
    pk::open_object(xml, rep.kind, "IjkGridRepresentation", *uuid, common.name, frame->citation);
    // Nk is the number of stored layers, the same as in the extents of the mask and of the cell
    // properties; KGaps gives the rest.
    pk::text_xsd(xml, "resqml2:Nk", "xsd:positiveInteger", std::to_string(layers));
    if (gaps != 0) {
        xml.open("resqml2:KGaps", {{"xsi:type", "resqml2:KGaps"}});
        pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string(gaps));
        xml.open("resqml2:GapAfterLayer", {{"xsi:type", "resqml2:BooleanHdf5Array"}});
        pk::write_dataset(xml, "resqml2:Values", pk::dataset_path(*uuid, "GapAfterLayer"), proxy);
        xml.close();
        xml.close();
    }
    pk::text_xsd(xml, "resqml2:Ni", "xsd:positiveInteger", std::to_string(ni));
    pk::text_xsd(xml, "resqml2:Nj", "xsd:positiveInteger", std::to_string(nj));
    xml.open("resqml2:Geometry", {{"xsi:type", "resqml2:IjkGridGeometry"}});
    pk::write_local_crs_reference(xml, *frame);
    xml.open("resqml2:Points", {{"xsi:type", "resqml2:Point3dHdf5Array"}});
    pk::write_dataset(xml, "resqml2:Coordinates", points_path, proxy);
    xml.close();
    xml.text("resqml2:KDirection", {{"xsi:type", "resqml2:KDirection"}}, sense->z_falls() ? "down" : "up");
    xml.open("resqml2:CellGeometryIsDefined", {{"xsi:type", "resqml2:BooleanHdf5Array"}});
    pk::write_dataset(xml, "resqml2:Values", mask_path, proxy);
    xml.close();
    // If no cell with eight live, finite corners was found, the handedness is unknown and "false"
    // is written.
    pk::text_xsd(xml, "resqml2:GridIsRighthanded", "xsd:boolean", sense->handed.value_or(false) ? "true" : "false");
    // Every pillar is declared defined, so one constant does for all; single dead nodes show as
    // NaN in "Points" instead.
    xml.open("resqml2:PillarGeometryIsDefined", {{"xsi:type", "resqml2:BooleanConstantArray"}});
    pk::text_xsd(xml, "resqml2:Value", "xsd:boolean", "true");
    pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string(pillars));
    xml.close();
    xml.text("resqml2:PillarShape", {{"xsi:type", "resqml2:PillarShape"}}, "vertical");
    if (lines_info) {
        xml.open("resqml2:SplitCoordinateLines", {{"xsi:type", "resqml2:ColumnLayerSplitCoordinateLines"}});
        pk::text_xsd(xml, "resqml2:Count", "xsd:positiveInteger", std::to_string(lines_info->count));
        xml.open("resqml2:PillarIndices", {{"xsi:type", "resqml2:IntegerHdf5Array"}});
        pk::text_xsd(xml, "resqml2:NullValue", "xsd:integer", std::to_string(lines_info->pillars_null));
        pk::write_dataset(xml, "resqml2:Values", pk::dataset_path(*uuid, "PillarIndices"), proxy);
        xml.close();
        xml.open("resqml2:ColumnsPerSplitCoordinateLine", {{"xsi:type", "resqml2:ResqmlJaggedArray"}});
        xml.open("resqml2:Elements", {{"xsi:type", "resqml2:IntegerHdf5Array"}});
        pk::text_xsd(xml, "resqml2:NullValue", "xsd:integer", std::to_string(lines_info->elements_null));
        pk::write_dataset(xml, "resqml2:Values", pk::dataset_path(*uuid, "ColumnsPerSplitCoordinateLine/elements"), proxy);
        xml.close();
        xml.open("resqml2:CumulativeLength", {{"xsi:type", "resqml2:IntegerHdf5Array"}});
        pk::text_xsd(xml, "resqml2:NullValue", "xsd:integer", std::to_string(lines_info->cumulative_null));
        pk::write_dataset(xml, "resqml2:Values", pk::dataset_path(*uuid, "ColumnsPerSplitCoordinateLine/cumulativeLength"),
                          proxy);
        xml.close();
        xml.close();
        xml.close();
    }
    xml.close();
    xml.close();
    rep.document = std::move(xml).finish();

    // One subrepresentation per split face, after the properties.
    std::vector<tev_helper::Uuid> sub_ids;
    // The ids are drawn before the parts exist, because the grid lists them in extra_targets while
    // the parts themselves are made later by extra_parts. sub_ids[f] and face_groups[f] belong
    // together by position.
    for (std::size_t f = 0; f < face_groups.size(); ++f) {
        auto id = pk::new_uuid();
        if (!id) return std::unexpected(std::move(id.error()));
        sub_ids.push_back(*id);
        rep.extra_targets.push_back({pk::part_name(ResqmlObjectKind::SubRepresentation, *id), *id, pk::Relation::Source});
    }
    const pk::Frame frame_copy = *frame;
    const std::string title = common.name;
    const auto grid_id = *uuid;
    // face_groups and sub_ids are captured by reference and are locals of write_sgrid, so the
    // function may be called only while write_sgrid is still running. The frame, the title and the
    // grid's uuid are copies.
    rep.extra_parts = [&face_groups, &sub_ids, frame_copy, title, grid_id](pk::Package& package) -> Result<void> {
        const std::string grid_part = pk::part_name(ResqmlObjectKind::IjkGridRepresentation, grid_id);
        const std::string proxy_part = pk::part_name(ResqmlObjectKind::EpcExternalPartReference, frame_copy.proxy);
        for (std::size_t f = 0; f < face_groups.size(); ++f) {
            const auto& face = face_groups[f];
            XmlWriter x;
            pk::open_object(x, ResqmlObjectKind::SubRepresentation, "SubRepresentation", sub_ids[f], face.name,
                            frame_copy.citation);
            pk::write_reference(x, "resqml2:SupportingRepresentation", true, ResqmlObjectKind::IjkGridRepresentation,
                                title, grid_id);
            x.open("resqml2:SubRepresentationPatch", {{"xsi:type", "resqml2:SubRepresentationPatch"}});
            pk::text_xsd(x, "resqml2:PatchIndex", "xsd:nonNegativeInteger", "0");
            pk::text_xsd(x, "resqml2:Count", "xsd:positiveInteger", std::to_string(face.count));
            x.open("resqml2:ElementIndices", {{"xsi:type", "resqml2:ElementIndices"}});
            x.text("resqml2:IndexableElement", {{"xsi:type", "resqml2:IndexableElements"}}, "pillars");
            x.open("resqml2:Indices", {{"xsi:type", "resqml2:IntegerHdf5Array"}});
            // Pillar indices are unsigned, so -1 cannot be one of them.
            pk::text_xsd(x, "resqml2:NullValue", "xsd:integer", "-1");
            pk::write_dataset(x, "resqml2:Values", pk::dataset_path(face.group, "subrepresentation_elementIndices0_patch0"),
                              frame_copy.proxy);
            x.close();
            x.close();
            x.close();
            x.close();
            const std::string part = pk::part_name(ResqmlObjectKind::SubRepresentation, sub_ids[f]);
            package.add(part, std::move(x).finish());
            // The counterpart of extra_targets: the grid names this part as Source, and the part
            // names the grid as Destination.
            pk::write_relationships(package, part, std::nullopt,
                                    {{grid_part, grid_id, pk::Relation::Destination},
                                     {proxy_part, frame_copy.proxy, pk::Relation::MlToProxy}});
            package.written.push_back({ResqmlObjectKind::SubRepresentation, sub_ids[f]});
        }
        return {};
    };
    return pk::finish_representation(*ctx.package, *frame, std::move(rep), ctx.hdf5_name);
}

} // namespace tev_writers::resqml::detail
