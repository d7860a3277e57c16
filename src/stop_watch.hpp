// Stops sent to the program while it waits for a key, seen without being
// taken: the program then lets the stop in with its default action, and the
// kernel stops it, or not, if a continue has taken the stop back meanwhile.
// A stop that a handler has taken in must be sent again, and sending a stop
// drops a continue that is on its way: no POSIX call closes that window.
// One source file per system: the build picks the one that fits.
#pragma once

#include <csignal>

// A descriptor that polls readable while one of `stops`, blocked, is
// pending, and that leaves it pending; -1 where the system has none.
int open_stop_watch(const sigset_t& stops);
