/* Preloaded into the program (LD_PRELOAD), holds it inside a chosen call
 * until the test lets it go on: a call that the kernel makes slowly, or a
 * signal that lands in the call, as a test needs it.  CALL_PAUSE names the
 * call and the side of it where the program waits, "CALL before|after":
 *   write          a write whose buffer begins with "Press Enter"
 *   read           a read of a terminal that holds input (a key typed)
 *   read-empty     a read of a terminal that holds none (it finds nothing)
 *   tcsetattr-key  a tcsetattr that sets non-canonical mode (ICANON off)
 *   tcsetattr-user a tcsetattr with ICANON on (the user's settings back)
 * The first call that matches is held, no other.  Several pauses,
 * separated by ";", are held one after the other: each holds the first
 * call that matches it after the one before has been held.  A held call
 * reads one byte from the FIFO CALL_PAUSE_FIFO, which the test holds
 * open for writing, so that a byte written ends the pause.  Where
 * CALL_PAUSE_LOG names a file, each pause first appends "held CALL SIDE"
 * and a line end to it, for the test to see that the program is held.
 * A signal that the program catches does not end a pause; one at its
 * default action acts as it would in the call.  Every other call goes
 * through untouched.
 */
#define _GNU_SOURCE
#include "preload_note.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <termios.h>
#include <unistd.h>

typedef ssize_t read_function(int, void *, size_t);
typedef ssize_t write_function(int, const void *, size_t);
typedef int tcsetattr_function(int, int, const struct termios *);

/* The next definition of `name`: POSIX's way to a function from dlsym, its
 * pointer copied over. */
static void *next_of(const char *name, void *pointer, size_t size) {
    void *found = dlsym(RTLD_NEXT, name);
    memcpy(pointer, &found, size);
    return pointer;
}

/* How many pauses of CALL_PAUSE have been held. */
static int pauses_held = 0;

/* The pause of CALL_PAUSE that comes next: its text up to the ";" that
 * ends it, or NULL where every pause has been held. */
static const char *next_pause(size_t *length) {
    const char *pause = getenv("CALL_PAUSE");
    for (int skipped = 0; pause != NULL && skipped < pauses_held; ++skipped) {
        pause = strchr(pause, ';');
        pause = pause != NULL ? pause + 1 : NULL;
    }
    if (pause == NULL) {
        return NULL;
    }
    pause += strspn(pause, " ");
    const char *end = strchr(pause, ';');
    *length = end != NULL ? (size_t)(end - pause) : strlen(pause);
    return pause;
}

/* Whether this call of `call` is the one to hold, and on which side:
 * 'b' before the real call, 'a' after it, 0 for none. */
static char side_to_hold(const char *call) {
    size_t length = 0;
    const char *pause = next_pause(&length);
    size_t name = strlen(call);
    if (pause == NULL || length <= name || strncmp(pause, call, name) != 0 ||
        pause[name] != ' ') {
        return 0;
    }
    ++pauses_held;
    static const char after[] = "after";
    const char *side = pause + name + 1;
    return strncmp(side, after, sizeof after - 1) == 0 ? 'a' : 'b';
}

/* Notes the pause of `call`, then waits for the test's byte, errno as it
 * was.  Where the FIFO cannot be read, the program goes on, and the test
 * misses the pause. */
static void hold(const char *call, char side) {
    int saved = errno;
    read_function *next_read = NULL;
    next_of("read", &next_read, sizeof next_read);
    char note[64];
    (void)snprintf(note, sizeof note, "held %s %s\n", call, side == 'a' ? "after" : "before");
    leave_note("CALL_PAUSE_LOG", note);
    const char *path = getenv("CALL_PAUSE_FIFO");
    int fifo = path != NULL ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fifo >= 0) {
        char byte = 0;
        while (next_read(fifo, &byte, 1) < 0 && errno == EINTR) {
        }
        (void)close(fifo); /* only read: nothing is lost */
    }
    errno = saved;
}

/* Holds the program in `call` where `side` is `here`. */
static void hold_at(const char *call, char side, char here) {
    if (side == here) {
        hold(call, side);
    }
}

/* How many bytes the terminal `descriptor` holds to read, or -1 where it
 * is no terminal. */
static int queued_input(int descriptor) {
    int queued = 0;
    return isatty(descriptor) && ioctl(descriptor, FIONREAD, &queued) == 0 ? queued : -1;
}

ssize_t read(int descriptor, void *buffer, size_t size) {
    read_function *next = NULL;
    next_of("read", &next, sizeof next);
    int queued = queued_input(descriptor);
    const char *call = queued > 0 ? "read" : queued == 0 ? "read-empty" : NULL;
    char side = call != NULL ? side_to_hold(call) : 0;
    hold_at(call, side, 'b');
    ssize_t result = next(descriptor, buffer, size);
    hold_at(call, side, 'a');
    return result;
}

static int begins_with_press_enter(const void *buffer, size_t size) {
    static const char press_enter[] = "Press Enter";
    return size >= sizeof press_enter - 1 &&
           memcmp(buffer, press_enter, sizeof press_enter - 1) == 0;
}

ssize_t write(int descriptor, const void *buffer, size_t size) {
    write_function *next = NULL;
    next_of("write", &next, sizeof next);
    char side = begins_with_press_enter(buffer, size) ? side_to_hold("write") : 0;
    hold_at("write", side, 'b');
    ssize_t result = next(descriptor, buffer, size);
    hold_at("write", side, 'a');
    return result;
}

int tcsetattr(int descriptor, int when, const struct termios *settings) {
    tcsetattr_function *next = NULL;
    next_of("tcsetattr", &next, sizeof next);
    const char *call = (settings->c_lflag & ICANON) != 0 ? "tcsetattr-user" : "tcsetattr-key";
    char side = side_to_hold(call);
    hold_at(call, side, 'b');
    int result = next(descriptor, when, settings);
    hold_at(call, side, 'a');
    return result;
}
