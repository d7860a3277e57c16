/*
 * Two passes over the shared matrix each set one field of every pair, so either may run first, but
 * only once the matrix is filled.
 */
#include "pair_table.hpp"

#include <cstddef>

// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): see the
// header.
std::array<matrix_row, row_count> matrix;
std::array<pair_entry, pair_count> pairs;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

namespace {

void fill_row_major() {
    std::size_t cursor = 0;
    for (const matrix_row& row : matrix) {
        for (const std::int32_t cell : row) {
            pairs[cursor++].row_major = cell;
        }
    }
}

void fill_column_major() {
    std::size_t cursor = 0;
    for (std::size_t column = 0; column < column_count; ++column) {
        for (const matrix_row& row : matrix) {
            // Each column takes 4 entries: the cell at row 1, column 2 lands in entry 2 * 4 + 1 =
            // 9, against 7 in row order.
            pairs[cursor++].column_major = row[column];
        }
    }
}

}  // namespace

void build_pairs() {
    fill_row_major();
    fill_column_major();
}
