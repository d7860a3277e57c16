// What the dialogue must write, as a reader of the table expects it: shared
// by the unit tests and the fuzz target.
#pragma once

#include "pair_table.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using cells = std::array<std::int32_t, pair_count>;

inline const std::string all_prompts =
    "Enter 5 numbers for 1 string: Enter 5 numbers for 2 string: "
    "Enter 5 numbers for 3 string: Enter 5 numbers for 4 string: ";

inline const std::string closing_prompt = "Press Enter";

// The table for cells given in row order: line k holds the k-th value by
// rows and the k-th value by columns.
inline std::string expected_table(const cells& values) {
    std::string text = "Result:\n";
    for (int k = 0; k < pair_count; ++k) {
        const int by_rows = k;
        const int by_columns = (k % row_count) * column_count + k / row_count;
        text += std::to_string(values[static_cast<std::size_t>(by_rows)]) + " " +
                std::to_string(values[static_cast<std::size_t>(by_columns)]) + " \n";
    }
    return text;
}
