#include "key_form.hpp"

#include <algorithm>

namespace {

constexpr unsigned char escape = 0x1b;

bool is_continuation(unsigned char byte) { return (byte & 0xc0U) == 0x80U; }

// The bytes of a character whose first byte is `lead`, in UTF-8.  A byte
// that cannot start a character (a stray continuation byte, 0xC0, 0xC1,
// 0xF5 and above) is a key by itself.
std::size_t character_length(unsigned char lead) {
    if (lead >= 0xc2 && lead <= 0xdf) {
        return 2;
    }
    if (lead >= 0xe0 && lead <= 0xef) {
        return 3;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        return 4;
    }
    return 1;
}

key_state character_progress(std::span<const unsigned char> bytes) {
    const std::size_t length = character_length(bytes[0]);
    const std::size_t present = std::min(length, bytes.size());
    if (!std::all_of(bytes.begin() + 1, bytes.begin() + static_cast<std::ptrdiff_t>(present),
                     is_continuation)) {
        return key_state::whole;
    }
    return bytes.size() >= length ? key_state::whole : key_state::incomplete;
}

// ESC `[`, then parameter and intermediate bytes (0x20 to 0x3F), then the
// final byte.  `body` is what follows the `[`.
key_state control_sequence_progress(std::span<const unsigned char> body) {
    // The final byte, or one that ends the sequence early.
    const bool ended = std::any_of(body.begin(), body.end(),
                                   [](unsigned char byte) { return byte < 0x20 || byte > 0x3f; });
    return ended ? key_state::whole : key_state::incomplete;
}

}  // namespace

key_state key_progress(std::span<const unsigned char> bytes) {
    if (bytes.empty()) {
        return key_state::incomplete;
    }
    if (bytes.size() >= longest_key) {
        return key_state::whole;
    }
    if (bytes[0] != escape) {
        return character_progress(bytes);
    }
    if (bytes.size() == 1) {
        return key_state::escape_alone;
    }
    const std::span<const unsigned char> after_escape = bytes.subspan(1);
    switch (after_escape[0]) {
    case '[':
        return control_sequence_progress(after_escape.subspan(1));
    case 'O':
        return after_escape.size() >= 2 ? key_state::whole : key_state::incomplete;
    default:
        return character_progress(after_escape);  // the key with Alt held
    }
}
