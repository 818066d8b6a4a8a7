// The prompt's line editor, fed key by key as a terminal sends them.
#include "line_editor.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace {

using webcfg::line_editor;

struct keys_case {
    const char* what;
    std::string keys;  // fed after the history lines "first", "second"
    std::string line;  // the line at Enter
};

const keys_case kCases[] = {
    {"plain typing", "abc", "abc"},
    {"backspace and delete", "abcd\x7f\x1b[D\x1b[D\x1b[3~", "ac"},
    {"insert in the middle", "ac\x1b[Db", "abc"},
    {"home and end keys", "bc\x1b[Ha\x1b[Fd", "abcd"},
    {"ctrl a and e",
     "bc\x01"
     "a\x05"
     "d",
     "abcd"},
    {"ctrl u kills to the start", "abc def\x1b[D\x1b[D\x15", "ef"},
    {"ctrl k kills to the end", "abc def\x01\x1b[C\x0b", "a"},
    {"ctrl w drops a word", "get  /system  \x17", "get  "},
    {"up recalls the last line", "\x1b[A", "second"},
    {"up twice and down", "\x1b[A\x1b[A\x1b[B", "second"},
    {"down returns to the typed line", "typed\x1b[A\x1b[B", "typed"},
    {"up past the oldest stays", "\x1b[A\x1b[A\x1b[A\x1b[A", "first"},
    {"recalled line can be edited", "\x1b[A\x7f\x7f\x7f", "sec"},
    {"multi byte characters move whole",
     "a\xc3\xa9"
     "b\x1b[D\x7f",
     "ab"},
    {"unknown sequences are dropped", "a\x1b[15~\x1b[1;5Cb", "ab"},
    {"bell is ignored and ctrl b moves left",
     "a\x07\x02\x02"
     "b",
     "ba"},
};

class LineEditorKeys : public ::testing::TestWithParam<keys_case> {};

TEST_P(LineEditorKeys, GivesTheLineAtEnter) {
    line_editor e;
    e.remember("first");
    e.remember("second");
    e.begin();
    for (unsigned char c : GetParam().keys) ASSERT_EQ(e.feed(c), line_editor::step::editing);
    EXPECT_EQ(e.feed('\r'), line_editor::step::done);
    EXPECT_EQ(e.line(), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Table, LineEditorKeys, ::testing::ValuesIn(kCases),
                         testsupport::CaseName{});

TEST(LineEditor, CtrlDEndsOnlyAnEmptyLineAndCtrlCDropsTheLine) {
    line_editor e;
    e.begin();
    e.feed('x');
    EXPECT_EQ(e.feed(0x04), line_editor::step::editing);  // at the end of "x": nothing to delete
    e.feed(0x01);
    EXPECT_EQ(e.feed(0x04), line_editor::step::editing);  // deletes the x
    EXPECT_EQ(e.line(), "");
    EXPECT_EQ(e.feed(0x04), line_editor::step::end);
    e.begin();
    e.feed('y');
    EXPECT_EQ(e.feed(0x03), line_editor::step::cancelled);
    EXPECT_EQ(e.line(), "");
}

TEST(LineEditor, HistoryKeepsNoEmptyLineNoRepeatAndItsLimit) {
    line_editor e(3);
    for (const char* l : {"a", "", "b", "b", "c", "d"}) e.remember(l);
    EXPECT_EQ(e.history(), (std::vector<std::string>{"b", "c", "d"}));
}

}  // namespace
