#include "json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(size_t levels, char open = '[', char close = ']') {
    return std::string(levels, open) + std::string(levels, close);
}

struct depth_case {
    const char* what;
    std::string text;
    size_t max;
    bool within;
};

TEST(JsonDepth, CountsOnlyBracketsOutsideStrings) {
    // In the escaped backslash row the text is ["\\",[[]]]: the second backslash is itself
    // escaped, so the next quote ends the string and the later brackets count, giving depth 3
    // against a limit of 2.
    const depth_case cases[] = {
        {"flat value", "42", 1, true},
        {"exactly at the limit", nested(64), 64, true},
        {"one level over", nested(65), 64, false},
        {"objects count like arrays", "{\"a\":{\"b\":{}}}", 2, false},
        {"siblings do not add up", "[[],[],[[]]]", 3, true},
        {"brackets inside a string", "[\"[[[[[[\"]", 1, true},
        {"escaped quote keeps the string open", "[\"\\\"[[[[\"]", 1, true},
        {"escaped backslash closes the string", "[\"\\\\\",[[]]]", 2, false},
        {"stray closers do not go negative", "]]]][[", 2, true},
        {"deep text of a hundred thousand levels", nested(100000), 64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(json_depth_within(c.text, c.max), c.within);
    }
}

}  // namespace
