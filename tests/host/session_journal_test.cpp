#include "session_journal.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "test_support.h"

using webconfigd::session_journal;

namespace {

std::string listed(const std::vector<session_journal::entry>& entries) {
    std::string out;
    for (const auto& e : entries) out += std::to_string(e.sid) + "=" + e.user + " ";
    return out;
}

TEST(SessionJournal, TheOpenSessionsAreWhatOpenedAndDidNotEnd) {
    const struct {
        const char* what;
        const char* text;
        const char* open;
    } cases[] = {
        {"empty", "", ""},
        {"opened and ended",
         "{\"open\":1,\"user\":\"a\"}\n{\"open\":2,\"user\":\"b\"}\n{\"end\":1}\n", "2=b "},
        {"a torn last line is passed over", "{\"open\":3,\"user\":\"a\"}\n{\"open\":4,\"us",
         "3=a "},
        {"lines of another shape are passed over",
         "[1]\n{\"open\":\"5\",\"user\":\"a\"}\n{\"open\":6}\n{\"open\":7,\"user\":\"c\\nd\"}\n",
         "7=c\nd "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(listed(session_journal::parse(c.text)), c.open);
    }
}

// What one run lists is what the next one finds, however the first ended;
// open() starts the file anew, and what keep() is given stays for the run
// after.
TEST(SessionJournal, TheNextRunFindsWhatTheLastOneLeft) {
    const std::string path = testsupport::root() + "/journal/sessions";
    {
        session_journal first(path);
        std::vector<session_journal::entry> left;
        std::string error;
        ASSERT_TRUE(first.open(left, error)) << error;
        EXPECT_TRUE(left.empty());
        first.opened(10, "alice");
        first.opened(11, "bob");
        first.ended(10);
        first.ended(99);                  // never opened: no line
        for (int i = 0; i < 3000; ++i) {  // the file is rewritten meanwhile
            first.opened(1000 + i, "x");
            first.ended(1000 + i);
        }
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_LT(text.str().size(), 50000u) << "the file was never rewritten";
    session_journal second(path);
    std::vector<session_journal::entry> left;
    std::string error;
    ASSERT_TRUE(second.open(left, error)) << error;
    EXPECT_EQ(listed(left), "11=bob ");
    second.keep({});
    session_journal third(path);
    ASSERT_TRUE(third.open(left, error)) << error;
    EXPECT_TRUE(left.empty());
}

}  // namespace
