"""What the program writes, written out once for every test that runs it:
the prompts, the table, the closing prompt and the error lines."""

CLOSING_PROMPT = "Press Enter"
PROGRAM_NAME = "matrix-traversal"

ONE_TO_TWENTY = list(range(1, 21))
# The rows of the worked example, as typed, one a line.
ROWS = ["1 2 3 4 5", "6 7 8 9 10", "11 12 13 14 15", "16 17 18 19 20"]
WORKED_EXAMPLE = "".join(row + "\n" for row in ROWS)

LATER_ZERO = "; it and every later cell are 0"
OUT_OF_RANGE = "the number is out of the range -2147483648 to 2147483647"


def prompt(row):
    """The prompt for row `row`, counted from 1."""
    return f"Enter 5 numbers for {row} string: "


PROMPTS = "".join(prompt(row) for row in range(1, 5))


def table_lines(cells):
    """The 20 lines of the table for cells given in row order, padded with
    zeros: line k holds the k-th value by rows and the k-th value by
    columns, each followed by a blank."""
    cells = list(cells) + [0] * (20 - len(cells))
    return [f"{cells[k]} {cells[(k % 4) * 5 + k // 4]} " for k in range(20)]


def table(cells):
    """The heading and the table, each line ended."""
    return "Result:\n" + "".join(line + "\n" for line in table_lines(cells))


def output(cells):
    """All that standard output gets when no number was typed at a terminal."""
    return PROMPTS + table(cells) + CLOSING_PROMPT


WORKED_EXAMPLE_OUTPUT = output(ONE_TO_TWENTY)


def error_line(row, number, cause):
    """The line on standard error for the first cell that could not be read."""
    return f"{PROGRAM_NAME}: row {row}, number {number}: {cause}{LATER_ZERO}\n"


def not_an_integer(row, number, quoted):
    return error_line(row, number, f"{quoted} is not an integer")


def output_error(reason):
    return f"{PROGRAM_NAME}: cannot write to standard output: {reason}\n"


def screen(rows, cells):
    """What a terminal shows once `rows` were typed, each ended with Enter:
    the echo of each row after its prompt, the table without the blanks at
    the ends of its lines, which nobody sees, and the closing prompt."""
    typed = [prompt(row).rstrip() + " " + numbers for row, numbers in enumerate(rows, 1)]
    return "\n".join(typed + ["Result:"] + [line.rstrip() for line in table_lines(cells)]
                     + [CLOSING_PROMPT])


SAMPLE_SCREEN = screen(ROWS, ONE_TO_TWENTY)
