// The plug-in's own splitting of publisher records: records cut wherever the
// reads end, handed on whole and in order, and a record over the limit
// refused after those before it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record-reader.h"

namespace {

struct reads_case {
    const char* what;
    std::string delimiter;
    size_t max_record;
    std::vector<std::string> reads;
    std::vector<std::string> records;  // delimiter included
    bool fits;                         // false: the last read overflowed
};

TEST(RecordReader, CutsRecordsWhereverTheReadsEnd) {
    const std::string nul(1, '\0');
    const std::string d4("\x05\x07\x07\x05", 4);
    const reads_case cases[] = {
        {"records whole in one read",
         nul,
         16,
         {"a" + nul + "bc" + nul},
         {"a" + nul, "bc" + nul},
         true},
        {"a record over three reads", nul, 16, {"ab", "cd", "e" + nul}, {"abcde" + nul}, true},
        {"a tail completed, then whole ones",
         nul,
         16,
         {"ab", "c" + nul + "d" + nul + "e"},
         {"abc" + nul, "d" + nul},
         true},
        {"an empty record", nul, 16, {nul + nul}, {nul, nul}, true},
        {"a delimiter cut between reads",
         d4,
         16,
         {"x\x05\x07", "\x07\x05y\x05", "\x07\x07\x05"},
         {"x" + d4, "y" + d4},
         true},
        {"a false start of the delimiter",
         d4,
         16,
         {"a\x05\x07\x05", "\x07\x07\x05"},
         {"a\x05\x07" + d4},
         true},
        {"the longest record, in one read", nul, 4, {"abc" + nul}, {"abc" + nul}, true},
        {"the longest record, in pieces", nul, 4, {"ab", "c" + nul}, {"abc" + nul}, true},
        {"one byte too many, in one read",
         nul,
         4,
         {"ok" + nul + "abcd" + nul},
         {"ok" + nul},
         false},
        {"the limit reached without a delimiter", nul, 4, {"ab", "cd"}, {}, false},
        {"too long after a held tail", nul, 4, {"ab", "cdef" + nul}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_reader reader(reinterpret_cast<const unsigned char*>(c.delimiter.data()),
                             c.delimiter.size(), c.max_record);
        std::vector<std::string> got;
        bool fits = true;
        for (const auto& r : c.reads) {
            ASSERT_TRUE(fits) << "fed again after a refusal";
            fits = reader.feed(r.data(), r.size(),
                               [&](const char* p, size_t n) { got.emplace_back(p, n); });
        }
        EXPECT_EQ(got, c.records);
        EXPECT_EQ(fits, c.fits);
    }
}

// What a read leaves unfinished is held, and only that.
TEST(RecordReader, HoldsOnlyTheUnfinishedTail) {
    const unsigned char nul = 0;
    record_reader reader(&nul, 1, 1024);
    const std::string read = std::string("one\0two\0thr", 11);
    size_t records = 0;
    ASSERT_TRUE(reader.feed(read.data(), read.size(), [&](const char*, size_t) { ++records; }));
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(reader.held(), 3u);
    ASSERT_TRUE(reader.feed("ee\0", 3, [&](const char*, size_t) { ++records; }));
    EXPECT_EQ(records, 3u);
    EXPECT_EQ(reader.held(), 0u);
}

}  // namespace
