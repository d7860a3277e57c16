/* Preloaded into the program (LD_PRELOAD), holds it inside a chosen call
 * until the test lets it go on: a call that the kernel makes slowly, or a
 * signal that lands in the call, as a test needs it.  CALL_PAUSE names the
 * call and the side of it where the program waits, "CALL before|after":
 *   write          a write whose buffer begins with "Press Enter"
 *   read           a read of a terminal that holds input (a key typed)
 *   tcsetattr-key  a tcsetattr that sets non-canonical mode (ICANON off)
 *   tcsetattr-user a tcsetattr with ICANON on (the user's settings back)
 * The first call that matches is held, no other: the program reads one
 * byte from the FIFO CALL_PAUSE_FIFO, which the test holds open for
 * writing, so that a test sees the pause as a read of that FIFO, and a
 * byte written ends it.  A signal that the program catches does not end
 * it; one at its default action acts as it would in the call.  Every
 * other call goes through untouched.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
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

static int held_once = 0;

/* Whether this call of `call` is the one to hold, and on which side:
 * 'b' before the real call, 'a' after it, 0 for none. */
static char side_to_hold(const char *call) {
    const char *chosen = getenv("CALL_PAUSE");
    size_t length = strlen(call);
    if (chosen == NULL || strncmp(chosen, call, length) != 0 || chosen[length] != ' ') {
        return 0;
    }
    if (held_once) {
        return 0;
    }
    held_once = 1;
    return strcmp(chosen + length + 1, "after") == 0 ? 'a' : 'b';
}

/* Waits for the test's byte, errno as it was.  Where the FIFO cannot be
 * read, the program goes on, and the test misses the pause. */
static void hold(void) {
    int saved = errno;
    read_function *next_read = NULL;
    next_of("read", &next_read, sizeof next_read);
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

/* Holds the program where `side` is `here`. */
static void hold_at(char side, char here) {
    if (side == here) {
        hold();
    }
}

/* Whether `descriptor` is a terminal with bytes to read: a read that finds
 * nothing is no read of a key. */
static int holds_input(int descriptor) {
    int queued = 0;
    return isatty(descriptor) && ioctl(descriptor, FIONREAD, &queued) == 0 && queued > 0;
}

ssize_t read(int descriptor, void *buffer, size_t size) {
    read_function *next = NULL;
    next_of("read", &next, sizeof next);
    char side = holds_input(descriptor) ? side_to_hold("read") : 0;
    hold_at(side, 'b');
    ssize_t result = next(descriptor, buffer, size);
    hold_at(side, 'a');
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
    hold_at(side, 'b');
    ssize_t result = next(descriptor, buffer, size);
    hold_at(side, 'a');
    return result;
}

int tcsetattr(int descriptor, int when, const struct termios *settings) {
    tcsetattr_function *next = NULL;
    next_of("tcsetattr", &next, sizeof next);
    const char *call = (settings->c_lflag & ICANON) != 0 ? "tcsetattr-user" : "tcsetattr-key";
    char side = side_to_hold(call);
    hold_at(side, 'b');
    int result = next(descriptor, when, settings);
    hold_at(side, 'a');
    return result;
}
