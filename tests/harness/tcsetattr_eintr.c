/* Preloaded into the program (LD_PRELOAD), plays a `kill -STOP` that lands
 * in a call of tcsetattr, before the call changes anything: the call that
 * sets non-canonical mode for the TCSETATTR_STOP_AT-th time (counted from
 * 1) stops the program with SIGSTOP, and once it is continued fails with
 * EINTR having changed nothing, as the continue makes a call fail that a
 * stop has interrupted.  Every other call goes through.  Having failed
 * that call, it writes "interrupted\n" to the file TCSETATTR_STOP_LOG, so
 * that a test can tell a run it changed from one that never loaded it.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include "preload_note.h"

typedef int tcsetattr_function(int, int, const struct termios *);

static long key_mode_calls = 0;

static int is_the_call_to_stop(void) {
    const char *at = getenv("TCSETATTR_STOP_AT");
    ++key_mode_calls;
    return at != NULL && key_mode_calls == strtol(at, NULL, 10);
}

int tcsetattr(int descriptor, int when, const struct termios *settings) {
    if ((settings->c_lflag & ICANON) == 0 && is_the_call_to_stop()) {
        /* To itself, a signal that it has: cannot fail.  Stopped here. */
        (void)kill(getpid(), SIGSTOP);
        leave_note("TCSETATTR_STOP_LOG", "interrupted\n");
        errno = EINTR;
        return -1;
    }
    /* POSIX's way to a function from dlsym: its pointer copied over. */
    void *found = dlsym(RTLD_NEXT, "tcsetattr");
    tcsetattr_function *next = NULL;
    memcpy(&next, &found, sizeof next);
    return next(descriptor, when, settings);
}
