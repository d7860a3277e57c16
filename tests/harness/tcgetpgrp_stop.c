/* Preloaded into the program (LD_PRELOAD), plays a `kill -STOP` that lands
 * right after the program has first asked for a terminal's foreground
 * process group: the first call of tcgetpgrp is made, then stops the
 * program with SIGSTOP, and gives its answer once the program is
 * continued.  Every other call goes through.  Having stopped, it writes
 * "stopped\n" to the file TCGETPGRP_STOP_LOG, so that a test can tell a run
 * it changed from one that never loaded it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef pid_t tcgetpgrp_function(int);

static int stopped_once = 0;

/* A write to a file of the test's: where it fails, the test finds no note,
 * and fails. */
static void note_the_stop(void) {
    static const char note[] = "stopped\n";
    const char *log = getenv("TCGETPGRP_STOP_LOG");
    int file = log != NULL ? open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    if (file < 0) {
        return;
    }
    if (write(file, note, sizeof note - 1) < 0) {
        /* no note: see above */
    }
    (void)close(file); /* a file only appended to: nothing is lost */
}

pid_t tcgetpgrp(int descriptor) {
    /* POSIX's way to a function from dlsym: its pointer copied over. */
    void *found = dlsym(RTLD_NEXT, "tcgetpgrp");
    tcgetpgrp_function *next = NULL;
    memcpy(&next, &found, sizeof next);
    pid_t answer = next(descriptor);
    if (!stopped_once) {
        stopped_once = 1;
        /* To itself, a signal that it has: cannot fail.  Stopped here. */
        (void)kill(getpid(), SIGSTOP);
        note_the_stop();
    }
    return answer;
}
