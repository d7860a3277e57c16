// How a terminal sends one key: how many bytes make it whole, told by the
// form of the bytes themselves rather than by how fast they arrive.  Pure
// logic, no input or output: the POSIX key wait reads by it.
#pragma once

#include <cstddef>
#include <span>

// The longest key that is read whole; the rest of a longer escape sequence
// is dropped with everything else still queued when the wait ends.
inline constexpr std::size_t longest_key = 32;

enum class key_state {
    whole,         // the bytes so far are one whole key
    incomplete,    // more bytes of this key must still come
    escape_alone,  // ESC by itself: a key, or the start of an escape sequence
};

// Where the bytes read so far, starting at a key's first byte, stand:
// - a UTF-8 lead byte says how many continuation bytes follow;
// - ESC `[` runs to its final byte (0x40 to 0x7E), ESC `O` takes one more
//   byte, ESC before anything else is that key with Alt held;
// - any other byte is a key by itself.
// A byte that cannot continue the key ends it: that byte belongs to whatever
// comes next.
key_state key_progress(std::span<const unsigned char> bytes);
