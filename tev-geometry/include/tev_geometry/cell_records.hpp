#pragma once

// Indexed record lists that structured-grid readers fill: records found by
// a key, records found by their cell, and a cell position turned into the
// linear cell index of grid bounds.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tev_geometry/grids.hpp"

namespace tev_geometry {

// Positions of one key or cell: up to four in place, then a growing list.
class RecordPositions {
public:
    void push(std::size_t position) {
        if (count_ < inline_.size()) {
            inline_[count_++] = position;
            return;
        }
        if (spilled_.empty()) spilled_.assign(inline_.begin(), inline_.end());
        spilled_.push_back(position);
        ++count_;
    }
    [[nodiscard]] std::span<const std::size_t> positions() const {
        return count_ <= inline_.size() ? std::span<const std::size_t>(inline_.data(), count_)
                                        : std::span<const std::size_t>(spilled_);
    }

private:
    std::array<std::size_t, 4> inline_{};
    std::size_t count_ = 0;
    std::vector<std::size_t> spilled_;
};

// A record of a structured grid's cell: a kind byte, the cell position and
// two payload fields carried along unchanged.
struct CellRecord {
    std::uint8_t kind = 0;
    IndexPoint cell;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
};
// The same record with the linear cell index in place of the position.
struct IndexedCellRecord {
    std::uint8_t kind = 0;
    std::uint64_t cell_index = 0;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    friend bool operator==(const IndexedCellRecord&, const IndexedCellRecord&) = default;
};

// (i - min_i) + n_i ((j - min_j) + n_j (k - min_k)), i fastest; none for a
// cell outside the bounds (min <= position < max on every axis).
std::optional<IndexedCellRecord> index_record(const GridBound& bounds, const CellRecord& record);

// Records with a 64-bit key field `key`, and where each key's records are.
// Both lists are shared and copied on write: a copy of the index shares
// them until either holder pushes.
template <typename Record>
class SharedRecordIndex {
public:
    void push(Record record) {
        if (records_.use_count() > 1) records_ = std::make_shared<std::vector<Record>>(*records_);
        if (by_key_.use_count() > 1) by_key_ = std::make_shared<Map>(*by_key_);
        const std::uint64_t key = record.key;
        records_->push_back(std::move(record));
        (*by_key_)[key].push(records_->size() - 1);
    }
    [[nodiscard]] const std::vector<Record>& records() const { return *records_; }
    [[nodiscard]] std::span<const std::size_t> positions(std::uint64_t key) const {
        auto it = by_key_->find(key);
        return it == by_key_->end() ? std::span<const std::size_t>{} : it->second.positions();
    }

private:
    using Map = std::unordered_map<std::uint64_t, RecordPositions>;
    std::shared_ptr<std::vector<Record>> records_ = std::make_shared<std::vector<Record>>();
    std::shared_ptr<Map> by_key_ = std::make_shared<Map>();
};

// Cell records and where each cell's records are, cells ordered by k, then
// j, then i.
class CellRecordIndex {
public:
    void push(CellRecord record);
    [[nodiscard]] const std::vector<CellRecord>& records() const { return records_; }
    [[nodiscard]] std::span<const std::size_t> positions(const IndexPoint& cell) const;
    // The cells in their order.
    [[nodiscard]] std::vector<IndexPoint> cells() const;

private:
    using Key = std::tuple<std::int64_t, std::int64_t, std::int64_t>;  // k, j, i
    std::vector<CellRecord> records_;
    std::map<Key, RecordPositions> by_cell_;
};

} // namespace tev_geometry
