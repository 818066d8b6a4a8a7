#include "request_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using webconfigd::request_splitter;

namespace {
const std::string D("\x05\x07\x07\x05", 4);

std::vector<std::string> feed_all(request_splitter& f, const std::vector<std::string>& reads,
                                  bool* ok = nullptr) {
    std::vector<std::string> out;
    bool good = true;
    for (const auto& r : reads) {
        good = f.feed(r.data(), r.size(), [&](std::string t) { out.push_back(std::move(t)); });
        if (!good) break;
    }
    if (ok) *ok = good;
    return out;
}
}  // namespace

TEST(RequestSplitter, CutsAtTheDelimiterHoweverTheBytesArrive) {
    struct cas {
        const char* name;
        std::vector<std::string> reads;
        std::vector<std::string> expected;
    };
    const cas cases[] = {
        {"one whole", {"{\"a\":1}" + D}, {"{\"a\":1}"}},
        {"two in one read", {"a" + D + "b" + D}, {"a", "b"}},
        {"delimiter split over reads",
         {"abc\x05\x07",
          "\x07\x05"
          "d" +
              D},
         {"abc", "d"}},
        {"byte by byte", {"x", "\x05", "\x07", "\x07", "\x05"}, {"x"}},
        {"empty request", {D}, {""}},
        {"partial stays", {"abc\x05\x07\x07"}, {}},
        {"lookalike bytes inside",
         {std::string("a\x05\x07\x05", 4) + D},
         {std::string("a\x05\x07\x05", 4)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        request_splitter f(1024);
        EXPECT_EQ(feed_all(f, c.reads), c.expected);
    }
}

TEST(RequestSplitter, AcceptsARequestOfExactlyTheLimitAndRefusesOneByteMore) {
    const size_t max = 64;
    {
        request_splitter f(max);
        bool ok = false;
        const auto got = feed_all(f, {std::string(max - 4, 'a') + D}, &ok);
        EXPECT_TRUE(ok);
        ASSERT_EQ(got.size(), 1u);
    }
    {
        request_splitter f(max);
        bool ok = true;
        const auto got = feed_all(f, {"ok" + D, std::string(max - 3, 'a') + D}, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(got, std::vector<std::string>{"ok"})
            << "requests before the big one are handed on";
    }
    {
        // Refused as soon as the limit is passed, without waiting for a delimiter.
        request_splitter f(max);
        bool ok = true;
        feed_all(f, {std::string(max, 'a')}, &ok);
        EXPECT_FALSE(ok);
    }
    {
        // A text of max-4 bytes followed by a partial delimiter is still fine.
        request_splitter f(max);
        bool ok = false;
        const auto got = feed_all(f, {std::string(max - 4, 'a') + "\x05\x07\x07", "\x05"}, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got.size(), 1u);
    }
}
