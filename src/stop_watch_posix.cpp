// Elsewhere POSIX has no way to see a pending signal without taking it: the
// key wait takes its stops in a handler, and sends them again.

#include "stop_watch.hpp"

int open_stop_watch(const sigset_t& /*stops*/) { return -1; }
