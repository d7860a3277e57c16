#include "dialogue.hpp"
#include "expected_output.hpp"
#include "pair_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ios>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace {

struct run_result {
    dialogue_outcome outcome;
    std::string out;
    std::string err;
};

run_result run(const std::string& input) {
    // Leftovers of an earlier case must not show through.
    for (matrix_row& row : matrix) {
        row.fill(-99);
    }
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const dialogue_outcome outcome = run_dialogue(in, out, err);
    return {outcome, out.str(), err.str()};
}

TEST(Dialogue, WorkedExampleToTheByte) {
    const run_result result = run("1 2 3 4 5\n6 7 8 9 10\n11 12 13 14 15\n16 17 18 19 20\n");
    EXPECT_EQ(result.out, all_prompts +
                              "Result:\n1 1 \n2 6 \n3 11 \n4 16 \n5 2 \n6 7 \n7 12 \n8 17 \n"
                              "9 3 \n10 8 \n11 13 \n12 18 \n13 4 \n14 9 \n15 14 \n16 19 \n"
                              "17 5 \n18 10 \n19 15 \n20 20 \nPress Enter");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.outcome.all_numbers_read);
    EXPECT_TRUE(result.outcome.output_written);
}

struct dialogue_case {
    const char* name;
    std::string input;
    cells expected_cells;
    std::string expected_error;  // empty where all 20 numbers are read

    friend void PrintTo(const dialogue_case& c, std::ostream* os) { *os << c.name; }
};

constexpr std::int32_t least = -2147483647 - 1;
constexpr std::int32_t greatest = 2147483647;
constexpr cells one_to_twenty = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
constexpr cells first_six = {1, 2, 3, 4, 5, 6};
constexpr cells first_two = {1, 2};
constexpr cells first_two_zero = {1, 0};
constexpr cells none_read = {};

const std::string six_then = "1 2 3 4 5\n6 ";
const std::string later_zero = "; it and every later cell are 0\n";

// The error line for the first cell that could not be read.
std::string error_line(const std::string& place, const std::string& cause) {
    return "matrix-traversal: " + place + ": " + cause + later_zero;
}

const std::string out_of_range = "the number is out of the range -2147483648 to 2147483647";

class DialogueCase : public ::testing::TestWithParam<dialogue_case> {};

TEST_P(DialogueCase, WritesPromptsTableAndError) {
    const dialogue_case& c = GetParam();
    const run_result result = run(c.input);
    EXPECT_EQ(result.out, all_prompts + expected_table(c.expected_cells) + closing_prompt);
    EXPECT_EQ(result.err, c.expected_error);
    EXPECT_EQ(result.outcome.all_numbers_read, c.expected_error.empty());
    EXPECT_TRUE(result.outcome.output_written);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DialogueCase,
    ::testing::Values(
        dialogue_case{"TwentyOnOneLine", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n",
                      one_to_twenty, ""},
        dialogue_case{"RowsSpreadOverLinesAndBlanks",
                      "1\n2\t3\r\n\n  4\v5\f6 7\n8 9 10 11 12 13 14\n15 16 17\n18\n19 20",
                      one_to_twenty, ""},
        dialogue_case{"NumbersBeyondTwentyAreIgnored",
                      "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 x\n", one_to_twenty,
                      ""},
        dialogue_case{"SignsAndExtremes",
                      "+7 -7 -2147483648 2147483647 0 -0 +0 007 -000123 1 1 1 1 1 1 1 1 1 1 9",
                      {7, -7, least, greatest, 0, 0, 0, 7, -123, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9},
                      ""},
        dialogue_case{"WordForTheSeventhNumber",
                      six_then + "x 8 9 10\n11 12 13 14 15\n16 17 18 19 20\n", first_six,
                      error_line("row 2, number 2", "\"x\" is not an integer")},
        dialogue_case{"SignWithoutDigits", six_then + "-x 8", first_six,
                      error_line("row 2, number 2", "\"-x\" is not an integer")},
        dialogue_case{"LoneSignAtEndOfInput", six_then + "+", first_six,
                      error_line("row 2, number 2", "\"+\" is not an integer")},
        dialogue_case{"DigitsRunIntoAWord", "1 2abc 3", first_two,
                      error_line("row 1, number 3", "\"abc\" is not an integer")},
        dialogue_case{"HexadecimalIsNotRead", "1 0x10", first_two_zero,
                      error_line("row 1, number 3", "\"x10\" is not an integer")},
        dialogue_case{
            "UnprintableBytesAreEscaped", six_then + "\x01\"\\\xc3\xa9\x7f 8", first_six,
            error_line("row 2, number 2", "\"\\x01\\\"\\\\\\xc3\\xa9\\x7f\" is not an integer")},
        dialogue_case{
            "LongWordIsCut", six_then + "abcdefghijklmnopqrstuvwxyz 8", first_six,
            error_line("row 2, number 2", "\"abcdefghijklmnopqrst\"... is not an integer")},
        dialogue_case{"AboveTheRange", six_then + "2147483648 8", first_six,
                      error_line("row 2, number 2", out_of_range)},
        dialogue_case{"BelowTheRange", six_then + "-2147483649 8", first_six,
                      error_line("row 2, number 2", out_of_range)},
        dialogue_case{"FarOutOfRange", six_then + std::string(300, '9') + " 8", first_six,
                      error_line("row 2, number 2", out_of_range)},
        dialogue_case{"EndBeforeAnyNumber", "", none_read,
                      error_line("row 1, number 1", "input ended after 0 of 20 numbers")},
        dialogue_case{"OnlyBlanks", " \n\t\n", none_read,
                      error_line("row 1, number 1", "input ended after 0 of 20 numbers")},
        dialogue_case{"EndInTheMiddle",
                      "1 2 3 4 5\n6 7 8 9 10\n11 12\n",
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                      error_line("row 3, number 3", "input ended after 12 of 20 numbers")},
        dialogue_case{"EndBeforeTheLastNumber",
                      "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19",
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                      error_line("row 4, number 5", "input ended after 19 of 20 numbers")}),
    [](const ::testing::TestParamInfo<dialogue_case>& param) { return param.param.name; });

// A standard input whose reads fail after it has handed over `text`, the
// way a terminal that has gone away fails them.
class unreadable_after : public std::streambuf {
public:
    explicit unreadable_after(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

protected:
    int_type underflow() override {
        errno = EIO;
        throw std::ios_base::failure("read failed");
    }

private:
    std::string text_;
};

TEST(UnreadableInput, IsReportedWithItsReason) {
    struct unreadable_case {
        std::string text;   // what was read before the failure
        std::string place;  // of the first cell not read
        cells expected_cells;
    };
    // A number that the failed read cuts off is not read either.
    const unreadable_case cases[] = {
        {"", "row 1, number 1", {}},
        {"1 2 3 ", "row 1, number 4", {1, 2, 3}},
        {"1 2 3", "row 1, number 3", {1, 2}},
    };
    for (const unreadable_case& c : cases) {
        unreadable_after buffer(c.text);
        std::istream in(&buffer);
        std::ostringstream out;
        std::ostringstream err;
        const dialogue_outcome outcome = run_dialogue(in, out, err);
        EXPECT_FALSE(outcome.all_numbers_read) << '"' << c.text << '"';
        EXPECT_EQ(err.str(), error_line(c.place, "standard input could not be read: " +
                                                     std::string(std::strerror(EIO))))
            << '"' << c.text << '"';
        EXPECT_EQ(out.str(), all_prompts + expected_table(c.expected_cells) + closing_prompt)
            << '"' << c.text << '"';
    }
}

// A standard output that takes the first `room` bytes and then fails the way
// a full disk does.
class full_after : public std::streambuf {
public:
    explicit full_after(std::size_t room) : room_(room) {}
    std::string written;

protected:
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) {
            return traits_type::not_eof(c);
        }
        if (written.size() == room_) {
            errno = ENOSPC;
            return traits_type::eof();
        }
        written += traits_type::to_char_type(c);
        return c;
    }

private:
    std::size_t room_;
};

class FailedOutput : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FailedOutput, IsReportedOnceWithItsReason) {
    std::istringstream in("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n");
    full_after buffer(GetParam());
    std::ostream out(&buffer);
    std::ostringstream err;
    errno = 0;
    const dialogue_outcome outcome = run_dialogue(in, out, err);
    EXPECT_FALSE(outcome.output_written);
    EXPECT_TRUE(outcome.all_numbers_read);
    EXPECT_EQ(err.str(), "matrix-traversal: cannot write to standard output: " +
                             std::string(std::strerror(ENOSPC)) + "\n");
}

// Full before the first prompt, halfway through the table, and one byte short
// of the end of the closing prompt.
INSTANTIATE_TEST_SUITE_P(
    Points, FailedOutput,
    ::testing::Values(std::size_t{0}, all_prompts.size() + expected_table(one_to_twenty).size() / 2,
                      all_prompts.size() + expected_table(one_to_twenty).size() +
                          closing_prompt.size() - 1),
    [](const ::testing::TestParamInfo<std::size_t>& point) {
        return "full_after_" + std::to_string(point.param) + "_bytes";
    });

TEST(FailedOutputWithBadInput, ReportsBoth) {
    std::istringstream in("1 2 x");
    full_after buffer(0);
    std::ostream out(&buffer);
    std::ostringstream err;
    const dialogue_outcome outcome = run_dialogue(in, out, err);
    EXPECT_FALSE(outcome.output_written);
    EXPECT_FALSE(outcome.all_numbers_read);
    EXPECT_EQ(err.str(), error_line("row 1, number 3", "\"x\" is not an integer") +
                             "matrix-traversal: cannot write to standard output: " +
                             std::string(std::strerror(ENOSPC)) + "\n");
}

}  // namespace
