/*
 * Checks that a cell position turns into a linear index only inside its bounds, and that record
 * indexes find records by key or by cell without losing duplicates. Records are pushed in order
 * and a lookup answers with their push positions, so the expected lists below are counted from 0
 * in push order. A copied index starts out equal and parts ways at the next push.
 */
#include "tev_geometry/cell_records.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace tev_geometry;

TEST(CellRecords, CellIndexInsideTheBounds) {
    const GridBound bounds{{0, 0, 0}, {4, 3, 2}};
    // The x index runs fastest and the upper bound is exclusive: in 4 x 3 x 2 cells, {1, 2, 1}
    // gives 1 + 4 * (2 + 3 * 1) = 21, and {3, 2, 1} is the last cell, 23.
    const struct {
        IndexPoint cell;
        std::optional<std::uint64_t> index;
    } cases[] = {
        {{1, 2, 1}, 21}, {{0, 0, 0}, 0}, {{3, 2, 1}, 23}, {{4, 0, 0}, std::nullopt}, {{-1, 0, 0}, std::nullopt},
        {{0, 3, 0}, std::nullopt}, {{0, 0, 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = index_record(bounds, CellRecord{7, c.cell, 11, 12});
        ASSERT_EQ(got.has_value(), c.index.has_value()) << c.cell.x << " " << c.cell.y << " " << c.cell.z;
        if (got) {
            EXPECT_EQ(*got, (IndexedCellRecord{7, *c.index, 11, 12}));
        }
    }
    // Bounds that do not start at 0.
    EXPECT_EQ(index_record({{-2, 5, 10}, {2, 8, 12}}, CellRecord{0, {-1, 6, 11}, 0, 0})->cell_index, 1u + 4 * (1 + 3 * 1));
}

struct Keyed {
    std::uint64_t key = 0;
    int value = 0;
};

TEST(CellRecords, KeyedRecordsKeepEveryPositionAndCopyOnWrite) {
    SharedRecordIndex<Keyed> index;
    for (int i = 0; i < 5; ++i) index.push({9, i});
    index.push({3, 99});
    const std::vector<std::size_t> nine(index.positions(9).begin(), index.positions(9).end());
    EXPECT_EQ(nine, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(index.positions(3).size(), 1u);
    EXPECT_TRUE(index.positions(4).empty());

    SharedRecordIndex<Keyed> copy = index;
    copy.push({9, 5});
    EXPECT_EQ(copy.positions(9).size(), 6u);
    EXPECT_EQ(index.positions(9).size(), 5u);
    EXPECT_EQ(index.records().size(), 6u);
}

TEST(CellRecords, CellsInKJIOrder) {
    CellRecordIndex index;
    index.push({0, {1, 0, 1}, 0, 0});
    index.push({0, {0, 1, 0}, 0, 0});
    index.push({0, {1, 0, 0}, 0, 0});
    index.push({0, {1, 0, 1}, 0, 0});
    const auto cells = index.cells();
    // Four pushes give three cells, since {1, 0, 1} came twice; z decides the order first, then y,
    // then x.
    ASSERT_EQ(cells.size(), 3u);
    EXPECT_EQ(cells[0], (IndexPoint{1, 0, 0}));
    EXPECT_EQ(cells[1], (IndexPoint{0, 1, 0}));
    EXPECT_EQ(cells[2], (IndexPoint{1, 0, 1}));
    const std::vector<std::size_t> twice(index.positions({1, 0, 1}).begin(), index.positions({1, 0, 1}).end());
    EXPECT_EQ(twice, (std::vector<std::size_t>{0, 3}));
}

} // namespace
