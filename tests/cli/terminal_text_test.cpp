// Peer text shown on a terminal: what a terminal could act on is escaped,
// everything else is left byte for byte.
#include "terminal_text.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

struct escape_case {
    const char* what;
    std::string text, shown;
};

class TerminalText : public ::testing::TestWithParam<escape_case> {};

TEST_P(TerminalText, ControlsAreShownEscapedOnOneLine) {
    EXPECT_EQ(webcfg::escape_controls(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TerminalText,
    ::testing::Values(escape_case{"plain_json", R"({"a":"b\u001b","c":1})",
                                  R"({"a":"b\u001b","c":1})"},
                      escape_case{"tab_and_newline_kept", "a\tb\nc", "a\tb\nc"},
                      escape_case{"escape_sequence", "\x1b]0;title\x07x", "\\x1b]0;title\\x07x"},
                      escape_case{"carriage_return_and_backspace", "ok\r\bno", "ok\\x0d\\x08no"},
                      escape_case{"nul", std::string("a\0b", 3), "a\\x00b"},
                      escape_case{"del", "a\x7f", "a\\x7f"},
                      escape_case{"c1_csi",
                                  "\xc2\x9b"
                                  "2J",
                                  "\\u009b2J"},
                      escape_case{"c1_first_and_last", "\xc2\x80\xc2\x9f", "\\u0080\\u009f"},
                      escape_case{"latin1_supplement_kept", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
                      escape_case{"three_and_four_bytes_kept", "\xe2\x82\xac\xf0\x9f\x98\x80",
                                  "\xe2\x82\xac\xf0\x9f\x98\x80"},
                      escape_case{"lone_c1_byte",
                                  "a\x9b"
                                  "2J",
                                  "a\\x9b2J"},
                      escape_case{"overlong_escape", "\xc0\x9b", "\\xc0\\x9b"},
                      escape_case{"truncated_sequence", "\xe2\x82", "\\xe2\\x82"},
                      escape_case{"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      escape_case{"past_unicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"}),
    testsupport::CaseName{});

TEST(TerminalText, OnlyATerminalGetsTheEscapedForm) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(webcfg::shown_on(file, "\x1b[2J\xc2\x9b"), "\x1b[2J\xc2\x9b");
    std::fclose(file);
}

}  // namespace
