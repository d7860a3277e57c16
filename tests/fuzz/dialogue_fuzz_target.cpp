// The dialogue on arbitrary bytes, checked against a model of the reading
// written here from the rules the README gives, not from the standard
// library's extraction:
//
// - the blanks of the "C" locale (space, \t, \n, \v, \f, \r) are skipped;
// - an optional sign and a run of decimal digits form a number;
// - a number outside -2147483648 to 2147483647 is out of range;
// - a word with no digit where a number should start is not an integer;
// - input that ends before the 20th number has ended;
// - reading stops at the first failure, and every later cell is 0.
//
// The whole standard output is compared to the byte, and so are the error
// line (its row, place and cause) and the outcome, both after the dialogue's
// first step (prompts, table, error line) and after its closing prompt.  A difference aborts with
// the input and both texts on standard error, so that libFuzzer keeps the
// input and the corpus replay names it.

#include "dialogue.hpp"
#include "harness/dialogue_run.hpp"
#include "harness/expected_output.hpp"
#include "pair_table.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace {

enum class stop_cause { none, not_an_integer, out_of_range, end_of_input };

struct model_reading {
    cells values{};  // in row order
    int numbers_read = 0;
    stop_cause cause = stop_cause::none;
    std::string_view word;  // for not_an_integer: up to the next blank
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a run of digits, or nothing where it lies outside the range.
bool value_in_range(std::string_view digits, bool negative, std::int64_t& value) {
    while (digits.size() > 1 && digits.front() == '0') {
        digits.remove_prefix(1);
    }
    if (digits.size() > 10) {
        return false;
    }
    value = 0;
    for (const char digit : digits) {
        value = value * 10 + (digit - '0');
    }
    value = negative ? -value : value;
    return value >= -2147483648LL && value <= 2147483647LL;
}

model_reading read_like_the_rules(std::string_view input) {
    model_reading model;
    std::size_t at = 0;
    for (std::int32_t& cell : model.values) {
        while (at < input.size() && is_blank(input[at])) {
            ++at;
        }
        if (at == input.size()) {
            model.cause = stop_cause::end_of_input;
            return model;
        }
        const std::size_t start = at;
        const bool negative = input[at] == '-';
        if (input[at] == '+' || input[at] == '-') {
            ++at;
        }
        const std::size_t digits_start = at;
        while (at < input.size() && is_digit(input[at])) {
            ++at;
        }
        if (at == digits_start) {
            std::size_t end = start;
            while (end < input.size() && !is_blank(input[end])) {
                ++end;
            }
            model.cause = stop_cause::not_an_integer;
            model.word = input.substr(start, end - start);
            return model;
        }
        std::int64_t value = 0;
        if (!value_in_range(input.substr(digits_start, at - digits_start), negative, value)) {
            model.cause = stop_cause::out_of_range;
            return model;
        }
        cell = static_cast<std::int32_t>(value);
        ++model.numbers_read;
    }
    return model;
}

// \", \\ or \xHH for every byte that is a quote, a backslash or not
// printable ASCII.
std::string escaped(std::string_view bytes) {
    constexpr std::string_view hex = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            text += '\\';
            text += c;
        } else if (byte >= 0x20 && byte <= 0x7e) {
            text += c;
        } else {
            text += "\\x";
            text += hex[byte / 16];
            text += hex[byte % 16];
        }
    }
    return text;
}

// The word as the error line shows it: between double quotes, at most 20
// bytes of it escaped, and "..." after it where it goes on.
std::string quoted(std::string_view word) {
    constexpr std::size_t limit = 20;
    const std::string text = '"' + escaped(word.substr(0, limit)) + '"';
    return word.size() > limit ? text + "..." : text;
}

std::string expected_error(const model_reading& model) {
    if (model.cause == stop_cause::none) {
        return "";
    }
    std::string line = "matrix-traversal: row " + std::to_string(model.numbers_read / 5 + 1) +
                       ", number " + std::to_string(model.numbers_read % 5 + 1) + ": ";
    switch (model.cause) {
    case stop_cause::not_an_integer:
        line += quoted(model.word) + " is not an integer";
        break;
    case stop_cause::out_of_range:
        line += "the number is out of the range -2147483648 to 2147483647";
        break;
    case stop_cause::end_of_input:
    case stop_cause::none:
        line += "input ended after " + std::to_string(model.numbers_read) + " of 20 numbers";
        break;
    }
    return line + "; it and every later cell are 0\n";
}

void expect_equal(std::string_view what, const std::string& expected, const std::string& actual,
                  std::string_view input) {
    if (expected == actual) {
        return;
    }
    std::cerr << "dialogue and model differ in " << what << "\n--- input (" << input.size()
              << " bytes) ---\n"
              << escaped(input) << "\n--- model ---\n"
              << expected << "\n--- dialogue ---\n"
              << actual << "\n";
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const dialogue_run run = run_on_text(input);

    const model_reading model = read_like_the_rules(input);
    const std::string table = all_prompts + expected_table(model.values);
    // The error line comes with the table, before "Press Enter".
    expect_equal("standard output before the closing prompt", table, run.out_before_close, input);
    expect_equal("the error line before the closing prompt", expected_error(model),
                 run.err_before_close, input);
    expect_equal("standard output", table + closing_prompt, run.out, input);
    expect_equal("the error line", expected_error(model), run.err, input);
    const bool all_read = model.cause == stop_cause::none;
    expect_equal("the outcome", all_read ? "all read, written" : "not all read, written",
                 std::string(run.outcome.all_numbers_read ? "all read" : "not all read") +
                     (run.outcome.output_written ? ", written" : ", not written"),
                 input);
    return 0;
}
