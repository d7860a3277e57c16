/* The note a preloaded library of the tests leaves once it has played its
 * fault, so that a test can tell a run it changed from one that never
 * loaded it. */
#ifndef PRELOAD_NOTE_H
#define PRELOAD_NOTE_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Appends `note` to the file that the environment variable `log_variable`
 * names.  A write to a file of the test's: where it fails, the test finds
 * no note, and fails. */
static void leave_note(const char *log_variable, const char *note) {
    const char *log = getenv(log_variable);
    int file = log != NULL ? open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    if (file < 0) {
        return;
    }
    if (write(file, note, strlen(note)) < 0) {
        /* no note: see above */
    }
    (void)close(file); /* a file only appended to: nothing is lost */
}

#endif
