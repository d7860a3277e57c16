#include "key_form.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct key_case {
    const char* name;
    std::string_view key;  // the bytes of one whole key, as a terminal sends it
    bool ends_at_once;     // false for ESC alone, which only a pause ends

    friend void PrintTo(const key_case& c, std::ostream* os) { *os << c.name; }
};

template <typename test_case>
std::string case_name(const ::testing::TestParamInfo<test_case>& param_info) {
    return param_info.param.name;
}

std::vector<unsigned char> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class WholeKey : public ::testing::TestWithParam<key_case> {};

// What a start of a key shorter than the whole must be: ESC, or ESC ESC (Meta
// sent as ESC before ESC alone), waits for the short pause that tells it
// from the start of a longer key; every other start waits for the rest.
key_state state_of_a_start(const std::vector<unsigned char>& key, std::size_t size) {
    const bool all_escapes =
        std::all_of(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(size),
                    [](unsigned char byte) { return byte == 0x1b; });
    return all_escapes ? key_state::escape_alone : key_state::incomplete;
}

// Every shorter start of the key must still wait for its rest; the whole key
// is whole, and one byte more (the next key, typed ahead) changes nothing.
TEST_P(WholeKey, IsWholeExactlyWhenItsLastByteHasCome) {
    const key_case& c = GetParam();
    const std::vector<unsigned char> key = bytes_of(c.key);
    for (std::size_t size = 1; size < key.size(); ++size) {
        EXPECT_EQ(key_progress({key.data(), size}), state_of_a_start(key, size))
            << "after " << size;
    }
    EXPECT_EQ(key_progress(key), c.ends_at_once ? key_state::whole : key_state::escape_alone);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, WholeKey,
    ::testing::Values(
        key_case{"letter", "k", true}, key_case{"enter", "\r", true},
        key_case{"ctrl_c", "\x03", true}, key_case{"nul", std::string_view("\0", 1), true},
        key_case{"delete", "\x7f", true}, key_case{"escape_alone", "\x1b", false},
        key_case{"arrow", "\x1b[A", true}, key_case{"keypad_arrow", "\x1bOA", true},
        key_case{"function_key", "\x1b[15~", true}, key_case{"ctrl_arrow", "\x1b[1;5C", true},
        key_case{"shift_tab", "\x1b[Z", true},
        key_case{"parameter_intermediate_final", "\x1b[2 q", true},
        key_case{"intermediate_dollar_without_parameters", "\x1b[$x", true},
        key_case{"rxvt_shift_home", "\x1b[7$", true}, key_case{"rxvt_shift_f11", "\x1b[23$", true},
        key_case{"rxvt_ctrl_delete", "\x1b[3^", true},
        key_case{"rxvt_ctrl_shift_delete", "\x1b[3@", true},
        key_case{"linux_console_f1", "\x1b[[A", true},
        key_case{"linux_console_f5", "\x1b[[E", true},
        key_case{"keypad_with_modifier", "\x1bO1;2P", true},
        key_case{"keypad_with_bare_modifier", "\x1bO2P", true},
        key_case{"meta_arrow", "\x1b\x1b[A", true}, key_case{"meta_page_up", "\x1b\x1b[5~", true},
        key_case{"meta_keypad_arrow", "\x1b\x1bOA", true},
        key_case{"meta_alt_letter", "\x1b\x1bx", true},
        key_case{"meta_escape_alone", "\x1b\x1b", false},
        key_case{"csi_8bit_arrow",
                 "\x9b"
                 "A",
                 true},
        key_case{"csi_8bit_function_key",
                 "\x9b"
                 "15~",
                 true},
        key_case{"csi_8bit_rxvt_shift_home",
                 "\x9b"
                 "7$",
                 true},
        key_case{"ss3_8bit_f1", "\x8fP", true},
        key_case{"ss3_8bit_with_modifier",
                 "\x8f"
                 "1;2P",
                 true},
        key_case{"alt_letter", "\x1bx", true},
        key_case{"alt_two_byte_letter", "\x1b\xc3\xa9", true},
        key_case{"alt_csi_8bit_arrow",
                 "\x1b\x9b"
                 "A",
                 true},
        key_case{"two_byte_letter", "\xc3\xa9", true},
        key_case{"three_byte_letter", "\xe2\x82\xac", true},
        key_case{"four_byte_letter", "\xf0\x9d\x84\x9e", true},
        key_case{"stray_continuation_byte", "\xa9", true},
        key_case{"byte_that_starts_nothing", "\xff", true}),
    case_name<key_case>);

struct cut_case {
    const char* name;
    std::string_view bytes;  // a key cut short by a byte that cannot go on with it

    friend void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }
};

class CutShort : public ::testing::TestWithParam<cut_case> {};

// The byte that cannot continue the key ends it: the bytes up to it are
// still a begun key, and with it the key is whole.
TEST_P(CutShort, AByteThatCannotContinueTheKeyEndsIt) {
    const std::vector<unsigned char> bytes = bytes_of(GetParam().bytes);
    EXPECT_EQ(key_progress({bytes.data(), bytes.size() - 1}), key_state::incomplete);
    EXPECT_EQ(key_progress(bytes), key_state::whole);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, CutShort,
    ::testing::Values(cut_case{"letter_after_a_lead_byte", "\xc3k"},
                      cut_case{"lead_byte_after_a_lead_byte", "\xe2\xc3"},
                      cut_case{"control_byte_in_a_sequence", "\x1b[1\x03"},
                      cut_case{"escape_in_a_sequence", "\x1b[1\x1b"},
                      cut_case{"delete_in_a_sequence", "\x1b[1\x7f"},
                      cut_case{"lead_byte_in_a_sequence", "\x1b[1\xc3"},
                      cut_case{"parameter_after_an_intermediate", "\x1b[1 2"},
                      cut_case{"control_byte_after_an_intermediate", "\x1b[$\x03"},
                      cut_case{"control_byte_in_a_keypad_sequence", "\x1bO1\x03"},
                      cut_case{"control_byte_in_an_8bit_sequence",
                               "\x9b"
                               "1\x03"},
                      cut_case{"control_byte_after_meta", "\x1b\x1b[1\x03"}),
    case_name<cut_case>);

TEST(KeyProgress, NothingReadIsNoKeyYet) { EXPECT_EQ(key_progress({}), key_state::incomplete); }

TEST(KeyProgress, AnEndlessSequenceIsCutAtTheLongestKey) {
    std::vector<unsigned char> sequence = bytes_of("\x1b[");
    sequence.resize(longest_key - 1, '1');
    EXPECT_EQ(key_progress(sequence), key_state::incomplete);
    sequence.push_back('1');
    EXPECT_EQ(key_progress(sequence), key_state::whole);
}

}  // namespace
