#include "dialogue.hpp"

#include "pair_table.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>

namespace {

constexpr std::string_view program_name = "matrix-traversal";
constexpr std::string_view prompt_start = "Enter ";
constexpr std::string_view prompt_middle = " numbers for ";
constexpr std::string_view prompt_end = " string: ";
constexpr std::string_view heading = "Result:";
constexpr std::string_view value_separator = " ";

constexpr std::int32_t least_value = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t greatest_value = std::numeric_limits<std::int32_t>::max();

// The error line quotes at most this many bytes of a word that is not a number.
constexpr std::size_t quote_limit = 20;

enum class read_failure { not_an_integer, out_of_range, end_of_input, unreadable };

// The start of the word that could not be read, as far as the input already
// holds it.
struct word_start {
    std::array<char, quote_limit> bytes{};
    std::size_t size = 0;
    bool cut_short = false;  // the word goes on beyond `bytes`
};

// How reading one number went.
struct reading {
    std::optional<read_failure> failure;  // none where the number was read
    std::int32_t value = 0;
    word_start word;  // for not_an_integer
    int error = 0;    // for unreadable: errno of the failed read
};

bool is_blank(int c) {
    // The blanks of the "C" locale, in which the streams read numbers.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Appends to `word` what the input holds of the word after a failed
// extraction, stopping at a blank, at end of input, or where reading on
// would wait for more input.  `first` is the byte the word started with: an
// extraction that fails after a sign has consumed the sign.
void take_word_start(std::istream& in, int first, word_start& word) {
    const bool hit_end = in.eof();
    in.clear();
    if (first == '+' || first == '-') {
        word.bytes[word.size++] = static_cast<char>(first);
    }
    if (hit_end) {
        return;
    }
    std::streambuf& source = *in.rdbuf();
    while (source.in_avail() > 0) {
        const int c = source.sgetc();
        if (is_blank(c)) {
            return;
        }
        if (word.size == word.bytes.size()) {
            word.cut_short = true;
            return;
        }
        word.bytes[word.size++] = static_cast<char>(source.sbumpc());
    }
}

// A read that failed (standard input is a directory, the terminal is gone)
// leaves the stream bad, with the reason in errno.
bool unreadable(const std::istream& in, reading& result) {
    if (in.bad()) {
        result.failure = read_failure::unreadable;
        result.error = errno;
    }
    return in.bad();
}

// Reads one number with the stream's formatted extraction.  The stream keeps
// the nearest limit for a number out of range; that is taken as not read.
reading read_number(std::istream& in) {
    reading result;
    errno = 0;  // for the reason of a failed read
    in >> std::ws;
    if (unreadable(in, result)) {
        return result;
    }
    if (!in || in.eof()) {
        result.failure = read_failure::end_of_input;
        return result;
    }
    const int first = in.peek();
    std::int32_t value = 0;
    if (in >> value) {
        result.value = value;
        return result;
    }
    if (unreadable(in, result)) {
        return result;
    }
    if (value != 0) {
        result.failure = read_failure::out_of_range;
        return result;
    }
    result.failure = read_failure::not_an_integer;
    take_word_start(in, first, result.word);
    return result;
}

// Each step that may write to `out` starts with errno cleared and ends with
// this check, before anything else can set errno, so that the reason given is
// that of the write that failed.
void note_output(const std::ostream& out, dialogue_outcome& outcome) {
    if (!out && outcome.output_written) {
        outcome.output_written = false;
        outcome.output_error = errno;
    }
}

// A line end is a newline and a flush, so that each line reaches the terminal
// as soon as it is complete.
void end_line(std::ostream& out) { out << '\n' << std::flush; }

// The prompt reaches the terminal before the numbers are read: the dialogue
// flushes it itself, since its input is tied to no stream.
void write_row_prompt(std::ostream& out, int row, dialogue_outcome& outcome) {
    errno = 0;
    out << prompt_start << column_count << prompt_middle << row + 1 << prompt_end << std::flush;
    note_output(out, outcome);
}

// How the numbers of the whole matrix were taken.
struct entry_outcome {
    int numbers_read = 0;
    reading stop;  // why reading stopped early, if it did
};

// Fills `matrix` row by row.  From the first number that cannot be read on,
// nothing more is read and every cell is 0; the remaining prompts are written
// all the same.
entry_outcome enter_matrix(std::istream& in, std::ostream& out, dialogue_outcome& outcome) {
    entry_outcome entry;
    int row = 0;
    for (matrix_row& cells : matrix) {
        write_row_prompt(out, row++, outcome);
        for (std::int32_t& cell : cells) {
            cell = 0;
            if (entry.stop.failure) {
                continue;
            }
            const reading number = read_number(in);
            if (!number.failure) {
                cell = number.value;
                ++entry.numbers_read;
            } else {
                entry.stop = number;
            }
        }
    }
    return entry;
}

void write_table(std::ostream& out, dialogue_outcome& outcome) {
    errno = 0;
    out << heading;
    end_line(out);
    note_output(out, outcome);
    for (const pair_entry& entry : pairs) {
        errno = 0;
        out << entry.row_major << value_separator << entry.column_major << value_separator;
        end_line(out);
        note_output(out, outcome);
    }
}

// Writes `word` between double quotes, with quotes, backslashes and every byte
// that is not printable ASCII escaped, so that the error line stays one line
// of plain text whatever was typed.
void write_quoted(std::ostream& err, const word_start& word) {
    constexpr std::string_view hex_digits = "0123456789abcdef";
    err << '"';
    for (std::size_t i = 0; i < word.size; ++i) {
        const auto byte = static_cast<unsigned char>(word.bytes[i]);
        if (byte == '"' || byte == '\\') {
            err << '\\' << static_cast<char>(byte);
        } else if (byte >= 0x20 && byte < 0x7f) {
            err << static_cast<char>(byte);
        } else {
            err << "\\x" << hex_digits[byte >> 4U] << hex_digits[byte & 0xfU];
        }
    }
    err << '"';
    if (word.cut_short) {
        err << "...";
    }
}

// Adds ": reason" where the failed call gave one.
void write_reason(std::ostream& err, int error) {
    if (error != 0) {
        err << ": " << std::strerror(error);
    }
}

void report_input_failure(std::ostream& err, read_failure failure, const reading& stop,
                          int numbers_read) {
    err << program_name << ": row " << numbers_read / column_count + 1 << ", number "
        << numbers_read % column_count + 1 << ": ";
    switch (failure) {
    case read_failure::not_an_integer:
        write_quoted(err, stop.word);
        err << " is not an integer";
        break;
    case read_failure::out_of_range:
        err << "the number is out of the range " << least_value << " to " << greatest_value;
        break;
    case read_failure::unreadable:
        err << "standard input could not be read";
        write_reason(err, stop.error);
        break;
    case read_failure::end_of_input:
        err << "input ended after " << numbers_read << " of " << pair_count << " numbers";
        break;
    }
    err << "; it and every later cell are 0\n";
}

void report_output_failure(std::ostream& err, int error) {
    err << program_name << ": cannot write to standard output";
    write_reason(err, error);
    err << '\n';
}

}  // namespace

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the standard streams' order.
dialogue_outcome run_dialogue(std::istream& in, std::ostream& out, std::ostream& err) {
    // A tied read would flush `out` itself, and the read's errno could then
    // stand for the flush's.
    std::ostream* const tie = in.tie(nullptr);
    dialogue_outcome outcome;
    const entry_outcome entry = enter_matrix(in, out, outcome);
    outcome.all_numbers_read = !entry.stop.failure;
    build_pairs();
    write_table(out, outcome);
    if (entry.stop.failure) {
        report_input_failure(err, *entry.stop.failure, entry.stop, entry.numbers_read);
    }
    in.tie(tie);
    return outcome;
}

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): in the standard streams' order.
void close_dialogue(std::ostream& out, std::ostream& err, dialogue_outcome& outcome) {
    errno = 0;
    out << press_enter << std::flush;
    note_output(out, outcome);
    if (!outcome.output_written) {
        report_output_failure(err, outcome.output_error);
    }
}
