/*
 * Checks that build_pairs fills the shared pairs table from the shared matrix so that entry k
 * holds the k-th cell in row order beside the k-th cell in column order. Both live outside the
 * fixture and outlast a test, so SetUp resets them first. A case then fills the matrix, calls
 * build_pairs and compares the table with literal values, with zeros, or with positions worked out
 * from k.
 */
#include "pair_table.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

namespace {

constexpr std::int32_t least = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t greatest = std::numeric_limits<std::int32_t>::max();

// Starts every case from a table full of a value no case enters, so that a
// field that build_pairs fails to write shows.
class PairTable : public ::testing::Test {
protected:
    static constexpr std::int32_t stale = 0x5a5a5a5a;

    // The zeroed matrix is itself an input: ZeroMatrixGivesZeroTable builds from it without
    // filling it.
    void SetUp() override {
        for (pair_entry& entry : pairs) {
            entry = {stale, stale};
        }
        for (matrix_row& row : matrix) {
            row.fill(0);
        }
    }

    // Fills the matrix in row order from `next()`.
    template <typename Source>
    static void fill_matrix(Source next) {
        // The generator is taken by value, so callers capture their counter or engine by
        // reference; that way its state carries on into the next fill.
        for (matrix_row& row : matrix) {
            for (std::int32_t& cell : row) {
                cell = next();
            }
        }
    }

    static std::int32_t cell(int row, int column) {
        return matrix[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
    }

    // Finds both cells by division alone. With 4 rows and 5 columns, k = 7 gives row 1, column 2
    // for row_major and row 3, column 1 for column_major, which are 8 and 17 in the worked
    // example.
    static void expect_invariant() {
        for (int k = 0; k < pair_count; ++k) {
            const pair_entry& entry = pairs[static_cast<std::size_t>(k)];
            EXPECT_EQ(entry.row_major, cell(k / column_count, k % column_count)) << "entry " << k;
            EXPECT_EQ(entry.column_major, cell(k % row_count, k / row_count)) << "entry " << k;
        }
    }
};

TEST_F(PairTable, WorkedExampleSetsRowsBesideColumns) {
    std::int32_t next_value = 1;
    fill_matrix([&] { return next_value++; });
    build_pairs();
    const std::pair<std::int32_t, std::int32_t> expected[pair_count] = {
        {1, 1},   {2, 6},   {3, 11}, {4, 16},  {5, 2},   {6, 7},   {7, 12},
        {8, 17},  {9, 3},   {10, 8}, {11, 13}, {12, 18}, {13, 4},  {14, 9},
        {15, 14}, {16, 19}, {17, 5}, {18, 10}, {19, 15}, {20, 20},
    };
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        EXPECT_EQ(pairs[k].row_major, expected[k].first) << "entry " << k;
        EXPECT_EQ(pairs[k].column_major, expected[k].second) << "entry " << k;
    }
}

TEST_F(PairTable, ZeroMatrixGivesZeroTable) {
    build_pairs();
    for (const pair_entry& entry : pairs) {
        EXPECT_EQ(entry.row_major, 0);
        EXPECT_EQ(entry.column_major, 0);
    }
}

TEST_F(PairTable, InvariantHoldsOnRandomMatrices) {
    std::mt19937 engine(20261222);
    std::uniform_int_distribution<std::int32_t> any_value(least, greatest);
    for (int round = 0; round < 200; ++round) {
        fill_matrix([&] { return any_value(engine); });
        build_pairs();
        expect_invariant();
        // EXPECT failures don't stop a test, so this leaves after the first bad round instead of
        // reporting up to 200 of them.
        if (HasFailure()) {
            return;
        }
    }
}

TEST_F(PairTable, ExtremeValuesAreCopiedUnchanged) {
    const std::int32_t extremes[] = {least, greatest, -1, 0, 1, least + 1, greatest - 1};
    std::size_t next = 0;
    // The index wraps, so the seven values repeat until all 20 cells are filled.
    fill_matrix([&] { return extremes[next++ % std::size(extremes)]; });
    build_pairs();
    expect_invariant();
}

// With distinct values, each cell shows up once in each field, and only the
// first and the last entry pair a cell with itself.
TEST_F(PairTable, DistinctValuesOccurOnceInEachField) {
    std::int32_t next_value = -10;
    // Adds before returning, so the cells run from -3 to 130 in steps of 7, with no duplicates.
    fill_matrix([&] { return next_value += 7; });
    build_pairs();
    for (const matrix_row& row : matrix) {
        for (const std::int32_t value : row) {
            int in_rows = 0;
            int in_columns = 0;
            for (const pair_entry& entry : pairs) {
                in_rows += entry.row_major == value ? 1 : 0;
                in_columns += entry.column_major == value ? 1 : 0;
            }
            EXPECT_EQ(in_rows, 1) << value;
            EXPECT_EQ(in_columns, 1) << value;
        }
    }
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const bool pairs_cell_with_itself = pairs[k].row_major == pairs[k].column_major;
        // Cell (r, c) meets itself when 5r + c = 4c + r, or 4r = 3c, which holds only for (0, 0)
        // and (3, 4).
        EXPECT_EQ(pairs_cell_with_itself, k == 0 || k == pairs.size() - 1) << "entry " << k;
    }
}

// Each pass starts its cursor afresh: a second build on another matrix
// overwrites the whole table again.
TEST_F(PairTable, RebuildingFollowsTheMatrix) {
    std::int32_t next_value = 100;
    fill_matrix([&] { return next_value--; });
    build_pairs();
    // The first fill ran from 100 down to 81, so this one climbs from 80 to 99.
    fill_matrix([&] { return next_value++; });
    build_pairs();
    expect_invariant();
}

}  // namespace
