// key_progress at every prefix of keys given on standard input, for the
// tests that take their keys from elsewhere (the terminfo database).  Each
// input line is one key in hexadecimal ("1b5b41"); each output line gives,
// for its first 1, 2, ... n bytes, what key_progress says of them, one word
// each: whole, incomplete or escape_alone.  A line that is not hexadecimal
// ends the run with status 2.

#include "key_form.hpp"

#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool parse_hex(std::string_view text, std::vector<unsigned char>& bytes) {
    bytes.clear();
    if (text.empty() || text.size() % 2 != 0) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

const char* state_name(key_state state) {
    switch (state) {
    case key_state::whole:
        return "whole";
    case key_state::incomplete:
        return "incomplete";
    case key_state::escape_alone:
        return "escape_alone";
    }
    return "unknown";
}

}  // namespace

int main() {
    std::string line;
    std::vector<unsigned char> key;
    while (std::getline(std::cin, line)) {
        if (!parse_hex(line, key)) {
            std::cerr << "key_form_probe: not a key in hexadecimal: " << line << '\n';
            return 2;
        }
        for (std::size_t size = 1; size <= key.size(); ++size) {
            std::cout << (size > 1 ? " " : "") << state_name(key_progress({key.data(), size}));
        }
        std::cout << '\n';
    }
    return std::cout.flush() ? 0 : 1;
}
