// How a terminal sends one key: how many bytes make it whole, told by the
// form of the bytes themselves rather than by how fast they arrive.  Pure
// logic, no input or output: the POSIX key wait reads by it.
#pragma once

#include <cstddef>
#include <span>

// The longest key that is read whole: at this many bytes a key counts as
// whole whatever they are, and the rest of a longer escape sequence is
// dropped with everything else still queued when the wait ends.
inline constexpr std::size_t longest_key = 32;

enum class key_state {
    whole,         // the bytes so far are one whole key
    incomplete,    // more bytes of this key must still come
    escape_alone,  // ESC by itself (or ESC ESC): a key, or the start of a longer one
};

// Where the bytes read so far, starting at a key's first byte, stand.  The
// forms that are read whole:
// - a UTF-8 character: its lead byte says how many continuation bytes
//   follow.  Any other byte (ASCII, a control byte, 0xC0, 0xC1, 0xF5 and up,
//   a stray continuation byte other than 0x9B and 0x8F) is a key by itself.
// - a control sequence, CSI (ESC `[`, or the 8-bit 0x9B), as ECMA-48 has
//   it: parameter bytes 0x30 to 0x3F, then intermediate bytes 0x20 to 0x2F,
//   then a final byte 0x40 to 0x7E, which ends it.  Two deviations of real
//   terminals: `$` right after one or more parameter bytes is a final byte
//   (rxvt's and Eterm's shifted keys, `ESC [ 7 $`; their `^` and `@`, as in
//   `ESC [ 3 ^`, are final bytes already), and the Linux console's
//   `ESC [ [` takes exactly one more byte (F1 to F5, `ESC [ [ A` to E).
// - SS3 (ESC `O`, or the 8-bit 0x8F): parameter bytes 0x30 to 0x3F, then
//   one more byte, which ends it (`ESC O P`, `ESC O 1 ; 2 P`, `ESC O 2 P`).
// - ESC before any other key: that key with Alt held (`ESC x`, `ESC é`),
//   or with Meta sent as ESC (`ESC ESC [ A`).  ESC ESC by itself is, like
//   ESC alone, escape_alone: only a pause tells it from the start of more.
// 0x9B and 0x8F cannot start a UTF-8 character, so reading them as CSI and
// SS3 takes no character away.
//
// Alt with `[` or `O` sends ESC `[` or ESC `O`, the start of a sequence,
// and cannot be told from it: it stays incomplete until a byte ends the
// sequence, so the wait ends it only when the time it gives a begun key
// runs out (or when the next key's first byte ends it).  That is accepted:
// a pause after ESC `[` would instead break up arrow keys over a slow link.
//
// A byte that cannot continue the key it comes in (a byte outside the
// ranges above in a sequence, a parameter byte after an intermediate one, a
// byte that is not a continuation byte in a character) ends that key: the
// bytes so far, that byte included, are whole.  The wait then ends, and
// whatever follows is dropped with the rest of the queue.
key_state key_progress(std::span<const unsigned char> bytes);
