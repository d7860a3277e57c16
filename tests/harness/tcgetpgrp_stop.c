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
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "preload_note.h"

typedef pid_t tcgetpgrp_function(int);

static int stopped_once = 0;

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
        leave_note("TCGETPGRP_STOP_LOG", "stopped\n");
    }
    return answer;
}
