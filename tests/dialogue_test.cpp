#include "dialogue.hpp"
#include "harness/dialogue_run.hpp"
#include "harness/expected_output.hpp"
#include "pair_table.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ios>
#include <istream>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace {

// Both steps of the dialogue, as the program runs them.
dialogue_outcome run_both(std::istream& in, std::ostream& out, std::ostream& err) {
    dialogue_outcome outcome = run_dialogue(in, out, err);
    close_dialogue(out, err, outcome);
    return outcome;
}

using run_result = dialogue_run;

run_result run(const std::string& input) {
    // Leftovers of an earlier case must not show through.
    for (matrix_row& row : matrix) {
        row.fill(-99);
    }
    return run_on_text(input);
}

TEST(Dialogue, WorkedExampleToTheByte) {
    const run_result result = run("1 2 3 4 5\n6 7 8 9 10\n11 12 13 14 15\n16 17 18 19 20\n");
    EXPECT_EQ(result.out, all_prompts +
                              "Result:\n1 1 \n2 6 \n3 11 \n4 16 \n5 2 \n6 7 \n7 12 \n8 17 \n"
                              "9 3 \n10 8 \n11 13 \n12 18 \n13 4 \n14 9 \n15 14 \n16 19 \n"
                              "17 5 \n18 10 \n19 15 \n20 20 \nPress Enter");
    EXPECT_EQ(result.out_before_close + closing_prompt, result.out);
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.outcome.all_numbers_read);
    EXPECT_TRUE(result.outcome.output_written);
}

// Each case of a table names its test by a short name of its own.
template <typename test_case>
std::string case_name(const ::testing::TestParamInfo<test_case>& param_info) {
    return param_info.param.name;
}

struct dialogue_case {
    const char* name;  // short, for the test's name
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

// The error line comes with the table, before "Press Enter".
TEST_P(DialogueCase, Writes) {
    const dialogue_case& c = GetParam();
    const run_result result = run(c.input);
    EXPECT_EQ(result.out_before_close, all_prompts + expected_table(c.expected_cells));
    EXPECT_EQ(result.err_before_close, c.expected_error);
    EXPECT_EQ(result.out, result.out_before_close + closing_prompt);
    EXPECT_EQ(result.err, c.expected_error);
    EXPECT_EQ(result.outcome.all_numbers_read, c.expected_error.empty());
    EXPECT_TRUE(result.outcome.output_written);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DialogueCase,
    ::testing::Values(
        dialogue_case{"one_line", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n",
                      one_to_twenty, ""},
        dialogue_case{"spread", "1\n2\t3\r\n\n  4\v5\f6 7\n8 9 10 11 12 13 14\n15 16 17\n18\n19 20",
                      one_to_twenty, ""},
        dialogue_case{"beyond_20", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 x\n",
                      one_to_twenty, ""},
        dialogue_case{"signs",
                      "+7 -7 -2147483648 2147483647 0 -0 +0 007 -000123 1 1 1 1 1 1 1 1 1 1 9",
                      {7, -7, least, greatest, 0, 0, 0, 7, -123, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9},
                      ""},
        dialogue_case{"word_7th", six_then + "x 8 9 10\n11 12 13 14 15\n16 17 18 19 20\n",
                      first_six, error_line("row 2, number 2", "\"x\" is not an integer")},
        // A line end of CR LF, as a file from Windows has it: the CR is a
        // blank, and no part of the word quoted.
        dialogue_case{"word_crlf", "1 2 3 4 5\r\n6 x\r\n", first_six,
                      error_line("row 2, number 2", "\"x\" is not an integer")},
        dialogue_case{"sign_word", six_then + "-x 8", first_six,
                      error_line("row 2, number 2", "\"-x\" is not an integer")},
        dialogue_case{"lone_sign", six_then + "+", first_six,
                      error_line("row 2, number 2", "\"+\" is not an integer")},
        dialogue_case{"digits_word", "1 2abc 3", first_two,
                      error_line("row 1, number 3", "\"abc\" is not an integer")},
        dialogue_case{"hex", "1 0x10", first_two_zero,
                      error_line("row 1, number 3", "\"x10\" is not an integer")},
        dialogue_case{"decimal_point", "1 2.5", first_two,
                      error_line("row 1, number 3", "\".5\" is not an integer")},
        dialogue_case{
            "escapes", six_then + "\x01\"\\\xc3\xa9\x7f 8", first_six,
            error_line("row 2, number 2", "\"\\x01\\\"\\\\\\xc3\\xa9\\x7f\" is not an integer")},
        dialogue_case{
            "long_word", six_then + "abcdefghijklmnopqrstuvwxyz 8", first_six,
            error_line("row 2, number 2", "\"abcdefghijklmnopqrst\"... is not an integer")},
        dialogue_case{"above", six_then + "2147483648 8", first_six,
                      error_line("row 2, number 2", out_of_range)},
        dialogue_case{"below", six_then + "-2147483649 8", first_six,
                      error_line("row 2, number 2", out_of_range)},
        dialogue_case{"far_above", six_then + std::string(300, '9') + " 8", first_six,
                      error_line("row 2, number 2", out_of_range)},
        dialogue_case{"empty", "", none_read,
                      error_line("row 1, number 1", "input ended after 0 of 20 numbers")},
        dialogue_case{"blanks", " \n\t\n", none_read,
                      error_line("row 1, number 1", "input ended after 0 of 20 numbers")},
        dialogue_case{"end_12",
                      "1 2 3 4 5\n6 7 8 9 10\n11 12\n",
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
                      error_line("row 3, number 3", "input ended after 12 of 20 numbers")},
        dialogue_case{"end_19",
                      "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19",
                      {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19},
                      error_line("row 4, number 5", "input ended after 19 of 20 numbers")}),
    case_name<dialogue_case>);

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
        const dialogue_outcome outcome = run_both(in, out, err);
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

struct full_case {
    const char* name;           // short, for the test's name
    std::size_t room;           // bytes that reach the output before it is full
    bool written_before_close;  // the room holds all that run_dialogue writes

    friend void PrintTo(const full_case& c, std::ostream* os) { *os << c.name; }
};

class FailedOutput : public ::testing::TestWithParam<full_case> {};

// The line about the failed write comes once, after "Press Enter" was tried.
TEST_P(FailedOutput, IsReportedOnce) {
    const full_case& c = GetParam();
    std::istringstream in("1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n");
    full_after buffer(c.room);
    std::ostream out(&buffer);
    std::ostringstream err;
    errno = 0;
    dialogue_outcome outcome = run_dialogue(in, out, err);
    EXPECT_EQ(outcome.output_written, c.written_before_close);
    EXPECT_TRUE(outcome.all_numbers_read);
    EXPECT_EQ(err.str(), "");
    close_dialogue(out, err, outcome);
    EXPECT_FALSE(outcome.output_written);
    EXPECT_EQ(buffer.written,
              (all_prompts + expected_table(one_to_twenty) + closing_prompt).substr(0, c.room));
    EXPECT_EQ(err.str(), "matrix-traversal: cannot write to standard output: " +
                             std::string(std::strerror(ENOSPC)) + "\n");
}

const std::size_t dialogue_size = all_prompts.size() + expected_table(one_to_twenty).size();

// Full before the first prompt, halfway through the table, and one byte short
// of the end of the closing prompt.
INSTANTIATE_TEST_SUITE_P(
    Points, FailedOutput,
    ::testing::Values(full_case{"at_start", 0, false},
                      full_case{"mid_table",
                                dialogue_size - expected_table(one_to_twenty).size() / 2, false},
                      full_case{"in_press_enter", dialogue_size + closing_prompt.size() - 1, true}),
    case_name<full_case>);

TEST(FailedOutputWithBadInput, ReportsBoth) {
    std::istringstream in("1 2 x");
    full_after buffer(0);
    std::ostream out(&buffer);
    std::ostringstream err;
    const dialogue_outcome outcome = run_both(in, out, err);
    EXPECT_FALSE(outcome.output_written);
    EXPECT_FALSE(outcome.all_numbers_read);
    EXPECT_EQ(err.str(), error_line("row 1, number 3", "\"x\" is not an integer") +
                             "matrix-traversal: cannot write to standard output: " +
                             std::string(std::strerror(ENOSPC)) + "\n");
}

// A standard output that keeps what is written in its buffer and fails with
// `error` as soon as it must hand anything on: the way a full disk (ENOSPC)
// or a closed descriptor (EBADF) fails the flush of a prompt.
class failing_flush : public std::streambuf {
public:
    explicit failing_flush(int error) : error_(error) {
        setp(buffer_.data(), buffer_.data() + buffer_.size());
    }

protected:
    int_type overflow(int_type /*c*/) override {
        errno = error_;
        return traits_type::eof();
    }
    int sync() override {
        errno = error_;
        return -1;
    }

private:
    int error_;
    std::array<char, 256> buffer_{};
};

// A standard input that hands over `text` and then ends, leaving errno set,
// as a call that succeeds may (the C library's check of whether a stream is
// a terminal leaves ENOTTY behind, for one).
class ends_leaving_errno : public std::streambuf {
public:
    explicit ends_leaving_errno(std::string text) : text_(std::move(text)) {
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

protected:
    int_type underflow() override {
        errno = ENOTTY;
        return traits_type::eof();
    }

private:
    std::string text_;
};

// Standard input is tied to standard output, as the C++ runtime ties them;
// a read that fails or meets the end of input just after the prompt failed
// to go out must not lend its errno to the failed write.
TEST(FailedFlushBeforeARead, GivesTheWritesReason) {
    struct flush_case {
        const char* name;
        bool input_fails;  // the read fails (EIO) instead of meeting the end
        std::string text;  // what the input holds before that
        int write_error;
        std::string input_line;
    };
    const std::string unreadable = error_line(
        "row 1, number 1", "standard input could not be read: " + std::string(std::strerror(EIO)));
    const flush_case cases[] = {
        {"unreadable, full disk", true, "", ENOSPC, unreadable},
        {"unreadable, output closed", true, "", EBADF, unreadable},
        {"ended at once, full disk", false, "", ENOSPC,
         error_line("row 1, number 1", "input ended after 0 of 20 numbers")},
        {"ended after 7, full disk", false, "1 2 3 4 5 6 7", ENOSPC,
         error_line("row 2, number 3", "input ended after 7 of 20 numbers")},
    };
    for (const flush_case& c : cases) {
        SCOPED_TRACE(c.name);
        unreadable_after failing_input(c.text);
        ends_leaving_errno ending_input(c.text);
        std::istream in(c.input_fails ? static_cast<std::streambuf*>(&failing_input)
                                      : &ending_input);
        failing_flush buffer(c.write_error);
        std::ostream out(&buffer);
        in.tie(&out);
        std::ostringstream err;
        const dialogue_outcome outcome = run_both(in, out, err);
        EXPECT_FALSE(outcome.all_numbers_read);
        EXPECT_FALSE(outcome.output_written);
        EXPECT_EQ(outcome.output_error, c.write_error);
        EXPECT_EQ(err.str(), c.input_line + "matrix-traversal: cannot write to standard output: " +
                                 std::string(std::strerror(c.write_error)) + "\n");
        EXPECT_EQ(in.tie(), &out) << "the tie is put back";
    }
}

// The two streams below write what happens to them into one log, so that it
// shows where each flush of the output comes, and each read of the input.

// An output that logs each byte, and each flush as "[flush]".
class logged_output : public std::streambuf {
public:
    explicit logged_output(std::string& log) : log_(log) {}

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            log_ += traits_type::to_char_type(c);
        }
        return traits_type::not_eof(c);
    }
    int sync() override {
        log_ += "[flush]";
        return 0;
    }

private:
    std::string& log_;
};

// An input that hands over one line at each read, as a terminal does, and
// logs each read as "[read]".
class logged_lines : public std::streambuf {
public:
    logged_lines(std::string& log, std::vector<std::string> lines)
        : log_(log), lines_(std::move(lines)) {}

protected:
    int_type underflow() override {
        log_ += "[read]";
        if (next_ == lines_.size()) {
            return traits_type::eof();
        }
        std::string& line = lines_[next_++];
        setg(line.data(), line.data(), line.data() + line.size());
        return traits_type::to_int_type(line.front());
    }

private:
    std::string& log_;
    std::vector<std::string> lines_;
    std::size_t next_ = 0;
};

// Each prompt is out before the dialogue waits for its row, and each line
// of the table as it ends; no read flushes the output, even where the input
// is tied to it.
TEST(Flushes, EachPromptBeforeItsReadAndEachLine) {
    std::string log;
    logged_lines lines(log,
                       {"1 2 3 4 5\n", "6 7 8 9 10\n", "11 12 13 14 15\n", "16 17 18 19 20\n"});
    logged_output written(log);
    std::istream in(&lines);
    std::ostream out(&written);
    in.tie(&out);
    std::ostringstream err;
    run_both(in, out, err);
    std::string expected;
    for (const char* row : {"1", "2", "3", "4"}) {
        expected += "Enter 5 numbers for " + std::string(row) + " string: [flush][read]";
    }
    const std::string table = expected_table(one_to_twenty);
    for (std::size_t at = 0; at < table.size();) {
        const std::size_t end = table.find('\n', at) + 1;
        expected += table.substr(at, end - at) + "[flush]";
        at = end;
    }
    expected += closing_prompt + "[flush]";
    EXPECT_EQ(log, expected);
}

}  // namespace
