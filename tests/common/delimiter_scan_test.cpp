#include "delimiter_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string D("\x05\x07\x07\x05", 4);

struct find_case {
    const char* what;
    std::string bytes;
    size_t from;
    std::string delim;
    size_t at;  // delimiter_scan::npos: none
};

TEST(DelimiterScan, FindsTheFirstWholeDelimiterFromTheStartOffset) {
    const size_t none = delimiter_scan::npos;
    const find_case cases[] = {
        {"empty input", "", 0, D, none},
        {"shorter than the delimiter", "\x05\x07\x07", 0, D, none},
        {"delimiter alone", D, 0, D, 0},
        {"text then delimiter", "abc" + D, 0, D, 3},
        {"first of two", "a" + D + "b" + D, 0, D, 1},
        {"the search starts at from", "a" + D + "b" + D, 2, D, 6},
        {"a delimiter cut by the end is not found", "abc\x05\x07\x07", 0, D, none},
        {"a false start before the real one", std::string("\x05\x07\x05", 3) + D, 0, D, 3},
        {"overlapping first bytes", std::string("\x05\x05\x07\x07\x05", 5), 0, D, 1},
        {"NUL bytes are data", std::string("a\0b", 3) + D, 0, D, 3},
        {"one-byte delimiter", std::string("ab\0c", 4), 0, std::string(1, '\0'), 2},
        {"from past the last possible start", "ab" + D, 3, D, none},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(delimiter_scan::find(c.bytes.data(), c.bytes.size(), c.from, c.delim.data(),
                                       c.delim.size()),
                  c.at)
            << c.what;
    }
}

// A stream cut anywhere: searching again from resume_at() of what was
// searched before finds every delimiter exactly once.
TEST(DelimiterScan, ResumingAfterEveryCutFindsEachDelimiterOnce) {
    const std::string stream = "one" + D + "\x05\x07" + D + "three" + D;
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
        std::string buf = stream.substr(0, cut);
        size_t from = 0, start = 0;
        std::string texts;
        auto drain = [&] {
            for (;;) {
                const size_t at = delimiter_scan::find(buf.data(), buf.size(), from, D.data(), 4);
                if (at == delimiter_scan::npos) {
                    from = start + delimiter_scan::resume_at(buf.size() - start, 4);
                    return;
                }
                texts += "[" + buf.substr(start, at - start) + "]";
                start = from = at + 4;
            }
        };
        drain();
        buf += stream.substr(cut);
        drain();
        EXPECT_EQ(texts, "[one][\x05\x07][three]") << "cut at " << cut;
    }
}

}  // namespace
