"""What a failed comparison shows: for each part that differs (standard
output, standard error, the exit status ...), its two sides labelled, the
expected one first, and a text as one whole diff that holds every line of
both, each line written as Python writes a string, so that a blank at its
end, a CR or a missing line end shows."""

import difflib

# unittest leaves this module's lines out of a failure's traceback, which
# then ends at the test's own comparison.
__unittest = True


def lines_of(text):
    """The lines of `text` (str, or bytes read as UTF-8), each with its line
    end, as Python writes a string."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "backslashreplace")
    return [repr(line) for line in text.splitlines(keepends=True)]


def difference(what, expected, came, expected_from, came_from):
    """How `came` differs from `expected`, both parts named `what`, or None
    where they are equal.  `expected_from` says where the expected side
    comes from ("README.md's first text block"), `came_from` who gave the
    other text ("the program wrote"); a value that is not text is shown on
    one line."""
    if came == expected:
        return None
    if isinstance(expected, (str, bytes)) and isinstance(came, type(expected)):
        ours, theirs = lines_of(expected), lines_of(came)
        diff = difflib.unified_diff(ours, theirs, f"expected ({expected_from})", came_from,
                                    n=max(len(ours), len(theirs)), lineterm="")
        return f"{what}, - expected, + came:\n" + "\n".join(diff)
    return f"{what}: expected ({expected_from}): {expected!r}; came: {came!r}"


def check_same(test, expected_from, *parts, came_from="the program wrote"):
    """Fails `test` where any of `parts`, each (what, expected, came),
    differs, showing every part that does; `expected_from` and `came_from`
    label the two sides as for difference()."""
    found = [difference(what, expected, came, expected_from, came_from)
             for what, expected, came in parts]
    found = [text for text in found if text is not None]
    if found:
        test.fail("\n".join(found))


def check_run(test, result, expected_from, stdout=None, stderr=None, status=None,
              came_from="the program wrote"):
    """Fails `test` where the run `result` (a CompletedProcess) wrote other
    than `stdout` or `stderr` or ended with another status than `status`;
    a part given as None is not looked at."""
    parts = [("standard output", stdout, result.stdout), ("standard error", stderr, result.stderr),
             ("exit status", status, result.returncode)]
    check_same(test, expected_from, *[part for part in parts if part[1] is not None],
               came_from=came_from)
