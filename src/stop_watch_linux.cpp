// Linux's signalfd polls readable while a signal of its set is pending, and
// only a read of it takes the signal; the key wait never reads it.

#include "stop_watch.hpp"

#include <sys/signalfd.h>

int open_stop_watch(const sigset_t& stops) {
    return ::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
}
