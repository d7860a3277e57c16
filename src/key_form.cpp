#include "key_form.hpp"

#include <algorithm>

namespace {

constexpr unsigned char escape = 0x1b;
constexpr unsigned char csi_8bit = 0x9b;  // ESC [ in one byte
constexpr unsigned char ss3_8bit = 0x8f;  // ESC O in one byte

bool is_continuation(unsigned char byte) { return (byte & 0xc0U) == 0x80U; }
bool is_parameter(unsigned char byte) { return byte >= 0x30 && byte <= 0x3f; }
bool is_intermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x2f; }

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

// What follows CSI: parameter bytes, then intermediate bytes, then the
// final byte, or the first byte that cannot continue the sequence; with
// rxvt's `$` after parameters and the Linux console's `[` and one byte.
key_state control_sequence_progress(std::span<const unsigned char> body) {
    if (!body.empty() && body[0] == '[') {
        return body.size() >= 2 ? key_state::whole : key_state::incomplete;
    }
    const auto parameters_end = std::find_if_not(body.begin(), body.end(), is_parameter);
    if (parameters_end == body.end()) {
        return key_state::incomplete;
    }
    if (parameters_end != body.begin() && *parameters_end == '$') {
        return key_state::whole;
    }
    const auto intermediates_end = std::find_if_not(parameters_end, body.end(), is_intermediate);
    return intermediates_end == body.end() ? key_state::incomplete : key_state::whole;
}

// What follows SS3: parameter bytes, then one byte that ends it.
key_state single_shift_progress(std::span<const unsigned char> body) {
    return std::all_of(body.begin(), body.end(), is_parameter) ? key_state::incomplete
                                                               : key_state::whole;
}

// A key that does not begin with ESC.
key_state plain_key_progress(std::span<const unsigned char> bytes) {
    switch (bytes[0]) {
    case csi_8bit:
        return control_sequence_progress(bytes.subspan(1));
    case ss3_8bit:
        return single_shift_progress(bytes.subspan(1));
    default:
        return character_progress(bytes);
    }
}

// Meta sent as ESC: each ESC that another ESC follows is the prefix of the
// key that the last of them begins.
std::span<const unsigned char> without_meta_prefix(std::span<const unsigned char> bytes) {
    while (bytes.size() >= 2 && bytes[0] == escape && bytes[1] == escape) {
        bytes = bytes.subspan(1);
    }
    return bytes;
}

}  // namespace

key_state key_progress(std::span<const unsigned char> bytes) {
    if (bytes.empty()) {
        return key_state::incomplete;
    }
    if (bytes.size() >= longest_key) {
        return key_state::whole;
    }
    const std::span<const unsigned char> key = without_meta_prefix(bytes);
    if (key[0] != escape) {
        return plain_key_progress(key);
    }
    if (key.size() == 1) {
        return key_state::escape_alone;
    }
    const std::span<const unsigned char> after_escape = key.subspan(1);
    switch (after_escape[0]) {
    case '[':
        return control_sequence_progress(after_escape.subspan(1));
    case 'O':
        return single_shift_progress(after_escape.subspan(1));
    default:
        return plain_key_progress(after_escape);  // the key with Alt held
    }
}
