/*
 * Numbers the records that lie inside a grid's bounds and keeps a lookup from a cell to its
 * records. The lookup stores positions into the record list, so pushing keeps both in step and
 * existing records must not be reordered.
 */
#include "tev_geometry/cell_records.hpp"

namespace tev_geometry {

std::optional<IndexedCellRecord> index_record(const GridBound& bounds, const CellRecord& record) {
    const IndexPoint& c = record.cell;
    const IndexPoint& lo = bounds.lower;
    const IndexPoint& hi = bounds.upper;
    const auto inside = [](std::int64_t v, std::int64_t a, std::int64_t b) { return a <= v && v < b; };
    if (!inside(c.x, lo.x, hi.x) || !inside(c.y, lo.y, hi.y) || !inside(c.z, lo.z, hi.z)) return std::nullopt;
    // Unsigned arithmetic: the differences are non-negative and below the
    // extents, which fit 64 bits.
    const auto span = [](std::int64_t a, std::int64_t b) {
        return static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    };
    const std::uint64_t ni = span(lo.x, hi.x), nj = span(lo.y, hi.y);
    // x runs fastest: with lower (1, 0, 0) and upper (4, 2, 2), cell (2, 1, 1) gives 1 + 3 * (1 +
    // 2 * 1) = 10.
    const std::uint64_t index = span(lo.x, c.x) + ni * (span(lo.y, c.y) + nj * span(lo.z, c.z));
    return IndexedCellRecord{record.kind, index, record.first, record.second};
}

void CellRecordIndex::push(CellRecord record) {
    const Key key{record.cell.z, record.cell.y, record.cell.x};
    records_.push_back(record);
    by_cell_[key].push(records_.size() - 1);
}

std::span<const std::size_t> CellRecordIndex::positions(const IndexPoint& cell) const {
    // find adds no entry for an unknown cell, which cells() would then list.
    auto it = by_cell_.find(Key{cell.z, cell.y, cell.x});
    return it == by_cell_.end() ? std::span<const std::size_t>{} : it->second.positions();
}

std::vector<IndexPoint> CellRecordIndex::cells() const {
    std::vector<IndexPoint> out;
    out.reserve(by_cell_.size());
    // Keys are stored as z, y, x and turned back here.
    for (const auto& [key, positions] : by_cell_) out.push_back({std::get<2>(key), std::get<1>(key), std::get<0>(key)});
    return out;
}

} // namespace tev_geometry
