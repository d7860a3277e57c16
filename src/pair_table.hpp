// The matrix as the user entered it, and the table that sets it read row by
// row beside itself read column by column.  Pure data: no input or output.
#pragma once

#include <array>
#include <cstdint>

inline constexpr int row_count = 4;
inline constexpr int column_count = 5;
inline constexpr int pair_count = row_count * column_count;

// One line of the table: the k-th value in row order beside the k-th value
// in column order.
struct pair_entry {
    std::int32_t row_major;
    std::int32_t column_major;
};

using matrix_row = std::array<std::int32_t, column_count>;

// Both live for the whole run and start as zeros.  The dialogue fills
// `matrix` cell by cell; only `build_pairs` writes `pairs`.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables): the
// program's two data objects are shared by the dialogue and the table.
extern std::array<matrix_row, row_count> matrix;
extern std::array<pair_entry, pair_count> pairs;
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

// Overwrites both fields of every entry of `pairs` from `matrix`:
// row_major of entry k is cell (k / 5, k % 5) and
// column_major of entry k is cell (k % 4, k / 4).
void build_pairs();
